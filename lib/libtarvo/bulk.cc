// Operations the daemon applies to many queued requests at once: taking the
// elements it selects out of the queue, clearing the whole queue through the
// timeout functions, and moving the waiting requesters of one interface on
// to the next interface. Every walk takes the following element before it
// removes the current one or hands it to a callback, so a callback may free
// the element it was given (never another queued one).

#include <cstring>

#include "internal.h"

using tarvo::g_state;
using tarvo::kReqCode;
using tarvo::kTraceLifecycle;
using tarvo::kTraceRequest;

namespace {

// The allocator's three leading arguments for an element record.
constexpr int kElementAllocKind = 2;
constexpr int kElementAllocArg2 = 0;
constexpr int kElementAllocArg3 = 1;

// Asks validate_cb_fn (with who 2, for elements of every kind) whether elm is
// still valid; true without a hook.
bool valid_for_matching(asq_elm *elm) {
    if (validate_cb_fn == nullptr) return true;
    uint32_t idx = elm->idx;
    return validate_cb_fn(&idx, tarvo::kWhoNoReplyIfl, kReqCode, elm, nullptr) != 0;
}

// True when member was served by the statistics callback that served cur.
// The slots compared are those of cur's kind.
bool served_alike(const asq_elm *member, const asq_elm *cur) {
    const tarvo::Kind &k = tarvo::kind_of(cur);
    return tq_slot(member, k.stats_cb_at) == tq_slot(cur, k.called_cb_at);
}

// Takes member out of the queue and queues, in its place, a whole-record
// copy for the next interface (a record of its own with a tag of its own),
// then frees member. The copy is handed to update before it is queued.
// Returns the copy.
asq_elm *move_to_next_interface(asq_elm *cur, asq_elm *member, asq_elm *new_req, uint32_t size,
                                int32_t next_ifIndex, uint32_t ifl_idx, uint32_t ifd_idx,
                                asq_update_fn update) {
    // A size below the record's own would leave the fields written below
    // outside the block: the copy is never smaller than an element.
    const size_t bytes = size < sizeof(asq_elm) ? sizeof(asq_elm) : size;

    TQ_ASSERT(tq_is_queued(member));
    tq_queue_remove(member);
    auto *new_tmp_asq = static_cast<asq_elm *>(
        lmld_malloc(kElementAllocKind, kElementAllocArg2, kElementAllocArg3, bytes, tarvo::kSourcePath, __LINE__));
    TQ_CHECK(new_tmp_asq != NULL, "async_stats_pending_queue_update");
    std::memcpy(new_tmp_asq, member, bytes);
    // The copy is a record of its own: with its key cleared, queueing issues
    // it a fresh tag instead of the one the old record carried.
    std::memset(new_tmp_asq->asq_key, 0, sizeof new_tmp_asq->asq_key);

    new_tmp_asq->ifIndex = next_ifIndex;
    if (ifd_idx == 0) {
        new_tmp_asq->idx = ifl_idx;
        new_tmp_asq->ifd = ASQ_KIND_IFL;
    } else {
        new_tmp_asq->idx = ifd_idx;
        new_tmp_asq->ifd = ASQ_KIND_IFD;
    }
    new_tmp_asq->start_time = snmp_system_time_up();
    new_tmp_asq->stats_cb = new_req->stats_cb;
    new_tmp_asq->ifd_stats_cb = new_req->ifd_stats_cb;

    update(cur, new_tmp_asq, new_req);
    asq_update(new_tmp_asq);
    lmld_free(member, 1);
    TQ_TRACE(kTraceRequest, "cleared entry: %p added next interface entry:%p", tq_vp(member),
             tq_vp(new_tmp_asq));
    return new_tmp_asq;
}

}  // namespace

extern "C" {

// The element handed to action is out of the queue and is the action's to
// complete or free. Stale elements (validation hook 0) and rejected ones stay
// queued.
TARVO_API int for_matching_asq_elements_do(asq_elm *ref, uint16_t prefix_len, asq_match_fn match,
                                           asq_action_fn action, void *arg) {
    const bool whole = ref == nullptr || prefix_len == 0;
    int result = 0;
    TQ_FOR_EACH_SAFE(e, next, whole ? asq_first() : tq_subtree_first(ref->asq_key, prefix_len),
                     whole ? asq_next(e) : tq_subtree_next(e, prefix_len)) {
        if (!valid_for_matching(e)) {
            TQ_TRACE(kTraceRequest, "stale async request ifIndex: %d idx: %u entry: %p",
                     e->ifIndex, e->idx, tq_vp(e));
            continue;
        }
        if (match(e, ref) == 0) continue;

        if (whole)
            TQ_TRACE(kTraceRequest, "%s working on ifIndex:%d idx: %u entry: %p",
                     "for_matching_asq_elements_do", e->ifIndex, e->idx, e->entry);
        else
            TQ_TRACE(kTraceRequest, "%s working on ifIndex:%d idx:%u entry: %p",
                     "for_matching_asq_elements_do", e->ifIndex, e->idx, e->entry);
        TQ_ASSERT(tq_is_queued(e));
        tq_queue_remove(e);
        if (action != nullptr) result = action(e, arg);
    }
    return result;
}

// Retires every element: out of the queue, state retired, then its
// validation hook, statistics callback and timeout function (given two zero
// time values), recording no statistics. An element without a timeout
// function is removed but not freed.
TARVO_API void async_stat_clear_pending_requests(evContext ctx) {
    const int32_t original = g_state.asq_count;
    const struct timespec zero {};
    TQ_QUEUE_FOR_EACH_SAFE(e, next) {
        TQ_ASSERT(tq_is_queued(e));
        tq_queue_remove(e);
        e->state = ASQ_STATE_RETIRED;
        tq_handover_unanswered(ctx, e, zero, zero);
    }
    TQ_TRACE(kTraceLifecycle, "%s: Orignal Asq_Count: %d after cleanup Asq_Count: %d",
             "async_stat_clear_pending_requests", original, g_state.asq_count);
}

// Members of cur's interface group served by the same statistics callback
// are moved on as copies when a new request is outstanding (bit 31 of its
// wantsflag), or updated in place by update when allowed; members already
// waiting for the new request's ifIndex are left alone. A copy queued in
// cur's own interface group (the next interface is the current one) ends the
// walk there, so no member is moved twice.
TARVO_API void async_stats_pending_queue_update(asq_elm *cur, asq_elm *new_req, uint32_t size,
                                                int32_t next_ifIndex, uint32_t ifl_idx,
                                                uint32_t ifd_idx, uint8_t allow_update,
                                                asq_update_fn update) {
    const bool new_outstanding =
        new_req != nullptr && (new_req->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) != 0;
    asq_elm *first_copy = nullptr;
    TQ_PREFIX_FOR_EACH_SAFE(m, next, cur->asq_key, ASQ_IFGROUP_PREFIX_BITS) {
        if (m == first_copy) break;
        if (m == cur || !served_alike(m, cur)) continue;

        if (new_outstanding) {
            if (m->ifIndex == new_req->ifIndex) continue;
            asq_elm *copy = move_to_next_interface(cur, m, new_req, size, next_ifIndex, ifl_idx,
                                                   ifd_idx, update);
            if (first_copy == nullptr) first_copy = copy;
        } else if (allow_update != 0) {
            update(cur, m, nullptr);
            TQ_TRACE(kTraceRequest, "updated entry: %p with next interface: old %d new %d",
                     tq_vp(m), m->ifIndex, next_ifIndex);
        }
    }
}

}  // extern "C"

// What the request entry points share: the dedup test of a request's
// interface group (asq_check_requests, which claims the tag the request's
// send carries), the skeleton of every request (check
// the arguments, fill the element, choose the road, then queue or complete),
// into which each form (request_ifl.cc, request_ifd.cc, request_iflset.cc)
// puts what it does its own way; how a name prints, the "ae" name test behind
// stats_kind, and the response-time trace of a request that completed
// without an outstanding fetch.

#include <cstdio>
#include <cstring>

#include "internal.h"

using tarvo::kTraceLifecycle;
using tarvo::kTraceRequest;

const char *tq_name_or_dashes(const char *name) { return name != nullptr ? name : "--"; }

bool tq_name_is_ae(const char *name) { return name != nullptr && std::strncmp(name, "ae", 2) == 0; }

void tq_trace_kernel_response_time(const char *name, snmp_timeval *start, snmp_timeval *now) {
    snmp_timeval diff{};
    if (wait_too_long(start, now, &diff) == 0) return;
    TQ_TRACE(kTraceRequest, " == kernel response time for %s: %ld.%06ld sec, range (%ld.%06ld, %ld.%06ld)",
             tq_name_or_dashes(name), static_cast<long>(diff.tv_sec),
             static_cast<long>(diff.tv_usec), static_cast<long>(min_wait_time.tv_sec),
             static_cast<long>(min_wait_time.tv_usec), static_cast<long>(max_wait_time.tv_sec),
             static_cast<long>(max_wait_time.tv_usec));
}

// ---- the dedup test --------------------------------------------------------

namespace {

constexpr uint16_t kKeyBytes = ASQ_KEY_LEN;
constexpr uint16_t kKeyBits = ASQ_EXACT_PREFIX_BITS;

// Answers 0 when a dispatched element sharing key's first prefix_len bits
// already wants what elm wants (the request rides on its fetch), else 1.
// The key dump is formatted only while flag 7 is set.
[[gnu::always_inline]] inline int check_requests(const asq_elm *elm, const uint8_t *key,
                                                 uint16_t prefix_len) {
    if (prefix_len > kKeyBits) prefix_len = kKeyBits;

    if (daemon_trace_flag_is_set(ppt_get_trace_file(), kTraceLifecycle) != 0) {
        char hex[2 * kKeyBytes + 1] = "";
        const size_t key_bytes = prefix_len / 8u;
        for (size_t i = 0; i < key_bytes; i++) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
        TQ_TRACE(kTraceLifecycle, "checking request key: %s", hex);
    }

    const uint32_t wants = elm->wantsflag;
    TQ_PREFIX_FOR_EACH_SAFE(asq, next, key, prefix_len) {
        TQ_TRACE(kTraceLifecycle, "asq: %p asq->wantsflag: 0x%x", tq_vp(asq), asq->wantsflag);
        if ((asq->wantsflag & wants) != 0 && asq->state == ASQ_STATE_DISPATCHED) {
            TQ_TRACE(kTraceRequest,
                     "Request already being served ifd: %d, ifIndex:%d, idx: %u, entry: %p",
                     asq->ifd, asq->ifIndex, asq->idx, tq_vp(asq));
            return 0;
        }
    }
    return 1;
}

// tq_check_group_requests's body, inlined into the request skeleton.
inline int check_group_requests(asq_elm *elm, uint32_t *tag) {
    *tag = tq_tag_claim(elm);
    uint8_t key[kKeyBytes];
    asq_form_key_from_index(key, elm->ifd, elm->idx, *tag);
    return check_requests(elm, key, ASQ_IFGROUP_PREFIX_BITS);
}

}  // namespace

// Claims elm's tag before it forms the key: the key is elm's own, the one it
// is queued under, and a longer prefix than 40 bits tests and traces its tag.
extern "C" TARVO_API int asq_check_requests(asq_elm *elm, uint16_t prefix_len) {
    if (elm == nullptr) return 1;
    tq_tag_claim(elm);
    uint8_t key[kKeyBytes];
    asq_form_key(key, elm);
    return check_requests(elm, key, prefix_len);
}

int tq_check_group_requests(asq_elm *elm, uint32_t *tag) { return check_group_requests(elm, tag); }

// ---- the request skeleton ---------------------------------------------------

namespace {

constexpr int32_t kWhoSynchronous = 1;

bool fetch_outstanding(const asq_elm *elm) {
    return (elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) != 0;
}

bool args_ok(const tarvo::RequestForm &f, const tarvo::Request &r) {
    const bool out_given = f.takes_ifd_out ? r.ifd_out != nullptr : r.ifl_out != nullptr;
    return r.elm != nullptr && out_given && (!f.index_required || r.idx != 0);
}

bool is_fallback(const tarvo::RequestForm &f, int32_t rc) {
    for (size_t i = 0; i < f.fallback_count; i++)
        if (f.fallback_codes[i] == rc) return true;
    return false;
}

}  // namespace

void tq_drop_fetch_outstanding(asq_elm *elm, uint32_t flags) {
    elm->wantsflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
    elm->syncflag |= flags;
}

void tq_clear_syncflag_fetch_bit(asq_elm *elm) {
    // The bit is cleared from syncflag, not wantsflag: callers see it, and it stays.
    elm->syncflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
}

namespace {

// The road of a request that can ask an asynchronous source and found no
// dispatched member to ride on: sends it, and either leaves the element
// dispatched or falls back to the synchronous fetch; answers the request's
// result so far.
int32_t send_or_fall_back(const tarvo::RequestForm &f, const tarvo::Request &r, uint32_t tag) {
    asq_elm *elm = r.elm;
    const int32_t rc = f.send(r, tag);
    if (r.tracing && f.trace_answer_when_tracing != nullptr) f.trace_answer_when_tracing(r, rc);
    const bool fallback = rc != 0 && is_fallback(f, rc);
    if (rc != 0 && !fallback && f.trace_failure != nullptr) f.trace_failure(r, rc);
    if (fallback) {
        TQ_ASSERT(f.fetch_sync != nullptr);  // a form that can fall back has a fetch
        // The bit leaves before the fallback's fetch, the flags after it.
        tq_drop_fetch_outstanding(elm, 0);
        const int32_t result = f.fetch_sync(r);
        elm->syncflag |= r.flags;
        if (f.trace_fallback != nullptr) f.trace_fallback(r, result);
        return result;
    }
    if (rc != 0) {
        tq_drop_fetch_outstanding(elm, r.flags);
        return rc;
    }
    elm->state = ASQ_STATE_DISPATCHED;
    return 0;
}

// Chooses the request's road and takes it: a synchronous fetch (where no
// asynchronous source can be asked, or the requester asks for one), riding
// on a dispatched member's fetch, or an asynchronous request. Answers the
// request's result so far.
int32_t take_road(const tarvo::RequestForm &f, const tarvo::Request &r) {
    if (r.async_stats == 0 || r.who == kWhoSynchronous) {
        if (f.fetch_sync == nullptr) return 0;  // stays outstanding without a request
        const int32_t result = f.fetch_sync(r);
        tq_drop_fetch_outstanding(r.elm, r.flags);
        return result;
    }
    uint32_t tag = 0;
    if (check_group_requests(r.elm, &tag) == 0) return 0;  // rides on the member's fetch
    return send_or_fall_back(f, r, tag);
}

}  // namespace

int32_t tq_request(const tarvo::RequestForm &f, tarvo::Request &r) {
    asq_elm *elm = r.elm;
    if (!args_ok(f, r)) {
        TQ_TRACE(kTraceRequest, "Invalid params");
        return EINVAL;
    }

    elm->ifd = f.ifd;
    elm->ifIndex = r.ifIndex;
    elm->idx = r.idx;
    elm->start_time = snmp_system_time_up();
    if (r.ifl_out != nullptr) *r.ifl_out = nullptr;
    if (r.ifd_out != nullptr) *r.ifd_out = nullptr;
    if (f.null_index_text != nullptr && r.idx == null_ifl_idx) {
        tq_trace_text(kTraceRequest, f.null_index_text);
        return EINVAL;
    }

    r.async_stats = f.async_support(r);
    elm->wantsflag |= ASQ_WANTS_FETCH_OUTSTANDING | r.flags;
    r.tracing = daemon_trace_flag_is_set(ppt_get_trace_file(), kTraceRequest) != 0;
    r.shown = tq_name_or_dashes(r.name);
    if (r.tracing) f.trace_request(r);

    const int32_t result = take_road(f, r);
    if (f.sets_stats_kind) elm->stats_kind = tq_name_is_ae(r.name) ? f.stats_kind_ae : f.stats_kind;

    if (fetch_outstanding(elm)) {
        if (f.always_dispatched) elm->state = ASQ_STATE_DISPATCHED;
        const asq_elm *queued = start_async_stat_timer(r.ctx, elm);
        if (f.dispatched_names_request)
            tq_trace_text(kTraceRequest, f.dispatched_text, r.shown, r.ifIndex, result, r.who, tq_vp(elm),
                          tq_vp(queued));
        else
            tq_trace_text(kTraceRequest, f.dispatched_text, r.ifIndex, result, r.who, tq_vp(elm));
        return result;
    }
    return f.complete(r, result);
}

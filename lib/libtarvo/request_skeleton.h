// The request skeleton, written once and inlined into each request entry
// point (request_ifl.cc, request_ifd.cc, request_iflset.cc) with its form
// record, so that what the form fixes (its flags, texts and functions) is
// known where the skeleton runs: a form's hooks are direct calls there, and
// the form's fields are not read again at each step. request_common.cc holds
// the one out-of-line instance, tq_request, and the dedup test's exported
// entry point; both share the dedup test below.
#ifndef LIBTARVO_REQUEST_SKELETON_H
#define LIBTARVO_REQUEST_SKELETON_H

#include <cstdio>

#include "fast_paths.h"

// ---- the dedup test --------------------------------------------------------

// Answers 0 when a dispatched element sharing key's first prefix_len bits
// already wants what elm wants (the request rides on its fetch), else 1.
// The key dump is formatted only while flag 7 is set.
[[gnu::always_inline]] inline int tq_check_requests(const asq_elm *elm, const uint8_t *key,
                                                    uint16_t prefix_len) {
    constexpr uint16_t kKeyBytes = ASQ_KEY_LEN;
    constexpr uint16_t kKeyBits = ASQ_EXACT_PREFIX_BITS;
    if (prefix_len > kKeyBits) prefix_len = kKeyBits;

    if (daemon_trace_flag_is_set(ppt_get_trace_file(), tarvo::kTraceLifecycle) != 0) {
        char hex[2 * kKeyBytes + 1] = "";
        const size_t key_bytes = prefix_len / 8u;
        for (size_t i = 0; i < key_bytes; i++) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
        TQ_TRACE(tarvo::kTraceLifecycle, "checking request key: %s", hex);
    }

    const uint32_t wants = elm->wantsflag;
    TQ_PREFIX_FOR_EACH_SAFE(asq, next, key, prefix_len) {
        TQ_TRACE(tarvo::kTraceLifecycle, "asq: %p asq->wantsflag: 0x%x", tq_vp(asq), asq->wantsflag);
        if ((asq->wantsflag & wants) != 0 && asq->state == ASQ_STATE_DISPATCHED) {
            TQ_TRACE(tarvo::kTraceRequest,
                     "Request already being served ifd: %d, ifIndex:%d, idx: %u, entry: %p",
                     asq->ifd, asq->ifIndex, asq->idx, tq_vp(asq));
            return 0;
        }
    }
    return 1;
}

// tq_check_group_requests's body, inlined into the request skeleton, which
// learns through key_written whether the claim wrote elm's key.
[[gnu::always_inline]] inline int tq_check_group_requests_inline(asq_elm *elm, uint32_t *tag,
                                                                 bool &key_written) {
    *tag = tq_tag_claim_noting(elm, key_written);
    uint8_t key[ASQ_KEY_LEN];
    asq_form_key_from_index(key, elm->ifd, elm->idx, *tag);
    return tq_check_requests(elm, key, ASQ_IFGROUP_PREFIX_BITS);
}

// ---- the request skeleton ---------------------------------------------------

namespace tarvo {

constexpr int32_t kWhoSynchronous = 1;

inline bool tq_fetch_outstanding(const asq_elm *elm) {
    return (elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) != 0;
}

inline bool tq_args_ok(const RequestForm &f, const Request &r) {
    const bool out_given = f.takes_ifd_out ? r.ifd_out != nullptr : r.ifl_out != nullptr;
    return r.elm != nullptr && out_given && (!f.index_required || r.idx != 0);
}

inline bool tq_is_fallback(const RequestForm &f, int32_t rc) {
    for (size_t i = 0; i < f.fallback_count; i++)
        if (f.fallback_codes[i] == rc) return true;
    return false;
}

// The road of a request that can ask an asynchronous source and found no
// dispatched member to ride on: sends it, and either leaves the element
// dispatched or falls back to the synchronous fetch; answers the request's
// result so far.
[[gnu::always_inline]] inline int32_t tq_send_or_fall_back(const RequestForm &f, const Request &r,
                                                           uint32_t tag) {
    asq_elm *elm = r.elm;
    const int32_t rc = f.send(r, tag);
    if (r.tracing && f.trace_answer_when_tracing != nullptr) f.trace_answer_when_tracing(r, rc);
    if (rc == 0) [[likely]] {
        elm->state = ASQ_STATE_DISPATCHED;
        return 0;
    }
    const bool fallback = tq_is_fallback(f, rc);
    if (!fallback && f.trace_failure != nullptr) f.trace_failure(r, rc);
    if (fallback) {
        TQ_ASSERT(f.fetch_sync != nullptr);  // a form that can fall back has a fetch
        // The bit leaves before the fallback's fetch, the flags after it.
        tq_drop_fetch_outstanding(elm, 0);
        const int32_t result = f.fetch_sync(r);
        elm->syncflag |= r.flags;
        if (f.trace_fallback != nullptr) f.trace_fallback(r, result);
        return result;
    }
    tq_drop_fetch_outstanding(elm, r.flags);
    return rc;
}

// Chooses the request's road and takes it: a synchronous fetch (where no
// asynchronous source can be asked, or the requester asks for one), riding
// on a dispatched member's fetch, or an asynchronous request. Answers the
// request's result so far; notes in r whether the dedup test wrote the
// element's key (r.key_written).
[[gnu::always_inline]] inline int32_t tq_take_road(const RequestForm &f, Request &r) {
    if (r.async_stats == 0 || r.who == kWhoSynchronous) {
        if (f.fetch_sync == nullptr) return 0;  // stays outstanding without a request
        const int32_t result = f.fetch_sync(r);
        tq_drop_fetch_outstanding(r.elm, r.flags);
        return result;
    }
    uint32_t tag = 0;
    if (tq_check_group_requests_inline(r.elm, &tag, r.key_written) == 0) return 0;  // rides on the member's fetch
    return tq_send_or_fall_back(f, r, tag);
}

// tq_request's body: checks the arguments, fills the element, chooses the
// road, then queues the element while a fetch is outstanding or completes it.
[[gnu::always_inline]] inline int32_t tq_run_request(const RequestForm &f, Request &r) {
    asq_elm *elm = r.elm;
    if (!tq_args_ok(f, r)) {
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
        TQ_TRACE_TEXT(kTraceRequest, f.null_index_text);
        return EINVAL;
    }

    r.async_stats = f.async_support(r);
    elm->wantsflag |= ASQ_WANTS_FETCH_OUTSTANDING | r.flags;
    r.tracing = daemon_trace_flag_is_set(ppt_get_trace_file(), kTraceRequest) != 0;
    r.shown = tq_name_or_dashes(r.name);
    if (r.tracing) f.trace_request(r);

    const int32_t result = tq_take_road(f, r);
    if (f.sets_stats_kind) elm->stats_kind = tq_name_is_ae(r.name) ? f.stats_kind_ae : f.stats_kind;

    if (tq_fetch_outstanding(elm)) {
        if (f.always_dispatched) elm->state = ASQ_STATE_DISPATCHED;
        // start_async_stat_timer's body; nothing since the dedup test changed
        // the element's kind, index or key bytes.
        const asq_elm *queued = tq_start_timer(r.ctx, elm, r.key_written);
        if (f.dispatched_names_request)
            TQ_TRACE_TEXT(kTraceRequest, f.dispatched_text, r.shown, r.ifIndex, result, r.who, tq_vp(elm),
                          tq_vp(queued));
        else
            TQ_TRACE_TEXT(kTraceRequest, f.dispatched_text, r.ifIndex, result, r.who, tq_vp(elm));
        return result;
    }
    return f.complete(r, result);
}

}  // namespace tarvo

#endif

// The interface-set statistics request. Interface sets are served by the
// forwarding engine only, and only asynchronously: a request rides on the
// fetch of a dispatched member of its interface group (interface sets share
// kind 0 with logical interfaces) or is sent to the forwarding engine. Every
// element left outstanding is marked dispatched and queued through
// start_async_stat_timer; the reply (libwsnmp_stats_async_iflset_cb in
// replies.cc) or expiry finishes it. A failed request stays the requester's.

#include "internal.h"

using tarvo::g_state;
using tarvo::kReqCode;
using tarvo::kTraceRequest;

namespace {

constexpr int32_t kWhoSynchronous = 1;

}  // namespace

extern "C" {

// Where no source can be asked (no asynchronous support, who 1, or the
// forwarding engine not serving full statistics), the element stays
// outstanding without a request: it is queued as dispatched and its timeout
// function ends it at expiry, rather than reporting statistics that were
// never fetched as a success.
TARVO_API int32_t rtslib_async_iflset_stats(libstats_session *sess, uint32_t, uint32_t pass,
                                            evContext ctx, uint32_t pass2, int32_t ifIndex,
                                            uint32_t idx, int32_t who, uint32_t flags,
                                            rts_iflsm **rec_out, asq_elm *elm) {
    if (elm == nullptr || rec_out == nullptr) {
        TQ_TRACE(kTraceRequest, "Invalid params");
        return EINVAL;
    }

    elm->ifd = ASQ_KIND_IFL;
    elm->ifIndex = ifIndex;
    elm->idx = idx;
    elm->start_time = snmp_system_time_up();
    *rec_out = nullptr;

    if (idx == null_ifl_idx) {
        TQ_TRACE(kTraceRequest, "Invalid iflset index 0 ");
        return EINVAL;
    }

    const int full = is_full_iflstats_supported();
    const int async_stats = (full != 0 || g_state.rtslib_async_ifl_stat_cookie != nullptr) ? 1 : 0;
    elm->wantsflag |= ASQ_WANTS_FETCH_OUTSTANDING | flags;

    const int tracing = daemon_trace_flag_is_set(ppt_get_trace_file(), kTraceRequest);
    if (tracing != 0) {
        TQ_TRACE(kTraceRequest, ">> request iflset stats for smpp Index: %d iflset index: %d async_stats: %d who: %d elm: %p now:%ld.%06ld",
                 ifIndex, static_cast<int>(idx), async_stats, who, tq_vp(elm),
                 static_cast<long>(elm->start_time.tv_sec),
                 static_cast<long>(elm->start_time.tv_usec));
    }

    int32_t result = 0;
    uint32_t tag = 0;
    if (async_stats != 0 && who != kWhoSynchronous && tq_check_group_requests(elm, &tag) != 0 &&
        full != 0) {
        uint32_t idx_copy = idx;
        const int32_t rc = libstats_async_iflsetsm_get_by_index(
            sess, pass, tag, &idx_copy, 0, pass2, static_cast<uint8_t>(who), kReqCode);
        if (rc == 0) {
            elm->state = ASQ_STATE_DISPATCHED;
        } else {
            result = rc;
            elm->wantsflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
            elm->syncflag |= flags;
        }
    }

    if ((elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) != 0) {
        elm->state = ASQ_STATE_DISPATCHED;
        start_async_stat_timer(ctx, elm);
        TQ_TRACE(kTraceRequest, "  << dispatched iflset stats async for snmp index: %d rc: %d, who: %d, elm: %p",
                 ifIndex, result, who, tq_vp(elm));
        return result;
    }

    // The forwarding engine refused the request: nothing was fetched, so no
    // statistics are recorded and no callback runs.
    elm->syncflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
    snmp_timeval now = snmp_system_time_up();
    if (tracing != 0) {
        snmp_timeval diff{};
        if (wait_too_long(&elm->start_time, &now, &diff) != 0) {
            TQ_TRACE(kTraceRequest, "rtslib_async_iflset_stats == kernel response time %ld.%06ld sec, range (%ld.%06ld, %ld.%06ld)",
                     static_cast<long>(diff.tv_sec), static_cast<long>(diff.tv_usec),
                     static_cast<long>(min_wait_time.tv_sec),
                     static_cast<long>(min_wait_time.tv_usec),
                     static_cast<long>(max_wait_time.tv_sec),
                     static_cast<long>(max_wait_time.tv_usec));
        }
    }
    return result;
}

}  // extern "C"

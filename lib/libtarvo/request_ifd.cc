// The physical-interface statistics request. The kernel is the only
// asynchronous source: a request is fetched synchronously, rides on the fetch
// of a dispatched member of its interface group, or is sent to the kernel.
// What stays outstanding is queued through start_async_stat_timer; the reply
// (async_ifds_kernel_cb in replies.cc) or expiry finishes it later. A
// synchronous or failed request is completed here and stays the requester's.

#include "internal.h"

using tarvo::g_state;
using tarvo::kReqCode;
using tarvo::kTraceRequest;

namespace {

// The kernel's answer that asks for a synchronous fetch instead.
constexpr int32_t kFallbackCode = 45;
constexpr uint8_t kWhoSynchronous = 1;
constexpr uint32_t kStatsKindIfd = 1;
constexpr uint32_t kStatsKindIfdAe = 2;

// The request trace names the road: sent (or asked for), fallen back to a
// synchronous fetch, or failed.
enum class Road { kAsync, kFallback, kFailed };

void trace_request(Road road, const char *name, int32_t ifIndex, uint32_t idx, uint8_t who,
                   int async_stats, const asq_elm *elm) {
    const long sec = elm->start_time.tv_sec;
    const long usec = elm->start_time.tv_usec;
    const int index = static_cast<int>(idx);
    switch (road) {
    case Road::kAsync:
        TQ_TRACE(kTraceRequest, ">> request ifd stats for %s, ifIndex: %d ifdindex: %d who: %d async_stats: %d elm: %p now:%ld.%06ld",
                 name, ifIndex, index, who, async_stats, tq_vp(elm), sec, usec);
        break;
    case Road::kFallback:
        TQ_TRACE(kTraceRequest, ">> request ifd stats for %s, ifIndex: %d ifdindex: %d who: %d sync_stats-1: %d elm: %p now:%ld.%06ld",
                 name, ifIndex, index, who, async_stats, tq_vp(elm), sec, usec);
        break;
    case Road::kFailed:
        TQ_TRACE(kTraceRequest, ">> request ifd stats for %s, ifIndex: %d ifdindex: %d who: %d sync_stats-2: %d elm: %p now:%ld.%06ld",
                 name, ifIndex, index, who, async_stats, tq_vp(elm), sec, usec);
        break;
    }
}

}  // namespace

extern "C" {

// The record a synchronous fetch stores through rec_out belongs to the
// requester; the element is queued only while a fetch is outstanding.
TARVO_API int32_t rtslib_async_ifd_stats(uint32_t, uint32_t pass, rtslib_handle *rts, uint32_t,
                                         evContext ctx, const char *name, int32_t ifIndex,
                                         uint32_t idx, uint8_t who, uint32_t flags,
                                         rts_ifdsm **rec_out, asq_elm *elm) {
    if (idx == 0 || rec_out == nullptr || elm == nullptr) {
        TQ_TRACE(kTraceRequest, "Invalid params");
        return EINVAL;
    }

    elm->ifd = ASQ_KIND_IFD;
    elm->ifIndex = ifIndex;
    elm->idx = idx;
    elm->start_time = snmp_system_time_up();
    *rec_out = nullptr;

    const int async_stats = g_state.rtslib_async_ifd_stat_cookie != nullptr ? 1 : 0;
    elm->wantsflag |= ASQ_WANTS_FETCH_OUTSTANDING | flags;

    const bool tracing = daemon_trace_flag_is_set(ppt_get_trace_file(), kTraceRequest) != 0;
    const char *shown = tq_name_or_dashes(name);
    auto trace = [&](Road road) {
        if (tracing) trace_request(road, shown, ifIndex, idx, who, async_stats, elm);
    };
    auto fetch_sync = [&] { return rtslib_ifdsm_get_by_index(rts, idx, who, kReqCode, rec_out); };
    trace(Road::kAsync);

    int32_t result;
    uint32_t tag = 0;
    if (async_stats == 0 || who == kWhoSynchronous) {
        result = fetch_sync();
        elm->wantsflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
        elm->syncflag |= flags;
    } else if (tq_check_group_requests(elm, &tag) == 0) {
        result = 0;  // rides on the dispatched member's fetch
    } else {
        const int32_t rc = async_rtslib_ifdsm_get_by_index_kernel(
            g_state.rtslib_async_ifd_stat_cookie, pass, idx, name, who, kReqCode, tag);
        if (rc == kFallbackCode) {
            trace(Road::kFallback);
            elm->wantsflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
            result = fetch_sync();
            elm->syncflag |= flags;
        } else if (rc != 0) {
            result = rc;
            trace(Road::kFailed);
            elm->wantsflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
            elm->syncflag |= flags;
        } else {
            trace(Road::kAsync);
            elm->state = ASQ_STATE_DISPATCHED;
            result = 0;
        }
    }

    elm->stats_kind = tq_name_is_ae(name) ? kStatsKindIfdAe : kStatsKindIfd;

    if ((elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) != 0) {
        if (elm->state != ASQ_STATE_DISPATCHED) elm->state = ASQ_STATE_WAITING;
        asq_elm *queued = start_async_stat_timer(ctx, elm);
        TQ_TRACE(kTraceRequest, "\t<< dispatched ifd stats async for %s, ifindex: %d rc: %d, who: %d, elm: %p new_elm %p",
                 shown, ifIndex, result, who, tq_vp(elm), tq_vp(queued));
        return result;
    }

    // Completed without an outstanding fetch: the statistics callback first,
    // with the whole index by value, then the statistics are recorded.
    snmp_timeval now = snmp_system_time_up();
    if (elm->ifd_stats_cb != nullptr) elm->ifd_stats_cb(idx, who, kReqCode, elm, *rec_out);
    elm->syncflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
    if (result == 0) {
        int32_t ifIndex_copy = ifIndex;
        snmp_save_stats(elm->stats_kind, &ifIndex_copy, &elm->start_time, &now);
    }
    if (tracing) tq_trace_kernel_response_time(name, &elm->start_time, &now);
    return result;
}

}  // extern "C"

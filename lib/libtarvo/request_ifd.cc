// The physical-interface statistics request. The kernel is the only
// asynchronous source: a request is fetched synchronously, rides on the fetch
// of a dispatched member of its interface group, or is sent to the kernel.
// What stays outstanding is queued through start_async_stat_timer; the reply
// (async_ifds_kernel_cb in replies.cc) or expiry finishes it later. A
// synchronous or failed request is completed here and stays the requester's.
// The skeleton is tq_request (request_skeleton.h), inlined here with the form.

#include "request_skeleton.h"

using tarvo::g_state;
using tarvo::kReqCode;
using tarvo::kTraceRequest;
using tarvo::Request;
using tarvo::RequestForm;

namespace {

// The kernel's answer that asks for a synchronous fetch instead.
constexpr int32_t kFallbackCode = 45;
constexpr uint32_t kStatsKindIfd = 1;
constexpr uint32_t kStatsKindIfdAe = 2;

// The request trace names the road: sent (or asked for), fallen back to a
// synchronous fetch, or failed.
enum class Road { kAsync,
                  kFallback,
                  kFailed };

void trace_request(Road road, const Request &r) {
    const long sec = r.elm->start_time.tv_sec;
    const long usec = r.elm->start_time.tv_usec;
    const int index = static_cast<int>(r.idx);
    const void *elm = tq_vp(r.elm);
    switch (road) {
    case Road::kAsync:
        TQ_TRACE(kTraceRequest, ">> request ifd stats for %s, ifIndex: %d ifdindex: %d who: %d async_stats: %d elm: %p now:%ld.%06ld",
                 r.shown, r.ifIndex, index, r.who, r.async_stats, elm, sec, usec);
        break;
    case Road::kFallback:
        TQ_TRACE(kTraceRequest, ">> request ifd stats for %s, ifIndex: %d ifdindex: %d who: %d sync_stats-1: %d elm: %p now:%ld.%06ld",
                 r.shown, r.ifIndex, index, r.who, r.async_stats, elm, sec, usec);
        break;
    case Road::kFailed:
        TQ_TRACE(kTraceRequest, ">> request ifd stats for %s, ifIndex: %d ifdindex: %d who: %d sync_stats-2: %d elm: %p now:%ld.%06ld",
                 r.shown, r.ifIndex, index, r.who, r.async_stats, elm, sec, usec);
        break;
    }
}

bool is_fallback_code(int32_t rc) { return rc == kFallbackCode; }

int async_support(Request &) { return g_state.rtslib_async_ifd_stat_cookie != nullptr ? 1 : 0; }

void trace_async_request(const Request &r) { trace_request(Road::kAsync, r); }

// The synchronous kernel fetch; its record goes through the record-out word.
int32_t fetch_sync(const Request &r) {
    return rtslib_ifdsm_get_by_index(r.rts, r.idx, static_cast<uint8_t>(r.who), kReqCode,
                                     r.ifd_out);
}

// The kernel request; the element travels as its tag.
int32_t send(const Request &r, uint32_t tag) {
    return async_rtslib_ifdsm_get_by_index_kernel(g_state.rtslib_async_ifd_stat_cookie, r.pass,
                                                  r.idx, r.name, static_cast<uint8_t>(r.who),
                                                  kReqCode, tag);
}

// The answer is traced as a variant of the request trace (only while
// tracing: the skeleton calls it only then).
void trace_answer(const Request &r, int32_t rc) {
    trace_request(is_fallback_code(rc) ? Road::kFallback : rc != 0 ? Road::kFailed
                                                                   : Road::kAsync,
                  r);
}

// The statistics callback (with the whole index by value) is called before
// the statistics are recorded.
int32_t complete(const Request &r, int32_t result) {
    asq_elm *elm = r.elm;
    snmp_timeval now = snmp_system_time_up();
    if (elm->ifd_stats_cb != nullptr)
        elm->ifd_stats_cb(r.idx, static_cast<uint8_t>(r.who), kReqCode, elm, *r.ifd_out);
    tq_clear_syncflag_fetch_bit(elm);
    if (result == 0) {
        int32_t ifIndex = r.ifIndex;
        snmp_save_stats(elm->stats_kind, &ifIndex, &elm->start_time, &now);
    }
    if (r.tracing) tq_trace_kernel_response_time(r.name, &elm->start_time, &now);
    return result;
}

// The arguments are tested before anything is written (the index 0
// included); the kernel handle alone decides the support; the answers are
// traced as variants of the request trace; the dispatch trace prints the
// queued element; and the synchronous completion calls the statistics
// callback before it records the statistics.
constexpr RequestForm kIfdRequest = {
    .ifd = ASQ_KIND_IFD,
    .takes_ifd_out = true,
    .index_required = true,
    .async_support = async_support,
    .trace_request = trace_async_request,
    .fetch_sync = fetch_sync,
    .send = send,
    .fallback_codes = &kFallbackCode,
    .fallback_count = 1,
    .trace_answer_when_tracing = trace_answer,
    .sets_stats_kind = true,
    .stats_kind = kStatsKindIfd,
    .stats_kind_ae = kStatsKindIfdAe,
    .dispatched_text =
        "\t<< dispatched ifd stats async for %s, ifindex: %d rc: %d, who: %d, elm: %p new_elm %p",
    .complete = complete,
};
static_assert(tarvo::form_texts_fit(kIfdRequest), "the form's texts take their arguments");

}  // namespace

extern "C" {

// The record a synchronous fetch stores through rec_out belongs to the
// requester; the element is queued only while a fetch is outstanding.
TARVO_API int32_t rtslib_async_ifd_stats(uint32_t, uint32_t pass, rtslib_handle *rts, uint32_t,
                                         evContext ctx, const char *name, int32_t ifIndex,
                                         uint32_t idx, uint8_t who, uint32_t flags,
                                         rts_ifdsm **rec_out, asq_elm *elm) {
    Request r{.rts = rts, .pass = pass, .ctx = ctx, .name = name, .ifIndex = ifIndex, .idx = idx, .who = who, .flags = flags, .ifd_out = rec_out, .elm = elm};
    return tarvo::tq_run_request(kIfdRequest, r);
}

}  // extern "C"

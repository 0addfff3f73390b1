// The logical-interface statistics request, in its two forms. A request
// fills the element and takes one of three roads: a synchronous fetch from
// the kernel, completed before it returns; riding on the fetch of a
// dispatched member of its interface group; or a new asynchronous fetch from
// the forwarding engine (when it serves full statistics) or from the kernel.
// What stays outstanding is queued through start_async_stat_timer; the reply
// (replies.cc) or expiry (expiry.cc) finishes it later. The skeleton is
// tq_request (request_skeleton.h); the two forms below say what they do their
// own way.

#include <cstddef>
#include <iterator>

#include "request_skeleton.h"

using tarvo::g_state;
using tarvo::kReqCode;
using tarvo::kTraceRequest;
using tarvo::Request;
using tarvo::RequestForm;

namespace {

// Answers of an asynchronous source that ask for a synchronous fetch instead.
constexpr int32_t kFallbackCodes[] = {-20001, -20000, 45};
constexpr uint32_t kStatsKindIfl = 3;
constexpr uint32_t kStatsKindIflAe = 4;
// The name the source-line traces of the first form give.
constexpr char kFn[] = "rtslib_async_stats_internal";

// The source-line traces below print the line they stand on: they keep
// their lines (see the first form's section), so a change above them keeps
// its line count.

// The dispatch trace of both forms.
constexpr char kDispatchedText[] =
    "  << dispatched ifl stats async for %s, ifindex: %d rc: %d, who: %d, elm: %p";

int async_support(Request &r) { return tq_ifl_async_support(&r.full); }

// The synchronous kernel fetch; its record goes through the record-out word.
int32_t fetch_sync(const Request &r) {
    uint32_t idx = r.idx;
    return __rtslib_iflsm_get_by_index(r.rts, &idx, static_cast<uint8_t>(r.who), kReqCode,
                                       r.ifl_out);
}

// The kernel request of both forms; the element travels as its tag.
int32_t send_kernel(const Request &r, uint32_t tag) {
    uint32_t idx = r.idx;
    return async_rtslib_iflsm_get_by_index_kernel(g_state.rtslib_async_ifl_stat_cookie, &idx,
                                                  r.name, static_cast<uint8_t>(r.who), kReqCode,
                                                  tag);
}

// The statistics of a completed fetch are recorded; the record (if any) is
// the requester's.
void save_fetched(const Request &r, int32_t result, snmp_timeval *now) {
    if (result != 0) return;
    int32_t ifIndex = r.ifIndex;
    snmp_save_stats(r.elm->stats_kind, &ifIndex, &r.elm->start_time, now);
}

// ---- rtslib_async_stats_internal: the first form ----------------------------
//
// It traces the source's answers with the line of each trace, asks the
// forwarding engine with the subtype, sets stats_kind from the name, and
// calls the statistics callback when it completes without an outstanding
// fetch. The source-line traces print the line they stand on, which callers
// see in their trace files: a change above them that moves them changes
// those texts. A test of this file pins the lines (request_ifl_test.cc), so
// such a move fails there first; keep the lines where they are, or change
// the test with the texts on purpose.

void trace_first_request(const Request &r) {
    TQ_TRACE(kTraceRequest,
             ">> request ifl stats for %s, ifIndex: %d iflindex: %d who: %d subtype: %u async_stats: %d elm: %p now:%ld.%06ld",
             r.shown, r.ifIndex, static_cast<int>(r.idx), r.who, r.subtype, r.async_stats,
             tq_vp(r.elm), static_cast<long>(r.elm->start_time.tv_sec),
             static_cast<long>(r.elm->start_time.tv_usec));
}

// The asynchronous request, its answer traced with the trace's line.
int32_t send_first(const Request &r, uint32_t tag) {
    if (r.full == 0) {
        const int32_t rc = send_kernel(r, tag);
        TQ_TRACE(kTraceRequest, "%s:%d >> kernel async return code: %u ", kFn, __LINE__,
                 static_cast<unsigned int>(rc));
        return rc;
    }
    uint32_t idx = r.idx;
    const int32_t rc = libstats_rtslib_async_iflsm_get_by_index_subtype(
        r.sess, r.pass, &idx, static_cast<uint8_t>(r.who), kReqCode, tag, r.subtype);
    // Traced twice, the second time with a trailing blank: callers see it, and it stays.
    TQ_TRACE(kTraceRequest, "%s:%d >> libstats async return code: %u", kFn, __LINE__,
             static_cast<unsigned int>(rc));
    TQ_TRACE(kTraceRequest, "%s:%d >> libstats async return code: %u ", kFn, __LINE__,
             static_cast<unsigned int>(rc));
    return rc;
}

// A failed answer that asks for no fallback (the skeleton calls it only
// then), and the fallback's result.
void trace_first_failure(const Request &, int32_t rc) {
    TQ_TRACE(kTraceRequest, "%s:%d >> stats fetch error code: %u ", kFn, __LINE__,
             static_cast<unsigned int>(rc));
}

void trace_first_fallback(const Request &, int32_t result) {
    TQ_TRACE(kTraceRequest, "%s:%d >> kernel sync return code: %u ", kFn, __LINE__,
             static_cast<unsigned int>(result));
}

// The statistics callback is called with the fetched record, then the
// fetch bit leaves syncflag.
int32_t complete_first(const Request &r, int32_t result) {
    asq_elm *elm = r.elm;
    snmp_timeval now = snmp_system_time_up();
    save_fetched(r, result, &now);
    if (elm->stats_cb != nullptr) {
        uint32_t idx = r.idx;
        elm->stats_cb(&idx, static_cast<uint8_t>(r.who), kReqCode, elm, *r.ifl_out);
    }
    tq_clear_syncflag_fetch_bit(elm);
    if (r.tracing) tq_trace_kernel_response_time(r.name, &elm->start_time, &now);
    return result;
}

constexpr RequestForm kStatsInternalForm = {
    .ifd = ASQ_KIND_IFL,
    // Without the trailing blank of the second form's: callers see it, and it stays.
    .null_index_text = "Invalid ifl index 0",
    .async_support = async_support,
    .trace_request = trace_first_request,
    .fetch_sync = fetch_sync,
    .send = send_first,
    .fallback_codes = kFallbackCodes,
    .fallback_count = std::size(kFallbackCodes),
    .trace_failure = trace_first_failure,
    .trace_fallback = trace_first_fallback,
    .sets_stats_kind = true,
    .stats_kind = kStatsKindIfl,
    .stats_kind_ae = kStatsKindIflAe,
    .dispatched_text = kDispatchedText,
    .complete = complete_first,
};
static_assert(tarvo::form_texts_fit(kStatsInternalForm), "the form's texts take their arguments");

// ---- rtslib_async_stats_2: the second form -----------------------------------
//
// No subtype, no source-line traces, the requester's stats_kind, every
// outstanding element dispatched, and no statistics callback when it
// completes.

void trace_second_request(const Request &r) {
    TQ_TRACE(kTraceRequest,
             ">> request ifl stats for %s, ifIndex: %d iflindex: %d async_stats: %d who: %d elm: %p now:%ld.%06ld",
             r.shown, r.ifIndex, static_cast<int>(r.idx), r.async_stats, r.who, tq_vp(r.elm),
             static_cast<long>(r.elm->start_time.tv_sec),
             static_cast<long>(r.elm->start_time.tv_usec));
}

int32_t send_second(const Request &r, uint32_t tag) {
    if (r.full == 0) return send_kernel(r, tag);
    uint32_t idx = r.idx;
    return libstats_rtslib_async_iflsm_get_by_index(r.sess, r.pass, &idx,
                                                    static_cast<uint8_t>(r.who), kReqCode, 0, tag);
}

// The fetch bit leaves syncflag before the statistics are recorded.
int32_t complete_second(const Request &r, int32_t result) {
    asq_elm *elm = r.elm;
    tq_clear_syncflag_fetch_bit(elm);
    snmp_timeval now = snmp_system_time_up();
    save_fetched(r, result, &now);
    if (r.tracing) tq_trace_kernel_response_time(r.name, &elm->start_time, &now);
    return result;
}

constexpr RequestForm kStats2Form = {
    .ifd = ASQ_KIND_IFL,
    // With the trailing blank that the first form's lacks: callers see it, and it stays.
    .null_index_text = "Invalid ifl index 0 ",
    .async_support = async_support,
    .trace_request = trace_second_request,
    .fetch_sync = fetch_sync,
    .send = send_second,
    .fallback_codes = kFallbackCodes,
    .fallback_count = std::size(kFallbackCodes),
    .always_dispatched = true,
    .dispatched_text = kDispatchedText,
    .complete = complete_second,
};
static_assert(tarvo::form_texts_fit(kStats2Form), "the form's texts take their arguments");

}  // namespace

extern "C" {

TARVO_API int32_t rtslib_async_stats(libstats_session *sess, rtslib_handle *rts, uint32_t pass,
                                     evContext ctx, const char *name, int32_t ifIndex,
                                     uint32_t idx, int32_t who, uint32_t flags,
                                     rts_iflsm **rec_out, asq_elm *elm, uint8_t subtype) {
    // The first form's skeleton run here too, not a call of the exported
    // rtslib_async_stats_internal: from libtarvo.so.1 that call would go
    // through the library's PLT (the name may be interposed).
    Request r{.sess = sess, .rts = rts, .pass = pass, .ctx = ctx, .name = name, .ifIndex = ifIndex, .idx = idx, .who = who, .flags = flags, .ifl_out = rec_out, .elm = elm, .subtype = subtype};
    return tarvo::tq_run_request(kStatsInternalForm, r);
}

TARVO_API int32_t rtslib_async_stats_internal(libstats_session *sess, rtslib_handle *rts,
                                              uint32_t pass, evContext ctx, const char *name,
                                              int32_t ifIndex, uint32_t idx, int32_t who,
                                              uint32_t flags, rts_iflsm **rec_out, asq_elm *elm,
                                              uint8_t subtype) {
    Request r{.sess = sess, .rts = rts, .pass = pass, .ctx = ctx, .name = name, .ifIndex = ifIndex, .idx = idx, .who = who, .flags = flags, .ifl_out = rec_out, .elm = elm, .subtype = subtype};
    return tarvo::tq_run_request(kStatsInternalForm, r);
}

TARVO_API int32_t rtslib_async_stats_2(libstats_session *sess, rtslib_handle *rts, uint32_t pass,
                                       evContext ctx, const char *name, int32_t ifIndex,
                                       uint32_t idx, int32_t who, uint32_t flags,
                                       rts_iflsm **rec_out, asq_elm *elm) {
    Request r{.sess = sess, .rts = rts, .pass = pass, .ctx = ctx, .name = name, .ifIndex = ifIndex, .idx = idx, .who = who, .flags = flags, .ifl_out = rec_out, .elm = elm};
    return tarvo::tq_run_request(kStats2Form, r);
}

}  // extern "C"

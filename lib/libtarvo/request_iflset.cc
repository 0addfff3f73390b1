// The interface-set statistics request. Interface sets are served by the
// forwarding engine only, and only asynchronously: a request rides on the
// fetch of a dispatched member of its interface group (interface sets share
// kind 0 with logical interfaces) or is sent to the forwarding engine. Every
// element left outstanding is marked dispatched and queued through
// start_async_stat_timer; the reply (libwsnmp_stats_async_iflset_cb in
// replies.cc) or expiry finishes it. A failed request stays the requester's.
// The skeleton is tq_request (request_skeleton.h), inlined here with the form.

#include "request_skeleton.h"

using tarvo::kReqCode;
using tarvo::kTraceRequest;
using tarvo::Request;
using tarvo::RequestForm;

namespace {

int async_support(Request &r) { return tq_ifl_async_support(&r.full); }

void trace_request(const Request &r) {
    TQ_TRACE(kTraceRequest, ">> request iflset stats for smpp Index: %d iflset index: %d async_stats: %d who: %d elm: %p now:%ld.%06ld",
             r.ifIndex, static_cast<int>(r.idx), r.async_stats, r.who, tq_vp(r.elm),
             static_cast<long>(r.elm->start_time.tv_sec),
             static_cast<long>(r.elm->start_time.tv_usec));
}

// Without full support nothing is sent and the element stays outstanding
// (see below).
int32_t send(const Request &r, uint32_t tag) {
    if (r.full == 0) return 0;
    uint32_t idx = r.idx;
    return libstats_async_iflsetsm_get_by_index(r.sess, r.pass, tag, &idx, 0, r.pass2,
                                                static_cast<uint8_t>(r.who), kReqCode);
}

// A refused request records no statistics and calls no callback; its
// response time is traced only while tracing.
int32_t complete(const Request &r, int32_t result) {
    asq_elm *elm = r.elm;
    tq_clear_syncflag_fetch_bit(elm);
    snmp_timeval now = snmp_system_time_up();
    if (!r.tracing) return result;
    snmp_timeval diff{};
    if (wait_too_long(&elm->start_time, &now, &diff) != 0) {
        TQ_TRACE(kTraceRequest, "rtslib_async_iflset_stats == kernel response time %ld.%06ld sec, range (%ld.%06ld, %ld.%06ld)",
                 static_cast<long>(diff.tv_sec), static_cast<long>(diff.tv_usec),
                 static_cast<long>(min_wait_time.tv_sec), static_cast<long>(min_wait_time.tv_usec),
                 static_cast<long>(max_wait_time.tv_sec), static_cast<long>(max_wait_time.tv_usec));
    }
    return result;
}

// There is no synchronous fetch: where no source can be asked (no
// asynchronous support, who 1, or the forwarding engine not serving full
// statistics), the element stays outstanding without a request. It is queued
// as dispatched and its timeout function ends it at expiry, rather than
// reporting statistics that were never fetched as a success.
constexpr RequestForm kIflsetRequest = {
    .ifd = ASQ_KIND_IFL,
    .null_index_text = "Invalid iflset index 0 ",
    .async_support = async_support,
    .trace_request = trace_request,
    .send = send,
    .always_dispatched = true,
    .dispatched_text =
        "  << dispatched iflset stats async for snmp index: %d rc: %d, who: %d, elm: %p",
    .dispatched_names_request = false,
    .complete = complete,
};
static_assert(tarvo::form_texts_fit(kIflsetRequest), "the form's texts take their arguments");

}  // namespace

extern "C" {

TARVO_API int32_t rtslib_async_iflset_stats(libstats_session *sess, uint32_t, uint32_t pass,
                                            evContext ctx, uint32_t pass2, int32_t ifIndex,
                                            uint32_t idx, int32_t who, uint32_t flags,
                                            rts_iflsm **rec_out, asq_elm *elm) {
    Request r{.sess = sess, .pass = pass, .pass2 = pass2, .ctx = ctx, .ifIndex = ifIndex, .idx = idx, .who = who, .flags = flags, .ifl_out = rec_out, .elm = elm};
    return tarvo::tq_run_request(kIflsetRequest, r);
}

}  // extern "C"

// The timeout functions the library offers for elements. Both end the
// suspended SNMP request and free the element, which has already left the
// queue: the expiry sweep and the whole-queue clean-up call them once, as the
// last thing they do with the element.

#include "internal.h"

using tarvo::kReqCode;
using tarvo::kTraceRequest;

namespace {

constexpr int kLeakPriority = 4;
constexpr uint8_t kWhoIgnoreTimeout = 0;

// Resumes the element's SNMP request, unless MIB_STATS_COLLECT is still set:
// then nobody will resume it, and the host is told its pending list may keep
// an entry for ever.
void end_snmp_request(asq_elm *elm, const char *fn) {
    if ((elm->wantsflag & MIB_STATS_COLLECT) == 0) {
        snmpEntry_continue_oev(elm->oevs, elm);
        return;
    }
    TQ_TRACE(kTraceRequest, "%s: MIB_STATS_COLLECT not cleared for elm: %p possible ASP leak",
             fn, tq_vp(elm));
    logging_event(kLeakPriority, "SNMP_SUBAGENT_ASYNC_REQUEST_MSG", 0,
                  "SNMP_SUBAGENT_ASYNC_REQUEST_MSG: Async request timed-out, but MIB_STATS_COLLECT flag not cleared, possible memory leak in ASP list (elm: %p), (interface-index: %u), (interface-snmp-index: %u)",
                  tq_vp(elm), elm->idx, static_cast<unsigned int>(elm->ifIndex));
}

}  // namespace

extern "C" {

// The sweep has already called the statistics callback where the host's
// validation hook confirmed the element; this only ends the request.
// cppcheck-suppress funcArgNamesDifferent ; the timer function's own name for the argument
TARVO_API void default_timeout_cb_fn(evContext, void *uap, struct timespec, struct timespec) {
    auto *elm = static_cast<asq_elm *>(uap);
    if (!tq_insist_elm(elm, __LINE__)) return;
    TQ_TRACE(kTraceRequest, "%s timeout on ifIndex:%d ifd:%d idx:%u entry: %p",
             "default_timeout_cb_fn", elm->ifIndex, elm->ifd, elm->idx, elm->entry);
    end_snmp_request(elm, "default_timeout_cb_fn");
    TQ_TRACE(kTraceRequest, " default timeout on ifIndex:%d ifdidx:%u entry: %p free tmp_elm %p",
             elm->ifIndex, elm->idx, elm->entry, tq_vp(elm));
    lmld_free(elm, 1);
}

// Calls the element's statistics callback without a reply (no validation, no
// recorded statistics), then ends the request as the default does.
// cppcheck-suppress funcArgNamesDifferent ; the timer function's own name for the argument
TARVO_API void ignore_timeout_cb_fn(evContext, void *uap, struct timespec, struct timespec) {
    auto *elm = static_cast<asq_elm *>(uap);
    if (!tq_insist_elm(elm, __LINE__)) return;
    TQ_TRACE(kTraceRequest, "%s timeout on ifIndex:%d idx:%u entry: %p", "ignore_timeout_cb_fn",
             elm->ifIndex, elm->idx, elm->entry);
    const tarvo::Kind &k = tarvo::kind_of(elm);
    if (const tarvo::AnyCb cb = tq_slot(elm, k.stats_cb_at)) {
        tq_call(k, cb, elm->idx & k.unanswered_index_mask, kWhoIgnoreTimeout, kReqCode, elm, nullptr);
    }
    end_snmp_request(elm, "ignore_timeout_cb_fn");
    TQ_TRACE(kTraceRequest, " ignore timeout on ifIndex:%d ifdidx:%u entry: %p free tmp_elm %p",
             elm->ifIndex, elm->idx, elm->entry, tq_vp(elm));
    lmld_free(elm, 1);
}

}  // extern "C"

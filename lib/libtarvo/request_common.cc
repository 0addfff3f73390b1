// What the request entry points share out of line: the dedup test's entry
// points (asq_check_requests, and tq_check_group_requests, which claims the
// tag the request's send carries), the one out-of-line instance of the
// request skeleton (request_skeleton.h, which each form's entry points
// inline with their form), and the response-time trace of a request that
// completed without an outstanding fetch.

#include "request_skeleton.h"

using tarvo::kTraceRequest;

void tq_trace_kernel_response_time(const char *name, snmp_timeval *start, snmp_timeval *now) {
    snmp_timeval diff{};
    if (wait_too_long(start, now, &diff) == 0) return;
    TQ_TRACE(kTraceRequest, " == kernel response time for %s: %ld.%06ld sec, range (%ld.%06ld, %ld.%06ld)",
             tq_name_or_dashes(name), static_cast<long>(diff.tv_sec),
             static_cast<long>(diff.tv_usec), static_cast<long>(min_wait_time.tv_sec),
             static_cast<long>(min_wait_time.tv_usec), static_cast<long>(max_wait_time.tv_sec),
             static_cast<long>(max_wait_time.tv_usec));
}

// Claims elm's tag before it forms the key: the key is elm's own, the one it
// is queued under, and a longer prefix than 40 bits tests and traces its tag.
extern "C" TARVO_API int asq_check_requests(asq_elm *elm, uint16_t prefix_len) {
    if (elm == nullptr) return 1;
    tq_tag_claim(elm);
    uint8_t key[ASQ_KEY_LEN];
    asq_form_key(key, elm);
    return tq_check_requests(elm, key, prefix_len);
}

int tq_check_group_requests(asq_elm *elm, uint32_t *tag) {
    bool key_written = false;
    return tq_check_group_requests_inline(elm, tag, key_written);
}

// ---- the request skeleton ---------------------------------------------------

int32_t tq_request(const tarvo::RequestForm &f, tarvo::Request &r) { return tarvo::tq_run_request(f, r); }

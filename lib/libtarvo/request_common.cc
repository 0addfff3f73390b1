// What the request entry points share: how a name prints, the "ae" name
// test behind stats_kind, and the response-time trace of a request that
// completed without an outstanding fetch.

#include <cstring>

#include "internal.h"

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

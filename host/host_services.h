// Host services of tarvo-agentx: the daemon side of the platform (host.h,
// trace.h) and the absent forwarding engine (libstats.h).
#ifndef TARVO_HOST_HOST_SERVICES_H
#define TARVO_HOST_HOST_SERVICES_H

#include <cstdint>

namespace agentx {

// Trace flags the library writes with.
inline constexpr uint32_t kTraceFlagRequest = 4;
inline constexpr uint32_t kTraceFlagLifecycle = 7;

// Opens path (appending) as the trace file; lines of the flags in mask (bit n
// for flag n) are written. False, errno set, when it cannot be opened.
bool trace_open(const char *path, uint32_t mask);
void trace_close();
// Writes out the trace lines gathered since the last flush.
void trace_flush();

// Counters of the host services, for the subagent's own report.
struct HostCounters {
    uint64_t stats_saved = 0;   // snmp_save_stats calls
    uint64_t blocks_live = 0;   // lmld_malloc blocks not yet freed
    uint64_t blocks_total = 0;  // lmld_malloc blocks handed out
};
const HostCounters &host_counters();

}  // namespace agentx

#endif

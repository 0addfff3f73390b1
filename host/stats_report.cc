// The subagent's own counters: those of the MIB handler, the kernel source,
// the host services and the master session, one name=value line each.
#include "stats_report.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "host_services.h"
#include "ifmib.h"
#include "master_session.h"
#include "rtnl_source.h"
#include "trace_writer.h"

namespace agentx {

// Copies the counters of several modules into one table, prints the table to a temporary file and
// renames that over the target. The first errno kept in err gates the later steps, but the stream
// is closed whether or not a line failed. A new counter needs only a new row in the table.
bool write_report(const std::string &file) {
    const char *path = file.c_str();
    // The suffix keeps the temporary file in the target's directory, since rename cannot cross
    // file systems: "/run/stats" is written as "/run/stats.tmp".
    const std::string tmp = std::string(path) + ".tmp";
    FILE *fp = std::fopen(tmp.c_str(), "w");
    if (!fp) return false;
    const IfmibCounters &m = ifmib_counters();
    const RtnlCounters &k = rtnl_counters();
    const HostCounters &h = host_counters();
    // The rows hold values, not references, so what is printed is what the counters held here.
    const struct {
        const char *name;
        uint64_t value;
    } lines[] = {
        {"requests", m.requests},
        {"delegated", m.delegated},
        {"answered", m.answered},
        {"answered_error", m.answered_error},
        {"dropped", m.dropped},
        {"moved_on", m.moved_on},
        {"requests_ifd", m.requests_ifd},
        {"requests_ifl", m.requests_ifl},
        {"kernel_async_sent", k.async_sent},
        {"kernel_async_sends", k.async_sends},
        {"kernel_async_refused", k.async_refused},
        {"kernel_replies", k.replies},
        {"kernel_error_replies", k.error_replies},
        {"kernel_unmatched", k.unmatched},
        {"kernel_malformed", k.malformed},
        {"kernel_overruns", k.overruns},
        {"kernel_resent", k.resent},
        {"kernel_lost", k.lost},
        {"kernel_dumps", k.dumps},
        {"kernel_dump_failures", k.dump_failures},
        {"kernel_discarded", k.discarded},
        {"kernel_sync_fetches", k.sync_fetches},
        {"messages_live", k.msgs_live},
        {"master_connects", master_connects()},
        {"stats_saved", h.stats_saved},
        {"elements_live", h.blocks_live},
        {"elements_total", h.blocks_total},
        {"trace_lines_dropped", trace_writer_dropped()},
    };
    int err = 0;
    // Output is buffered, so a full disk may show only when fclose flushes; success here does not
    // prove the lines were written.
    for (const auto &l : lines)
        if (err == 0 && std::fprintf(fp, "%s=%llu\n", l.name, static_cast<unsigned long long>(l.value)) < 0) err = errno;
    // Only a whole report replaces the last one.
    if (std::fclose(fp) != 0 && err == 0) err = errno;
    if (err == 0 && std::rename(tmp.c_str(), path) != 0) err = errno;
    if (err == 0) return true;
    (void)std::remove(tmp.c_str());  // nothing more to do when even this fails
    // Set after remove, which may overwrite errno with its own failure.
    errno = err;
    return false;
}

}  // namespace agentx

// The subagent's own counters, written as name=value lines to the stats file
// (-s) at start, on SIGUSR1 and at exit.
#ifndef TARVO_HOST_STATS_REPORT_H
#define TARVO_HOST_STATS_REPORT_H

#include <string>

namespace agentx {

// Replaces file with a whole report (written beside it, then renamed). False,
// with errno set, when it cannot be written; the last report then stays.
bool write_report(const std::string &file);

}  // namespace agentx

#endif

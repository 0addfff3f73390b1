// The options of tarvo-agentx: the command line and the configuration file
// it names, checked and turned into one record before anything starts.
#ifndef TARVO_HOST_AGENTX_OPTIONS_H
#define TARVO_HOST_AGENTX_OPTIONS_H

#include <cstdint>
#include <string>

#include "host_services.h"

namespace agentx {

inline constexpr const char *kAppName = "tarvo-agentx";
inline constexpr int kDefaultPingSeconds = 5;  // how often the subagent checks, and retries, its master
inline constexpr int kExitFailure = 1;         // the daemon cannot do its work (a registration refused, ...)
inline constexpr int kExitBadUsage = 2;        // an option or the configuration is wrong

struct Options {
    std::string socket;      // the master's AgentX socket (empty: the agent library's default)
    std::string trace_file;  // the library's traces
    uint32_t trace_mask = (1u << kTraceFlagRequest) | (1u << kTraceFlagLifecycle);
    std::string stats_file;  // the subagent's counters, on SIGUSR1 and at exit
    int ping_seconds = kDefaultPingSeconds;
    int who = 3;
    bool silent_kernel = false;  // drop the kernel's asynchronous answers (tests)
    int rcvbuf = 0;              // the netlink receive buffer (0: the default)
    bool foreground = false;     // stay in the foreground, logging to standard error
    bool syslog = false;         // log to syslog even in the foreground
};

// Parses the command line (and the configuration file it names, whose
// options the command line's override). Exits for --help and --version
// (code 0) and for a bad option or configuration (kExitBadUsage, with the
// reason on standard error, each message starting with the program's name).
Options parse_options(int argc, char **argv);

}  // namespace agentx

#endif

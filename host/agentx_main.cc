// tarvo-agentx: an AgentX subagent that serves the IF-MIB interface counters
// of this Linux host through libtarvo, with rtnetlink as the kernel source.
//
// Start-up registers one rtnetlink handle for both kinds of kernel reply,
// starts the library on an evlib loop on CLOCK_MONOTONIC, connects to the
// master agent and registers the counter columns. The main loop waits in
// select on the agent's descriptors and the netlink socket, with the loop's
// next due timer bounding the wait, and after each wait reads the kernel's
// answers, lets the agent work, and runs the due timers.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/select.h>

#include "async_stats.h"
#include "evloop.h"
#include "host_services.h"
#include "ifmib.h"
#include "rtnl_source.h"

namespace {

constexpr const char *kAppName = "tarvo-agentx";
constexpr int kDefaultPingSeconds = 5;  // how often the subagent checks, and retries, its master

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_report = 0;

void on_stop(int) { g_stop = 1; }
void on_report(int) { g_report = 1; }

struct Options {
    const char *socket = nullptr;      // the master's AgentX socket
    const char *trace_file = nullptr;  // the library's traces
    uint32_t trace_mask = (1u << agentx::kTraceFlagRequest) | (1u << agentx::kTraceFlagLifecycle);
    const char *stats_file = nullptr;  // the subagent's counters, on SIGUSR1 and at exit
    int ping_seconds = kDefaultPingSeconds;
    int who = 3;
    bool silent_kernel = false;  // drop the kernel's asynchronous answers (tests)
    int rcvbuf = 0;              // the netlink receive buffer (0: the default)
};

uint64_t g_connects = 0;  // sessions opened with the master

// Called by the agent library whenever the session with the master is
// (re)opened.
int on_master_connected(int, int, void *, void *) {
    g_connects++;
    if (g_connects > 1)
        std::fprintf(stderr, "%s: reconnected to the master agent\n", kAppName);
    else
        std::fprintf(stderr, "%s: connected to the master agent\n", kAppName);
    return SNMPERR_SUCCESS;
}

void usage(FILE *fp) {
    std::fprintf(fp,
                 "usage: %s [-x AGENTX_SOCKET] [-t TRACE_FILE] [-T FLAGS] [-s STATS_FILE]\n"
                 "          [-p PING_SECONDS] [-w WHO] [-B BYTES] [-S]\n"
                 "  -x  the master agent's AgentX socket (default: the agent library's)\n"
                 "  -t  append the library's traces to TRACE_FILE\n"
                 "  -T  trace flags to write, comma separated (default 4,7)\n"
                 "  -s  write the subagent's counters to STATS_FILE on SIGUSR1 and at exit\n"
                 "  -p  seconds between checks of, and reconnection attempts to, the master\n"
                 "      (default %d)\n"
                 "  -w  requester identity passed with every request; 1 fetches synchronously\n"
                 "  -B  the kernel socket's receive buffer in bytes (default 1 MiB)\n"
                 "  -S  drop the kernel's asynchronous answers, so requests expire (for tests)\n",
                 kAppName, kDefaultPingSeconds);
}

bool parse_flags(const char *s, uint32_t *mask) {
    uint32_t m = 0;
    std::string text(s);
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t comma = text.find(',', pos);
        const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        char *end = nullptr;
        const unsigned long f = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || f >= 32) return false;
        m |= 1u << f;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    *mask = m;
    return true;
}

bool parse_int(const char *s, int lo, int hi, int *out) {
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_options(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            std::exit(0);
        }
        if (a == "-S") {
            o.silent_kernel = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "-x") o.socket = v;
        else if (a == "-t") o.trace_file = v;
        else if (a == "-T") {
            if (!parse_flags(v, &o.trace_mask)) return false;
        } else if (a == "-s") o.stats_file = v;
        else if (a == "-p") {
            if (!parse_int(v, 1, 3600, &o.ping_seconds)) return false;
        } else if (a == "-w") {
            if (!parse_int(v, 0, 255, &o.who)) return false;
        } else if (a == "-B") {
            if (!parse_int(v, 1, 1 << 30, &o.rcvbuf)) return false;
        } else return false;
    }
    return true;
}

// Writes the subagent's counters as name=value lines (replacing the file).
void write_report(const char *path) {
    if (!path) return;
    const std::string tmp = std::string(path) + ".tmp";
    FILE *fp = std::fopen(tmp.c_str(), "w");
    if (!fp) return;
    const agentx::IfmibCounters &m = agentx::ifmib_counters();
    const agentx::RtnlCounters &k = agentx::rtnl_counters();
    const agentx::HostCounters &h = agentx::host_counters();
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
        {"master_connects", g_connects},
        {"stats_saved", h.stats_saved},
        {"elements_live", h.blocks_live},
        {"elements_total", h.blocks_total},
    };
    bool whole = true;
    for (const auto &l : lines)
        if (std::fprintf(fp, "%s=%llu\n", l.name, static_cast<unsigned long long>(l.value)) < 0) whole = false;
    // Only a whole report replaces the last one; a failed write says why.
    if (std::fclose(fp) != 0) whole = false;
    if (!whole || std::rename(tmp.c_str(), path) != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kAppName, path, std::strerror(errno));
        (void)std::remove(tmp.c_str());  // nothing more to do when even this fails
    }
}

void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_report;
    sigaction(SIGUSR1, &sa, nullptr);
    (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal and handler
}

// The wait until loop's next timer, bounding the agent's own timeout.
void bound_by_timers(evlib::Loop *loop, timeval *tv, int *block) {
    const std::optional<timespec> due = evlib::next_due(loop);
    if (!due) return;
    const timespec now = evlib::now(loop);
    timeval wait{0, 0};
    if (evlib::compare(*due, now) > 0) {
        long sec = static_cast<long>(due->tv_sec - now.tv_sec);
        long nsec = due->tv_nsec - now.tv_nsec;
        if (nsec < 0) {
            nsec += evlib::kNanosPerSecond;
            sec -= 1;
        }
        wait.tv_sec = sec;
        wait.tv_usec = (nsec + 999) / 1000;  // never wake before the timer is due
    }
    if (*block || timercmp(&wait, tv, <)) {
        *tv = wait;
        *block = 0;
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!parse_options(argc, argv, opt)) {
        usage(stderr);
        return 2;
    }
    if (opt.trace_file && !agentx::trace_open(opt.trace_file, opt.trace_mask)) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kAppName, opt.trace_file, std::strerror(errno));
        return 1;
    }
    install_signals();

    // The library, on a monotonic loop, with one kernel handle for both kinds.
    evlib::UniqueLoop loop(evlib::create_monotonic());
    const evContext ev = evlib::context(loop.get());
    rtslib_handle *kernel = agentx::rtnl_open_handle(opt.rcvbuf);
    if (!kernel) {
        std::fprintf(stderr, "%s: cannot open rtnetlink: %s\n", kAppName, std::strerror(errno));
        return 1;
    }
    agentx::rtnl_set_silent(kernel, opt.silent_kernel);
    if (stats_register_kernel_async_ifds_cookie(kernel) != 0 ||
        stats_register_kernel_async_ifls_cookie(kernel) != 0) {
        std::fprintf(stderr, "%s: kernel reply registration failed\n", kAppName);
        return 1;
    }
    // Every requester of a reply gets its own counters copied.
    async_stat_update_pending_request_cb_behavior(1);
    if (const int rc = stats_queue_init(ev); rc != 0) {
        std::fprintf(stderr, "%s: stats_queue_init failed: %d\n", kAppName, rc);
        return 1;
    }

    // The agent: a subagent of the master at the given socket.
    snmp_enable_stderrlog();
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    if (opt.socket) netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, opt.socket);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    init_agent(kAppName);
    // After init_agent, which sets the library's default (15 s): the interval
    // is also the wait before each attempt to reconnect to a master that went
    // away.
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, opt.ping_seconds);
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, on_master_connected, nullptr);
    agentx::IfmibConfig cfg;
    cfg.kernel = kernel;
    cfg.ev = ev;
    cfg.who = static_cast<uint8_t>(opt.who);
    if (!agentx::ifmib_register(cfg)) {
        std::fprintf(stderr, "%s: registering the counter columns failed\n", kAppName);
        return 1;
    }
    init_snmp(kAppName);
    std::fprintf(stderr, "%s: running\n", kAppName);

    const int nlfd = agentx::rtnl_async_fd(kernel);
    while (!g_stop) {
        if (g_report) {
            g_report = 0;
            write_report(opt.stats_file);
        }
        int numfds = 0;
        fd_set readfds;
        FD_ZERO(&readfds);
        timeval tv{0, 0};
        int block = 1;
        snmp_select_info(&numfds, &readfds, &tv, &block);
        FD_SET(nlfd, &readfds);
        if (nlfd >= numfds) numfds = nlfd + 1;
        bound_by_timers(loop.get(), &tv, &block);

        const int n = select(numfds, &readfds, nullptr, nullptr, block ? nullptr : &tv);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: select: %s\n", kAppName, std::strerror(errno));
            break;
        }
        if (n > 0) {
            // Requests first: one that arrived with a reply still unread can
            // ride on the fetch that reply answers. (Reading the answers of
            // the requests just made in this same round instead ends that
            // riding across managers and measured no faster.)
            const bool replies = FD_ISSET(nlfd, &readfds);
            FD_CLR(nlfd, &readfds);
            snmp_read(&readfds);
            if (replies) agentx::rtnl_read_replies(kernel);
        } else {
            snmp_timeout();
        }
        evlib::run_due(loop.get());
        agentx::ifmib_run_deferred();
        run_alarms();
        netsnmp_check_outstanding_agent_requests();
    }

    write_report(opt.stats_file);
    stats_queue_close();
    snmp_shutdown(kAppName);
    agentx::trace_close();
    return 0;
}

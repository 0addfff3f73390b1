// tarvo-agentx: an AgentX subagent that serves the IF-MIB interface counters
// of this Linux host through libtarvo, with rtnetlink as the kernel source.
//
// main runs in phases: the options; the outputs (trace file, stats file and
// log, each tried before the daemon detaches, so that a bad one is refused
// on the terminal); the library, on an evlib loop on CLOCK_MONOTONIC, with
// one rtnetlink handle for both kinds of kernel reply; the agent, which
// connects to the master and registers the counter columns; the loop; and
// the shutdown. The loop waits in pselect on the agent's descriptors and the
// netlink socket, with the loop's next due timer bounding the wait, and after
// each wait reads the kernel's answers, lets the agent work, and runs the due
// timers.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <paths.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "agentx_options.h"
#include "async_stats.h"
#include "evloop.h"
#include "host_services.h"
#include "ifmib.h"
#include "master_session.h"
#include "rtnl_source.h"
#include "stats_report.h"

// The agent library's session with the master (its subagent code keeps it).
extern "C" netsnmp_session *main_session;

using namespace agentx;

namespace {

constexpr long kCloseTimeoutMicros = 200000;  // the wait for the master's answer to the closing PDU
constexpr int kGatherRounds = 8;              // further reads of the master's requests before they are sent
constexpr int kGatherSkipRounds = 3;          // rounds without that look after one found nothing

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_report = 0;

void on_stop(int) { g_stop = 1; }
void on_report(int) { g_report = 1; }

int64_t mono_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A path that names the same file after the daemon has changed to /.
std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

// 0 when the system log's socket takes messages, else why not (an errno
// value): without it the C library's syslog drops every message unseen.
int syslog_unreachable() {
    int e = ENOENT;
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, _PATH_LOG, sizeof a.sun_path - 1);
        const int rc = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        e = rc == 0 ? 0 : errno;
        (void)close(fd);  // a probe: nothing was sent
        if (e == 0 || e != EPROTOTYPE) return e;
    }
    return e;
}

// Catches the stopping and report signals, and blocks them outside the wait
// (pselect unblocks them there, so none is missed between a check and the
// wait); old receives the mask to wait with.
void install_signals(sigset_t *old) {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_report;
    sigaction(SIGUSR1, &sa, nullptr);
    (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal and handler
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGTERM);
    sigaddset(&caught, SIGINT);
    sigaddset(&caught, SIGUSR1);
    sigprocmask(SIG_BLOCK, &caught, old);
}

// Under load the master has sent more requests meanwhile: reads them too,
// up to a bound, so that their kernel requests share one send (and fetches
// of one interface ride on one another). Never waits. A look that finds
// nothing skips the next few rounds, so that a quiet agent pays little.
void gather_requests(const fd_set &agent_fds, int numfds) {
    static int skip = 0;
    if (skip > 0) {
        skip--;
        return;
    }
    for (int i = 0; i < kGatherRounds; i++) {
        fd_set more = agent_fds;
        timeval zero{0, 0};
        if (select(numfds, &more, nullptr, nullptr, &zero) <= 0) {
            if (i == 0) skip = kGatherSkipRounds;
            return;
        }
        snmp_read(&more);
    }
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


// ---- the phases of main ------------------------------------------------------

// The options, with the files they name made absolute (the daemon changes
// to /).
Options options_phase(int argc, char **argv) {
    Options opt = parse_options(argc, argv);
    opt.stats_file = absolute(opt.stats_file);
    opt.trace_file = absolute(opt.trace_file);
    // The subagent names every OID by number: no MIB module is read, and
    // none is missed in a warning.
    (void)setenv("MIBS", "", 0);  // only an absent MIBS is set; ENOMEM leaves the warnings
    return opt;
}

// Opens the trace file, writes a first stats report (so that a stats file
// that cannot be written is refused now, not at the first SIGUSR1), detaches
// unless in the foreground, and chooses the log: standard error in the
// foreground, else syslog; a syslog that cannot be reached falls back to
// standard error with one warning. 0, or the code to exit with.
int outputs_phase(Options &opt) {
    if (!opt.trace_file.empty() && !trace_open(opt.trace_file.c_str(), opt.trace_mask)) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kAppName, opt.trace_file.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    if (!opt.stats_file.empty() && !write_report(opt.stats_file)) {
        std::fprintf(stderr, "%s: cannot write --stats-file %s: %s\n", kAppName, opt.stats_file.c_str(),
                     std::strerror(errno));
        return kExitBadUsage;
    }
    bool use_syslog = !opt.foreground || opt.syslog;
    if (use_syslog) {
        if (const int e = syslog_unreachable(); e != 0) {
            std::fprintf(stderr, "%s: warning: cannot log to syslog (%s: %s); logging to standard error\n", kAppName,
                         _PATH_LOG, std::strerror(e));
            use_syslog = false;
        }
    }
    // A daemon without syslog keeps its standard error for the log.
    if (!opt.foreground && daemon(0, use_syslog ? 0 : 1) != 0) {
        std::fprintf(stderr, "%s: cannot detach: %s\n", kAppName, std::strerror(errno));
        return kExitFailure;
    }
    if (use_syslog) snmp_enable_syslog_ident(kAppName, LOG_DAEMON);
    else snmp_enable_stderrlog();
    return 0;
}

// The library, on a monotonic loop, with one kernel handle for both kinds;
// false when it cannot start (the reason logged).
bool library_phase(const Options &opt, rtslib_handle *kernel, evlib::Loop *loop) {
    rtnl_set_silent(kernel, opt.silent_kernel);
    if (stats_register_kernel_async_ifds_cookie(kernel) != 0 ||
        stats_register_kernel_async_ifls_cookie(kernel) != 0) {
        snmp_log(LOG_ERR, "%s: kernel reply registration failed\n", kAppName);
        return false;
    }
    // Every requester of a reply gets its own counters copied.
    async_stat_update_pending_request_cb_behavior(1);
    if (const int rc = stats_queue_init(evlib::context(loop)); rc != 0) {
        snmp_log(LOG_ERR, "%s: stats_queue_init failed: %d\n", kAppName, rc);
        return false;
    }
    return true;
}

// The agent: a subagent of the master at the given socket, named even when
// it is the default, so that every warning about it names it. Its options
// come from the command line and the configuration file alone. Connects
// (when the master is there) and registers the counter columns; false when
// the columns cannot be registered locally.
bool agent_phase(const Options &opt, rtslib_handle *kernel, evlib::Loop *loop) {
    const std::string socket = opt.socket.empty() ? NETSNMP_AGENTX_SOCKET : opt.socket;
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, socket.c_str());
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    init_agent(kAppName);
    // After init_agent, which sets the library's default (15 s): the interval
    // is also the wait before each attempt to reconnect to a master that went
    // away.
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, opt.ping_seconds);
    master_watch(socket, opt.ping_seconds);
    IfmibConfig cfg;
    cfg.kernel = kernel;
    cfg.ev = evlib::context(loop);
    cfg.who = static_cast<uint8_t>(opt.who);
    const int registrations = ifmib_register(cfg);
    if (registrations < 0) {
        snmp_log(LOG_ERR, "%s: registering the counter columns failed\n", kAppName);
        return false;
    }
    master_expect(registrations);
    init_snmp(kAppName);
    return true;
}

// What one round waits for: the agent's descriptors and the netlink socket,
// until the agent's next timeout or the loop's next due timer.
struct Wait {
    fd_set fds;
    fd_set agent_fds;  // the agent's alone
    int numfds = 0;
    timeval tv{0, 0};
    int block = 1;  // no timeout
};

Wait prepare_wait(int nlfd, evlib::Loop *loop) {
    Wait w;
    FD_ZERO(&w.fds);
    snmp_select_info(&w.numfds, &w.fds, &w.tv, &w.block);
    w.agent_fds = w.fds;
    FD_SET(nlfd, &w.fds);
    if (nlfd >= w.numfds) w.numfds = nlfd + 1;
    bound_by_timers(loop, &w.tv, &w.block);
    return w;
}

// Serves until a stopping signal (0) or a refused registration
// (kExitFailure).
int loop_phase(const Options &opt, rtslib_handle *kernel, evlib::Loop *loop, const sigset_t &wait_mask) {
    const int nlfd = rtnl_async_fd(kernel);
    // After any work: due timers, GETNEXTs to move on, the agent's alarms,
    // and the answers of resumed requests.
    const auto after_work = [loop] {
        evlib::run_due(loop);
        ifmib_run_deferred();
        run_alarms();
        netsnmp_check_outstanding_agent_requests();
    };
    while (!g_stop) {
        if (master_check(mono_ms()) == MasterState::Refused) return kExitFailure;
        if (g_report) {
            g_report = 0;
            if (!opt.stats_file.empty() && !write_report(opt.stats_file))
                snmp_log(LOG_ERR, "%s: cannot write %s: %s\n", kAppName, opt.stats_file.c_str(), std::strerror(errno));
        }
        Wait w = prepare_wait(nlfd, loop);
        // What this round asked of the kernel goes out in one send, and its
        // traces to the trace writer, before the wait.
        if (rtnl_flush(kernel) > 0) {
            after_work();  // the answers of refused requests resumed SNMP requests
            continue;
        }
        trace_flush();

        fd_set &readfds = w.fds;
        const fd_set &agent_fds = w.agent_fds;
        const int numfds = w.numfds;
        const timespec wait{w.tv.tv_sec, w.tv.tv_usec * 1000};
        const int n = pselect(numfds, &readfds, nullptr, nullptr, w.block ? nullptr : &wait, &wait_mask);
        if (n < 0) {
            if (errno == EINTR) continue;
            snmp_log(LOG_ERR, "%s: select: %s\n", kAppName, std::strerror(errno));
            return kExitFailure;
        }
        if (n > 0) {
            // Requests first: one that arrived with a reply still unread can
            // ride on the fetch that reply answers. Reading the replies then
            // sends this round's requests in one datagram; the kernel answers
            // them while it takes them, so their answers are read at once.
            const bool replies = FD_ISSET(nlfd, &readfds);
            FD_CLR(nlfd, &readfds);
            snmp_read(&readfds);
            gather_requests(agent_fds, numfds);
            if (replies || rtnl_unsent(kernel) > 0) rtnl_read_replies(kernel);
        } else {
            snmp_timeout();
        }
        after_work();
    }
    return 0;
}

// Writes the last report and closes the agent's session and the library.
void shutdown_phase(const Options &opt) {
    if (!opt.stats_file.empty() && !write_report(opt.stats_file))
        snmp_log(LOG_ERR, "%s: cannot write %s: %s\n", kAppName, opt.stats_file.c_str(), std::strerror(errno));
    stats_queue_close();
    // The master may not answer (it may be stopped): closing the session
    // waits for it briefly, once.
    if (main_session) {
        main_session->timeout = kCloseTimeoutMicros;
        main_session->retries = 0;
    }
    snmp_shutdown(kAppName);
    trace_close();
}

}  // namespace

int main(int argc, char **argv) {
    Options opt = options_phase(argc, argv);
    // The kernel's sockets before detaching, so that a refusal is seen.
    rtslib_handle *kernel = rtnl_open_handle(opt.rcvbuf);
    if (!kernel) {
        std::fprintf(stderr, "%s: cannot open rtnetlink: %s\n", kAppName, std::strerror(errno));
        return kExitFailure;
    }
    if (const int rc = outputs_phase(opt); rc != 0) {
        rtnl_close_handle(kernel);
        return rc;
    }
    sigset_t wait_mask;
    install_signals(&wait_mask);
    evlib::UniqueLoop loop(evlib::create_monotonic());
    int rc = kExitFailure;
    if (library_phase(opt, kernel, loop.get()) && agent_phase(opt, kernel, loop.get())) {
        rc = loop_phase(opt, kernel, loop.get(), wait_mask);
        if (rc != 0) snmp_log(LOG_ERR, "%s: stopping\n", kAppName);
        shutdown_phase(opt);
    }
    rtnl_close_handle(kernel);  // the library is closed: nothing asks the kernel any more
    return rc;
}

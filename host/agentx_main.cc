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
#include <getopt.h>
#include <string>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "async_stats.h"
#include "evloop.h"
#include "host_services.h"
#include "ifmib.h"
#include "rtnl_source.h"

// The agent library's session with the master (its subagent code keeps it).
extern "C" netsnmp_session *main_session;

namespace {

constexpr const char *kAppName = "tarvo-agentx";
constexpr int kDefaultPingSeconds = 5;        // how often the subagent checks, and retries, its master
constexpr long kCloseTimeoutMicros = 200000;  // the wait for the master's answer to the closing PDU
constexpr int kBadUsage = 2;
constexpr int kGatherRounds = 8;      // further reads of the master's requests before they are sent
constexpr int kGatherSkipRounds = 3;  // rounds without that look after one found nothing

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_report = 0;

void on_stop(int) { g_stop = 1; }
void on_report(int) { g_report = 1; }

struct Options {
    std::string socket;      // the master's AgentX socket (empty: the agent library's default)
    std::string trace_file;  // the library's traces
    uint32_t trace_mask = (1u << agentx::kTraceFlagRequest) | (1u << agentx::kTraceFlagLifecycle);
    std::string stats_file;  // the subagent's counters, on SIGUSR1 and at exit
    int ping_seconds = kDefaultPingSeconds;
    int who = 3;
    bool silent_kernel = false;  // drop the kernel's asynchronous answers (tests)
    int rcvbuf = 0;              // the netlink receive buffer (0: the default)
    bool foreground = false;     // stay in the foreground, logging to standard error
    bool syslog = false;         // log to syslog even in the foreground
};

uint64_t g_connects = 0;  // sessions opened with the master

// Called by the agent library whenever the session with the master is
// (re)opened.
int on_master_connected(int, int, void *, void *) {
    g_connects++;
    if (g_connects > 1)
        snmp_log(LOG_INFO, "%s: reconnected to the master agent\n", kAppName);
    else
        snmp_log(LOG_INFO, "%s: connected to the master agent\n", kAppName);
    return SNMPERR_SUCCESS;
}

void usage(FILE *fp) {
    std::fprintf(fp,
                 "usage: %s [OPTION]...\n"
                 "Serves the IF-MIB interface counters of this host to an SNMP master agent over AgentX.\n"
                 "\n"
                 "  -c, --config=FILE          read options from FILE (one \"name = value\" per line,\n"
                 "                             names as the long options); the command line wins\n"
                 "  -x, --agentx-socket=SOCKET the master agent's AgentX socket (default %s)\n"
                 "  -f, --foreground           stay in the foreground and log to standard error\n"
                 "                             (without it: detach and log to syslog)\n"
                 "  -L, --syslog               log to syslog even in the foreground\n"
                 "  -p, --ping-interval=SECS   seconds between checks of, and reconnection attempts\n"
                 "                             to, the master (1 to 3600, default %d)\n"
                 "  -t, --trace-file=FILE      append the library's traces to FILE\n"
                 "  -T, --trace-flags=LIST     trace flags to write, comma separated (default 4,7)\n"
                 "  -s, --stats-file=FILE      write the subagent's counters to FILE on SIGUSR1 and at exit\n"
                 "  -w, --who=N                requester identity passed with every request (0 to 255);\n"
                 "                             1 fetches synchronously\n"
                 "  -B, --rcvbuf=BYTES         the kernel socket's receive buffer (default 1 MiB)\n"
                 "  -S, --silent-kernel        drop the kernel's asynchronous answers, so that requests\n"
                 "                             expire (for tests)\n"
                 "  -h, --help                 show this help and exit\n"
                 "  -V, --version              show the version and exit\n",
                 kAppName, NETSNMP_AGENTX_SOCKET, kDefaultPingSeconds);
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
        if (item.empty() || item[0] == '-' || *end != '\0' || f >= 32) return false;
        m |= 1u << f;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    *mask = m;
    return true;
}

bool parse_int(const char *s, int lo, int hi, int *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_bool(const char *s, bool *out) {
    for (const char *t : {"yes", "true", "on", "1"})
        if (std::strcmp(s, t) == 0) return (*out = true);
    for (const char *f : {"no", "false", "off", "0"})
        if (std::strcmp(s, f) == 0) return !(*out = false);
    return false;
}

// The options, by long name: its short letter, whether it takes a value, and
// what a valid value is (for the error).
const option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},
    {"agentx-socket", required_argument, nullptr, 'x'},
    {"foreground", no_argument, nullptr, 'f'},
    {"syslog", no_argument, nullptr, 'L'},
    {"ping-interval", required_argument, nullptr, 'p'},
    {"trace-file", required_argument, nullptr, 't'},
    {"trace-flags", required_argument, nullptr, 'T'},
    {"stats-file", required_argument, nullptr, 's'},
    {"who", required_argument, nullptr, 'w'},
    {"rcvbuf", required_argument, nullptr, 'B'},
    {"silent-kernel", no_argument, nullptr, 'S'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
constexpr const char *kShortOptions = "c:x:fLp:t:T:s:w:B:ShV";

const option *option_of(int letter) {
    for (const option &o : kLongOptions)
        if (o.name && o.val == letter) return &o;
    return nullptr;
}

// Applies option letter with value (null for one without a value) to o; on
// a bad value prints why (where names the file and line, or is empty) and
// answers false.
bool apply_option(Options &o, int letter, const char *value, const std::string &where) {
    bool ok = true;
    const char *want = nullptr;
    switch (letter) {
    case 'x':
        ok = *value != '\0';
        want = "a socket address";
        if (ok) o.socket = value;
        break;
    case 't':
        ok = *value != '\0';
        want = "a file name";
        if (ok) o.trace_file = value;
        break;
    case 's':
        ok = *value != '\0';
        want = "a file name";
        if (ok) o.stats_file = value;
        break;
    case 'T':
        ok = parse_flags(value, &o.trace_mask);
        want = "flags from 0 to 31, comma separated";
        break;
    case 'p':
        ok = parse_int(value, 1, 3600, &o.ping_seconds);
        want = "a whole number of seconds from 1 to 3600";
        break;
    case 'w':
        ok = parse_int(value, 0, 255, &o.who);
        want = "a whole number from 0 to 255";
        break;
    case 'B':
        ok = parse_int(value, 1, 1 << 30, &o.rcvbuf);
        want = "a whole number of bytes from 1 to 1073741824";
        break;
    case 'f':
    case 'L':
    case 'S': {
        bool on = true;
        if (value) {
            ok = parse_bool(value, &on);
            want = "yes or no";
        }
        (letter == 'f' ? o.foreground : letter == 'L' ? o.syslog
                                                      : o.silent_kernel) = on;
        break;
    }
    default:
        ok = false;
        break;
    }
    if (!ok)
        std::fprintf(stderr, "%s: %sinvalid value '%s' for --%s (%s)\n", kAppName, where.c_str(), value ? value : "",
                     option_of(letter)->name, want ? want : "?");
    return ok;
}

// Reads the configuration file: "name = value" lines (a name alone for an
// option without a value), '#' comments and blank lines. False, with the
// reason printed, on an unreadable file or a bad line.
bool read_config(const char *path, Options &o) {
    FILE *fp = std::fopen(path, "r");
    if (!fp) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", kAppName, path, std::strerror(errno));
        return false;
    }
    char line[4096];
    int number = 0;
    bool ok = true;
    auto trim = [](const std::string &t) {
        const size_t b = t.find_first_not_of(" \t\r\n");
        const size_t e = t.find_last_not_of(" \t\r\n");
        return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    };
    while (ok && std::fgets(line, sizeof line, fp)) {
        number++;
        const std::string where = std::string(path) + ":" + std::to_string(number) + ": ";
        std::string text = line;
        if (const size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
        text = trim(text);
        if (text.empty()) continue;
        const size_t eq = text.find('=');
        const std::string name = trim(text.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : trim(text.substr(eq + 1));
        const option *opt = nullptr;
        for (const option &c : kLongOptions)
            if (c.name && name == c.name) opt = &c;
        if (!opt || opt->val == 'c' || opt->val == 'h' || opt->val == 'V') {
            std::fprintf(stderr, "%s: %sunknown option '%s'\n", kAppName, where.c_str(), name.c_str());
            ok = false;
        } else if (opt->has_arg == required_argument && eq == std::string::npos) {
            std::fprintf(stderr, "%s: %s%s needs a value (%s = ...)\n", kAppName, where.c_str(), name.c_str(),
                         name.c_str());
            ok = false;
        } else {
            ok = apply_option(o, opt->val, eq == std::string::npos ? nullptr : value.c_str(), where);
        }
    }
    (void)std::fclose(fp);  // read only: nothing is lost
    return ok;
}

// Parses the command line (and the configuration file it names, whose
// options the command line's override). Exits for --help, --version and a
// bad option (code 2).
Options parse_options(int argc, char **argv) {
    std::vector<std::pair<int, std::string>> given;
    std::string config;
    opterr = 1;
    for (int c; (c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
        if (c == 'h') {
            usage(stdout);
            std::exit(0);
        }
        if (c == 'V') {
            std::printf("%s %s\n", kAppName, TARVO_AGENTX_VERSION);
            std::exit(0);
        }
        if (c == '?' || c == ':') {
            std::fprintf(stderr, "Try '%s --help'.\n", kAppName);
            std::exit(kBadUsage);
        }
        if (c == 'c') config = optarg;
        else given.emplace_back(c, optarg ? optarg : "");
    }
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\nTry '%s --help'.\n", kAppName, argv[optind], kAppName);
        std::exit(kBadUsage);
    }
    Options o;
    if (!config.empty() && !read_config(config.c_str(), o)) std::exit(kBadUsage);
    for (const auto &[letter, value] : given) {
        const bool takes = option_of(letter)->has_arg == required_argument;
        if (!apply_option(o, letter, takes ? value.c_str() : nullptr, "")) {
            std::fprintf(stderr, "Try '%s --help'.\n", kAppName);
            std::exit(kBadUsage);
        }
    }
    return o;
}

// A path that names the same file after the daemon has changed to /.
std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

// Writes the subagent's counters as name=value lines (replacing the file).
void write_report(const std::string &file) {
    if (file.empty()) return;
    const char *path = file.c_str();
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
        snmp_log(LOG_ERR, "%s: cannot write %s: %s\n", kAppName, path, std::strerror(errno));
        (void)std::remove(tmp.c_str());  // nothing more to do when even this fails
    }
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

}  // namespace

int main(int argc, char **argv) {
    Options opt = parse_options(argc, argv);
    opt.stats_file = absolute(opt.stats_file);
    // The subagent names every OID by number: no MIB module is read, and
    // none is missed in a warning.
    (void)setenv("MIBS", "", 0);  // only an absent MIBS is set; ENOMEM leaves the warnings
    if (!opt.trace_file.empty() && !agentx::trace_open(opt.trace_file.c_str(), opt.trace_mask)) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kAppName, opt.trace_file.c_str(), std::strerror(errno));
        return 1;
    }

    // The library, on a monotonic loop, with one kernel handle for both kinds.
    rtslib_handle *kernel = agentx::rtnl_open_handle(opt.rcvbuf);
    if (!kernel) {
        std::fprintf(stderr, "%s: cannot open rtnetlink: %s\n", kAppName, std::strerror(errno));
        return 1;
    }
    if (!opt.foreground && daemon(0, 0) != 0) {
        std::fprintf(stderr, "%s: cannot detach: %s\n", kAppName, std::strerror(errno));
        return 1;
    }
    if (opt.foreground && !opt.syslog) snmp_enable_stderrlog();
    else snmp_enable_syslog_ident(kAppName, LOG_DAEMON);
    sigset_t wait_mask;
    install_signals(&wait_mask);

    evlib::UniqueLoop loop(evlib::create_monotonic());
    const evContext ev = evlib::context(loop.get());
    agentx::rtnl_set_silent(kernel, opt.silent_kernel);
    if (stats_register_kernel_async_ifds_cookie(kernel) != 0 ||
        stats_register_kernel_async_ifls_cookie(kernel) != 0) {
        snmp_log(LOG_ERR, "%s: kernel reply registration failed\n", kAppName);
        return 1;
    }
    // Every requester of a reply gets its own counters copied.
    async_stat_update_pending_request_cb_behavior(1);
    if (const int rc = stats_queue_init(ev); rc != 0) {
        snmp_log(LOG_ERR, "%s: stats_queue_init failed: %d\n", kAppName, rc);
        return 1;
    }

    // The agent: a subagent of the master at the given socket, named even
    // when it is the default, so that every warning about it names it. Its
    // options come from the command line and the configuration file alone.
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                          opt.socket.empty() ? NETSNMP_AGENTX_SOCKET : opt.socket.c_str());
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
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
        snmp_log(LOG_ERR, "%s: registering the counter columns failed\n", kAppName);
        return 1;
    }
    init_snmp(kAppName);
    snmp_log(LOG_INFO, "%s: running\n", kAppName);

    const int nlfd = agentx::rtnl_async_fd(kernel);
    // After any work: due timers, GETNEXTs to move on, the agent's alarms,
    // and the answers of resumed requests.
    const auto after_work = [&loop] {
        evlib::run_due(loop.get());
        agentx::ifmib_run_deferred();
        run_alarms();
        netsnmp_check_outstanding_agent_requests();
    };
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
        const fd_set agent_fds = readfds;
        FD_SET(nlfd, &readfds);
        if (nlfd >= numfds) numfds = nlfd + 1;
        bound_by_timers(loop.get(), &tv, &block);
        // What this round asked of the kernel goes out in one send, and its
        // traces in one write, before the wait.
        if (agentx::rtnl_flush(kernel) > 0) {
            after_work();  // the answers of refused requests resumed SNMP requests
            continue;
        }
        agentx::trace_flush();

        const timespec wait{tv.tv_sec, tv.tv_usec * 1000};
        const int n = pselect(numfds, &readfds, nullptr, nullptr, block ? nullptr : &wait, &wait_mask);
        if (n < 0) {
            if (errno == EINTR) continue;
            snmp_log(LOG_ERR, "%s: select: %s\n", kAppName, std::strerror(errno));
            break;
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
            if (replies || agentx::rtnl_unsent(kernel) > 0) agentx::rtnl_read_replies(kernel);
        } else {
            snmp_timeout();
        }
        after_work();
    }

    write_report(opt.stats_file);
    stats_queue_close();
    // The master may not answer (it may be stopped): closing the session
    // waits for it briefly, once.
    if (main_session) {
        main_session->timeout = kCloseTimeoutMicros;
        main_session->retries = 0;
    }
    snmp_shutdown(kAppName);
    agentx::trace_close();
    return 0;
}

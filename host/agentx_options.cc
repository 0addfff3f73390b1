// The options of tarvo-agentx: the table of long and short options, their
// checks, the configuration file and the help text.
#include "agentx_options.h"

#include <net-snmp/net-snmp-config.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <utility>
#include <vector>

namespace agentx {
namespace {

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

}  // namespace

// Parses the command line (and the configuration file it names, whose
// options the command line's override). Exits for --help, --version and a
// bad option (code 2).
Options parse_options(int argc, char **argv) {
    std::vector<std::pair<int, std::string>> given;
    std::string config;
    opterr = 1;
    // getopt's own messages start with argv[0]: the program's name, not the
    // path it was started by.
    if (argc > 0 && argv[0]) {
        if (char *slash = std::strrchr(argv[0], '/'); slash && slash[1] != '\0') argv[0] = slash + 1;
    }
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
            std::exit(kExitBadUsage);
        }
        if (c == 'c') config = optarg;
        else given.emplace_back(c, optarg ? optarg : "");
    }
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\nTry '%s --help'.\n", kAppName, argv[optind], kAppName);
        std::exit(kExitBadUsage);
    }
    Options o;
    if (!config.empty() && !read_config(config.c_str(), o)) std::exit(kExitBadUsage);
    for (const auto &[letter, value] : given) {
        const bool takes = option_of(letter)->has_arg == required_argument;
        if (!apply_option(o, letter, takes ? value.c_str() : nullptr, "")) {
            std::fprintf(stderr, "Try '%s --help'.\n", kAppName);
            std::exit(kExitBadUsage);
        }
    }
    return o;
}

}  // namespace agentx

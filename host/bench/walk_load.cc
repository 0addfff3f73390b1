// tarvo-walkload: concurrent SNMP walkers against one agent, for the
// benchmark of host/bench/run. Each walker has a session of its own and walks,
// again and again until the time is up, the same columns of ifXTable:
//   row mode:    one GETNEXT per row carrying every column (as a table
//                retrieval does), until the first column leaves its column;
//   column mode: each column walked alone, one varbind per GETNEXT (as
//                snmpwalk does);
//   bulk mode:   each column walked alone by GETBULK with one varbind and
//                max-repetitions -R (as snmpbulkwalk does).
// A walk that meets an error status, an exception value, a timeout or a row
// count other than the one expected counts as an error. Prints one line of
// key=value figures: walks, walks_per_s, p50_ms, p99_ms, errors, pdus,
// varbinds (the IF-MIB varbinds the completed walks were answered).
//
// With -f DEV,IFINDEX,ADDRESS a second thread sends a small UDP datagram to
// ADDRESS (through DEV) every half millisecond and reads DEV's tx_bytes from
// /sys after each, recording when every value was seen. Every answered
// ifHCOutOctets (column 10) of IFINDEX is then aged: how long before the
// answer arrived the kernel's counter had already moved past it (0 when it
// was still current), printed as age_p50_ms, age_p99_ms, age_max_ms and
// aged (the number of values aged).
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Options {
    std::string peer = "127.0.0.1:161";
    int walkers = 8;
    double seconds = 5;
    enum Mode { Row,
                Column,
                Bulk } mode = Row;
    long max_repetitions = 10;  // bulk mode
    int rows = 0;               // rows expected in each column (0: not checked)
    std::vector<oid> cols;      // column sub-identifiers of ifXTable's entry
    std::string fresh_dev;      // -f: the interface whose counter is aged
    oid fresh_ifindex = 0;
    std::string fresh_addr;
};

const oid kEntry[] = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1};
constexpr size_t kEntryLen = sizeof kEntry / sizeof kEntry[0];
constexpr oid kFreshColumn = 10;  // ifHCOutOctets: the sent octets, which the sender moves

// When each value of the aged interface's tx_bytes was first seen.
struct Sample {
    double t;
    uint64_t value;
};
std::vector<Sample> g_samples;
// The answered values of the aged counter and when they arrived.
std::vector<Sample> g_answers;
std::atomic<bool> g_sampling{true};

// Sends a datagram to the aged interface's peer every half millisecond and
// reads the interface's tx_bytes after each; runs until g_sampling is cleared.
void sample_counter(const Options &o) {
    const std::string path = "/sys/class/net/" + o.fresh_dev + "/statistics/tx_bytes";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard
    if (fd < 0 || sock < 0 || inet_pton(AF_INET, o.fresh_addr.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "tarvo-walkload: cannot sample %s through %s\n", path.c_str(), o.fresh_addr.c_str());
        std::exit(1);
    }
    const char payload[16] = {};
    uint64_t last = UINT64_MAX;
    while (g_sampling.load(std::memory_order_relaxed)) {
        (void)sendto(sock, payload, sizeof payload, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        char buf[32];
        const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0) {
            buf[n] = '\0';
            const uint64_t v = std::strtoull(buf, nullptr, 10);
            if (v != last) g_samples.push_back({now_s(), v});
            last = v;
        }
        timespec pause{0, 500000};
        nanosleep(&pause, nullptr);
    }
    close(fd);
    close(sock);
}

// Keeps an answered value of the aged counter.
void note_answer(const Options &o, const netsnmp_variable_list *vb) {
    if (o.fresh_dev.empty() || vb->type != ASN_COUNTER64 || vb->name[kEntryLen] != kFreshColumn ||
        vb->name[kEntryLen + 1] != o.fresh_ifindex)
        return;
    const uint64_t v = (static_cast<uint64_t>(vb->val.counter64->high) << 32) | (vb->val.counter64->low & 0xffffffffu);
    g_answers.push_back({now_s(), v});
}


struct Walker;
int on_response(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic);

struct Walker {
    const Options *opt = nullptr;
    netsnmp_session *ss = nullptr;
    double started = 0;
    size_t column = 0;                     // column mode: the column being walked
    std::vector<std::vector<oid>> cursor;  // the last OID of each column walked
    int rows_seen = 0;
    bool failed = false;
    bool outstanding = false;
    uint64_t varbinds = 0;  // IF-MIB varbinds answered in this walk, past the columns' ends too
};

std::vector<double> g_latencies;
uint64_t g_errors = 0, g_pdus = 0;
uint64_t g_varbinds = 0;  // answered in the walks that completed
double g_deadline = 0;

std::vector<oid> column_oid(oid col) {
    std::vector<oid> o(kEntry, kEntry + kEntryLen);
    o.push_back(col);
    return o;
}

bool in_column(const netsnmp_variable_list *vb, oid col) {
    return vb->name_length == kEntryLen + 2 && snmp_oid_compare(vb->name, kEntryLen, kEntry, kEntryLen) == 0 &&
           vb->name[kEntryLen] == col;
}

void start_walk(Walker &w) {
    w.started = now_s();
    w.column = 0;
    w.rows_seen = 0;
    w.failed = false;
    w.varbinds = 0;
    w.cursor.clear();
    for (oid c : w.opt->cols) w.cursor.push_back(column_oid(c));
}

void send_next(Walker &w) {
    const bool bulk = w.opt->mode == Options::Bulk;
    netsnmp_pdu *pdu = snmp_pdu_create(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
    if (bulk) {
        pdu->non_repeaters = 0;
        pdu->max_repetitions = w.opt->max_repetitions;
    }
    if (w.opt->mode == Options::Row) {
        for (const auto &o : w.cursor) snmp_add_null_var(pdu, o.data(), o.size());
    } else {
        const auto &o = w.cursor[w.column];
        snmp_add_null_var(pdu, o.data(), o.size());
    }
    w.outstanding = true;
    g_pdus++;
    if (!snmp_async_send(w.ss, pdu, on_response, &w)) {
        snmp_free_pdu(pdu);
        w.outstanding = false;
        g_errors++;
    }
}

void end_walk(Walker &w) {
    const int per_walk = w.opt->mode == Options::Row ? 1 : static_cast<int>(w.opt->cols.size());
    const bool ok = !w.failed && (w.opt->rows == 0 || w.rows_seen == w.opt->rows * per_walk);
    if (ok) {
        g_latencies.push_back(now_s() - w.started);
        g_varbinds += w.varbinds;
    } else {
        g_errors++;
    }
    if (now_s() < g_deadline) {
        start_walk(w);
        send_next(w);
    }
}

int on_response(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic) {
    Walker &w = *static_cast<Walker *>(magic);
    w.outstanding = false;
    if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pdu || pdu->errstat != SNMP_ERR_NOERROR) {
        w.failed = true;
        end_walk(w);
        return 1;
    }
    // The IF-MIB varbinds answered (interfaces and ifMIB): where a subagent
    // serves less of it, a walk that runs past its columns leaves it sooner.
    static const oid kInterfaces[] = {1, 3, 6, 1, 2, 1, 2};
    static const oid kIfMib[] = {1, 3, 6, 1, 2, 1, 31};
    for (netsnmp_variable_list *vb = pdu->variables; vb; vb = vb->next_variable)
        if (snmp_oidtree_compare(vb->name, vb->name_length, kInterfaces, 7) == 0 ||
            snmp_oidtree_compare(vb->name, vb->name_length, kIfMib, 7) == 0)
            w.varbinds++;
    bool more = false;
    if (w.opt->mode == Options::Row) {
        size_t i = 0;
        bool first_in = false;
        for (netsnmp_variable_list *vb = pdu->variables; vb && i < w.cursor.size(); vb = vb->next_variable, i++) {
            const bool in = in_column(vb, w.opt->cols[i]);
            if (i == 0) first_in = in;
            if (in != first_in || (in && vb->type != ASN_COUNTER64)) w.failed = true;
            if (in) note_answer(*w.opt, vb);
            w.cursor[i].assign(vb->name, vb->name + vb->name_length);
        }
        if (i != w.cursor.size()) w.failed = true;
        if (first_in && !w.failed) {
            w.rows_seen++;
            more = true;
        }
    } else if (w.opt->mode == Options::Bulk) {
        // The repetitions of the one column, in order; the first past the
        // column ends it.
        bool left = pdu->variables == nullptr;
        for (netsnmp_variable_list *vb = pdu->variables; vb && !left; vb = vb->next_variable) {
            if (!in_column(vb, w.opt->cols[w.column])) {
                left = true;
                break;
            }
            if (vb->type != ASN_COUNTER64) w.failed = true;
            note_answer(*w.opt, vb);
            w.rows_seen++;
            w.cursor[w.column].assign(vb->name, vb->name + vb->name_length);
        }
        if (w.failed) more = false;
        else if (!left) more = true;
        else more = ++w.column < w.cursor.size();
    } else {
        netsnmp_variable_list *vb = pdu->variables;
        if (!vb) {
            w.failed = true;
        } else if (in_column(vb, w.opt->cols[w.column])) {
            if (vb->type != ASN_COUNTER64) w.failed = true;
            note_answer(*w.opt, vb);
            w.rows_seen++;
            w.cursor[w.column].assign(vb->name, vb->name + vb->name_length);
            more = !w.failed;
        } else if (++w.column < w.cursor.size()) {
            more = true;
        }
    }
    if (more) send_next(w);
    else end_walk(w);
    return 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tarvo-walkload -a HOST:PORT -n WALKERS -d SECONDS [-m row|column|bulk] [-R MAX_REPETITIONS]\n"
                 "                      [-r ROWS] [-f DEV,IFINDEX,ADDRESS] COLUMN...\n");
    return 2;
}

// A whole decimal number from lo to hi, or false.
bool parse_long(const char *v, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    const long x = std::strtol(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || x < lo || x > hi) return false;
    *out = x;
    return true;
}

// A positive decimal number of seconds, or false.
bool parse_seconds(const char *v, double *out) {
    char *end = nullptr;
    errno = 0;
    const double x = std::strtod(v, &end);
    if (errno != 0 || end == v || *end != '\0' || !(x > 0)) return false;
    *out = x;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char *v = argv[++i];
        if (a == "-a") o.peer = v;
        else if (a == "-n" || a == "-r") {
            long x = 0;  // walkers from 1, rows from 0 (not checked)
            if (!parse_long(v, a == "-n" ? 1 : 0, 1000000, &x)) return usage();
            (a == "-n" ? o.walkers : o.rows) = static_cast<int>(x);
        } else if (a == "-d") {
            if (!parse_seconds(v, &o.seconds)) return usage();
        } else if (a == "-m") {
            if (std::strcmp(v, "row") == 0) o.mode = Options::Row;
            else if (std::strcmp(v, "column") == 0) o.mode = Options::Column;
            else if (std::strcmp(v, "bulk") == 0) o.mode = Options::Bulk;
            else return usage();
        } else if (a == "-R") {
            if (!parse_long(v, 1, 1000, &o.max_repetitions)) return usage();
        } else if (a == "-f") {
            const std::string f = v;
            const size_t c1 = f.find(','), c2 = c1 == std::string::npos ? c1 : f.find(',', c1 + 1);
            long idx = 0;
            if (c2 == std::string::npos || c1 == 0 ||
                !parse_long(f.substr(c1 + 1, c2 - c1 - 1).c_str(), 1, 0x7fffffff, &idx))
                return usage();
            o.fresh_dev = f.substr(0, c1);
            o.fresh_ifindex = static_cast<oid>(idx);
            o.fresh_addr = f.substr(c2 + 1);
        } else return usage();
    }
    for (; i < argc; i++) {
        long c = 0;
        if (!parse_long(argv[i], 1, 100, &c)) return usage();
        o.cols.push_back(static_cast<oid>(c));
    }
    if (o.cols.empty() || o.walkers < 1 || o.walkers > 1000 || !(o.seconds > 0)) return usage();

    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    init_snmp("tarvo-walkload");
    std::vector<Walker> walkers(static_cast<size_t>(o.walkers));
    for (Walker &w : walkers) {
        netsnmp_session s;
        snmp_sess_init(&s);
        s.version = SNMP_VERSION_2c;
        s.peername = const_cast<char *>(o.peer.c_str());
        s.community = reinterpret_cast<u_char *>(const_cast<char *>("public"));
        s.community_len = 6;
        s.timeout = 2000000;
        s.retries = 0;
        w.opt = &o;
        w.ss = snmp_open(&s);
        if (!w.ss) {
            snmp_perror("snmp_open");
            return 1;
        }
    }
    std::thread sampler;
    if (!o.fresh_dev.empty()) {
        g_samples.reserve(1 << 16);
        sampler = std::thread(sample_counter, std::cref(o));
    }
    const double t0 = now_s();
    g_deadline = t0 + o.seconds;
    for (Walker &w : walkers) {
        start_walk(w);
        send_next(w);
    }
    for (;;) {
        bool any = false;
        for (const Walker &w : walkers) any = any || w.outstanding;
        if (!any) break;
        int fds = 0, block = 1;
        fd_set r;
        FD_ZERO(&r);
        timeval tv{1, 0};
        snmp_select_info(&fds, &r, &tv, &block);
        const int n = select(fds, &r, nullptr, nullptr, block ? nullptr : &tv);
        if (n > 0) snmp_read(&r);
        else if (n == 0) snmp_timeout();
    }
    const double elapsed = now_s() - t0;
    g_sampling = false;
    if (sampler.joinable()) sampler.join();
    // The age of each answered value: since the first sample past it.
    std::vector<double> ages;
    for (const Sample &a : g_answers) {
        auto past = std::upper_bound(g_samples.begin(), g_samples.end(), a.value,
                                     [](uint64_t v, const Sample &s) { return v < s.value; });
        ages.push_back(past != g_samples.end() && past->t < a.t ? a.t - past->t : 0.0);
    }
    auto pct = [](std::vector<double> &v, double p) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
        return v[k] * 1e3;
    };
    std::printf("walks=%zu walks_per_s=%.0f p50_ms=%.2f p99_ms=%.2f errors=%llu pdus=%llu varbinds=%llu elapsed_s=%.2f",
                g_latencies.size(), static_cast<double>(g_latencies.size()) / elapsed, pct(g_latencies, 0.50),
                pct(g_latencies, 0.99), static_cast<unsigned long long>(g_errors),
                static_cast<unsigned long long>(g_pdus), static_cast<unsigned long long>(g_varbinds), elapsed);
    if (!o.fresh_dev.empty())
        std::printf(" aged=%zu age_p50_ms=%.2f age_p99_ms=%.2f age_max_ms=%.2f", ages.size(), pct(ages, 0.50),
                    pct(ages, 0.99), pct(ages, 1.0));
    std::printf("\n");
    for (Walker &w : walkers) snmp_close(w.ss);
    return 0;
}

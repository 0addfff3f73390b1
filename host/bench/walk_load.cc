// tarvo-walkload: concurrent SNMP walkers against one agent, for the
// benchmark of host/bench/run. Each walker has a session of its own and walks,
// again and again until the time is up, the same columns of ifXTable:
//   row mode:    one GETNEXT per row carrying every column (as a table
//                retrieval does), until the first column leaves its column;
//   column mode: each column walked alone, one varbind per GETNEXT (as
//                snmpwalk does).
// A walk that meets an error status, an exception value, a timeout or a row
// count other than the one expected counts as an error. Prints one line of
// key=value figures: walks, walks_per_s, p50_ms, p99_ms, errors, pdus.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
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
    bool row = true;
    int rows = 0;           // rows expected in each column (0: not checked)
    std::vector<oid> cols;  // column sub-identifiers of ifXTable's entry
};

const oid kEntry[] = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1};
constexpr size_t kEntryLen = sizeof kEntry / sizeof kEntry[0];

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
};

std::vector<double> g_latencies;
uint64_t g_errors = 0, g_pdus = 0;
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
    w.cursor.clear();
    for (oid c : w.opt->cols) w.cursor.push_back(column_oid(c));
}

void send_next(Walker &w) {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
    if (w.opt->row) {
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
    const bool ok = !w.failed && (w.opt->rows == 0 || w.rows_seen == w.opt->rows * (w.opt->row ? 1 : static_cast<int>(w.opt->cols.size())));
    if (ok) g_latencies.push_back(now_s() - w.started);
    else g_errors++;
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
    bool more = false;
    if (w.opt->row) {
        size_t i = 0;
        bool first_in = false;
        for (netsnmp_variable_list *vb = pdu->variables; vb && i < w.cursor.size(); vb = vb->next_variable, i++) {
            const bool in = in_column(vb, w.opt->cols[i]);
            if (i == 0) first_in = in;
            if (in != first_in || (in && vb->type != ASN_COUNTER64)) w.failed = true;
            w.cursor[i].assign(vb->name, vb->name + vb->name_length);
        }
        if (i != w.cursor.size()) w.failed = true;
        if (first_in && !w.failed) {
            w.rows_seen++;
            more = true;
        }
    } else {
        netsnmp_variable_list *vb = pdu->variables;
        if (!vb) {
            w.failed = true;
        } else if (in_column(vb, w.opt->cols[w.column])) {
            if (vb->type != ASN_COUNTER64) w.failed = true;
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
    std::fprintf(stderr, "usage: tarvo-walkload -a HOST:PORT -n WALKERS -d SECONDS [-m row|column] [-r ROWS] COLUMN...\n");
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
            if (std::strcmp(v, "row") == 0) o.row = true;
            else if (std::strcmp(v, "column") == 0) o.row = false;
            else return usage();
        } else return usage();
    }
    for (; i < argc; i++) o.cols.push_back(static_cast<oid>(std::strtoul(argv[i], nullptr, 10)));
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
    std::sort(g_latencies.begin(), g_latencies.end());
    auto pct = [](double p) {
        if (g_latencies.empty()) return 0.0;
        const size_t k = std::min(g_latencies.size() - 1, static_cast<size_t>(p * static_cast<double>(g_latencies.size())));
        return g_latencies[k] * 1e3;
    };
    std::printf("walks=%zu walks_per_s=%.0f p50_ms=%.2f p99_ms=%.2f errors=%llu pdus=%llu elapsed_s=%.2f\n",
                g_latencies.size(), static_cast<double>(g_latencies.size()) / elapsed, pct(0.50), pct(0.99),
                static_cast<unsigned long long>(g_errors), static_cast<unsigned long long>(g_pdus), elapsed);
    for (Walker &w : walkers) snmp_close(w.ss);
    return 0;
}

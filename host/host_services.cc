// Host services of tarvo-agentx: the up-time clock (CLOCK_MONOTONIC from the
// start of the process), the allocator, statistics recording, response-time
// reporting, tracing to a file and logging through the agent library's
// logging. There is no
// forwarding engine on this host: it reports no full logical-interface
// statistics and every forwarding-engine call fails.
#include "host_services.h"
#include "trace_format.h"
#include "trace_writer.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host.h"
#include "libstats.h"
#include "trace.h"

struct trace_file {
    bool open;
    uint32_t mask;
};

namespace agentx {
namespace {

constexpr int kUnsupported = 45;
constexpr long kNanosPerMicro = 1000;
constexpr int32_t kMicrosPerSecond = 1000000;

trace_file g_trace{false, 0};
HostCounters g_counters;

timespec read_monotonic() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// The origin of the up-time clock: when the process started.
const timespec g_process_start = read_monotonic();

constexpr size_t kLineBytes = 1024;  // a trace line longer than this is cut

// Which trace texts the own formatter takes, by the text's address: the
// library's texts are literals, so each is looked at once, not per line.
struct FormatSeen {
    const char *fmt;
    bool simple;
};
constexpr size_t kFormatsSeen = 256;
FormatSeen g_formats[kFormatsSeen];

bool simple_format(const char *fmt) {
    FormatSeen &f = g_formats[(reinterpret_cast<uintptr_t>(fmt) >> 3) % kFormatsSeen];
    if (f.fmt != fmt) f = {fmt, trace_simple_format(fmt)};
    return f.simple;
}

// Writes one line into the trace writer's buffer: the text as formatted, with
// a line end added where the text has none, so every trace stays on a line of
// its own.
__attribute__((format(printf, 1, 0))) void write_line(const char *fmt, va_list ap) {
    char buf[kLineBytes];
    size_t len = 0;
    if (simple_format(fmt)) {
        len = trace_format(buf, sizeof buf - 1, fmt, ap);
    } else {
        const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
        if (n < 0) return;
        len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    }
    if (len == 0 || buf[len - 1] != '\n') buf[len++] = '\n';
    trace_writer_append(buf, len);
}

// Logs one line through the agent library's logging (syslog, or standard
// error in the foreground) at the syslog priority, with a line end added
// where the text has none.
__attribute__((format(printf, 2, 0))) void log_line(int priority, const char *fmt, va_list ap) {
    char buf[1024];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return;
    const size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    snmp_log(priority, "tarvo-agentx: %s%s", buf, len == 0 || buf[len - 1] != '\n' ? "\n" : "");
}

}  // namespace

bool trace_open(const char *path, uint32_t mask) {
    trace_close();
    g_trace.open = trace_writer_open(path);
    g_trace.mask = g_trace.open ? mask : 0;
    return g_trace.open;
}

void trace_flush() { trace_writer_flush(); }

void trace_close() {
    if (g_trace.open && !trace_writer_close())
        snmp_log(LOG_ERR, "tarvo-agentx: writing the trace file: %s\n", std::strerror(errno));
    g_trace = {false, 0};
}

const HostCounters &host_counters() { return g_counters; }

}  // namespace agentx

extern "C" {

// ---- tracing and logging ----------------------------------------------------

trace_file *ppt_get_trace_file(void) { return &agentx::g_trace; }

int daemon_trace_flag_is_set(trace_file *tf, uint32_t flag) {
    return tf && tf->open && flag < 32 && (tf->mask & (1u << flag)) != 0;
}

void daemon_trace(trace_file *tf, uint32_t flag, int zero, const char *fmt, ...) {
    (void)zero;
    if (!daemon_trace_flag_is_set(tf, flag)) return;
    va_list ap;
    va_start(ap, fmt);
    agentx::write_line(fmt, ap);
    va_end(ap);
}

void logging(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    agentx::log_line(priority, fmt, ap);
    va_end(ap);
}

void logging_event(int priority, const char *tag, int zero, const char *fmt, ...) {
    (void)zero;
    (void)tag;  // the text repeats the tag
    va_list ap;
    va_start(ap, fmt);
    agentx::log_line(priority, fmt, ap);
    va_end(ap);
}

// ---- daemon services --------------------------------------------------------

snmp_timeval min_wait_time = {0, 0};
snmp_timeval max_wait_time = {1, 0};
uint32_t null_ifl_idx = 0;  // Linux never gives out ifindex 0

snmp_timeval snmp_system_time_up(void) {
    const timespec now = agentx::read_monotonic();
    const timespec start = agentx::g_process_start;
    long sec = static_cast<long>(now.tv_sec - start.tv_sec);
    long nsec = now.tv_nsec - start.tv_nsec;
    if (nsec < 0) {
        nsec += 1000000000L;
        sec -= 1;
    }
    return snmp_timeval{static_cast<int32_t>(sec), static_cast<int32_t>(nsec / agentx::kNanosPerMicro)};
}

int snmp_save_stats(uint32_t stats_kind, int32_t *ifIndex, snmp_timeval *start, snmp_timeval *now) {
    (void)stats_kind;
    (void)ifIndex;
    (void)start;
    (void)now;
    agentx::g_counters.stats_saved++;
    return 0;
}

// The difference of two up-time values; a response slower than max_wait_time
// is worth a trace.
int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff) {
    int32_t sec = now->tv_sec - start->tv_sec;
    int32_t usec = now->tv_usec - start->tv_usec;
    if (usec < 0) {
        usec += agentx::kMicrosPerSecond;
        sec -= 1;
    }
    diff->tv_sec = sec;
    diff->tv_usec = usec;
    return sec > max_wait_time.tv_sec || (sec == max_wait_time.tv_sec && usec > max_wait_time.tv_usec);
}

int is_full_iflstats_supported(void) { return 0; }

void *lmld_malloc(int kind, int zero, int one, size_t size, const char *file, int line) {
    (void)kind;
    (void)zero;
    (void)one;
    (void)file;
    (void)line;
    void *block = std::calloc(1, size);
    if (block) {
        agentx::g_counters.blocks_live++;
        agentx::g_counters.blocks_total++;
    }
    return block;
}

void lmld_free(void *block, int how) {
    (void)how;
    if (!block) return;
    agentx::g_counters.blocks_live--;
    std::free(block);
}

// ---- the forwarding engine: absent on this host -------------------------------

libstats_session *libstats_create(libstats_session_cfg *cfg) {
    (void)cfg;
    errno = EOPNOTSUPP;
    return nullptr;
}
int libstats_connect(libstats_session *sess) {
    (void)sess;
    return agentx::kUnsupported;
}
int libstats_disconnect(libstats_session *sess) {
    (void)sess;
    return agentx::kUnsupported;
}
int libstats_rtslib_async_iflsm_get_by_index(libstats_session *sess, uint32_t pass, uint32_t *idx,
                                             uint8_t who, uint8_t req, int zero, uint32_t elm_tag) {
    (void)sess, (void)pass, (void)idx, (void)who, (void)req, (void)zero, (void)elm_tag;
    return agentx::kUnsupported;
}
int libstats_rtslib_async_iflsm_get_by_index_subtype(libstats_session *sess, uint32_t pass,
                                                     uint32_t *idx, uint8_t who, uint8_t req,
                                                     uint32_t elm_tag, uint8_t subtype) {
    (void)sess, (void)pass, (void)idx, (void)who, (void)req, (void)elm_tag, (void)subtype;
    return agentx::kUnsupported;
}
int libstats_async_iflsetsm_get_by_index(libstats_session *sess, uint32_t pass, uint32_t elm_tag,
                                         uint32_t *idx, int zero, uint32_t pass2, uint8_t who,
                                         uint8_t req) {
    (void)sess, (void)pass, (void)elm_tag, (void)idx, (void)zero, (void)pass2, (void)who, (void)req;
    return agentx::kUnsupported;
}

}  // extern "C"

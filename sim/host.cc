// tarvo-sim: the platform stand-ins for the host daemon's services as the
// library sees them (up-time clock, snmp_save_stats, snmpEntry_continue_oev,
// wait times, the capability test, the null index, the allocator) and the
// daemon's tracing and system log. Each tells the model (model.h) what it
// saw. The daemon's own callbacks are in workload.cc.
//
// The allocator hands out fixed-size blocks from chunks that never move, with
// a LIFO free list, so addresses are reused at once (as a daemon's allocator
// reuses them) and one seed gives one sequence of addresses relative to the
// chunks. It counts live blocks, refuses blocks it did not hand out and
// catches a second free of the same block.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include <csignal>

#include "model.h"
#include "outcome.h"
#include "world.h"
#include "elements.h"
#include "host.h"
#include "outputs.h"
#include "timeline.h"

namespace sim {

namespace {

constexpr uint32_t kLibTraceFlagMax = 31;
constexpr uint32_t kSweepTraceFlag = 7;

bool g_recovery_armed = false;

void timer_recovery_event(evContext, void *, timespec, timespec) {
    g_recovery_armed = false;
    model::timer_recovery();
}

// The daemon saw the event of a failed timer arming: it clears
// async_timer_active a while later so that the next request arms again.
void timer_failure_event() {
    if (g_recovery_armed) return;
    g_recovery_armed = true;
    if (!evlib::set_timer(world().loop, timer_recovery_event, nullptr, from_ns(now_ns() + model::kTimerRecoveryNs),
                          evlib::cons_time(0, 0)))
        violation("host: cannot arm the timer recovery");
}

}  // namespace

}  // namespace sim

using namespace sim;

// ---- The platform: host services ------------------------------------------------------

extern "C" {

snmp_timeval min_wait_time = {0, 0};
snmp_timeval max_wait_time = {10, 0};
uint32_t null_ifl_idx = 0;

snmp_timeval snmp_system_time_up(void) {
    return uptime_now();
}

int snmp_save_stats(uint32_t stats_kind, int32_t *ifIndex, snmp_timeval *start, snmp_timeval *now) {
    if (stats_kind < 1 || stats_kind > 4 || !ifIndex || !start || !now)
        violation("snmp_save_stats: kind %u or a null argument", stats_kind);
    else if (*ifIndex < 1 || size_t(*ifIndex) > world().ifaces.size())
        violation("snmp_save_stats: unknown ifIndex %d", *ifIndex);
    world().st.saves++;
    if (const Request *r = request_holding(start); r && ifIndex && now) {
        const int32_t told = *ifIndex + (inject() == Inject::SaveToldWrong && world().st.saves == 1000 ? 1 : 0);
        outcome::seen_save(request_id(*r), stats_kind, told, *start, *now);
    }
    if (inject() == Inject::Spin && world().st.saves > 1000)
        for (;;) asm volatile("");  // never returns
    if (inject() == Inject::Crash && world().st.saves == 1000) (void)raise(SIGSEGV);
    return 0;
}

int snmpEntry_continue_oev(void *oevs, void *elm) {
    World &w = world();
    auto *r = static_cast<Request *>(oevs);
    if (w.req.empty() || r < w.req.data() || r >= w.req.data() + w.req.size()) {
        violation("snmpEntry_continue_oev: unknown SNMP request");
        return -1;
    }
    Request *by_elm = request_of(static_cast<asq_elm *>(elm), "snmpEntry_continue_oev");
    if (by_elm != r) violation("snmpEntry_continue_oev: element of another request");
    r->resumes++;
    w.st.resumed++;
    outcome::seen(request_id(*r), 'r');
    if (inject() == Inject::DoubleResume && w.st.resumed == 500) r->resumes++;
    if (r->end == End::None) r->end = End(w.activity);
    w.st.latency.add(now_ns() - r->start_ns);
    return 0;
}

int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff) {
    auto s = int32_t(uint32_t(now->tv_sec) - uint32_t(start->tv_sec));
    int32_t us = now->tv_usec - start->tv_usec;
    if (us < 0) {
        us += 1000000;
        s -= 1;
    }
    diff->tv_sec = s;
    diff->tv_usec = us;
    return s >= 1;
}

int is_full_iflstats_supported(void) { return world().cfg.pfed_full ? 1 : 0; }

void *lmld_malloc(int kind, int zero, int one, size_t size, const char *file, int line) {
    (void)file;
    (void)line;
    if (kind != 2 || zero != 0 || one != 1 || size == 0 || size > sizeof(SimElm)) {
        violation("lmld_malloc(%d, %d, %d, %zu)", kind, zero, one, size);
        return nullptr;
    }
    // The library allocates only to copy a waiting element on to the next
    // interface, and stops the process when that fails: no failure is
    // injected here, only in the host's own allocations.
    return elm_alloc_block();
}

void lmld_free(void *block, int how) {
    World &w = world();
    if (how != 1) violation("lmld_free: how %d", how);
    const Block state = block_state(block);
    if (state == Block::Foreign) {
        w.st.foreign_frees++;
        violation("lmld_free: a block the allocator did not hand out");
        return;
    }
    if (state != Block::Live) {
        w.st.double_frees++;
        violation("lmld_free: block freed twice");
        return;
    }
    auto *e = static_cast<SimElm *>(block);
    if (e->magic == kElmMagic && e->req < w.req.size() && w.req[e->req].elm &&
        w.req[e->req].elm != &e->e) {
        // The library moved the request on: its copy stands for the request,
        // and this old record goes without ending it.
        Request &r = w.req[e->req];
        if (++r.replaced_frees > r.moves) violation("lmld_free: a second record of request #%u", e->req);
    } else if (e->magic == kElmMagic && e->req < w.req.size()) {
        Request &r = w.req[e->req];
        if (r.queued && r.elm == &e->e) outcome::seen_end(e->req);
        model::request_ends(r, &e->e);
        r.frees++;
        r.collect_at_end = (e->e.wantsflag & MIB_STATS_COLLECT) != 0;
        if (r.end == End::None) r.end = End(w.activity);
        timeline::request_ended(e->req, r.end);
        if (r.elm == &e->e) {
            r.elm = nullptr;
            if (r.queued && w.st.outstanding > 0) w.st.outstanding--;
        }
        if (End(w.activity) == End::Timeout) w.st.expired++;
    }
    elm_free_block(e);
}

// ---- The platform: trace and log ---------------------------------------------------

struct trace_file {
    trace_state s;
};
static trace_file g_trace;

trace_file *ppt_get_trace_file(void) { return &g_trace; }

void daemon_trace(trace_file *tf, uint32_t flag, int zero, const char *fmt, ...) {
    if (tf != &g_trace || zero != 0 || !fmt || flag > kLibTraceFlagMax) {
        violation("daemon_trace: unknown trace file, flag %u or argument %d", flag, zero);
        return;
    }
    tf->s.lines[flag]++;
    va_list ap;
    if (flag == kSweepTraceFlag) {
        // The sweep traces asq_count at its start and end: the model compares
        // it with the requests it knows are outstanding.
        const bool start = std::strcmp(fmt, "%s: start asq_count: %d") == 0;
        if (start || std::strcmp(fmt, "%s: after timer processing asq_count: %d") == 0) {
            va_start(ap, fmt);
            (void)va_arg(ap, const char *);
            const int count = va_arg(ap, int);
            va_end(ap);
            model::traced_count(start, int32_t(count));
        }
    }
    if (!((tf->s.mask >> flag) & 1u)) return;
    char buf[1024];
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (tf->s.out) {
        std::fprintf(tf->s.out, "%.3f [%u] %s", double(now_ns() - world().start_ns) / 1e9, flag, buf);
        if (n <= 0 || buf[std::min<size_t>(size_t(n), sizeof buf - 1) - 1] != '\n')
            std::fputc('\n', tf->s.out);
    }
}

int daemon_trace_flag_is_set(trace_file *tf, uint32_t flag) {
    if (tf != &g_trace || flag > kLibTraceFlagMax) {
        violation("daemon_trace_flag_is_set: unknown trace file or flag %u", flag);
        return 0;
    }
    return int((tf->s.mask >> flag) & 1u);
}

static void log_line(int priority, const char *tag, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
static void log_line(int priority, const char *tag, const char *fmt, va_list ap) {
    FILE *out = world().log;
    if (!out) return;
    std::fprintf(out, "%.3f <%d> %s%s", double(now_ns() - world().start_ns) / 1e9, priority,
                 tag ? tag : "", tag ? " " : "");
    std::vfprintf(out, fmt, ap);
    std::fputc('\n', out);
}

void logging(int priority, const char *fmt, ...) {
    world().st.other_logs++;
    va_list ap;
    va_start(ap, fmt);
    log_line(priority, nullptr, fmt, ap);
    va_end(ap);
}

void logging_event(int priority, const char *tag, int zero, const char *fmt, ...) {
    Stats &st = world().st;
    if (!tag || zero != 0 || !fmt) {
        violation("logging_event: null tag or text, or argument %d", zero);
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    if (std::strcmp(tag, "SNMP_SUBAGENT_ASYNC_REQUEST_MSG") == 0) {
        st.leak_logs++;
        va_list args;
        va_copy(args, ap);
        void *elm = va_arg(args, void *);
        const unsigned idx = va_arg(args, unsigned) + (inject() == Inject::LeakToldWrong && st.leak_logs == 1 ? 1 : 0);
        const unsigned ifindex = va_arg(args, unsigned);
        va_end(args);
        Request *r = request_of(static_cast<asq_elm *>(elm), "leak event");
        if (r && !(inject() == Inject::LeakLost && st.leak_logs == 1)) r->leak_logged = true;
        if (r) outcome::seen_leak(request_id(*r), idx, ifindex);
    } else if (std::strcmp(tag, "SNMP_EVLIB_FAILURE") == 0) {
        if (priority == 4) {
            st.credit_logs++;
        } else {
            st.timer_logs++;
            model::timer_failure_logged();
            timer_failure_event();
        }
    } else {
        st.other_logs++;
    }
    log_line(priority, tag, fmt, ap);
    va_end(ap);
}

}  // extern "C"

namespace sim {

void trace_init() {
    World &w = world();
    g_trace.s.mask = w.cfg.trace_mask;
    if (!w.cfg.trace_file.empty()) g_trace.s.out = outputs::open("--trace", w.cfg.trace_file);
    if (!w.cfg.log_file.empty()) w.log = outputs::open("--log", w.cfg.log_file);
}

void trace_finish() {
    g_trace.s.out = nullptr;
    world().log = nullptr;
}

}  // namespace sim

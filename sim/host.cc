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
#include "host.h"
#include "outputs.h"
#include "timeline.h"
#include "workload.h"

namespace sim {

namespace {

constexpr size_t kChunkSlots = 1u << 16;
constexpr uint32_t kLibTraceFlagMax = 31;
constexpr uint32_t kSweepTraceFlag = 7;

enum : uint8_t { kSlotFree,
                 kSlotLive };

struct Chunk {
    std::unique_ptr<SimElm[]> slots;
    std::unique_ptr<uint8_t[]> state;
};

struct Allocator {
    std::vector<Chunk> chunks;
    std::vector<SimElm *> free_list;
};
Allocator g_alloc;

void grow() {
    Chunk c;
    c.slots.reset(new SimElm[kChunkSlots]);
    c.state.reset(new uint8_t[kChunkSlots]());
    // Pushed in reverse so the first block handed out is the chunk's first.
    for (size_t i = kChunkSlots; i-- > 0;) g_alloc.free_list.push_back(&c.slots[i]);
    g_alloc.chunks.push_back(std::move(c));
}

// The state byte of the block p, or null when p is not a block of ours.
uint8_t *slot_state(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (auto &c : g_alloc.chunks) {
        const auto *lo = reinterpret_cast<const uint8_t *>(c.slots.get());
        const auto *hi = lo + kChunkSlots * sizeof(SimElm);
        if (b >= lo && b < hi) {
            const size_t off = size_t(b - lo);
            if (off % sizeof(SimElm) != 0) return nullptr;
            return &c.state[off / sizeof(SimElm)];
        }
    }
    return nullptr;
}

void *alloc_block() {
    if (g_alloc.free_list.empty()) grow();
    SimElm *e = g_alloc.free_list.back();
    g_alloc.free_list.pop_back();
    *slot_state(e) = kSlotLive;
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    Stats &st = world().st;
    if (++st.elm_live > st.elm_peak) st.elm_peak = st.elm_live;
    return e;
}

snmp_timeval to_timeval(int64_t ns) {
    snmp_timeval t{};
    t.tv_sec = int32_t(uint32_t(uint64_t(ns / 1'000'000'000)));
    t.tv_usec = int32_t(ns % 1'000'000'000 / 1000);
    return t;
}

}  // namespace

// The request an element stands for, or null (with a misuse counted) when
// the element is not a live block of the host's.
Request *request_of(const asq_elm *elm, const char *who) {
    if (!elm_is_live(elm)) {
        violation("%s: element is not a live block of the host", who);
        return nullptr;
    }
    const auto *se = reinterpret_cast<const SimElm *>(elm);
    if (se->magic != kElmMagic || se->req >= world().req.size()) {
        violation("%s: element carries no request of the host", who);
        return nullptr;
    }
    return &world().req[se->req];
}

uint32_t request_id(const Request &r) { return uint32_t(&r - world().req.data()); }

// The request whose live element holds the field at p, or null.
const Request *request_holding(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (auto &c : g_alloc.chunks) {
        const auto *lo = reinterpret_cast<const uint8_t *>(c.slots.get());
        if (b < lo || b >= lo + kChunkSlots * sizeof(SimElm)) continue;
        const size_t slot = size_t(b - lo) / sizeof(SimElm);
        const SimElm &e = c.slots[slot];
        if (c.state[slot] != kSlotLive || e.magic != kElmMagic || e.req >= world().req.size()) return nullptr;
        return &world().req[e.req];
    }
    return nullptr;
}

void elm_allocator_init(size_t expected) {
    g_alloc.free_list.reserve(expected + kChunkSlots);
    grow();
}

uint64_t elm_block_bytes() { return sizeof(SimElm); }

bool elm_is_live(const void *p) {
    const uint8_t *s = p ? slot_state(p) : nullptr;
    return s && *s == kSlotLive;
}

SimElm *elm_alloc_host(uint32_t req) {
    if (roll(kAllocFail)) {
        world().st.alloc_failures++;
        return nullptr;
    }
    auto *e = static_cast<SimElm *>(alloc_block());
    e->req = req;
    e->magic = kElmMagic;
    return e;
}

}  // namespace sim

using namespace sim;

// ---- The platform: host services ------------------------------------------------------

extern "C" {

snmp_timeval min_wait_time = {0, 0};
snmp_timeval max_wait_time = {10, 0};
uint32_t null_ifl_idx = 0;

snmp_timeval snmp_system_time_up(void) {
    int64_t t = now_ns() - world().start_ns;
    constexpr int64_t kJumpAtNs = 5'000'000'000;  // --inject clock-ahead, clock-behind
    if (t >= kJumpAtNs && inject() == Inject::ClockAhead) t += 6'000'000'000;
    if (t >= kJumpAtNs && inject() == Inject::ClockBehind) t -= 8'000'000'000;
    // The daemon has been up for a while when the run starts; the seconds
    // are 32 bits and wrap.
    return to_timeval(world().cfg.uptime_start_s * 1'000'000'000 + t);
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
    return alloc_block();
}

void lmld_free(void *block, int how) {
    World &w = world();
    if (how != 1) violation("lmld_free: how %d", how);
    uint8_t *state = block ? slot_state(block) : nullptr;
    if (!state) {
        w.st.foreign_frees++;
        violation("lmld_free: a block the allocator did not hand out");
        return;
    }
    if (*state != kSlotLive) {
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
    e->magic = 0;
    *state = kSlotFree;
    w.st.elm_live--;
    g_alloc.free_list.push_back(e);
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

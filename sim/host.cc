// tarvo-sim: the host daemon's services as the library sees them (up-time
// clock, snmp_save_stats, snmpEntry_continue_oev, wait times, the capability
// test, the null index, the allocator), the host's own element callbacks, and
// the daemon's tracing and system log.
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

#include "sim.h"

namespace sim {

namespace {

constexpr size_t kChunkSlots = 1u << 16;
constexpr int kMaxViolationsPrinted = 10;
constexpr uint32_t kLibTraceFlagMax = 31;

World g_world;  // NOLINT(cert-err58-cpp): built before main; a failed allocation there ends the run

enum : uint8_t { kSlotFree, kSlotLive };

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

// The request an element stands for, or null (with a violation) when the
// element is not a live block of the host's.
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

snmp_timeval to_timeval(int64_t ns) {
    snmp_timeval t{};
    t.tv_sec = int32_t(ns / 1'000'000'000);
    t.tv_usec = int32_t(ns % 1'000'000'000 / 1000);
    return t;
}

// Up-time origin: the daemon has been up for a while when the run starts.
constexpr int64_t kUptimeOriginNs = 1000LL * 1'000'000'000;

// Called for every collector's statistics callback: clears the collection bit
// unless the fault keeps it.
void collector_seen(asq_elm *elm) {
    if (!(elm->wantsflag & MIB_STATS_COLLECT)) return;
    if (roll(kCollectKept)) return;
    elm->wantsflag &= ~MIB_STATS_COLLECT;
    world().st.collect_cleared++;
}

// The first statistics callback of a reply is the served element's; a
// walker's moves the others on from there. saved_is_ours: the fan-out has
// just recorded this callback as the one that served the element.
void served_walker(asq_elm *elm, bool saved_is_ours) {
    World &w = world();
    if (!w.served_cb_due) return;
    w.served_cb_due = false;
    if (!saved_is_ours) {
        violation("stats_cb: the served element's callback ran before the fan-out recorded it");
        return;
    }
    const Request *r = request_of(elm, "stats_cb");
    if (r && r->mover) walker_served(elm);
}

} // namespace

World &world() { return g_world; }

timespec from_ns(int64_t ns) {
    timespec t{};
    t.tv_sec = time_t(ns / 1'000'000'000);
    t.tv_nsec = long(ns % 1'000'000'000);
    return t;
}

int64_t now_ns() { return to_ns(evlib::now(world().loop)); }

bool roll(Fault f) { return world().rng.chance(world().cfg.rate[f]); }

void violation(const char *fmt, ...) {  // NOLINT(cert-dcl50-cpp): printf-style, checked by its format attribute
    Stats &st = world().st;
    if (st.violations++ < kMaxViolationsPrinted) {
        va_list ap;
        va_start(ap, fmt);
        std::fputs("tarvo-sim: platform misuse: ", stderr);
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
        va_end(ap);
    }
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

void host_end_request(SimElm *e, End how) {
    Request *r = request_of(&e->e, "host end");
    if (!r) return;
    if (r->end == End::None) r->end = how;
    if (!(e->e.wantsflag & MIB_STATS_COLLECT)) snmpEntry_continue_oev(e->e.oevs, e);
    lmld_free(e, 1);
}

// ---- Element callbacks of the host -------------------------------------------------

int32_t host_stats_cb(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    (void)who;
    if (!idx || req != 4) violation("stats_cb: bad index pointer or request code %u", req);
    if (!request_of(elm, "stats_cb")) return 0;
    if (reply && reply->index != *idx) violation("stats_cb: reply index %u, index %u", reply->index, *idx);
    world().st.stats_cb_calls++;
    elm->stats_flag = static_cast<uint8_t>(elm->stats_flag + 1);
    collector_seen(elm);
    served_walker(elm, elm->called_stats_cb == host_stats_cb);
    return 0;
}

int32_t host_ifd_stats_cb(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    (void)who;
    if (req != 4) violation("ifd_stats_cb: request code %u", req);
    if (!request_of(elm, "ifd_stats_cb")) return 0;
    if (reply && reply->index != (idx & 0xffffu)) violation("ifd_stats_cb: reply index %u", reply->index);
    world().st.stats_cb_calls++;
    collector_seen(elm);
    served_walker(elm, elm->called_ifd_stats_cb == host_ifd_stats_cb);
    return 0;
}

int32_t host_validate(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    (void)who;
    (void)reply;
    if (!idx || req != 4) violation("validate_cb_fn: bad index pointer or request code");
    if (!request_of(elm, "validate_cb_fn")) return 0;
    if (world().checking || !roll(kStale)) return 1;
    world().st.stale_answers++;
    return 0;
}

int32_t host_validate_ifd(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    (void)idx;
    (void)who;
    (void)reply;
    if (req != 4) violation("validate_ifds_cb_fn: request code %u", req);
    if (!request_of(elm, "validate_ifds_cb_fn")) return 0;
    if (world().checking || !roll(kStale)) return 1;
    world().st.stale_answers++;
    return 0;
}

// ---- Library call accounting ------------------------------------------------------

namespace {
constexpr uint64_t kSampleEvery = 64;
timespec thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t;
}
int g_depth = 0; // library calls nest when a callback of ours calls back in
} // namespace

LibCall::LibCall() : sampled(g_depth++ == 0 && ++world().st.lib_calls % kSampleEvery == 0) {
    if (sampled) t0 = thread_cpu();
}

LibCall::~LibCall() {
    --g_depth;
    Stats &st = world().st;
    const int band = band_of(st.outstanding);
    if (g_depth == 0) st.band_calls[band]++;
    if (!sampled) return;
    const int64_t ns = to_ns(thread_cpu()) - to_ns(t0);
    st.band_sampled[band]++;
    st.band_ns[band] += uint64_t(ns > 0 ? ns : 0);
}

Activity::Activity(End what) : saved(world().activity) { world().activity = int(what); }
Activity::~Activity() { world().activity = saved; }

int band_of(uint64_t n) {
    if (n < 100) return 0;
    if (n < 500) return 1;
    if (n <= 2000) return 2;
    if (n < 10000) return 3;
    if (n < 50000) return 4;
    if (n < 100000) return 5;
    if (n < 200000) return 6;
    return 7;
}

const char *band_name(int band) {
    static const char *const names[Stats::kBands] = {"<100",      "100-499",    "500-2000",
                                                     "2001-9999", "10k-49k",    "50k-99k",
                                                     "100k-199k", ">=200k"};
    return names[band];
}

// ---- Latency histogram ---------------------------------------------------------------

double LatencyHist::bucket_upper_ns(int i) {
    // Bucket 0 holds everything below 1 µs; bucket i covers up to 1 µs * 10^(i/16).
    return 1000.0 * std::pow(10.0, double(i) / kPerDecade);
}

void LatencyHist::add(int64_t ns) {
    count++;
    if (ns > max_ns) max_ns = ns;
    int i = 0;
    if (ns >= 1000) {
        i = 1 + int(std::log10(double(ns) / 1000.0) * kPerDecade);
        if (i >= int(bucket.size())) i = int(bucket.size()) - 1;
    }
    bucket[size_t(i)]++;
}

int64_t LatencyHist::quantile(double q) const {
    if (count == 0) return 0;
    const auto want = uint64_t(std::ceil(q * double(count)));
    uint64_t seen = 0;
    for (size_t i = 0; i < bucket.size(); ++i) {
        seen += bucket[i];
        if (seen >= want) {
            const auto up = int64_t(bucket_upper_ns(int(i)));
            return up < max_ns ? up : max_ns;
        }
    }
    return max_ns;
}

} // namespace sim

using namespace sim;

// ---- The platform: host services ------------------------------------------------------

extern "C" {

snmp_timeval min_wait_time = {0, 0};
snmp_timeval max_wait_time = {10, 0};
uint32_t null_ifl_idx = 0;

snmp_timeval snmp_system_time_up(void) {
    return to_timeval(kUptimeOriginNs + now_ns() - world().start_ns);
}

int snmp_save_stats(uint32_t stats_kind, int32_t *ifIndex, snmp_timeval *start, snmp_timeval *now) {
    if (stats_kind < 1 || stats_kind > 4 || !ifIndex || !start || !now)
        violation("snmp_save_stats: kind %u or a null argument", stats_kind);
    else if (*ifIndex < 1 || size_t(*ifIndex) > world().ifaces.size())
        violation("snmp_save_stats: unknown ifIndex %d", *ifIndex);
    world().st.saves++;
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
    if (r->end == End::None) r->end = End(w.activity);
    w.st.latency.add(now_ns() - r->start_ns);
    return 0;
}

int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff) {
    int32_t s = now->tv_sec - start->tv_sec;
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
        r.frees++;
        r.collect_at_end = (e->e.wantsflag & MIB_STATS_COLLECT) != 0;
        if (r.end == End::None) r.end = End(w.activity);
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
    if (!((tf->s.mask >> flag) & 1u)) return;
    char buf[1024];
    va_list ap;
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
        va_end(args);
        if (Request *r = request_of(static_cast<asq_elm *>(elm), "leak event")) r->leak_logged = true;
    } else if (std::strcmp(tag, "SNMP_EVLIB_FAILURE") == 0) {
        if (priority == 4)
            st.credit_logs++;
        else
            st.timer_logs++;
    } else {
        st.other_logs++;
    }
    log_line(priority, tag, fmt, ap);
    va_end(ap);
}

} // extern "C"

namespace sim {

void trace_init() {
    World &w = world();
    g_trace.s.mask = w.cfg.trace_mask;
    if (!w.cfg.trace_file.empty()) {
        g_trace.s.out = std::fopen(w.cfg.trace_file.c_str(), "w");
        if (!g_trace.s.out) std::perror(w.cfg.trace_file.c_str());
    }
    if (!w.cfg.log_file.empty()) {
        w.log = std::fopen(w.cfg.log_file.c_str(), "w");
        if (!w.log) std::perror(w.cfg.log_file.c_str());
    }
}

} // namespace sim

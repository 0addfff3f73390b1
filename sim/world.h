// tarvo-sim: the one simulated world the simulator's files act on, its
// clocks, the fault dice and the violation hook. The platform files (host
// services, statistics sources, event library, trace and log) are C
// callbacks of the library with no context argument, so the world is a
// global, reached through world().
#ifndef TARVO_SIM_WORLD_H
#define TARVO_SIM_WORLD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "async_stats.h"
#include "evloop.h"
#include "platform/trace.h"
#include "rng.h"

namespace sim {

// ---- Faults ------------------------------------------------------------------

enum Fault : int {
    kSlow,         // the source answers after the 10-second expiry
    kDrop,         // the source accepts a request and never answers
    kRefuse,       // the source refuses with a fallback code (-20001, -20000, 45)
    kError,        // the source refuses with another code
    kNoCredits,    // the forwarding engine ran out of transfer credits
    kErrId,        // the forwarding engine answers with a nonzero err_id
    kNullReply,    // the answer carries no record (kernel: a null message)
    kDuplicate,    // the source answers twice, the second time late
    kTimerFail,    // evSetTimer fails
    kAllocFail,    // lmld_malloc fails for the host's own element
    kStale,        // the host's validation hook calls an element stale
    kSyncError,    // a synchronous fetch fails
    kCollectKept,  // a collector's statistics callback leaves MIB_STATS_COLLECT set
    kLate,         // a block of neighbouring interfaces answers late, but before the expiry
    kFaultCount
};

struct FaultInfo {
    const char *name;
    const char *what;
    double normal;  // default rate
    double heavy;   // rate under --faults heavy
};

extern const std::array<FaultInfo, kFaultCount> kFaults;

// ---- Configuration -------------------------------------------------------------

enum class Switch { Off,
                    On,
                    Toggle };

inline constexpr int64_t kDefaultUptimeStartS = (int64_t(1) << 31) - 25;

struct Config {
    uint64_t seed = 1;
    uint64_t requests = 1'200'000;
    uint32_t ifds = 1024;               // physical interfaces
    uint32_t ifls_per_ifd = 24;         // logical interfaces on each
    uint32_t iflsets = 2048;            // interface sets
    uint32_t managers = 16;             // SNMP managers walking the interface tables
    uint32_t collectors = 4;            // collectors that set MIB_STATS_COLLECT
    uint32_t sync_pollers = 2;          // requesters of identity 1
    double walk_rate = 20000;           // requests per virtual second of one walking poller
    double poll_period = 10;            // virtual seconds between the starts of two walks
    double warm_share = 0.05;           // share of requests issued in the quiet warm-up
    double latency_ms = 400;            // median source latency
    double latency_sigma = 0.7;         // spread of the log-normal latency
    double form2_share = 0.1;           // logical-interface requests made with the second form
    double ignore_timeout_share = 0.2;  // elements with ignore_timeout_cb_fn
    double host_timeout_share = 0.1;    // elements with the daemon's own timeout function
    double delete_rate = 2;             // interfaces taken down per virtual second
    double invalid_share = 0.0005;      // requests with an invalid index
    double drain_deadline = 60;         // virtual seconds the drain may run
    bool pfed_full = true;              // the forwarding engine serves logical interfaces
    Switch pending_cb = Switch::Toggle;
    Switch cleanup_on_timeout = Switch::Toggle;
    double switch_period = 7;  // virtual seconds between toggles
    std::array<double, kFaultCount> rate{};
    bool realtime = false;
    bool json = false;
    std::string svg;
    std::string trace_file;
    uint32_t trace_mask = 0;  // bit n: trace flag n is on
    std::string log_file;
    std::string timeline;                           // Chrome trace-event JSON of the run
    double timeline_from_s = 0, timeline_to_s = 0;  // its window in virtual seconds (to 0: the end)
    double max_wall = 0;                            // wall seconds before the watchdog ends the run (0: the default)
    std::string inject;                             // a deliberate fault of the simulated platform (tests of the checks)
    bool coverage_check = true;                     // a behaviour the workload never reaches fails the run
    bool model_checks = true;                       // off only to measure what the model's checks cost
    // The up-time clock's seconds at the start: by default the run crosses
    // the point where its 32-bit seconds wrap.
    int64_t uptime_start_s = kDefaultUptimeStartS;
};

// ---- Interfaces of the router ---------------------------------------------------

enum class Kind : uint8_t { Ifd,
                            Ifl,
                            Iflset };

struct Iface {
    uint32_t idx;
    int32_t ifIndex;
    Kind kind;
    bool ae;
    std::string name;
};

// ---- Requests ------------------------------------------------------------------

// How a request ended, as the host saw it.
enum class End : uint8_t { None,
                           Direct,
                           Reply,
                           Timeout,
                           Cleared,
                           Host };
// The road the library took, as the host saw it.
enum Road : uint8_t {
    kRoadSync,
    kRoadRiding,
    kRoadKernel,
    kRoadPfed,
    kRoadFallback,
    kRoadError,
    kRoadInvalid,
    kRoadAllocFailed,
    kRoadQueuedUnsent,
    kRoadCount
};

// How the outcome model says a request ends: the activity that ends it.
enum class EndKind : uint8_t { None,
                               Direct,
                               Reply,
                               Expiry,
                               TakeDown,
                               Clear };

// What the outcome model keeps of every request for the whole run
// (outcome.cc): its place among the model's live tracks while the model
// follows it, and how it ended as predicted and as seen.
struct OutcomeMark {
    uint32_t live = UINT32_MAX;  // none
    EndKind pred_end = EndKind::None, seen_kind = EndKind::None;
    bool pred_ended : 1 = false, seen_ended : 1 = false, compared : 1 = false;
};

// A request fills one cache line: the host and the model both reach it at
// every callback, and its mark beside the host's words costs no miss of its own.
struct alignas(64) Request {
    int64_t start_ns = 0;         // virtual (or monotonic) time of issue
    int64_t origin_ns = 0;        // when its current record was queued: the issue, or its last move
    asq_elm *elm = nullptr;       // its element while the library holds it
    uint32_t iface = 0;           // the host's own record of its interface (changed only by a move)
    uint32_t served_by = 0;       // serial of the reply that served it
    uint32_t sync_serial = 0;     // serial of the record its synchronous fetch returned
    uint32_t seen_sweep = 0;      // the last sweep whose queue walk met it
    uint32_t moves = 0;           // times the library replaced its record by a copy
    uint32_t replaced_frees = 0;  // replaced records the library freed
    uint8_t who = 0;
    uint8_t resumes = 0;  // snmpEntry_continue_oev calls
    uint8_t frees = 0;    // lmld_free calls of its element
    End end = End::None;
    Road road = kRoadSync;
    // One bit each: a run keeps a record for every request.
    bool collect : 1 = false;         // issued with MIB_STATS_COLLECT
    bool own_cleared : 1 = false;     // its own statistics callback cleared MIB_STATS_COLLECT
    bool leader_cleared : 1 = false;  // the model: its group leader's clearing is passed on to it
    bool collect_at_end : 1 = false;  // MIB_STATS_COLLECT still set when freed
    bool leak_logged : 1 = false;     // the library logged it as a possible leak
    bool queued : 1 = false;          // handed to the library with a fetch outstanding
    bool late_reported : 1 = false;   // its late expiry has been reported
    bool mover : 1 = false;           // a walker: moves the others on from its statistics callback
    OutcomeMark mark;
};
static_assert(sizeof(OutcomeMark) <= 8 && sizeof(Request) <= 64, "a record for every request of the run");

// The element record of the simulated daemon: the library's record, then the
// host's own words (copied along when the library copies a record whole).
struct SimElm {
    asq_elm e;
    uint32_t req;
    uint32_t magic;
};
inline constexpr uint32_t kElmMagic = 0x5e1e0a11u;

// ---- Counters -------------------------------------------------------------------

// A histogram over log-spaced buckets of nanoseconds: 16 buckets per decade
// from 1 µs to 1000 s.
struct LatencyHist {
    static constexpr int kPerDecade = 16;
    static constexpr int kDecades = 9;
    std::array<uint64_t, kPerDecade * kDecades + 2> bucket{};
    uint64_t count = 0;
    int64_t max_ns = 0;
    void add(int64_t ns);
    int64_t quantile(double q) const;  // bucket upper bound
    static double bucket_upper_ns(int i);
};

struct Stats {
    std::array<uint64_t, kRoadCount> road{};
    uint64_t issued = 0, suspended = 0, resumed = 0, answered_direct = 0;
    uint64_t replies_delivered = 0, replies_null = 0, replies_err_id = 0;
    uint64_t replies_no_credits = 0, replies_duplicate = 0, dropped = 0;
    uint64_t refused_fallback = 0, refused_error = 0, sync_fetches = 0, sync_errors = 0;
    uint64_t expired = 0, ended_by_host = 0, cleared_at_drain = 0, moved = 0, updated = 0;
    uint64_t stats_cb_calls = 0, collect_cleared = 0, stale_answers = 0, saves = 0;
    uint64_t timer_armings = 0, timer_failures = 0, alloc_failures = 0;
    uint64_t leak_logs = 0, credit_logs = 0, timer_logs = 0, other_logs = 0;
    uint64_t violations = 0;           // platform misuse seen by the strict stand-ins
    std::array<uint64_t, 8> fanout{};  // 0, 1, 2, 3-4, 5-8, 9-16, 17-64, 65+
    uint64_t outstanding = 0, peak_outstanding = 0;
    uint64_t elm_live = 0, elm_peak = 0, double_frees = 0, foreign_frees = 0;
    uint64_t msg_live = 0, msg_peak = 0;
    LatencyHist latency;
    // Queue depth over time, one sample per sampling tick.
    std::vector<std::pair<double, uint64_t>> depth;
    // Requests issued by band of outstanding requests at the time, and calls
    // into the library (the no-event watchdog watches them).
    static constexpr int kBands = 8;  // <100, <500, 500-2k, <10k, <50k, <100k, <200k, >=200k
    std::array<uint64_t, kBands> band_requests{};
    uint64_t lib_calls = 0;
};

int band_of(uint64_t n);
const char *band_name(int band);

// ---- The world ------------------------------------------------------------------

struct trace_state {
    uint32_t mask = 0;
    FILE *out = nullptr;
    std::array<uint64_t, 32> lines{};
};

struct World {
    Config cfg;
    Rng rng;
    evlib::Loop *loop = nullptr;
    evContext ctx{};
    std::vector<Iface> ifaces;  // ifds, then ifls, then interface sets
    uint32_t first_ifl = 0, first_iflset = 0;
    std::vector<Request> req;
    Stats st;
    FILE *log = nullptr;
    bool checking = false;  // end checks: the hooks call nothing stale
    bool draining = false;
    bool served_cb_due = false;  // a reply is being handled and its served element's callback has not run
    bool cleanup_on = false;     // cleanup_pend_asp_reqs_on_timeout as last set
    int activity = 0;            // what the library is doing: End value of its caller
    int64_t start_ns = 0;
    int64_t clock_jump_ns = 0;  // --inject clock-ahead, clock-behind: the up-time clock's jump
};
inline constexpr int64_t kClockJumpAtNs = 5'000'000'000;  // when the up-time clock jumps

World &world();

// The interface an interface group (kind byte, kernel index) stands for, or
// UINT32_MAX: each kind's interfaces have consecutive indices.
inline uint32_t iface_of_group(uint64_t group) {
    const World &w = world();
    const auto idx = uint32_t(group);
    auto in = [&](uint32_t lo, uint32_t hi) -> uint32_t {
        if (lo >= hi) return UINT32_MAX;
        const uint32_t first = w.ifaces[lo].idx;
        return idx >= first && idx - first < hi - lo ? lo + (idx - first) : UINT32_MAX;
    };
    if ((group >> 32) == 1) return in(0, w.first_ifl);
    const uint32_t ifl = in(w.first_ifl, w.first_iflset);
    return ifl != UINT32_MAX ? ifl : in(w.first_iflset, uint32_t(w.ifaces.size()));
}

// Virtual (or monotonic) nanoseconds of the event loop.
int64_t now_ns();
// The up-time clock t nanoseconds into the run: the daemon has been up for a
// while when the run starts, and its 32-bit seconds wrap.
snmp_timeval uptime_at(int64_t t_ns);
// The up-time clock now, as snmp_system_time_up answers it.
snmp_timeval uptime_now();
// The counter words a simulated record carries for its serial and index, so
// that a request can tell which reply it was served by.
inline uint64_t counters_check(uint32_t serial, uint32_t idx) {
    return (uint64_t(serial) * 0x9e3779b97f4a7c15ull) ^ (uint64_t(idx) << 7) ^ 0x5bd1e995u;
}
inline int64_t to_ns(timespec t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
timespec from_ns(int64_t ns);

// A fault decision: true with the configured rate (faults.cc).
bool roll(Fault f);

// What the process is doing, for the CPU profile (metrics.cc): the host's own
// work, a call into the library (its code, the key tree and the host
// callbacks it makes), or the checker's own walks.
enum class Where : uint8_t { Host,
                             Library,
                             Checker };
extern volatile Where g_where;

// Every library call goes through here: counted, and marked for the
// profile. No clock is read.
struct LibCall {
    Where saved;
    LibCall();
    ~LibCall();
    LibCall(const LibCall &) = delete;
    LibCall &operator=(const LibCall &) = delete;
};
// The checker's own calls into the library (queue walks): not library CPU.
struct CheckerCall {
    Where saved;
    CheckerCall() : saved(g_where) { g_where = Where::Checker; }
    ~CheckerCall() { g_where = saved; }
    CheckerCall(const CheckerCall &) = delete;
    CheckerCall &operator=(const CheckerCall &) = delete;
};
// Sets world().activity for the length of a library call made on behalf of
// `what`, so the host knows why an element is being resumed or freed.
struct Activity {
    int saved;
    explicit Activity(End what);
    ~Activity();
    Activity(const Activity &) = delete;
    Activity &operator=(const Activity &) = delete;
};

// A platform misuse: counted, and the first few printed.
void violation(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Library timers armed and not yet fired (evlib_platform.cc).
uint64_t lib_timers_pending();

// Faults of the simulated platform itself, for the tests that show each end
// check failing on the fault it exists for (--inject NAME).
enum class Inject : uint8_t {
    None,
    WrongIndex,
    WrongCounters,
    ClockAhead,
    ClockBehind,
    LostTimer,
    PhantomQueued,
    CollectLost,
    DoubleResume,
    FalseTimerFailure,
    FreedQueued,
    LeakLost,
    ElementKept,
    MessageKept,
    LateRequest,
    Stall,
    EndlessAnswers,
    Spin,
    Crash,
    StaleLie,
    SyncToldWrong,
    NoMoves,
    ArgsToldWrong,
    TimeoutToldWrong,
    ClearToldWrong,
    EndToldEarly,
    SaveToldWrong,
    LeakToldWrong,
    SendToldWrong,
    StateChanged,
    MemberHidden
};
Inject inject();
bool inject_from_name(const std::string &name, Inject &out);
const char *inject_names();

}  // namespace sim

#endif

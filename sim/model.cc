// tarvo-sim: the per-request model and its checks (see model.h). The
// stand-ins (host.cc, sources.cc, evlib_platform.cc) and the daemon's
// callbacks (workload.cc) report events here; each check that fails counts
// its failures and keeps the first few, each naming its request.
#include "model.h"

#include "elements.h"

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace sim::model {

namespace {

// Failures past the fifth still raise the count, but their text is dropped, so a check that fails
// a million times holds five strings.
constexpr size_t kKeptPerCheck = 5;
// A request that is a moment too young at one sweep has to wait for the next, so the bound adds a
// whole sweep interval to the expiry age, and a tick for the timer's own grain.
constexpr int64_t kLateBoundNs = kExpiryNs + kSweepNs + kTickNs;
// On CLOCK_MONOTONIC timers fire late by the loop's sleeps and the machine's
// load; each of the two sweeps that bound an expiry may be that late.
constexpr int64_t kRealtimeSlackNs = 250'000'000;

// Indexed by CheckId, so the order must follow the enum. The array is sized by kCheckCount: a
// string too many does not compile, but one too few compiles and leaves a null pointer at the end.
const char *const kNames[kCheckCount] = {
    "every suspended request ended exactly once",
    "no element leaked or freed twice",
    "no element freed while still queued",
    "every record is for the request's own interface",
    "every request got the counters of the reply that served its group",
    "no request expired before it was 10 s old",
    "every request expired by 10 s + one sweep interval + a tick (unless a failed arming explains it)",
    "a library timer armed whenever requests are queued and no arming failed",
    "a failed timer arming behaves as documented",
    "at each sweep the queue holds exactly the outstanding requests",
    "at each sweep asq_count is the number of outstanding requests",
    "after every activity the queue holds exactly the requests the model keeps, in key order, each in its predicted state",
    "MIB_STATS_COLLECT ends as the leader and follower rules predict",
    "the leak events name exactly the timed-out collections",
    "queue empty after the drain",
    "timer idle at the end",
    "no kernel message left or freed wrongly",
    "the platform was used as documented",
    "watchdog: the run ends within its virtual-time bound past the last request",
    "watchdog: an event within 30 virtual s while requests are outstanding",
    "watchdog: the run ends within --max-wall",
    "the run ends without a crash",
    "every request answered at once took the predicted road, result and callbacks",
    "every request ended by the reply the model predicts, with the predicted callbacks",
    "every request expired by the sweep the model predicts, with the predicted callbacks",
    "every request taken down by the call the model predicts",
    "every request cleared at the drain as the model predicts",
    "no request ended that the model keeps queued",
    "the default workload reaches every behaviour",
};

// One reply being handed out, alive between reply_begin and reply_end. The first queued request
// whose statistics callback runs under it becomes its leader (e_req); later ones of the same group
// are followers and inherit the leader's clearing.
struct Delivery {
    uint32_t serial;
    uint64_t group;
    bool substitute;
    int64_t e_req = -1;  // the served element's request: the first callback of the reply
    bool clear = false;  // its callback cleared its MIB_STATS_COLLECT: passed on to the followers
};

struct State {
    std::vector<CheckResult> res;
    // Used as stacks, so that replies and issues may nest; the checks look at the innermost entry,
    // the back.
    std::vector<Delivery> deliveries;
    std::vector<uint32_t> issuing;
    // The library's timer as the model sees it.
    bool down = false;      // an arming failed and none has succeeded since
    bool recovered = true;  // the daemon has cleared async_timer_active since that failure
    int64_t down_since = 0;
    // The minimum value lets std::max in late_check pick the request's own origin until a failed
    // arming has been followed by a good one.
    int64_t last_up = INT64_MIN;  // when an arming succeeded after a failure
    uint64_t failures = 0, failure_logs = 0;
    uint64_t sweeps = 0, sweeps_at_failure = 0;
    bool in_sweep = false;
    std::vector<uint32_t> early;       // expired younger than 10 s in this sweep
    std::vector<uint64_t> old_groups;  // groups with a request expired at 10 s or older in this sweep
    int64_t last_event = 0;
    uint32_t scan_from = 0;  // no request below it is outstanding
    uint64_t walk_count = 0;
    bool unarmed_reported = false;
    uint64_t last_calls = 0;
};
State g;

// vsec turns a point on the clock into seconds since the start of the run; age_s takes a duration.
// Passing one where the other belongs gives wrong times in the messages.
double vsec(int64_t ns) { return double(ns - world().start_ns) / 1e9; }
double age_s(int64_t ns) { return double(ns) / 1e9; }

// The model's prediction of MIB_STATS_COLLECT: set if the request asked for collection and neither
// its own callback nor its leader's has cleared it.
bool model_bit(const Request &r) { return r.collect && !r.own_cleared && !r.leader_cleared; }

// Null when no reply is being served or the innermost one answers another group. The pointer goes
// into the vector, so it must not be kept across reply_begin or reply_end.
Delivery *delivery_for(const Request &r) {
    if (g.deliveries.empty()) return nullptr;
    Delivery &d = g.deliveries.back();
    return group_of(r) == d.group ? &d : nullptr;
}

// A follower of a reply whose leader cleared its collection bit gets the
// clearing passed on before its own callback or completion runs.
void pass_on_clearing(Request &r) {
    // e_req stays at -1 until the leader's callback has run, so before that nothing is passed on.
    // The leader itself is left out: its clearing is already in own_cleared.
    Delivery *d = delivery_for(r);
    if (d && d->e_req >= 0 && uint32_t(d->e_req) != request_id(r) && d->clear) r.leader_cleared = true;
}

// The 0 in the attribute says that the arguments come as a va_list: the compiler can check the
// format string here, but not the arguments against it.
std::string vformat(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
std::string vformat(const char *fmt, va_list ap) {
    char buf[512];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy, made beforehand.
    va_copy(again, ap);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < int(sizeof buf)) {
        va_end(again);
        return buf;
    }
    // For a text of 600 characters n is 600: the string gets 601 bytes to leave room for the
    // terminator, and the resize below drops that byte again. A text of 511 still fits buf; one of
    // 512 does not.
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, again);
    va_end(again);
    out.resize(size_t(n));
    return out;
}

// Indexes g.res directly, so init must have sized it before the first check can fail.
void record(CheckId id, uint32_t req, const std::string &text) {
    CheckResult &c = g.res[size_t(id)];
    c.failures++;
    if (c.first.size() < kKeptPerCheck)
        c.first.push_back(req == kNoRequest ? text : "request #" + std::to_string(req) + ": " + text);
}

// The first request still outstanding, or kNoRequest.
uint32_t oldest_outstanding() {
    // Compares origins instead of taking the first index, because moved() gives a request a fresh
    // origin: number 3 may be younger than number 8. On a tie the lower number wins.
    const World &w = world();
    int64_t best = INT64_MAX;
    uint32_t id = kNoRequest;
    for (uint64_t i = g.scan_from; i < w.st.issued; ++i) {
        const Request &r = w.req[size_t(i)];
        if (r.queued && r.end == End::None && r.origin_ns < best) {
            best = r.origin_ns;
            id = uint32_t(i);
        }
    }
    return id;
}

// Moves forward only, past requests that were answered at once or have ended. This keeps the scans
// short in a long run, and it relies on an ended request never becoming outstanding again.
void advance_scan() {
    const World &w = world();
    while (g.scan_from < w.st.issued) {
        const Request &r = w.req[g.scan_from];
        if (r.queued && r.end == End::None) break;
        g.scan_from++;
    }
}

// Every outstanding request is younger than the bound, counted from its
// queueing or from the timer's return after a failed arming.
void late_check() {
    // While the timer is down no sweep comes, so nothing can expire and lateness would be a false
    // alarm.
    if (g.down) return;
    advance_scan();
    const World &w = world();
    const int64_t now = now_ns();
    for (uint64_t i = g.scan_from; i < w.st.issued; ++i) {
        Request &r = world().req[size_t(i)];
        if (!r.queued || r.end != End::None || r.late_reported) continue;
        // A request queued at 3 s, with the timer down until an arming succeeds at 20 s, is
        // measured from 20 s. One queued at 25 s is measured from 25 s.
        const int64_t from = std::max(r.origin_ns, g.last_up);
        // In real time both sweeps may be late, so the slack counts twice: 2 * 0.25 s = 0.5 s on
        // top of the bound.
        if (now - from > kLateBoundNs + (w.cfg.realtime ? 2 * kRealtimeSlackNs : 0)) {
            // Marks the request so that later sweeps do not report it again; the failure count is
            // thus one per late request, not one per sweep.
            r.late_reported = true;
            fail(kExpiryLate, uint32_t(i), "queued %.3f s at %.3f s and not expired (%s, %s)",
                 age_s(now - r.origin_ns), vsec(now), w.ifaces[r.iface].name.c_str(),
                 r.road == kRoadRiding ? "riding" : "own fetch");
        }
    }
}

uint64_t g_walk_expect_sweep = 0;

// Called for the elements the library walks. The order of the tests matters: the block must be
// live before its magic is read, and the magic and index must hold before the request is looked
// up.
int walk_match(asq_elm *e, asq_elm *) {
    World &w = world();
    g.walk_count++;
    if (!elm_is_live(e)) {
        fail(kQueueWalk, kNoRequest, "the sweep at %.3f s found an element that is no live block of the host",
             vsec(now_ns()));
        return 0;
    }
    // The cast needs the asq_elm to sit at the very start of SimElm.
    const auto *se = reinterpret_cast<const SimElm *>(e);
    if (se->magic != kElmMagic || se->req >= w.req.size()) {
        fail(kQueueWalk, kNoRequest, "the sweep at %.3f s found an element of no request", vsec(now_ns()));
        return 0;
    }
    Request &r = w.req[se->req];
    if (!r.queued || r.end != End::None || r.elm != e)
        fail(kQueueWalk, se->req, "queued at the sweep at %.3f s, but %s", vsec(now_ns()),
             r.end != End::None ? "it has ended" : !r.queued ? "it was answered at once"
                                                             : "by a record it no longer has");
    else if (r.seen_sweep == g_walk_expect_sweep)
        fail(kQueueWalk, se->req, "queued twice at the sweep at %.3f s", vsec(now_ns()));
    // The stamp serves twice: meeting it again in the same walk means the element is queued twice,
    // and sweep_begin names as missing the first outstanding request without it.
    r.seen_sweep = uint32_t(g_walk_expect_sweep);
    return 0;
}

int g_found_queued = 0;
const asq_elm *g_looking_for = nullptr;
// Compares addresses, not keys, so another element with the same key does not count as found.
int is_the_element(asq_elm *e, asq_elm *) {
    if (e == g_looking_for) g_found_queued = 1;
    return 0;
}

}  // namespace

// Replaces the whole state, so results of an earlier run are gone. The idle watchdog counts from
// last_event, so the clock must already be readable here.
void init() {
    g = State{};
    g.res.resize(kCheckCount);
    for (int i = 0; i < kCheckCount; ++i) g.res[size_t(i)].name = kNames[i];
    g.last_event = now_ns();
}

const std::vector<CheckResult> &results() { return g.res; }
std::vector<CheckResult> &mutable_results() { return g.res; }

bool passed() {
    return std::ranges::all_of(g.res, [](const CheckResult &c) { return c.failures == 0; });
}

// Records the failure and lets the run go on; die is for failures after which it cannot.
void fail(CheckId id, uint32_t req, const char *fmt, ...) {  // NOLINT(cert-dcl50-cpp): printf-style, checked by its format attribute
    va_list ap;
    va_start(ap, fmt);
    record(id, req, vformat(fmt, ap));
    va_end(ap);
}

std::string state_line() {
    const World &w = world();
    char b[640];
    const uint32_t oldest = oldest_outstanding();
    char old[256] = "none";
    if (oldest != kNoRequest) {
        const Request &r = w.req[oldest];
        std::snprintf(old, sizeof old, "#%u for %s, queued %.3f s ago (%s)", oldest,
                      w.ifaces[r.iface].name.c_str(), age_s(now_ns() - r.origin_ns),
                      r.road == kRoadRiding ? "riding" : "own fetch");
    }
    std::snprintf(b, sizeof b,
                  "at %.3f virtual s: %" PRIu64 " of %" PRIu64 " requests issued, %" PRIu64
                  " outstanding; oldest %s; timer: async_timer_active %u, %" PRIu64
                  " library timers armed, %s, %" PRIu64 " sweeps",
                  vsec(now_ns()), w.st.issued, uint64_t(w.req.size()), w.st.outstanding, old,
                  unsigned(async_timer_active), lib_timers_pending(),
                  g.down ? "down since a failed arming" : "no failed arming outstanding", g.sweeps);
    return b;
}

// Records the failure, prints the verdict with the model's state, and ends the process with status
// 1. It does not return, and callers such as request_ends rely on that.
void die(CheckId id, uint32_t req, const char *fmt, ...) {  // NOLINT(cert-dcl50-cpp): printf-style, checked by its format attribute
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat(fmt, ap);
    va_end(ap);
    record(id, req, text);
    std::fflush(stdout);
    std::printf("checks      FAIL  %s: %s%s\nstate       %s\nresult      CHECKS FAILED  (the run was stopped)\n",
                kNames[id], req == kNoRequest ? "" : ("request #" + std::to_string(req) + ": ").c_str(),
                text.c_str(), state_line().c_str());
    // _exit runs no destructors or exit handlers and does not flush stdio, so without this flush
    // the report could be lost when stdout is a pipe or file.
    std::fflush(stdout);
    _exit(1);
}

namespace {

// The last branch stands for SIGABRT because install_watchdogs registers this handler for just
// these five signals.
void crash_handler(int sig) {
    const char *what = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS"
                                                : sig == SIGFPE   ? "SIGFPE"
                                                : sig == SIGILL   ? "SIGILL"
                                                                  : "SIGABRT";
    die(kCrash, kNoRequest, "%s %s", what,
        g_where == Where::Library ? "inside a call of the library" : "in the simulator");
}

void wall_handler(int) {
    die(kWatchWall, kNoRequest, "still running after the --max-wall bound%s",
        g_where == Where::Library ? ", inside a call of the library" : "");
}

}  // namespace

void install_watchdogs(double max_wall_s) {
    // Static because the kernel keeps using this memory after the function returns. After a stack
    // overflow the normal stack has no room for a handler, so SIGSEGV could not be reported
    // without it.
    static std::vector<char> alt(1 << 16);
    stack_t ss{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = crash_handler;
    // SA_RESETHAND restores the default action on entry, so the same signal raised again while
    // reporting kills the process instead of entering the handler anew.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
    struct sigaction wa {};
    wa.sa_handler = wall_handler;
    wa.sa_flags = SA_ONSTACK;
    sigaction(SIGALRM, &wa, nullptr);
    itimerval it{};
    // A bound of 2.5 s becomes 2 s and 500,000 µs. The interval stays zero, so the alarm fires
    // once; a bound of 0 leaves the timer disarmed. ITIMER_REAL follows real time, so it also
    // catches a loop in which virtual time stands still.
    it.it_value.tv_sec = time_t(max_wall_s);
    it.it_value.tv_usec = suseconds_t((max_wall_s - double(time_t(max_wall_s))) * 1e6);
    setitimer(ITIMER_REAL, &it, nullptr);
}

// Bit 32 holds the kind and the low 32 bits the index, so equal indexes of different kinds stay
// apart: index 7 gives 0x100000007 for Kind::Ifd and 7 otherwise. Casting the group to uint32_t
// gives the index back.
uint64_t group_of(const Request &r) {
    const Iface &f = world().ifaces[r.iface];
    return (uint64_t(f.kind == Kind::Ifd ? 1 : 0) << 32) | f.idx;
}

// Each call needs its reply_end, also on early returns: a leftover entry would be taken for the
// reply in force, and popping an empty vector is undefined.
void reply_begin(uint32_t serial, uint64_t group, bool substitute) {
    g.deliveries.push_back(Delivery{serial, group, substitute});
}
void reply_end() { g.deliveries.pop_back(); }

void issue_begin(uint32_t req) { g.issuing.push_back(req); }
void issue_end() { g.issuing.pop_back(); }

// Charges the record to the innermost request being issued; if that request fetches more than
// once, the last serial stands. Outside an issue the record belongs to no request and is ignored.
void sync_record(uint32_t serial) {
    if (!g.issuing.empty()) world().req[g.issuing.back()].sync_serial = serial;
}

// Age counts from when the request was started, not from this call.
void queued(uint32_t req) {
    Request &r = world().req[req];
    r.origin_ns = r.start_ns;
}

// The new interface also changes group_of, so from here on the request must be served by a reply
// for the new group.
void moved(uint32_t req, uint32_t new_iface) {
    Request &r = world().req[req];
    r.iface = new_iface;
    r.origin_ns = now_ns();  // the library stamps the copy's start anew
}

void record_seen(Request &r, const char *who, bool ifd, uint32_t rec_index, uint64_t in, uint64_t out,
                 bool has_record) {
    if (!has_record) return;
    const World &w = world();
    const uint32_t id = request_id(r);
    const Iface &f = w.ifaces[r.iface];
    // An ifd record carries just the low 16 bits of the index: interface index 0x12345 must show
    // up as 0x2345.
    const uint32_t own = ifd ? (f.idx & 0xffffu) : f.idx;
    if (rec_index != own)
        fail(kInterface, id, "%s got a record for index %u; its interface %s has index %u", who, rec_index,
             f.name.c_str(), own);
    // An outstanding request must match the reply in force, one that was never queued must match
    // its own synchronous fetch, and one that was queued and has ended gets neither test.
    if (r.queued && r.end == End::None) {
        if (g.deliveries.empty()) {
            fail(kCounters, id, "%s got a record while no reply was being handled", who);
            return;
        }
        const Delivery &d = g.deliveries.back();
        if (group_of(r) != d.group)
            fail(kInterface, id, "%s: served by reply #%u, which answers index %u, not %s (index %u)", who,
                 d.serial, uint32_t(d.group), f.name.c_str(), f.idx);
        // A substitute reply must carry zero counters. A real one carries its serial as the in
        // counter and a check value made from serial and index as the out counter, so mixed-up
        // replies or interfaces show.
        const bool ok = d.substitute ? in == 0 && out == 0
                                     : in == d.serial && out == counters_check(d.serial, rec_index);
        if (!ok)
            fail(kCounters, id, "%s got the counters of reply #%" PRIu64 " while reply #%u for its group was served",
                 who, in, d.serial);
        // Set even after a mismatch, so that a later message can name the reply that was in force.
        r.served_by = d.serial;
    } else if (!r.queued) {
        if (in != r.sync_serial || out != counters_check(r.sync_serial, rec_index))
            fail(kCounters, id, "%s got the counters of record #%" PRIu64 "; its synchronous fetch returned #%u",
                 who, in, r.sync_serial);
    }
}

// The leader's clearing is applied first, then the prediction is compared, then this callback's
// own clearing is noted. If leader A clears its bit, follower B must already find its own clear;
// noting B's clearing earlier would spoil the comparison.
void stats_callback(Request &r, bool actual_before, bool cleared) {
    pass_on_clearing(r);
    const bool before = model_bit(r);
    const uint32_t id = request_id(r);
    if (actual_before != before)
        fail(kCollect, id, "MIB_STATS_COLLECT %s when its statistics callback ran; the model predicts %s",
             actual_before ? "set" : "clear", before ? "set" : "clear");
    if (cleared) r.own_cleared = true;
    if (!r.queued || r.end != End::None) return;
    Delivery *d = delivery_for(r);
    if (d && d->e_req < 0) {
        d->e_req = id;
        // Clearing a bit that the model already holds clear is not a clearing, so nothing is
        // passed on for it.
        d->clear = before && cleared;
    }
}

void completion(Request &r) { pass_on_clearing(r); }

void request_ends(Request &r, const asq_elm *elm) {
    World &w = world();
    const uint32_t id = request_id(r);
    // Reads the element, so the call has to come before its memory is released.
    const bool actual = (elm->wantsflag & MIB_STATS_COLLECT) != 0;
    if (actual != model_bit(r))
        fail(kCollect, id,
             "ends with MIB_STATS_COLLECT %s; the model predicts %s (collector %d, own callback cleared it %d, "
             "leader's clearing passed on %d, served by reply #%u)",
             actual ? "set" : "clear", model_bit(r) ? "set" : "clear", int(r.collect), int(r.own_cleared),
             int(r.leader_cleared), r.served_by);
    if (!r.queued) return;
    if (End(w.activity) == End::Timeout) {
        const int64_t age = now_ns() - r.origin_ns;
        if (!g.in_sweep)
            fail(kExpiryEarly, id, "ended by a timer of the library outside its sweep");
        else if (age < kExpiryNs - kClockGrainNs)
            g.early.push_back(id);
        else
            g.old_groups.push_back(group_of(r));
    }
    // The element must have left the queue: the next allocation reuses it.
    if (w.cfg.model_checks) {
        CheckerCall cc;
        // The old value is put back afterwards rather than false, so the flag stays right when a
        // check runs inside another one.
        const bool was = w.checking;
        w.checking = true;
        g_found_queued = 0;
        g_looking_for = elm;
        for_matching_asq_elements_do(const_cast<asq_elm *>(elm), ASQ_EXACT_PREFIX_BITS, is_the_element, nullptr,
                                     nullptr);
        w.checking = was;
    }
    // Stops the run instead of recording a failure, because later walks of the queue would go
    // through freed memory.
    if (g_found_queued)
        die(kFreedQueued, id, "the library frees its element (%s, %s) while it is still queued",
            w.ifaces[r.iface].name.c_str(),
            End(w.activity) == End::Timeout ? "at expiry" : End(w.activity) == End::Reply ? "serving a reply"
                                                                                          : "");
}

// Takes the outcome of each attempt. The test for a missing recovery comes first because it is
// about the previous failure, whose marks the code below overwrites.
void timer_arming(bool failed) {
    library_event();
    const int64_t now = now_ns();
    if (g.down && !g.recovered)
        fail(kTimerFailure, kNoRequest,
             "the library tried to arm its timer at %.3f s, after the failed arming at %.3f s and before "
             "anything cleared async_timer_active",
             vsec(now), vsec(g.down_since));
    // Another failure while down starts over: a new down_since, and a new recovery is needed. A
    // success ends the outage and stamps last_up, from which late_check then counts.
    if (failed) {
        g.down = true;
        g.recovered = false;
        g.down_since = now;
        g.failures++;
        g.sweeps_at_failure = g.sweeps;
    } else if (g.down) {
        g.down = false;
        g.last_up = now;
    }
}

void timer_failure_logged() { g.failure_logs++; }
bool timer_down() { return g.down; }
uint64_t sweeps() { return g.sweeps; }

// Does nothing if an arming has succeeded meanwhile or the recovery was already made. Otherwise it
// checks that the failure left the flag at 1, no timer armed, no sweep since, and one log event
// per failure.
void timer_recovery() {
    if (!g.down || g.recovered) return;
    const double at = vsec(g.down_since);
    if (async_timer_active != 1)
        fail(kTimerFailure, kNoRequest, "async_timer_active is %u %.0f s after the failed arming at %.3f s",
             unsigned(async_timer_active), double(kTimerRecoveryNs) / 1e9, at);
    if (lib_timers_pending() != 0 || g.sweeps != g.sweeps_at_failure)
        fail(kTimerFailure, kNoRequest, "a library timer ran or is armed after the failed arming at %.3f s", at);
    if (g.failure_logs != g.failures)
        fail(kTimerFailure, kNoRequest, "%" PRIu64 " failed armings, %" PRIu64 " SNMP_EVLIB_FAILURE events",
             g.failures, g.failure_logs);
    // The daemon's recovery: the next request arms the timer again.
    async_timer_active = 0;
    // down stays true here: clearing the flag merely allows the next attempt, and it takes a
    // successful arming to end the outage.
    g.recovered = true;
}

void sweep_begin() {
    World &w = world();
    CheckerCall checker;
    library_event();
    g.in_sweep = true;
    g.sweeps++;
    g.early.clear();
    g.old_groups.clear();
    // The queue, walked through the library with a match that selects nothing.
    g.walk_count = 0;
    g_walk_expect_sweep = g.sweeps;
    if (!w.cfg.model_checks) {
        late_check();
        return;
    }
    {
        CheckerCall cc;
        const bool was = w.checking;
        w.checking = true;
        for_matching_asq_elements_do(nullptr, 0, walk_match, nullptr, nullptr);
        w.checking = was;
    }
    // With 5 outstanding and 4 walked, the scan names the first request without this sweep's
    // stamp. With 6 walked each may have its stamp, and the failure then names no request.
    if (g.walk_count != w.st.outstanding) {
        uint32_t missing = kNoRequest;
        for (uint64_t i = g.scan_from; i < w.st.issued && missing == kNoRequest; ++i) {
            const Request &r = w.req[size_t(i)];
            if (r.queued && r.end == End::None && r.seen_sweep != uint32_t(g.sweeps)) missing = uint32_t(i);
        }
        fail(kQueueWalk, missing, "the sweep at %.3f s walked %" PRIu64 " queued elements; %" PRIu64 " requests outstanding%s", vsec(now_ns()), g.walk_count, w.st.outstanding,
             missing != kNoRequest ? ", this one not queued" : "");
    }
    late_check();
}

// Must follow the sweep's last expiry, since it judges the early ones against the complete list of
// old groups.
void sweep_end() {
    World &w = world();
    CheckerCall checker;
    g.in_sweep = false;
    for (uint32_t id : g.early) {
        const Request &r = w.req[id];
        // With cleanup on, a request 4 s old may go in the same sweep as one of its group that
        // reached 10 s; without such an older one it is a failure.
        const bool cleaned = w.cleanup_on &&
                             std::find(g.old_groups.begin(), g.old_groups.end(), group_of(r)) != g.old_groups.end();
        if (!cleaned)
            fail(kExpiryEarly, id, "expired %.6f s after it was queued, at the sweep at %.3f s (%s)",
                 age_s(now_ns() - r.origin_ns), vsec(now_ns()), w.ifaces[r.iface].name.c_str());
    }
    // A sweep that leaves requests behind must have armed the next one by now, or they would never
    // expire.
    if (w.st.outstanding > 0 && !g.down && lib_timers_pending() == 0)
        fail(kTimerArmed, oldest_outstanding(), "the sweep at %.3f s left %" PRIu64 " requests queued and no timer armed",
             vsec(now_ns()), w.st.outstanding);
}

void traced_count(bool at_start, int32_t count) {
    const World &w = world();
    // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
    if (count < 0 || uint64_t(count) != w.st.outstanding)
        fail(kQueueCount, kNoRequest, "asq_count %d at the %s of the sweep at %.3f s; %" PRIu64 " requests outstanding",
             count, at_start ? "start" : "end", vsec(now_ns()), w.st.outstanding);
}

void library_event() { g.last_event = now_ns(); }

// False tells the caller that the run is stuck. Any new library call since the last look counts as
// an event, so this is noted before the idle time is measured.
bool between_events() {
    const World &w = world();
    const int64_t now = now_ns();
    if (w.st.lib_calls != g.last_calls) {
        g.last_calls = w.st.lib_calls;
        g.last_event = now;
    }
    const bool unarmed = w.st.outstanding > 0 && !g.down && lib_timers_pending() == 0;
    if (unarmed && !g.unarmed_reported)
        fail(kTimerArmed, oldest_outstanding(), "%" PRIu64 " requests queued at %.3f s and no library timer armed",
             w.st.outstanding, vsec(now));
    // Remembers the state, not the report: a gap that lasts over many events is reported once, and
    // a new gap after a rearming is reported again.
    g.unarmed_reported = unarmed;
    if (w.st.outstanding > 0 && !g.down && now - g.last_event > kIdleBoundNs) {
        fail(kWatchIdle, oldest_outstanding(), "no event for %.0f virtual s while requests are outstanding; %s",
             double(now - g.last_event) / 1e9, state_line().c_str());
        return false;
    }
    return true;
}

// Requests left while the timer is down are not held against the run, as no sweep could have
// expired them.
void at_drain_deadline(uint64_t left) {
    late_check();
    if (left > 0 && !g.down)
        fail(kWatchVirtual, oldest_outstanding(), "%" PRIu64 " requests still outstanding at the drain's deadline; %s",
             left, state_line().c_str());
}

void at_end(bool virtual_overrun) {
    if (virtual_overrun)
        fail(kWatchVirtual, kNoRequest, "events still due after the bound past the last request; %s",
             state_line().c_str());
}

// Counts the queued requests that have ended with the bit still set by the model's own prediction,
// not by the element's flag, so the figure is independent of what the library did.
uint64_t predicted_leaks() {
    const World &w = world();
    uint64_t n = 0;
    for (uint64_t i = 0; i < w.st.issued; ++i) {
        const Request &r = w.req[size_t(i)];
        if (r.queued && r.end != End::None && model_bit(r)) n++;
    }
    return n;
}

}  // namespace sim::model

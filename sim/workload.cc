// tarvo-sim: the daemon's side. It builds the router (physical interfaces,
// logical interfaces on each, interface sets), starts the library, lets SNMP
// managers, collectors and synchronous requesters walk the interface tables
// on the event loop, takes interfaces down now and then, drains, shuts the
// library down and checks what a daemon must be able to rely on.
//
// Bookkeeping is by request: each element carries its request's number, and
// its oevs names the request's slot; nothing is keyed by address. The
// daemon's own callbacks (statistics, completion, validation) are here too;
// they tell the model (model.h) what they were handed.
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include "model.h"
#include "outcome.h"
#include "world.h"
#include "host.h"
#include "outputs.h"
#include "timeline.h"
#include "sources.h"
#include "workload.h"

namespace sim {

void host_end_request(SimElm *e, End how) {
    Request *r = request_of(&e->e, "host end");
    if (!r) return;
    if (r->end == End::None) r->end = how;
    if (!(e->e.wantsflag & MIB_STATS_COLLECT)) snmpEntry_continue_oev(e->e.oevs, e);
    lmld_free(e, 1);
}

namespace {

constexpr int64_t kTickNs = 1'000'000;     // a poller issues a batch per ms
constexpr int64_t kSampleNs = 50'000'000;  // queue-depth sample every 50 ms
constexpr int64_t kSliceNs = 100'000'000;  // the main loop runs in slices
constexpr double kWalkJitterS = 0.5;
constexpr double kMoveShare = 0.02;        // walkers that move the others on when served
constexpr double kAllowUpdateShare = 0.5;  // moves that allow updating in place
constexpr uint32_t kRingSize = 4096;       // recently queued requests
constexpr uint8_t kSyncWho = 1;
constexpr double kSyncIflsetShare = 0.02;
constexpr uint8_t kFirstManagerWho = 10;
constexpr uint32_t kIflIdxBase = 0x10000;
constexpr uint32_t kIflsetIdxBase = 0x800000;
constexpr uint32_t kIflsetStatsKind = 3;
constexpr int64_t kProgressEveryNs = 200'000'000;
// Take-downs: most for one interface, some for a range of neighbours (a
// 36-bit prefix spans 16 indices, a 32-bit one 256).
constexpr double kWidePrefixShare = 0.2;
constexpr uint16_t kWidePrefix36 = 36, kWidePrefix32 = 32;
constexpr int kTakeDownTries = 32;

struct Poller {
    uint8_t who;
    bool collector;
    uint32_t pos = 0;  // next interface of the walk
    double rate = 0;   // requests per virtual second while walking
    double carry = 0;
    bool walking = false;
    bool warm = false;  // the quiet warm-up walker
    uint32_t left = 0;  // interfaces the walk has still to ask for
};

struct Workload {
    std::vector<Poller> pollers;
    std::vector<uint32_t> ring;
    uint32_t ring_pos = 0;
    uint64_t warm_quota = 0;
    bool busy_started = false;
    bool done_issuing = false;
    bool sampling = true;
    libstats_session *sess = nullptr;
    std::chrono::steady_clock::time_point wall0;
    int64_t last_progress = 0;
    bool progress_shown = false;
    uint64_t takedowns = 0;
};
Workload g_wl;  // NOLINT(cert-err58-cpp): built before main; a failed allocation there ends the run

void arm(evTimerFunc f, void *uap, int64_t at_ns) {
    auto r = evlib::set_timer(world().loop, f, uap, from_ns(at_ns), evlib::cons_time(0, 0));
    if (!r) violation("workload: cannot arm a host timer");
}

// ---- The router -------------------------------------------------------------------

void build_router() {
    World &w = world();
    const Config &c = w.cfg;
    int32_t ifIndex = 1;
    for (uint32_t d = 0; d < c.ifds; ++d) {
        const bool ae = d % 8 == 7;
        std::string name = ae ? "ae" + std::to_string(d / 8) : "ge-0/" + std::to_string(d / 48) + "/" + std::to_string(d % 48);
        w.ifaces.push_back(Iface{d + 1, ifIndex++, Kind::Ifd, ae, name});
    }
    w.first_ifl = uint32_t(w.ifaces.size());
    for (uint32_t d = 0; d < c.ifds; ++d) {
        for (uint32_t l = 0; l < c.ifls_per_ifd; ++l) {
            const Iface &parent = w.ifaces[d];
            w.ifaces.push_back(Iface{kIflIdxBase + d * c.ifls_per_ifd + l, ifIndex++, Kind::Ifl,
                                     parent.ae, parent.name + "." + std::to_string(l)});
        }
    }
    w.first_iflset = uint32_t(w.ifaces.size());
    for (uint32_t s = 0; s < c.iflsets; ++s)
        w.ifaces.push_back(Iface{kIflsetIdxBase + s, ifIndex++, Kind::Iflset, false,
                                 "iflset-" + std::to_string(s)});
}

// ---- Issuing one request ---------------------------------------------------------------

// The element of request id for poller p and interface f: the daemon's own
// fields, as it fills them before a request, and its timeout function.
void fill_element(SimElm *e, Request &r, const Poller &p, const Iface &f, uint32_t id, outcome::Timeout &timeout) {
    World &w = world();
    asq_elm &el = e->e;
    el.oevs = &r;
    el.entry = const_cast<Iface *>(&f);
    el.stats_cb = host_stats_cb;
    el.ifd_stats_cb = host_ifd_stats_cb;
    r.mover = !p.collector && w.rng.chance(kMoveShare);
    el.complete_fn = host_complete;
    el.ifd_complete_fn = host_ifd_complete;
    const double pick = w.rng.uniform();
    timeout = pick < w.cfg.ignore_timeout_share                              ? outcome::Timeout::Ignore
              : pick < w.cfg.ignore_timeout_share + w.cfg.host_timeout_share ? outcome::Timeout::Host
                                                                             : outcome::Timeout::Default;
    el.timeout_fn = timeout == outcome::Timeout::Ignore ? ignore_timeout_cb_fn
                    : timeout == outcome::Timeout::Host ? host_timeout
                                                        : default_timeout_cb_fn;
    if (p.collector) el.wantsflag = MIB_STATS_COLLECT;
    el.req_data[0] = id;
}

// The arguments of one request call, as the daemon chose them.
struct Call {
    uint32_t id;
    uint32_t idx;  // the index handed over (an invalid one now and then)
    uint32_t flags;
    bool form2;  // rtslib_async_stats_2
    void *rec = nullptr;
};

// Calls the request entry point of the interface's kind; returns its result.
int32_t call_request(const Poller &p, const Iface &f, asq_elm &el, Call &c) {
    World &w = world();
    Activity act(End::Direct);
    LibCall lc;
    switch (f.kind) {
    case Kind::Ifl:
        // The second form keeps the requester's statistics kind.
        el.stats_kind = f.ae ? 4 : 3;
        if (c.form2)
            return rtslib_async_stats_2(w.cfg.pfed_full ? g_wl.sess : nullptr, sync_handle(), c.id, w.ctx,
                                        f.name.c_str(), f.ifIndex, c.idx, p.who, c.flags,
                                        reinterpret_cast<rts_iflsm **>(&c.rec), &el);
        return rtslib_async_stats(g_wl.sess, sync_handle(), c.id, w.ctx, f.name.c_str(), f.ifIndex, c.idx, p.who,
                                  c.flags, reinterpret_cast<rts_iflsm **>(&c.rec), &el, uint8_t(c.id % 3));
    case Kind::Ifd:
        return rtslib_async_ifd_stats(0, c.id, sync_handle(), 0, w.ctx, f.name.c_str(), f.ifIndex, c.idx, p.who,
                                      c.flags, reinterpret_cast<rts_ifdsm **>(&c.rec), &el);
    case Kind::Iflset:
        el.stats_kind = kIflsetStatsKind;
        return rtslib_async_iflset_stats(g_wl.sess, 0, c.id, w.ctx, c.id, f.ifIndex, c.idx, p.who, c.flags,
                                         reinterpret_cast<rts_iflsm **>(&c.rec), &el);
    }
    return 0;
}

// The request was left queued: the host records its road and waits.
void note_queued(Request &r, asq_elm &el, uint32_t id, int32_t rc, const Call &c, const SourceCounts &c0) {
    Stats &st = world().st;
    const SourceCounts &c1 = source_counts();
    if (rc != 0 || c.rec) violation("request: queued with result %d or a record", rc);
    r.queued = true;
    r.elm = &el;
    r.road = c1.kernel_sends != c0.kernel_sends ? kRoadKernel
             : c1.pfed_sends != c0.pfed_sends   ? kRoadPfed
                                                : kRoadRiding;
    st.road[r.road]++;
    st.suspended++;
    if (++st.outstanding > st.peak_outstanding) st.peak_outstanding = st.outstanding;
    g_wl.ring[g_wl.ring_pos++ % kRingSize] = id;
    model::queued(id);
    if (r.road == kRoadRiding) timeline::rode(id);
    if (inject() == Inject::StateChanged && st.suspended == 1000) el.state = 7;                // behind the model's back
    if (inject() == Inject::FreedQueued && st.suspended == 1000) model::request_ends(r, &el);  // a wrong event
}

// Answered at once: the element and any record are the requester's, and the
// daemon frees both. fb0, er0: the refusal counts before the call.
void finish_direct(Request &r, SimElm *e, uint32_t id, int32_t rc, const Call &c, bool invalid,
                   const SourceCounts &c0, uint64_t fb0, uint64_t er0) {
    Stats &st = world().st;
    const bool synced = source_counts().sync_fetches != c0.sync_fetches;
    if (inject() == Inject::PhantomQueued && st.answered_direct == 100) {
        // A wrong event: the model is told that an answered request stayed queued.
        r.queued = true;
        st.outstanding++;
        model::queued(id);
    }
    if (invalid && rc == 22) r.road = kRoadInvalid;
    else if (synced && st.refused_fallback != fb0) r.road = kRoadFallback;
    else if (synced ? rc != 0 : (st.refused_error != er0 || st.refused_fallback != fb0 || rc != 0))
        r.road = kRoadError;
    else r.road = kRoadSync;
    st.road[r.road]++;
    if (c.rec && !(inject() == Inject::MessageKept && st.answered_direct == 50))
        rtslib_msg_free(sync_handle(), c.rec);
    r.end = End::Direct;
    st.answered_direct++;
    if (inject() == Inject::ElementKept && st.answered_direct == 100) return;
    lmld_free(e, 1);
}

// Issues one request of poller p for interface i. Returns its element when the
// library queued it, else null (the request was answered at once).
asq_elm *issue(const Poller &p, uint32_t i) {
    World &w = world();
    Stats &st = w.st;
    if (st.issued >= w.req.size()) return nullptr;
    const auto id = uint32_t(st.issued++);
    Request &r = w.req[id];
    r.start_ns = now_ns();
    r.iface = i;
    r.collect = p.collector;
    r.who = p.who;
    const Iface &f = w.ifaces[i];

    SimElm *e = elm_alloc_host(id);
    if (!e) {
        r.road = kRoadAllocFailed;
        r.end = End::Direct;
        outcome::not_issued(id);
        st.road[kRoadAllocFailed]++;
        st.answered_direct++;
        st.band_requests[size_t(band_of(st.outstanding))]++;
        return nullptr;
    }
    outcome::Timeout timeout = outcome::Timeout::Default;
    fill_element(e, r, p, f, id, timeout);
    const bool invalid = w.rng.chance(w.cfg.invalid_share);
    Call c{id, invalid ? (f.kind == Kind::Ifd ? 0 : null_ifl_idx) : f.idx, 1u << (p.who % 4), false};
    c.form2 = f.kind == Kind::Ifl && w.rng.chance(w.cfg.form2_share);
    const uint64_t fb0 = st.refused_fallback, er0 = st.refused_error;
    const SourceCounts c0 = source_counts();
    model::issue_begin(id);
    outcome::issue_begin(id, outcome::IssueFacts{f.kind, c.form2, invalid, timeout});
    const int32_t rc = call_request(p, f, e->e, c);
    model::issue_end();
    const bool queued = (e->e.wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) != 0;
    if (queued) r.elm = &e->e;  // the library holds it: its record from now on
    outcome::issue_end(id, rc, queued);
    st.band_requests[size_t(band_of(st.outstanding))]++;
    if (queued) {
        note_queued(r, e->e, id, rc, c, c0);
        return &e->e;
    }
    finish_direct(r, e, id, rc, c, invalid, c0, fb0, er0);
    return nullptr;
}

// ---- Moving on to the next interface ---------------------------------------------

int32_t g_move_next_ifIndex = 0;  // the next interface's ifIndex while a move runs
uint32_t g_move_next_iface = 0;   // and the host's record of it

// Called by the library for each request it moves on: with the new request,
// moved is the library's copy, which stands for the request from then on (the
// library frees the old record); without, moved is still queued here and the
// daemon points it at the next interface.
int update_fn(asq_elm *cur, asq_elm *moved, asq_elm *new_req) {
    World &w = world();
    if (!elm_is_live(cur) || !elm_is_live(moved) || (new_req && !elm_is_live(new_req))) {
        violation("update function: an element is not live");
        return 0;
    }
    auto *se = reinterpret_cast<SimElm *>(moved);
    if (se->magic != kElmMagic || se->req >= w.req.size() || moved->oevs != &w.req[se->req]) {
        violation("update function: element carries no request");
        return 0;
    }
    Request &r = w.req[se->req];
    if (new_req) {
        if (!(new_req->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) || moved->ifIndex != g_move_next_ifIndex ||
            moved->stats_cb != new_req->stats_cb || moved->ifd_stats_cb != new_req->ifd_stats_cb)
            violation("update function: the copy is not set up for the new request");
        r.elm = moved;
        r.moves++;
        outcome::seen_moved(se->req, g_move_next_iface);
        model::moved(se->req, g_move_next_iface);
        w.st.moved++;
    } else {
        moved->ifIndex = g_move_next_ifIndex;
        w.st.updated++;
        outcome::seen(se->req, 'u');
    }
    return 0;
}

uint32_t next_of(uint32_t i) {
    const World &w = world();
    const Kind k = w.ifaces[i].kind;
    const uint32_t lo = k == Kind::Ifd ? 0 : k == Kind::Ifl ? w.first_ifl
                                                            : w.first_iflset;
    const uint32_t hi = k == Kind::Ifd ? w.first_ifl : k == Kind::Ifl ? w.first_iflset
                                                                      : uint32_t(w.ifaces.size());
    return i + 1 < hi ? i + 1 : lo;
}

}  // namespace

// A walker asks for the next interface and moves the requests waiting on this
// one along: as copies waiting for its new request when that one is
// outstanding, else (when allowed) by pointing them at the next interface.
// Safe here only because the fan-out has not begun to walk the group.
void walker_served(asq_elm *served) {
    World &w = world();
    const Request &r = w.req[reinterpret_cast<SimElm *>(served)->req];
    const uint32_t next = next_of(r.iface);
    if (next == r.iface) return;  // a table of one interface
    const Iface &n = w.ifaces[next];
    Poller walker{kFirstManagerWho, false};
    asq_elm *new_req = issue(walker, next);
    const uint8_t allow = uint8_t(w.rng.chance(kAllowUpdateShare));
    g_move_next_ifIndex = n.ifIndex;
    g_move_next_iface = next;
    const uint32_t new_id = new_req ? reinterpret_cast<SimElm *>(new_req)->req : outcome::kNoRequest;
    outcome::update_begin(reinterpret_cast<SimElm *>(served)->req, new_id, new_req != nullptr, next, allow != 0);
    LibCall lc;
    async_stats_pending_queue_update(served, new_req, uint32_t(sizeof(SimElm)), n.ifIndex,
                                     n.kind == Kind::Ifd ? 0 : n.idx, n.kind == Kind::Ifd ? n.idx : 0, allow,
                                     update_fn);
}

namespace {

// ---- Pollers ---------------------------------------------------------------------------

void poller_tick(evContext, void *uap, timespec, timespec);

void start_walk(evContext, void *uap, timespec, timespec) {
    Poller &p = g_wl.pollers[size_t(reinterpret_cast<uintptr_t>(uap))];
    if (g_wl.done_issuing) return;
    p.walking = true;
    // Managers walk the tables from the start; a synchronous requester asks
    // from wherever its user is, so its walks start anywhere.
    const auto n = uint32_t(world().ifaces.size());
    p.pos = p.who == kSyncWho ? uint32_t(world().rng.below(n)) : 0;
    p.left = n;
    poller_tick(world().ctx, uap, {}, {});
}

int64_t next_period_start(double jitter) {
    const Config &c = world().cfg;
    const int64_t period = int64_t(c.poll_period * 1e9);
    const int64_t t = now_ns() - world().start_ns;
    return world().start_ns + (t / period + 1) * period + int64_t(jitter * 1e9);
}

void begin_busy() {
    g_wl.busy_started = true;
    for (size_t i = 0; i < g_wl.pollers.size(); ++i) {
        Poller &p = g_wl.pollers[i];
        if (p.warm) continue;
        arm(start_walk, reinterpret_cast<void *>(uintptr_t(i)),
            now_ns() + int64_t(world().rng.uniform() * kWalkJitterS * 1e9));
    }
}

void poller_tick(evContext, void *uap, timespec, timespec) {
    World &w = world();
    Poller &p = g_wl.pollers[size_t(reinterpret_cast<uintptr_t>(uap))];
    if (g_wl.done_issuing || !p.walking) return;
    p.carry += p.rate * double(kTickNs) / 1e9;
    while (p.carry >= 1 && p.left > 0) {
        p.carry -= 1;
        p.left--;
        // An interface set has no synchronous fetch: the library keeps such a
        // request queued, and the others of its set wait on it until expiry.
        // A synchronous requester asks for one only now and then.
        if (p.who != kSyncWho || p.pos < w.first_iflset || w.rng.chance(kSyncIflsetShare)) issue(p, p.pos);
        p.pos = p.pos + 1 < w.ifaces.size() ? p.pos + 1 : 0;
        if (w.st.issued >= w.req.size()) {
            g_wl.done_issuing = true;
            return;
        }
        if (p.warm && w.st.issued >= g_wl.warm_quota) {
            p.walking = false;
            begin_busy();
            return;
        }
    }
    if (p.left == 0) {
        p.walking = false;
        if (p.warm) {
            arm(start_walk, uap, now_ns() + kTickNs);
        } else {
            arm(start_walk, uap, next_period_start(w.rng.uniform() * kWalkJitterS));
        }
        return;
    }
    arm(poller_tick, uap, now_ns() + kTickNs);
}

// ---- Host events ---------------------------------------------------------------------------

int match_all(asq_elm *, asq_elm *) { return 1; }
uint64_t g_queue_seen = 0;
// Counts what the whole-queue walk meets and selects nothing.
int count_match(asq_elm *, asq_elm *) {
    ++g_queue_seen;
    return 0;
}
int end_by_host(asq_elm *elm, void *) {
    host_end_request(reinterpret_cast<SimElm *>(elm), End::Host);
    world().st.ended_by_host++;
    return 0;
}

// An interface goes down: the daemon takes every request queued for it out
// of the queue and answers them itself.
void delete_event(evContext, void *, timespec, timespec) {
    World &w = world();
    if (g_wl.done_issuing) return;
    // The kinds take turns: a few tries find a recently queued request of
    // this turn's kind (physical interfaces are few among the requests).
    const auto kind = Kind(g_wl.takedowns++ % 3);
    uint32_t id = g_wl.ring[w.rng.below(kRingSize)];
    for (int tries = 1; tries < kTakeDownTries && !(id < w.req.size() && w.req[id].elm &&
                                                    w.ifaces[w.req[id].iface].kind == kind);
         ++tries)
        id = g_wl.ring[w.rng.below(kRingSize)];
    if (id < w.req.size() && w.req[id].elm) {
        const double pick = w.rng.uniform();
        const uint16_t bits = pick < kWidePrefixShare / 2 ? kWidePrefix32
                              : pick < kWidePrefixShare   ? kWidePrefix36
                                                          : uint16_t(ASQ_IFGROUP_PREFIX_BITS);
        outcome::takedown_begin(id, bits);
        {
            Activity act(End::Host);
            LibCall lc;
            for_matching_asq_elements_do(w.req[id].elm, bits, match_all, end_by_host, nullptr);
        }
        outcome::takedown_end();
    }
    arm(delete_event, nullptr, now_ns() + int64_t(w.rng.exponential(1.0 / w.cfg.delete_rate) * 1e9));
}

uint8_t switch_value(Switch s, uint64_t phase) {
    if (s == Switch::Toggle) return uint8_t(phase % 2);
    return s == Switch::On ? 1 : 0;
}

void switch_event(evContext, void *uap, timespec, timespec) {
    World &w = world();
    const auto phase = uint64_t(reinterpret_cast<uintptr_t>(uap));
    {
        LibCall lc;
        async_stat_update_pending_request_cb_behavior(switch_value(w.cfg.pending_cb, phase));
        async_stat_cleanup_pending_request_on_timeout_behavior(switch_value(w.cfg.cleanup_on_timeout, phase + 1));
    }
    w.cleanup_on = switch_value(w.cfg.cleanup_on_timeout, phase + 1) != 0;
    outcome::switches(switch_value(w.cfg.pending_cb, phase) != 0, w.cleanup_on);
    if (!g_wl.done_issuing)
        arm(switch_event, reinterpret_cast<void *>(uintptr_t(phase + 1)), now_ns() + int64_t(w.cfg.switch_period * 1e9));
}

void progress(bool final) {
    World &w = world();
    if (!isatty(2)) return;
    const auto wall = std::chrono::steady_clock::now() - g_wl.wall0;
    const int64_t wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
    if (final) {
        if (g_wl.progress_shown) std::fputs("\r\033[K", stderr);
        return;
    }
    if (wall_ns < 1'000'000'000 || wall_ns - g_wl.last_progress < kProgressEveryNs) return;
    g_wl.last_progress = wall_ns;
    g_wl.progress_shown = true;
    std::fprintf(stderr, "\r\033[Ktarvo-sim: %llu/%zu requests, %llu outstanding, virtual %.1f s%s",
                 static_cast<unsigned long long>(w.st.issued), w.req.size(),
                 static_cast<unsigned long long>(w.st.outstanding),
                 double(now_ns() - w.start_ns) / 1e9, w.draining ? ", draining" : "");
}

void sample_event(evContext, void *, timespec, timespec) {
    World &w = world();
    w.st.depth.emplace_back(double(now_ns() - w.start_ns) / 1e9, w.st.outstanding);
    progress(false);
    if (g_wl.sampling) arm(sample_event, nullptr, now_ns() + kSampleNs);
}

// Runs the loop for one slice of its clock, then makes the checks that hold
// between events. False when the no-event watchdog ends the run.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

// After Ctrl-C: what the run did so far, no output left half written, and
// the status a shell expects of an interrupted command.
[[noreturn]] void stop_interrupted() {
    const World &w = world();
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\ntarvo-sim: interrupted at %.3f virtual s, %.1f wall s: %" PRIu64 " of %zu requests issued, %" PRIu64
                 " suspended, %" PRIu64 " resumed, %" PRIu64 " outstanding; %" PRIu64 " replies delivered, %" PRIu64
                 " sweeps; %s\n",
                 double(now_ns() - w.start_ns) / 1e9,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - g_wl.wall0).count(), w.st.issued,
                 w.req.size(), w.st.suspended, w.st.resumed, w.st.outstanding, w.st.replies_delivered,
                 model::sweeps(), model::passed() ? "no check had failed" : "a check had failed");
    for (const std::string &line : outputs::discard_all()) std::fprintf(stderr, "tarvo-sim: %s\n", line.c_str());
    std::fflush(stderr);
    _exit(130);
}

bool run_slice() {
    if (g_interrupted) stop_interrupted();
    evlib::run(world().loop, from_ns(now_ns() + kSliceNs));
    return model::between_events();
}

// The world of one run: its clock, the model, the allocator, the sources and
// the router.
void set_up_world() {
    World &w = world();
    const Config &c = w.cfg;
    g_wl.wall0 = std::chrono::steady_clock::now();
    w.rng.reseed(c.seed);
    w.loop = c.realtime ? evlib::create_monotonic() : evlib::create_virtual(evlib::cons_time(1'000'000, 0));
    w.ctx = evlib::context(w.loop);
    w.start_ns = now_ns();
    w.clock_jump_ns = inject() == Inject::ClockAhead ? 6'000'000'000 : inject() == Inject::ClockBehind ? -8'000'000'000
                                                                                                       : 0;
    model::init();
    w.req.reserve(size_t(c.requests) + 1);  // room for --inject late-request
    w.req.resize(size_t(c.requests));
    elm_allocator_init(size_t(std::min<uint64_t>(c.requests, 400'000)));
    sources_init();
    trace_init();
    build_router();
    outcome::init();  // sized for the requests and the router
    timeline::init();
    g_wl.ring.assign(kRingSize, UINT32_MAX);
}

// Start-up, as the daemon does it: kernel handles, hooks, switches, then the
// library.
void start_daemon() {
    World &w = world();
    validate_cb_fn = host_validate;
    validate_ifds_cb_fn = host_validate_ifd;
    {
        LibCall lc;
        if (stats_register_kernel_async_ifls_cookie(kernel_ifl_handle()) != 0 ||
            stats_register_kernel_async_ifds_cookie(kernel_ifd_handle()) != 0)
            violation("start-up: kernel handle registration failed");
        const int rc = stats_queue_init(w.ctx);
        if (rc != 0) violation("start-up: stats_queue_init returned %d", rc);
        g_wl.sess = sess_cfg;
    }
}

// Pollers: the warm-up walker (manager 0 at a rate that keeps about a
// thousand requests outstanding), managers, collectors, synchronous ones;
// then the host's own events.
void start_pollers() {
    const Config &c = world().cfg;
    const double mean_latency_s = c.latency_ms / 1000.0 * std::exp(c.latency_sigma * c.latency_sigma / 2);
    g_wl.warm_quota = uint64_t(double(c.requests) * c.warm_share);
    for (uint32_t m = 0; m < c.managers; ++m)
        g_wl.pollers.push_back(Poller{uint8_t(kFirstManagerWho + m), false, 0, c.walk_rate});
    for (uint32_t m = 0; m < c.collectors; ++m)
        g_wl.pollers.push_back(Poller{uint8_t(kFirstManagerWho + c.managers + m), true, 0, c.walk_rate / 2});
    for (uint32_t m = 0; m < c.sync_pollers; ++m)
        g_wl.pollers.push_back(Poller{kSyncWho, false, 0, c.walk_rate / 10});
    Poller warm{kFirstManagerWho, false, 0, 1000.0 / mean_latency_s};
    warm.warm = true;
    g_wl.pollers.push_back(warm);

    if (g_wl.warm_quota > 0) {
        arm(start_walk, reinterpret_cast<void *>(uintptr_t(g_wl.pollers.size() - 1)), now_ns());
    } else {
        begin_busy();
    }
    arm(switch_event, nullptr, now_ns());
    arm(sample_event, nullptr, now_ns());
    if (c.delete_rate > 0) arm(delete_event, nullptr, now_ns() + int64_t(1e9 / c.delete_rate));
}

// Drain: run until nothing is held and the library's timer is idle, or the
// deadline passes; then end what is left, as a daemon's shutdown would, and
// let what is still on its way (late and duplicate answers, a last sweep)
// arrive at an empty queue.
void drain(RunResult &out, bool alive) {
    World &w = world();
    const Config &c = w.cfg;
    w.draining = true;
    // --inject clear-told-wrong: the drain clears what is queued at once.
    const int64_t deadline = now_ns() + (inject() == Inject::ClearToldWrong ? 0 : int64_t(c.drain_deadline * 1e9));
    while (alive && (w.st.outstanding > 0 || lib_timers_pending() > 0) && now_ns() < deadline) alive = run_slice();
    out.drain_s = double(now_ns() - w.start_ns) / 1e9 - out.issue_end_s;
    out.left_at_deadline = w.st.outstanding;
    model::at_drain_deadline(w.st.outstanding);
    if (w.st.outstanding > 0) {
        outcome::clear_begin();
        {
            Activity act(End::Cleared);
            LibCall lc;
            async_stat_clear_pending_requests(w.ctx);
        }
        outcome::clear_end();
    }
    g_wl.sampling = false;
    const int64_t tail = now_ns() + int64_t(c.drain_deadline * 1e9);
    while ((source_events_pending() > 0 || lib_timers_pending() > 0) && now_ns() < tail) run_slice();
    model::at_end(source_events_pending() > 0 || lib_timers_pending() > 0);
    out.end_s = double(now_ns() - w.start_ns) / 1e9;
}

// Shutdown, then what is left in the queue, seen through the library.
void shut_down(RunResult &out) {
    World &w = world();
    if (inject() == Inject::LateRequest) {
        // A request after the drain: it stays queued through the end checks.
        w.req.emplace_back();
        Poller late{kFirstManagerWho, false};
        issue(late, w.first_iflset < w.ifaces.size() ? w.first_iflset : 0);
    }
    // Shutdown.
    {
        LibCall lc;
        stats_queue_close();
    }
    progress(true);
    w.checking = true;
    {
        CheckerCall cc;
        g_queue_seen = 0;
        for_matching_asq_elements_do(nullptr, 0, count_match, nullptr, nullptr);
        out.queue_left = g_queue_seen;
    }
    uint64_t oevs_left = 0;
    for (auto &r : w.req) {
        CheckerCall cc;
        oevs_left += uint64_t(asq_get_oevs_match_count(&r));
    }
    out.oevs_left = oevs_left;
    out.timer_active = async_timer_active;
    out.lib_timers_pending = lib_timers_pending();
}

}  // namespace

// Ctrl-C ends the run at the next slice; a second one ends the process at
// once. A run started with SIGINT ignored (in the background of a shell
// without job control) keeps ignoring it.
void install_interrupt() {
    struct sigaction old {};
    if (sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

int run_workload(RunResult &out) {
    set_up_world();
    start_daemon();
    start_pollers();
    bool alive = true;
    while (!g_wl.done_issuing && alive) alive = run_slice();
    g_wl.done_issuing = true;
    out.issue_end_s = double(now_ns() - world().start_ns) / 1e9;
    drain(out, alive);
    shut_down(out);
    outcome::at_end(world().cfg.coverage_check);
    return 0;
}

// ---- The daemon's element callbacks ----------------------------------------------------

namespace {

// Called for every collector's statistics callback: clears the collection bit
// unless the fault keeps it. True when it cleared it.
bool collector_seen(asq_elm *elm, uint32_t req) {
    if (!(elm->wantsflag & MIB_STATS_COLLECT)) return false;
    if (outcome::collect_kept(req)) return false;
    elm->wantsflag &= ~MIB_STATS_COLLECT;
    world().st.collect_cleared++;
    return true;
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
    if (r && r->mover && inject() != Inject::NoMoves) walker_served(elm);
}

uint64_t g_collect_seen = 0;
uint64_t g_told_wrong = 0;  // --inject args-told-wrong, timeout-told-wrong, clear-told-wrong

// What every statistics callback does: tell the model the record it got, run
// the collector's part and tell the model what became of the bit.
void stats_seen(Request &r, asq_elm *elm, const char *who, bool ifd, uint32_t rec_index, uint64_t in,
                uint64_t out, bool has_record) {
    model::record_seen(r, who, ifd, rec_index, in, out, has_record);
    const bool before = (elm->wantsflag & MIB_STATS_COLLECT) != 0;
    const bool cleared = collector_seen(elm, request_id(r));
    model::stats_callback(r, before, cleared);
}

}  // namespace

int32_t host_stats_cb(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    if (!idx || req != 4) violation("stats_cb: bad index pointer or request code %u", req);
    Request *r = request_of(elm, "stats_cb");
    if (!r) return 0;
    if (reply && reply->index != *idx) violation("stats_cb: reply index %u, index %u", reply->index, *idx);
    world().st.stats_cb_calls++;
    const uint32_t id = request_id(*r);
    outcome::seen_stats(id, reply != nullptr, reply ? reply->in_octets : 0,
                        outcome::args_seen('s', who, req, idx ? *idx : 0, elm, id));
    elm->stats_flag = static_cast<uint8_t>(elm->stats_flag + 1);
    stats_seen(*r, elm, "stats_cb", false, reply ? reply->index : 0, reply ? reply->in_octets : 0,
               reply ? reply->out_octets : 0, reply != nullptr);
    served_walker(elm, elm->called_stats_cb == host_stats_cb);
    return 0;
}

int32_t host_ifd_stats_cb(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    if (req != 4) violation("ifd_stats_cb: request code %u", req);
    Request *r = request_of(elm, "ifd_stats_cb");
    if (!r) return 0;
    if (reply && reply->index != (idx & 0xffffu)) violation("ifd_stats_cb: reply index %u", reply->index);
    world().st.stats_cb_calls++;
    const uint32_t id = request_id(*r);
    outcome::seen_stats(id, reply != nullptr, reply ? reply->in_octets : 0, outcome::args_seen('S', who, req, idx, elm, id));
    stats_seen(*r, elm, "ifd_stats_cb", true, reply ? reply->index : 0, reply ? reply->in_octets : 0,
               reply ? reply->out_octets : 0, reply != nullptr);
    served_walker(elm, elm->called_ifd_stats_cb == host_ifd_stats_cb);
    return 0;
}

// The completion functions: the model sees the record the request is served
// with, then the library's default function resumes and frees it.
int32_t host_complete(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    if (Request *r = request_of(elm, "complete_fn")) {
        const uint32_t id = request_id(*r);
        outcome::CallArgs a = outcome::args_seen('c', who, req, idx ? *idx : 0, elm, id);
        if (inject() == Inject::ArgsToldWrong && ++g_told_wrong == 1000) a.state++;  // a wrong report
        outcome::seen_call(id, a);
        model::record_seen(*r, "complete_fn", false, reply ? reply->index : 0, reply ? reply->in_octets : 0,
                           reply ? reply->out_octets : 0, reply != nullptr);
        model::completion(*r);
        if (inject() == Inject::CollectLost && (elm->wantsflag & MIB_STATS_COLLECT) && ++g_collect_seen % 50 == 0)
            elm->wantsflag &= ~MIB_STATS_COLLECT;  // behind the model's back
    }
    return default_stats_complete_fn(idx, who, req, elm, reply);
}

int32_t host_ifd_complete(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    if (Request *r = request_of(elm, "ifd_complete_fn")) {
        const uint32_t id = request_id(*r);
        outcome::seen_call(id, outcome::args_seen('C', who, req, idx, elm, id));
        model::record_seen(*r, "ifd_complete_fn", true, reply ? reply->index : 0, reply ? reply->in_octets : 0,
                           reply ? reply->out_octets : 0, reply != nullptr);
        model::completion(*r);
    }
    return default_ifd_stats_complete_fn(idx, who, req, elm, reply);
}

namespace {

// --inject stale-lie: the hook answers against its dice at its 50th call in
// each activity (a reply, a sweep, a take-down, the clear).
bool stale_lie() {
    if (inject() != Inject::StaleLie) return false;
    static std::array<uint32_t, 6> calls{};
    const auto a = size_t(world().activity);
    return a < calls.size() && ++calls[a] == 50;
}

}  // namespace

int32_t host_validate(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    (void)reply;
    if (!idx || req != 4) violation("validate_cb_fn: bad index pointer or request code");
    const Request *r = request_of(elm, "validate_cb_fn");
    if (!r) return 0;
    if (world().checking) return 1;
    outcome::seen_call(request_id(*r), outcome::args_seen('h', who, req, idx ? *idx : 0, elm, request_id(*r)));
    if (stale_lie()) return outcome::stale_answer(request_id(*r)) ? 1 : 0;
    if (!outcome::stale_answer(request_id(*r))) return 1;
    world().st.stale_answers++;
    return 0;
}

int32_t host_validate_ifd(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    (void)reply;
    if (req != 4) violation("validate_ifds_cb_fn: request code %u", req);
    const Request *r = request_of(elm, "validate_ifds_cb_fn");
    if (!r) return 0;
    if (world().checking) return 1;
    outcome::seen_call(request_id(*r), outcome::args_seen('H', who, req, idx, elm, request_id(*r)));
    if (stale_lie()) return outcome::stale_answer(request_id(*r)) ? 1 : 0;
    if (!outcome::stale_answer(request_id(*r))) return 1;
    world().st.stale_answers++;
    return 0;
}

// The daemon's own timeout function: it sees its arguments, then ends the
// request as default_timeout_cb_fn does (resumed unless MIB_STATS_COLLECT is
// still set, when the daemon notes a possible leak itself), and frees it.
void host_timeout(evContext ctx, void *uap, timespec due, timespec inter) {
    auto *elm = static_cast<asq_elm *>(uap);
    Request *r = request_of(elm, "timeout_fn");
    if (!r) return;
    const uint32_t id = request_id(*r);
    int64_t due_ns = to_ns(due), inter_ns = to_ns(inter);
    const bool in_clear = End(world().activity) == End::Cleared;
    if (inject() == Inject::TimeoutToldWrong && !in_clear && ++g_told_wrong == 1) due_ns++;  // a wrong report
    if (inject() == Inject::ClearToldWrong && in_clear && ++g_told_wrong == 1) inter_ns++;
    outcome::seen_timeout(id, ctx.opaque == world().ctx.opaque, due_ns, inter_ns);
    if (elm->wantsflag & MIB_STATS_COLLECT) {
        r->leak_logged = true;
        outcome::seen_leak(id, elm->idx, uint32_t(elm->ifIndex));
    } else {
        snmpEntry_continue_oev(elm->oevs, elm);
    }
    lmld_free(elm, 1);
}


}  // namespace sim

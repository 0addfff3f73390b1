// tarvo-sim: the two statistics sources. The routing-socket library asks a
// simulated kernel; the forwarding-engine library asks a simulated PFED. Both
// take a request, draw a latency from the seeded distribution and answer
// through the event loop with the tag the request carried; or, as the faults
// say, refuse, drop, answer late, twice, without a record, with an err_id or
// out of transfer credits.
//
// They are as strict as the real pieces: a request on a handle or session
// they did not hand out, a wrong request code, a zero tag, a message freed on
// another handle or twice are refused and counted as platform misuse.
#include <cerrno>
#include <cstring>

#include "model.h"
#include "outcome.h"
#include "world.h"
#include "sources.h"
#include "timeline.h"

namespace sim {

namespace {

constexpr uint8_t kReqCode = 4;
constexpr int kRtsKindAsync = 7;
constexpr int kFallbackCodes[] = {-20001, -20000, 45};
constexpr int kKernelFallback = 45;
constexpr int kErrorCodes[] = {5, 16, 35};
constexpr int32_t kErrIds[] = {3, 11, 104};
constexpr double kSlowMinS = 10.5, kSlowMaxS = 25.0;
constexpr double kLateMinS = 5.0, kLateMaxS = 9.5;
constexpr double kDuplicateMaxS = 15.0;
constexpr double kKernelSpeedup = 0.5;  // the kernel answers in half PFED's time
constexpr int64_t kConnectDelayNs = 1'000'000;
constexpr int64_t kStallAtNs = 5'000'000'000;  // --inject stall: from here on nothing answers
constexpr uint32_t kInjectEvery = 20;          // --inject wrong-index, wrong-counters: every 20th reply

enum class Src : uint8_t { KernelIfl,
                           KernelIfd,
                           PfedIfl,
                           PfedIflset };
enum class Fate : uint8_t { Normal,
                            NullRecord,
                            ErrId,
                            NoCredits };

// One answer on its way, by index into a pool (the event carries the index).
struct Answer {
    Src src;
    Fate fate;
    uint8_t who;
    bool duplicate;
    uint32_t idx;
    uint32_t tag;
    rtslib_handle *h;
    uint32_t sender;  // the request whose fetch this answers
    uint32_t fetch;   // the fetch's serial
};

struct Handle {
    rtslib_handle pub;
    rtslib_reg_words words;
    rtslib_iflsm_reply_fn ifl_fn = nullptr;
    rtslib_ifdsm_reply_fn ifd_fn = nullptr;
};

struct Session {
    libstats_session_cfg cfg{};
    bool created = false, connected = false;
};

Handle g_handles[3];  // kernel logical, kernel physical, synchronous fetches
Session g_session;
SourceCounts g_counts;
std::vector<Answer> g_answers;
std::vector<uint32_t> g_free_answers;
uint64_t g_pending = 0;
uint32_t g_fetch_serial = 0;   // fetches accepted
uint32_t g_record_serial = 0;  // records handed out: replies delivered and synchronous records

// Messages: 72-byte records handed to the requester or to a kernel handler,
// each with the handle it belongs to.
union Msg {
    rts_iflsm ifl;
    rts_ifdsm ifd;
};
struct MsgSlot {
    Msg m;
    rtslib_handle *owner;
    bool live;
};
std::vector<std::unique_ptr<MsgSlot>> g_msgs;
std::vector<MsgSlot *> g_free_msgs;

Msg *msg_alloc(rtslib_handle *owner) {
    MsgSlot *s;
    if (g_free_msgs.empty()) {
        g_msgs.push_back(std::make_unique<MsgSlot>());
        s = g_msgs.back().get();
    } else {
        s = g_free_msgs.back();
        g_free_msgs.pop_back();
    }
    std::memset(&s->m, 0, sizeof s->m);
    s->owner = owner;
    s->live = true;
    Stats &st = world().st;
    if (++st.msg_live > st.msg_peak) st.msg_peak = st.msg_live;
    return &s->m;
}

Handle *handle_of(rtslib_handle *h) {
    for (auto &x : g_handles)
        if (h == &x.pub) return &x;
    return nullptr;
}

bool known_session(libstats_session *s) {
    return g_session.created && s == reinterpret_cast<libstats_session *>(&g_session);
}

const Iface *iface_by(Src src, uint32_t idx) {
    const World &w = world();
    uint32_t lo = 0, hi = w.first_ifl;
    if (src == Src::KernelIfl || src == Src::PfedIfl) {
        lo = w.first_ifl;
        hi = w.first_iflset;
    } else if (src == Src::PfedIflset) {
        lo = w.first_iflset;
        hi = uint32_t(w.ifaces.size());
    }
    if (lo == hi) return nullptr;
    const uint32_t first = w.ifaces[lo].idx;
    if (idx < first || idx - first >= hi - lo) return nullptr;
    return &w.ifaces[lo + (idx - first)];
}

// A record's counters: its serial, and a word made of the serial and the
// index, so that the model can tell whose counters a request was handed.
void fill_counters(uint64_t *octets_in, uint64_t *octets_out, uint32_t serial, uint32_t idx) {
    *octets_in = serial;
    *octets_out = counters_check(serial, idx);
}

uint64_t group_key(Src src, uint32_t idx) { return (uint64_t(src == Src::KernelIfd ? 1 : 0) << 32) | idx; }

void deliver(evContext ctx, void *uap, timespec due, timespec inter);

void schedule(const Answer &a, double delay_s) {
    uint32_t slot;
    if (g_free_answers.empty()) {
        slot = uint32_t(g_answers.size());
        g_answers.push_back(a);
    } else {
        slot = g_free_answers.back();
        g_free_answers.pop_back();
        g_answers[slot] = a;
    }
    const int64_t due = now_ns() + int64_t(delay_s * 1e9);
    auto armed = evlib::set_timer(world().loop, deliver,
                                  reinterpret_cast<void *>(uintptr_t(slot)), from_ns(due),
                                  evlib::cons_time(0, 0));
    if (!armed) violation("sources: cannot arm an answer");
    g_pending++;
}

// The late interfaces: blocks of neighbours (a congested line card) whose
// every fetch is answered late, drawn from the seed and the block, so that a
// walker served late moves its waiting members on to a neighbour that is
// late too. rate: the share of blocks.
constexpr uint32_t kLateBlock = 4;
bool late_interface(Src src, uint32_t idx) {
    const Iface *f = iface_by(src, idx);
    const double rate = world().cfg.rate[kLate];
    if (!f || rate <= 0) return false;
    uint64_t x = world().cfg.seed ^ (uint64_t(f - world().ifaces.data()) / kLateBlock * 0x9e3779b97f4a7c15ull);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 29;
    return double(x >> 11) * 0x1.0p-53 < rate;
}

double latency_s(Src src, uint32_t idx) {
    const Config &c = world().cfg;
    double median = c.latency_ms / 1000.0;
    if (src == Src::KernelIfl || src == Src::KernelIfd) median *= kKernelSpeedup;
    if (roll(kSlow)) return kSlowMinS + world().rng.uniform() * (kSlowMaxS - kSlowMinS);
    if (late_interface(src, idx)) return kLateMinS + world().rng.uniform() * (kLateMaxS - kLateMinS);
    return world().rng.lognormal(median, c.latency_sigma);
}

// An accepted request: decides its fate and schedules its answers. Returns 0,
// or the refusal code.
int accept_answer(Src src, uint32_t idx, uint8_t who, uint32_t tag, rtslib_handle *h);

// A source is asked: the outcome model is told what it answered.
int accept(Src src, uint32_t idx, uint8_t who, uint32_t tag, rtslib_handle *h) {
    const int code = accept_answer(src, idx, who, tag, h);
    const bool lie = inject() == Inject::SendToldWrong && g_counts.kernel_sends + g_counts.pfed_sends == 1000;
    outcome::source_sent(src == Src::KernelIfl || src == Src::KernelIfd, idx, uint8_t(who + (lie ? 1 : 0)), code);
    return code;
}

int accept_answer(Src src, uint32_t idx, uint8_t who, uint32_t tag, rtslib_handle *h) {
    Rng &rng = world().rng;
    Stats &st = world().st;
    const bool kernel = src == Src::KernelIfl || src == Src::KernelIfd;
    if (roll(kRefuse)) {
        // The interface-set request knows no fallback: every code fails it.
        st.refused_fallback++;
        if (src == Src::KernelIfd) return kKernelFallback;
        return kFallbackCodes[rng.below(std::size(kFallbackCodes))];
    }
    if (roll(kError)) {
        st.refused_error++;
        return kErrorCodes[rng.below(std::size(kErrorCodes))];
    }
    if (kernel)
        g_counts.kernel_sends++;
    else
        g_counts.pfed_sends++;
    ++g_fetch_serial;
    if (const Iface *f = iface_by(src, idx)) timeline::fetch_sent(g_fetch_serial, uint32_t(f - world().ifaces.data()));
    if (roll(kDrop) || (inject() == Inject::Stall && now_ns() - world().start_ns > kStallAtNs)) {
        st.dropped++;
        return 0;
    }
    Answer a{src, Fate::Normal, who, false, idx, tag, h, outcome::issuing(), g_fetch_serial};
    if (roll(kNullReply))
        a.fate = Fate::NullRecord;
    else if (!kernel && roll(kNoCredits))
        a.fate = Fate::NoCredits;
    else if (!kernel && roll(kErrId))
        a.fate = Fate::ErrId;
    const double first = latency_s(src, idx);
    schedule(a, first);
    if (roll(kDuplicate)) {
        a.duplicate = true;
        a.fate = Fate::Normal;
        schedule(a, first + rng.uniform() * kDuplicateMaxS);
    }
    return 0;
}

// Counts the requests one reply served: what was outstanding before, plus what
// its callbacks queued meanwhile, less what is outstanding now.
void count_fanout(uint64_t before, uint64_t suspended_before) {
    Stats &st = world().st;
    const uint64_t held = before + (st.suspended - suspended_before);
    const uint64_t n = st.outstanding <= held ? held - st.outstanding : 0;
    int b = 0;
    if (n == 0) b = 0;
    else if (n == 1) b = 1;
    else if (n == 2) b = 2;
    else if (n <= 4) b = 3;
    else if (n <= 8) b = 4;
    else if (n <= 16) b = 5;
    else if (n <= 64) b = 6;
    else b = 7;
    st.fanout[size_t(b)]++;
}

// While a reply handler runs, the first statistics callback it makes is the
// served element's: the fan-out calls it before it walks the group.
struct ServedCbDue {
    ServedCbDue() { world().served_cb_due = true; }
    ~ServedCbDue() { world().served_cb_due = false; }
    ServedCbDue(const ServedCbDue &) = delete;
    ServedCbDue &operator=(const ServedCbDue &) = delete;
};

outcome::Fate outcome_fate(Fate f, bool kernel) {
    switch (f) {
    case Fate::NullRecord: return kernel ? outcome::Fate::KernelNull : outcome::Fate::Substitute;
    case Fate::ErrId: return outcome::Fate::ErrId;
    case Fate::NoCredits: return outcome::Fate::NoCredits;
    case Fate::Normal: break;
    }
    return outcome::Fate::Normal;
}

void deliver_kernel(const Answer &a, uint32_t counter_serial, uint32_t rec_idx);
void deliver_pfed(const Answer &a, uint32_t counter_serial, uint32_t rec_idx);

// An answer falls due: the model is told of it, then the library gets it.
void deliver(evContext, void *uap, timespec, timespec) {
    const auto slot = uint32_t(reinterpret_cast<uintptr_t>(uap));
    const Answer a = g_answers[slot];
    g_free_answers.push_back(slot);
    g_pending--;
    Stats &st = world().st;
    st.replies_delivered++;
    if (a.duplicate) st.replies_duplicate++;
    const uint64_t before = st.outstanding, suspended_before = st.suspended;
    Activity act(End::Reply);
    ServedCbDue due;
    timeline::fetch_answered(a.fetch);
    const uint32_t serial = ++g_record_serial;
    // What the library will see: no record only from PFED (it then serves a
    // substitute of zeros); a kernel reply without a message serves nothing.
    model::reply_begin(serial, group_key(a.src, a.idx), a.fate == Fate::NullRecord);
    const bool kernel = a.src == Src::KernelIfl || a.src == Src::KernelIfd;
    outcome::reply_begin(serial, group_key(a.src, a.idx), a.sender, a.who, outcome_fate(a.fate, kernel),
                         a.duplicate, a.src == Src::PfedIflset);
    struct End_ {
        ~End_() {
            outcome::reply_end();
            model::reply_end();
        }
    } end_reply;
    if (inject() == Inject::EndlessAnswers) schedule(a, 1.0);
    const bool wrong = serial % kInjectEvery == 0;
    const uint32_t counter_serial = wrong && inject() == Inject::WrongCounters ? serial - 1 : serial;
    const uint32_t rec_idx = wrong && inject() == Inject::WrongIndex ? a.idx ^ 1u : a.idx;
    if (kernel) deliver_kernel(a, counter_serial, rec_idx);
    else deliver_pfed(a, counter_serial, rec_idx);
    count_fanout(before, suspended_before);
}

// A kernel answer: a message of the routing-socket library (freed by the
// library's handler), or a null one.
void deliver_kernel(const Answer &a, uint32_t counter_serial, uint32_t rec_idx) {
    Stats &st = world().st;
    {
        Handle *h = handle_of(a.h);
        if (a.fate == Fate::NullRecord) {
            st.replies_null++;
            LibCall lc;
            if (a.src == Src::KernelIfl) h->ifl_fn(a.h, nullptr, nullptr);
            else h->ifd_fn(a.h, nullptr, nullptr);
            return;
        }
        Msg *m = msg_alloc(a.h);
        if (a.src == Src::KernelIfl) {
            m->ifl.req_code = kReqCode;
            m->ifl.index = rec_idx;
            m->ifl.who = a.who;
            m->ifl.elm = a.tag;
            fill_counters(&m->ifl.in_octets, &m->ifl.out_octets, counter_serial, rec_idx);
            LibCall lc;
            h->ifl_fn(a.h, nullptr, &m->ifl);
        } else {
            m->ifd.req_code = kReqCode;
            m->ifd.index = uint16_t(rec_idx);
            m->ifd.who = a.who;
            m->ifd.elm = a.tag;
            fill_counters(&m->ifd.in_octets, &m->ifd.out_octets, counter_serial, uint16_t(rec_idx));
            LibCall lc;
            h->ifd_fn(a.h, nullptr, &m->ifd);
        }
    }
}

// A forwarding-engine answer: the context and the record are its own and live
// for the length of the callback.
void deliver_pfed(const Answer &a, uint32_t counter_serial, uint32_t rec_idx) {
    Stats &st = world().st;
    rts_iflsm rec{};
    rec.req_code = kReqCode;
    rec.index = rec_idx;
    rec.who = a.who;
    rec.elm = a.tag;
    fill_counters(&rec.in_octets, &rec.out_octets, counter_serial, rec_idx);
    rts_iflsm *recp = &rec;
    int32_t err_id = 0;
    uint32_t flags = 0;
    switch (a.fate) {
    case Fate::NullRecord:
        recp = nullptr;
        st.replies_null++;
        break;
    case Fate::ErrId:
        err_id = kErrIds[world().rng.below(std::size(kErrIds))];
        st.replies_err_id++;
        break;
    case Fate::NoCredits:
        flags = LIBSTATS_CTX_NO_CREDITS;
        st.replies_no_credits++;
        break;
    case Fate::Normal: break;
    }
    if (a.src == Src::PfedIfl) {
        libstats_ifl_ctx c{};
        c.flags = flags;
        c.index = a.idx;
        std::memcpy(c.elm, &a.tag, sizeof a.tag);
        LibCall lc;
        g_session.cfg.sc_ifl_cb(nullptr, &c, recp, err_id);
    } else {
        libstats_iflset_ctx c{};
        c.flags = flags;
        c.index = a.idx;
        std::memcpy(c.elm, &a.tag, sizeof a.tag);
        LibCall lc;
        g_session.cfg.sc_iflset_cb(nullptr, &c, recp, err_id);
    }
}

void status_event(evContext, void *uap, timespec, timespec) {
    const int status = int(reinterpret_cast<intptr_t>(uap));
    if (!g_session.cfg.sc_status_cb) return;
    LibCall lc;
    g_session.cfg.sc_status_cb(reinterpret_cast<libstats_session *>(&g_session), status);
}

int sync_fetch_answer(Src src, uint32_t idx, uint8_t who, uint8_t req, rtslib_handle *h, void **out,
                      uint32_t &serial);

// A synchronous fetch: the outcome model is told its answer and record.
int sync_fetch(Src src, uint32_t idx, uint8_t who, uint8_t req, rtslib_handle *h, void **out) {
    uint32_t serial = 0;
    const int rc = sync_fetch_answer(src, idx, who, req, h, out, serial);
    constexpr uint32_t kToldWrongAt = 100;  // --inject sync-told-wrong: the 100th fetch
    const bool lie = inject() == Inject::SyncToldWrong && g_counts.sync_fetches == kToldWrongAt && rc == 0;
    outcome::source_sync(idx, who, lie ? EIO : rc, rc == 0 && !lie ? serial : 0);
    return rc;
}

int sync_fetch_answer(Src src, uint32_t idx, uint8_t who, uint8_t req, rtslib_handle *h, void **out,
                      uint32_t &serial) {
    g_counts.sync_fetches++;
    Stats &st = world().st;
    st.sync_fetches++;
    if (!handle_of(h) || req != kReqCode || !out) {
        violation("synchronous fetch: unknown handle, request code %u or null out", req);
        return EINVAL;
    }
    const Iface *i = iface_by(src, idx);
    if (!i) return ENOENT;
    if (roll(kSyncError)) {
        st.sync_errors++;
        return EIO;
    }
    Msg *m = msg_alloc(h);
    serial = ++g_record_serial;
    model::sync_record(serial);
    if (src == Src::KernelIfd) {
        m->ifd.req_code = req;
        m->ifd.index = uint16_t(idx);
        m->ifd.who = who;
        fill_counters(&m->ifd.in_octets, &m->ifd.out_octets, serial, uint16_t(idx));
        *out = &m->ifd;
    } else {
        m->ifl.req_code = req;
        m->ifl.index = idx;
        m->ifl.who = who;
        fill_counters(&m->ifl.in_octets, &m->ifl.out_octets, serial, idx);
        *out = &m->ifl;
    }
    return 0;
}

}  // namespace

const SourceCounts &source_counts() { return g_counts; }
rtslib_handle *kernel_ifl_handle() { return &g_handles[0].pub; }
rtslib_handle *kernel_ifd_handle() { return &g_handles[1].pub; }
rtslib_handle *sync_handle() { return &g_handles[2].pub; }
libstats_session *pfed_session() {
    return g_session.created ? reinterpret_cast<libstats_session *>(&g_session) : nullptr;
}
uint64_t source_events_pending() { return g_pending; }
uint64_t msg_live() { return world().st.msg_live; }

void sources_init() {
    for (auto &h : g_handles) {
        h.words = rtslib_reg_words{0, 0};
        h.pub.rh_priv = &h;
        h.pub.rh_reg = &h.words;
    }
    g_answers.reserve(1u << 18);
    g_free_answers.reserve(1u << 18);
}

}  // namespace sim

using namespace sim;

// Stores a kernel reply handler on a handle the library handed out.
template <class Fn>
static int register_handler(rtslib_handle *h, int zero, Fn fn, Fn Handle::*slot,
                            const char *what) {
    Handle *x = handle_of(h);
    if (!x || zero != 0 || !fn) {
        violation("%s: unknown handle or bad argument", what);
        return EINVAL;
    }
    x->*slot = fn;
    return 0;
}

extern "C" {

// ---- Routing-socket library --------------------------------------------------------

rtslib_handle *rtslib_open(int kind) {
    if (kind != kRtsKindAsync) {
        violation("rtslib_open(%d)", kind);
        return nullptr;
    }
    return sync_handle();
}

int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_iflsm_reply_fn fn) {
    return register_handler(h, zero, fn, &Handle::ifl_fn, "rtslib_iflsm_async_kernel_register");
}

int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_ifdsm_reply_fn fn) {
    return register_handler(h, zero, fn, &Handle::ifd_fn, "rtslib_ifdsm_async_kernel_register");
}

int __rtslib_iflsm_get_by_index(rtslib_handle *h, uint32_t *idx, uint8_t who, uint8_t req,
                                rts_iflsm **out) {
    if (!idx) {
        violation("__rtslib_iflsm_get_by_index: null index");
        return EINVAL;
    }
    // Logical interfaces and interface sets share the message; the kernel
    // knows both.
    const Src src = iface_by(Src::KernelIfl, *idx) ? Src::KernelIfl : Src::PfedIflset;
    return sync_fetch(src, *idx, who, req, h, reinterpret_cast<void **>(out));
}

int rtslib_ifdsm_get_by_index(rtslib_handle *h, uint32_t idx, uint8_t who, uint8_t req,
                              rts_ifdsm **out) {
    return sync_fetch(Src::KernelIfd, idx, who, req, h, reinterpret_cast<void **>(out));
}

int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *name,
                                           uint8_t who, uint8_t req, uint32_t elm_tag) {
    (void)name;
    Handle *x = handle_of(h);
    if (!x || !x->ifl_fn || !idx || req != kReqCode || elm_tag == 0) {
        violation("async_rtslib_iflsm_get_by_index_kernel: unregistered handle or bad argument");
        return EINVAL;
    }
    if (!iface_by(Src::KernelIfl, *idx)) return ENOENT;
    return accept(Src::KernelIfl, *idx, who, elm_tag, h);
}

int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t pass, uint32_t idx,
                                           const char *name, uint8_t who, uint8_t req,
                                           uint32_t elm_tag) {
    (void)pass;
    (void)name;
    Handle *x = handle_of(h);
    if (!x || !x->ifd_fn || req != kReqCode || elm_tag == 0) {
        violation("async_rtslib_ifdsm_get_by_index_kernel: unregistered handle or bad argument");
        return EINVAL;
    }
    if (!iface_by(Src::KernelIfd, idx)) return ENOENT;
    return accept(Src::KernelIfd, idx, who, elm_tag, h);
}

void rtslib_msg_free(rtslib_handle *h, void *msg) {
    auto *s = reinterpret_cast<MsgSlot *>(msg);  // the message is the slot's first member
    bool ours = false;
    for (auto &p : g_msgs)
        if (p.get() == s) ours = true;
    if (!ours || !s->live) {
        violation("rtslib_msg_free: a message not handed out, or freed twice");
        return;
    }
    if (s->owner != h) violation("rtslib_msg_free: message freed on another handle");
    s->live = false;
    world().st.msg_live--;
    g_free_msgs.push_back(s);
}

// ---- Forwarding-engine library -----------------------------------------------------

libstats_session *libstats_create(libstats_session_cfg *cfg) {
    if (!cfg || !cfg->sc_ifl_cb || !evlib::from_context(cfg->sc_ev_ctx)) {
        violation("libstats_create: no configuration, no reply callback or unknown event context");
        return nullptr;
    }
    if (g_session.created) {
        violation("libstats_create: a second session");
        return nullptr;
    }
    g_session.cfg = *cfg;
    g_session.created = true;
    return reinterpret_cast<libstats_session *>(&g_session);
}

int libstats_connect(libstats_session *sess) {
    if (!known_session(sess)) {
        violation("libstats_connect: unknown session");
        return EINVAL;
    }
    g_session.connected = true;
    evlib::set_timer(world().loop, status_event,
                     reinterpret_cast<void *>(intptr_t(LIBSTATS_STATUS_CONNECTED)),
                     from_ns(now_ns() + kConnectDelayNs), evlib::cons_time(0, 0));
    return 0;
}

int libstats_disconnect(libstats_session *sess) {
    // Shutdown disconnects whatever start-up left in sess_cfg, also when no
    // session was made: refused, as the real library refuses it, but no misuse.
    if (!sess) return EINVAL;
    if (!known_session(sess) || !g_session.connected) {
        violation("libstats_disconnect: unknown or unconnected session");
        return EINVAL;
    }
    g_session.connected = false;
    if (g_session.cfg.sc_status_cb) {
        LibCall lc;
        g_session.cfg.sc_status_cb(sess, LIBSTATS_STATUS_DISCONNECTED);
    }
    return 0;
}

static int pfed_ifl(libstats_session *sess, uint32_t *idx, uint8_t who, uint8_t req, uint32_t tag,
                    const char *what) {
    if (!known_session(sess) || !g_session.connected || !idx || req != kReqCode || tag == 0) {
        violation("%s: unknown or unconnected session, or bad argument", what);
        return EINVAL;
    }
    if (!iface_by(Src::PfedIfl, *idx)) return ENOENT;
    return accept(Src::PfedIfl, *idx, who, tag, nullptr);
}

int libstats_rtslib_async_iflsm_get_by_index(libstats_session *sess, uint32_t pass, uint32_t *idx,
                                             uint8_t who, uint8_t req, int zero, uint32_t elm_tag) {
    (void)pass;
    if (zero != 0) violation("libstats_rtslib_async_iflsm_get_by_index: argument %d", zero);
    return pfed_ifl(sess, idx, who, req, elm_tag, "libstats_rtslib_async_iflsm_get_by_index");
}

int libstats_rtslib_async_iflsm_get_by_index_subtype(libstats_session *sess, uint32_t pass,
                                                     uint32_t *idx, uint8_t who, uint8_t req,
                                                     uint32_t elm_tag, uint8_t subtype) {
    (void)pass;
    (void)subtype;
    return pfed_ifl(sess, idx, who, req, elm_tag, "libstats_rtslib_async_iflsm_get_by_index_subtype");
}

int libstats_async_iflsetsm_get_by_index(libstats_session *sess, uint32_t pass, uint32_t elm_tag,
                                         uint32_t *idx, int zero, uint32_t pass2, uint8_t who,
                                         uint8_t req) {
    (void)pass;
    (void)pass2;
    if (!known_session(sess) || !g_session.connected || !g_session.cfg.sc_iflset_cb || !idx ||
        zero != 0 || req != kReqCode || elm_tag == 0) {
        violation("libstats_async_iflsetsm_get_by_index: unknown session or bad argument");
        return EINVAL;
    }
    if (!iface_by(Src::PfedIflset, *idx)) return ENOENT;
    return accept(Src::PfedIflset, *idx, who, elm_tag, nullptr);
}

}  // extern "C"

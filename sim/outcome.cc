// tarvo-sim: the outcome model (see outcome.h). Its queue holds, for every
// request the library must still hold, the interface group it is queued in,
// its state, its start time on the up-time clock and its collection bit.
// Within an interface group key order is tag order, and a record is issued
// its tag from a counter when it is queued (a moved copy too, as a new
// record), so the members of a group are kept in the order they were queued. Every library activity (a request, a reply, a sweep, a
// take-down, the clear) opens a frame; its prediction is written when the
// model has what it needs, and at the frame's end every request it touched
// is compared.
#include "outcome.h"

#include "elements.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>

#include "model.h"

namespace sim::outcome {

namespace {

constexpr int kFallback[] = {-20001, -20000, 45};
constexpr int32_t kInvalidRc = 22;
constexpr int32_t kExpirySeconds = 9;  // expired when the whole seconds of its age exceed this
constexpr uint8_t kDispatched = 1, kWaiting = 5;
constexpr uint8_t kSyncWho = 1;
constexpr uint8_t kSubstituteWho = 2;
constexpr uint8_t kReqCode = 4;
constexpr int32_t kRetired = 3;

constexpr size_t kFirstLogBytes = 128;  // room for the tokens of a whole reply or sweep
constexpr size_t kKeptBlocks = 4096;    // blocks of that room kept for reuse

// The blocks of the logs' first room, kept for reuse: a log is made and
// dropped for nearly every request, in runs of a whole reply's followers,
// and the block given back last is the one at hand (malloc keeps only a
// few of a size at hand). Given back to the heap at the end of the run.
struct LogBlocks {
    std::vector<char *> v;
    LogBlocks() = default;
    LogBlocks(const LogBlocks &) = delete;
    LogBlocks &operator=(const LogBlocks &) = delete;
    ~LogBlocks() {
        for (char *p : v) ::operator delete(p);
    }
};
LogBlocks g_log_blocks;

char *take_room(size_t bytes) {
    if (bytes == kFirstLogBytes && !g_log_blocks.v.empty()) {
        char *p = g_log_blocks.v.back();
        g_log_blocks.v.pop_back();
        return p;
    }
    return static_cast<char *>(::operator new(bytes));
}
void give_room(char *p, size_t bytes) {
    if (bytes == kFirstLogBytes && g_log_blocks.v.size() < kKeptBlocks) g_log_blocks.v.push_back(p);
    else ::operator delete(p);
}

// A log as text, to render it.
using Log = std::string;

// The two logs of a request, kept only until they are compared, each as
// byte codes: a token's letter, or one of the codes below followed by its
// numbers (LEB128, signed ones zigzagged; a call's arguments, the most
// frequent token, in 32-bit words as the machine stores them, which is as
// quick to write as to compare). One encoding per token, so two
// logs are equal exactly when their texts are; the text is rendered only to
// report a difference.
//
// The two are kept as one stream: the bytes both sides have written alike,
// then what the side ahead has written beyond them. A byte of the side
// behind is compared with the stream where it falls instead of being kept,
// so that logs that agree cost one string; at the first difference both
// logs are written out in full (a split, kept beside the tracks) and
// followed apart from then on, to be reported whole.
enum class Side : uint8_t { None,
                            Pred,
                            Seen };
// The stream's bytes, in a block of the track's own (its room in the track).
struct Logs {
    char *p = nullptr;    // the common part, then the leading side's bytes
    uint32_t size = 0;    // bytes in p
    uint32_t common = 0;  // bytes of p that both sides have written
};
struct Split {
    Log pred, seen;
};
enum Code : char { kCodeRc = 1,
                   kCodeStats,
                   kCodeNoRecord,
                   kCodeMove,
                   kCodeEnd,
                   kCodeArgs,
                   kCodeTimeout,
                   kCodeSave,
                   kCodeLeak,
                   kCodeFetch };
constexpr uint32_t kNoSlot = UINT32_MAX;
constexpr size_t kKeptMembers = 2;  // an empty group keeps room for this many

// What the model keeps of a request it follows, in one cache line: a
// served request's track is met long after it was last touched.
struct alignas(64) Track {
    Logs logs;               // first: a run of tokens touches only these
    uint8_t room = 0;        // the block of logs.p holds kFirstLogBytes << (room - 1) bytes; 0: none
    Side lead = Side::None;  // the side whose bytes lie beyond logs.common
    bool split : 1 = false;  // the logs differ: each is kept in full in the split table
    bool held : 1 = false;   // the request has logs now
    bool queued : 1 = false;
    bool bit : 1 = false;  // MIB_STATS_COLLECT as the model predicts it
    bool ifd : 1 = false;
    bool moved : 1 = false;  // a copy queued by a move
    uint8_t state = 0;
    uint8_t stats_kind = 0;  // the first argument of snmp_save_stats
    uint8_t stats_flag = 0;  // the host's word: its logical-interface callback counts its calls there
    uint8_t who = 0;
    Timeout timeout = Timeout::Default;
    uint64_t group = 0;
    snmp_timeval start{};
    snmp_timeval first_start{};  // its start before any move
    uint32_t seq = 0;            // when it was queued: its place in its group
    uint32_t iface = 0;
    uint32_t idx = 0;  // the element's kernel index
    int32_t ifindex = 0;
};
static_assert(sizeof(Track) == 64, "a track fills one cache line");

size_t room_bytes(const Track &t) { return t.room == 0 ? 0 : kFirstLogBytes << (t.room - 1); }
void free_room(Track &t) {
    if (t.logs.p) give_room(t.logs.p, room_bytes(t));
    t.logs = Logs{};
    t.room = 0;
}

using Mark = OutcomeMark;

// The tracks: a mark for every request, a live track only while the model
// follows the request (from its issue until it is compared and not queued),
// so that memory follows the outstanding requests and not the whole run.
struct Tracks {
    static constexpr uint32_t kChunkBits = 12;
    std::vector<Request> *req = nullptr;  // the marks: in the host's records of the requests
    static constexpr uint32_t kChunk = 1u << kChunkBits;
    // A chunk gives its tracks' blocks back with it.
    struct Drop {
        void operator()(Track *c) const {
            for (uint32_t i = 0; i < kChunk; ++i)
                if (c[i].logs.p) ::operator delete(c[i].logs.p);
            delete[] c;
        }
    };
    std::vector<std::unique_ptr<Track[], Drop>> chunks;  // a track stays where it is while others are added
    uint32_t count = 0;
    std::vector<uint32_t> free;
    Mark &mark(uint32_t r) const { return (*req)[r].mark; }
    Track &at(uint32_t slot) { return chunks[slot >> kChunkBits][slot & ((1u << kChunkBits) - 1)]; }
    Track &operator[](uint32_t r) { return at(mark(r).live); }
    size_t size() const { return req->size(); }
    bool is_live(uint32_t r) const { return r < req->size() && mark(r).live != kNoSlot; }
    Track &make(uint32_t r) {
        Mark &m = mark(r);
        if (m.live == kNoSlot) {
            if (free.empty()) {
                if ((count >> kChunkBits) == chunks.size()) chunks.emplace_back(new Track[kChunk]);
                m.live = count++;
            } else {
                m.live = free.back();
                free.pop_back();
                at(m.live) = Track{};
            }
        }
        return at(m.live);
    }
    void release(uint32_t r) {
        Mark &m = mark(r);
        if (m.live == kNoSlot) return;
        free.push_back(m.live);
        m.live = kNoSlot;
    }
};

// One interface group: its members in key order (each queued after the
// last, so appended at the end) and how many of them are dispatched.
struct Group {
    // A member: its place in the group, its request, and its track's slot
    // (to reach the track before the request's record).
    struct Member {
        uint64_t seq;
        uint32_t req;
        uint32_t slot;
    };
    std::vector<Member> m;
    uint32_t dispatched = 0;
    std::vector<Member>::iterator find(uint64_t seq) {
        return std::lower_bound(m.begin(), m.end(), Member{seq, 0, 0},
                                [](const Member &a, const Member &b) { return a.seq < b.seq; });
    }
};

// The model's queue: a group for every interface that stands for its key
// (each kind's interfaces have consecutive indices), kept for the whole run
// so that a group emptied and filled again costs no memory of its own, and
// the interfaces in key order to walk the queue as the library orders it.
struct Queue {
    std::vector<Group> groups;    // by interface
    std::vector<uint64_t> keys;   // the groups' keys in key order
    std::vector<uint32_t> order;  // the interface of each key
    size_t filled = 0;            // groups with members
    bool empty() const { return filled == 0; }
    // The group of key, or null when nothing is queued in it.
    Group *find(uint64_t key) {
        const uint32_t i = iface_of_group(key);
        return i < groups.size() && !groups[i].m.empty() ? &groups[i] : nullptr;
    }
    // The place in key order of the first group with members at or after pos.
    size_t next_filled(size_t pos) const {
        while (pos < order.size() && groups[order[pos]].m.empty()) ++pos;
        return pos;
    }
    // The place in key order of the first key at or above key.
    size_t lower_bound(uint64_t key) const { return size_t(std::ranges::lower_bound(keys, key) - keys.begin()); }
};

// A library activity: what it is, and the requests it touched, compared at
// its end. The stack keeps its frames' lists to use them again.
struct Frame {
    EndKind kind;
    uint32_t number;  // the request issued, reply serial, sweep or take-down number
    uint64_t ordinal;
    std::vector<uint32_t> touched;
};
struct Frames {
    std::vector<Frame> f;
    size_t depth = 0;
    bool empty() const { return depth == 0; }
    Frame &back() { return f[depth - 1]; }
    void push(EndKind k, uint32_t number, uint64_t ordinal) {
        if (depth == f.size()) f.emplace_back();
        Frame &t = f[depth++];
        t.kind = k;
        t.number = number;
        t.ordinal = ordinal;
        t.touched.clear();
    }
    // The top frame leaves the stack; it stays valid until the next push.
    Frame &pop() { return f[--depth]; }
};

// The reply being handled: what its prediction needs at its end.
struct ReplyState {
    bool serves = false;
    uint32_t e = 0;  // the served element's request
    uint64_t group = 0;
    uint32_t serial = 0;
    uint8_t who = 0;
    bool record = true;
    bool clear = false;  // the leader's clearing passed on to the followers
};

enum Cov : int {
    kCovKernel,
    kCovPfed,
    kCovSync,
    kCovRiding,
    kCovFallback20001,
    kCovFallback20000,
    kCovFallback45,
    kCovError,
    kCovSyncError,
    kCovInvalid,
    kCovUnsent,
    kCovReplyOwn,
    kCovReplyLate,
    kCovReplyRemoved,
    kCovReplyRemovedIfd,
    kCovReplyRemovedIflset,
    kCovReplyBehind,
    kCovReplyNothing,
    kCovReplyDuplicate,
    kCovReplySubstitute,
    kCovReplyKernelNull,
    kCovReplyErrId,
    kCovReplyNoCredits,
    kCovStaleReply,
    kCovStaleExpiry,
    kCovStaleTakeDown,
    kCovPendingOn,
    kCovPendingOff,
    kCovCleanupOn,
    kCovCleanupOff,
    kCovCompleteIfl,
    kCovCompleteIfd,
    kCovTimeoutDefault,
    kCovTimeoutIgnore,
    kCovTimeoutHost,
    kCovMoveCopy,
    kCovMoveWaiting,
    kCovMoveInPlace,
    kCovMoveAlreadyThere,
    kCovMoveNotAllowed,
    kCovMovedExpired,
    kCovMovedStartMatters,
    kCovTakeDown40,
    kCovTakeDownWide,
    kCovTakeDown32,
    kCovWrap,
    kCovExpiredAt10,
    kCovKeptAt9,
    kCovCleared,
    kCovCount
};

// The coverage table, each row keyed by its behaviour's name (the report
// and the coverage check go by the table, never by a row's position).
struct CovInfo {
    Cov id;
    const char *what;
    bool required;
};
constexpr CovInfo kCov[] = {
    {kCovKernel, "road: sent to the kernel", true},
    {kCovPfed, "road: sent to PFED", true},
    {kCovSync, "road: synchronous fetch for identity 1", true},
    {kCovRiding, "road: rode on a dispatched member's fetch", true},
    {kCovFallback20001, "road: fallback code -20001, then a synchronous fetch", true},
    {kCovFallback20000, "road: fallback code -20000, then a synchronous fetch", true},
    {kCovFallback45, "road: fallback code 45, then a synchronous fetch", true},
    {kCovError, "road: other error code of a source", true},
    {kCovSyncError, "road: a synchronous fetch that failed", true},
    {kCovInvalid, "road: invalid arguments (result 22)", true},
    {kCovUnsent, "road: interface set queued without a request (identity 1)", true},
    {kCovReplyOwn, "reply: served its own request", true},
    {kCovReplyLate, "reply: late, its request expired, served its interface's others", true},
    {kCovReplyRemoved, "reply: for a logical interface's element since removed (taken down or moved)", true},
    {kCovReplyRemovedIfd, "reply: for a physical interface's element since removed", true},
    {kCovReplyRemovedIflset, "reply: for an interface set's element since removed", true},
    {kCovReplyBehind, "reply: served an element with members before it in key order", true},
    {kCovReplyNothing, "reply: for a tag that names nothing (nothing queued)", true},
    {kCovReplyDuplicate, "reply: a duplicate answer", true},
    {kCovReplySubstitute, "reply: PFED without a record (substitute)", true},
    {kCovReplyKernelNull, "reply: the kernel's null message", true},
    {kCovReplyErrId, "reply: with err_id", true},
    {kCovReplyNoCredits, "reply: out of transfer credits", true},
    {kCovStaleReply, "stale: the validation hook rejects a reply's element", true},
    {kCovStaleExpiry, "stale: the validation hook rejects an expired element", true},
    {kCovStaleTakeDown, "stale: the validation hook rejects an element at a take-down", false},
    {kCovPendingOn, "switch call_stats_cb_for_pend_asp_reqs on: a reply with followers", true},
    {kCovPendingOff, "switch call_stats_cb_for_pend_asp_reqs off: a reply with followers", true},
    {kCovCleanupOn, "switch cleanup_pend_asp_reqs_on_timeout on: a dispatched element expired", true},
    {kCovCleanupOff, "switch cleanup_pend_asp_reqs_on_timeout off: a dispatched element expired", true},
    {kCovCompleteIfl, "completion: default_stats_complete_fn", true},
    {kCovCompleteIfd, "completion: default_ifd_stats_complete_fn", true},
    {kCovTimeoutDefault, "timeout: default_timeout_cb_fn", true},
    {kCovTimeoutIgnore, "timeout: ignore_timeout_cb_fn", true},
    {kCovTimeoutHost, "timeout: the daemon's own timeout function", true},
    {kCovMoveCopy, "move: a copy waits for the walker's new request (not answered at once)", true},
    {kCovMoveWaiting, "move: a waiting member (state 5) moved on", true},
    {kCovMoveInPlace, "move: updated in place (the new request answered at once)", true},
    {kCovMoveAlreadyThere, "move: skipped, already waiting for the next interface", false},
    {kCovMoveNotAllowed, "move: the new request answered at once, updating not allowed", true},
    {kCovMovedExpired, "move: a moved copy expired", true},
    {kCovMovedStartMatters, "move: a moved copy kept at a sweep that its start before the move would have expired", true},
    {kCovTakeDown40, "take-down: one interface (40-bit prefix)", true},
    {kCovTakeDownWide, "take-down: a 36-bit prefix (not a whole byte: 16 interfaces)", true},
    {kCovTakeDown32, "take-down: a 32-bit prefix (256 interfaces)", true},
    {kCovWrap, "expiry across the wrap of the up-time clock's 32-bit seconds", true},
    {kCovExpiredAt10, "expiry: an element exactly 10 whole seconds old", true},
    {kCovKeptAt9, "expiry: an element 9 s and some microseconds old kept", true},
    {kCovCleared, "cleared at the drain", false},
};
constexpr bool every_row_once() {
    for (int i = 0; i < kCovCount; ++i) {
        int n = 0;
        for (const CovInfo &c : kCov) n += c.id == i ? 1 : 0;
        if (n != 1) return false;
    }
    return std::size(kCov) == size_t(kCovCount);
}
static_assert(every_row_once(), "each behaviour has one row of the coverage table");

struct State {
    Tracks t;
    Queue queue;
    uint64_t seq = 0;
    Frames frames;
    uint64_t ordinal = 0;
    ReplyState reply;
    // Answers of the sources during the request being issued.
    bool sent = false, synced = false;
    int32_t send_code = 0, sync_rc = 0;
    uint32_t sync_serial = 0;
    IssueFacts facts{};
    std::vector<uint32_t> issuing;
    bool pending_cb = false, cleanup = false;
    std::array<uint64_t, kCovCount> cov{};
    std::array<uint64_t, model::kCheckCount> compared{};
    uint32_t takedowns = 0;
    uint64_t replies_seen = 0;                  // --inject end-told-early
    std::vector<uint64_t> dirty;                // groups the open activities touched
    std::unordered_map<uint32_t, Split> split;  // by request: logs that differ, each in full
    uint64_t hidden = 0;                        // --inject member-hidden
    uint32_t last_req = kNoRequest;             // the request whose logs were used last
    Track *last = nullptr;
    bool queue_checks = true;
    int64_t sweep_due = 0, sweep_interval = 0;  // what the event library handed the sweep
};
State g;

// One side's log of a request: where its tokens go.
struct Out {
    Track &t;
    uint32_t req;
    Side side;
};

// Adds bytes to the stream; a log that outgrows its block takes one of
// twice the room (the first one holds a whole reply's or sweep's tokens).
void append(Track &t, const char *b, size_t n) {
    const size_t need = size_t(t.logs.size) + n;
    if (need > room_bytes(t)) {
        size_t room = t.room == 0 ? kFirstLogBytes : room_bytes(t);
        auto shift = uint8_t(t.room == 0 ? 1 : t.room);
        while (room < need) {
            room *= 2;
            ++shift;
        }
        char *p = take_room(room);
        if (t.logs.size != 0) std::memcpy(p, t.logs.p, t.logs.size);
        if (t.logs.p) give_room(t.logs.p, room_bytes(t));
        t.logs.p = p;
        t.room = shift;
    }
    std::memcpy(t.logs.p + t.logs.size, b, n);
    t.logs.size = uint32_t(need);
}

// The logs as each side wrote them, while they agree.
Log side_log(const Track &t, Side side) {
    return Log(t.logs.p ? t.logs.p : "", side == t.lead ? t.logs.size : t.logs.common);
}

// The logs differ: both are written out in full, and each side's bytes go
// to its own from then on.
Log &split_off(const Out &o) {
    Track &t = o.t;
    Split &sp = g.split[o.req];
    sp.pred = side_log(t, Side::Pred);
    sp.seen = side_log(t, Side::Seen);
    t.split = true;
    t.logs.size = t.logs.common = 0;
    t.lead = Side::None;
    return o.side == Side::Pred ? sp.pred : sp.seen;
}

// Bytes of one side: kept when that side leads (or neither does), compared
// where they fall when the other leads.
void write(const Out &o, const char *b, size_t n) {
    Track &t = o.t;
    if (t.split) {
        Split &sp = g.split[o.req];
        (o.side == Side::Pred ? sp.pred : sp.seen).append(b, n);
        return;
    }
    if (t.lead != o.side && t.lead != Side::None) {
        const size_t m = std::min(n, size_t(t.logs.size - t.logs.common));
        if (std::memcmp(t.logs.p + t.logs.common, b, m) != 0) {
            split_off(o).append(b, n);
            return;
        }
        t.logs.common += uint32_t(m);
        if (m == n) {
            if (t.logs.common == t.logs.size) t.lead = Side::None;
            return;
        }
        b += m;
        n -= m;
    }
    append(t, b, n);
    t.lead = o.side;
}

// A token is built in a buffer of its own and written to its side's log at
// once; a log that outgrows the string's own room takes enough for a whole
// run of tokens at the first step.
struct Put {
    Out out;
    char b[64];
    size_t n = 0;
    explicit Put(Out o) : out(o) {}
    Put(const Put &) = delete;
    Put &operator=(const Put &) = delete;
    ~Put() { write(out, b, n); }
    void push_back(char c) { b[n++] = c; }
    void word(uint32_t v) {
        std::memcpy(b + n, &v, sizeof v);
        n += sizeof v;
    }
};

void put_u(Put &log, uint64_t v) {
    do {
        auto b = uint8_t(v & 0x7f);
        v >>= 7;
        if (v != 0) b |= 0x80;
        log.push_back(char(b));
    } while (v != 0);
}

void put_rc(Out into, int32_t rc) {
    Put log{into};
    log.push_back(kCodeRc);
    const int64_t v = rc;
    put_u(log, (uint64_t(v) << 1) ^ uint64_t(v >> 63));
}

void put_stats(Out into, bool record, uint64_t serial, uint8_t who) {
    Put log{into};
    log.push_back(record ? kCodeStats : kCodeNoRecord);
    if (record) put_u(log, serial);
    log.push_back(char(who));
}

void put_move(Out into, uint32_t iface) {
    Put log{into};
    log.push_back(kCodeMove);
    put_u(log, iface);
}

void put_end(Out into, EndKind k, uint32_t n) {
    Put log{into};
    log.push_back(kCodeEnd);
    log.push_back(char(k));
    put_u(log, n);
}

uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
int64_t unzigzag(uint64_t z) { return int64_t(z >> 1) ^ -int64_t(z & 1); }

// snmp_save_stats: its statistics kind and ifIndex, and (for an element the
// library holds) the start time and the time it is handed.
void put_save(Out into, uint32_t kind, int32_t ifindex, bool times, snmp_timeval start, snmp_timeval now) {
    Put log{into};
    log.push_back(kCodeSave);
    put_u(log, kind);
    put_u(log, zigzag(ifindex));
    log.push_back(char(times ? 1 : 0));
    if (!times) return;
    put_u(log, uint32_t(start.tv_sec));
    put_u(log, zigzag(start.tv_usec));
    put_u(log, uint32_t(now.tv_sec));
    put_u(log, zigzag(now.tv_usec));
}

// A possible-leak report: the index and ifIndex it names.
void put_leak(Out into, uint32_t idx, uint32_t ifindex) {
    Put log{into};
    log.push_back(kCodeLeak);
    put_u(log, idx);
    put_u(log, ifindex);
}

// A fetch asked of a source: K kernel, P PFED, Y synchronous; the index and
// who it was asked with.
void put_fetch(Out into, char source, uint32_t idx, uint8_t who) {
    Put log{into};
    log.push_back(kCodeFetch);
    log.push_back(source);
    put_u(log, idx);
    log.push_back(char(who));
}

void put_timeout(Out into, bool own_context, int64_t due_ns, int64_t interval_ns) {
    Put log{into};
    log.push_back(kCodeTimeout);
    log.push_back(char(own_context ? 1 : 0));
    put_u(log, zigzag(due_ns));
    put_u(log, zigzag(interval_ns));
}

// Every argument of a call into the host and the element's fields at that
// moment (the fields only for an element the library holds or has just
// retired; a request answered at once is compared by its road).
void put_args(Out into, const CallArgs &a) {
    Put log{into};
    log.push_back(kCodeArgs);
    log.push_back(a.slot);
    log.push_back(char(a.who));
    log.push_back(char(a.code));
    log.push_back(char(a.fields ? 1 : 0));
    log.word(a.index);
    if (!a.fields) return;
    log.word(a.idx);
    log.word(uint32_t(a.ifindex));
    log.word(uint32_t(a.state));
    log.word(uint32_t(a.start.tv_sec));
    log.word(uint32_t(a.start.tv_usec));
    log.push_back(char(a.stats_flag));
}

uint32_t get_word(const Log &log, size_t &i) {
    uint32_t v = 0;
    if (i + sizeof v <= log.size()) std::memcpy(&v, log.data() + i, sizeof v);
    i += sizeof v;
    return v;
}

uint64_t get_u(const Log &log, size_t &i) {
    uint64_t v = 0;
    for (unsigned shift = 0; i < log.size(); shift += 7) {
        const auto b = uint8_t(log[i++]);
        v |= uint64_t(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
    }
    return v;
}

const char *end_prefix(EndKind k) {
    switch (k) {
    case EndKind::Reply: return "|R#";
    case EndKind::Expiry: return "|X#";
    case EndKind::TakeDown: return "|D#";
    case EndKind::Clear: return "|C";
    default: return "|?";
    }
}

const char *slot_name(char slot) {
    switch (slot) {
    case 's': return "stats_cb(&";
    case 'S': return "ifd_stats_cb(";
    case 'c': return "complete_fn(&";
    case 'C': return "ifd_complete_fn(";
    case 'h': return "validate_cb_fn(&";
    case 'H': return "validate_ifds_cb_fn(";
    default: return "?(";
    }
}

// A call's arguments as text: the call, then the element's fields.
void render_args(const Log &log, size_t &i, std::string &out) {
    auto byte = [&]() { return i < log.size() ? uint8_t(log[i++]) : uint8_t(0); };
    const char slot = char(byte());
    const unsigned who = byte(), code = byte();
    const bool fields = byte() != 0;
    const uint64_t index = get_word(log, i);
    out.append("[").append(slot_name(slot)).append(std::to_string(index));
    out.append(", who ").append(std::to_string(who)).append(", req ").append(std::to_string(code)).append(")");
    if (fields) {
        const uint64_t idx = get_word(log, i);
        const int64_t ifindex = int32_t(get_word(log, i)), state = int32_t(get_word(log, i));
        const uint64_t sec = get_word(log, i);
        const int64_t usec = int32_t(get_word(log, i));
        char b[160];
        std::snprintf(b, sizeof b, " idx %" PRIu64 " ifIndex %" PRId64 " state %" PRId64 " start %" PRIu64 ".%06" PRId64 " stats_flag %u",
                      idx, ifindex, state, sec, usec, unsigned(byte()));
        out.append(b);
    }
    out.append("]");
}

void render_save(const Log &log, size_t &i, std::string &out) {
    const uint64_t kind = get_u(log, i);
    const int64_t ifindex = unzigzag(get_u(log, i));
    char b[200];
    int n = std::snprintf(b, sizeof b, "v[snmp_save_stats(%" PRIu64 ", &%" PRId64, kind, ifindex);
    if (i < log.size() && log[i++] != 0) {
        const uint64_t ss = get_u(log, i);
        const int64_t su = unzigzag(get_u(log, i));
        const uint64_t ns = get_u(log, i);
        const int64_t nu = unzigzag(get_u(log, i));
        n += std::snprintf(b + n, sizeof b - size_t(n), ", start %" PRIu64 ".%06" PRId64 ", now %" PRIu64 ".%06" PRId64, ss, su, ns, nu);
    }
    std::snprintf(b + n, sizeof b - size_t(n), ")]");
    out.append(b);
}

void render_timeout(const Log &log, size_t &i, std::string &out) {
    const bool own = i < log.size() && log[i++] != 0;
    const int64_t due = unzigzag(get_u(log, i)), interval = unzigzag(get_u(log, i));
    char b[160];
    std::snprintf(b, sizeof b, "[timeout_fn(%s, due %" PRId64 " ns, interval %" PRId64 " ns)]",
                  own ? "the daemon's context" : "another context", due, interval);
    out.append(b);
}

// One token of a log as text, from i on; i is left after it.
void render_token(const Log &log, size_t &i, std::string &out) {
    const char code = log[i++];
    switch (code) {
    case kCodeRc: {
        out.append("rc").append(std::to_string(unzigzag(get_u(log, i))));
        break;
    }
    case kCodeStats:
    case kCodeNoRecord:
        if (code == kCodeStats) out.append("s").append(std::to_string(get_u(log, i)));
        else out.append("n");
        out.append("/").append(std::to_string(i < log.size() ? unsigned(uint8_t(log[i++])) : 0u));
        break;
    case kCodeMove: out.append("m").append(std::to_string(get_u(log, i))); break;
    case kCodeEnd: {
        const auto k = EndKind(i < log.size() ? log[i++] : 0);
        const uint64_t n = get_u(log, i);
        out.append(end_prefix(k));
        if (k == EndKind::Reply || k == EndKind::Expiry || k == EndKind::TakeDown) out.append(std::to_string(n));
        break;
    }
    case kCodeArgs: render_args(log, i, out); break;
    case kCodeTimeout: render_timeout(log, i, out); break;
    case kCodeSave: render_save(log, i, out); break;
    case kCodeLeak: {
        const uint64_t idx = get_u(log, i);
        const uint64_t ifindex = get_u(log, i);
        out.append("l[idx ").append(std::to_string(idx)).append(", ifIndex ").append(std::to_string(ifindex)).append("]");
        break;
    }
    case kCodeFetch: {
        const char source = i < log.size() ? log[i++] : '?';
        const uint64_t idx = get_u(log, i);
        const unsigned who = i < log.size() ? uint8_t(log[i++]) : 0u;
        out.push_back(source);
        out.append("[").append(std::to_string(idx)).append(", who ").append(std::to_string(who)).append("]");
        break;
    }
    default: out.push_back(code);
    }
}

// A log's tokens, each as text.
std::vector<std::string> tokens(const Log &log) {
    std::vector<std::string> out;
    for (size_t i = 0; i < log.size();) {
        out.emplace_back();
        render_token(log, i, out.back());
    }
    return out;
}

// Where two logs first differ: the token of each there (or "nothing").
std::string first_difference(const Log &pred, const Log &seen) {
    const std::vector<std::string> p = tokens(pred), s = tokens(seen);
    size_t k = 0;
    while (k < p.size() && k < s.size() && p[k] == s[k]) ++k;
    return "at step " + std::to_string(k + 1) + " predicted " + (k < p.size() ? p[k] : "nothing") + ", seen " +
           (k < s.size() ? s[k] : "nothing");
}

// A log as text: its tokens separated by spaces.
std::string render(const Log &log) {
    std::string out;
    for (size_t i = 0; i < log.size();) {
        if (!out.empty()) out.push_back(' ');
        render_token(log, i, out);
    }
    return out;
}

void release_logs(uint32_t req, Track &r) {
    if (!r.held) return;
    if (&r == g.last) g.last_req = kNoRequest;
    // The block goes back at once: a track is kept for every request the
    // model follows at once, a block only while it has logs.
    free_room(r);
    r.lead = Side::None;
    if (r.split) g.split.erase(req);
    r.split = false;
    r.held = false;
}

// A log is kept in the live track (a late token makes the track live
// again). Tokens come in runs for one request: the last one's logs are at
// hand.
Track &logs_for(uint32_t req) {
    if (req != g.last_req) {
        Track &r = g.t.make(req);
        r.held = true;
        g.last = &r;
        g.last_req = req;
    }
    return *g.last;
}
Out pred_log(uint32_t req) { return Out{logs_for(req), req, Side::Pred}; }
Out seen_log(uint32_t req) { return Out{logs_for(req), req, Side::Seen}; }

// The model follows the request no further.
void release_track(uint32_t req) {
    if (!g.t.is_live(req)) return;
    release_logs(req, g.t[req]);
    g.t.release(req);
}
void pred(uint32_t req, char token) {
    Put log{pred_log(req)};
    log.push_back(token);
}

// What differs between the kinds in the calls the library makes into the
// host: the callback slots (a logical-interface or interface-set callback
// takes a pointer to a copy of the 32-bit index, a physical-interface one
// the low 16 bits by value) and the who of a call without a reply.
struct KindCalls {
    char stats, complete, validate;
    uint8_t no_reply_who;
    uint32_t index_mask;
};
constexpr KindCalls kKindCalls[2] = {
    {'s', 'c', 'h', kSubstituteWho, 0xffffffffu},  // logical interfaces and interface sets
    {'S', 'C', 'H', 0, 0xffffu},                   // physical interfaces
};
const KindCalls &calls_of(const Track &r) { return kKindCalls[r.ifd ? 1 : 0]; }

// The predicted arguments of a call of slot on request req's element, in
// state (the element's other fields as the model keeps them).
CallArgs pred_args(uint32_t req, char slot, uint8_t who, int32_t state) {
    const Track &r = g.t[req];
    const bool by_value = slot == 'S' || slot == 'C' || slot == 'H';
    return CallArgs{slot, who, kReqCode, by_value ? (r.idx & 0xffffu) : r.idx, true, r.idx, r.ifindex, state,
                    r.start, r.stats_flag};
}

// snmp_save_stats for an element the library holds: its start time and now.
void pred_save(uint32_t req) {
    const Track &r = g.t[req];
    put_save(pred_log(req), r.stats_kind, r.ifindex, true, r.start, uptime_now());
}

void pred_call(uint32_t req, char slot, uint8_t who, int32_t state) {
    put_args(pred_log(req), pred_args(req, slot, who, state));
}

// A statistics callback of the element's kind; the host's logical-interface
// callback counts its calls in the element's stats_flag.
void pred_stats_call(uint32_t req, bool record, uint64_t serial, uint8_t who, int32_t state) {
    Track &r = g.t[req];
    put_stats(pred_log(req), record, serial, who);
    pred_call(req, calls_of(r).stats, who, state);
    if (!r.ifd) r.stats_flag++;
}

void touch(uint32_t req) {
    if (g.frames.empty()) return;
    std::vector<uint32_t> &t = g.frames.back().touched;
    if (t.empty() || t.back() != req) t.push_back(req);
}


uint64_t group_of_iface(uint32_t iface) {
    const Iface &f = world().ifaces[iface];
    return (uint64_t(f.kind == Kind::Ifd ? 1 : 0) << 32) | f.idx;
}

// A group of the queue, or null when nothing is queued in it.
Group *find_group(uint64_t group) { return g.queue.find(group); }

void enqueue(uint32_t req) {
    Track &r = g.t[req];
    g.dirty.push_back(r.group);
    r.queued = true;
    r.seq = uint32_t(++g.seq);
    Group &grp = g.queue.groups[iface_of_group(r.group)];
    if (grp.m.empty()) g.queue.filled++;
    grp.m.push_back(Group::Member{r.seq, req, g.t.mark(req).live});
    if (r.state == kDispatched) grp.dispatched++;
}

void dequeue(uint32_t req) {
    Track &r = g.t[req];
    g.dirty.push_back(r.group);
    r.queued = false;
    Group *grp = find_group(r.group);
    if (!grp) return;
    auto m = grp->find(r.seq);
    if (m == grp->m.end() || m->req != req) return;
    grp->m.erase(m);
    if (r.state == kDispatched) grp->dispatched--;
    if (grp->m.empty()) {
        // An emptied group starts again from nothing dispatched; one that
        // grew large gives its memory back.
        grp->dispatched = 0;
        if (grp->m.capacity() > kKeptMembers) std::vector<Group::Member>().swap(grp->m);
        g.queue.filled--;
    }
}

// The request's statistics callback runs: a collector clears its bit unless
// the dice keep it.
void callback_clears(uint32_t req) {
    Track &r = g.t[req];
    if (r.bit && !collect_kept(req)) r.bit = false;
}

// The request ends in the current frame: resumed unless collection is still
// on (a timeout then reports a possible leak), and freed.
void predict_end(uint32_t req, bool timeout) {
    Track &r = g.t[req];
    if (!r.bit) pred(req, 'r');
    else if (timeout) put_leak(pred_log(req), r.idx, uint32_t(r.ifindex));
    const Frame &f = g.frames.back();
    put_end(pred_log(req), f.kind, f.number);
    Mark &m = g.t.mark(req);
    m.pred_ended = true;
    m.pred_end = f.kind;
    touch(req);
}

bool rides(uint64_t group) {
    const Group *grp = find_group(group);
    return grp && grp->dispatched > 0;
}

void push(EndKind k, uint32_t number) { g.frames.push(k, number, ++g.ordinal); }

// With the model's checks off (--model-checks off, to measure what they
// cost) only the frames are kept: the dice draw from their ordinals, so the
// run is the same one.
bool off() { return !world().cfg.model_checks; }
void pop_only() { g.frames.pop(); }

const char *check_label(model::CheckId id) {
    switch (id) {
    case model::kEndsDirect: return "answered at once";
    case model::kEndsReply: return "ended by a reply";
    case model::kEndsExpiry: return "expired";
    case model::kEndsTakeDown: return "taken down";
    case model::kEndsClear: return "cleared";
    default: return "still queued";
    }
}

// The check a difference fails: the end the model predicts; a request that
// the model keeps queued and that ended (or that is still queued at the end
// of the run) fails the "still queued" one.
model::CheckId check_for(const Mark &r) {
    switch (r.pred_end) {
    case EndKind::Direct: return model::kEndsDirect;
    case EndKind::Reply: return model::kEndsReply;
    case EndKind::Expiry: return model::kEndsExpiry;
    case EndKind::TakeDown: return model::kEndsTakeDown;
    case EndKind::Clear: return model::kEndsClear;
    default: return model::kEndsQueued;
    }
}

// Compares one request's two logs once both are complete (or the run ends).
void compare(uint32_t req, bool final) {
    Mark &r = g.t.mark(req);
    if (r.compared) return;
    if (!final && !r.pred_ended && !r.seen_ended) return;
    r.compared = r.pred_ended || r.seen_ended || final;
    const model::CheckId id = check_for(r);
    g.compared[size_t(id)]++;
    const Track *held = r.live != kNoSlot && g.t[req].held ? &g.t[req] : nullptr;
    if (held && (held->split || held->lead != Side::None)) {
        const World &w = world();
        const Track &l = *held;
        Log pred, seen;
        if (l.split) {
            const Split &sp = g.split[req];
            pred = sp.pred;
            seen = sp.seen;
        } else {
            pred = side_log(l, Side::Pred);
            seen = side_log(l, Side::Seen);
        }
        model::fail(id, req, "%s (%s): %s; predicted '%s'; seen '%s'", w.ifaces[w.req[req].iface].name.c_str(),
                    check_label(id), first_difference(pred, seen).c_str(), render(pred).c_str(),
                    render(seen).c_str());
    }
    // The model follows it no further unless it keeps it queued.
    if (r.live == kNoSlot) return;
    if (g.t[req].queued) release_logs(req, g.t[req]);
    else release_track(req);
}

// ---- The queue as the library holds it ----------------------------------------------------

// An element met by a walk of the library's queue.
struct Walked {
    uint32_t req;  // kNoRequest: no live element of the host's
    int32_t state;
    snmp_timeval start;
    uint32_t idx;
    int32_t ifindex;
};
std::vector<Walked> g_walked;

int walk_collect(asq_elm *e, asq_elm *) {
    const auto *se = reinterpret_cast<const SimElm *>(e);
    const World &w = world();
    const bool ours = elm_is_live(e) && se->magic == kElmMagic && se->req < w.req.size() && w.req[se->req].elm == e;
    g_walked.push_back(Walked{ours ? se->req : kNoRequest, e->state, e->start_time, e->idx, e->ifIndex});
    return 0;
}

// Walks the library's queue through its public walk with a match that
// selects nothing: one interface group (from a search key of its kind and
// index), or the whole queue.
void walk_library(const uint64_t *group) {
    g_walked.clear();
    World &w = world();
    CheckerCall cc;
    const bool was = w.checking;
    w.checking = true;
    if (group) {
        asq_elm ref{};
        ref.asq_key[0] = uint8_t(*group >> 32);
        for (int b = 0; b < 4; ++b) ref.asq_key[1 + b] = uint8_t(*group >> (24 - 8 * b));
        for_matching_asq_elements_do(&ref, ASQ_IFGROUP_PREFIX_BITS, walk_collect, nullptr, nullptr);
    } else {
        for_matching_asq_elements_do(nullptr, 0, walk_collect, nullptr, nullptr);
    }
    w.checking = was;
}

std::string frame_label(const Frame &f) {
    switch (f.kind) {
    case EndKind::Direct: return "a request";
    case EndKind::Reply: return "reply #" + std::to_string(f.number);
    case EndKind::Expiry: return "sweep #" + std::to_string(f.number);
    case EndKind::TakeDown: return "take-down #" + std::to_string(f.number);
    case EndKind::Clear: return "the drain's clear";
    default: return "an activity";
    }
}

std::string walked_name(size_t w) {
    if (w >= g_walked.size()) return "nothing";
    if (g_walked[w].req == kNoRequest) return "an element of no request";
    return "request #" + std::to_string(g_walked[w].req);
}

void extra_member(const Frame &f, size_t w);

// The model keeps request req queued.
bool kept_queued(uint32_t req) { return req != kNoRequest && g.t.is_live(req) && g.t[req].queued; }

// Compares what the walk met, from w on, with the model's members of one
// group; false (the failure told) at the first difference.
bool same_members(const Frame &f, size_t &w, std::span<const Group::Member> members) {
    for (size_t j = 0; j < members.size(); ++j, ++w) {
        const uint32_t want = members[j].req;
        const Track &r = g.t[want];
        if (w < g_walked.size() && g_walked[w].req != want && !kept_queued(g_walked[w].req)) {
            extra_member(f, w);  // one the model does not keep, where it expects want
            return false;
        }
        if (w >= g_walked.size() || g_walked[w].req != want) {
            model::fail(model::kQueueGroups, want,
                        "after %s the model keeps it queued for %s, and the library's queue holds %s in its place",
                        frame_label(f).c_str(), world().ifaces[r.iface].name.c_str(), walked_name(w).c_str());
            return false;
        }
        const Walked &e = g_walked[w];
        if (e.state != r.state || e.start.tv_sec != r.start.tv_sec || e.start.tv_usec != r.start.tv_usec ||
            e.idx != r.idx || e.ifindex != r.ifindex) {
            model::fail(model::kQueueGroups, want,
                        "after %s queued with state %d, start %u.%06d, idx %u, ifIndex %d; predicted state %d, "
                        "start %u.%06d, idx %u, ifIndex %d",
                        frame_label(f).c_str(), e.state, uint32_t(e.start.tv_sec), e.start.tv_usec, e.idx, e.ifindex,
                        r.state, uint32_t(r.start.tv_sec), r.start.tv_usec, r.idx, r.ifindex);
            return false;
        }
    }
    return true;
}

void extra_member(const Frame &f, size_t w) {
    const uint32_t req = g_walked[w].req;
    model::fail(model::kQueueGroups, req == kNoRequest ? model::kNoRequest : req,
                "after %s the library's queue holds %s, which the model does not keep queued there",
                frame_label(f).c_str(), req == kNoRequest ? "an element of no request" : "it");
}

// After an activity: every interface group it touched (a sweep or the
// clear: the whole queue) holds exactly what the model keeps there. A group
// no activity touched cannot have changed without a callback or a free the
// host would see; the whole queue is compared at every sweep.
void compare_queue(const Frame &f) {
    if (f.kind == EndKind::Expiry || f.kind == EndKind::Clear) {
        walk_library(nullptr);
        size_t w = 0;
        bool same = true;
        for (size_t pos = g.queue.next_filled(0); same && pos < g.queue.order.size();
             pos = g.queue.next_filled(pos + 1))
            same = same_members(f, w, g.queue.groups[g.queue.order[pos]].m);
        if (same && w < g_walked.size()) extra_member(f, w);
        g.dirty.clear();
        return;
    }
    if (f.kind == EndKind::Direct) {
        // A request changes its own element only: its fields are read where
        // the host sees them, in the element (the library's queue holding it
        // is proved when the next reply, sweep or take-down compares its
        // group in full).
        g.dirty.clear();
        const uint32_t req = f.number;
        if (!g.t.is_live(req)) return;  // answered at once, as predicted
        const Track &r = g.t[req];
        const asq_elm *e = world().req[req].elm;
        if (!r.queued && !e) return;
        g_walked.clear();
        if (e) g_walked.push_back(Walked{req, e->state, e->start_time, e->idx, e->ifIndex});
        size_t w = 0;
        const Group::Member one{r.seq, req, g.t.mark(req).live};
        if (same_members(f, w, std::span(&one, r.queued ? 1 : 0)) && w < g_walked.size()) extra_member(f, w);
        return;
    }
    std::sort(g.dirty.begin(), g.dirty.end());
    g.dirty.erase(std::unique(g.dirty.begin(), g.dirty.end()), g.dirty.end());
    for (const uint64_t grp : g.dirty) {
        walk_library(&grp);
        size_t w = 0;
        const Group *members = find_group(grp);
        const std::span<const Group::Member> kept = members ? members->m : std::span<const Group::Member>();
        if (same_members(f, w, kept) && w < g_walked.size()) extra_member(f, w);
    }
    g.dirty.clear();
}

void pop() {
    const Frame &f = g.frames.pop();
    for (uint32_t req : f.touched) compare(req, false);
    if (g.frames.empty() && g.queue_checks) compare_queue(f);
}


// The age test of the sweep: whole seconds in signed 32-bit arithmetic, with
// a microsecond borrow, expired above 9.
bool expired(const snmp_timeval &now, const snmp_timeval &start, bool &wrapped, int32_t *age_s = nullptr) {
    auto s = int32_t(uint32_t(now.tv_sec) - uint32_t(start.tv_sec));
    const int32_t us = now.tv_usec - start.tv_usec;
    if (us < 0) s -= 1;
    wrapped = start.tv_sec > now.tv_sec;
    if (age_s) *age_s = s;
    return s > kExpirySeconds;
}

// ---- Requests ---------------------------------------------------------------------------

// What differs between the request entry points, one row each: how a
// request that rides is left, which refusals fall back to a synchronous
// fetch, which source takes it, the statistics kind it leaves in the element
// (a physical interface 1, ae 2; a logical one 3, ae 4; an interface set
// keeps the daemon's 3) and the calls of an answer at once.
struct RequestRules {
    uint8_t rider_state;
    bool fallback_2000x, fallback_45;  // -20001 and -20000; 45
    bool kernel_always, kernel_unless_full, pfed_only;
    uint8_t stats_kind, ae_stats_kind;
    bool direct_stats, direct_save, save_first;  // an answer at once: callback, snmp_save_stats, which first
};
constexpr RequestRules kIfdRules{kWaiting, false, true, true, false, false, 1, 2, true, true, false};
constexpr RequestRules kIflRules{kWaiting, true, true, false, true, false, 3, 4, true, true, true};
constexpr RequestRules kIfl2Rules{kDispatched, true, true, false, true, false, 3, 4, false, true, true};
constexpr RequestRules kIflsetRules{kDispatched, false, false, false, false, true, 3, 3, false, false, false};
const RequestRules &rules() {
    switch (g.facts.kind) {
    case Kind::Ifd: return kIfdRules;
    case Kind::Ifl: return g.facts.second_form ? kIfl2Rules : kIflRules;
    case Kind::Iflset: break;
    }
    return kIflsetRules;
}

// The synchronous completion of a request answered at once (rc its result,
// serial its record or 0).
void predict_direct_completion(uint32_t req, int32_t rc, uint32_t serial) {
    const Track &r = g.t[req];
    const RequestRules &k = rules();
    // Answered at once: the call's own arguments, not the element's fields.
    CallArgs a = pred_args(req, calls_of(r).stats, r.who, 0);
    a.fields = false;
    const bool save = k.direct_save && rc == 0;
    if (save && k.save_first) put_save(pred_log(req), r.stats_kind, r.ifindex, false, {}, {});
    if (k.direct_stats) {
        put_stats(pred_log(req), serial != 0, serial, r.who);
        put_args(pred_log(req), a);
    }
    if (save && !k.save_first) put_save(pred_log(req), r.stats_kind, r.ifindex, false, {}, {});
}

// A synchronous fetch as the library makes it: its answer from the source.
int32_t predict_sync(uint32_t req, uint32_t &serial) {
    put_fetch(pred_log(req), 'Y', g.t[req].idx, g.t[req].who);
    serial = g.synced && g.sync_rc == 0 ? g.sync_serial : 0;
    if (g.synced && g.sync_rc != 0) g.cov[kCovSyncError]++;
    return g.synced ? g.sync_rc : 0;
}

void count_fallback(int32_t code) {
    if (code == kFallback[0]) g.cov[kCovFallback20001]++;
    else if (code == kFallback[1]) g.cov[kCovFallback20000]++;
    else g.cov[kCovFallback45]++;
}

// A request that is sent: the source's answer decides between dispatched,
// a fallback to a synchronous fetch and a failure.
void predict_sent(uint32_t req, bool kernel, bool &queued, int32_t &rc, uint32_t &serial) {
    put_fetch(pred_log(req), kernel ? 'K' : 'P', g.t[req].idx, g.t[req].who);
    g.cov[kernel ? kCovKernel : kCovPfed]++;
    const int32_t code = g.sent ? g.send_code : 0;
    if (code == 0) {
        queued = true;
        g.t[req].state = kDispatched;
        return;
    }
    const bool fallback = code == kFallback[2] ? rules().fallback_45
                                               : rules().fallback_2000x &&
                                                     std::ranges::find(kFallback, code) != std::end(kFallback);
    if (fallback) {
        count_fallback(code);
        rc = predict_sync(req, serial);
    } else {
        g.cov[kCovError]++;
        rc = code;
    }
}

// The road of a request: synchronous, riding, sent, or (an interface set
// that no source can take) queued without a request.
void predict_road(uint32_t req, bool &queued, int32_t &rc, uint32_t &serial) {
    Track &r = g.t[req];
    const bool full = world().cfg.pfed_full;
    const RequestRules &k = rules();
    if (k.pfed_only && (r.who == kSyncWho || !full)) {
        queued = true;
        r.state = kDispatched;
        if (r.who == kSyncWho) g.cov[kCovUnsent]++;
        return;
    }
    if (r.who == kSyncWho) {
        g.cov[kCovSync]++;
        rc = predict_sync(req, serial);
        return;
    }
    if (rides(r.group)) {
        g.cov[kCovRiding]++;
        queued = true;
        r.state = k.rider_state;
        return;
    }
    predict_sent(req, k.kernel_always || (k.kernel_unless_full && !full), queued, rc, serial);
}

}  // namespace

void init() {
    g = State{};
    g.t.req = &world().req;
    // A group for every interface that stands for its key, in key order.
    const World &w = world();
    g.queue.groups.resize(w.ifaces.size());
    for (uint32_t i = 0; i < w.ifaces.size(); ++i)
        if (iface_of_group(group_of_iface(i)) == i) g.queue.order.push_back(i);
    std::ranges::sort(g.queue.order, {}, [](uint32_t i) { return group_of_iface(i); });
    for (uint32_t i : g.queue.order) g.queue.keys.push_back(group_of_iface(i));
}

void issue_begin(uint32_t req, const IssueFacts &f) {
    if (off()) {
        g.issuing.push_back(req);
        push(EndKind::Direct, req);
        return;
    }
    const Request &q = world().req[req];
    Track &r = g.t.make(req);
    r.iface = q.iface;
    r.group = group_of_iface(q.iface);
    r.ifindex = world().ifaces[q.iface].ifIndex;
    const Iface &f0 = world().ifaces[q.iface];
    r.idx = f0.idx;
    // The statistics kind the request leaves in the element: its row of the
    // request table.
    g.facts = f;
    r.stats_kind = f0.ae ? rules().ae_stats_kind : rules().stats_kind;
    r.who = q.who;
    r.bit = q.collect;
    r.timeout = f.timeout;
    r.ifd = f.kind == Kind::Ifd;
    g.dirty.push_back(r.group);
    g.sent = g.synced = false;
    g.issuing.push_back(req);
    push(EndKind::Direct, req);
}

uint32_t issuing() { return g.issuing.empty() ? kNoRequest : g.issuing.back(); }

void source_sent(bool kernel, uint32_t idx, uint8_t who, int32_t code) {
    if (g.issuing.empty() || off()) return;
    put_fetch(seen_log(g.issuing.back()), kernel ? 'K' : 'P', idx, who);
    touch(g.issuing.back());
    if (g.sent) return;
    g.sent = true;
    g.send_code = code;
}

void source_sync(uint32_t idx, uint8_t who, int32_t rc, uint32_t serial) {
    if (g.issuing.empty() || off()) return;
    put_fetch(seen_log(g.issuing.back()), 'Y', idx, who);
    touch(g.issuing.back());
    if (g.synced) return;
    g.synced = true;
    g.sync_rc = rc;
    g.sync_serial = serial;
}

void issue_end(uint32_t req, int32_t rc_seen, bool queued_seen) {
    if (off()) {
        g.issuing.pop_back();
        pop_only();
        return;
    }
    Track &r = g.t[req];
    bool queued = false;
    int32_t rc = 0;
    uint32_t serial = 0;
    if (g.facts.invalid) {
        g.cov[kCovInvalid]++;
        rc = kInvalidRc;
    } else {
        predict_road(req, queued, rc, serial);
    }
    if (queued) {
        r.start = uptime_now();
        r.first_start = r.start;
        if (!(inject() == Inject::MemberHidden && ++g.hidden == 1000)) enqueue(req);
    } else {
        if (!g.facts.invalid) predict_direct_completion(req, rc, serial);
        put_rc(pred_log(req), rc);
        g.t.mark(req).pred_ended = true;
        g.t.mark(req).pred_end = EndKind::Direct;
    }
    // Queued or answered at once: only an answer at once writes its result,
    // so a queued request costs no log until something happens to it.
    if (!queued_seen) put_rc(seen_log(req), rc_seen);
    if (!queued_seen) {
        g.t.mark(req).seen_ended = true;
        g.t.mark(req).seen_kind = EndKind::Direct;
    }
    touch(req);
    g.issuing.pop_back();
    pop();
}

void not_issued(uint32_t req) {
    if (off()) return;
    if (req >= g.t.size()) return;
    g.t.mark(req).compared = true;
    release_track(req);
}

// ---- Replies -----------------------------------------------------------------------------

namespace {

// The coverage row of a reply for a removed element, by the group's kind.
Cov removed_row(uint64_t group) {
    if ((group >> 32) == 1) return kCovReplyRemovedIfd;
    const uint32_t i = iface_of_group(group);
    return i != UINT32_MAX && world().ifaces[i].kind == Kind::Iflset ? kCovReplyRemovedIflset : kCovReplyRemoved;
}

// Which element a reply serves: the one its tag names while that one is
// queued in the reply's group, else the group's first; none when nothing is
// queued or the hook calls the element stale.
bool served_element(uint64_t group, uint32_t sender, uint8_t who, uint32_t &e) {
    // The reply meets the group's tracks one after another, each long
    // untouched: they are asked for together before the first is needed.
    const Group *grp = find_group(group);
    if (grp)
        for (const Group::Member &m : grp->m) __builtin_prefetch(&g.t.at(m.slot), 1);
    // The sender may be long gone: what is kept of it is its mark and the
    // host's record of its interface.
    const bool sender_queued = g.t.is_live(sender) && g.t[sender].queued;
    const uint64_t sender_group = group_of_iface(world().req[sender].iface);
    const EndKind sender_end = g.t.mark(sender).pred_end;
    if (inject() == Inject::EndToldEarly && ++g.replies_seen == 1000 && !g.queue.empty())  // a wrong event: this reply serves another group
        seen_end(g.queue.groups[g.queue.order[g.queue.next_filled(0)]].m.back().req);
    if (sender_queued && sender_group == group) {
        g.cov[kCovReplyOwn]++;
        e = sender;
    } else {
        if (sender_end == EndKind::Expiry) g.cov[kCovReplyLate]++;
        else if (sender_end == EndKind::TakeDown || sender_group != group) g.cov[removed_row(group)]++;
        if (!grp) {
            g.cov[kCovReplyNothing]++;
            return false;
        }
        e = grp->m.front().req;
    }
    pred_call(e, calls_of(g.t[e]).validate, who, g.t[e].state);
    touch(e);
    if (stale_answer(e)) {
        g.cov[kCovStaleReply]++;
        return false;
    }
    return true;
}

// A statistics callback with the reply, on an element in state.
void pred_stats(uint32_t req, const ReplyState &rs, int32_t state) {
    pred_stats_call(req, rs.record, rs.serial, rs.who, state);
}

// A served element leaves the queue and goes to its completion function, in
// the group's state.
void predict_served(uint32_t req, const ReplyState &rs, int32_t state) {
    Track &r = g.t[req];
    dequeue(req);
    pred_call(req, calls_of(r).complete, rs.who, state);
    g.cov[r.ifd ? kCovCompleteIfd : kCovCompleteIfl]++;
    predict_end(req, false);
}

}  // namespace

void reply_begin(uint32_t serial, uint64_t group, uint32_t sender, uint8_t who, Fate fate, bool duplicate,
                 bool iflset) {
    push(EndKind::Reply, serial);
    if (off()) return;
    g.dirty.push_back(group);
    g.reply = ReplyState{};
    if (duplicate) g.cov[kCovReplyDuplicate]++;
    if (fate == Fate::KernelNull) {
        g.cov[kCovReplyKernelNull]++;
        return;
    }
    if (fate == Fate::NoCredits) {
        g.cov[kCovReplyNoCredits]++;
        return;
    }
    if (fate == Fate::Substitute) g.cov[kCovReplySubstitute]++;
    if (fate == Fate::ErrId) g.cov[kCovReplyErrId]++;
    uint32_t e = 0;
    const uint8_t reply_who = fate == Fate::Substitute || iflset ? kSubstituteWho : who;
    if (sender >= g.t.size() || !served_element(group, sender, reply_who, e)) return;
    ReplyState &rs = g.reply;
    rs.serves = true;
    rs.e = e;
    rs.group = group;
    rs.serial = fate == Fate::Substitute ? 0 : serial;
    rs.who = reply_who;
    rs.record = true;
    // The served element's callback comes first, after the record is saved.
    pred_save(e);
    pred_stats(e, rs, g.t[e].state);
    const bool before = g.t[e].bit;
    callback_clears(e);
    rs.clear = before && !g.t[e].bit;
    touch(e);
}

void reply_end() {
    if (off()) return pop_only();
    ReplyState &rs = g.reply;
    if (rs.serves) {
        // The members left in the group after the served element's callback
        // (a walker may have moved some on) are its followers.
        std::vector<uint32_t> followers;
        if (const Group *grp = find_group(rs.group)) {
            for (const Group::Member &m : grp->m)
                if (m.req != rs.e) followers.push_back(m.req);
            if (grp->m.front().req != rs.e) g.cov[kCovReplyBehind]++;
        }
        if (!followers.empty()) g.cov[g.pending_cb ? kCovPendingOn : kCovPendingOff]++;
        // Every follower takes the leader's state before it is completed (a
        // physical interface's before its own statistics callback), and with
        // the callbacks of followers on, the leader's stats_flag before that.
        const int32_t group_state = g.t[rs.e].state;
        for (uint32_t f : followers) {
            Track &x = g.t[f];
            if (rs.clear) x.bit = false;
            if (g.pending_cb) {
                x.stats_flag = g.t[rs.e].stats_flag;
                pred_stats(f, rs, x.ifd ? group_state : x.state);
                callback_clears(f);
            }
            x.state = uint8_t(group_state);
            predict_served(f, rs, group_state);
        }
        predict_served(rs.e, rs, group_state);
    }
    g.reply = ReplyState{};
    pop();
}

void update_begin(uint32_t served, uint32_t new_req, bool new_queued, uint32_t next_iface, bool allow) {
    if (off()) return;
    (void)new_req;
    if (!g.t.is_live(served)) return;  // the model does not hold it: its own check tells
    const Track &e = g.t[served];
    const Group *grp = find_group(e.group);
    if (!grp) return;
    std::vector<uint32_t> members;
    for (const Group::Member &m : grp->m) members.push_back(m.req);
    const Iface &next = world().ifaces[next_iface];
    for (uint32_t m : members) {
        if (m == served) continue;
        Track &r = g.t[m];
        if (new_queued) {
            if (r.ifindex == next.ifIndex) {
                g.cov[kCovMoveAlreadyThere]++;
                continue;
            }
            dequeue(m);
            put_move(pred_log(m), next_iface);
            r.iface = next_iface;
            r.ifindex = next.ifIndex;
            r.idx = next.idx;
            r.group = group_of_iface(next_iface);
            r.ifd = next.kind == Kind::Ifd;
            r.start = uptime_now();
            r.moved = true;
            enqueue(m);
            g.cov[kCovMoveCopy]++;
            if (r.state == kWaiting) g.cov[kCovMoveWaiting]++;
        } else if (allow) {
            pred(m, 'u');
            r.ifindex = next.ifIndex;
            g.cov[kCovMoveInPlace]++;
        } else {
            g.cov[kCovMoveNotAllowed]++;
        }
        touch(m);
    }
}

// ---- Expiry, take-downs and the clear ---------------------------------------------------------

namespace {

// Hands a retired element over: the validation hook, the statistics callback
// when its timeout function is the default one, then the timeout function.
void predict_retired(uint32_t req, uint8_t old_state, bool in_sweep) {
    Track &r = g.t[req];
    dequeue(req);
    r.state = kRetired;
    const KindCalls &k = calls_of(r);
    pred_call(req, k.validate, k.no_reply_who, kRetired);
    const bool valid = !stale_answer(req);
    if (!valid && in_sweep) g.cov[kCovStaleExpiry]++;
    if (in_sweep && r.moved) g.cov[kCovMovedExpired]++;
    if (valid && r.timeout == Timeout::Default) {
        if (in_sweep && old_state == kDispatched) pred_save(req);
        pred_stats_call(req, false, 0, k.no_reply_who, kRetired);
        callback_clears(req);
    }
    if (r.timeout == Timeout::Ignore) {
        pred_stats_call(req, false, 0, 0, kRetired);
        callback_clears(req);
    }
    // The daemon's own function gets the sweep's context, due time and
    // interval, or the clear's two zero times.
    if (r.timeout == Timeout::Host) put_timeout(pred_log(req), true, in_sweep ? g.sweep_due : 0, in_sweep ? g.sweep_interval : 0);
    g.cov[r.timeout == Timeout::Ignore ? kCovTimeoutIgnore : r.timeout == Timeout::Host ? kCovTimeoutHost
                                                                                        : kCovTimeoutDefault]++;
    predict_end(req, true);
}

// The first queued request after (group, seq) in key order, or false.
bool next_after(uint64_t group, uint64_t seq, uint64_t &ng, uint64_t &ns) {
    Queue &q = g.queue;
    size_t pos = q.lower_bound(group);
    if (pos < q.keys.size() && q.keys[pos] == group) {
        Group &grp = q.groups[q.order[pos]];
        auto m = grp.find(seq + 1);
        if (m != grp.m.end()) {
            ng = group;
            ns = m->seq;
            return true;
        }
        ++pos;
    }
    pos = q.next_filled(pos);
    if (pos == q.order.size()) return false;
    ng = q.keys[pos];
    ns = q.groups[q.order[pos]].m.front().seq;
    return true;
}

// An expired dispatched element with the cleanup switch on takes the waiting
// members of its group with it, before itself.
void predict_cleanup(uint32_t e) {
    const Group *grp = find_group(g.t[e].group);
    if (!grp) return;
    std::vector<uint32_t> members;
    for (const Group::Member &m : grp->m) members.push_back(m.req);
    for (uint32_t m : members)
        if (m != e && g.t[m].state == kWaiting) predict_retired(m, kWaiting, true);
}

}  // namespace

void sweep_begin(uint32_t number, int64_t due_ns, int64_t interval_ns) {
    push(EndKind::Expiry, number);
    if (off()) return;
    g.sweep_due = due_ns;
    g.sweep_interval = interval_ns;
    if (g.queue.empty()) return;
    const snmp_timeval now = uptime_now();
    const size_t first = g.queue.next_filled(0);
    uint64_t grp = g.queue.keys[first];
    uint64_t seq = g.queue.groups[g.queue.order[first]].m.front().seq;
    for (bool more = true; more;) {
        const uint32_t req = find_group(grp)->find(seq)->req;
        Track &r = g.t[req];
        bool wrapped = false;
        if (r.moved && !expired(now, r.start, wrapped) && expired(now, r.first_start, wrapped))
            g.cov[kCovMovedStartMatters]++;
        int32_t age = 0;
        const bool due = expired(now, r.start, wrapped, &age);
        if (age == kExpirySeconds + 1) g.cov[kCovExpiredAt10]++;
        if (age == kExpirySeconds) g.cov[kCovKeptAt9]++;
        if (due) {
            if (wrapped) g.cov[kCovWrap]++;
            const uint8_t old = r.state;
            if (old == kDispatched) g.cov[g.cleanup ? kCovCleanupOn : kCovCleanupOff]++;
            if (old == kDispatched && g.cleanup) predict_cleanup(req);
            predict_retired(req, old, true);
        }
        more = next_after(grp, seq, grp, seq);
    }
}

void sweep_end() { off() ? pop_only() : pop(); }

void takedown_begin(uint32_t ref, unsigned prefix_bits) {
    push(EndKind::TakeDown, ++g.takedowns);
    if (off()) return;
    g.cov[prefix_bits >= 40 ? kCovTakeDown40 : prefix_bits % 8 != 0 ? kCovTakeDownWide
                                                                    : kCovTakeDown32]++;
    const uint64_t grp = group_of_iface(world().req[ref].iface);
    const unsigned shift = 40 - std::min(prefix_bits, 40u);
    const uint64_t lo = grp >> shift << shift, hi = lo + (uint64_t(1) << shift);
    std::vector<uint32_t> members;
    for (size_t pos = g.queue.lower_bound(lo); pos < g.queue.keys.size() && g.queue.keys[pos] < hi; ++pos)
        for (const Group::Member &m : g.queue.groups[g.queue.order[pos]].m) members.push_back(m.req);
    for (uint32_t m : members) {
        // The bulk walk validates elements of both kinds with validate_cb_fn.
        pred_call(m, kKindCalls[0].validate, kSubstituteWho, g.t[m].state);
        touch(m);
        if (stale_answer(m)) {
            g.cov[kCovStaleTakeDown]++;
            continue;
        }
        dequeue(m);
        predict_end(m, false);
    }
}

void takedown_end() { off() ? pop_only() : pop(); }

void clear_begin() {
    push(EndKind::Clear, 0);
    if (off()) return;
    std::vector<uint32_t> all;
    for (uint32_t i : g.queue.order)
        for (const Group::Member &m : g.queue.groups[i].m) all.push_back(m.req);
    for (uint32_t m : all) {
        g.cov[kCovCleared]++;
        predict_retired(m, g.t[m].state, false);
    }
}

void clear_end() { off() ? pop_only() : pop(); }

void switches(bool pending_cb, bool cleanup) {
    g.pending_cb = pending_cb;
    g.cleanup = cleanup;
}

// ---- What the host saw -----------------------------------------------------------------------

void seen(uint32_t req, char token) {
    if (off() || req >= g.t.size()) return;
    Put log{seen_log(req)};
    log.push_back(token);
    touch(req);
}

void seen_moved(uint32_t req, uint32_t iface) {
    if (off() || req >= g.t.size()) return;
    put_move(seen_log(req), iface);
    touch(req);
}

CallArgs args_seen(char slot, uint8_t who, uint8_t code, uint32_t index, const asq_elm *elm, uint32_t req) {
    CallArgs a{slot, who, code, index, req != issuing(), 0, 0, 0, {}, 0};
    if (a.fields) {
        a.idx = elm->idx;
        a.ifindex = elm->ifIndex;
        a.state = elm->state;
        a.start = elm->start_time;
        a.stats_flag = elm->stats_flag;
    }
    return a;
}

void seen_stats(uint32_t req, bool has_record, uint64_t serial, const CallArgs &a) {
    if (off() || req >= g.t.size()) return;
    const Out log = seen_log(req);
    put_stats(log, has_record, serial, a.who);
    put_args(log, a);
    touch(req);
}

void seen_call(uint32_t req, const CallArgs &a) {
    if (off() || req >= g.t.size()) return;
    put_args(seen_log(req), a);
    touch(req);
}

void seen_save(uint32_t req, uint32_t kind, int32_t ifindex, snmp_timeval start, snmp_timeval now) {
    if (off() || req >= g.t.size()) return;
    const bool times = req != issuing();
    put_save(seen_log(req), kind, ifindex, times, times ? start : snmp_timeval{}, times ? now : snmp_timeval{});
    touch(req);
}

void seen_leak(uint32_t req, uint32_t idx, uint32_t ifindex) {
    if (off() || req >= g.t.size()) return;
    put_leak(seen_log(req), idx, ifindex);
    touch(req);
}

void seen_timeout(uint32_t req, bool own_context, int64_t due_ns, int64_t interval_ns) {
    if (off() || req >= g.t.size()) return;
    put_timeout(seen_log(req), own_context, due_ns, interval_ns);
    touch(req);
}

void seen_end(uint32_t req) {
    if (off() || req >= g.t.size() || g.frames.empty()) return;
    const Frame &f = g.frames.back();
    put_end(seen_log(req), f.kind, f.number);
    touch(req);
    g.t.mark(req).seen_ended = true;
    g.t.mark(req).seen_kind = f.kind;
}

// ---- Dice ------------------------------------------------------------------------------------

namespace {

bool dice(Fault f, uint32_t req) {
    const World &w = world();
    const double rate = w.cfg.rate[f];
    if (rate <= 0) return false;
    uint64_t x = w.cfg.seed ^ (uint64_t(f) << 56) ^ (uint64_t(req) * 0x9e3779b97f4a7c15ull) ^
                 ((g.frames.empty() ? 0 : g.frames.back().ordinal) * 0xc2b2ae3d27d4eb4full);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return double(x >> 11) * 0x1.0p-53 < rate;
}

}  // namespace

bool stale_answer(uint32_t req) { return dice(kStale, req); }
bool collect_kept(uint32_t req) { return dice(kCollectKept, req); }

// ---- The end -----------------------------------------------------------------------------------

void at_end(bool coverage_required) {
    if (off()) {
        for (int id = model::kEndsDirect; id <= model::kEndsQueued; ++id)
            model::mutable_results()[size_t(id)].detail = "not compared: --model-checks off";
        model::mutable_results()[model::kQueueGroups].detail = "not compared: --model-checks off";
        model::mutable_results()[model::kCoverage].detail = "not counted: --model-checks off";
        return;
    }
    for (uint32_t i = 0; i < g.t.size(); ++i)
        if (!g.t.mark(i).compared && g.t.is_live(i) && g.t[i].held) compare(i, true);
    uint64_t missing = 0;
    for (const CovInfo &c : kCov)
        if (c.required && g.cov[size_t(c.id)] == 0) {
            missing++;
            if (coverage_required) model::fail(model::kCoverage, model::kNoRequest, "not reached: %s", c.what);
        }
    auto &res = model::mutable_results();
    for (int id = model::kEndsDirect; id <= model::kEndsQueued; ++id)
        res[size_t(id)].detail = std::to_string(g.compared[size_t(id)]) + " requests compared";
    res[model::kCoverage].detail = coverage_required ? "every behaviour reached"
                                                     : std::to_string(missing) +
                                                           " not reached, not required of this workload";
}

std::vector<CoverageRow> coverage() {
    std::vector<CoverageRow> rows;
    rows.reserve(kCovCount);
    for (const CovInfo &c : kCov) rows.push_back(CoverageRow{c.what, g.cov[size_t(c.id)], c.required});
    return rows;
}

}  // namespace sim::outcome

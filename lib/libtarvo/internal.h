// What the library's files share that is not exported: the library state, the
// internal queue operations, the trace and log helpers, the checks and the
// constants whose values callers see. Nothing here is visible outside
// libtarvo.so.1; the unit tests reach it by linking the library's objects.
// After the names every file uses, each group is headed by the file that
// defines it.
//
// Names. The exported names keep their areas' prefixes (asq_, stats_queue_,
// rtslib_async_, async_stat_, ...), and so do the internal operations that
// the library's callers know by name (asq_first, asq_next, asq_lookup,
// asq_update, asq_form_key, asq_form_key_from_index, asq_lookup_reply_elm,
// asq_serve_elm, asq_serve_ifd_elm, libwsnmp_ifd_stats_async_cb,
// async_stat_timer_handler). The library's own helpers beside them carry the
// prefix tq_ (functions) and TQ_ (macros), so that a name tells at once
// whether a host can call it. Constants and the state block live in the
// namespace tarvo.
#ifndef LIBTARVO_INTERNAL_H
#define LIBTARVO_INTERNAL_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "async_stats.h"
#include "platform/trace.h"

namespace tarvo {

// Trace flags.
constexpr uint32_t kTraceLifecycle = 7;  // start-up, registrations, replies, keys, counts
constexpr uint32_t kTraceRequest = 4;    // per request: dispatch, queue, serving, timeouts

// Request code carried by every statistics request; replies echo it.
constexpr uint8_t kReqCode = 4;

// `who` passed to callbacks called without a reply, by kind.
constexpr uint8_t kWhoNoReplyIfl = 2;
constexpr uint8_t kWhoNoReplyIfd = 0;

// Physical-interface callbacks receive the low 16 bits of the index.
constexpr uint32_t kIfdIndexMask = 0xffff;

// The library's own failures answer ENOMEM (the key tree cannot be set up)
// and EINVAL (a bad request or a failed session step), whose values the
// daemon knows as 12 and 22.
static_assert(ENOMEM == 12 && EINVAL == 22, "the daemon's error numbers");

}  // namespace tarvo

// An address as %p prints it.
inline const void *tq_vp(const void *p) { return p; }

// The low 32 bits of an address, for texts that print it with %x.
inline unsigned int tq_addr32(const void *p) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

// Writes one trace line at flag on the daemon's trace file. The trace file
// is asked first and the arguments are read after it: the call is opaque,
// so arguments read before it (where the order is the compiler's choice)
// must be kept across it in saved registers.
#define TQ_TRACE(flag, ...)                                      \
    do {                                                         \
        trace_file *const tq_trace_file_ = ppt_get_trace_file(); \
        daemon_trace(tq_trace_file_, (flag), 0, __VA_ARGS__);    \
    } while (0)

// ---- checks.cc -------------------------------------------------------------

namespace tarvo {

// The path that null-element checks name in their log line.
inline constexpr const char kSourcePath[] = "src/varno/lib/libtarvo/async_stats";

}  // namespace tarvo

// Checks that a callback was given an element; logs the failed check (with
// the line of the caller's check) and answers false when it was not.
bool tq_insist_elm(const void *elm, int line);

// Stops the process as the C library's assertion does, with its message
// ("<program>: <file>:<line>: <function>: Assertion `<expr>' failed.");
// nothing runs after it.
[[noreturn]] inline void tq_assert_failed(const char *expr, const char *file, unsigned int line,
                                          const char *function) {
    std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
                 file, line, function, expr);
    std::fflush(stderr);
    std::abort();
}

// The library's one assertion mechanism, in two strengths:
//  - TQ_CHECK stops the process in every build, naming the library's source
//    path and the given function: for the checks whose stop callers see
//    (a failed copy allocation);
//  - TQ_ASSERT states an invariant where it must hold and stops a debug build
//    when it does not; in an NDEBUG build the expression is not evaluated.
#define TQ_CHECK(expr, function) \
    ((expr) ? void(0) : tq_assert_failed(#expr, tarvo::kSourcePath, __LINE__, function))
#ifdef NDEBUG
#define TQ_ASSERT(expr) ((void)sizeof(!(expr)))
#else
#define TQ_ASSERT(expr) ((expr) ? void(0) : tq_assert_failed(#expr, __FILE__, __LINE__, __func__))
#endif

// ---- kinds.cc --------------------------------------------------------------

namespace tarvo {

// A callback of either kind (statistics callback, completion function or
// validation hook), compared by identity and called through tq_call.
using AnyCb = void (*)(void);
static_assert(sizeof(AnyCb) == sizeof(asq_stats_cb_fn) && sizeof(AnyCb) == sizeof(asq_ifd_stats_cb_fn),
              "callbacks of either kind are read as one");

// What a kind writes its own way, as printf formats written by TQ_TRACE_TEXT.
// Each slot's callers pass the arguments named here, whose conversions the
// kArgs constant beside it spells; a kind's format uses them all or a
// leading part of them. kinds.cc checks every format against its slot's
// conversions when it is compiled.
struct KindTexts {
    const char *kernel_null;       // kernel intake's name: a null kernel message (flag 7)
    const char *kernel_msg;        // name, reply index, error, async mode: a kernel message (flag 7)
    const char *stale_unanswered;  // idx, ifIndex, idx, the entry's low 32 bits
    const char *stale_reply;       // reply index, ifIndex, idx, entry
    const char *missing;           // tag as an address, the group's first (or null), its ifIndex (or 0), index
    const char *serving;           // ifIndex, idx, entry, wantsflag
    // The fan-out's (trace name, then the elements); null: the kind writes none.
    const char *other_leader = nullptr;    // name, leader: before a leader with another callback is called
    const char *follower_cb = nullptr;     // name, follower: its own callback asked for by the switch
    const char *serve_follower = nullptr;  // name, follower: about to be served
    const char *serve_leader = nullptr;    // name, leader: about to be served
    const char *restart;                   // name, first left, its successor, served, served's run done (0/1)
};

inline constexpr char kKernelNullArgs[] = "%s";
inline constexpr char kKernelMsgArgs[] = "%s%d%d%d";
inline constexpr char kStaleUnansweredArgs[] = "%u%d%u%x";
inline constexpr char kStaleReplyArgs[] = "%d%d%u%p";
inline constexpr char kMissingArgs[] = "%p%p%d%d";
inline constexpr char kServingArgs[] = "%d%u%p%x";
inline constexpr char kNamedElmArgs[] = "%s%p";
inline constexpr char kRestartArgs[] = "%s%p%p%p%d";

// True when the conversions of the printf format fmt, written plainly (no
// flags, width or precision: "%06ld" as "%ld"), are args or a leading part
// of it. For the compile-time checks of formats kept as data.
constexpr bool tq_conversions_lead(const char *fmt, const char *args) {
    auto is_any = [](char c, const char *set) {
        for (; *set != '\0'; ++set)
            if (*set == c) return true;
        return false;
    };
    size_t a = 0;
    for (size_t i = 0; fmt[i] != '\0'; ++i) {
        if (fmt[i] != '%') continue;
        if (fmt[++i] == '%') continue;
        while (is_any(fmt[i], "-+ #0123456789.")) ++i;
        if (args[a++] != '%') return false;
        while (is_any(fmt[i], "hlLqjzt"))
            if (args[a++] != fmt[i++]) return false;
        if (args[a++] != fmt[i]) return false;
    }
    return true;
}

// What differs by kind of object, in one record per kind: kIfl for logical
// interfaces and interface sets (ifd 0), kIfd for physical interfaces (ifd 1).
// The fan-out, the reply lookup, the kernel intakes, serving, the expiry
// hand-over, the clean-up, ignore_timeout_cb_fn and the move to the next
// interface read what they do differently from it; what they share they
// write once. Its differences are all data: how a callback of the kind is
// called is one shared call (tq_call) that reads index_by_value.
struct Kind {
    uint8_t ifd;  // key byte 0 of the kind's elements and replies
    // The element's callback slots, as byte offsets in asq_elm: its
    // statistics callback, the one the last reply called, its completion
    // function.
    size_t stats_cb_at;
    size_t called_cb_at;
    size_t complete_fn_at;
    // The host's validation hook of the kind: the exported variable, read at
    // each use (null in it: no hook).
    const void *hook_at;
    // Callbacks take the index by value (physical interfaces), else a
    // pointer to a fresh copy of it.
    bool index_by_value;
    // A call without a reply (expiry, clean-up) gives the index masked so
    // (the low 16 bits for physical interfaces) and this who.
    uint32_t unanswered_index_mask;
    uint8_t unanswered_who;
    // The fan-out: a follower takes the group state before its own
    // statistics callback can run (else after it, just before it is served).
    bool state_before_stats_cb;
    // The kernel intake: the kind's registered kernel handle (its async_mode)
    // and the name its traces give.
    rtslib_handle *const *kernel_handle;
    const char *kernel_cb_name;
    KindTexts text;
};

// The two records, kIfl and kIfd, follow the library state (queue.cc's
// section), whose kernel handles they name.

// A reply record's index: an rts_iflsm's for logical interfaces, an
// rts_ifdsm's for physical ones.
inline uint32_t reply_index(const Kind &k, const void *reply) {
    if (k.ifd == ASQ_KIND_IFL) return static_cast<const rts_iflsm *>(reply)->index;
    return static_cast<const rts_ifdsm *>(reply)->index;
}

// Calls a callback or hook of kind k with (index, who, request code,
// element, reply): a pointer to a fresh copy of idx (logical interfaces) or
// idx by value (physical interfaces), and the reply record of the kind.
inline int32_t tq_call(const Kind &k, AnyCb cb, uint32_t idx, uint8_t who, uint8_t req_code,
                       asq_elm *elm, void *reply) {
    if (k.index_by_value)
        return reinterpret_cast<asq_ifd_stats_cb_fn>(cb)(idx, who, req_code, elm,
                                                         static_cast<rts_ifdsm *>(reply));
    uint32_t copy = idx;
    return reinterpret_cast<asq_stats_cb_fn>(cb)(&copy, who, req_code, elm,
                                                 static_cast<rts_iflsm *>(reply));
}

// The kind of an element, by its ifd byte (0 logical, anything else physical).
const Kind &kind_of(const asq_elm *elm);

}  // namespace tarvo

// The callback in the slot at byte offset at of e, and its setting.
inline tarvo::AnyCb tq_slot(const asq_elm *e, size_t at) {
    tarvo::AnyCb cb;
    std::memcpy(&cb, reinterpret_cast<const unsigned char *>(e) + at, sizeof cb);
    return cb;
}
inline void tq_set_slot(asq_elm *e, size_t at, tarvo::AnyCb cb) {
    std::memcpy(reinterpret_cast<unsigned char *>(e) + at, &cb, sizeof cb);
}
// The kind's validation hook as it stands now (null: none).
inline tarvo::AnyCb tq_hook(const tarvo::Kind &k) {
    tarvo::AnyCb cb;
    std::memcpy(&cb, k.hook_at, sizeof cb);
    return cb;
}

// Writes one text kept as data (a kind's or a request form's) at flag, with
// the arguments of its slot. The one place where the library hands
// daemon_trace a format that is not a literal: each such format is checked
// against its slot's conversions where its record is compiled. As with
// TQ_TRACE, the trace file is asked before the arguments are read.
template <typename... Args>
inline void tq_trace_text_to(trace_file *file, uint32_t flag, const char *fmt, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    daemon_trace(file, flag, 0, fmt, args...);
#pragma GCC diagnostic pop
}
#define TQ_TRACE_TEXT(flag, ...)                                 \
    do {                                                         \
        trace_file *const tq_trace_file_ = ppt_get_trace_file(); \
        tq_trace_text_to(tq_trace_file_, (flag), __VA_ARGS__);   \
    } while (0)

// ---- queue.cc --------------------------------------------------------------

namespace tarvo {

// The library's one block of state.
struct LibState {
    rtslib_handle *rtslib_async_ifl_stat_cookie;  // kernel handle, logical interfaces
    rtslib_handle *rtslib_async_ifd_stat_cookie;  // kernel handle, physical interfaces
    patroot root;                                 // the queue's key tree
    int32_t asq_count;                            // elements the key tree holds
    uint32_t asq_adds;                            // elements ever added (wraps); tells a walk
                                                  // whether anything joined the queue meanwhile
    uint32_t tag_next;                            // the next tag to issue (0: not started, 1)
    bool tags_wrapped;                            // the tag counter has come round once
    bool tags_foreign;                            // an element kept tag bytes not issued yet
    bool tree_ready;                              // root set up by patricia_root_init
};

// Zero at load, as the daemon expects of a library's state.
inline LibState g_state{};

// The two kinds (kinds.cc checks their texts): logical interfaces and
// interface sets (ifd 0) and physical interfaces (ifd 1).
inline constexpr Kind kIfl = {
    .ifd = ASQ_KIND_IFL,
    .stats_cb_at = offsetof(asq_elm, stats_cb),
    .called_cb_at = offsetof(asq_elm, called_stats_cb),
    .complete_fn_at = offsetof(asq_elm, complete_fn),
    .hook_at = &validate_cb_fn,
    .index_by_value = false,
    .unanswered_index_mask = 0xffffffffu,
    .unanswered_who = kWhoNoReplyIfl,
    .state_before_stats_cb = false,
    .kernel_handle = &tarvo::g_state.rtslib_async_ifl_stat_cookie,
    .kernel_cb_name = "async_ifls_kernel_cb",
    .text = {
        .kernel_null = "%s: NULL response received for iflstats request",
        .kernel_msg = "%s:received async ifls reply from kernel. idx: %d error: %d async_mode: %d",
        .stale_unanswered = "stale async request resp-ifl:%u ifIndex: %d idx: %u entry: %x",
        .stale_reply = "stale async request resp-ifl:%d ifIndex: %d idx: %u entry: %p",
        .missing = "elm: %p entry missing in patricia tree using asq: %p ifIndex:%d, idx: %d",
        .serving = "serving async request ifIndex: %d idx: %u elm: %p  elm->wantsflag:0x%x",
        .restart = "%s: entry: %p next:%p",
    },
};

inline constexpr Kind kIfd = {
    .ifd = ASQ_KIND_IFD,
    .stats_cb_at = offsetof(asq_elm, ifd_stats_cb),
    .called_cb_at = offsetof(asq_elm, called_ifd_stats_cb),
    .complete_fn_at = offsetof(asq_elm, ifd_complete_fn),
    .hook_at = &validate_ifds_cb_fn,
    .index_by_value = true,
    .unanswered_index_mask = kIfdIndexMask,
    .unanswered_who = kWhoNoReplyIfd,
    .state_before_stats_cb = true,
    .kernel_handle = &tarvo::g_state.rtslib_async_ifd_stat_cookie,
    .kernel_cb_name = "async_ifds_kernel_cb",
    .text = {
        .kernel_null = "%s: NULL response received for ifdstats request",
        .kernel_msg = "%s:received async ifds reply from kernel. idx: %d error: %d async_mode: %d",
        .stale_unanswered = "stale async request resp-ifd:%u ifIndex: %d idx: %u entry: %x",
        .stale_reply = "stale async request resp-ifd:%d ifIndex: %d idx: %u entry: %p",
        .missing = "elm: %p entry missing in patricia tree using asq: %p ifIndex:%d, ifdidx: %d",
        .serving = "serving async request ifIndex: %d ifdidx: %u elm: %p  elm->wantsflag:0x%x",
        .other_leader = "%s calling pending request ifd different cb, different elm: elm %p ",
        .follower_cb = "%s calling pending request ifd, same cb, different elm: elm %p ",
        .serve_follower = "%s calling complete cb fns: asq_other elm %p ",
        .serve_leader = "%s calling complete cb fns: asq_cmp elm %p ",
        .restart = "%s: entry: %p next:%p elm %p elm_proc_done %d",
    },
};

}  // namespace tarvo

// Sets up the queue's key tree (key length 9, offset 0); null on failure.
inline patroot *tq_tree_init(void) {
    patroot *root = patricia_root_init(&tarvo::g_state.root, 0, ASQ_KEY_LEN, 0);
    tarvo::g_state.tree_ready = root != nullptr;
    return root;
}

// A 32-bit number in 4 bytes, most significant first, and back.
inline void tq_put_be32(uint8_t *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, sizeof v);
}
inline uint32_t tq_get_be32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Key forming: kind, index (most significant byte first) and tag (most
// significant byte first) into the 9 bytes of key. Neither writes into an
// element; asq_form_key takes the tag elm's key bytes carry (a caller that
// may hold a new record claims its tag first, tq_tag_claim).
inline void asq_form_key_from_index(uint8_t *key, uint8_t kind, uint32_t idx, uint32_t tag) {
    key[0] = kind;
    tq_put_be32(key + 1, idx);
    tq_put_be32(key + 5, tag);
}
// The tag bytes of a formed key (or of an element's key bytes).
inline uint32_t tq_key_tag(const uint8_t *key) { return tq_get_be32(key + 5); }
inline void asq_form_key(uint8_t *key, const asq_elm *elm) {
    asq_form_key_from_index(key, elm->ifd, elm->idx, tq_key_tag(elm->asq_key));
}


// The queue's key tree. Start-up sets it up; a host that uses the queue
// before starting the library gets it set up on first use, the same way.
inline patroot *tq_tree(void) {
    if (!tarvo::g_state.tree_ready) [[unlikely]]
        tq_tree_init();
    return &tarvo::g_state.root;
}

inline asq_elm *tq_as_elm(patnode *node) { return reinterpret_cast<asq_elm *>(node); }

// True when the key tree holds elm itself under its stored key. For the
// assertions of the queue's invariants and of the callbacks' contract.
inline bool tq_is_queued(asq_elm *elm) {
    return patricia_lookup(tq_tree(), elm->asq_key) == &elm->asq_node;
}

// True when asq_count is the number of elements the key tree holds: checked
// by a debug build after every change of a queue of up to 1024 elements
// (above that a walk of the whole tree after every change would make a
// daemon's queue quadratic; the tests' queues are far smaller). The walk
// stops one past the count, so a count that fell behind the tree fails too.
inline bool tq_count_is_tree_size(void) {
    constexpr int32_t kMaxCountedQueue = 1024;
    const int32_t count = tarvo::g_state.asq_count;
    if (count > kMaxCountedQueue) return true;
    int32_t held = 0;
    for (patnode *n = patricia_find_next(tq_tree(), nullptr); n != nullptr && held <= count;
         n = patricia_find_next(tq_tree(), n))
        held++;
    return held == count;
}

// Walking and lookup in key order.
inline asq_elm *asq_first(void) { return tq_as_elm(patricia_find_next(tq_tree(), nullptr)); }
inline asq_elm *asq_next(asq_elm *elm) {
    return tq_as_elm(patricia_find_next(tq_tree(), elm ? &elm->asq_node : nullptr));
}
inline asq_elm *asq_lookup(const uint8_t *key) { return tq_as_elm(patricia_lookup(tq_tree(), key)); }
// The first, and the next, element sharing a key prefix of prefix_len bits.
inline asq_elm *tq_subtree_first(const uint8_t *key, uint16_t prefix_len) {
    return tq_as_elm(patricia_subtree_match(tq_tree(), prefix_len, key));
}
inline asq_elm *tq_subtree_next(asq_elm *elm, uint16_t prefix_len) {
    return tq_as_elm(patricia_subtree_next(tq_tree(), &elm->asq_node, prefix_len));
}

// The store's add: adds elm under the key its bytes hold; false when the key
// tree refused it (it holds that key already, or refused for a reason of
// its own).
inline bool tq_queue_add(asq_elm *elm) {
    if (patricia_add(tq_tree(), &elm->asq_node) == 0) return false;
    tarvo::g_state.asq_count++;
    tarvo::g_state.asq_adds++;
    TQ_ASSERT(tq_count_is_tree_size());
    TQ_TRACE(tarvo::kTraceRequest, "added request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p",
             elm->ifd, elm->ifIndex, elm->idx, tq_vp(elm));
    return true;
}

// The store's remove (asq_remove): the key tree deletes only a node it holds
// itself, so a record copied from a queued element (which carries the
// original's key and linkage) is refused without a lookup of the library's
// own: removing an element is the exact lookup of its stored key, done by
// the key tree's delete.
inline void tq_queue_remove(asq_elm *elm) {
    if (patricia_delete(tq_tree(), elm ? &elm->asq_node : nullptr) == 0) {
        TQ_TRACE(tarvo::kTraceLifecycle, "%s: patricia %s failure", "asq_remove", "delete");
        return;
    }
    tarvo::g_state.asq_count--;
    TQ_ASSERT(tq_count_is_tree_size());
}

// The store's overwrite: copies the request's own fields from elm onto the
// element queued for it and answers that element.
asq_elm *tq_queue_overwrite(asq_elm *queued, const asq_elm *elm);


// The one walk of the queue and of an interface group, in the manner of the
// kernel's list_for_each_safe: pos runs from first while it is not null, and
// n = next_of (an expression of pos) is taken before the body runs, so that
// the body may remove pos or hand it to a callback that frees it. The body
// may also take n afresh (after it removed more than pos). Whatever the body
// called must have left n queued: a debug build asserts it at each step.
// NOLINTBEGIN(bugprone-macro-parentheses): pos and n are the names the loop declares
#define TQ_FOR_EACH_SAFE(pos, n, first, next_of)                                          \
    for (asq_elm *pos = (first), *n = nullptr; pos != nullptr && ((n = (next_of)), true); \
         pos = tq_walk_step(n))
// NOLINTEND(bugprone-macro-parentheses)
// The whole queue, and the elements sharing key's first prefix_len bits.
#define TQ_QUEUE_FOR_EACH_SAFE(pos, n) TQ_FOR_EACH_SAFE(pos, n, asq_first(), asq_next(pos))
#define TQ_PREFIX_FOR_EACH_SAFE(pos, n, key, prefix_len) \
    TQ_FOR_EACH_SAFE(pos, n, tq_subtree_first((key), (prefix_len)), tq_subtree_next(pos, (prefix_len)))

// A walk's step to the successor it took, which must still be queued.
inline asq_elm *tq_walk_step(asq_elm *next) {
    TQ_ASSERT(next == nullptr || tq_is_queued(next));
    return next;
}

// Visits the queued elements in memory order (not key order), reading only
// each one's start time, until fn answers nonzero; fn must not change the
// queue. Answers fn's nonzero answer, 0 when it never stopped the visit, or
// -1 without calling fn when the key tree cannot visit so (a host's key tree
// need not offer it): then walk in key order.
int tq_visit_start_times(int (*fn)(const asq_elm *, void *), void *arg);

// ---- tags.cc ---------------------------------------------------------------

// Each writes the element's key bytes when it issues a tag,
// and answers the tag they now carry. The common cases (a new record, a
// kept tag where no check is needed) are inline in fast_paths.h; tags.cc holds the
// rest.
// A fresh tag for elm, which is not queued.
uint32_t tq_tag_issue(asq_elm *elm);
// tq_tag_claim for an element whose key bytes carry tag (not 0).
uint32_t tq_tag_claim_kept(asq_elm *elm, uint32_t tag);

// True while the next count is a free tag without a check: the counter has
// not wrapped, no element kept bytes it had not reached, and the count is
// neither 0 nor the last before the wrap.
inline bool tq_tag_next_is_free(void) {
    const uint32_t tag = tarvo::g_state.tag_next;
    return tag != 0 && tag != UINT32_MAX && !tarvo::g_state.tags_wrapped && !tarvo::g_state.tags_foreign;
}
// Issues the next count to elm, which is not queued (tq_tag_next_is_free).
inline uint32_t tq_tag_take_next(asq_elm *elm) {
    TQ_ASSERT(!tq_is_queued(elm));  // a queued element's key never changes
    const uint32_t tag = tarvo::g_state.tag_next;
    tarvo::g_state.tag_next = tag + 1;
    asq_form_key_from_index(elm->asq_key, elm->ifd, elm->idx, tag);
    return tag;
}
// Notes that an element keeps tag from its own bytes. A tag the counter has
// not reached yet did not come from it (stale bytes of a record), so from
// then on fresh tags are checked against the tree as after a wrap.
inline void tq_tag_note_kept(uint32_t tag) {
    if (!tarvo::g_state.tags_wrapped && tag >= tarvo::g_state.tag_next) tarvo::g_state.tags_foreign = true;
}

// ---- enqueue.cc and queueing.cc --------------------------------------------

// Adds elm, or overwrites the element already queued under its key; returns
// the queued element that stands for the request, or null when given null
// (enqueue.cc, over tq_update in fast_paths.h).
asq_elm *asq_update(asq_elm *elm);

// The rest of asq_update after the key tree refused elm's add (queueing.cc).
asq_elm *tq_update_refused(asq_elm *elm);

// ---- replies.cc ------------------------------------------------------------

// The element a reply of kind k answers: the one queued under (kind, idx,
// tag), else the first of that interface group; null when the tag is 0,
// nothing is queued for the index or the kind's hook calls it stale. A tag is
// only ever a key: it never reaches an element that is not queued.
asq_elm *tq_lookup_reply(const tarvo::Kind &k, uint32_t idx, uint8_t who, uint8_t req_code,
                         uint32_t tag, void *reply);
// tq_lookup_reply for a logical-interface or interface-set reply.
asq_elm *asq_lookup_reply_elm(uint32_t *idx, uint8_t who, uint8_t req_code, uint32_t tag,
                              rts_iflsm *reply);

// Serves one element of a reply of kind k: takes it out of the queue, traces
// its response time and hands it to its completion function, whose result
// it returns (0 without one). The fan-out serves through it.
int32_t tq_serve(const tarvo::Kind &k, uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *elm,
                 void *reply);

// tq_serve for either kind by its own signature: a logical-interface or
// interface-set reply (the index through a pointer), a physical-interface
// reply (the index by value).
int32_t asq_serve_elm(uint32_t *idx, uint8_t who, uint8_t req_code, asq_elm *elm,
                      rts_iflsm *reply);
int32_t asq_serve_ifd_elm(uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *elm,
                          rts_ifdsm *reply);

// The physical-interface reply handler: finds the element the message
// answers (by its tag, else the first of its interface group) and fans the
// message out to that interface group. The caller frees the message.
void libwsnmp_ifd_stats_async_cb(rts_ifdsm *msg);

// ---- request_common.cc -----------------------------------------------------

// The dedup test of a request (asq_check_requests over elm's interface
// group); stores elm's tag, worked out once for it, through tag, so that the
// send carries it and the queueing finds it in elm's key bytes.
int tq_check_group_requests(asq_elm *elm, uint32_t *tag);

// Request helpers: a null name prints as "--"; stats_kind tells names that
// begin with "ae" (exactly, case counts); the response-time trace of a
// request completed without an outstanding fetch (asks wait_too_long).
inline const char *tq_name_or_dashes(const char *name) { return name != nullptr ? name : "--"; }
inline bool tq_name_is_ae(const char *name) { return name != nullptr && std::strncmp(name, "ae", 2) == 0; }
void tq_trace_kernel_response_time(const char *name, snmp_timeval *start, snmp_timeval *now);

namespace tarvo {

// One statistics request as its entry point received it, and what the
// request works out once on its way: the source's support and the trace flag.
struct Request {
    libstats_session *sess = nullptr;
    rtslib_handle *rts = nullptr;
    uint32_t pass = 0;
    uint32_t pass2 = 0;
    evContext ctx{};
    const char *name = nullptr;  // may be null; traces print shown
    int32_t ifIndex = 0;
    uint32_t idx = 0;
    int32_t who = 0;
    uint32_t flags = 0;
    rts_iflsm **ifl_out = nullptr;  // the record-out word: one of the two is given
    rts_ifdsm **ifd_out = nullptr;
    asq_elm *elm = nullptr;
    uint8_t subtype = 0;

    int full = 0;          // is_full_iflstats_supported, where the form asks it
    int async_stats = 0;   // an asynchronous source can be asked
    bool tracing = false;  // per-request traces are wanted
    const char *shown = nullptr;
    bool key_written = false;  // the dedup test wrote elm's key (tq_tag_claim_noting)
};

// What one request entry point does its own way: data where the difference
// is data, functions where the code differs. Hooks marked optional are null
// for a form without them.
struct RequestForm {
    uint8_t ifd;  // the kind the element is filled with
    // The arguments, tested before anything is written ("Invalid params"
    // else): the element and the form's record-out word (ifd_out, else
    // ifl_out) are given, and the index is not 0 where index_required.
    bool takes_ifd_out = false;
    bool index_required = false;
    // Optional: the refusal of the null interface index (null_ifl_idx),
    // traced once the element is filled. Without it every index is accepted.
    const char *null_index_text = nullptr;
    // Whether an asynchronous source can be asked (may set full).
    int (*async_support)(Request &);
    void (*trace_request)(const Request &);  // the request trace, when tracing
    // Optional: the synchronous fetch. Without one, a request that cannot
    // ask an asynchronous source stays outstanding without a request; a form
    // without one has no fallback codes.
    int32_t (*fetch_sync)(const Request &) = nullptr;
    // The asynchronous request carrying the element's tag, and its answers
    // that ask for a synchronous fetch instead (never 0, its success).
    int32_t (*send)(const Request &, uint32_t tag);
    const int32_t *fallback_codes = nullptr;
    size_t fallback_count = 0;
    // Optional traces of the answer, right after it: of every answer while
    // tracing, and of a failure that asks for no fallback (whatever the
    // flag); then of the fallback fetch's result. None is called for a
    // success while nothing is traced.
    void (*trace_answer_when_tracing)(const Request &, int32_t rc) = nullptr;
    void (*trace_failure)(const Request &, int32_t rc) = nullptr;
    void (*trace_fallback)(const Request &, int32_t result) = nullptr;
    // stats_kind is set once the road is taken, where sets_stats_kind: to
    // stats_kind_ae for a name that begins with "ae", else to stats_kind.
    bool sets_stats_kind = false;
    uint32_t stats_kind = 0;
    uint32_t stats_kind_ae = 0;
    // Every element left outstanding is marked dispatched (else
    // start_async_stat_timer marks it waiting unless it is dispatched).
    bool always_dispatched = false;
    // The dispatch trace of every element left outstanding: with
    // dispatched_names_request (shown name, ifIndex, result, who, element,
    // queued element; a form's text may leave the last out), else (ifIndex,
    // result, who, element).
    const char *dispatched_text;
    bool dispatched_names_request = true;
    // Completes a request left without an outstanding fetch; the element
    // stays the requester's. Returns the request's result.
    int32_t (*complete)(const Request &, int32_t result);
};

inline constexpr char kDispatchedNamedArgs[] = "%s%d%d%d%p%p";
inline constexpr char kDispatchedArgs[] = "%d%d%d%p";

// True when a form's texts take the arguments their slots pass.
constexpr bool form_texts_fit(const RequestForm &f) {
    return (f.null_index_text == nullptr || tq_conversions_lead(f.null_index_text, "")) &&
           tq_conversions_lead(f.dispatched_text,
                               f.dispatched_names_request ? kDispatchedNamedArgs : kDispatchedArgs);
}

}  // namespace tarvo

// A request of any form: checks the arguments, fills the element, chooses
// the road (a synchronous fetch, riding on a dispatched member's fetch, or
// an asynchronous request), then queues the element while a fetch is
// outstanding or completes it. The entry points run its body inlined with
// their form (tarvo::tq_run_request, request_skeleton.h).
int32_t tq_request(const tarvo::RequestForm &f, tarvo::Request &r);

// The element no longer waits for an asynchronous reply: the
// fetch-outstanding bit leaves wantsflag and the requester's flags go to
// syncflag.
inline void tq_drop_fetch_outstanding(asq_elm *elm, uint32_t flags) {
    elm->wantsflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
    elm->syncflag |= flags;
}

// Clears the fetch-outstanding bit from syncflag once a request completes
// without an outstanding fetch.
// (The bit is cleared from syncflag, not wantsflag: callers see it, and it stays.)
inline void tq_clear_syncflag_fetch_bit(asq_elm *elm) { elm->syncflag &= ~ASQ_WANTS_FETCH_OUTSTANDING; }

// ---- lifecycle.cc ----------------------------------------------------------

// Whether logical interfaces and interface sets can ask an asynchronous
// source: the forwarding engine serves full statistics (stored through
// full, asked once) or a kernel handle is registered.
inline int tq_ifl_async_support(int *full) {
    *full = is_full_iflstats_supported();
    return (*full != 0 || tarvo::g_state.rtslib_async_ifl_stat_cookie != nullptr) ? 1 : 0;
}

// ---- expiry.cc -------------------------------------------------------------

// The expiry sweep, called by the event library when the sweep timer falls
// due.
void async_stat_timer_handler(evContext ctx, void *uap, struct timespec due,
                              struct timespec inter);

// Arms the sweep timer for the first time since the last sweep (10 seconds
// ahead), as start_async_stat_timer does when it is not armed.
void tq_arm_first_sweep(evContext ctx);

// Hands an element already taken out of the queue to the host without a
// reply, as expiry does but recording no statistics: the validation hook of
// its kind, the statistics callback where that confirms it and its timeout
// function is the default one, then its timeout function (which may free it).
void tq_handover_unanswered(evContext ctx, asq_elm *x, struct timespec due,
                            struct timespec inter);

#endif

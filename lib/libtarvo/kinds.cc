// The two kinds of object and what each does its own way: logical interfaces
// and interface sets (ifd 0: statistics callbacks take a pointer to a copy
// of the index, the kernel intake is async_ifls_kernel_cb) and physical
// interfaces (ifd 1: the index by value, its low 16 bits where no reply
// gives it, async_ifds_kernel_cb). Everything that walks, serves, expires or
// cleans up by kind takes its differences from these two records.

#include "internal.h"

using tarvo::AnyCb;
using tarvo::g_state;
using tarvo::kTraceLifecycle;
using tarvo::kTraceRequest;

namespace {

// Overloads pick the cast by the callback's own type, so an interface callback and a
// physical-interface callback share one AnyCb type and can be stored or compared as such. The
// language guarantees only that casting back to the original type restores the pointer; an AnyCb
// must not be called as it is.
AnyCb any(asq_stats_cb_fn fn) { return reinterpret_cast<AnyCb>(fn); }
AnyCb any(asq_ifd_stats_cb_fn fn) { return reinterpret_cast<AnyCb>(fn); }
// Nothing checks that cb began as this type. The caller must use the record of the kind the
// callback came from, since a call through the other signature is undefined behaviour.
asq_stats_cb_fn as_ifl(AnyCb cb) { return reinterpret_cast<asq_stats_cb_fn>(cb); }
asq_ifd_stats_cb_fn as_ifd(AnyCb cb) { return reinterpret_cast<asq_ifd_stats_cb_fn>(cb); }

// An unchecked view of the reply: the record chosen must match the message's kind, and the pointer
// must be non-null wherever a field is read through the result.
const rts_iflsm *iflsm(const void *reply) { return static_cast<const rts_iflsm *>(reply); }
const rts_ifdsm *ifdsm(const void *reply) { return static_cast<const rts_ifdsm *>(reply); }

// Widens through uintptr_t first, so a 32-bit tag fills a 64-bit pointer with zeros above it:
// 0x80000010 stays 0x80000010. The result serves only as a %p argument and is never dereferenced
// here.
const void *tag_as_ptr(uint32_t tag) { return reinterpret_cast<const void *>(static_cast<uintptr_t>(tag)); }

}  // namespace

namespace tarvo {

// The lambdas capture nothing, so they convert to plain function pointers and the record holds no
// state. kernel_handle reads g_state at each call and so follows a later registration, including
// one that leaves the handle null. Designated initialisers must keep the order in which Kind
// declares its members. The four hooks set to nullptr have no trace for this kind, so a caller has
// to test them before calling.
constexpr Kind kIfl = {
    .ifd = ASQ_KIND_IFL,
    .stats_cb = [](const asq_elm *e) { return any(e->stats_cb); },
    .called_cb = [](const asq_elm *e) { return any(e->called_stats_cb); },
    .set_called_cb = [](asq_elm *e, AnyCb cb) { e->called_stats_cb = as_ifl(cb); },
    .complete_fn = [](const asq_elm *e) { return any(e->complete_fn); },
    .hook = [] { return any(validate_cb_fn); },
    .call = [](AnyCb cb, uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *e, void *reply) {
        // The callback gets the address of this local, so a write through it never reaches the
        // caller's index, and the pointer is valid only until the callback returns.
        uint32_t copy = idx;
        return as_ifl(cb)(&copy, who, req_code, e, static_cast<rts_iflsm *>(reply)); },
    .index_by_value = false,
    .unanswered_index_mask = 0xffffffffu,
    .unanswered_who = kWhoNoReplyIfl,
    .reply_index = [](const void *reply) { return iflsm(reply)->index; },

    .kernel_handle = [] { return g_state.rtslib_async_ifl_stat_cookie; },
    .trace_kernel_null =
        [] {
            // The handler's name is spelled out because __func__ inside a lambda would give
            // operator() instead.
            TQ_TRACE(kTraceLifecycle, "%s: NULL response received for iflstats request",
                     "async_ifls_kernel_cb");
        },
    .trace_kernel_msg =
        [](const void *msg, int async_mode) {
            // Reads the message's fields, so a null reply must go to trace_kernel_null instead.
            TQ_TRACE(kTraceLifecycle, "%s:received async ifls reply from kernel. idx: %d error: %d async_mode: %d",
                     "async_ifls_kernel_cb", static_cast<int>(iflsm(msg)->index), iflsm(msg)->error,
                     async_mode);
        },

    .trace_stale_unanswered =
        [](const asq_elm *x) {
            // With no reply to supply an index, the element's own idx fills both the resp-ifl and
            // the idx place.
            TQ_TRACE(kTraceRequest, "stale async request resp-ifl:%u ifIndex: %d idx: %u entry: %x",
                     x->idx, x->ifIndex, x->idx, tq_addr32(x));
        },
    .trace_stale_reply =
        [](uint32_t idx, const asq_elm *elm) {
            // Prints the index passed in beside the element's own, so a mismatch shows. The first
            // is signed and the second unsigned: 0xffffffff appears as -1 and as 4294967295.
            TQ_TRACE(kTraceRequest, "stale async request resp-ifl:%d ifIndex: %d idx: %u entry: %p",
                     static_cast<int>(idx), elm->ifIndex, elm->idx, tq_vp(elm));
        },
    .trace_missing =
        [](uint32_t tag, const asq_elm *first, uint32_t idx) {
            // first may be null, in which case ifIndex is printed as 0.
            TQ_TRACE(kTraceRequest, "elm: %p entry missing in patricia tree using asq: %p ifIndex:%d, idx: %d",
                     tag_as_ptr(tag), tq_vp(first), first != nullptr ? first->ifIndex : 0,
                     static_cast<int>(idx));
        },
    .trace_serving =
        [](const asq_elm *elm) {
            TQ_TRACE(kTraceRequest, "serving async request ifIndex: %d idx: %u elm: %p  elm->wantsflag:0x%x",
                     elm->ifIndex, elm->idx, tq_vp(elm), elm->wantsflag);
        },

    .state_before_stats_cb = false,
    .trace_other_leader = nullptr,
    .trace_follower_cb = nullptr,
    .trace_serve_follower = nullptr,
    .trace_serve_leader = nullptr,
    .trace_restart =
        [](const char *name, const asq_elm *first, const asq_elm *next, const asq_elm *, bool) {
            // The last two parameters are unnamed because this kind prints neither; they remain so
            // that both kinds share one signature.
            TQ_TRACE(kTraceRequest, "%s: entry: %p next:%p", name, tq_vp(first), tq_vp(next));
        },
};

// Works on the element's ifd_ callback fields, where kIfl uses the others, so an element must be
// handled through the record of its own kind. Here call passes the index itself, reply_index
// widens the reply's index with braces, which would reject a narrowing conversion at compile time,
// and every trace hook is set.
constexpr Kind kIfd = {
    .ifd = ASQ_KIND_IFD,
    .stats_cb = [](const asq_elm *e) { return any(e->ifd_stats_cb); },
    .called_cb = [](const asq_elm *e) { return any(e->called_ifd_stats_cb); },
    .set_called_cb = [](asq_elm *e, AnyCb cb) { e->called_ifd_stats_cb = as_ifd(cb); },
    .complete_fn = [](const asq_elm *e) { return any(e->ifd_complete_fn); },
    .hook = [] { return any(validate_ifds_cb_fn); },
    .call = [](AnyCb cb, uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *e, void *reply) { return as_ifd(cb)(idx, who, req_code, e, static_cast<rts_ifdsm *>(reply)); },
    .index_by_value = true,
    .unanswered_index_mask = kIfdIndexMask,
    .unanswered_who = kWhoNoReplyIfd,
    .reply_index = [](const void *reply) { return uint32_t{ifdsm(reply)->index}; },

    .kernel_handle = [] { return g_state.rtslib_async_ifd_stat_cookie; },
    .trace_kernel_null =
        [] {
            TQ_TRACE(kTraceLifecycle, "%s: NULL response received for ifdstats request",
                     "async_ifds_kernel_cb");
        },
    .trace_kernel_msg =
        [](const void *msg, int async_mode) {
            TQ_TRACE(kTraceLifecycle, "%s:received async ifds reply from kernel. idx: %d error: %d async_mode: %d",
                     "async_ifds_kernel_cb", static_cast<int>(ifdsm(msg)->index), ifdsm(msg)->error,
                     async_mode);
        },

    .trace_stale_unanswered =
        [](const asq_elm *x) {
            // As for the other kind, both index places come from the element, and they show the
            // stored idx without the mask applied.
            TQ_TRACE(kTraceRequest, "stale async request resp-ifd:%u ifIndex: %d idx: %u entry: %x",
                     x->idx, x->ifIndex, x->idx, tq_addr32(x));
        },
    .trace_stale_reply =
        [](uint32_t idx, const asq_elm *elm) {
            TQ_TRACE(kTraceRequest, "stale async request resp-ifd:%d ifIndex: %d idx: %u entry: %p",
                     static_cast<int>(idx), elm->ifIndex, elm->idx, tq_vp(elm));
        },
    .trace_missing =
        [](uint32_t tag, const asq_elm *first, uint32_t idx) {
            // Accepts a null first in the same way, printing 0 for ifIndex.
            TQ_TRACE(kTraceRequest, "elm: %p entry missing in patricia tree using asq: %p ifIndex:%d, ifdidx: %d",
                     tag_as_ptr(tag), tq_vp(first), first != nullptr ? first->ifIndex : 0,
                     static_cast<int>(idx));
        },
    .trace_serving =
        [](const asq_elm *elm) {
            TQ_TRACE(kTraceRequest, "serving async request ifIndex: %d ifdidx: %u elm: %p  elm->wantsflag:0x%x",
                     elm->ifIndex, elm->idx, tq_vp(elm), elm->wantsflag);
        },

    .state_before_stats_cb = true,
    .trace_other_leader =
        [](const char *name, const asq_elm *leader) {
            TQ_TRACE(kTraceRequest, "%s calling pending request ifd different cb, different elm: elm %p ",
                     name, tq_vp(leader));
        },
    .trace_follower_cb =
        [](const char *name, const asq_elm *x) {
            TQ_TRACE(kTraceRequest, "%s calling pending request ifd, same cb, different elm: elm %p ",
                     name, tq_vp(x));
        },
    .trace_serve_follower =
        [](const char *name, const asq_elm *x) {
            // Differs from the leader's trace below only by asq_other against asq_cmp, which is
            // how the log tells the two apart.
            TQ_TRACE(kTraceRequest, "%s calling complete cb fns: asq_other elm %p ", name, tq_vp(x));
        },
    .trace_serve_leader =
        [](const char *name, const asq_elm *leader) {
            TQ_TRACE(kTraceRequest, "%s calling complete cb fns: asq_cmp elm %p ", name, tq_vp(leader));
        },
    .trace_restart =
        [](const char *name, const asq_elm *first, const asq_elm *next, const asq_elm *served,
           bool elm_proc_done) {
            // Only the addresses of the three elements are printed; none of their fields is read.
            TQ_TRACE(kTraceRequest, "%s: entry: %p next:%p elm %p elm_proc_done %d", name, tq_vp(first),
                     tq_vp(next), tq_vp(served), elm_proc_done ? 1 : 0);
        },
};

}  // namespace tarvo

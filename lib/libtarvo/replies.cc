// Replies: the intake of statistics replies (logical interfaces from the
// kernel and the forwarding engine, interface sets from the forwarding
// engine, physical interfaces from the kernel), the fan-out of one reply to
// every element queued for the same interface, and the serving of one
// element.
//
// The fan-out, the lookup, serving and the kernel intake are written once for
// every kind of object: a kind (tarvo::Kind, kinds.cc) supplies its
// statistics-callback slots, how to call a callback, the order in which a
// follower takes the group's state and its texts; the walk of the interface group, the groups,
// leaders, clear flag and restarts live here only.

#include <cstring>

#include "internal.h"

using tarvo::AnyCb;
using tarvo::g_state;
using tarvo::Kind;
using tarvo::kTraceLifecycle;
using tarvo::kTraceRequest;

namespace {

constexpr uint8_t kSubstituteWho = 2;
constexpr int kNoCreditsPriority = 4;

// What one reply hands to every callback: who, the request code and the
// reply record, from which each call copies the index afresh (so a callback
// that changes its copy affects nothing else).
struct ReplyArgs {
    uint8_t who;
    uint8_t req_code;
    void *reply;
};

// Calls a statistics callback of kind k with the reply.
void call(const Kind &k, AnyCb cb, const ReplyArgs &a, asq_elm *e) {
    k.call(cb, k.reply_index(a.reply), a.who, a.req_code, e, a.reply);
}

// Serves one element of kind k with the reply.
void serve(const Kind &k, const ReplyArgs &a, asq_elm *e) {
    tq_serve(k, k.reply_index(a.reply), a.who, a.req_code, e, a.reply);
}

bool collecting(const asq_elm *e) { return (e->wantsflag & MIB_STATS_COLLECT) != 0; }

// One reply's fan-out over the interface group of served, the element the
// reply answers. served stays queued to the end and is served last.
struct FanOut {
    const Kind &k;
    const char *name;  // the trace name
    asq_elm *served;
    const ReplyArgs &args;
    bool served_collect;  // served collected before its own callback ran
};

// A run of the walk: elements sharing one statistics callback, and what
// their leader's call left for its followers.
struct Group {
    asq_elm *leader;
    AnyCb cb;
    bool clear_collect;  // the leader's callback cleared MIB_STATS_COLLECT
    int32_t state;
};

// What a group's walk passed over: the first two elements that stay queued,
// in key order (served first when the walk started past it), and the queue's
// add count when the walk began, which tells whether they are still the
// group's first two.
struct Left {
    asq_elm *elm[2] = {nullptr, nullptr};
    int n = 0;
    uint32_t adds = 0;
    void note(asq_elm *e) {
        if (n < 2) elm[n++] = e;
    }
};

// served's own statistics callback, which the groups compare against.
void call_served(const FanOut &f) {
    const AnyCb cb = f.k.stats_cb(f.served);
    if (cb == nullptr) return;
    int32_t ifIndex = f.served->ifIndex;
    snmp_timeval now = snmp_system_time_up();
    snmp_save_stats(f.served->stats_kind, &ifIndex, &f.served->start_time, &now);
    TQ_TRACE(kTraceRequest, "%s START Callback ITERATION elm %p", f.name, tq_vp(f.served));
    f.k.set_called_cb(f.served, cb);
    call(f.k, cb, f.args, f.served);
}

// Starts a group at first: served leads it when first is served or shares
// the callback served was called with; otherwise first leads it, and its
// callback runs once for the group.
Group start_group(const FanOut &f, asq_elm *first) {
    const Kind &k = f.k;
    if (first == f.served || k.stats_cb(first) == k.called_cb(f.served)) {
        return Group{f.served, k.called_cb(f.served), f.served_collect && !collecting(f.served),
                     f.served->state};
    }
    const AnyCb cb = k.stats_cb(first);
    const bool was_collecting = collecting(first);
    if (k.trace_other_leader != nullptr) k.trace_other_leader(f.name, first);
    if (cb != nullptr) call(k, cb, f.args, first);
    return Group{first, cb, was_collecting && !collecting(first), first->state};
}

// One follower takes over the group's state and clearing, has its own
// callback called where the switch asks for it, and is served.
void serve_follower(const FanOut &f, const Group &g, asq_elm *first, asq_elm *x) {
    const Kind &k = f.k;
    TQ_TRACE(kTraceRequest, "%s: tmp_asq: %p , tmp_asq_other: %p, func:%p", f.name, tq_vp(first),
             tq_vp(x), reinterpret_cast<void *>(g.cb));
    if (k.state_before_stats_cb) x->state = g.state;
    if (g.clear_collect) x->wantsflag &= ~MIB_STATS_COLLECT;
    if (call_stats_cb_for_pend_asp_reqs != 0) {
        if (k.trace_follower_cb != nullptr) k.trace_follower_cb(f.name, x);
        if (k.stats_cb(x) != nullptr) {
            x->stats_flag = g.leader->stats_flag;
            call(k, k.stats_cb(x), f.args, x);
        }
    }
    if (!k.state_before_stats_cb) x->state = g.state;
    if (k.trace_serve_follower != nullptr) k.trace_serve_follower(f.name, x);
    serve(k, f.args, x);
}

// Walks the group from first to the end of the interface group, serving the
// followers (the leader and served excepted) and noting in left what stays.
void serve_followers(const FanOut &f, const Group &g, asq_elm *first, Left &left) {
    TQ_FOR_EACH_SAFE(x, following, first, tq_subtree_next(x, ASQ_IFGROUP_PREFIX_BITS)) {
        if (x == f.served || (x != g.leader && f.k.stats_cb(x) != g.cb)) {
            left.note(x);
            continue;
        }
        if (x != g.leader) serve_follower(f, g, first, x);
    }
}

// Where the walk goes on after a group: the front of what is left and its
// successor. While nothing joined the queue, what is left is what the walk
// passed over; otherwise the interface group is looked up afresh.
void next_start(const FanOut &f, const Left &left, asq_elm *&first, asq_elm *&next) {
    const uint8_t *key = f.served->asq_key;
    if (g_state.asq_adds == left.adds) {
        first = left.elm[0];
        next = left.elm[1];
        TQ_ASSERT(first == tq_subtree_first(key, ASQ_IFGROUP_PREFIX_BITS));
        TQ_ASSERT(next == tq_subtree_next(first, ASQ_IFGROUP_PREFIX_BITS));
        return;
    }
    first = tq_subtree_first(key, ASQ_IFGROUP_PREFIX_BITS);
    next = first != nullptr ? tq_subtree_next(first, ASQ_IFGROUP_PREFIX_BITS) : nullptr;
}

// Serves every element of served's interface group with one reply.
//
// served's own statistics callback runs first. Then the group is walked in
// key order in groups of elements that share a statistics callback (see
// start_group); the followers take over the leader's state and are served,
// then the leader. After each group the walk restarts from the front of what
// is left, stepping over served once its group is done, until at most one
// element is left. Each walk holds the successor of the element it handles,
// so a callback may free the element it was given; it must not remove or
// free any other queued element (served above all).
void fan_out(const Kind &k, const char *name, asq_elm *served, const ReplyArgs &args) {
    const FanOut f{k, name, served, args, collecting(served)};
    call_served(f);

    bool elm_proc_done = false;  // served's group is done
    bool past_served = false;    // the restart stepped over served, whose group is done
    asq_elm *first = tq_subtree_first(served->asq_key, ASQ_IFGROUP_PREFIX_BITS);
    for (;;) {
        const Group g = start_group(f, first);
        Left left;
        left.adds = g_state.asq_adds;
        if (past_served) left.note(served);
        serve_followers(f, g, first, left);

        if (g.leader == served) {
            elm_proc_done = true;
        } else {
            if (k.trace_serve_leader != nullptr) k.trace_serve_leader(name, g.leader);
            serve(k, args, g.leader);
        }

        asq_elm *next = nullptr;
        next_start(f, left, first, next);
        k.trace_restart(name, first, next, served, elm_proc_done);
        past_served = first == served && elm_proc_done;
        if (past_served) first = next;
        if (next == nullptr) break;
    }

    serve(k, args, served);  // which asserts that no callback removed it
    TQ_TRACE(kTraceRequest, "END Callback ITERATION");
}

// Finds the element a logical-interface or interface-set reply answers and
// fans the reply out to its interface group.
void serve_ifl_reply(const char *name, rts_iflsm *reply, uint32_t tag) {
    uint32_t idx = reply->index;
    asq_elm *served = asq_lookup_reply_elm(&idx, reply->who, reply->req_code, tag, reply);
    if (served == nullptr) return;
    fan_out(tarvo::kIfl, name, served, ReplyArgs{reply->who, reply->req_code, reply});
}

// Gives a forwarding-engine reply record the index of its request, who 2 and
// the request code 4, as the substitute for a missing record carries them.
void force_reply(rts_iflsm *reply, uint32_t index) {
    reply->index = index;
    reply->who = kSubstituteWho;
    reply->req_code = tarvo::kReqCode;
}

// The 32-bit element tag a forwarding-engine context carries, in the
// platform's byte order and possibly unaligned.
uint32_t context_tag(const uint8_t *bytes) {
    uint32_t tag;
    std::memcpy(&tag, bytes, sizeof tag);
    return tag;
}

// What a forwarding-engine context tells a reply: its flags word, the index
// of its request and the element's tag.
struct PfedCtx {
    uint32_t flags;
    uint32_t index;
    uint32_t tag;
};

// What the logical-interface and interface-set reply callbacks differ by.
struct PfedIntake {
    const char *name;                         // the trace name
    bool force_record;                        // a given record is forced as a substitute is
    void (*report_no_credits)(uint32_t idx);  // trace and log, with the kind's texts
};

constexpr PfedIntake kIflIntake = {
    "libwsnmp_stats_async_cb",
    false,
    [](uint32_t idx) {
        TQ_TRACE(kTraceLifecycle, "PFED ran out of transfer credits with PFE.Failed to get stats. ifl index: %u returning from: %s\n",
                 idx, "libwsnmp_stats_async_cb");
        logging_event(kNoCreditsPriority, "SNMP_EVLIB_FAILURE", 0, "SNMP_EVLIB_FAILURE: PFED ran out of transfer credits with PFE.Failed to get stats. ifl index: %u\n",
                      idx);
    },
};

constexpr PfedIntake kIflsetIntake = {
    "libwsnmp_stats_async_iflset_cb",
    true,
    [](uint32_t idx) {
        TQ_TRACE(kTraceLifecycle, "PFED ran out of transfer credits with PFE.Failed to get stats. iflset index: %u returning from: %s\n",
                 idx, "libwsnmp_stats_async_iflset_cb");
        logging_event(kNoCreditsPriority, "SNMP_EVLIB_FAILURE", 0, "SNMP_EVLIB_FAILURE: PFED ran out of transfer credits with PFE.Failed to get stats. iflset index: %u\n",
                      idx);
    },
};

// A reply of kind k. Without a context the record names the element (a
// kernel message, or a caller without one); with a context, err_id is only
// traced, running out of transfer credits serves nothing, and a missing
// record is replaced by a zero substitute for the handler call.
void pfed_reply(const PfedIntake &k, const PfedCtx *ctx, rts_iflsm *reply, int32_t err_id) {
    if (ctx == nullptr) {
        if (reply == nullptr) return;  // neither context nor record: nothing names an element
        serve_ifl_reply(k.name, reply, reply->elm);
        return;
    }
    if (err_id != 0) {
        TQ_TRACE(kTraceLifecycle, "Recieved err_id=%d iflsm=%p in %s\n", err_id, tq_vp(reply), k.name);
    }
    if ((ctx->flags & LIBSTATS_CTX_NO_CREDITS) != 0) {
        k.report_no_credits(reply != nullptr ? reply->index : 0);
        return;
    }

    rts_iflsm substitute;
    if (reply == nullptr) {
        std::memset(&substitute, 0, sizeof substitute);
        force_reply(&substitute, ctx->index);
        reply = &substitute;
    } else if (k.force_record) {
        force_reply(reply, ctx->index);
    }
    serve_ifl_reply(k.name, reply, ctx->tag);
}

// A logical-interface kernel message names its element itself, as a
// forwarding-engine reply without a context does, and is traced under that
// callback's name.
void serve_kernel_ifl(rts_iflsm *msg) { serve_ifl_reply(kIflIntake.name, msg, msg->elm); }

// One kernel reply of kind k, as the two kernel intakes receive it: traced,
// handed to handle, then freed whatever the handling did. A null message is
// only traced.
template <typename Msg>
void kernel_reply(const Kind &k, rtslib_handle *h, Msg *msg, void (*handle)(Msg *)) {
    if (msg == nullptr) {
        k.trace_kernel_null();
        return;
    }
    k.trace_kernel_msg(msg, k.kernel_handle() != nullptr ? 1 : 0);
    handle(msg);
    rtslib_msg_free(h, msg);
}

}  // namespace

int32_t tq_serve(const Kind &k, uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *elm,
                 void *reply) {
    k.trace_serving(elm);
    TQ_ASSERT(tq_is_queued(elm));
    asq_remove(elm);
    trace_time_diff(elm, nullptr);
    const AnyCb complete = k.complete_fn(elm);
    if (complete == nullptr) return 0;
    return k.call(complete, idx, who, req_code, elm, reply);
}

int32_t asq_serve_elm(uint32_t *idx, uint8_t who, uint8_t req_code, asq_elm *elm,
                      rts_iflsm *reply) {
    return tq_serve(tarvo::kIfl, *idx, who, req_code, elm, reply);
}

int32_t asq_serve_ifd_elm(uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *elm,
                          rts_ifdsm *reply) {
    return tq_serve(tarvo::kIfd, idx, who, req_code, elm, reply);
}

void libwsnmp_ifd_stats_async_cb(rts_ifdsm *msg) {
    static const char kName[] = "libwsnmp_ifd_stats_async_cb";
    const uint32_t tag = msg->elm;
    TQ_TRACE(kTraceRequest, "%s enter: elm %p ", kName,
             reinterpret_cast<const void *>(static_cast<uintptr_t>(tag)));
    asq_elm *served = tq_lookup_reply(tarvo::kIfd, msg->index, msg->who, msg->req_code, tag, msg);
    if (served == nullptr) return;
    fan_out(tarvo::kIfd, kName, served, ReplyArgs{msg->who, msg->req_code, msg});
}

extern "C" {

TARVO_API void trace_time_diff(asq_elm *elm, const char *label) {
    if (elm == nullptr) return;
    snmp_timeval now = snmp_system_time_up();
    snmp_timeval diff{};
    if (wait_too_long(&elm->start_time, &now, &diff) == 0) return;
    TQ_TRACE(kTraceRequest,
             " == kernel/pfed response time for %s: ifIndex:%d ifd:%d idx:%u state:%d %ld.%06ld sec, range (%ld.%06ld, %ld.%06ld)",
             label != nullptr ? label : "--", elm->ifIndex, elm->ifd, elm->idx, elm->state,
             static_cast<long>(diff.tv_sec), static_cast<long>(diff.tv_usec),
             static_cast<long>(min_wait_time.tv_sec), static_cast<long>(min_wait_time.tv_usec),
             static_cast<long>(max_wait_time.tv_sec), static_cast<long>(max_wait_time.tv_usec));
}

// The kernel's replies, one intake per kind.
TARVO_API void async_ifls_kernel_cb(rtslib_handle *h, void *, rts_iflsm *msg) {
    kernel_reply(tarvo::kIfl, h, msg, serve_kernel_ifl);
}

TARVO_API void async_ifds_kernel_cb(rtslib_handle *h, void *, rts_ifdsm *msg) {
    kernel_reply(tarvo::kIfd, h, msg, libwsnmp_ifd_stats_async_cb);
}

// A logical-interface reply. With a context it comes from the forwarding
// engine, which names the element in the context and may send no record
// (a zero substitute serves then) or report that it ran out of transfer
// credits (nothing is served; the requests wait for a later reply or expiry).
// Without a context it is the kernel's message, which names the element.
TARVO_API void libwsnmp_stats_async_cb(void *, libstats_ifl_ctx *ctx, rts_iflsm *reply,
                                       int32_t err_id) {
    PfedCtx c{};
    if (ctx != nullptr) c = PfedCtx{ctx->flags, ctx->index, context_tag(ctx->elm)};
    pfed_reply(kIflIntake, ctx != nullptr ? &c : nullptr, reply, err_id);
}

// An interface-set reply from the forwarding engine. As a logical-interface
// reply, except that the record it serves (the one given, changed in place,
// or the substitute) always carries the request's index, who 2 and the
// request code 4.
TARVO_API void libwsnmp_stats_async_iflset_cb(void *, libstats_iflset_ctx *ctx, rts_iflsm *reply,
                                              int32_t err_id) {
    PfedCtx c{};
    if (ctx != nullptr) c = PfedCtx{ctx->flags, ctx->index, context_tag(ctx->elm)};
    pfed_reply(kIflsetIntake, ctx != nullptr ? &c : nullptr, reply, err_id);
}

}  // extern "C"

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
// leaders, clear flag and restarts live here only. The fan-out and its
// helpers are always inlined into one function per kind (fan_out_ifl,
// fan_out_ifd), so that each copy has its kind's record folded in.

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

[[gnu::always_inline]] inline AnyCb stats_cb_of(const Kind &k, const asq_elm *e) { return tq_slot(e, k.stats_cb_at); }

// Calls a statistics callback of kind k with the reply.
[[gnu::always_inline]] inline void call(const Kind &k, AnyCb cb, const ReplyArgs &a, asq_elm *e) {
    tq_call(k, cb, reply_index(k, a.reply), a.who, a.req_code, e, a.reply);
}

// The trace of a reply that took too long: out of line, so that serving
// carries only the up-time and the wait_too_long question.
[[gnu::noinline]] void trace_slow_reply(const asq_elm *elm, const char *label, const snmp_timeval &diff) {
    TQ_TRACE(kTraceRequest,
             " == kernel/pfed response time for %s: ifIndex:%d ifd:%d idx:%u state:%d %ld.%06ld sec, range (%ld.%06ld, %ld.%06ld)",
             label != nullptr ? label : "--", elm->ifIndex, elm->ifd, elm->idx, elm->state,
             static_cast<long>(diff.tv_sec), static_cast<long>(diff.tv_usec),
             static_cast<long>(min_wait_time.tv_sec), static_cast<long>(min_wait_time.tv_usec),
             static_cast<long>(max_wait_time.tv_sec), static_cast<long>(max_wait_time.tv_usec));
}

// trace_time_diff's body for an element known to be there.
inline void time_diff(asq_elm *elm, const char *label) {
    snmp_timeval now = snmp_system_time_up();
    snmp_timeval diff{};
    if (wait_too_long(&elm->start_time, &now, &diff) == 0) return;
    trace_slow_reply(elm, label, diff);
}

// tq_serve's body, inlined into the fan-out.
[[gnu::always_inline]] inline int32_t serve_elm(const Kind &k, uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *elm,
                                                void *reply) {
    TQ_TRACE_TEXT(kTraceRequest, k.text.serving, elm->ifIndex, elm->idx, tq_vp(elm), elm->wantsflag);
    TQ_ASSERT(tq_is_queued(elm));
    tq_queue_remove(elm);
    time_diff(elm, nullptr);
    const AnyCb complete = tq_slot(elm, k.complete_fn_at);
    if (complete == nullptr) return 0;
    return tq_call(k, complete, idx, who, req_code, elm, reply);
}

// Serves one element of kind k with the reply.
[[gnu::always_inline]] inline void serve(const Kind &k, const ReplyArgs &a, asq_elm *e) {
    serve_elm(k, reply_index(k, a.reply), a.who, a.req_code, e, a.reply);
}

bool collecting(const asq_elm *e) { return (e->wantsflag & MIB_STATS_COLLECT) != 0; }

// Writes one of the fan-out's optional texts of kind k (null: none).
[[gnu::always_inline]] inline void trace_named(const char *fmt, const char *trace_name, const asq_elm *e) {
    if (fmt != nullptr) TQ_TRACE_TEXT(kTraceRequest, fmt, trace_name, tq_vp(e));
}

// One reply's fan-out over the interface group of served, the element the
// reply answers. served stays queued to the end and is served last.
struct FanOut {
    const Kind &k;
    const char *trace_name;
    asq_elm *served;
    const ReplyArgs &args;
    bool served_collect;  // served collected before its own callback ran
};

// A run of the walk: the elements of the interface group that share one
// statistics callback, and what their leader's call left for its followers.
struct CallbackRun {
    asq_elm *leader;
    AnyCb cb;
    bool clear_collect;  // the leader's callback cleared MIB_STATS_COLLECT
    int32_t state;
};

// What a run's walk passed over: the first two elements that stay queued,
// in key order (served first when the walk started past it), and the queue's
// add count when the walk began, which tells whether they are still the
// interface group's first two.
struct PassedOver {
    asq_elm *elm[2] = {nullptr, nullptr};
    int n = 0;
    uint32_t adds = 0;
    void note(asq_elm *e) {
        if (n < 2) elm[n++] = e;
    }
};

// served's own statistics callback, which the runs compare against.
[[gnu::always_inline]] inline void call_served(const FanOut &f) {
    const AnyCb cb = stats_cb_of(f.k, f.served);
    if (cb == nullptr) return;
    int32_t ifIndex = f.served->ifIndex;
    snmp_timeval now = snmp_system_time_up();
    snmp_save_stats(f.served->stats_kind, &ifIndex, &f.served->start_time, &now);
    TQ_TRACE(kTraceRequest, "%s START Callback ITERATION elm %p", f.trace_name, tq_vp(f.served));
    tq_set_slot(f.served, f.k.called_cb_at, cb);
    call(f.k, cb, f.args, f.served);
}

// Starts a run at first: served leads it when first is served or shares
// the callback served was called with; otherwise first leads it, and its
// callback runs once for the run.
[[gnu::always_inline]] inline CallbackRun start_run(const FanOut &f, asq_elm *first) {
    const Kind &k = f.k;
    const AnyCb served_cb = tq_slot(f.served, k.called_cb_at);
    if (first == f.served || stats_cb_of(k, first) == served_cb) {
        return CallbackRun{f.served, served_cb, f.served_collect && !collecting(f.served),
                           f.served->state};
    }
    const AnyCb cb = stats_cb_of(k, first);
    const bool was_collecting = collecting(first);
    trace_named(k.text.other_leader, f.trace_name, first);
    if (cb != nullptr) call(k, cb, f.args, first);
    return CallbackRun{first, cb, was_collecting && !collecting(first), first->state};
}

// One follower takes over the run's state and clearing, has its own
// callback called where the switch asks for it, and is served.
[[gnu::always_inline]] inline void serve_follower(const FanOut &f, const CallbackRun &run, asq_elm *first, asq_elm *x) {
    const Kind &k = f.k;
    TQ_TRACE(kTraceRequest, "%s: tmp_asq: %p , tmp_asq_other: %p, func:%p", f.trace_name, tq_vp(first),
             tq_vp(x), reinterpret_cast<void *>(run.cb));
    if (k.state_before_stats_cb) x->state = run.state;
    if (run.clear_collect) x->wantsflag &= ~MIB_STATS_COLLECT;
    if (call_stats_cb_for_pend_asp_reqs != 0) {
        trace_named(k.text.follower_cb, f.trace_name, x);
        if (const AnyCb cb = stats_cb_of(k, x)) {
            x->stats_flag = run.leader->stats_flag;
            call(k, cb, f.args, x);
        }
    }
    if (!k.state_before_stats_cb) x->state = run.state;
    trace_named(k.text.serve_follower, f.trace_name, x);
    serve(k, f.args, x);
}

// Walks the run from first to the end of the interface group, serving the
// followers (the leader and served excepted) and noting in passed what
// stays.
[[gnu::always_inline]] inline void serve_followers(const FanOut &f, const CallbackRun &run, asq_elm *first, PassedOver &passed) {
    TQ_FOR_EACH_SAFE(x, following, first, tq_subtree_next(x, ASQ_IFGROUP_PREFIX_BITS)) {
        if (x == f.served || (x != run.leader && stats_cb_of(f.k, x) != run.cb)) {
            passed.note(x);
            continue;
        }
        if (x != run.leader) serve_follower(f, run, first, x);
    }
}

// Where the walk goes on after a run: the front of what is left and its
// successor. While nothing joined the queue, what is left is what the walk
// passed over; otherwise the interface group is looked up afresh.
[[gnu::always_inline]] inline void next_start(const FanOut &f, const PassedOver &passed, asq_elm *&first, asq_elm *&next) {
    const uint8_t *key = f.served->asq_key;
    if (g_state.asq_adds == passed.adds) {
        first = passed.elm[0];
        next = passed.elm[1];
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
// key order in runs of elements that share a statistics callback (see
// start_run); the followers take over the leader's state and are served,
// then the leader. After each run the walk restarts from the front of what
// is left, stepping over served once its run is done, until at most one
// element is left. Each walk holds the successor of the element it handles,
// so a callback may free the element it was given; it must not remove or
// free any other queued element (served above all).
[[gnu::always_inline]] inline void fan_out(const Kind &k, const char *trace_name, asq_elm *served,
                                           const ReplyArgs &args) {
    const FanOut f{k, trace_name, served, args, collecting(served)};
    call_served(f);

    bool elm_proc_done = false;  // served's run is done
    bool past_served = false;    // the restart stepped over served, whose run is done
    asq_elm *first = tq_subtree_first(served->asq_key, ASQ_IFGROUP_PREFIX_BITS);
    for (;;) {
        const CallbackRun run = start_run(f, first);
        PassedOver passed;
        passed.adds = g_state.asq_adds;
        if (past_served) passed.note(served);
        serve_followers(f, run, first, passed);

        if (run.leader == served) {
            elm_proc_done = true;
        } else {
            trace_named(k.text.serve_leader, trace_name, run.leader);
            serve(k, args, run.leader);
        }

        asq_elm *next = nullptr;
        next_start(f, passed, first, next);
        TQ_TRACE_TEXT(kTraceRequest, k.text.restart, trace_name, tq_vp(first), tq_vp(next),
                      tq_vp(served), elm_proc_done ? 1 : 0);
        past_served = first == served && elm_proc_done;
        if (past_served) first = next;
        if (next == nullptr) break;
    }

    serve(k, args, served);  // which asserts that no callback removed it
    TQ_TRACE(kTraceRequest, "END Callback ITERATION");
}

// The fan-out written for each kind, with its record folded in. The
// logical-interface one is inlined into its intakes too: a reply then
// crosses no function boundary between its lookup and its fan-out.
[[gnu::always_inline]] inline void fan_out_ifl(const char *trace_name, asq_elm *served, const ReplyArgs &args) {
    fan_out(tarvo::kIfl, trace_name, served, args);
}
void fan_out_ifd(const char *trace_name, asq_elm *served, const ReplyArgs &args) {
    fan_out(tarvo::kIfd, trace_name, served, args);
}

// Asks the hook of kind k about elm; a stale element is traced and not
// served.
asq_elm *validated(const Kind &k, asq_elm *elm, uint32_t idx, uint8_t who, uint8_t req_code,
                   void *reply) {
    const AnyCb hook = tq_hook(k);
    if (hook == nullptr || tq_call(k, hook, idx, who, req_code, elm, reply) != 0) return elm;
    TQ_TRACE_TEXT(kTraceRequest, k.text.stale_reply, static_cast<int>(idx), elm->ifIndex, elm->idx,
                  tq_vp(elm));
    return nullptr;
}

const void *tag_as_ptr(uint32_t tag) {
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(tag));
}

// tq_lookup_reply's body, inlined into the intakes.
inline asq_elm *lookup_reply(const Kind &k, uint32_t idx, uint8_t who, uint8_t req_code, uint32_t tag,
                             void *reply) {
    if (tag == 0) {
        TQ_TRACE(kTraceRequest, "NULL elm returning");
        return nullptr;
    }

    uint8_t key[ASQ_KEY_LEN];
    asq_form_key_from_index(key, k.ifd, idx, tag);
    if (asq_elm *elm = asq_lookup(key)) return validated(k, elm, idx, who, req_code, reply);

    // The tagged request is gone (expired, cleared or never issued): serve the
    // interface group through its first member.
    asq_form_key_from_index(key, k.ifd, idx, 0);
    asq_elm *first = tq_subtree_first(key, ASQ_IFGROUP_PREFIX_BITS);
    TQ_TRACE_TEXT(kTraceRequest, k.text.missing, tag_as_ptr(tag), tq_vp(first),
                  first != nullptr ? first->ifIndex : 0, static_cast<int>(idx));
    if (first == nullptr) return nullptr;
    return validated(k, first, idx, who, req_code, reply);
}

}  // namespace

asq_elm *tq_lookup_reply(const Kind &k, uint32_t idx, uint8_t who, uint8_t req_code, uint32_t tag,
                         void *reply) {
    return lookup_reply(k, idx, who, req_code, tag, reply);
}

asq_elm *asq_lookup_reply_elm(uint32_t *idx, uint8_t who, uint8_t req_code, uint32_t tag,
                              rts_iflsm *reply) {
    return tq_lookup_reply(tarvo::kIfl, *idx, who, req_code, tag, reply);
}

namespace {

// Finds the element a logical-interface or interface-set reply answers and
// fans the reply out to its interface group. Inlined into each intake, as
// the fan-out is.
[[gnu::always_inline]] inline void serve_ifl_reply(const char *trace_name, rts_iflsm *reply, uint32_t tag) {
    uint32_t idx = reply->index;
    asq_elm *served = lookup_reply(tarvo::kIfl, idx, reply->who, reply->req_code, tag, reply);
    if (served == nullptr) return;
    fan_out_ifl(trace_name, served, ReplyArgs{reply->who, reply->req_code, reply});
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
    const char *trace_name;
    bool force_record;  // a given record is forced as a substitute is
    // Running out of transfer credits: the trace (index, name) and the
    // system-log event (index).
    const char *no_credits_trace;
    const char *no_credits_log;
};

constexpr char kNoCreditsTraceArgs[] = "%u%s";
constexpr char kNoCreditsLogArgs[] = "%u";

constexpr PfedIntake kIflIntake = {
    "libwsnmp_stats_async_cb",
    false,
    "PFED ran out of transfer credits with PFE.Failed to get stats. ifl index: %u returning from: %s\n",
    "SNMP_EVLIB_FAILURE: PFED ran out of transfer credits with PFE.Failed to get stats. ifl index: %u\n",
};

constexpr PfedIntake kIflsetIntake = {
    "libwsnmp_stats_async_iflset_cb",
    true,
    "PFED ran out of transfer credits with PFE.Failed to get stats. iflset index: %u returning from: %s\n",
    "SNMP_EVLIB_FAILURE: PFED ran out of transfer credits with PFE.Failed to get stats. iflset index: %u\n",
};

constexpr bool intake_texts_fit(const PfedIntake &intake) {
    return tarvo::tq_conversions_lead(intake.no_credits_trace, kNoCreditsTraceArgs) &&
           tarvo::tq_conversions_lead(intake.no_credits_log, kNoCreditsLogArgs);
}
static_assert(intake_texts_fit(kIflIntake) && intake_texts_fit(kIflsetIntake),
              "an intake's text takes its slot's arguments");

// Traces and logs, with the intake's texts, that the forwarding engine ran
// out of transfer credits for the request of index idx.
void report_no_credits(const PfedIntake &intake, uint32_t idx) {
    TQ_TRACE_TEXT(kTraceLifecycle, intake.no_credits_trace, idx, intake.trace_name);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    logging_event(kNoCreditsPriority, "SNMP_EVLIB_FAILURE", 0, intake.no_credits_log, idx);
#pragma GCC diagnostic pop
}

// A reply through intake. Without a context the record names the element (a
// kernel message, or a caller without one); with a context, err_id is only
// traced, running out of transfer credits serves nothing, and a missing
// record is replaced by a zero substitute for the handler call. Inlined
// into the two intakes, with their intake record folded in.
[[gnu::always_inline]] inline void pfed_reply(const PfedIntake &intake, const PfedCtx *ctx, rts_iflsm *reply, int32_t err_id) {
    if (ctx == nullptr) {
        if (reply == nullptr) return;  // neither context nor record: nothing names an element
        serve_ifl_reply(intake.trace_name, reply, reply->elm);
        return;
    }
    if (err_id != 0) {
        TQ_TRACE(kTraceLifecycle, "Recieved err_id=%d iflsm=%p in %s\n", err_id, tq_vp(reply), intake.trace_name);
    }
    if ((ctx->flags & LIBSTATS_CTX_NO_CREDITS) != 0) {
        report_no_credits(intake, reply != nullptr ? reply->index : 0);
        return;
    }

    rts_iflsm substitute;
    if (reply == nullptr) {
        std::memset(&substitute, 0, sizeof substitute);
        force_reply(&substitute, ctx->index);
        reply = &substitute;
    } else if (intake.force_record) {
        force_reply(reply, ctx->index);
    }
    serve_ifl_reply(intake.trace_name, reply, ctx->tag);
}

// A logical-interface kernel message names its element itself, as a
// forwarding-engine reply without a context does, and is traced under that
// callback's name.
void serve_kernel_ifl(rts_iflsm *msg) { serve_ifl_reply(kIflIntake.trace_name, msg, msg->elm); }

// One kernel reply of kind k, as the two kernel intakes receive it: traced,
// handed to handle, then freed whatever the handling did. A null message is
// only traced.
template <typename Msg>
void kernel_reply(const Kind &k, rtslib_handle *h, Msg *msg, void (*handle)(Msg *)) {
    if (msg == nullptr) {
        TQ_TRACE_TEXT(kTraceLifecycle, k.text.kernel_null, k.kernel_cb_name);
        return;
    }
    TQ_TRACE_TEXT(kTraceLifecycle, k.text.kernel_msg, k.kernel_cb_name, static_cast<int>(msg->index),
                  msg->error, *k.kernel_handle != nullptr ? 1 : 0);
    handle(msg);
    rtslib_msg_free(h, msg);
}

}  // namespace

int32_t tq_serve(const Kind &k, uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *elm,
                 void *reply) {
    return serve_elm(k, idx, who, req_code, elm, reply);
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
    asq_elm *served = lookup_reply(tarvo::kIfd, msg->index, msg->who, msg->req_code, tag, msg);
    if (served == nullptr) return;
    fan_out_ifd(kName, served, ReplyArgs{msg->who, msg->req_code, msg});
}

extern "C" {

TARVO_API void trace_time_diff(asq_elm *elm, const char *label) {
    if (elm == nullptr) return;
    time_diff(elm, label);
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

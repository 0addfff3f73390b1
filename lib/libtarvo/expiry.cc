// Expiry: the one-shot sweep timer and the sweep itself. Every request that
// stays outstanding enters the queue through start_async_stat_timer, which
// arms the timer 10 seconds ahead when it is not armed; each sweep retires
// the elements 10 or more seconds old (on the daemon's up-time clock), hands
// them to the validation hook, the statistics callback and the timeout
// function, and re-arms itself 5 seconds ahead while elements remain.
//
// The timer's due times are on the event library's clock; ages on the
// up-time clock. The two are never compared.
//
// A sweep first asks whether anything at all is due, by a visit of the
// queue in memory order that reads only each element's start time (the same
// ageing, age_of, against the same now as the walk). When nothing is, the
// walk would make no call and change nothing, so it is skipped; otherwise
// the sweep walks the whole queue in key order.

#include <cerrno>
#include <cstring>

#include "internal.h"

using tarvo::g_state;
using tarvo::kReqCode;
using tarvo::kTraceLifecycle;
using tarvo::kTraceRequest;

namespace {

constexpr time_t kFirstArmDelaySec = 10;  // start_async_stat_timer
constexpr time_t kRearmDelaySec = 5;      // end of a sweep that leaves elements
constexpr int32_t kMaxLiveAgeSec = 9;     // older than this many whole seconds expires
constexpr int kTimeoutPrintedSec = 10;
constexpr int32_t kUsecPerSec = 1000000;
constexpr int kFirstArmFailPriority = 0;
constexpr int kRearmFailPriority = 3;

// a - b in signed 32-bit arithmetic, wrapping as the daemon's own does.
int32_t sub32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Arms the sweep timer delay seconds ahead. The flag is set also when the
// arming fails: no further arming is tried until the next sweep clears it.
void arm_sweep_timer(evContext ctx, time_t delay, int fail_priority, const char *fn,
                     const char *detail) {
    struct timespec due = evAddTime(evNowTime(), evConsTime(delay, 0));
    struct timespec inter = evConsTime(0, 0);
    if (evSetTimer(ctx, async_stat_timer_handler, nullptr, due, inter, &async_stat_timer) < 0) {
        logging_event(fail_priority, "SNMP_EVLIB_FAILURE", 0, "SNMP_EVLIB_FAILURE: %s: %s (%s)", fn,
                      detail, std::strerror(errno));
    }
    async_timer_active = 1;
}

// What one sweep hands to every element it retires.
struct Sweep {
    evContext ctx;
    snmp_timeval now;
    struct timespec due;
    struct timespec inter;
};

// Records the statistics of an expired element that was dispatched, against
// the sweep's now.
void save_expired_stats(asq_elm *x, int32_t old_state, Sweep &sweep) {
    if (old_state != ASQ_STATE_DISPATCHED) return;
    int32_t ifIndex = x->ifIndex;
    snmp_save_stats(x->stats_kind, &ifIndex, &x->start_time, &sweep.now);
}

// Hands a retired element to the host: the validation hook of its kind, then
// (only when the hook confirms it and its timeout function is the default
// one, which leaves this to its caller) the statistics of a dispatched
// element and its statistics callback, and last its timeout function, which
// may free it.
//
// What differs by kind (the hook, the callback slot, how the index goes to
// them, who and the stale text) comes from x's kind. A kind that passes a
// pointer gives each call a fresh copy of x's index; one that passes it by
// value gives both calls the value the hand-over began with.
void expiry_handover(asq_elm *x, int32_t old_state, Sweep &sweep) {
    const tarvo::Kind &k = tarvo::kind_of(x);
    const bool default_timeout = x->timeout_fn == default_timeout_cb_fn;
    if (const tarvo::AnyCb hook = tq_hook(k)) {
        const uint32_t idx = x->idx & k.unanswered_index_mask;
        if (tq_call(k, hook, idx, k.unanswered_who, kReqCode, x, nullptr) == 0) {
            TQ_TRACE_TEXT(kTraceRequest, k.text.stale_unanswered, x->idx, x->ifIndex, x->idx,
                          tq_addr32(x));
        } else if (const tarvo::AnyCb cb = tq_slot(x, k.stats_cb_at); default_timeout && cb != nullptr) {
            save_expired_stats(x, old_state, sweep);
            const uint32_t cb_idx = k.index_by_value ? idx : x->idx & k.unanswered_index_mask;
            tq_call(k, cb, cb_idx, k.unanswered_who, kReqCode, x, nullptr);
        }
    }
    if (x->timeout_fn != nullptr) x->timeout_fn(sweep.ctx, x, sweep.due, sweep.inter);
}

// How long an element has waited against now, in whole seconds and the
// microseconds beyond them, in the daemon's wrapping 32-bit arithmetic. Every
// place that ages an element ages it here, so that the test of whether
// anything is due and the sweep never disagree.
struct Age {
    int32_t sec;
    int32_t usec;
};

Age age_of(const asq_elm *e, const snmp_timeval &now) {
    Age age{sub32(now.tv_sec, e->start_time.tv_sec), sub32(now.tv_usec, e->start_time.tv_usec)};
    if (age.usec < 0) {
        age.usec += kUsecPerSec;
        age.sec = sub32(age.sec, 1);
    }
    return age;
}

bool is_expired(const Age &age) { return age.sec > kMaxLiveAgeSec; }

int stop_at_expired(const asq_elm *e, void *now) {
    return is_expired(age_of(e, *static_cast<const snmp_timeval *>(now))) ? 1 : 0;
}

// Whether no queued element is old enough to expire, by the queue's visit in
// memory order, with no walk: a sweep that finds none due makes no call and
// changes nothing, so it need not walk at all. False also when the queue
// cannot be visited this way.
bool none_expired(const snmp_timeval &now) {
    snmp_timeval at = now;
    return tq_visit_start_times(stop_at_expired, &at) == 0;
}

// Retires, with an expired dispatched element, the members of its interface
// group that wait on its fetch, whatever their own age. Takes the next member
// before it touches one; members in any state other than waiting stay.
void cleanup_waiting_members(asq_elm *expired, Sweep &sweep) {
    TQ_PREFIX_FOR_EACH_SAFE(m, next, expired->asq_key, ASQ_IFGROUP_PREFIX_BITS) {
        if (m == expired || m->state != ASQ_STATE_WAITING) continue;
        TQ_ASSERT(tq_is_queued(m));
        tq_queue_remove(m);
        m->state = ASQ_STATE_RETIRED;
        expiry_handover(m, ASQ_STATE_WAITING, sweep);
        // The callbacks' contract: they leave the expired element (and the
        // member taken next, which the walk asserts) where they are.
        TQ_ASSERT(tq_is_queued(expired));
    }
}

}  // namespace

void tq_handover_unanswered(evContext ctx, asq_elm *x, struct timespec due,
                            struct timespec inter) {
    Sweep sweep{ctx, snmp_timeval{}, due, inter};
    expiry_handover(x, ASQ_STATE_RETIRED, sweep);
}

void async_stat_timer_handler(evContext ctx, void *, struct timespec due, struct timespec inter) {
    async_timer_active = 0;
    TQ_TRACE(kTraceLifecycle, "%s: start asq_count: %d", "async_stat_timer_handler",
             g_state.asq_count);

    Sweep sweep{ctx, snmp_system_time_up(), due, inter};
    asq_elm *first = asq_first();
    if (first != nullptr && none_expired(sweep.now)) first = nullptr;
    TQ_FOR_EACH_SAFE(e, next, first, asq_next(e)) {
        if (next != nullptr) {  // its node and start time, read on the next turn
            __builtin_prefetch(next);
            __builtin_prefetch(&next->start_time);
        }

        const Age age = age_of(e, sweep.now);
        if (!is_expired(age)) continue;

        if (e->state == ASQ_STATE_DISPATCHED && cleanup_pend_asp_reqs_on_timeout != 0) {
            cleanup_waiting_members(e, sweep);
            next = asq_next(e);  // the clean-up may have retired the one taken before
        }
        TQ_ASSERT(tq_is_queued(e));
        tq_queue_remove(e);
        TQ_TRACE(kTraceRequest,
                 "%s: deleting expired stats entry ifd:%d ifIndex:%d idx: %d state:%d timeout: %d started at: %ld.%06ld now: %ld.%06ld timeout: %ld.%06ld ",
                 "async_stat_timer_handler", e->ifd, e->ifIndex, static_cast<int>(e->idx),
                 e->state, kTimeoutPrintedSec, static_cast<long>(e->start_time.tv_sec),
                 static_cast<long>(e->start_time.tv_usec), static_cast<long>(sweep.now.tv_sec),
                 static_cast<long>(sweep.now.tv_usec), static_cast<long>(age.sec),
                 static_cast<long>(age.usec));
        const int32_t old_state = e->state;
        e->state = ASQ_STATE_RETIRED;
        expiry_handover(e, old_state, sweep);
    }

    TQ_TRACE(kTraceLifecycle, "%s: after timer processing asq_count: %d",
             "async_stat_timer_handler", g_state.asq_count);
    if (g_state.asq_count != 0 && async_timer_active == 0) {
        TQ_TRACE(kTraceLifecycle, "%s: entries exist in async stats queue, try again in %lu seconds",
                 "async_stat_timer_handler", static_cast<unsigned long>(kRearmDelaySec));
        arm_sweep_timer(ctx, kRearmDelaySec, kRearmFailPriority, "async_stat_timer_handler",
                        "evSetTimer");
    }
}

void tq_arm_first_sweep(evContext ctx) {
    arm_sweep_timer(ctx, kFirstArmDelaySec, kFirstArmFailPriority, "start_async_stat_timer",
                    "evSetTimer failed");
}

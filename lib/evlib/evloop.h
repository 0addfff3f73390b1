// The event loop behind the platform's C timer calls (evlib.h): one-shot
// timers on a single-threaded loop whose clock is either virtual (tests, the
// simulator) or CLOCK_MONOTONIC (a real host).
//
// Timers live in a binary min-heap keyed by (due time, arming sequence), so
// they fire in due order and timers with equal due times fire in the order
// they were armed. Loops are driven in turns: a turn takes every timer that is
// due when the turn starts and fires those; a timer armed by a handler, even
// one already due, waits for a later turn.
//
// Every timer is one-shot. A non-zero interval is accepted and handed back to
// the handler unchanged, but the timer is not re-armed.
//
// Single-threaded: no call here may run concurrently with another. The C
// calls themselves (evNowTime, evSetTimer, ...) are in the separate evlib_c
// library, built on top of this one.
#ifndef TARVO_EVLIB_EVLOOP_H
#define TARVO_EVLIB_EVLOOP_H

#include "evlib.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>

namespace evlib {

// ---- Time values -----------------------------------------------------------

inline constexpr long kNanosPerSecond = 1'000'000'000L;

// t with tv_nsec brought into [0, 1e9), carrying whole seconds into tv_sec.
timespec normalise(timespec t);
// The time value of sec seconds and nsec nanoseconds, normalised.
timespec cons_time(time_t sec, long nsec);
// a + b, normalised.
timespec add_time(timespec a, timespec b);
// Orders normalised time values.
std::strong_ordering compare(timespec a, timespec b);
// True when t is a normalised value (tv_nsec in [0, 1e9)).
bool is_normalised(timespec t);

// ---- Loops -----------------------------------------------------------------

struct Loop;

// A loop on a virtual clock that reads start until advanced by hand.
Loop *create_virtual(timespec start);
// A loop on CLOCK_MONOTONIC.
Loop *create_monotonic();
// Destroys loop and drops its timers unfired; a null loop is ignored. Must
// not be called from one of loop's own handlers. Contexts that named loop
// name no loop afterwards (they are never reused).
void destroy(Loop *loop);

struct Destroy {
    void operator()(Loop *loop) const { destroy(loop); }
};
using UniqueLoop = std::unique_ptr<Loop, Destroy>;

// True when loop's clock is virtual.
bool is_virtual(const Loop *loop);

// The context that names loop; handlers of loop's timers receive it.
evContext context(const Loop *loop);
// The live loop ctx names, or null when it names none (never named one, or
// its loop was destroyed).
Loop *from_context(evContext ctx);

// The current loop, whose clock evNowTime reads: the loop created last, or
// the one last made current. While a loop fires a turn it is current; after
// the turn the previous current loop is restored (if it still lives and no
// handler made another loop current). Null when the current loop was
// destroyed and no other was made current.
Loop *current();
void make_current(Loop *loop);

// loop's clock: the virtual time, or a fresh CLOCK_MONOTONIC reading.
timespec now(const Loop *loop);

// ---- Timers ----------------------------------------------------------------

// The id of an armed timer: its arming sequence number on its loop (never 0).
struct TimerId {
    std::uint64_t seq = 0;
    friend bool operator==(TimerId, TimerId) = default;
};

// The outcome of arming: an id, or an errno value telling why no timer was
// armed.
struct SetTimerResult {
    TimerId id{};
    int error = 0;
    explicit operator bool() const { return error == 0; }
};

// Arms a one-shot timer on loop that calls func(context(loop), uap, due,
// inter) in the first turn that starts at or after due. Fails with EINVAL,
// arming nothing, for a null loop or func, or a due or inter that is not
// normalised.
SetTimerResult set_timer(Loop *loop, evTimerFunc func, void *uap, timespec due,
                         timespec inter);
// The same on the loop ctx names; EINVAL when it names none.
SetTimerResult set_timer(evContext ctx, evTimerFunc func, void *uap,
                         timespec due, timespec inter);

// The number of timers armed and not yet fired.
std::size_t pending(const Loop *loop);
// The earliest due time among those timers, if any.
std::optional<timespec> next_due(const Loop *loop);

// ---- Driving a loop ----------------------------------------------------------
// Each of these returns the number of timers it fired. Called from inside one
// of the same loop's handlers they do nothing and return 0.

// One turn at the current time: fires the timers due now, as of the turn's
// start.
std::size_t run_due(Loop *loop);

// Virtual clock only (std::logic_error otherwise). Moves the clock forward to
// `to` (never backwards), firing on the way every timer due up to `to`: the
// clock stops at each due time and a turn fires what is due there, so a
// handler sees now() equal to its due time (or later, for a timer armed with
// a due time already past). Timers armed by handlers with a due time up to
// `to` fire within the same call, in later turns; a handler that always
// re-arms itself at the current time keeps this from returning.
std::size_t advance_to(Loop *loop, timespec to);
// advance_to(loop, now + by).
std::size_t advance(Loop *loop, timespec by);

// Runs loop until it has no timers left or, with a deadline, until its clock
// reaches the deadline, or until a handler calls stop(). Between turns a real
// clock sleeps until the next due time; a virtual clock jumps to it (and, with
// a deadline, ends at the deadline, like advance_to).
std::size_t run(Loop *loop, std::optional<timespec> deadline = std::nullopt);
// Makes the run() in progress on loop return after the current turn.
void stop(Loop *loop);

}  // namespace evlib

#endif

// tarvo-sim: the event library's C calls over the project's event loop
// (lib/evlib), on the simulator's virtual clock or on CLOCK_MONOTONIC.
// evSetTimer refuses a context that names no live loop, as the real one does,
// may fail on demand (the timer fault), tells the model of every arming, and
// fires the library's handler (its sweep) through a trampoline that counts
// it as a library call and lets the model check the queue around it.
#include <cerrno>

#include "model.h"
#include "outcome.h"
#include "timeline.h"
#include "world.h"

namespace sim {

namespace {

struct LibTimer {
    evTimerFunc func;
    void *uap;
};
constexpr int64_t kStallAtNs = 5'000'000'000;
constexpr uint64_t kInjectedArming = 2;  // --inject lost-timer, false-timer-failure: the second arming
std::vector<LibTimer> g_timers;
std::vector<uint32_t> g_free_timers;
uint64_t g_lib_pending = 0;

void trampoline(evContext ctx, void *uap, timespec due, timespec inter) {
    const auto slot = uint32_t(reinterpret_cast<uintptr_t>(uap));
    const LibTimer t = g_timers[slot];
    g_free_timers.push_back(slot);
    g_lib_pending--;
    if (inject() == Inject::Stall && now_ns() - world().start_ns > kStallAtNs) {
        g_lib_pending++;  // silent, and still counted as armed
        return;
    }
    model::sweep_begin();
    timeline::sweep(uint32_t(model::sweeps()));
    outcome::sweep_begin(uint32_t(model::sweeps()), to_ns(due), to_ns(inter));
    {
        Activity act(End::Timeout);
        LibCall lc;
        t.func(ctx, t.uap, due, inter);
    }
    outcome::sweep_end();
    model::sweep_end();
}

}  // namespace

uint64_t lib_timers_pending() { return g_lib_pending; }

}  // namespace sim

using namespace sim;

extern "C" {

struct timespec evNowTime(void) {
    const evlib::Loop *loop = evlib::current();
    if (!loop) {
        violation("evNowTime: no event loop");
        return timespec{};
    }
    return evlib::now(loop);
}

struct timespec evConsTime(time_t sec, long nsec) {
    return evlib::cons_time(sec, nsec);
}

struct timespec evAddTime(struct timespec addend1, struct timespec addend2) {
    return evlib::add_time(addend1, addend2);
}

int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id) {
    World &w = world();
    evlib::Loop *loop = evlib::from_context(ctx);
    if (!loop || !func || !evlib::is_normalised(due) || !evlib::is_normalised(inter)) {
        violation("evSetTimer: unknown event context or bad argument");
        errno = EINVAL;
        return -1;
    }
    const bool failed = roll(kTimerFail);
    model::timer_arming(failed || (inject() == Inject::FalseTimerFailure && w.st.timer_armings + 1 == kInjectedArming));
    if (failed) {
        w.st.timer_failures++;
        errno = ENOMEM;
        return -1;
    }
    if (inject() == Inject::LostTimer && w.st.timer_armings + 1 == kInjectedArming) {
        w.st.timer_armings++;  // accepted, and never fired
        return 0;
    }
    uint32_t slot;
    if (g_free_timers.empty()) {
        slot = uint32_t(g_timers.size());
        g_timers.push_back(LibTimer{func, uap});
    } else {
        slot = g_free_timers.back();
        g_free_timers.pop_back();
        g_timers[slot] = LibTimer{func, uap};
    }
    const evlib::SetTimerResult armed =
        evlib::set_timer(loop, trampoline, reinterpret_cast<void *>(uintptr_t(slot)), due, inter);
    if (!armed) {
        g_free_timers.push_back(slot);
        errno = armed.error;
        return -1;
    }
    w.st.timer_armings++;
    g_lib_pending++;
    if (id) id->opaque = reinterpret_cast<void *>(uintptr_t(armed.id.seq));
    return 0;
}

}  // extern "C"

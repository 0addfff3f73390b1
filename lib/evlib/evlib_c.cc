// The platform's C timer calls (evlib.h), on top of the evlib core loop.
// Kept apart from the core so a test platform can provide its own evSetTimer
// over the same core.
#include "evloop.h"

#include <cerrno>
#include <cstdint>

extern "C" {

struct timespec evNowTime(void) {
    // With no current loop there is no loop clock to read; the host's
    // monotonic clock is the closest answer.
    if (const evlib::Loop *loop = evlib::current()) return evlib::now(loop);
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

struct timespec evConsTime(time_t sec, long nsec) {
    return evlib::cons_time(sec, nsec);
}

struct timespec evAddTime(struct timespec addend1, struct timespec addend2) {
    return evlib::add_time(addend1, addend2);
}

int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id) {
    const evlib::SetTimerResult armed =
        evlib::set_timer(ctx, func, uap, due, inter);
    if (!armed) {
        errno = armed.error;
        return -1;
    }
    if (id)
        id->opaque =
            reinterpret_cast<void *>(static_cast<std::uintptr_t>(armed.id.seq));
    return 0;
}

}  // extern "C"

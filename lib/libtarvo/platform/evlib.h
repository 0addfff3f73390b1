/**
 * @file
 * The event library: one-shot timers on the host's event loop.
 *
 * The library arms its sweep timer through these calls and is called back on
 * the loop's thread when the timer falls due. The host process provides them.
 */
#ifndef TARVO_PLATFORM_EVLIB_H
#define TARVO_PLATFORM_EVLIB_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The host's event-loop context: one word, passed by value. */
typedef struct evContext {
    void *opaque; /**< the event library's own word */
} evContext;

/** The id of an armed timer, stored by evSetTimer. */
typedef struct evTimerID {
    void *opaque; /**< the event library's own word */
} evTimerID;

/** A timer function: the context, the user argument given at arming, the due
 * time and the interval (both zero-length for a one-shot timer). */
typedef void (*evTimerFunc)(evContext ctx, void *uap, struct timespec due,
                            struct timespec inter);

/** The event library's current time, on the clock of the current loop.
 * @return the current time (the library adds its delays to it when it arms
 *         the sweep timer) */
struct timespec evNowTime(void);

/** The time value of sec seconds and nsec nanoseconds.
 * @param sec whole seconds
 * @param nsec nanoseconds (the library passes 0 to 999999999)
 * @return the time value */
struct timespec evConsTime(time_t sec, long nsec);

/** The sum of two time values.
 * @param addend1 a time value
 * @param addend2 another time value
 * @return addend1 + addend2, with the nanoseconds below one second */
struct timespec evAddTime(struct timespec addend1, struct timespec addend2);

/**
 * Arms a timer on ctx that calls func(ctx, uap, due, inter) once when due
 * comes.
 * @param ctx the loop's context (the one the daemon gave stats_queue_init)
 * @param func what the timer calls
 * @param uap the user argument handed to func
 * @param due when the timer falls due, on the evNowTime clock
 * @param inter the interval handed to func (the library's timer is one-shot
 *        and re-arms itself)
 * @param id where the timer's id is stored when armed; may be null
 * @return 0 when the timer is armed; -1 with errno set when no timer was
 *         armed (the library logs it and leaves async_timer_active set)
 */
int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id);

#ifdef __cplusplus
}
#endif

#endif

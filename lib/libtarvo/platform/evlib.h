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

/** The event library's current time, on the clock of the current loop. */
struct timespec evNowTime(void);

/** The time value of sec seconds and nsec nanoseconds. */
struct timespec evConsTime(time_t sec, long nsec);

/** The sum of two time values. */
struct timespec evAddTime(struct timespec addend1, struct timespec addend2);

/**
 * Arms a timer on ctx that calls func(ctx, uap, due, inter) once when due
 * comes. Stores the timer's id through id (when not null) and returns 0, or
 * returns -1 with errno set when no timer was armed.
 */
int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id);

#ifdef __cplusplus
}
#endif

#endif

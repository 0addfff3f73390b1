/**
 * @file
 * The daemon's tracing and system logging.
 *
 * Every trace line goes to the trace file that ppt_get_trace_file returns,
 * with a trace flag and 0, then a printf-style text. System-log lines go
 * through logging (a priority) or logging_event (a priority, an event tag and
 * 0). The host process provides them.
 */
#ifndef TARVO_PLATFORM_TRACE_H
#define TARVO_PLATFORM_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The daemon's trace file; opaque to the library. */
typedef struct trace_file trace_file;

/** The daemon's trace file.
 * @return the trace file every trace call of the library is given (the
 *         library asks for it at each trace) */
trace_file *ppt_get_trace_file(void);

/** Writes one formatted trace line at flag. The texts are the library's
 * own, byte for byte (some end in "\n", most do not); the host writes them
 * as they are.
 * @param tf the trace file of ppt_get_trace_file
 * @param flag the trace flag: 4 per-request traces, 7 start-up, replies and
 *        the sweep
 * @param zero the constant 0
 * @param fmt a printf format
 * @param ... its arguments */
void daemon_trace(trace_file *tf, uint32_t flag, int zero, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/** Whether lines of a trace flag are wanted. The library formats costly
 * per-request traces only when this answers nonzero for flag 4.
 * @param tf the trace file of ppt_get_trace_file
 * @param flag the trace flag
 * @return nonzero when lines of flag are wanted */
int daemon_trace_flag_is_set(trace_file *tf, uint32_t flag);

/** Writes one system-log line.
 * @param priority a syslog priority (LOG_ERR and the like)
 * @param fmt a printf format
 * @param ... its arguments */
void logging(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/** Writes one system-log event with its tag (the library logs timed-out
 * collections and failed timer armings this way).
 * @param priority a syslog priority
 * @param tag the event's tag
 * @param zero the constant 0
 * @param fmt a printf format
 * @param ... its arguments */
void logging_event(int priority, const char *tag, int zero, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif

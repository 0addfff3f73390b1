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

/** The daemon's trace file. */
trace_file *ppt_get_trace_file(void);

/** Writes one formatted trace line at flag. */
void daemon_trace(trace_file *tf, uint32_t flag, int zero, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/** Nonzero when lines of flag are wanted. */
int daemon_trace_flag_is_set(trace_file *tf, uint32_t flag);

/** Writes one system-log line at a syslog priority. */
void logging(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/** Writes one system-log event with its tag. */
void logging_event(int priority, const char *tag, int zero, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif

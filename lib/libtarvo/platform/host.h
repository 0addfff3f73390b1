/**
 * @file
 * Services of the host daemon that loads the library: the up-time clock,
 * recording of fetched statistics, resumption of suspended SNMP requests,
 * response-time reporting, the capability test and the daemon's allocator.
 * The host process provides them.
 */
#ifndef TARVO_PLATFORM_HOST_H
#define TARVO_PLATFORM_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A time value on the daemon's up-time clock: seconds, then microseconds. */
typedef struct snmp_timeval {
    int32_t tv_sec;  /**< seconds */
    int32_t tv_usec; /**< microseconds */
} snmp_timeval;

/** The daemon's up-time clock.
 * @return the time since the daemon started; the library stamps each
 *         element's start_time with it and measures response times and the
 *         10-second expiry on it */
snmp_timeval snmp_system_time_up(void);

/** Records fetched statistics (called when a reply or a synchronous fetch
 * served a request, and at expiry of a dispatched one).
 * @param stats_kind the element's stats_kind (3, or 4 for an "ae" interface)
 * @param ifIndex pointer to a copy of the request's SNMP ifIndex
 * @param start the request's start time
 * @param now the current up-time
 * @return ignored by the library */
int snmp_save_stats(uint32_t stats_kind, int32_t *ifIndex, snmp_timeval *start,
                    snmp_timeval *now);

/** Resumes the suspended SNMP request oevs that waited for elm (called by
 * the default completion and timeout functions, unless MIB_STATS_COLLECT is
 * set). The element is freed right after.
 * @param oevs the element's oevs: the suspended SNMP request
 * @param elm the element that waited for it
 * @return ignored by the library */
int snmpEntry_continue_oev(void *oevs, void *elm);

/** Works out a response time for the response-time traces (called only
 * while per-request tracing is on).
 * @param start the request's start time
 * @param now the current up-time
 * @param diff where now - start is stored
 * @return nonzero to trace the response time; 0 to leave it out */
int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff);

/** @name The range printed by response-time traces */
/** @{ */
extern snmp_timeval min_wait_time; /**< lower end */
extern snmp_timeval max_wait_time; /**< upper end */
/** @} */

/** The capability test.
 * @return nonzero when the forwarding engine serves logical-interface and
 *         interface-set statistics (the library then sends those requests
 *         to it and opens its session at start-up); 0 to fetch them from the
 *         kernel */
int is_full_iflstats_supported(void);

/** The logical-interface index that stands for no interface. */
extern uint32_t null_ifl_idx;

/** The daemon's allocator. The library allocates only when it moves a
 * waiting request on to another interface (async_stats_pending_queue_update).
 * @param kind the constant 2
 * @param zero the constant 0
 * @param one the constant 1
 * @param size bytes wanted
 * @param file the calling source file
 * @param line the calling source line
 * @return the block, or null (the library then stops the process: it
 *         cannot lose the request it was moving) */
void *lmld_malloc(int kind, int zero, int one, size_t size, const char *file, int line);

/** Returns a block to the daemon's allocator (the default completion and
 * timeout functions free the element with it).
 * @param block a block of lmld_malloc
 * @param how the library passes 1 */
void lmld_free(void *block, int how);

#ifdef __cplusplus
}
#endif

#endif

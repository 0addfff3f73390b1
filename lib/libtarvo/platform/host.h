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

/** The daemon's up-time clock. */
snmp_timeval snmp_system_time_up(void);

/** Records fetched statistics: the statistics kind, a pointer to the SNMP
 * ifIndex, the request's start time and the current time. Result ignored. */
int snmp_save_stats(uint32_t stats_kind, int32_t *ifIndex, snmp_timeval *start,
                    snmp_timeval *now);

/** Resumes the suspended SNMP request oevs that waited for elm. */
int snmpEntry_continue_oev(void *oevs, void *elm);

/** Stores now - start in diff; nonzero asks for a response-time trace. */
int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff);

/** @name The range printed by response-time traces */
/** @{ */
extern snmp_timeval min_wait_time; /**< lower end */
extern snmp_timeval max_wait_time; /**< upper end */
/** @} */

/** Nonzero when the forwarding engine serves logical-interface and
 * interface-set statistics. */
int is_full_iflstats_supported(void);

/** The logical-interface index that stands for no interface. */
extern uint32_t null_ifl_idx;

/** The daemon's allocator: the constants 2, 0 and 1, the size, and the calling
 * source file and line. Returns the block or null. */
void *lmld_malloc(int kind, int zero, int one, size_t size, const char *file, int line);

/** Returns a block to the daemon's allocator; the library passes 1 as how. */
void lmld_free(void *block, int how);

#ifdef __cplusplus
}
#endif

#endif

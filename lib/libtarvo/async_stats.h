/**
 * @file
 * libtarvo: asynchronous interface statistics for the SNMP daemon.
 *
 * The daemon suspends an SNMP request, fills an element record (asq_elm) with
 * its own fields and callbacks, and hands it to one of the request entry
 * points. The library fetches the statistics synchronously, lets the request
 * ride on a fetch already outstanding for the same interface, or sends a new
 * asynchronous fetch and queues the element. A reply is fanned out to every
 * element queued for that interface; each is taken out of the queue and given
 * to its completion function. What is not answered within 10 seconds is
 * expired by a sweep timer and given to its timeout function.
 *
 * Everything runs on the daemon's single event-loop thread; nothing is locked.
 * The element is the requester's record: the queue holds it without owning
 * it, and the completion or timeout function that receives it owns it (the
 * library's default ones free it with lmld_free).
 *
 * Results are 0 for success and errno-style numbers for the library's own
 * failures; a statistics library's nonzero result is passed back unchanged.
 *
 * The callbacks' contract. The library calls the element callbacks
 * (statistics, completion and timeout functions) and the validation hooks
 * synchronously, while it walks the queue: the reply fan-out, the expiry
 * sweep and the bulk operations all hold the next element of their walk.
 * Therefore
 *  - a callback may free the element it was given (a completion or timeout
 *    function owns it: the element has already left the queue);
 *  - a callback must not remove or free any other queued element, and a
 *    statistics callback of the reply fan-out must not remove the element the
 *    reply is served through, which stays queued to the end of the reply;
 *  - a reply record handed to a callback is valid only during that call;
 *  - a callback may make new requests. A completion or timeout function that
 *    asks again for the same interface rides on the element being served or
 *    expired, which is still queued, and is served by the same reply or
 *    expires with it: this is what lets a GET of several counters of one
 *    interface share one fetch. A requester that asks again without end
 *    therefore holds the event loop.
 *
 * Debug builds check what of this can be checked cheaply, and stop the process
 * with an assertion message where a callback broke it.
 *
 * Where the library is stricter than a plain reading of its steps:
 *  - a request given a null element or a null record-out pointer returns 22
 *    (after the trace "Invalid params") and writes nothing;
 *  - asq_check_requests caps its prefix length at 72 bits, the whole key;
 *  - a queued element handed to a request again stays queued once, under its
 *    stored key, even when its kind or index changed meanwhile;
 *  - start_async_stat_timer(ctx, NULL) returns NULL and does nothing.
 *
 * The 32-bit element field that the statistics requests carry and their
 * replies return is a tag the library issues for the element (never 0, never
 * an address). A reply whose tag names no queued element is served through
 * the first element queued for the same interface, if any.
 */
#ifndef LIBTARVO_ASYNC_STATS_H
#define LIBTARVO_ASYNC_STATS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "platform/evlib.h"
#include "platform/host.h"
#include "platform/libstats.h"
#include "platform/patricia.h"
#include "platform/records.h"
#include "platform/rtslib.h"

#if defined(__GNUC__)
#define TARVO_API __attribute__((visibility("default")))
#else
#define TARVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Records                                                                   */
/* ------------------------------------------------------------------------ */

/** Length of an element's key: kind (1 byte), kernel index (4 bytes, most
 * significant first), element tag (4 bytes, most significant first). */
#define ASQ_KEY_LEN 9
/** Prefix length in bits that selects an interface group (kind and index). */
#define ASQ_IFGROUP_PREFIX_BITS 40
/** Prefix length in bits that selects exactly one element. */
#define ASQ_EXACT_PREFIX_BITS 72

/** @name Element states */
/** @{ */
#define ASQ_STATE_NEW 0        /**< the requester's initial value */
#define ASQ_STATE_DISPATCHED 1 /**< its own fetch was sent and accepted */
#define ASQ_STATE_RETIRED 3    /**< just taken out of the queue by expiry or cleanup */
#define ASQ_STATE_WAITING 5    /**< rides on another member's fetch */
/** @} */

/** @name Bits of wantsflag */
/** @{ */
#define ASQ_WANTS_FETCH_OUTSTANDING 0x80000000u /**< waits for an asynchronous reply */
#define MIB_STATS_COLLECT 0x40000000u           /**< not tied to a suspended SNMP request */
#define ASQ_WANTS_REQUESTER_MASK 0x3fffffffu    /**< the requester's own flags */
/** @} */

/** @name Object kinds (key byte 0, the ifd field) */
/** @{ */
#define ASQ_KIND_IFL 0 /**< logical interface or interface set */
#define ASQ_KIND_IFD 1 /**< physical interface */
/** @} */

/** The queued request element; see struct asq_elm. */
typedef struct asq_elm asq_elm;

/**
 * Element callbacks for logical interfaces and interface sets: a pointer to a
 * 32-bit copy of the kernel index, who, the request code, the element and the
 * reply record or null. Also the shape of validate_cb_fn.
 */
typedef int32_t (*asq_stats_cb_fn)(uint32_t *idx, uint8_t who, uint8_t req_code,
                                   asq_elm *elm, rts_iflsm *reply);

/**
 * Element callbacks for physical interfaces: the index by value (a 32-bit
 * integer holding the 16-bit index), who, the request code, the element and
 * the reply message or null. Also the shape of validate_ifds_cb_fn.
 */
typedef int32_t (*asq_ifd_stats_cb_fn)(uint32_t idx, uint8_t who, uint8_t req_code,
                                       asq_elm *elm, rts_ifdsm *reply);

/** Timeout callback: the event library's timer-function shape, with the
 * element in place of the user argument. */
typedef evTimerFunc asq_timeout_fn;

/**
 * The queued request element: the requester's own record. It begins with the
 * key tree's node, followed directly by the key. The requester may keep
 * further fields of its own after these.
 */
struct asq_elm {
    patnode asq_node;                        /**< key-tree linkage; the library never touches it */
    uint8_t asq_key[ASQ_KEY_LEN];            /**< key, written when queued; fixed while queued */
    uint8_t ifd;                             /**< kind: 1 physical interface, 0 logical/interface set */
    uint32_t idx;                            /**< kernel index of the interface */
    int32_t ifIndex;                         /**< SNMP ifIndex */
    void *entry;                             /**< the requester's interface entry (opaque) */
    int32_t state;                           /**< ASQ_STATE_* */
    uint32_t wantsflag;                      /**< ASQ_WANTS_*, MIB_STATS_COLLECT, requester flags */
    uint32_t syncflag;                       /**< requester flags handled without an outstanding fetch */
    uint32_t stats_kind;                     /**< first argument of snmp_save_stats */
    uint32_t req_data[5];                    /**< the requester's own words */
    void *oevs;                              /**< the suspended SNMP request */
    uint32_t req_word;                       /**< the requester's own word */
    snmp_timeval start_time;                 /**< when the request started (up-time clock) */
    uint8_t stats_flag;                      /**< kept by the statistics callback; the host's */
    asq_stats_cb_fn stats_cb;                /**< logical-interface statistics callback */
    asq_stats_cb_fn complete_fn;             /**< logical-interface completion function */
    asq_stats_cb_fn called_stats_cb;         /**< statistics callback the last reply called */
    asq_timeout_fn timeout_fn;               /**< timeout callback */
    asq_ifd_stats_cb_fn ifd_stats_cb;        /**< physical-interface statistics callback */
    asq_ifd_stats_cb_fn called_ifd_stats_cb; /**< as called_stats_cb, physical interfaces */
    asq_ifd_stats_cb_fn ifd_complete_fn;     /**< physical-interface completion function */
};

TARVO_LAYOUT_ASSERT(offsetof(asq_elm, asq_key) == sizeof(patnode), "key follows the node");

/* The element holds addresses, so its offsets differ between targets; its
 * numbers keep their widths on every one. */
TARVO_WIDTH_ASSERT(asq_elm, asq_key, 9);
TARVO_WIDTH_ASSERT(asq_elm, ifd, 1);
TARVO_WIDTH_ASSERT(asq_elm, idx, 4);
TARVO_WIDTH_ASSERT(asq_elm, ifIndex, 4);
TARVO_WIDTH_ASSERT(asq_elm, state, 4);
TARVO_WIDTH_ASSERT(asq_elm, wantsflag, 4);
TARVO_WIDTH_ASSERT(asq_elm, syncflag, 4);
TARVO_WIDTH_ASSERT(asq_elm, stats_kind, 4);
TARVO_WIDTH_ASSERT(asq_elm, req_data, 20);
TARVO_WIDTH_ASSERT(asq_elm, req_word, 4);
TARVO_WIDTH_ASSERT(asq_elm, start_time, 8);
TARVO_WIDTH_ASSERT(asq_elm, stats_flag, 1);
/* The up-time clock's time value: two 32-bit halves, seconds first. */
TARVO_LAYOUT_FIELD(snmp_timeval, tv_sec, 0, 4);
TARVO_LAYOUT_FIELD(snmp_timeval, tv_usec, 4, 4);
TARVO_LAYOUT_ASSERT(sizeof(snmp_timeval) == 8, "time value size");

/** Size of the exported version blocks. */
#define TARVO_VERSION_BLOCK_SIZE 1860

/* ------------------------------------------------------------------------ */
/* Callback types of the bulk operations                                      */
/* ------------------------------------------------------------------------ */

/** Match function of for_matching_asq_elements_do: nonzero selects elm. */
typedef int (*asq_match_fn)(asq_elm *elm, asq_elm *ref);
/** Action function of for_matching_asq_elements_do. */
typedef int (*asq_action_fn)(asq_elm *elm, void *arg);
/** Update function of async_stats_pending_queue_update: the current element,
 * the element moved or updated, the new-request element or null. */
typedef int (*asq_update_fn)(asq_elm *cur, asq_elm *moved, asq_elm *new_req);

/* ------------------------------------------------------------------------ */
/* Exported variables                                                        */
/* ------------------------------------------------------------------------ */

TARVO_API extern libstats_session *sess_cfg;                               /**< the forwarding-engine session */
TARVO_API extern rtslib_handle *async_stat_cookie;                         /**< routing-socket handle of start-up */
TARVO_API extern evTimerID async_stat_timer;                               /**< id of the sweep timer */
TARVO_API extern uint8_t async_timer_active;                               /**< 1 from an arming attempt to the next sweep */
TARVO_API extern asq_stats_cb_fn validate_cb_fn;                           /**< host hook: logical interfaces, sets */
TARVO_API extern asq_ifd_stats_cb_fn validate_ifds_cb_fn;                  /**< host hook: physical interfaces */
TARVO_API extern uint8_t call_stats_cb_for_pend_asp_reqs;                  /**< followers get their own callback */
TARVO_API extern uint8_t cleanup_pend_asp_reqs_on_timeout;                 /**< waiters expire with their fetch */
TARVO_API extern void *mib2d_interfaces_regex_node_head;                   /**< kept for the host; unused */
TARVO_API extern unsigned char sw_version[TARVO_VERSION_BLOCK_SIZE];       /**< zero-filled */
TARVO_API extern const char tarvo_build_version[TARVO_VERSION_BLOCK_SIZE]; /**< build metadata */

/* ------------------------------------------------------------------------ */
/* Lifecycle                                                                 */
/* ------------------------------------------------------------------------ */

/** Starts the library: the queue and, where the forwarding engine serves full
 * logical-interface statistics, its session. 0, 12 or 22. */
TARVO_API int stats_queue_init(evContext ctx);
/** Disconnects the forwarding-engine session; always 0. */
TARVO_API int stats_queue_close(void);
/** Registers the routing-socket handle for asynchronous logical-interface
 * replies (null forgets it); 0 or the registration's result. */
TARVO_API int stats_register_kernel_async_ifls_cookie(rtslib_handle *h);
/** The same for physical-interface replies. */
TARVO_API int stats_register_kernel_async_ifds_cookie(rtslib_handle *h);
/** 1 when logical-interface statistics can be fetched asynchronously. */
TARVO_API int is_async_stats_supported(void);

/* ------------------------------------------------------------------------ */
/* Settings                                                                  */
/* ------------------------------------------------------------------------ */

/** The registered logical-interface kernel handle, or null. */
TARVO_API rtslib_handle *stats_get_kernel_async_ifls_cookie(void);
/** The registered physical-interface kernel handle, or null. */
TARVO_API rtslib_handle *stats_get_kernel_async_ifds_cookie(void);
/** Sets call_stats_cb_for_pend_asp_reqs; returns 0. */
TARVO_API int async_stat_update_pending_request_cb_behavior(uint8_t value);
/** Sets cleanup_pend_asp_reqs_on_timeout; returns 0. */
TARVO_API int async_stat_cleanup_pending_request_on_timeout_behavior(uint8_t value);

/* ------------------------------------------------------------------------ */
/* Request entry points                                                      */
/* ------------------------------------------------------------------------ */

/** Logical-interface statistics for one requester. 0 when a fetch is
 * outstanding or the synchronous fetch succeeded, 22 for a bad request, or
 * the statistics source's nonzero code. */
TARVO_API int32_t rtslib_async_stats(libstats_session *sess, rtslib_handle *rts, uint32_t pass,
                                     evContext ctx, const char *name, int32_t ifIndex,
                                     uint32_t idx, int32_t who, uint32_t flags,
                                     rts_iflsm **rec_out, asq_elm *elm, uint8_t subtype);
/** The body of rtslib_async_stats. */
TARVO_API int32_t rtslib_async_stats_internal(libstats_session *sess, rtslib_handle *rts,
                                              uint32_t pass, evContext ctx, const char *name,
                                              int32_t ifIndex, uint32_t idx, int32_t who,
                                              uint32_t flags, rts_iflsm **rec_out,
                                              asq_elm *elm, uint8_t subtype);
/** Second form without the subtype: keeps stats_kind, marks every outstanding
 * element dispatched and calls no statistics callback when synchronous. */
TARVO_API int32_t rtslib_async_stats_2(libstats_session *sess, rtslib_handle *rts, uint32_t pass,
                                       evContext ctx, const char *name, int32_t ifIndex,
                                       uint32_t idx, int32_t who, uint32_t flags,
                                       rts_iflsm **rec_out, asq_elm *elm);
/** Physical-interface statistics for one requester. */
TARVO_API int32_t rtslib_async_ifd_stats(uint32_t unused1, uint32_t pass, rtslib_handle *rts,
                                         uint32_t unused4, evContext ctx, const char *name,
                                         int32_t ifIndex, uint32_t idx, uint8_t who,
                                         uint32_t flags, rts_ifdsm **rec_out, asq_elm *elm);
/** Interface-set statistics for one requester (forwarding engine only). */
TARVO_API int32_t rtslib_async_iflset_stats(libstats_session *sess, uint32_t unused2,
                                            uint32_t pass, evContext ctx, uint32_t pass2,
                                            int32_t ifIndex, uint32_t idx, int32_t who,
                                            uint32_t flags, rts_iflsm **rec_out, asq_elm *elm);

/* ------------------------------------------------------------------------ */
/* Queue operations                                                          */
/* ------------------------------------------------------------------------ */

/** Takes elm out of the queue; it is not freed. */
TARVO_API void asq_remove(asq_elm *elm);
/** 1 when no queued element sharing elm's key prefix of prefix_len bits
 * (capped at 72) is dispatched with a wantsflag bit in common with elm; 0
 * when one is; 1 for a null elm. */
TARVO_API int asq_check_requests(asq_elm *elm, uint16_t prefix_len);
/** The number of queued elements whose oevs equals oevs. */
TARVO_API int asq_get_oevs_match_count(void *oevs);
/** Takes every element that match accepts (of the whole queue, or of ref's key
 * prefix) out of the queue and hands it to action; the last action result. */
TARVO_API int for_matching_asq_elements_do(asq_elm *ref, uint16_t prefix_len, asq_match_fn match,
                                           asq_action_fn action, void *arg);
/** Empties the queue through the validation hooks, statistics callbacks and
 * timeout functions, recording no statistics. */
TARVO_API void async_stat_clear_pending_requests(evContext ctx);
/** Moves the waiting members of cur's interface group on to the next
 * interface, as copies queued there or updated in place. */
TARVO_API void async_stats_pending_queue_update(asq_elm *cur, asq_elm *new_req, uint32_t size,
                                                int32_t next_ifIndex, uint32_t ifl_idx,
                                                uint32_t ifd_idx, uint8_t allow_update,
                                                asq_update_fn update);

/* ------------------------------------------------------------------------ */
/* Callbacks offered to the daemon                                           */
/* ------------------------------------------------------------------------ */

/** Completion of a logical-interface or interface-set element: resumes its
 * SNMP request unless MIB_STATS_COLLECT is set, frees it; returns 0. */
TARVO_API int32_t default_stats_complete_fn(uint32_t *idx, uint8_t who, uint8_t req_code,
                                            asq_elm *elm, rts_iflsm *reply);
/** The same for a physical-interface element. */
TARVO_API int32_t default_ifd_stats_complete_fn(uint32_t idx, uint8_t who, uint8_t req_code,
                                                asq_elm *elm, rts_ifdsm *reply);
/** Timeout: resumes the SNMP request unless MIB_STATS_COLLECT is set, frees the
 * element. The sweep calls the statistics callback for it beforehand. */
TARVO_API void default_timeout_cb_fn(evContext ctx, void *elm, struct timespec due,
                                     struct timespec inter);
/** Timeout that calls the element's statistics callback itself, then ends the
 * SNMP request as default_timeout_cb_fn does. */
TARVO_API void ignore_timeout_cb_fn(evContext ctx, void *elm, struct timespec due,
                                    struct timespec inter);
/** Queues an outstanding element and arms the sweep timer if it is not armed;
 * returns the queued element that stands for the request (null, doing
 * nothing, for a null elm). */
TARVO_API asq_elm *start_async_stat_timer(evContext ctx, asq_elm *elm);
/** Traces the element's response time under label (null prints "--"). */
TARVO_API void trace_time_diff(asq_elm *elm, const char *label);

/* ------------------------------------------------------------------------ */
/* Callbacks handed to the statistics libraries                              */
/* ------------------------------------------------------------------------ */

/** Kernel reply handler for logical-interface statistics. */
TARVO_API void async_ifls_kernel_cb(rtslib_handle *h, void *arg, rts_iflsm *msg);
/** Kernel reply handler for physical-interface statistics. */
TARVO_API void async_ifds_kernel_cb(rtslib_handle *h, void *arg, rts_ifdsm *msg);
/** Forwarding-engine (and kernel) logical-interface reply callback. */
TARVO_API void libwsnmp_stats_async_cb(void *arg, libstats_ifl_ctx *ctx, rts_iflsm *reply,
                                       int32_t err_id);
/** Forwarding-engine interface-set reply callback. */
TARVO_API void libwsnmp_stats_async_iflset_cb(void *arg, libstats_iflset_ctx *ctx,
                                              rts_iflsm *reply, int32_t err_id);
/** Forwarding-engine session status callback. */
TARVO_API void pfed_session_status_cb(libstats_session *sess, int status);

#ifdef __cplusplus
}
#endif

#endif

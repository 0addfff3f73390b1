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
 * Start-up, in this order: register the routing-socket handle that receives
 * the kernel's asynchronous replies (stats_register_kernel_async_ifls_cookie,
 * stats_register_kernel_async_ifds_cookie; without one, requests of that kind
 * are fetched synchronously unless the forwarding engine serves them), install
 * the validation hooks (validate_cb_fn, validate_ifds_cb_fn) and set the two
 * switches, then call stats_queue_init with the event-loop context. Two
 * settings change what a daemon sees and are easy to miss:
 *  - a validation hook must answer nonzero for an element that is still
 *    wanted. An answer of 0 calls it stale: a reply is not delivered to it
 *    (it stays queued and expires after 10 seconds), and expiry and the bulk
 *    operations skip its statistics callback. A hook that always returns 0
 *    drops every reply. Without a hook every element counts as valid, but
 *    expiry and clearing then call no statistics callback;
 *  - a request that rides on another's fetch gets no statistics callback of
 *    its own when it shares that request's callback: a reply calls each
 *    distinct statistics callback once, on the group's leader, and the
 *    followers are only completed. async_stat_update_pending_request_cb_behavior(1)
 *    makes every follower's own callback run with the reply too; a daemon
 *    that copies counters into each suspended request needs it.
 *
 * A request entry point takes, besides the element:
 *  - sess: the forwarding-engine session, sess_cfg after stats_queue_init
 *    (null on a host without a forwarding engine; handed to that engine's
 *    request unread);
 *  - rts: the routing-socket handle synchronous fetches are made on;
 *  - pass (and pass2): pass-through values handed unread to the statistics
 *    source's request;
 *  - ctx: the daemon's event-loop context, the one given to stats_queue_init;
 *  - name: the interface name (traces, the kernel request; a name starting
 *    with "ae" records statistics of kind 4, others of kind 3), may be null;
 *  - ifIndex: the SNMP ifIndex, and idx: the kernel's index of the interface;
 *  - who: the requester's identity, echoed by the sources and passed to the
 *    callbacks; who = 1 forces the synchronous road (the answer is in
 *    rec_out when the call returns), other values take the asynchronous
 *    road where the host supports it;
 *  - flags: the requester's own bits 0 to 29 of wantsflag; requests ride only
 *    on a fetch whose element shares a wantsflag bit (bit 31, set on every
 *    outstanding request, always counts);
 *  - rec_out: set to null on entry; a synchronous fetch stores its record
 *    there, and the record is then the requester's to free;
 *  - subtype: the forwarding-engine request's subtype, handed on unread.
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
#include "platform/trace.h"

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
 * 32-bit copy of the kernel index, who, the request code (4), the element and
 * the reply record, or null where there is no reply (expiry and clearing pass
 * who 2). Also the shape of validate_cb_fn. What the result means depends on
 * the slot: ignored for stats_cb, returned by the reply's serving for
 * complete_fn, valid (nonzero) or stale (0) for validate_cb_fn.
 */
typedef int32_t (*asq_stats_cb_fn)(uint32_t *idx, uint8_t who, uint8_t req_code,
                                   asq_elm *elm, rts_iflsm *reply);

/**
 * Element callbacks for physical interfaces: the index by value (a 32-bit
 * integer holding the 16-bit index), who, the request code (4), the element
 * and the reply message, or null where there is no reply (expiry and
 * clearing pass who 0). Also the shape of validate_ifds_cb_fn; results as
 * for asq_stats_cb_fn.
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
    asq_stats_cb_fn stats_cb;                /**< logical-interface statistics callback; a rider
                                                  sharing the leader's gets no call of its own
                                                  unless call_stats_cb_for_pend_asp_reqs is on */
    asq_stats_cb_fn complete_fn;             /**< logical-interface completion function */
    asq_stats_cb_fn called_stats_cb;         /**< statistics callback the last reply called */
    asq_timeout_fn timeout_fn;               /**< timeout callback */
    asq_ifd_stats_cb_fn ifd_stats_cb;        /**< physical-interface statistics callback; riders
                                                  as for stats_cb */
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

/** Match function of for_matching_asq_elements_do: the element and the
 * reference element; nonzero selects elm (it is taken out and handed to the
 * action), 0 leaves it queued. */
typedef int (*asq_match_fn)(asq_elm *elm, asq_elm *ref);
/** Action function of for_matching_asq_elements_do: the element, already out
 * of the queue and the action's to complete or free, and the caller's
 * argument; the last result is returned by the walk. */
typedef int (*asq_action_fn)(asq_elm *elm, void *arg);
/** Update function of async_stats_pending_queue_update: the current element,
 * the element moved or updated, the new-request element or null. */
typedef int (*asq_update_fn)(asq_elm *cur, asq_elm *moved, asq_elm *new_req);

/* ------------------------------------------------------------------------ */
/* Exported variables                                                        */
/* ------------------------------------------------------------------------ */

TARVO_API extern libstats_session *sess_cfg;       /**< the forwarding-engine session */
TARVO_API extern rtslib_handle *async_stat_cookie; /**< routing-socket handle of start-up */
TARVO_API extern evTimerID async_stat_timer;       /**< id of the sweep timer */
TARVO_API extern uint8_t async_timer_active;       /**< 1 from an arming attempt to the next sweep */
/**
 * Host hook that validates a logical-interface or interface-set element
 * before the library serves it with a reply, expires it, clears it or hands
 * it to a bulk action (null, the default: no validation).
 *
 * It receives a pointer to a copy of the index, who, the request code, the
 * element and the reply (or null). Its answer:
 *  - nonzero: the element is still wanted and is served: statistics
 *    callback, completion or timeout function as usual;
 *  - 0: the element is stale. A reply is not delivered through it and
 *    nothing else of that reply happens (its waiters stay queued until they
 *    expire, 10 to 15 seconds later); at expiry and in
 *    async_stat_clear_pending_requests its statistics callback is skipped and
 *    only its timeout function runs; for_matching_asq_elements_do leaves it
 *    queued. A hook that returns 0 by mistake makes every request expire.
 */
TARVO_API extern asq_stats_cb_fn validate_cb_fn;
/** The same hook for physical-interface elements (the index by value): a
 * nonzero answer serves the element, 0 calls it stale, with the same effects
 * as for validate_cb_fn. */
TARVO_API extern asq_ifd_stats_cb_fn validate_ifds_cb_fn;
/** Off (0, the default): a reply calls each distinct statistics callback of
 * the interface's queued elements once, on the first element that has it;
 * the other elements sharing it (riders) are completed without a call.
 * Nonzero: every rider's own statistics callback runs with the reply too.
 * Set with async_stat_update_pending_request_cb_behavior. */
TARVO_API extern uint8_t call_stats_cb_for_pend_asp_reqs;
/** Nonzero: when a dispatched element expires, the elements waiting on its
 * fetch expire with it, whatever their age (off by default: each expires by
 * its own age). Set with async_stat_cleanup_pending_request_on_timeout_behavior. */
TARVO_API extern uint8_t cleanup_pend_asp_reqs_on_timeout;
TARVO_API extern void *mib2d_interfaces_regex_node_head;                   /**< kept for the host; unused */
TARVO_API extern unsigned char sw_version[TARVO_VERSION_BLOCK_SIZE];       /**< zero-filled */
TARVO_API extern const char tarvo_build_version[TARVO_VERSION_BLOCK_SIZE]; /**< build metadata */

/* ------------------------------------------------------------------------ */
/* Lifecycle                                                                 */
/* ------------------------------------------------------------------------ */

/** Starts the library: the queue and, where the forwarding engine serves full
 * logical-interface statistics (is_full_iflstats_supported), its session
 * (sess_cfg) and a routing-socket handle (async_stat_cookie). Register the
 * kernel handles and install the hooks first.
 * @param ctx the daemon's event-loop context: the sweep timer is armed on it
 * @return 0 when started; 12 when the key tree could not be set up (both
 *         kernel handles are forgotten); 22 when the forwarding-engine
 *         session could not be created or connected, or the handle not opened */
TARVO_API int stats_queue_init(evContext ctx);
/** Disconnects the forwarding-engine session. The queue, the timer and the
 * handles are left as they are: end the queued requests first
 * (async_stat_clear_pending_requests).
 * @return 0, whatever the disconnection gave (it is traced) */
TARVO_API int stats_queue_close(void);
/** Registers the routing-socket handle on which the kernel's asynchronous
 * logical-interface replies arrive: unless the handle's registration words
 * say it already delivers them, async_ifls_kernel_cb is registered on it.
 * Without a registered handle (and without a forwarding engine) every
 * logical-interface request is fetched synchronously.
 * @param h the handle, or null to forget the registered one
 * @return 0, or the registration's nonzero result (the handle is then not
 *         registered) */
TARVO_API int stats_register_kernel_async_ifls_cookie(rtslib_handle *h);
/** Registers the routing-socket handle of the kernel's asynchronous
 * physical-interface replies (async_ifds_kernel_cb). Without one every
 * physical-interface request is fetched synchronously.
 * @param h the handle, or null to forget the registered one
 * @return 0, or the registration's nonzero result */
TARVO_API int stats_register_kernel_async_ifds_cookie(rtslib_handle *h);
/** Whether logical-interface statistics can be fetched asynchronously: the
 * same test every logical-interface and interface-set request makes.
 * @return 1 when the forwarding engine serves them or a kernel handle is
 *         registered for their replies; else 0 */
TARVO_API int is_async_stats_supported(void);

/* ------------------------------------------------------------------------ */
/* Settings                                                                  */
/* ------------------------------------------------------------------------ */

/** The registered logical-interface kernel handle.
 * @return the handle, or null when none is registered */
TARVO_API rtslib_handle *stats_get_kernel_async_ifls_cookie(void);
/** The registered physical-interface kernel handle.
 * @return the handle, or null when none is registered */
TARVO_API rtslib_handle *stats_get_kernel_async_ifds_cookie(void);
/** Sets call_stats_cb_for_pend_asp_reqs: whether requests that ride on
 * another's fetch get their own statistics callback with the reply. Off by
 * default, riders sharing the leader's statistics callback get none: call
 * it with 1 when each suspended request's callback must see the counters.
 * @param value nonzero: every rider's statistics callback runs; 0: only each
 *        distinct callback's first element gets it
 * @return 0 */
TARVO_API int async_stat_update_pending_request_cb_behavior(uint8_t value);
/** Sets cleanup_pend_asp_reqs_on_timeout.
 * @param value nonzero: the elements waiting on an expired dispatched
 *        element's fetch expire with it; 0: each expires by its own age
 * @return 0 */
TARVO_API int async_stat_cleanup_pending_request_on_timeout_behavior(uint8_t value);

/* ------------------------------------------------------------------------ */
/* Request entry points                                                      */
/* ------------------------------------------------------------------------ */

/** Logical-interface statistics for one requester: fetched synchronously
 * (who 1, or no asynchronous support), ridden on a fetch already outstanding
 * for the interface, or asked for asynchronously.
 * @param sess the forwarding-engine session (sess_cfg; null without one)
 * @param rts the routing-socket handle synchronous fetches are made on
 * @param pass pass-through value, handed unread to the source's request
 * @param ctx the daemon's event-loop context
 * @param name the interface name, or null
 * @param ifIndex the SNMP ifIndex
 * @param idx the logical interface's kernel index (not null_ifl_idx)
 * @param who the requester identity; 1 forces the synchronous road
 * @param flags the requester's flags, bits 0 to 29 of wantsflag
 * @param rec_out set to null, then to the synchronous fetch's record, which
 *        the requester frees; must not be null
 * @param elm the requester's element with its own fields and callbacks set;
 *        must not be null
 * @param subtype the forwarding-engine request's subtype
 * @return 0 when a fetch is outstanding (sent, or ridden on: the element is
 *         queued and finished later by its completion or timeout function)
 *         or the synchronous fetch succeeded (rec_out set, the statistics
 *         callback already called, the element still the requester's); 22
 *         for a null element or rec_out, or for idx equal to null_ifl_idx;
 *         else the statistics source's nonzero code (the element is the
 *         requester's, its statistics callback was called with no record) */
TARVO_API int32_t rtslib_async_stats(libstats_session *sess, rtslib_handle *rts, uint32_t pass,
                                     evContext ctx, const char *name, int32_t ifIndex,
                                     uint32_t idx, int32_t who, uint32_t flags,
                                     rts_iflsm **rec_out, asq_elm *elm, uint8_t subtype);
/** The body of rtslib_async_stats, which forwards its arguments here
 * unchanged.
 * @param sess the forwarding-engine session (sess_cfg; null without one)
 * @param rts the routing-socket handle synchronous fetches are made on
 * @param pass pass-through value, handed unread to the source's request
 * @param ctx the daemon's event-loop context
 * @param name the interface name, or null
 * @param ifIndex the SNMP ifIndex
 * @param idx the logical interface's kernel index (not null_ifl_idx)
 * @param who the requester identity; 1 forces the synchronous road
 * @param flags the requester's flags, bits 0 to 29 of wantsflag
 * @param rec_out set to null, then to the synchronous fetch's record, which
 *        the requester frees; must not be null
 * @param elm the requester's element with its own fields and callbacks set;
 *        must not be null
 * @param subtype the forwarding-engine request's subtype
 * @return as rtslib_async_stats */
TARVO_API int32_t rtslib_async_stats_internal(libstats_session *sess, rtslib_handle *rts,
                                              uint32_t pass, evContext ctx, const char *name,
                                              int32_t ifIndex, uint32_t idx, int32_t who,
                                              uint32_t flags, rts_iflsm **rec_out,
                                              asq_elm *elm, uint8_t subtype);
/** Second form without the subtype: keeps stats_kind, marks every outstanding
 * element dispatched and calls no statistics callback when synchronous.
 * @param sess the forwarding-engine session (sess_cfg; null without one)
 * @param rts the routing-socket handle synchronous fetches are made on
 * @param pass pass-through value, handed unread to the source's request
 * @param ctx the daemon's event-loop context
 * @param name the interface name, or null
 * @param ifIndex the SNMP ifIndex
 * @param idx the logical interface's kernel index (not null_ifl_idx)
 * @param who the requester identity; 1 forces the synchronous road
 * @param flags the requester's flags, bits 0 to 29 of wantsflag
 * @param rec_out set to null, then to the synchronous fetch's record, which
 *        the requester frees; must not be null
 * @param elm the requester's element with its own fields and callbacks set;
 *        must not be null
 * @return as rtslib_async_stats, except that no statistics callback is
 *         called on the synchronous road */
TARVO_API int32_t rtslib_async_stats_2(libstats_session *sess, rtslib_handle *rts, uint32_t pass,
                                       evContext ctx, const char *name, int32_t ifIndex,
                                       uint32_t idx, int32_t who, uint32_t flags,
                                       rts_iflsm **rec_out, asq_elm *elm);
/** Physical-interface statistics for one requester: fetched synchronously
 * (who 1, or no physical-interface kernel handle registered), ridden on a
 * fetch outstanding for the interface, or asked of the kernel.
 * @param unused1 ignored
 * @param pass pass-through value, handed unread to the kernel request
 * @param rts the routing-socket handle synchronous fetches are made on
 * @param unused4 ignored
 * @param ctx the daemon's event-loop context
 * @param name the interface name, or null
 * @param ifIndex the SNMP ifIndex
 * @param idx the physical interface's kernel index
 * @param who the requester identity; 1 forces the synchronous road
 * @param flags the requester's flags, bits 0 to 29 of wantsflag
 * @param rec_out set to null, then to the synchronous fetch's record, which
 *        the requester frees; must not be null
 * @param elm the requester's element (ifd_stats_cb, ifd_complete_fn and
 *        timeout_fn set); must not be null
 * @return 0 when a fetch is outstanding or the synchronous fetch succeeded;
 *         22 for a null element or rec_out; else the source's nonzero code */
TARVO_API int32_t rtslib_async_ifd_stats(uint32_t unused1, uint32_t pass, rtslib_handle *rts,
                                         uint32_t unused4, evContext ctx, const char *name,
                                         int32_t ifIndex, uint32_t idx, uint8_t who,
                                         uint32_t flags, rts_ifdsm **rec_out, asq_elm *elm);
/** Interface-set statistics for one requester. Only the forwarding engine
 * serves them, only asynchronously: where it cannot be asked (no full
 * support, who 1) the element is queued without a request and its timeout
 * function ends it at expiry.
 * @param sess the forwarding-engine session (sess_cfg)
 * @param unused2 ignored
 * @param pass pass-through value, handed unread to the request
 * @param ctx the daemon's event-loop context
 * @param pass2 second pass-through value, handed unread to the request
 * @param ifIndex the SNMP ifIndex
 * @param idx the interface set's index (not null_ifl_idx)
 * @param who the requester identity
 * @param flags the requester's flags, bits 0 to 29 of wantsflag
 * @param rec_out set to null; must not be null
 * @param elm the requester's element; must not be null
 * @return 0 when the element is queued; 22 for a null element or rec_out,
 *         or idx equal to null_ifl_idx; else the forwarding engine's
 *         nonzero code (the element is the requester's) */
TARVO_API int32_t rtslib_async_iflset_stats(libstats_session *sess, uint32_t unused2,
                                            uint32_t pass, evContext ctx, uint32_t pass2,
                                            int32_t ifIndex, uint32_t idx, int32_t who,
                                            uint32_t flags, rts_iflsm **rec_out, asq_elm *elm);

/* ------------------------------------------------------------------------ */
/* Queue operations                                                          */
/* ------------------------------------------------------------------------ */

/** Takes elm out of the queue; it is not freed. Not for an element another
 * walk of the library holds (see the callbacks' contract).
 * @param elm a queued element (an element not queued is left alone) */
TARVO_API void asq_remove(asq_elm *elm);
/** Whether a new fetch is needed for elm.
 * @param elm the element, its key formed as for queueing
 * @param prefix_len bits of the key compared (40: the interface; capped at 72)
 * @return 1 when no queued element sharing elm's key prefix is dispatched
 *         with a wantsflag bit in common with elm (or elm is null); 0 when
 *         one is, and elm can ride on its fetch */
TARVO_API int asq_check_requests(asq_elm *elm, uint16_t prefix_len);
/** Counts the queued elements of one suspended SNMP request.
 * @param oevs the suspended request, as stored in the elements' oevs
 * @return the number of queued elements whose oevs equals oevs */
TARVO_API int asq_get_oevs_match_count(void *oevs);
/** Takes every element that match accepts out of the queue and hands it to
 * action (an interface taken down, a request cancelled). Each element is
 * first validated with validate_cb_fn (who 2): a stale one stays queued.
 * @param ref the reference element handed to match; null walks the whole
 *        queue
 * @param prefix_len bits of ref's stored key the walked elements share (40:
 *        ref's interface); 0 walks the whole queue
 * @param match selects an element (nonzero); must not be null
 * @param action receives each selected element, out of the queue and its
 *        to complete or free; may be null (then the element is only removed)
 * @param arg handed to action
 * @return the last action's result; 0 when action was never called */
TARVO_API int for_matching_asq_elements_do(asq_elm *ref, uint16_t prefix_len, asq_match_fn match,
                                           asq_action_fn action, void *arg);
/** Empties the queue, as a daemon's shutdown does: each element is removed,
 * validated (validate_cb_fn with who 2, validate_ifds_cb_fn with who 0), given
 * to its statistics callback with a null reply when valid and its timeout
 * function is default_timeout_cb_fn, then to its timeout function (with zero
 * due time and interval), which owns it. No statistics are recorded.
 * @param ctx the context handed to the timeout functions */
TARVO_API void async_stat_clear_pending_requests(evContext ctx);
/** Moves the waiting members of cur's interface group on to the next
 * interface (a walker's GETNEXT), as copies queued there or updated in place.
 * A copy is allocated with lmld_malloc in place of the member, which is freed.
 * @param cur the element being served, whose group's waiters move
 * @param new_req the walker's new request element: the copies take its
 *        callbacks
 * @param size bytes of each copy (at least sizeof(asq_elm): the requester's
 *        own fields after the element are copied too)
 * @param next_ifIndex the SNMP ifIndex of the next interface
 * @param ifl_idx the next logical interface's index (used when ifd_idx is 0)
 * @param ifd_idx the next physical interface's index, or 0
 * @param allow_update nonzero: when new_req was answered at once, waiters
 *        are updated in place through update instead of being queued
 * @param update called for each member moved or updated; must be given
 *        whenever a member can reach it */
TARVO_API void async_stats_pending_queue_update(asq_elm *cur, asq_elm *new_req, uint32_t size,
                                                int32_t next_ifIndex, uint32_t ifl_idx,
                                                uint32_t ifd_idx, uint8_t allow_update,
                                                asq_update_fn update);

/* ------------------------------------------------------------------------ */
/* Callbacks offered to the daemon                                           */
/* ------------------------------------------------------------------------ */

/** Completion of a logical-interface or interface-set element: resumes its
 * SNMP request (snmpEntry_continue_oev) unless MIB_STATS_COLLECT is set, and
 * frees the element with lmld_free. Put it in complete_fn, or call it from
 * the daemon's own completion function.
 * @param idx pointer to a copy of the index
 * @param who the reply's requester identity
 * @param req_code the reply's request code
 * @param elm the element, out of the queue; freed
 * @param reply the reply record, or null
 * @return 0 */
TARVO_API int32_t default_stats_complete_fn(uint32_t *idx, uint8_t who, uint8_t req_code,
                                            asq_elm *elm, rts_iflsm *reply);
/** The same for a physical-interface element (ifd_complete_fn).
 * @param idx the index
 * @param who the reply's requester identity
 * @param req_code the reply's request code
 * @param elm the element, out of the queue; freed
 * @param reply the reply message, or null
 * @return 0 */
TARVO_API int32_t default_ifd_stats_complete_fn(uint32_t idx, uint8_t who, uint8_t req_code,
                                                asq_elm *elm, rts_ifdsm *reply);
/** Timeout: resumes the SNMP request unless MIB_STATS_COLLECT is set (a
 * collection still set is logged as a possible leak), frees the element. The
 * sweep calls the statistics callback for it beforehand, with a null reply,
 * when the validation hook calls it valid.
 * @param ctx the event-loop context
 * @param elm the expired element (an asq_elm), out of the queue; freed
 * @param due the sweep's due time
 * @param inter the sweep's interval */
TARVO_API void default_timeout_cb_fn(evContext ctx, void *elm, struct timespec due,
                                     struct timespec inter);
/** Timeout that calls the element's statistics callback itself (who 0, null
 * reply), whatever the validation hook says, then ends the SNMP request as
 * default_timeout_cb_fn does.
 * @param ctx the event-loop context
 * @param elm the expired element (an asq_elm), out of the queue; freed
 * @param due the sweep's due time
 * @param inter the sweep's interval */
TARVO_API void ignore_timeout_cb_fn(evContext ctx, void *elm, struct timespec due,
                                    struct timespec inter);
/** Queues an outstanding element and arms the sweep timer if it is not armed
 * (the request entry points call it).
 * @param ctx the event-loop context the timer is armed on
 * @param elm the element, its state and start_time set
 * @return the queued element that stands for the request (elm); null, doing
 *         nothing, for a null elm */
TARVO_API asq_elm *start_async_stat_timer(evContext ctx, asq_elm *elm);
/** Traces the element's response time when wait_too_long asks for it.
 * @param elm the element
 * @param label printed with it; null prints "--" */
TARVO_API void trace_time_diff(asq_elm *elm, const char *label);

/* ------------------------------------------------------------------------ */
/* Callbacks handed to the statistics libraries                              */
/* ------------------------------------------------------------------------ */

/** Kernel reply handler for logical-interface statistics, registered by
 * stats_register_kernel_async_ifls_cookie: serves the reply (as
 * libwsnmp_stats_async_cb) and frees the message.
 * @param h the handle the reply arrived on
 * @param arg ignored
 * @param msg the reply message (its elm field the tag of the request), or
 *        null (traced, nothing served) */
TARVO_API void async_ifls_kernel_cb(rtslib_handle *h, void *arg, rts_iflsm *msg);
/** Kernel reply handler for physical-interface statistics, registered by
 * stats_register_kernel_async_ifds_cookie: serves every element queued for
 * the interface and frees the message.
 * @param h the handle the reply arrived on
 * @param arg ignored
 * @param msg the reply message, or null (traced, nothing served) */
TARVO_API void async_ifds_kernel_cb(rtslib_handle *h, void *arg, rts_ifdsm *msg);
/** Forwarding-engine (and kernel) logical-interface reply callback, installed
 * in the session by stats_queue_init: finds the element the reply was sent
 * for (or the first queued for its interface), validates it, and fans the
 * reply out to every element queued for the interface.
 * @param arg ignored
 * @param ctx the request's context (its element tag), or null for a kernel
 *        reply, whose tag is in the record
 * @param reply the reply record, or null
 * @param err_id the forwarding engine's error id (traced; processing goes on) */
TARVO_API void libwsnmp_stats_async_cb(void *arg, libstats_ifl_ctx *ctx, rts_iflsm *reply,
                                       int32_t err_id);
/** Forwarding-engine interface-set reply callback, installed in the session
 * by stats_queue_init; fans the reply out as libwsnmp_stats_async_cb does.
 * @param arg ignored
 * @param ctx the request's context (its element tag)
 * @param reply the reply record, or null
 * @param err_id the forwarding engine's error id */
TARVO_API void libwsnmp_stats_async_iflset_cb(void *arg, libstats_iflset_ctx *ctx,
                                              rts_iflsm *reply, int32_t err_id);
/** Forwarding-engine session status callback, installed in the session by
 * stats_queue_init; traces the status.
 * @param sess ignored
 * @param status LIBSTATS_STATUS_CONNECTED, LIBSTATS_STATUS_DISCONNECTED or
 *        another code */
TARVO_API void pfed_session_status_cb(libstats_session *sess, int status);

#ifdef __cplusplus
}
#endif

#endif

/**
 * @file
 * The routing-socket statistics library, which asks the kernel: synchronous
 * fetches, asynchronous requests and the registration of the kernel reply
 * handlers. The host process provides it.
 */
#ifndef TARVO_PLATFORM_RTSLIB_H
#define TARVO_PLATFORM_RTSLIB_H

#include <stdint.h>

#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Registration words of a routing-socket handle: nonzero when the handle
 * already delivers asynchronous replies of that kind, so no registration is
 * to be made. */
typedef struct rtslib_reg_words {
    uint32_t ifd_async_registered; /**< physical-interface replies */
    uint32_t ifl_async_registered; /**< logical-interface replies */
} rtslib_reg_words;

TARVO_LAYOUT_FIELD(rtslib_reg_words, ifd_async_registered, 0, 4);
TARVO_LAYOUT_FIELD(rtslib_reg_words, ifl_async_registered, 4, 4);
TARVO_LAYOUT_ASSERT(sizeof(rtslib_reg_words) == 8, "registration words size");

/** A routing-socket handle. */
typedef struct rtslib_handle {
    void *rh_priv;            /**< the library's own state */
    rtslib_reg_words *rh_reg; /**< registration words; may be null */
} rtslib_handle;

/** Kernel reply handler for logical-interface messages: the handle the reply
 * arrived on, an argument it ignores, and the message or null. */
typedef void (*rtslib_iflsm_reply_fn)(rtslib_handle *h, void *arg, rts_iflsm *msg);
/** Kernel reply handler for physical-interface messages, of the same shape. */
typedef void (*rtslib_ifdsm_reply_fn)(rtslib_handle *h, void *arg, rts_ifdsm *msg);

/** Opens a routing-socket handle (stats_queue_init opens one, kind 7, when
 * the forwarding engine serves statistics: async_stat_cookie).
 * @param kind the handle's kind
 * @return the handle, or null on failure */
rtslib_handle *rtslib_open(int kind);

/** Registers a logical-interface kernel reply handler on h, so that the
 * replies of async_rtslib_iflsm_get_by_index_kernel reach fn on the loop.
 * @param h the handle given to stats_register_kernel_async_ifls_cookie
 * @param zero the constant 0
 * @param fn the handler (async_ifls_kernel_cb)
 * @return 0 when registered; anything else is passed back to the caller of
 *         stats_register_kernel_async_ifls_cookie */
int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_iflsm_reply_fn fn);
/** Registers a physical-interface kernel reply handler on h.
 * @param h the handle given to stats_register_kernel_async_ifds_cookie
 * @param zero the constant 0
 * @param fn the handler (async_ifds_kernel_cb)
 * @return 0 when registered; anything else is passed back to the caller of
 *         stats_register_kernel_async_ifds_cookie */
int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_ifdsm_reply_fn fn);

/** Synchronous logical-interface fetch (the road of who = 1, of a host
 * without asynchronous support, and of a source that refused a request with
 * -20001, -20000 or 45).
 * @param h the routing-socket handle the request was given
 * @param idx pointer to a copy of the logical-interface index
 * @param who the requester identity, to be echoed in the record
 * @param req the request code (always 4)
 * @param out where the reply record is stored; it belongs to the
 *        requester, the library never frees it
 * @return 0 with the record stored; else an error code, which the request
 *         returns */
int __rtslib_iflsm_get_by_index(rtslib_handle *h, uint32_t *idx, uint8_t who, uint8_t req,
                                rts_iflsm **out);
/** Synchronous physical-interface fetch.
 * @param h the routing-socket handle the request was given
 * @param idx the physical-interface index
 * @param who the requester identity, to be echoed in the record
 * @param req the request code (always 4)
 * @param out where the reply record is stored; it belongs to the
 *        requester, the library never frees it
 * @return 0 with the record stored; else an error code, which the request
 *         returns */
int rtslib_ifdsm_get_by_index(rtslib_handle *h, uint32_t idx, uint8_t who, uint8_t req,
                              rts_ifdsm **out);

/** Asynchronous logical-interface kernel request. The reply comes later,
 * on the loop, to the handler registered on h, carrying elm_tag in its elm
 * field.
 * @param h the handle registered by stats_register_kernel_async_ifls_cookie
 * @param idx pointer to a copy of the logical-interface index
 * @param name the interface name, or null
 * @param who the requester identity, to be echoed in the reply
 * @param req the request code (always 4), to be echoed
 * @param elm_tag the element's tag (never 0), to be echoed
 * @return 0 when sent; -20001, -20000 or 45 when the source cannot take it
 *         asynchronously (the library then fetches synchronously); any
 *         other value fails the request with it */
int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *name,
                                           uint8_t who, uint8_t req, uint32_t elm_tag);
/** Asynchronous physical-interface kernel request. The reply comes later,
 * on the loop, to the handler registered on h, carrying elm_tag.
 * @param h the handle registered by stats_register_kernel_async_ifds_cookie
 * @param pass the requester's pass-through value
 * @param idx the physical-interface index
 * @param name the interface name, or null
 * @param who the requester identity, to be echoed in the reply
 * @param req the request code (always 4), to be echoed
 * @param elm_tag the element's tag (never 0), to be echoed
 * @return 0 when sent; -20001, -20000 or 45 to make the library fetch
 *         synchronously; any other value fails the request with it */
int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t pass, uint32_t idx,
                                           const char *name, uint8_t who, uint8_t req,
                                           uint32_t elm_tag);

/** Frees a reply message: the kernel reply handlers free every non-null
 * message once they are done with it.
 * @param h the handle the message arrived on
 * @param msg the message */
void rtslib_msg_free(rtslib_handle *h, void *msg);

#ifdef __cplusplus
}
#endif

#endif

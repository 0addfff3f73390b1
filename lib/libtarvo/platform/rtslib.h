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

/** Opens a handle of the given kind; null on failure. */
rtslib_handle *rtslib_open(int kind);

/** Registers a logical-interface kernel reply handler on h; 0 when
 * registered. */
int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_iflsm_reply_fn fn);
/** Registers a physical-interface kernel reply handler on h; 0 when
 * registered. */
int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_ifdsm_reply_fn fn);

/** Synchronous logical-interface fetch: 0 with the reply record stored
 * through out (the record belongs to the caller), else an error code. */
int __rtslib_iflsm_get_by_index(rtslib_handle *h, uint32_t *idx, uint8_t who, uint8_t req,
                                rts_iflsm **out);
/** Synchronous physical-interface fetch: 0 with the reply record stored
 * through out (the record belongs to the caller), else an error code. */
int rtslib_ifdsm_get_by_index(rtslib_handle *h, uint32_t idx, uint8_t who, uint8_t req,
                              rts_ifdsm **out);

/** Asynchronous logical-interface kernel request; 0 when sent. The reply
 * carries elm_tag back to the registered handler. */
int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *name,
                                           uint8_t who, uint8_t req, uint32_t elm_tag);
/** Asynchronous physical-interface kernel request; 0 when sent. The reply
 * carries elm_tag back to the registered handler. */
int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t pass, uint32_t idx,
                                           const char *name, uint8_t who, uint8_t req,
                                           uint32_t elm_tag);

/** Frees a reply message that arrived on h. */
void rtslib_msg_free(rtslib_handle *h, void *msg);

#ifdef __cplusplus
}
#endif

#endif

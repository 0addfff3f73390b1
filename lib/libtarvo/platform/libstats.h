/**
 * @file
 * The forwarding-engine statistics library: the statistics session with the
 * forwarding engine and its asynchronous requests. Replies arrive at the
 * callbacks given in the session configuration. The host process provides it.
 */
#ifndef TARVO_PLATFORM_LIBSTATS_H
#define TARVO_PLATFORM_LIBSTATS_H

#include <stdint.h>

#include "evlib.h"
#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A session with the forwarding engine; opaque to the library. */
typedef struct libstats_session libstats_session;

/** @name Session status codes passed to the status callback */
/** @{ */
#define LIBSTATS_STATUS_CONNECTED 5    /**< the session is connected */
#define LIBSTATS_STATUS_DISCONNECTED 6 /**< the session is disconnected */
/** @} */

/** Status callback: the session and a status code. */
typedef void (*libstats_status_fn)(libstats_session *sess, int status);

/** Logical-interface reply callback: an argument it ignores, the request
 * context, the reply record or null, and an error id. */
typedef void (*libstats_ifl_reply_fn)(void *arg, libstats_ifl_ctx *ctx, rts_iflsm *reply,
                                      int32_t err_id);
/** Interface-set reply callback: an argument it ignores, the request context,
 * the reply record or null, and an error id. */
typedef void (*libstats_iflset_reply_fn)(void *arg, libstats_iflset_ctx *ctx, rts_iflsm *reply,
                                         int32_t err_id);

/** Session configuration; lives only for the libstats_create call. */
typedef struct libstats_session_cfg {
    evContext sc_ev_ctx;                   /**< the daemon's event-library context */
    libstats_status_fn sc_status_cb;       /**< connection status */
    libstats_ifl_reply_fn sc_ifl_cb;       /**< logical-interface replies */
    libstats_iflset_reply_fn sc_iflset_cb; /**< interface-set replies */
} libstats_session_cfg;

/** Creates a session from cfg; null on failure. */
libstats_session *libstats_create(libstats_session_cfg *cfg);

/** Connects a session; 0 on success. */
int libstats_connect(libstats_session *sess);
/** Disconnects a session; 0 on success. */
int libstats_disconnect(libstats_session *sess);

/** Asynchronous logical-interface request; 0 when sent. The reply carries
 * elm_tag back in its context. */
int libstats_rtslib_async_iflsm_get_by_index(libstats_session *sess, uint32_t pass,
                                             uint32_t *idx, uint8_t who, uint8_t req,
                                             int zero, uint32_t elm_tag);
/** Asynchronous logical-interface request of a subtype; 0 when sent. The
 * reply carries elm_tag back in its context. */
int libstats_rtslib_async_iflsm_get_by_index_subtype(libstats_session *sess, uint32_t pass,
                                                     uint32_t *idx, uint8_t who, uint8_t req,
                                                     uint32_t elm_tag, uint8_t subtype);
/** Asynchronous interface-set request; 0 when sent. The reply carries
 * elm_tag back in its context. */
int libstats_async_iflsetsm_get_by_index(libstats_session *sess, uint32_t pass,
                                         uint32_t elm_tag, uint32_t *idx, int zero,
                                         uint32_t pass2, uint8_t who, uint8_t req);

#ifdef __cplusplus
}
#endif

#endif

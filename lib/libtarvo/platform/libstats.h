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

/** Creates a session (stats_queue_init, when the forwarding engine serves
 * statistics).
 * @param cfg the configuration; it lives only for this call, the session
 *        keeps what it needs
 * @return the session (stored in sess_cfg), or null on failure
 *         (stats_queue_init then returns 22) */
libstats_session *libstats_create(libstats_session_cfg *cfg);

/** Connects a session.
 * @param sess the session of libstats_create
 * @return 0 on success; anything else makes stats_queue_init return 22 */
int libstats_connect(libstats_session *sess);
/** Disconnects a session (stats_queue_close).
 * @param sess the session of libstats_create
 * @return 0 on success; the library only traces the outcome */
int libstats_disconnect(libstats_session *sess);

/** Asynchronous logical-interface request (rtslib_async_stats_2). The reply
 * comes later to the session's logical-interface callback, carrying elm_tag
 * in its context.
 * @param sess the session the request was given
 * @param pass the requester's pass-through value
 * @param idx pointer to a copy of the logical-interface index
 * @param who the requester identity, to be echoed
 * @param req the request code (always 4), to be echoed
 * @param zero the constant 0
 * @param elm_tag the element's tag (never 0), to be echoed
 * @return 0 when sent; -20001, -20000 or 45 to make the library fetch
 *         synchronously; any other value fails the request with it */
int libstats_rtslib_async_iflsm_get_by_index(libstats_session *sess, uint32_t pass,
                                             uint32_t *idx, uint8_t who, uint8_t req,
                                             int zero, uint32_t elm_tag);
/** Asynchronous logical-interface request of a subtype (rtslib_async_stats).
 * The reply comes later to the session's logical-interface callback,
 * carrying elm_tag in its context.
 * @param sess the session the request was given
 * @param pass the requester's pass-through value
 * @param idx pointer to a copy of the logical-interface index
 * @param who the requester identity, to be echoed
 * @param req the request code (always 4), to be echoed
 * @param elm_tag the element's tag (never 0), to be echoed
 * @param subtype the request's subtype, as the requester gave it
 * @return 0 when sent; -20001, -20000 or 45 to make the library fetch
 *         synchronously; any other value fails the request with it */
int libstats_rtslib_async_iflsm_get_by_index_subtype(libstats_session *sess, uint32_t pass,
                                                     uint32_t *idx, uint8_t who, uint8_t req,
                                                     uint32_t elm_tag, uint8_t subtype);
/** Asynchronous interface-set request. The reply comes later to the
 * session's interface-set callback, carrying elm_tag in its context.
 * @param sess the session the request was given
 * @param pass the requester's pass-through value
 * @param elm_tag the element's tag (never 0), to be echoed
 * @param idx pointer to a copy of the interface-set index
 * @param zero the constant 0
 * @param pass2 the requester's second pass-through value
 * @param who the requester identity, to be echoed
 * @param req the request code (always 4), to be echoed
 * @return 0 when sent; any other value fails the request with it */
int libstats_async_iflsetsm_get_by_index(libstats_session *sess, uint32_t pass,
                                         uint32_t elm_tag, uint32_t *idx, int zero,
                                         uint32_t pass2, uint8_t who, uint8_t req);

#ifdef __cplusplus
}
#endif

#endif

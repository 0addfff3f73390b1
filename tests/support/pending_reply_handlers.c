/*
 * TEMPORARY stand-ins for two reply handlers that the library does not hold
 * yet: the physical-interface kernel reply handler and the interface-set
 * reply callback. Start-up names them, so test programs and hosts link with
 * these until the library defines them; then this file goes. They only free
 * what they are given to free.
 */
#if __has_include("async_stats.h")
#include "async_stats.h"
#else
#include <libtarvo/async_stats.h> /* a host built against the installed library */
#endif

void async_ifds_kernel_cb(rtslib_handle *h, void *arg, rts_ifdsm *msg) {
    (void)arg;
    if (msg != NULL) rtslib_msg_free(h, msg);
}

void libwsnmp_stats_async_iflset_cb(void *arg, libstats_iflset_ctx *ctx, rts_iflsm *reply,
                                    int32_t err_id) {
    (void)arg;
    (void)ctx;
    (void)reply;
    (void)err_id;
}

// The exported variables and behaviour switches through which the daemon
// configures and observes the library, and the getters of the two kernel
// handles. All start zero or null at load; the daemon may change the hooks
// and switches at any time, and every reader takes the value of the moment.

#include "internal.h"

extern "C" {

TARVO_API libstats_session *sess_cfg;
TARVO_API rtslib_handle *async_stat_cookie;
TARVO_API evTimerID async_stat_timer;
TARVO_API uint8_t async_timer_active;
TARVO_API asq_stats_cb_fn validate_cb_fn;
TARVO_API asq_ifd_stats_cb_fn validate_ifds_cb_fn;
TARVO_API uint8_t call_stats_cb_for_pend_asp_reqs;
TARVO_API uint8_t cleanup_pend_asp_reqs_on_timeout;
TARVO_API void *mib2d_interfaces_regex_node_head;
TARVO_API unsigned char sw_version[TARVO_VERSION_BLOCK_SIZE];
// Reproducible: the version, the source's commit and the compiler, no build time.
TARVO_API extern const char tarvo_build_version[TARVO_VERSION_BLOCK_SIZE] =
    "libtarvo " TARVO_VERSION_STRING " commit " TARVO_SOURCE_COMMIT " compiler " __VERSION__
        TARVO_SOURCE_DATE;

TARVO_API rtslib_handle *stats_get_kernel_async_ifls_cookie(void) {
    return tarvo::g_state.rtslib_async_ifl_stat_cookie;
}

TARVO_API rtslib_handle *stats_get_kernel_async_ifds_cookie(void) {
    return tarvo::g_state.rtslib_async_ifd_stat_cookie;
}

// Stores the switch unchanged; readers test it for nonzero.
TARVO_API int async_stat_update_pending_request_cb_behavior(uint8_t value) {
    call_stats_cb_for_pend_asp_reqs = value;
    return 0;
}

TARVO_API int async_stat_cleanup_pending_request_on_timeout_behavior(uint8_t value) {
    cleanup_pend_asp_reqs_on_timeout = value;
    return 0;
}

}  // extern "C"

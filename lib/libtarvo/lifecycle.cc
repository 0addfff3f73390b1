// Start-up and shutdown: the queue's key tree, the forwarding-engine
// statistics session with its reply callbacks, the routing-socket handle of
// start-up, the registrations of the daemon's kernel handles for
// asynchronous replies, the session's status callback and the capability
// test. Steps that succeeded are never undone and nothing is retried.

#include "internal.h"

using tarvo::g_state;
using tarvo::kTraceLifecycle;
using tarvo::kTraceRequest;

namespace {

constexpr int kRtslibOpenKind = 7;
constexpr int kRegisterArg2 = 0;  // a kernel registration's second argument

// A handle that already delivers replies of one kind, by its registration
// word: the handle is adopted without a registration of its own.
bool already_registered(const rtslib_handle *h, uint32_t rtslib_reg_words::*word) {
    return h->rh_reg != nullptr && h->rh_reg->*word != 0;
}

// Stores h in slot, registering handler on it first unless its registration
// word says it already delivers these replies; a refused registration leaves
// the slot null and is returned. A null h forgets the stored handle. The
// value now stored is traced under the slot's name.
template <typename Handler>
int register_kernel_handle(rtslib_handle *h, rtslib_handle **slot, const char *slot_name,
                           uint32_t rtslib_reg_words::*word,
                           int (*register_fn)(rtslib_handle *, int, Handler), Handler handler) {
    int rc = 0;
    if (h == nullptr || already_registered(h, word)) {
        *slot = h;
    } else {
        rc = register_fn(h, kRegisterArg2, handler);
        *slot = rc == 0 ? h : nullptr;
    }
    TQ_TRACE(kTraceLifecycle, "%s: %p\n", slot_name, tq_vp(*slot));
    return rc;
}

}  // namespace

extern "C" {

TARVO_API int stats_register_kernel_async_ifds_cookie(rtslib_handle *h) {
    return register_kernel_handle<rtslib_ifdsm_reply_fn>(
        h, &g_state.rtslib_async_ifd_stat_cookie, "rtslib_async_ifd_stat_cookie",
        &rtslib_reg_words::ifd_async_registered, rtslib_ifdsm_async_kernel_register,
        async_ifds_kernel_cb);
}

TARVO_API int stats_register_kernel_async_ifls_cookie(rtslib_handle *h) {
    return register_kernel_handle<rtslib_iflsm_reply_fn>(
        h, &g_state.rtslib_async_ifl_stat_cookie, "rtslib_async_ifl_stat_cookie",
        &rtslib_reg_words::ifl_async_registered, rtslib_iflsm_async_kernel_register,
        async_ifls_kernel_cb);
}

TARVO_API int is_async_stats_supported(void) {
    int full = 0;
    return tq_ifl_async_support(&full);
}

// Sets up the queue's key tree and, where the forwarding engine serves full
// logical-interface statistics, creates the session (with the event context
// and the three callbacks), opens the routing-socket handle and connects.
// A key-tree failure forgets both kernel handles and answers 12; a failed
// session step answers 22 and leaves every earlier step done.
TARVO_API int stats_queue_init(evContext ctx) {
    if (g_state.rtslib_async_ifd_stat_cookie == nullptr)
        TQ_TRACE(kTraceLifecycle, "%s: Kernel ifd stats in sync mode preferred\n",
                 "stats_queue_init");
    int full = 0;
    if (tq_ifl_async_support(&full) == 0)
        TQ_TRACE(kTraceLifecycle, "%s: Kernel ifl stats in sync mode preferred\n",
                 "stats_queue_init");

    // A tree that already holds requests (queued before start-up, or by an
    // earlier start-up) is kept: setting it up again would lose them.
    if (!(g_state.tree_ready && g_state.asq_count != 0) && tq_tree_init() == nullptr) {
        stats_register_kernel_async_ifds_cookie(nullptr);
        stats_register_kernel_async_ifls_cookie(nullptr);
        return ENOMEM;
    }

    if (is_full_iflstats_supported() == 0) return 0;

    libstats_session_cfg cfg{};
    cfg.sc_ev_ctx = ctx;
    cfg.sc_status_cb = pfed_session_status_cb;
    cfg.sc_ifl_cb = libwsnmp_stats_async_cb;
    cfg.sc_iflset_cb = libwsnmp_stats_async_iflset_cb;

    sess_cfg = libstats_create(&cfg);
    if (sess_cfg == nullptr) {
        TQ_TRACE(kTraceLifecycle, "libstats session create: FAILED\n");
        return EINVAL;
    }
    TQ_TRACE(kTraceLifecycle, "libstats session create: PASSED\n");

    async_stat_cookie = rtslib_open(kRtslibOpenKind);
    if (async_stat_cookie == nullptr) {
        TQ_TRACE(kTraceLifecycle, "rtslib_open failed for async_stat_cookie");
        return EINVAL;
    }
    TQ_TRACE(kTraceLifecycle, "rtslib_open succeeded for async_stat_cookie");

    if (libstats_connect(sess_cfg) == 0) {
        TQ_TRACE(kTraceLifecycle, "libstats connect: PASSED\n");
        return 0;
    }
    TQ_TRACE(kTraceLifecycle, "libstats connect: FAILED\n");
    return EINVAL;
}

// Only disconnects the session: the handle stays open, sess_cfg keeps its
// value, and the queue and the sweep timer are left as they are.
TARVO_API int stats_queue_close(void) {
    if (libstats_disconnect(sess_cfg) == 0)
        TQ_TRACE(kTraceLifecycle, "libstats disconnect: PASSED\n");
    else
        TQ_TRACE(kTraceLifecycle, "libstats disconnect: FAILED\n");
    return 0;
}

// Traces the session's connection changes; the library keeps no connection
// state.
TARVO_API void pfed_session_status_cb(libstats_session *, int status) {
    if (status == LIBSTATS_STATUS_CONNECTED)
        TQ_TRACE(kTraceRequest, "Connected to PFED\n");
    else if (status == LIBSTATS_STATUS_DISCONNECTED)
        TQ_TRACE(kTraceRequest, "Disconnected from PFED\n");
}

}  // extern "C"

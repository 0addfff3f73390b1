// Puts the library back in its load-time state, as a fresh process would
// see it: the library state block and every exported variable zero or null.
// Shared by the test and fuzzing platforms, which run many cases in one
// process; neither GoogleTest nor libFuzzer is needed here.
#ifndef TARVO_TESTS_LIBRARY_STATE_H
#define TARVO_TESTS_LIBRARY_STATE_H

#include "async_stats.h"
#include "internal.h"

namespace rec {

inline void reset_library_state() {
    tarvo::g_state = tarvo::LibState{};
    sess_cfg = nullptr;
    async_stat_cookie = nullptr;
    async_stat_timer = evTimerID{};
    async_timer_active = 0;
    validate_cb_fn = nullptr;
    validate_ifds_cb_fn = nullptr;
    call_stats_cb_for_pend_asp_reqs = 0;
    cleanup_pend_asp_reqs_on_timeout = 0;
}

}  // namespace rec

#endif

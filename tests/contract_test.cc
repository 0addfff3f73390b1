// The callbacks' contract, as debug builds check it: a callback that takes
// another queued element out from under a walk stops the process at once,
// instead of leaving the walk to run on with an element it no longer holds.

#include "recording_platform.h"

namespace {

asq_elm *g_victim = nullptr;

// A timeout function that breaks the contract: it takes another queued
// element out of the queue (and frees its own).
[[maybe_unused]] void removing_timeout(evContext, void *elm, struct timespec, struct timespec) {
    asq_remove(g_victim);
    lmld_free(elm, 1);
}

using ContractDeathTest = rec::PlatformTest;

TEST_F(ContractDeathTest, SweepStopsWhenATimeoutFunctionRemovesTheNextElement) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out of this build";
#else
    GTEST_FLAG_SET(death_test_style, TARVO_DEATH_TEST_STYLE);
    const evContext ctx = evlib::context(p.loop);
    asq_elm *first = rec::new_elm();
    first->idx = 1;
    first->timeout_fn = removing_timeout;
    g_victim = rec::new_elm();
    g_victim->idx = 2;
    start_async_stat_timer(ctx, first);
    start_async_stat_timer(ctx, g_victim);
    p.uptime.tv_sec += 10;
    EXPECT_DEATH(rec::advance_ev(10), "tq_walk_step: Assertion `next == nullptr \\|\\| tq_is_queued\\(next\\)' failed");
    rec::free_queued_elements();
#endif
}

}  // namespace

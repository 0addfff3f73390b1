// A key tree that refuses an add for reasons of its own (a host's tree may):
// the element is returned but neither queued nor counted, the refusal is
// traced, and the sweep timer is armed as usual. The test binary is linked
// with the key tree's add wrapped so that a test can make it refuse.

#include <gmock/gmock.h>

#include "recording_platform.h"

using ::testing::Contains;
using ::testing::IsEmpty;

namespace {
int g_refuse_adds = 0;
}  // namespace

extern "C" int __real_patricia_add(patroot *root, patnode *node);
extern "C" int __wrap_patricia_add(patroot *root, patnode *node) {
    if (g_refuse_adds > 0) {
        g_refuse_adds--;
        return 0;
    }
    return __real_patricia_add(root, node);
}

namespace {

using RefusedAddTest = rec::PlatformTest;

TEST_F(RefusedAddTest, RefusedElementIsReturnedUnqueuedAndTheTimerStillArmed) {
    asq_elm *elm = rec::new_elm();
    elm->idx = 9;
    elm->ifIndex = 509;
    g_refuse_adds = 1;
    EXPECT_EQ(start_async_stat_timer(evlib::context(p.loop), elm), elm);
    EXPECT_EQ(tarvo::g_state.asq_count, 0);
    EXPECT_EQ(asq_first(), nullptr);
    EXPECT_THAT(rec::traces_at(4), Contains("asq_update: patricia add failure"));
    EXPECT_THAT(rec::journal_matching("T4 added request"), IsEmpty());
    EXPECT_EQ(rec::journal_matching("evSetTimer(").size(), 1u);
    EXPECT_EQ(async_timer_active, 1);
    lmld_free(elm, 1);
}

}  // namespace

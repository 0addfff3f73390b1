// The behaviour switches and the getters of the kernel handles.

#include "ifl_fixture.h"

namespace {

using SettingsTest = rec::PlatformTest;

// What the two switches change, set through their setters: any nonzero
// value (2 here) turns a switch on, 0 turns it off again, and each setter
// answers 0.
class SwitchTest : public rec::IflTest {
protected:
    // Two requests for one interface queued behind one fetch: the first is
    // sent and dispatched, the second rides on it and waits.
    std::pair<asq_elm *, asq_elm *> sent_and_waiting() {
        use_kernel();
        asq_elm *sent = requester(0);
        asq_elm *rider = requester(1);
        EXPECT_EQ(request(sent, 42), 0);
        EXPECT_EQ(request(rider, 42), 0);
        EXPECT_EQ(rider->state, ASQ_STATE_WAITING);
        return {sent, rider};
    }
};

// With call_stats_cb_for_pend_asp_reqs on, a reply calls the rider's own
// statistics callback too; off, only the served element's.
TEST_F(SwitchTest, PendingRequestCallbackSwitchDecidesWhetherRidersGetTheirOwnCallback) {
    for (uint8_t value : {uint8_t{2}, uint8_t{0}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(async_stat_update_pending_request_cb_behavior(value), 0);
        auto [sent, rider] = sent_and_waiting();
        rts_iflsm msg = reply_for(42, last_sent_tag());
        p.journal.clear();
        async_ifls_kernel_cb(&kernel, nullptr, &msg);
        std::vector<std::string> callbacks = rec::journal_matching("stats_cb(");
        std::vector<std::string> want{rec::cb::line("stats_cb", 42, 3, 4, sent, &msg)};
        if (value != 0) want.push_back(rec::cb::line("stats_cb", 42, 3, 4, rider, &msg));
        EXPECT_EQ(callbacks, want);
        EXPECT_TRUE(queue().empty());
    }
}

// With cleanup_pend_asp_reqs_on_timeout on, the rider of an expired
// dispatched request expires with it, however young; off, it stays queued
// until its own age expires it.
TEST_F(SwitchTest, CleanupSwitchDecidesWhetherRidersExpireWithTheirFetch) {
    for (uint8_t value : {uint8_t{2}, uint8_t{0}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(async_stat_cleanup_pending_request_on_timeout_behavior(value), 0);
        p.uptime = {1000, 0};
        auto [sent, rider] = sent_and_waiting();
        rider->start_time = {1009, 0};  // one second old when the sent request is ten
        p.uptime = {1010, 0};
        p.journal.clear();
        rec::advance_ev(10);
        if (value != 0) {
            EXPECT_TRUE(queue().empty());
            EXPECT_EQ(rec::journal_matching("snmpEntry_continue_oev").size(), 2u);
        } else {
            EXPECT_EQ(queue(), std::vector<asq_elm *>{rider});
            EXPECT_EQ(rec::journal_matching("snmpEntry_continue_oev").size(), 1u);
            rec::free_queued_elements();
        }
        async_timer_active = 0;
    }
}

TEST_F(SettingsTest, KernelHandleGettersReturnTheStoredHandles) {
    EXPECT_EQ(stats_get_kernel_async_ifls_cookie(), nullptr);
    EXPECT_EQ(stats_get_kernel_async_ifds_cookie(), nullptr);
    rtslib_handle ifl{}, ifd{};
    tarvo::g_state.rtslib_async_ifl_stat_cookie = &ifl;
    tarvo::g_state.rtslib_async_ifd_stat_cookie = &ifd;
    EXPECT_EQ(stats_get_kernel_async_ifls_cookie(), &ifl);
    EXPECT_EQ(stats_get_kernel_async_ifds_cookie(), &ifd);
}

TEST_F(SettingsTest, VersionBlocks) {
    EXPECT_EQ(sizeof sw_version, 1860u);
    for (unsigned char c : sw_version) EXPECT_EQ(c, 0);
    EXPECT_EQ(sizeof tarvo_build_version, 1860u);
    const std::string build(tarvo_build_version);
    EXPECT_EQ(build.rfind("libtarvo ", 0), 0u);
    EXPECT_NE(build.find(" commit "), std::string::npos) << build;
    EXPECT_NE(build.find(" compiler "), std::string::npos) << build;
    // Reproducible: no trace of when it was built.
    EXPECT_EQ(build.find(__DATE__), std::string::npos) << build;
}

}  // namespace

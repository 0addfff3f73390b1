// The behaviour switches and the getters of the kernel handles.

#include "recording_platform.h"

namespace {

using SettingsTest = rec::PlatformTest;

TEST_F(SettingsTest, SwitchSettersStoreTheValueUnchangedAndReturnZero) {
    for (uint8_t value : {uint8_t{1}, uint8_t{2}, uint8_t{255}, uint8_t{0}}) {
        EXPECT_EQ(async_stat_update_pending_request_cb_behavior(value), 0);
        EXPECT_EQ(call_stats_cb_for_pend_asp_reqs, value);
        EXPECT_EQ(async_stat_cleanup_pending_request_on_timeout_behavior(value), 0);
        EXPECT_EQ(cleanup_pend_asp_reqs_on_timeout, value);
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

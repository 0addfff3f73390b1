// Expiry end to end: requests of both kinds and several states are queued
// over time while both clocks run in step; none is answered. Each must leave
// through its timeout function 10 to 15 seconds after its start, resume its
// SNMP request exactly once (or be reported as a possible leak), and be freed,
// while only one sweep timer is ever pending and none once the queue is
// empty.

#include <map>

#include <gmock/gmock.h>

#include "recording_platform.h"

namespace {

struct Request {
    int at;  // second at which it is made
    uint8_t kind;
    uint32_t idx;
    int32_t state;        // state it is queued in
    bool collect;         // MIB_STATS_COLLECT stays set
    bool ignore_timeout;  // ignore_timeout_cb_fn instead of the default
};

// Bookkeeping is by request, never by element address (the allocator reuses
// the addresses of freed elements): each request has its own SNMP request
// slot, which its element's oevs points at.
const int *g_oevs = nullptr;
std::map<int, std::vector<int>> g_retired_at;  // request -> up-time seconds of its timeouts

void note_retired(void *uap) {
    const auto *oevs = static_cast<const int *>(static_cast<asq_elm *>(uap)->oevs);
    g_retired_at[static_cast<int>(oevs - g_oevs)].push_back(rec::platform().uptime.tv_sec);
}

void recording_default_timeout(evContext ctx, void *elm, struct timespec due, struct timespec inter) {
    note_retired(elm);
    default_timeout_cb_fn(ctx, elm, due, inter);
}

void recording_ignore_timeout(evContext ctx, void *elm, struct timespec due, struct timespec inter) {
    note_retired(elm);
    ignore_timeout_cb_fn(ctx, elm, due, inter);
}

using ExpiryEndToEnd = rec::PlatformTest;

TEST_F(ExpiryEndToEnd, UnansweredRequestsExpireOnceWithinTenToFifteenSeconds) {
    g_retired_at.clear();
    const Request requests[] = {
        {0, 0, 5, ASQ_STATE_DISPATCHED, false, false},
        {0, 0, 5, ASQ_STATE_WAITING, false, false},
        {2, 1, 5, ASQ_STATE_DISPATCHED, true, false},
        {4, 0, 9, ASQ_STATE_NEW, false, true},
        {7, 1, 70000, ASQ_STATE_WAITING, false, true},
        {11, 0, 5, ASQ_STATE_DISPATCHED, true, true},
        {13, 0, 6, ASQ_STATE_NEW, false, false},
        // after a quiet period with an empty queue
        {60, 1, 2, ASQ_STATE_DISPATCHED, false, false},
        {61, 0, 2, ASQ_STATE_WAITING, false, false},
    };
    int oevs[std::size(requests)] = {};
    g_oevs = oevs;
    validate_cb_fn = rec::cb::validate;
    validate_ifds_cb_fn = rec::cb::validate_ifds;
    async_stat_cleanup_pending_request_on_timeout_behavior(1);
    p.uptime = {0, 0};
    const evContext ctx = evlib::context(p.loop);

    size_t next = 0;
    size_t most_pending = 0;
    for (int second = 0; second <= 90; second++) {
        for (; next < std::size(requests) && requests[next].at == second; next++) {
            const Request &r = requests[next];
            asq_elm *elm = rec::new_elm();
            elm->ifd = r.kind;
            elm->idx = r.idx;
            elm->state = r.state;
            elm->wantsflag = ASQ_WANTS_FETCH_OUTSTANDING | (r.collect ? MIB_STATS_COLLECT : 0);
            elm->oevs = &oevs[next];
            elm->stats_cb = rec::cb::stats;
            elm->ifd_stats_cb = rec::cb::ifd_stats;
            elm->timeout_fn = r.ignore_timeout ? recording_ignore_timeout : recording_default_timeout;
            ASSERT_EQ(start_async_stat_timer(ctx, elm), elm);
        }
        most_pending = std::max(most_pending, evlib::pending(p.loop));
        p.uptime.tv_sec++;
        rec::advance_ev(1);
    }

    EXPECT_EQ(tarvo::g_state.asq_count, 0);
    EXPECT_EQ(asq_first(), nullptr);
    EXPECT_EQ(rec::live_blocks(), 0u) << "every element freed";
    EXPECT_EQ(most_pending, 1u) << "one sweep timer at a time";
    EXPECT_EQ(evlib::pending(p.loop), 0u) << "no timer once the queue is empty";
    EXPECT_EQ(async_timer_active, 0);

    ASSERT_EQ(g_retired_at.size(), std::size(requests));
    for (const auto &[request, retired] : g_retired_at) {
        ASSERT_EQ(retired.size(), 1u) << "request " << request << " timed out once";
        const Request &r = requests[request];
        const int waited = retired.front() - r.at;
        // a waiting member retired with its expired leader may go early
        const bool with_leader = r.state == ASQ_STATE_WAITING || r.state == ASQ_STATE_NEW;
        EXPECT_LE(waited, 15) << "request " << request;
        if (!with_leader) {
            EXPECT_GE(waited, 10) << "request " << request;
        }

        const std::string resumed = "snmpEntry_continue_oev(" + rec::ptr(&oevs[request]);
        EXPECT_EQ(rec::journal_matching(resumed).size(), r.collect ? 0u : 1u)
            << "request " << request;
    }
    size_t leaks = 0;
    for (const rec::LogLine &l : p.logs) leaks += l.tag == "SNMP_SUBAGENT_ASYNC_REQUEST_MSG";
    EXPECT_EQ(leaks, 2u);

    // Armed at 0 (10 s ahead), then re-armed 5 s ahead by every sweep that
    // left requests, until the queue emptied; armed again at 60.
    std::vector<std::string> armed = rec::journal_matching("evSetTimer");
    ASSERT_GE(armed.size(), 2u);
    EXPECT_NE(armed.front().find(", 510.000000000, "), std::string::npos) << armed.front();
    bool armed_again_at_60 = false;
    for (const std::string &a : armed) armed_again_at_60 |= a.find(", 570.000000000, ") != std::string::npos;
    EXPECT_TRUE(armed_again_at_60) << "the request at 60 armed the timer 10 s ahead";
}

}  // namespace

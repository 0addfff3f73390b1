// Expiry: start_async_stat_timer, the arming of the sweep timer, the sweep's
// ages, the hand-over of retired elements and the clean-up of waiting
// members. The event clock starts at 500 s and the up-time clock at 1000 s;
// the tests move each as they need.

#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>

#include "recording_platform.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using rec::fmt;
using rec::ptr;

// Fixture for driving the sweep with hand-made elements. The two clocks are independent:
// rec::advance_ev moves the event clock and fires timers, while p.uptime, from which ages are
// worked out, stays where the test put it. An element whose timeout function does not free it must
// be put in kept once it has left the queue.
class ExpiryTest : public rec::PlatformTest {
protected:
    // The host's context: the one that names the test platform's loop.
    evContext ctx() const { return evlib::context(p.loop); }

    // A new element of kind and index in state, started at start.
    asq_elm *make(uint8_t kind, uint32_t idx, int32_t state, snmp_timeval start = {0, 0}) {
        asq_elm *elm = rec::new_elm();
        elm->ifd = kind;
        elm->idx = idx;
        // Offset from idx so that expected lines show which of the two was passed: idx 3 gives 43,
        // idx 70000 gives 70040.
        elm->ifIndex = 40 + static_cast<int32_t>(idx);
        elm->state = state;
        elm->start_time = start;
        elm->wantsflag = ASQ_WANTS_FETCH_OUTSTANDING;
        elm->oevs = &oevs;
        // Appears as the first argument of the expected snmp_save_stats lines: 1 for kind 1, 3 for
        // kind 0.
        elm->stats_kind = kind ? 1 : 3;
        return elm;
    }

    // make, then queue through start_async_stat_timer.
    asq_elm *start(uint8_t kind, uint32_t idx, int32_t state, snmp_timeval at = {0, 0}) {
        // The default {0, 0} counts as unset and is stamped from the up-time clock. Any other
        // value is kept, so {900, 0} yields an element that is already 100 s old at up-time 1000.
        asq_elm *elm = make(kind, idx, state, at);
        EXPECT_EQ(start_async_stat_timer(ctx(), elm), elm);
        return elm;
    }

    // The journal line of one arming due at due_sec on the event clock. The user argument is null
    // and the interval zero, which makes the timer one-shot: the sweep has to set it again to run
    // again.
    std::string set_timer_line(time_t due_sec) {
        return "evSetTimer(" + ptr(ctx().opaque) + ", " +
               ptr(reinterpret_cast<void *>(&async_stat_timer_handler)) + ", " + ptr(nullptr) +
               ", " + rec::ts(timespec{due_sec, 0}) + ", 0.000000000)";
    }

    std::vector<asq_elm *> queue() { return rec::queued_elements(); }

    // Takes every remaining element out and frees it.
    void TearDown() override {
        // Queued and kept elements must be disjoint, or one would be freed twice. The base
        // TearDown comes last because both frees still go through the test platform.
        rec::free_queued_elements();
        for (asq_elm *e : kept) lmld_free(e, 1);
        PlatformTest::TearDown();
    }

    // Only its address matters: it stands for the SNMP request in the expected
    // snmpEntry_continue_oev lines.
    int oevs = 0;
    std::vector<asq_elm *> kept;  // retired elements no timeout function freed
};

// A start time is unset only if both fields are zero: {0, 5} is kept although its seconds are 0.
// Every state in the table but ASQ_STATE_DISPATCHED becomes ASQ_STATE_WAITING, even
// ASQ_STATE_RETIRED.
TEST_F(ExpiryTest, StartMarksWaitingUnlessDispatchedAndStampsOnlyAnUnsetStartTime) {
    struct Case {
        int32_t state;
        snmp_timeval start;
        int32_t want_state;
        snmp_timeval want_start;
    } cases[] = {
        {ASQ_STATE_NEW, {0, 0}, ASQ_STATE_WAITING, {1000, 0}},
        {ASQ_STATE_DISPATCHED, {0, 0}, ASQ_STATE_DISPATCHED, {1000, 0}},
        {ASQ_STATE_RETIRED, {0, 5}, ASQ_STATE_WAITING, {0, 5}},
        {ASQ_STATE_WAITING, {7, 0}, ASQ_STATE_WAITING, {7, 0}},
    };
    for (const Case &c : cases) {
        asq_elm *elm = start(0, 1, c.state, c.start);
        EXPECT_EQ(elm->state, c.want_state);
        EXPECT_EQ(elm->start_time.tv_sec, c.want_start.tv_sec);
        EXPECT_EQ(elm->start_time.tv_usec, c.want_start.tv_usec);
    }
    // All four have kind 0 and index 1, so elements with equal keys are queued side by side, not
    // merged.
    EXPECT_EQ(queue().size(), 4u);
    EXPECT_EQ(start_async_stat_timer(ctx(), nullptr), nullptr);
}

TEST_F(ExpiryTest, FirstRequestArmsTheTimerTenSecondsAheadAndLaterOnesDoNot) {
    start(0, 1, ASQ_STATE_DISPATCHED);
    EXPECT_EQ(async_timer_active, 1);
    rec::advance_ev(3);
    start(0, 2, ASQ_STATE_DISPATCHED);
    // 500 + 10 = 510. Had the second request, made at 503, armed the timer too, there would be a
    // line for 513.
    EXPECT_THAT(rec::journal_matching("evSetTimer"), ElementsAre(set_timer_line(510)));
    EXPECT_EQ(evlib::pending(p.loop), 1u);
}

// The limit is inclusive: exactly 10.000000 s expires, 9.999999 s does not, and a start time ahead
// of the clock never counts as old.
TEST_F(ExpiryTest, SweepExpiresTenSecondsOrOlderAgainstOneNow) {
    p.uptime = {105, 200000};
    asq_elm *young = start(0, 1, ASQ_STATE_WAITING, {95, 300000});  // 9.900000
    asq_elm *edge = start(0, 2, ASQ_STATE_WAITING, {95, 200001});   // 9.999999
    asq_elm *ten = start(0, 3, ASQ_STATE_WAITING, {95, 200000});    // 10.000000
    asq_elm *old = start(1, 3, ASQ_STATE_WAITING, {50, 900000});    // 54.300000
    asq_elm *future = start(1, 4, ASQ_STATE_WAITING, {200, 0});     // negative age
    for (asq_elm *e : {young, edge, ten, old, future}) e->timeout_fn = rec::cb::timeout;
    // Set after the starts, so the sweep's first reading is still 105.200000. If the sweep read
    // the clock per element, edge, the second in the queue, would be measured at 105.200001, reach
    // 10.000000 s and expire.
    p.uptime_step_usec = 1;  // a second reading of the clock would show

    // Reaches 510, where the timer armed at 500 fires. That due time is what the timeout functions
    // receive.
    rec::advance_ev(10);
    EXPECT_THAT(queue(), ElementsAre(young, edge, future));
    EXPECT_THAT(rec::journal_matching("timeout("),
                ElementsAre("timeout(" + ptr(ten) + ", 510.000000000, 0.000000000)",
                            "timeout(" + ptr(old) + ", 510.000000000, 0.000000000)"));
    // Both elements have index 3 and differ in kind. The second age needs a borrow: 200000 -
    // 900000 microseconds is negative, so 55 s becomes 54 s and 300000 microseconds.
    EXPECT_THAT(
        rec::journal_matching("T4 async_stat_timer_handler: deleting"),
        ElementsAre(fmt("T4 async_stat_timer_handler: deleting expired stats entry ifd:0 ifIndex:43 "
                        "idx: 3 state:5 timeout: 10 started at: 95.200000 now: 105.200000 "
                        "timeout: 10.000000 "),
                    fmt("T4 async_stat_timer_handler: deleting expired stats entry ifd:1 ifIndex:43 "
                        "idx: 3 state:5 timeout: 10 started at: 50.900000 now: 105.200000 "
                        "timeout: 54.300000 ")));
    EXPECT_EQ(ten->state, ASQ_STATE_RETIRED);
    kept = {ten, old};
}

TEST_F(ExpiryTest, SweepTracesCountsAndReArmsFiveSecondsAheadWhileElementsRemain) {
    asq_elm *old = start(0, 1, ASQ_STATE_WAITING, {900, 0});
    old->timeout_fn = rec::cb::timeout;
    // Stamped 1000 s, and the up-time clock does not move, so its age at the sweep is 0.
    start(0, 2, ASQ_STATE_WAITING);  // young
    // Drops the first arming for 510, leaving the sweep's own calls and traces to be compared.
    p.journal.clear();
    rec::advance_ev(10);
    EXPECT_THAT(rec::traces_at(7),
                ElementsAre("async_stat_timer_handler: start asq_count: 2",
                            "async_stat_timer_handler: after timer processing asq_count: 1",
                            "async_stat_timer_handler: entries exist in async stats queue, try "
                            "again in 5 seconds"));
    // The sweep runs at 510 and re-arms 5 s ahead, not the 10 s used for a first request.
    EXPECT_THAT(rec::journal_matching("evSetTimer"), ElementsAre(set_timer_line(515)));
    EXPECT_EQ(async_timer_active, 1);
    kept = {old};
}

TEST_F(ExpiryTest, SweepThatEmptiesTheQueueStopsAndTheNextRequestArmsAgain) {
    asq_elm *old = start(0, 1, ASQ_STATE_WAITING, {900, 0});
    // This timeout function frees the element, so nothing goes into kept.
    old->timeout_fn = default_timeout_cb_fn;
    rec::advance_ev(10);
    EXPECT_EQ(rec::traces_at(7).back(), "async_stat_timer_handler: after timer processing asq_count: 0");
    EXPECT_EQ(async_timer_active, 0);
    EXPECT_EQ(evlib::pending(p.loop), 0u);
    // The event clock goes from 510 to 610, so the next arming is due at 620. It happens only
    // because the emptied queue cleared async_timer_active.
    rec::advance_ev(100);
    start(0, 2, ASQ_STATE_WAITING);
    EXPECT_THAT(rec::journal_matching("evSetTimer"),
                ElementsAre(set_timer_line(510), set_timer_line(620)));
}

TEST_F(ExpiryTest, FailedArmingIsLoggedOnceAndStillCountsAsArmed) {
    // Makes the first arming fail. The flag is set all the same, so the second request sees an
    // armed timer and makes no call; both requests stay queued.
    p.fail_set_timers = 1;
    p.set_timer_errno = ENOMEM;
    start(0, 1, ASQ_STATE_WAITING);
    start(0, 2, ASQ_STATE_WAITING);
    EXPECT_EQ(async_timer_active, 1);
    EXPECT_THAT(rec::journal_matching("evSetTimer").size(), 1u);
    EXPECT_THAT(p.logs, ElementsAre(rec::LogLine{0, "SNMP_EVLIB_FAILURE",
                                                 "SNMP_EVLIB_FAILURE: start_async_stat_timer: "
                                                 "evSetTimer failed (" +
                                                     std::string(std::strerror(ENOMEM)) + ")"}));
    EXPECT_EQ(queue().size(), 2u);
}

TEST_F(ExpiryTest, FailedReArmingIsLoggedAtPriorityThreeAndStillCountsAsArmed) {
    start(0, 1, ASQ_STATE_WAITING);
    // Set after the start, so that the first arming succeeds and the failure hits the sweep's
    // re-arming.
    p.fail_set_timers = 1;
    p.set_timer_errno = EAGAIN;
    rec::advance_ev(10);
    EXPECT_EQ(async_timer_active, 1);
    EXPECT_THAT(p.logs, ElementsAre(rec::LogLine{3, "SNMP_EVLIB_FAILURE",
                                                 "SNMP_EVLIB_FAILURE: async_stat_timer_handler: "
                                                 "evSetTimer (" +
                                                     std::string(std::strerror(EAGAIN)) + ")"}));
    start(0, 2, ASQ_STATE_WAITING);
    // The two calls are the arming at the start and the failed one in the sweep; failed calls are
    // journaled too.
    EXPECT_EQ(rec::journal_matching("evSetTimer").size(), 2u);  // no arming while the flag stays
}

// One path of a retired element. hook installs the validate functions, and hook_answer is what
// they return: 0 makes the request stale, 1 and -1 both confirm it. In expected, %X is also
// replaced, by the element's tq_addr32 value in hex.
struct HandoverCase {
    const char *name;
    uint8_t kind;
    int32_t state;
    bool hook;
    int32_t hook_answer;
    bool default_timeout;
    std::vector<std::string> expected;  // with %E for the element, %O for oevs
};

class HandoverTest : public ExpiryTest, public ::testing::WithParamInterface<HandoverCase> {};

TEST_P(HandoverTest, RetiredElementGoesThroughHookCallbackAndTimeoutInOrder) {
    const HandoverCase &c = GetParam();
    // Started 20 s before the up-time clock, so due at the first sweep. Index 70000 does not fit
    // 16 bits: the kind 1 callbacks are expected to receive 70000 - 65536 = 4464, the kind 0 ones
    // the full value.
    asq_elm *elm = start(c.kind, 70000, c.state, {980, 0});
    elm->stats_cb = rec::cb::stats;
    elm->ifd_stats_cb = rec::cb::ifd_stats;
    elm->timeout_fn = c.default_timeout ? default_timeout_cb_fn : ignore_timeout_cb_fn;
    if (c.hook) {
        validate_cb_fn = rec::cb::validate;
        validate_ifds_cb_fn = rec::cb::validate_ifds;
        p.validate_answer = p.validate_ifds_answer = c.hook_answer;
    }
    p.journal.clear();
    rec::advance_ev(10);

    std::vector<std::string> got;
    for (const std::string &l : p.journal) {
        // Only the sweep's lifecycle and expiry traces are skipped. Every other line is compared,
        // so an extra or misplaced call fails the case.
        if (l.rfind("T7", 0) == 0 || l.find("deleting expired") != std::string::npos) continue;
        if (l.find("timeout on") != std::string::npos) continue;
        got.push_back(l);
    }
    std::vector<std::string> want;
    for (std::string l : c.expected) {
        for (auto [k, v] : {std::pair<std::string, std::string>{"%E", ptr(elm)},
                            {"%X", fmt("%x", tq_addr32(elm))},
                            {"%O", ptr(&oevs)}}) {
            // Ends because no replacement value contains its own placeholder.
            for (size_t at; (at = l.find(k)) != std::string::npos;) l.replace(at, 2, v);
        }
        want.push_back(l);
    }
    EXPECT_EQ(got, want);
}

// How glibc prints a null pointer; it is the last argument of the expected validate and statistics
// callback lines.
const std::string kNil = "(nil)";

// Whatever the path, the SNMP request is resumed and then the element freed. Statistics are saved
// only for a confirmed, dispatched element under the default timeout function;
// ignore_timeout_cb_fn skips the saving and passes 0 instead of 2 to stats_cb. Without a hook, or
// with a stale answer, no statistics callback runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandoverTest,
    ::testing::Values(
        HandoverCase{"DispatchedIflConfirmed", 0, ASQ_STATE_DISPATCHED, true, 1, true, {"validate(70000, 2, 4, %E, " + kNil + ")", "snmp_save_stats(3, 70040, 980.000000, 1000.000000)", "stats_cb(70000, 2, 4, %E, " + kNil + ")", "snmpEntry_continue_oev(%O, %E)", "lmld_free(%E, 1)"}},
        HandoverCase{"WaitingIflConfirmed", 0, ASQ_STATE_WAITING, true, 1, true, {"validate(70000, 2, 4, %E, " + kNil + ")", "stats_cb(70000, 2, 4, %E, " + kNil + ")", "snmpEntry_continue_oev(%O, %E)", "lmld_free(%E, 1)"}},
        HandoverCase{"WaitingIflConfirmedByMinusOne", 0, ASQ_STATE_WAITING, true, -1, true, {"validate(70000, 2, 4, %E, " + kNil + ")", "stats_cb(70000, 2, 4, %E, " + kNil + ")", "snmpEntry_continue_oev(%O, %E)", "lmld_free(%E, 1)"}},
        HandoverCase{"DispatchedIflWithoutHook", 0, ASQ_STATE_DISPATCHED, false, 0, true, {"snmpEntry_continue_oev(%O, %E)", "lmld_free(%E, 1)"}},
        HandoverCase{"StaleIfl", 0, ASQ_STATE_DISPATCHED, true, 0, true, {"validate(70000, 2, 4, %E, " + kNil + ")", "T4 stale async request resp-ifl:70000 ifIndex: 70040 idx: 70000 entry: %X", "snmpEntry_continue_oev(%O, %E)", "lmld_free(%E, 1)"}},
        HandoverCase{"IflWithIgnoreTimeout", 0, ASQ_STATE_DISPATCHED, true, 1, false, {"validate(70000, 2, 4, %E, " + kNil + ")", "stats_cb(70000, 0, 4, %E, " + kNil + ")", "snmpEntry_continue_oev(%O, %E)", "lmld_free(%E, 1)"}},
        HandoverCase{"DispatchedIfdConfirmed", 1, ASQ_STATE_DISPATCHED, true, 1, true, {"validate_ifds(4464, 0, 4, %E, " + kNil + ")", "snmp_save_stats(1, 70040, 980.000000, 1000.000000)", "ifd_stats_cb(4464, 0, 4, %E, " + kNil + ")", "snmpEntry_continue_oev(%O, %E)", "lmld_free(%E, 1)"}},
        HandoverCase{"DispatchedIfdConfirmedByMinusOne", 1, ASQ_STATE_DISPATCHED, true, -1, true, {"validate_ifds(4464, 0, 4, %E, " + kNil + ")", "snmp_save_stats(1, 70040, 980.000000, 1000.000000)", "ifd_stats_cb(4464, 0, 4, %E, " + kNil + ")", "snmpEntry_continue_oev(%O, %E)", "lmld_free(%E, 1)"}},
        HandoverCase{"StaleIfd", 1, ASQ_STATE_WAITING, true, 0, true, {"validate_ifds(4464, 0, 4, %E, " + kNil + ")", "T4 stale async request resp-ifd:70000 ifIndex: 70040 idx: 70000 entry: %X", "snmpEntry_continue_oev(%O, %E)", "lmld_free(%E, 1)"}}),
    [](const ::testing::TestParamInfo<HandoverCase> &info) { return info.param.name; });

// A null timeout function is skipped with no fallback to the default one: the element leaves the
// queue, and freeing it is left to whoever still holds it.
TEST_F(ExpiryTest, ElementWithoutTimeoutFunctionIsRetiredButNotFreed) {
    asq_elm *elm = start(0, 1, ASQ_STATE_WAITING, {900, 0});
    rec::advance_ev(10);
    EXPECT_THAT(queue(), IsEmpty());
    EXPECT_EQ(elm->state, ASQ_STATE_RETIRED);
    EXPECT_EQ(p.frees, 0);
    kept = {elm};
}

// Four elements share kind 0 and index 7, and one has index 8. Only leader is past the limit, at
// 100 s; the others are 5 s or 1 s old, so they can leave only through the clean-up of waiting
// members.
class CleanupTest : public ExpiryTest {
protected:
    void SetUp() override {
        ExpiryTest::SetUp();
        leader = start(0, 7, ASQ_STATE_DISPATCHED, {900, 0});
        w1 = start(0, 7, ASQ_STATE_WAITING, {995, 0});        // young, waits on the leader
        other = start(0, 7, ASQ_STATE_DISPATCHED, {995, 0});  // another dispatched fetch
        // Queued behind other, yet it still counts as waiting on the same interface when leader
        // expires.
        w2 = start(0, 7, ASQ_STATE_WAITING, {999, 0});
        elsewhere = start(0, 8, ASQ_STATE_WAITING, {999, 0});
        // The recording function frees nothing, so states can be read after the sweep.
        for (asq_elm *e : {leader, w1, other, w2, elsewhere}) e->timeout_fn = rec::cb::timeout;
    }
    asq_elm *leader, *w1, *other, *w2, *elsewhere;
};

// The value 2 switches the clean-up on just as 1 does. Waiting members with the expired element's
// key go first, in queue order; the dispatched other and the index 8 element stay.
TEST_F(CleanupTest, SwitchOnRetiresTheWaitingMembersBeforeTheExpiredElement) {
    async_stat_cleanup_pending_request_on_timeout_behavior(2);
    p.journal.clear();
    rec::advance_ev(10);
    EXPECT_THAT(rec::journal_matching("timeout("),
                ElementsAre("timeout(" + ptr(w1) + ", 510.000000000, 0.000000000)",
                            "timeout(" + ptr(w2) + ", 510.000000000, 0.000000000)",
                            "timeout(" + ptr(leader) + ", 510.000000000, 0.000000000)"));
    // Only the expired element gets a deleting trace; the members retired with it do not.
    EXPECT_EQ(rec::journal_matching("T4 async_stat_timer_handler: deleting").size(), 1u);
    EXPECT_THAT(queue(), ElementsAre(other, elsewhere));
    // Five were queued and three retired, which leaves 2.
    EXPECT_EQ(rec::traces_at(7).at(1), "async_stat_timer_handler: after timer processing asq_count: 2");
    for (asq_elm *e : {leader, w1, w2}) EXPECT_EQ(e->state, ASQ_STATE_RETIRED);
    kept = {leader, w1, w2};
}

// The two conditions of the clean-up, each missing in turn: the switch must be on, and the expired
// element must have been dispatched.
struct AloneCase {
    const char *name;
    uint8_t cleanup;
    int32_t expired_state;
};

class CleanupAloneTest : public CleanupTest, public ::testing::WithParamInterface<AloneCase> {};

TEST_P(CleanupAloneTest, OnlyTheExpiredElementIsRetired) {
    async_stat_cleanup_pending_request_on_timeout_behavior(GetParam().cleanup);
    // Written straight into the queued element, since SetUp has already queued it as dispatched.
    leader->state = GetParam().expired_state;
    rec::advance_ev(10);
    EXPECT_THAT(rec::journal_matching("timeout("),
                ElementsAre("timeout(" + ptr(leader) + ", 510.000000000, 0.000000000)"));
    EXPECT_THAT(queue(), ElementsAre(w1, other, w2, elsewhere));
    for (asq_elm *e : {w1, w2}) EXPECT_EQ(e->state, ASQ_STATE_WAITING);
    kept = {leader};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanupAloneTest,
    ::testing::Values(AloneCase{"SwitchOff", 0, ASQ_STATE_DISPATCHED},
                      AloneCase{"SwitchOnButTheExpiredElementWasWaiting", 1, ASQ_STATE_WAITING}),
    [](const ::testing::TestParamInfo<AloneCase> &info) { return info.param.name; });

TEST_F(CleanupTest, RetiredMembersGetTheirCallbackButOnlyTheDispatchedElementItsStatistics) {
    async_stat_cleanup_pending_request_on_timeout_behavior(1);
    validate_cb_fn = rec::cb::validate;
    // These three are freed by the sweep, so they stay out of kept and serve below only as
    // addresses to compare.
    for (asq_elm *e : {leader, w1, w2}) {
        e->timeout_fn = default_timeout_cb_fn;
        e->stats_cb = rec::cb::stats;
    }
    p.journal.clear();
    rec::advance_ev(10);

    std::vector<std::string> want;
    for (asq_elm *e : {w1, w2, leader}) {
        want.push_back(rec::cb::line("validate", 7, 2, 4, e));
        // ifIndex is 40 + 7 = 47. w1 and w2 were waiting, so their callbacks run without
        // statistics being saved.
        if (e == leader) want.push_back("snmp_save_stats(3, 47, 900.000000, 1000.000000)");
        want.push_back(rec::cb::line("stats_cb", 7, 2, 4, e));
        want.push_back("snmpEntry_continue_oev(" + ptr(&oevs) + ", " + ptr(e) + ")");
        want.push_back("lmld_free(" + ptr(e) + ", 1)");
    }
    std::vector<std::string> got;
    for (const std::string &l : p.journal) {
        // Keeps just the hand-over calls in journal order, which shows that each element is
        // finished before the next one starts.
        for (const char *prefix : {"validate(", "snmp_save_stats(", "stats_cb(", "snmpEntry_continue_oev(",
                                   "lmld_free("})
            if (l.rfind(prefix, 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, want);
    EXPECT_THAT(queue(), ElementsAre(other, elsewhere));
}

// A timeout function that makes a new request for the same interface.
asq_elm *g_requeued;
// Runs inside the sweep, on an element already out of the queue. Kind and index are copied before
// the old element is freed, and start_async_stat_timer changes the queue and the timer flag while
// the sweep is still at work.
void requeue_timeout(evContext ctx, void *uap, struct timespec, struct timespec) {
    auto *old = static_cast<asq_elm *>(uap);
    asq_elm *elm = rec::new_elm();
    elm->ifd = old->ifd;
    elm->idx = old->idx;
    elm->timeout_fn = rec::cb::timeout;
    g_requeued = start_async_stat_timer(ctx, elm);
    lmld_free(old, 1);
}

TEST_F(ExpiryTest, RequestMadeDuringASweepArmsItsOwnTimerAndIsNotExpiredByIt) {
    // Both are 100 s old and freed by their timeout function. Their replacements are still queued
    // at the end, so TearDown frees them.
    for (uint32_t idx : {1u, 3u}) start(0, idx, ASQ_STATE_WAITING, {900, 0})->timeout_fn = requeue_timeout;
    p.journal.clear();
    rec::advance_ev(10);
    // the request of the first hand-over armed a new timer 10 s ahead; the one
    // of the second found it armed; the sweep did not re-arm
    EXPECT_THAT(rec::journal_matching("evSetTimer"), ElementsAre(set_timer_line(520)));
    // Two left and two were added, hence the unchanged count in the second trace. A re-arming by
    // the sweep would have been for 515 and preceded by a third trace.
    EXPECT_EQ(queue().size(), 2u);
    EXPECT_EQ(g_requeued->state, ASQ_STATE_WAITING);
    EXPECT_THAT(rec::traces_at(7), ElementsAre("async_stat_timer_handler: start asq_count: 2",
                                               "async_stat_timer_handler: after timer processing "
                                               "asq_count: 2"));
}

// The age of start against now as the daemon works it out: 32-bit signed
// differences that wrap, a borrow from the seconds when the microseconds go
// negative. Written with 64-bit arithmetic and an explicit wrap.
bool expired_by_reference(snmp_timeval now, snmp_timeval start) {
    // Reduces v to its low 32 bits and reads them as signed. For now kMin + 3 and start kMax - 6
    // the difference is -4294967286, which wraps to 10.
    const auto wrap = [](int64_t v) {
        v &= 0xFFFFFFFFll;
        return v >= 0x80000000ll ? v - 0x100000000ll : v;
    };
    int64_t sec = wrap(int64_t{now.tv_sec} - start.tv_sec);
    // Only the sign of the microseconds matters, as whole seconds are compared. For start {kMax -
    // 7, 999999} the 11 s difference loses one to the borrow and is still due at 10.
    if (wrap(int64_t{now.tv_usec} - start.tv_usec) < 0) sec = wrap(sec - 1);
    return sec > 9;
}

// Start times the host wrote itself, around the wrap of the signed seconds
// and of their difference. Only the elements due by the daemon's arithmetic
// leave; a sweep over the others alone makes no call at all between its two
// lifecycle traces.
TEST_F(ExpiryTest, SweepAgesStartTimesTheHostSetAcrossTheWrapOfTheSeconds) {
    constexpr int32_t kMin = INT32_MIN;
    constexpr int32_t kMax = INT32_MAX;
    const snmp_timeval now{kMin + 3, 100};
    const snmp_timeval starts[] = {
        {kMax - 6, 100},      // 10 s across the wrap: due
        {kMax - 5, 100},      // 9 s
        {kMax - 6, 101},      // 9.999999 s
        {kMin + 8, 0},        // in the future
        {8, 100},             // 2^31 - 5 s: due
        {3, 100},             // a difference of -2^31: not due
        {3, 101},             // -2^31 less a borrow wraps to 2^31 - 1: due
        {kMin + 3, -5},       // negative microseconds: 0 s
        {kMax - 6, 2000000},  // microseconds out of range borrow: 9 s
        {kMax - 7, 999999},   // 10.000101 s: due
    };
    std::vector<asq_elm *> due, young;
    uint32_t idx = 1;
    for (const snmp_timeval &st : starts) {
        // Rising indexes make key order equal table order, so the queue can be compared directly
        // with young and due.
        asq_elm *e = start(0, idx++, ASQ_STATE_WAITING, st);
        e->timeout_fn = rec::cb::timeout;
        (expired_by_reference(now, st) ? due : young).push_back(e);
    }
    // Pins the split itself, so that a mistake in the reference function cannot quietly leave one
    // group empty.
    ASSERT_EQ(due.size(), 4u);

    // The young alone: the same sweep finds nothing and calls nothing.
    for (asq_elm *e : due) asq_remove(e);
    // The start times are all nonzero and thus never stamped, so the clock can be set to the
    // wrapped value after queueing.
    p.uptime = now;
    p.journal.clear();
    // Called directly, without moving the event clock. The due time is simply handed in; the 515
    // of the second call comes back in the timeout lines.
    async_stat_timer_handler(ctx(), nullptr, timespec{510, 0}, timespec{});
    EXPECT_THAT(p.journal, ElementsAre(::testing::HasSubstr("start asq_count: 6"),
                                       ::testing::HasSubstr("after timer processing asq_count: 6"),
                                       ::testing::HasSubstr("try again in 5 seconds"),
                                       ::testing::StartsWith("evSetTimer(")));
    EXPECT_EQ(queue(), young);

    // All of them: exactly the due ones leave, in key order.
    for (asq_elm *e : due) EXPECT_EQ(start_async_stat_timer(ctx(), e), e);
    p.journal.clear();
    async_stat_timer_handler(ctx(), nullptr, timespec{515, 0}, timespec{});
    std::vector<std::string> want;
    for (asq_elm *e : due) want.push_back("timeout(" + ptr(e) + ", 515.000000000, 0.000000000)");
    EXPECT_EQ(rec::journal_matching("timeout("), want);
    EXPECT_EQ(queue(), young);
    kept = due;
}

// One due element among thousands that are not, wherever it sits in key
// order and in memory: the sweep finds it.
TEST_F(ExpiryTest, SweepFindsTheOneDueElementAmongThousands) {
    constexpr uint32_t kCount = 3000;
    // Positions in order of creation: first, somewhere inside, and last. Each round builds a fresh
    // queue.
    for (uint32_t due_at : {0u, 1777u, kCount - 1}) {
        std::vector<asq_elm *> all;
        for (uint32_t i = 0; i < kCount; ++i) {
            // The product wraps at 32 bits, and the remainder plus 1 stays within 1 to 2147483647.
            // i = 0 gives 1 and i = 1 gives 506952115, so key order differs from creation order.
            const uint32_t index = 1 + (i * 2654435761u) % 2147483647u;  // scattered
            // Against up-time 1000 the chosen element is 20 s old and the rest 5 s.
            asq_elm *e = start(0, index, ASQ_STATE_WAITING, i == due_at ? snmp_timeval{980, 0} : snmp_timeval{995, 0});
            e->timeout_fn = rec::cb::timeout;
            all.push_back(e);
        }
        p.uptime = {1000, 0};
        p.journal.clear();
        async_stat_timer_handler(ctx(), nullptr, timespec{510, 0}, timespec{});
        EXPECT_THAT(rec::journal_matching("timeout("),
                    ElementsAre("timeout(" + ptr(all[due_at]) + ", 510.000000000, 0.000000000)"));
        EXPECT_EQ(queue().size(), kCount - 1);
        // The due element has left the queue, so the call below does not free it; it waits in kept
        // for TearDown while the queue is emptied for the next round.
        kept.push_back(all[due_at]);
        rec::free_queued_elements();
    }
}

}  // namespace

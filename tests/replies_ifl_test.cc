// Logical-interface replies: the kernel and forwarding-engine intake, the
// lookup by tag with its fallback, the fan-out orders, and the default
// completion function at the end of the road. What both kinds do alike is
// in replies_test.cc.

#include <gmock/gmock.h>

#include "ifl_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using rec::fmt;
using rec::ptr;

// A statistics callback that clears MIB_STATS_COLLECT on its element, as a
// host does once it has collected.
int32_t clearing_cb(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    rec::note(rec::cb::line("clearing_cb", *idx, who, req, elm, reply));
    rec::note(fmt("stats_flag %u", elm->stats_flag));
    elm->wantsflag &= ~MIB_STATS_COLLECT;
    if (elm->stats_flag == 0) elm->stats_flag = 0x5a;
    *idx = 0;  // changing its copy changes nothing else
    return 0;
}

// A statistics callback that changes its own element as a group leader's
// may: clears MIB_STATS_COLLECT, moves it to state 9, sets its stats_flag.
constexpr int32_t kStateLeadingCbSets = 9;
constexpr uint32_t kStatsFlagLeadingCbSets = 0x5a;
int32_t leading_cb(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    rec::note(rec::cb::line("leading_cb", *idx, who, req, elm, reply));
    elm->wantsflag &= ~MIB_STATS_COLLECT;
    elm->state = kStateLeadingCbSets;
    elm->stats_flag = kStatsFlagLeadingCbSets;
    return 0;
}

// A completion function that notes what the element carries when it is
// finished, then finishes it as the default does.
int32_t noting_complete(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    rec::note(fmt("complete %p: state %d wantsflag 0x%x stats_flag %u", static_cast<void *>(elm),
                  elm->state, elm->wantsflag, elm->stats_flag));
    return default_stats_complete_fn(idx, who, req, elm, reply);
}

// An element queued by a completion function that asks again for the same
// interface, as a GET of several counters of one interface does.
asq_elm *g_ask_again = nullptr;

int32_t asking_again_complete(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm,
                              rts_iflsm *reply) {
    const int32_t rc = default_stats_complete_fn(idx, who, req, elm, reply);
    if (asq_elm *again = std::exchange(g_ask_again, nullptr))
        start_async_stat_timer(evlib::context(rec::platform().loop), again);
    return rc;
}

using rec::Req;

class IflReplyTest : public rec::IflTest {
protected:
    // Queues an element for idx as a request of the first form would: state
    // and callbacks as given, the default completion function.
    // Makes f's completion ask again for f's interface, as requester 2: the
    // element it queues, which the same reply must serve.
    Req asks_again_when_completed(const Req &f) {
        f.elm->complete_fn = asking_again_complete;
        asq_elm *again = requester(2, ASQ_WANTS_FETCH_OUTSTANDING);
        again->idx = f.elm->idx;
        again->ifIndex = f.elm->ifIndex;
        g_ask_again = again;
        return Req{again, 2};
    }

    Req waiting(uint32_t idx, int32_t state, asq_stats_cb_fn cb, int n = 0, uint32_t wants = 0) {
        asq_elm *elm = requester(n, ASQ_WANTS_FETCH_OUTSTANDING | wants);
        elm->idx = idx;
        elm->ifIndex = 500 + static_cast<int32_t>(idx);
        elm->state = state;
        elm->stats_cb = cb;
        elm->stats_kind = 3;
        EXPECT_EQ(start_async_stat_timer(ctx(), elm), elm);
        return Req{elm, n};
    }

    uint32_t tag_of(const asq_elm *elm) {
        return uint32_t{elm->asq_key[5]} << 24 | uint32_t{elm->asq_key[6]} << 16 |
               uint32_t{elm->asq_key[7]} << 8 | elm->asq_key[8];
    }

    void kernel_reply(uint32_t idx, uint32_t tag) {
        reply_msg = reply_for(idx, tag);
        p.journal.clear();
        p.traces.clear();
        async_ifls_kernel_cb(&kernel, nullptr, &reply_msg);
    }

    // The callbacks, completions and resumes of the last reply, in order.
    std::vector<std::string> outcome() {
        std::vector<std::string> out;
        for (const std::string &l : p.journal) {
            if (l.find("_cb(") != std::string::npos || l.rfind("snmpEntry_continue_oev", 0) == 0)
                out.push_back(l);
        }
        return out;
    }

    std::string cb_line(const char *name, asq_elm *elm) {
        return rec::cb::line(name, 42, 3, 4, elm, &reply_msg);
    }
    rts_iflsm reply_msg{};
};

TEST_F(IflReplyTest, KernelRequestIsQueuedThenItsReplyServesAndFreesEveryRequester) {
    use_kernel();
    p.uptime = {100, 0};
    asq_elm *a = requester(0), *b = requester(1);
    ASSERT_EQ(request(a, 42), 0);
    const uint32_t tag = last_sent_tag();
    ASSERT_EQ(request(b, 42), 0);
    ASSERT_THAT(queue(), ElementsAre(a, b));
    const std::string oa = ptr(&oevs[0]), ob = ptr(&oevs[1]), pa = ptr(a), pb = ptr(b);
    p.uptime = {101, 500000};

    rts_iflsm msg = reply_for(42, tag);
    p.journal.clear();
    async_ifls_kernel_cb(&kernel, nullptr, &msg);

    EXPECT_THAT(p.journal,
                ElementsAre(
                    "T7 async_ifls_kernel_cb:received async ifls reply from kernel. idx: 42 error: 0 async_mode: 1",
                    "snmp_save_stats(3, 542, 100.000000, 101.500000)",
                    "T4 libwsnmp_stats_async_cb START Callback ITERATION elm " + pa,
                    rec::cb::line("stats_cb", 42, 3, 4, a, &msg),
                    "T4 libwsnmp_stats_async_cb: tmp_asq: " + pa + " , tmp_asq_other: " + pb +
                        ", func:" + ptr(reinterpret_cast<void *>(&rec::cb::stats)),
                    "T4 serving async request ifIndex: 542 idx: 42 elm: " + pb +
                        "  elm->wantsflag:0x80000010",
                    "wait_too_long(100.000000, 101.500000)",
                    "T4 default_stats_complete_fn completed on ifIndex:542 idx:42 entry: (nil) "
                    "wantsflag: 0x80000010",
                    "snmpEntry_continue_oev(" + ob + ", " + pb + ")", "lmld_free(" + pb + ", 1)",
                    "T4 libwsnmp_stats_async_cb: entry: " + pa + " next:(nil)",
                    "T4 serving async request ifIndex: 542 idx: 42 elm: " + pa +
                        "  elm->wantsflag:0x80000010",
                    "wait_too_long(100.000000, 101.500000)",
                    "T4 default_stats_complete_fn completed on ifIndex:542 idx:42 entry: (nil) "
                    "wantsflag: 0x80000010",
                    "snmpEntry_continue_oev(" + oa + ", " + pa + ")", "lmld_free(" + pa + ", 1)",
                    "T4 END Callback ITERATION",
                    "rtslib_msg_free(" + ptr(&kernel) + ", " + ptr(&msg) + ")"));
    EXPECT_THAT(queue(), IsEmpty());
    EXPECT_EQ(tarvo::g_state.asq_count, 0);
    EXPECT_EQ(rec::live_blocks(), 0u);
}

TEST_F(IflReplyTest, ForwardingEngineRequestIsQueuedThenItsReplyServesEveryRequester) {
    use_pfed();
    asq_elm *a = requester(0), *b = requester(1);
    ASSERT_EQ(request(a, 42), 0);
    libstats_ifl_ctx c = ctx_for(42, last_sent_tag());
    ASSERT_EQ(request(b, 42), 0);
    ASSERT_THAT(queue(), ElementsAre(a, b));
    rts_iflsm msg = reply_for(42, 0 /* the record's own field is not read */, 3);
    p.journal.clear();
    libwsnmp_stats_async_cb(nullptr, &c, &msg, 0);
    EXPECT_THAT(rec::journal_matching("snmp_save_stats").size(), 1u);
    EXPECT_THAT(outcome(), ElementsAre(rec::cb::line("stats_cb", 42, 3, 4, a, &msg),
                                       "snmpEntry_continue_oev(" + ptr(&oevs[1]) + ", " + ptr(b) + ")",
                                       "snmpEntry_continue_oev(" + ptr(&oevs[0]) + ", " + ptr(a) + ")"));
    EXPECT_THAT(rec::journal_matching("lmld_free"),
                ElementsAre("lmld_free(" + ptr(b) + ", 1)", "lmld_free(" + ptr(a) + ", 1)"));
    EXPECT_THAT(queue(), IsEmpty());
    EXPECT_EQ(rec::live_blocks(), 0u);
}

TEST_F(IflReplyTest, RiderIsServedWhenItsLeadersRequestExpired) {
    use_kernel();
    p.uptime = {100, 0};
    asq_elm *leader = requester(0);
    ASSERT_EQ(request(leader, 42), 0);
    const uint32_t tag = last_sent_tag();
    p.uptime = {106, 0};
    asq_elm *rider = requester(1);
    ASSERT_EQ(request(rider, 42), 0);
    ASSERT_EQ(rider->state, ASQ_STATE_WAITING);

    p.uptime = {110, 0};
    rec::advance_ev(10);  // the leader expires, the rider is younger
    ASSERT_THAT(queue(), ElementsAre(rider));
    EXPECT_EQ(rec::journal_matching("snmpEntry_continue_oev(" + ptr(&oevs[0])).size(), 1u);

    kernel_reply(42, tag);
    EXPECT_EQ(rec::traces_at(4).at(0),
              fmt("elm: %p entry missing in patricia tree using asq: %p ifIndex:542, idx: 42",
                  reinterpret_cast<void *>(uintptr_t{tag}), static_cast<void *>(rider)));
    EXPECT_THAT(outcome(), ElementsAre(rec::cb::line("stats_cb", 42, 3, 4, rider, &reply_msg),
                                       "snmpEntry_continue_oev(" + ptr(&oevs[1]) + ", " + ptr(rider) + ")"));
    EXPECT_THAT(queue(), IsEmpty());
}

// The context carries the tag in the platform's byte order: read any other
// way (a big-endian target shows it), it names no element and the reply is
// served through the first of the group instead.
TEST_F(IflReplyTest, ForwardingEngineContextTagNamesTheElementItServes) {
    Req a = waiting(42, ASQ_STATE_WAITING, rec::cb::stats, 0);
    Req e = waiting(42, ASQ_STATE_DISPATCHED, rec::cb::stats, 1);
    libstats_ifl_ctx c = ctx_for(42, tag_of(e));
    reply_msg = reply_for(42, 0);
    p.journal.clear();
    libwsnmp_stats_async_cb(nullptr, &c, &reply_msg, 0);
    EXPECT_THAT(outcome(), ElementsAre(cb_line("stats_cb", e), resumed(a), resumed(e)));
    EXPECT_THAT(rec::journal_matching("T4 elm: "), IsEmpty());
}

TEST_F(IflReplyTest, GroupWithAnotherCallbackLeftBehindTheServedGroupIsServedNext) {
    Req a = waiting(42, ASQ_STATE_WAITING, rec::cb::stats, 0);
    Req b = waiting(42, ASQ_STATE_WAITING, rec::cb::stats2, 1);
    Req e = waiting(42, ASQ_STATE_DISPATCHED, rec::cb::stats, 2);
    kernel_reply(42, tag_of(e));
    EXPECT_THAT(outcome(), ElementsAre(cb_line("stats_cb", e), resumed(a), cb_line("stats2_cb", b),
                                       resumed(b), resumed(e)));
    EXPECT_THAT(rec::journal_matching("T4 libwsnmp_stats_async_cb: entry:"),
                ElementsAre("T4 libwsnmp_stats_async_cb: entry: " + ptr(b.elm) + " next:" + ptr(e),
                            "T4 libwsnmp_stats_async_cb: entry: " + ptr(e) + " next:(nil)"));
    EXPECT_THAT(queue(), IsEmpty());
}

TEST_F(IflReplyTest, CompletionThatAsksAgainIsServedByTheSameReply) {
    Req e = waiting(42, ASQ_STATE_DISPATCHED, rec::cb::stats, 0);
    Req f = waiting(42, ASQ_STATE_WAITING, rec::cb::stats, 1);
    const Req again = asks_again_when_completed(f);
    kernel_reply(42, tag_of(e));
    EXPECT_THAT(outcome(), ElementsAre(cb_line("stats_cb", e), resumed(f), resumed(again),
                                       resumed(e)));
    EXPECT_THAT(rec::journal_matching("T4 libwsnmp_stats_async_cb: entry:"),
                ElementsAre("T4 libwsnmp_stats_async_cb: entry: " + ptr(e) + " next:" + ptr(again),
                            "T4 libwsnmp_stats_async_cb: entry: " + ptr(e) + " next:(nil)"));
    EXPECT_THAT(queue(), IsEmpty());
}

// The walk tells that nothing joined the queue meanwhile by the queue's add
// count: a count that wraps to 0 while a completion queues a member of the
// served interface group still tells it that something did, and the new
// member is served by the same reply.
TEST_F(IflReplyTest, MemberQueuedAsTheAddCountWrapsToZeroIsServedByTheSameReply) {
    Req e = waiting(42, ASQ_STATE_DISPATCHED, rec::cb::stats, 0);
    Req f = waiting(42, ASQ_STATE_WAITING, rec::cb::stats, 1);
    const Req again = asks_again_when_completed(f);
    tarvo::g_state.asq_adds = UINT32_MAX;  // the add of again wraps it to 0
    kernel_reply(42, tag_of(e));
    EXPECT_EQ(tarvo::g_state.asq_adds, 0u);
    EXPECT_THAT(outcome(), ElementsAre(cb_line("stats_cb", e), resumed(f), resumed(again),
                                       resumed(e)));
    EXPECT_THAT(queue(), IsEmpty());
}

// When a completion asks again, the walk goes on from its interface group
// looked up afresh: still the 40-bit group, so neither the index before it
// that differs in its last bit nor the other kind with the same index is
// served.
TEST_F(IflReplyTest, RestartAfterACompletionAskedAgainStaysInTheInterfaceGroup) {
    Req before = waiting(42, ASQ_STATE_DISPATCHED, rec::cb::stats, 3);
    asq_elm *other = rec::new_elm();  // a physical interface with the same index
    other->ifd = ASQ_KIND_IFD;
    other->idx = 43;
    other->state = ASQ_STATE_DISPATCHED;
    ASSERT_EQ(start_async_stat_timer(ctx(), other), other);
    Req e = waiting(43, ASQ_STATE_DISPATCHED, rec::cb::stats, 0);
    Req f = waiting(43, ASQ_STATE_WAITING, rec::cb::stats, 1);
    const Req again = asks_again_when_completed(f);
    kernel_reply(43, tag_of(e));
    EXPECT_THAT(outcome(), ElementsAre(rec::cb::line("stats_cb", 43, 3, 4, e, &reply_msg), resumed(f),
                                       resumed(again), resumed(e)));
    EXPECT_THAT(queue(), ElementsAre(before, other));
    EXPECT_EQ(before->state, ASQ_STATE_DISPATCHED);
}

// The neighbouring interfaces share the first four key bytes with 42 (kind 0
// and three index bytes) and stand right before and after it in key order.
TEST_F(IflReplyTest, SingleElementIsCalledOnceThenServedAndTheNeighbouringInterfacesStayQueued) {
    Req before = waiting(41, ASQ_STATE_WAITING, rec::cb::stats, 2, 0x10);
    Req e = waiting(42, ASQ_STATE_DISPATCHED, rec::cb::stats, 0);
    Req neighbour = waiting(43, ASQ_STATE_WAITING, rec::cb::stats, 1, 0x10);
    kernel_reply(42, tag_of(e));
    EXPECT_THAT(outcome(), ElementsAre(cb_line("stats_cb", e), resumed(e)));
    EXPECT_THAT(rec::journal_matching("T4 libwsnmp_stats_async_cb: tmp_asq"), IsEmpty());
    EXPECT_THAT(rec::journal_matching("T4 libwsnmp_stats_async_cb: entry:"),
                ElementsAre("T4 libwsnmp_stats_async_cb: entry: " + ptr(e) + " next:(nil)"));
    EXPECT_THAT(queue(), ElementsAre(before, neighbour));
    for (const Req &n : {before, neighbour}) {
        EXPECT_EQ(n->state, ASQ_STATE_WAITING);
        EXPECT_EQ(n->wantsflag, ASQ_WANTS_FETCH_OUTSTANDING | 0x10);
    }
}

// One walk passes over three elements it does not serve (the served element
// and two of a third callback): each group is still served once, in key order
// of the element that starts it.
TEST_F(IflReplyTest, ThreeElementsPassedOverInOneWalkAreEachServedOnce) {
    Req a = waiting(42, ASQ_STATE_WAITING, rec::cb::stats2, 0);
    Req e = waiting(42, ASQ_STATE_DISPATCHED, rec::cb::stats, 1);
    Req f = waiting(42, ASQ_STATE_WAITING, leading_cb, 2);
    Req g = waiting(42, ASQ_STATE_WAITING, leading_cb, 3);
    kernel_reply(42, tag_of(e));
    EXPECT_THAT(outcome(), ElementsAre(cb_line("stats_cb", e), cb_line("stats2_cb", a), resumed(a),
                                       cb_line("leading_cb", f), resumed(g), resumed(f),
                                       resumed(e)));
    EXPECT_THAT(rec::journal_matching("T4 libwsnmp_stats_async_cb: entry:"),
                ElementsAre("T4 libwsnmp_stats_async_cb: entry: " + ptr(e) + " next:" + ptr(f),
                            "T4 libwsnmp_stats_async_cb: entry: " + ptr(e) + " next:" + ptr(f),
                            "T4 libwsnmp_stats_async_cb: entry: " + ptr(e) + " next:(nil)"));
    EXPECT_THAT(queue(), IsEmpty());
}

TEST_F(IflReplyTest, FollowersTakeTheLeadersStateAndItsClearingOfCollection) {
    // The leader is the served element itself, or the first element of a
    // group with another callback than the served one's; its callback changes
    // its own state and flags before the followers take them.
    struct Case {
        const char *leader;
        bool led_by_other;
        uint32_t leader_collect;
        bool followers_cleared;
    } cases[] = {{"served", false, MIB_STATS_COLLECT, true},
                 {"served", false, 0, false},
                 {"other", true, MIB_STATS_COLLECT, true},
                 {"other", true, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(fmt("%s leader, collecting %d", c.leader, c.leader_collect != 0));
        Req leader = waiting(42, c.led_by_other ? ASQ_STATE_WAITING : ASQ_STATE_DISPATCHED,
                             leading_cb, 0, c.leader_collect);
        Req e = c.led_by_other ? waiting(42, ASQ_STATE_DISPATCHED, rec::cb::stats, 1) : leader;
        Req f = waiting(42, ASQ_STATE_WAITING, leading_cb, 2, MIB_STATS_COLLECT | 0x10);
        f->stats_flag = 3;
        f->complete_fn = noting_complete;
        kernel_reply(42, tag_of(e));
        // f takes the leader's state after its callback; of its flags only
        // MIB_STATS_COLLECT changes, and only when the leader's was cleared;
        // its stats_flag is its own while the switch is off
        const std::string completed =
            fmt("complete %p: state %d wantsflag 0x%x stats_flag 3", static_cast<void *>(f.elm),
                kStateLeadingCbSets,
                ASQ_WANTS_FETCH_OUTSTANDING | 0x10 | (c.followers_cleared ? 0 : MIB_STATS_COLLECT));
        std::vector<std::string> order;
        for (const std::string &l : p.journal)
            if (l.rfind("leading_cb(", 0) == 0 || l.rfind("complete ", 0) == 0) order.push_back(l);
        EXPECT_THAT(order, ElementsAre(cb_line("leading_cb", leader), completed));
        // a cleared follower is resumed; one still collecting is not
        EXPECT_EQ(rec::journal_matching(resumed(f)).size(), c.followers_cleared ? 1u : 0u);
        EXPECT_EQ(rec::journal_matching("leading_cb").size(), 1u) << "the switch is off";
        EXPECT_EQ(rec::journal_matching("T4 default_stats_complete_fn completed on ifIndex:542 iflidx").size(),
                  c.followers_cleared ? 0u : 1u);
        EXPECT_THAT(queue(), IsEmpty());
    }
}

TEST_F(IflReplyTest, SwitchOnCallsEveryFollowersOwnCallbackWithTheLeadersStatsFlag) {
    async_stat_update_pending_request_cb_behavior(1);
    Req e = waiting(42, ASQ_STATE_DISPATCHED, clearing_cb, 0);
    Req f = waiting(42, ASQ_STATE_WAITING, clearing_cb, 1);
    f->stats_flag = 1;
    f->complete_fn = [](uint32_t *, uint8_t, uint8_t, asq_elm *x, rts_iflsm *) -> int32_t {
        rec::note(fmt("complete(state %d)", x->state));
        lmld_free(x, 1);
        return 0;
    };
    kernel_reply(42, tag_of(e));
    EXPECT_THAT(outcome(), ElementsAre(cb_line("clearing_cb", e), cb_line("clearing_cb", f), resumed(e)));
    EXPECT_THAT(rec::journal_matching("stats_flag"), ElementsAre("stats_flag 0", "stats_flag 90"));
    EXPECT_THAT(rec::journal_matching("complete("), ElementsAre("complete(state 1)"));
}

TEST_F(IflReplyTest, ServedElementWithoutCallbackRecordsNothingAndGroupsByItsLastCallback) {
    Req e = waiting(42, ASQ_STATE_DISPATCHED, nullptr, 0);
    e->called_stats_cb = rec::cb::stats2;
    Req f = waiting(42, ASQ_STATE_WAITING, rec::cb::stats2, 1);
    Req g = waiting(42, ASQ_STATE_WAITING, rec::cb::stats, 2);
    kernel_reply(42, tag_of(e));
    EXPECT_THAT(rec::journal_matching("snmp_save_stats"), IsEmpty());
    EXPECT_THAT(rec::journal_matching("T4 libwsnmp_stats_async_cb START"), IsEmpty());
    EXPECT_THAT(outcome(), ElementsAre(resumed(f), cb_line("stats_cb", g), resumed(g), resumed(e)));
}

TEST_F(IflReplyTest, EveryNonzeroHookAnswerServesAndTheHookSeesTheReplyRecord) {
    validate_cb_fn = rec::cb::validate;
    for (int32_t answer : {1, -1, 0x10000}) {
        SCOPED_TRACE(answer);
        p.validate_answer = answer;
        Req e = waiting(42, ASQ_STATE_DISPATCHED, rec::cb::stats);
        kernel_reply(42, tag_of(e));
        EXPECT_THAT(rec::journal_matching("validate("), ElementsAre(cb_line("validate", e)));
        EXPECT_THAT(outcome(), ElementsAre(cb_line("stats_cb", e), resumed(e)));
        EXPECT_THAT(queue(), IsEmpty());
    }
}

TEST_F(IflReplyTest, KernelReplyTracesWhetherAKernelHandleIsRegistered) {
    for (int registered : {0, 1}) {
        tarvo::g_state.rtslib_async_ifl_stat_cookie = registered ? &kernel : nullptr;
        kernel_reply(42, 0x7777);
        EXPECT_EQ(p.journal.front(),
                  fmt("T7 async_ifls_kernel_cb:received async ifls reply from kernel. idx: 42 error: 0 "
                      "async_mode: %d",
                      registered));
    }
}

TEST_F(IflReplyTest, ResponseTimeTraceNamesItsLabel) {
    p.wait_too_long_answer = 1;
    asq_elm *elm = requester();
    elm->ifIndex = 7;
    elm->ifd = 1;
    elm->idx = 70000;
    elm->state = 5;
    elm->start_time = {999, 900000};
    p.uptime = {1001, 0};
    trace_time_diff(elm, nullptr);
    trace_time_diff(elm, "pfed");
    trace_time_diff(nullptr, "x");
    EXPECT_THAT(rec::traces_at(4),
                ElementsAre(" == kernel/pfed response time for --: ifIndex:7 ifd:1 idx:70000 state:5 "
                            "1.100000 sec, range (0.500000, 5.000000)",
                            " == kernel/pfed response time for pfed: ifIndex:7 ifd:1 idx:70000 state:5 "
                            "1.100000 sec, range (0.500000, 5.000000)"));
    p.wait_too_long_answer = 0;
    p.traces.clear();
    trace_time_diff(elm, "pfed");
    EXPECT_THAT(rec::traces_at(4), IsEmpty());
    lmld_free(elm, 1);
}

}  // namespace

// Physical-interface replies: the kernel intake, the lookup by tag with its
// fallback to the interface group, the fan-out with its own order of steps
// and traces, and the default completion function at the end of the road.
// What both kinds do alike is in replies_test.cc.

#include <gmock/gmock.h>

#include "ifd_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using rec::fmt;
using rec::ptr;

// Differs from rec::cb::ifd_stats in address and in the name it notes, so an element carrying it
// falls into another callback group. The name ends in _cb because the step filter further down
// keeps callback lines by looking for "_cb(".
int32_t ifd_stats2(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    rec::note(rec::cb::line("ifd_stats2_cb", idx, who, req, elm, reply));
    return 0;
}

// Notes the state its element is in when it is called.
int32_t state_cb(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    rec::note(rec::cb::line("state_cb", idx, who, req, elm, reply));
    // Noted before the write below, so the line shows what the element held on entry: stats_flag 0
    // for the leader, 51 (0x33) for a follower that took the leader's value.
    rec::note(fmt("state %d stats_flag %u", elm->state, elm->stats_flag));
    elm->stats_flag = 0x33;
    return 0;
}

// Clears MIB_STATS_COLLECT on its element, as a host does once it has
// collected.
int32_t clearing_cb(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    rec::note(rec::cb::line("clearing_cb", idx, who, req, elm, reply));
    elm->wantsflag &= ~MIB_STATS_COLLECT;
    return 0;
}

// Drives the physical-interface path: waiting() queues elements with a chosen state and callback,
// kernel_reply() feeds one reply through the kernel intake, and the tests compare the journal with
// lines built by cb_line(), tag_ptr() and freed(). Those lines carry addresses, so they match just
// the very elements and message a test used.
class IfdReplyTest : public rec::IfdTest {
protected:
    // Queues a physical-interface element for idx as a request would.
    rec::Req waiting(uint32_t idx, int32_t state, asq_ifd_stats_cb_fn cb, int n = 0,
                     uint32_t wants = 0) {
        rec::Req elm = ifd_requester(n, ASQ_WANTS_FETCH_OUTSTANDING | wants);
        elm->ifd = ASQ_KIND_IFD;
        elm->idx = idx;
        // Interface 42 becomes ifIndex 642, the number the expected traces carry.
        elm->ifIndex = 600 + static_cast<int32_t>(idx);
        elm->state = state;
        elm->ifd_stats_cb = cb;
        elm->stats_kind = 1;
        EXPECT_EQ(start_async_stat_timer(ctx(), elm), elm);
        return elm;
    }

    void kernel_reply(uint16_t idx, uint32_t tag) {
        msg = ifd_reply_for(idx, tag);
        // Lines noted while queueing are dropped before the intake runs, so expectations see the
        // effects of one reply alone, also when a test loops over cases.
        p.journal.clear();
        p.traces.clear();
        async_ifds_kernel_cb(&ifd_kernel, nullptr, &msg);
    }

    // The 3 and 4 stand where the callback receives who and req. The line ends with the address of
    // msg, so it fits replies sent through kernel_reply().
    std::string cb_line(const char *name, const asq_elm *elm, uint32_t idx = 42) {
        return rec::cb::line(name, idx, 3, 4, elm, &msg);
    }
    // The enter trace prints the tag as if it were an element's address, so the 32-bit value is
    // widened through uintptr_t and formatted as a pointer.
    static std::string tag_ptr(uint32_t tag) {
        return ptr(reinterpret_cast<const void *>(static_cast<uintptr_t>(tag)));
    }
    std::string freed() { return "rtslib_msg_free(" + ptr(&ifd_kernel) + ", " + ptr(&msg) + ")"; }

    // A member rather than a local of kernel_reply(), since cb_line() and freed() need its address
    // after the reply has been handled. Each reply overwrites it.
    rts_ifdsm msg{};
};

TEST_F(IfdReplyTest, KernelRequestIsQueuedThenItsReplyServesAndFreesEveryRequester) {
    use_ifd_kernel();
    p.uptime = {100, 0};
    asq_elm *a = ifd_requester(0), *b = ifd_requester(1);
    ASSERT_EQ(ifd_request(a, 42), 0);
    // Read before b asks, so this is the tag of a's request, and the reply makes a the leader.
    const uint32_t tag = last_sent_tag();
    ASSERT_EQ(ifd_request(b, 42), 0);
    ASSERT_THAT(queue(), ElementsAre(a, b));
    // The reply frees both elements, so their addresses are turned into text beforehand.
    const std::string oa = ptr(&oevs[0]), ob = ptr(&oevs[1]), pa = ptr(a), pb = ptr(b);
    p.uptime = {101, 500000};

    kernel_reply(42, tag);

    const std::string n = "T4 libwsnmp_ifd_stats_async_cb";
    // ElementsAre matches the whole journal in order, so an added, missing or moved line fails.
    // The statistics callback runs once, for a; then b is completed and freed, a follows as the
    // last element, and the message is released at the very end. The times are the request at 100
    // s and the reply at 101.5 s.
    EXPECT_THAT(
        p.journal,
        ElementsAre(
            "T7 async_ifds_kernel_cb:received async ifds reply from kernel. idx: 42 error: 0 async_mode: 1",
            n + " enter: elm " + tag_ptr(tag) + " ",
            "snmp_save_stats(1, 642, 100.000000, 101.500000)",
            n + " START Callback ITERATION elm " + pa, cb_line("ifd_stats_cb", a),
            n + ": tmp_asq: " + pa + " , tmp_asq_other: " + pb +
                ", func:" + ptr(reinterpret_cast<void *>(&rec::cb::ifd_stats)),
            n + " calling complete cb fns: asq_other elm " + pb + " ",
            "T4 serving async request ifIndex: 642 ifdidx: 42 elm: " + pb + "  elm->wantsflag:0x80000010",
            "wait_too_long(100.000000, 101.500000)",
            "T4 default_ifd_stats_complete_fn completed on ifIndex:642 ifdidx:42 elm " + pb +
                " elm-entry: (nil) elm-oevs: " + ob + " wantsflag 0x80000010",
            "snmpEntry_continue_oev(" + ob + ", " + pb + ")", "lmld_free(" + pb + ", 1)",
            n + ": entry: " + pa + " next:(nil) elm " + pa + " elm_proc_done 1",
            "T4 serving async request ifIndex: 642 ifdidx: 42 elm: " + pa + "  elm->wantsflag:0x80000010",
            "wait_too_long(100.000000, 101.500000)",
            "T4 default_ifd_stats_complete_fn completed on ifIndex:642 ifdidx:42 elm " + pa +
                " elm-entry: (nil) elm-oevs: " + oa + " wantsflag 0x80000010",
            "snmpEntry_continue_oev(" + oa + ", " + pa + ")", "lmld_free(" + pa + ", 1)",
            "T4 END Callback ITERATION", freed()));
    EXPECT_THAT(queue(), IsEmpty());
    EXPECT_EQ(tarvo::g_state.asq_count, 0);
    EXPECT_EQ(rec::live_blocks(), 0u);
}

// The tag names e, although a was queued before it. Thus e's callback runs first, a then leads the
// group of its own callback, f is completed as e's follower, and e itself is completed last.
TEST_F(IfdReplyTest, GroupWithAnotherCallbackIsLedByItsFirstElementWithItsOwnTraces) {
    rec::Req a = waiting(42, ASQ_STATE_WAITING, ifd_stats2, 0);
    rec::Req e = waiting(42, ASQ_STATE_DISPATCHED, rec::cb::ifd_stats, 1);
    rec::Req f = waiting(42, ASQ_STATE_WAITING, rec::cb::ifd_stats, 2);
    const std::string pa = ptr(a), pe = ptr(e), pf = ptr(f);
    const uint32_t tag = tag_of(e);
    kernel_reply(42, tag);
    std::vector<std::string> steps;
    // Keeps the fan-out's own traces, the callback lines and the serving lines. Each is cut before
    // "  elm->wantsflag", which leaves a serving line ending in the element's address; where that
    // text is absent, find() gives npos and substr() keeps the line whole.
    for (const std::string &l : p.journal)
        if (l.rfind("T4 libwsnmp_ifd", 0) == 0 || l.find("_cb(") != std::string::npos ||
            l.rfind("T4 serving", 0) == 0)
            steps.push_back(l.substr(0, l.find("  elm->wantsflag")));
    const std::string n = "T4 libwsnmp_ifd_stats_async_cb";
    const std::string serving = "T4 serving async request ifIndex: 642 ifdidx: 42 elm: ";
    EXPECT_THAT(steps,
                ElementsAre(n + " enter: elm " + tag_ptr(tag) + " ",
                            n + " START Callback ITERATION elm " + pe, cb_line("ifd_stats_cb", e),
                            n + " calling pending request ifd different cb, different elm: elm " + pa + " ",
                            cb_line("ifd_stats2_cb", a),
                            n + " calling complete cb fns: asq_cmp elm " + pa + " ", serving + pa,
                            n + ": entry: " + pe + " next:" + pf + " elm " + pe + " elm_proc_done 0",
                            n + ": tmp_asq: " + pe + " , tmp_asq_other: " + pf +
                                ", func:" + ptr(reinterpret_cast<void *>(&rec::cb::ifd_stats)),
                            n + " calling complete cb fns: asq_other elm " + pf + " ", serving + pf,
                            n + ": entry: " + pe + " next:(nil) elm " + pe + " elm_proc_done 1",
                            serving + pe));
    // f is resumed without a callback line of its own, because this test does not switch on
    // callbacks for followers.
    EXPECT_THAT(outcome(), ElementsAre(cb_line("ifd_stats_cb", e), cb_line("ifd_stats2_cb", a),
                                       resumed(a), resumed(f), resumed(e)));
    EXPECT_THAT(queue(), IsEmpty());
}

TEST_F(IfdReplyTest, FollowerHasTheGroupStateBeforeItsOwnCallbackRuns) {
    // With the switch on, a follower with the leader's callback gets its own call; without it
    // there would be no second state line to compare.
    async_stat_update_pending_request_cb_behavior(1);
    rec::Req e = waiting(42, ASQ_STATE_DISPATCHED, state_cb, 0);
    rec::Req f = waiting(42, ASQ_STATE_WAITING, state_cb, 1);
    kernel_reply(42, tag_of(e));
    // The leader notes stats_flag 0 and then sets 0x33. The follower, queued as waiting with no
    // such flag, already notes 51, so the copy happens between the two calls. The space in "state
    // " keeps the state_cb( lines out of the match.
    EXPECT_THAT(rec::journal_matching("state "), ElementsAre("state 1 stats_flag 0", "state 1 stats_flag 51"))
        << "the follower runs with the leader's state and stats_flag";
    EXPECT_THAT(rec::journal_matching("T4 libwsnmp_ifd_stats_async_cb calling pending request ifd, same cb"),
                ElementsAre("T4 libwsnmp_ifd_stats_async_cb calling pending request ifd, same cb, "
                            "different elm: elm " +
                            ptr(f) + " "));
    EXPECT_THAT(outcome(), ElementsAre(cb_line("state_cb", e), cb_line("state_cb", f), resumed(f),
                                       resumed(e)));
}

// Two null callbacks count as the same callback, so the pending trace still appears for f. With no
// callback on the served element, no response time is saved either.
TEST_F(IfdReplyTest, SwitchOnTracesAFollowerWithoutCallbackAndCallsNothing) {
    async_stat_update_pending_request_cb_behavior(1);
    rec::Req e = waiting(42, ASQ_STATE_DISPATCHED, nullptr, 0);
    rec::Req f = waiting(42, ASQ_STATE_WAITING, nullptr, 1);
    kernel_reply(42, tag_of(e));
    EXPECT_THAT(rec::journal_matching("snmp_save_stats"), IsEmpty());
    EXPECT_THAT(rec::journal_matching("T4 libwsnmp_ifd_stats_async_cb calling pending request ifd, same cb"),
                ElementsAre("T4 libwsnmp_ifd_stats_async_cb calling pending request ifd, same cb, "
                            "different elm: elm " +
                            ptr(f) + " "));
    EXPECT_THAT(outcome(), ElementsAre(resumed(f), resumed(e)));
}

// In the first case the leader's callback clears its collect flag, the follower loses its own as
// well and is resumed. In the second the leader never had the flag, so there is no clearing to
// pass on: the follower keeps collecting and is not resumed, yet it still leaves the queue.
TEST_F(IfdReplyTest, SwitchOffCallsNoFollowerCallbackButPassesOnTheClearing) {
    struct Case {
        uint32_t leader_collect;
        bool follower_cleared;
    } cases[] = {{MIB_STATS_COLLECT, true}, {0, false}};
    for (const Case &c : cases) {
        rec::Req e = waiting(42, ASQ_STATE_DISPATCHED, clearing_cb, 0, c.leader_collect);
        rec::Req f = waiting(42, ASQ_STATE_WAITING, clearing_cb, 1, MIB_STATS_COLLECT);
        kernel_reply(42, tag_of(e));
        // One line, for e alone: f carries the same callback but is not called.
        EXPECT_THAT(rec::journal_matching("clearing_cb"), ElementsAre(cb_line("clearing_cb", e)));
        EXPECT_EQ(rec::journal_matching(resumed(f)).size(), c.follower_cleared ? 1u : 0u);
        EXPECT_THAT(rec::journal_matching("T4 libwsnmp_ifd_stats_async_cb calling pending"), IsEmpty());
        EXPECT_THAT(queue(), IsEmpty());
    }
}

// The key starts with the kind, so equal indexes of a logical and a physical interface still give
// different groups. Both are 42 here, and the reply must leave the logical element queued.
TEST_F(IfdReplyTest, ALogicalInterfaceOfTheSameIndexIsNotServed) {
    use_kernel();
    asq_elm *ifl = requester(0);
    ASSERT_EQ(request(ifl, 42), 0);
    // Requester 1, as requester 0 is already taken by the logical element.
    rec::Req e = waiting(42, ASQ_STATE_DISPATCHED, rec::cb::ifd_stats, 1);
    kernel_reply(42, tag_of(e));
    EXPECT_THAT(outcome(), ElementsAre(cb_line("ifd_stats_cb", e), resumed(e)));
    EXPECT_THAT(queue(), ElementsAre(ifl));
}

}  // namespace

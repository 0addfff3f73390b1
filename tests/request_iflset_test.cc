// Interface sets (request_iflset.cc): the request (forwarding engine only,
// every outstanding element dispatched, no callback on failure, an element
// left outstanding where no source can be asked), the interface-set reply
// with its forced record, and an interface set sharing one interface group
// with a logical interface.

#include <gmock/gmock.h>

#include "ifd_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using rec::fmt;
using rec::ptr;

// Runs interface-set requests and replies against a recording platform and checks the journal, the
// traces and the queue. A test usually picks the source, issues a request through the fixture,
// reads the tag back from the journal, builds a context with that tag and calls the reply callback
// directly. The tag has to be read before the journal is cleared, because the journal is where it
// is found. Clearing it just before the reply leaves only the reply's own effects to compare. A
// refused or failed element never enters the queue, so its test frees it; TearDown frees only
// queued ones.
class RequestIflsetTest : public rec::IfdTest {
protected:
    // Builds the expected journal line of one send. 77 and 99 are the fixture's kPass and
    // kIflsetPass2, so send_line(42, tag) matches only requests made through iflset_request.
    std::string send_line(uint32_t idx, uint32_t tag, unsigned who = 3) {
        return "libstats_async_iflsetsm_get_by_index(" + ptr(sess) +
               fmt(", 77, tag %u, &%u, 0, 99, %u, 4)", tag, idx, who);
    }
    std::vector<std::string> sends() { return rec::journal_matching("libstats_async_iflsetsm"); }
};

TEST_F(RequestIflsetTest, NullIndexIsRefusedAfterFillingTheElement) {
    use_pfed();
    asq_elm *elm = requester(0, 0x5);
    elm->stats_kind = 8;
    p.uptime = {77, 5};
    EXPECT_EQ(iflset_request(elm, 0), 22);
    EXPECT_EQ(elm->ifd, 0);
    // The fixture passes 700 + idx, so index 0 gives 700: the element is filled in before the
    // index is refused.
    EXPECT_EQ(elm->ifIndex, 700);
    EXPECT_EQ(elm->start_time.tv_sec, 77);
    // The fixture starts record at 0x1, so null here proves that the call wrote it.
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(elm->wantsflag, 0x5u);
    EXPECT_EQ(elm->stats_kind, 8u);
    EXPECT_EQ(rec::traces_at(4).back(), "Invalid iflset index 0 ");
    EXPECT_THAT(queue(), IsEmpty());
    EXPECT_THAT(rec::journal_matching("evSetTimer"), IsEmpty());
    lmld_free(elm, 1);
}

TEST_F(RequestIflsetTest, NullElementOrRecordOutIsRefusedBeforeWritingAnything) {
    use_pfed();
    asq_elm *elm = requester();
    // Called directly because iflset_request always passes &record. Index 5 is valid, so the null
    // pointer alone causes the refusal, and an idx still 0 shows the element was not touched.
    EXPECT_EQ(rtslib_async_iflset_stats(sess, 0, kPass, ctx(), 0, 1, 5, 3, 0, nullptr, elm), 22);
    EXPECT_EQ(elm->wantsflag, 0u);
    EXPECT_EQ(elm->idx, 0u);
    EXPECT_EQ(rtslib_async_iflset_stats(sess, 0, kPass, ctx(), 0, 1, 5, 3, 0, &record, nullptr), 22);
    EXPECT_EQ(record, reinterpret_cast<rts_iflsm *>(0x1));
    EXPECT_THAT(rec::traces_at(4), ElementsAre("Invalid params", "Invalid params"));
    EXPECT_THAT(sends(), IsEmpty());
    lmld_free(elm, 1);
}

TEST_F(RequestIflsetTest, SentToTheForwardingEngineAndQueuedAsDispatched) {
    use_pfed();
    p.flags_on = {4};
    p.uptime = {300, 250};
    asq_elm *elm = requester();
    elm->stats_kind = 8;
    EXPECT_EQ(iflset_request(elm, 42, 3, 0x10), 0);
    const uint32_t tag = last_sent_tag();
    EXPECT_THAT(sends(), ElementsAre(send_line(42, tag)));
    EXPECT_EQ(tag_of(elm), tag);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(elm->state, ASQ_STATE_DISPATCHED);
    EXPECT_EQ(elm->stats_kind, 8u) << "the requester's value";
    EXPECT_THAT(queue(), ElementsAre(elm));
    // The uptime {300, 250} is seconds and microseconds, hence 300.000250; 742 is 700 + 42.
    EXPECT_EQ(rec::traces_at(4).front(),
              ">> request iflset stats for smpp Index: 742 iflset index: 42 async_stats: 1 who: 3 elm: " +
                  ptr(elm) + " now:300.000250");
    EXPECT_EQ(rec::traces_at(4).back(),
              "  << dispatched iflset stats async for snmp index: 742 rc: 0, who: 3, elm: " + ptr(elm));
}

// The second request for index 42 sends nothing and joins the first one's fetch. Its state is
// still DISPATCHED, whereas a logical interface riding on another is left in ASQ_STATE_WAITING.
TEST_F(RequestIflsetTest, RidersAreMarkedDispatchedToo) {
    use_pfed();
    asq_elm *first = requester(0), *second = requester(1);
    EXPECT_EQ(iflset_request(first, 42, 3, 0x1), 0);
    EXPECT_EQ(iflset_request(second, 42, 3, 0x2), 0);
    EXPECT_EQ(sends().size(), 1u);
    EXPECT_EQ(first->state, ASQ_STATE_DISPATCHED);
    EXPECT_EQ(second->state, ASQ_STATE_DISPATCHED);
    EXPECT_EQ(record, nullptr);
    EXPECT_THAT(queue(), ElementsAre(first, second));
}

TEST_F(RequestIflsetTest, FailedRequestIsReturnedAndCallsNothing) {
    use_pfed();
    p.flags_on = {4};
    p.wait_too_long_answer = 1;
    p.uptime = {100, 0};
    // One clock step of 250000 microseconds between request and answer gives the 0.250000 sec in
    // the trace below.
    p.uptime_step_usec = 250000;
    p.answers["libstats_async_iflsetsm_get_by_index"] = {5};
    asq_elm *elm = requester();
    // The source's answer 5 comes back unchanged, and this return value is the caller's only
    // notice of the failure. Of the flags 0x80000010, only 0x10 remains in syncflag.
    EXPECT_EQ(iflset_request(elm, 42, 3, 0x80000010), 5);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING, 0u);
    EXPECT_EQ(elm->syncflag, 0x10u);
    EXPECT_EQ(elm->state, ASQ_STATE_NEW);
    EXPECT_THAT(queue(), IsEmpty());
    EXPECT_THAT(rec::journal_matching("stats_cb"), IsEmpty());
    EXPECT_THAT(rec::journal_matching("snmp_save_stats"), IsEmpty());
    EXPECT_EQ(rec::traces_at(4).back(),
              "rtslib_async_iflset_stats == kernel response time 0.250000 sec, range (0.500000, 5.000000)");
    lmld_free(elm, 1);
}

// Without asynchronous support, for who 1, or without full support, no
// source can be asked: the element stays outstanding, dispatched and queued,
// and its timeout function ends it at expiry.
TEST_F(RequestIflsetTest, WhereNoSourceCanBeAskedTheElementExpires) {
    // The third case registers the kernel handle that serves logical interfaces; an interface set
    // still sends nothing and waits for its timeout.
    struct Case {
        int full;
        bool ifl_kernel;
        int32_t who;
    } cases[] = {{0, false, 3}, {1, false, 1}, {0, true, 3}};
    for (const Case &c : cases) {
        p.full_iflstats = c.full;
        tarvo::g_state.rtslib_async_ifl_stat_cookie = c.ifl_kernel ? &kernel : nullptr;
        // Without this, the resume line of the previous case would still be in the journal and
        // break the single-line match below.
        p.journal.clear();
        p.traces.clear();
        asq_elm *elm = requester();
        // Taken while the element is live, since expiry frees it before the string is last used.
        const std::string pe = ptr(elm);
        EXPECT_EQ(iflset_request(elm, 42, c.who), 0);
        EXPECT_THAT(sends(), IsEmpty());
        EXPECT_EQ(elm->state, ASQ_STATE_DISPATCHED);
        EXPECT_THAT(queue(), ElementsAre(elm));
        EXPECT_EQ(rec::traces_at(4).back(),
                  fmt("  << dispatched iflset stats async for snmp index: 742 rc: 0, who: %d, elm: ", c.who) + pe);
        // Both clocks must move, uptime first: an element's age comes from uptime, while
        // advance_ev fires the timer that looks at it.
        p.uptime.tv_sec += 10;
        rec::advance_ev(10);
        EXPECT_THAT(queue(), IsEmpty());
        EXPECT_THAT(rec::journal_matching("snmpEntry_continue_oev"),
                    ElementsAre("snmpEntry_continue_oev(" + ptr(&oevs[0]) + ", " + pe + ")"));
        EXPECT_EQ(rec::live_blocks(), 0u);
    }
}

TEST_F(RequestIflsetTest, RidesOnADispatchedLogicalInterfaceOfTheSameIndexAndOneReplyServesBoth) {
    use_pfed();
    const rec::Req ifl{requester(0), 0};
    ASSERT_EQ(request(ifl, 42), 0);
    libstats_ifl_ctx c = ctx_for(42, last_sent_tag());
    const rec::Req set{requester(1), 1};
    EXPECT_EQ(iflset_request(set, 42), 0);
    EXPECT_THAT(sends(), IsEmpty()) << "rides on the logical interface's fetch";
    EXPECT_EQ(set->state, ASQ_STATE_DISPATCHED);
    ASSERT_THAT(queue(), ElementsAre(ifl, set));

    // The message carries tag 0, so the fetch is identified by the context c, which holds the
    // index and the real tag.
    rts_iflsm msg = reply_for(42, 0);
    p.journal.clear();
    libwsnmp_stats_async_cb(nullptr, &c, &msg, 0);
    // Only the served element's statistics callback runs. The rider gets no callback but is
    // resumed first, before the element it rode on.
    EXPECT_THAT(outcome(), ElementsAre(rec::cb::line("stats_cb", 42, 3, 4, ifl, &msg), resumed(set),
                                       resumed(ifl)));
    EXPECT_THAT(queue(), IsEmpty());
    EXPECT_EQ(rec::live_blocks(), 0u);
}

TEST_F(RequestIflsetTest, ReplyForcesIndexWhoAndRequestCodeIntoTheRecord) {
    use_pfed();
    const rec::Req a{requester(0), 0}, b{requester(1), 1};
    ASSERT_EQ(iflset_request(a, 42), 0);
    libstats_iflset_ctx c = iflset_ctx_for(42, last_sent_tag());
    ASSERT_EQ(iflset_request(b, 42), 0);
    // Starts with index 9999, who 7 and request code 9, so the 42, 2 and 4 checked below can only
    // come from the library. Who becomes 2 even though the request asked for 3.
    rts_iflsm r = foreign_record();
    p.journal.clear();
    libwsnmp_stats_async_iflset_cb(nullptr, &c, &r, 0);
    EXPECT_EQ(r.index, 42u);
    EXPECT_EQ(r.who, 2);
    EXPECT_EQ(r.req_code, 4);
    EXPECT_EQ(r.in_octets, 55u) << "nothing else is changed";
    EXPECT_THAT(outcome(), ElementsAre(rec::cb::line("stats_cb", 42, 2, 4, a, &r), resumed(b), resumed(a)));
    EXPECT_THAT(queue(), IsEmpty());
}

// The fan-out's traces of an interface-set reply carry the name of its own
// callback.
TEST_F(RequestIflsetTest, ReplyTracesCarryTheInterfaceSetCallbacksName) {
    use_pfed();
    const rec::Req a{requester(0), 0}, b{requester(1), 1};
    ASSERT_EQ(iflset_request(a, 42), 0);
    libstats_iflset_ctx c = iflset_ctx_for(42, last_sent_tag());
    ASSERT_EQ(iflset_request(b, 42), 0);
    rts_iflsm r = foreign_record();
    const std::string pa = ptr(a), pb = ptr(b), n = "T4 libwsnmp_stats_async_iflset_cb";
    p.journal.clear();
    libwsnmp_stats_async_iflset_cb(nullptr, &c, &r, 0);
    std::vector<std::string> steps;
    // Keeps the fan-out's traces and the statistics callbacks in journal order and drops the rest,
    // such as the resumes.
    for (const std::string &l : p.journal)
        if (l.rfind("T4 libwsnmp", 0) == 0 || l.rfind("stats_cb", 0) == 0 || l.rfind("T4 END", 0) == 0)
            steps.push_back(l);
    // The rider b appears only as tmp_asq_other within a's iteration and gets none of its own, so
    // the entry after a is null and the loop ends.
    EXPECT_THAT(steps, ElementsAre(n + " START Callback ITERATION elm " + pa,
                                   rec::cb::line("stats_cb", 42, 2, 4, a, &r),
                                   n + ": tmp_asq: " + pa + " , tmp_asq_other: " + pb +
                                       ", func:" + ptr(reinterpret_cast<void *>(&rec::cb::stats)),
                                   n + ": entry: " + pa + " next:(nil)", "T4 END Callback ITERATION"));
}

}  // namespace

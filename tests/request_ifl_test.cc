// The logical-interface request: its roads, its texts, the differences of the
// second form, and what it leaves queued or with the requester.

#include <cstring>

#include <gmock/gmock.h>

#include "ifl_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

using rec::fmt;
using rec::ptr;

// Adds the expected journal text for three statistics sources, so a test compares a whole call,
// with its handle, index and tag, and not merely that a call took place.
class IflRequestTest : public rec::IflTest {
protected:
    // Tests recognise this record by its address: record equal to &fetched means the caller was
    // handed the very record the synchronous fetch stored.
    rts_iflsm fetched{};  // what a synchronous fetch stores
    void SetUp() override {
        IflTest::SetUp();
        p.ifl_fetch_record = &fetched;
    }

    // The index is printed behind an ampersand because this fetch takes it by pointer. Index 42
    // with the default who gives the arguments "&42, 3, 4" after the address of rts.
    std::string fetch_line(uint32_t idx, int who = 3) {
        return "__rtslib_iflsm_get_by_index(" + ptr(&rts) + fmt(", &%u, %d, 4)", idx, who);
    }
    // Suits requests of the first form with who 3 and the fixture's defaults: 77 is kPass and the
    // closing 6 is the default subtype of request(). The tag normally comes from last_sent_tag(),
    // since the library picks it.
    std::string pfed_line(uint32_t idx, uint32_t tag) {
        return "libstats_rtslib_async_iflsm_get_by_index_subtype(" + ptr(sess) +
               fmt(", 77, &%u, 3, 4, tag %u, 6)", idx, tag);
    }
    // The handle expected here is the registered kernel handle, not the requester's rts. The name
    // is printed without quotes, and a null name has to be given as "(null name)".
    std::string kernel_line(uint32_t idx, uint32_t tag, const char *name = "ge-0/0/0.0") {
        return "async_rtslib_iflsm_get_by_index_kernel(" + ptr(&kernel) + fmt(", &%u, ", idx) +
               name + fmt(", 3, 4, tag %u)", tag);
    }
};

TEST_F(IflRequestTest, NullIndexIsRefusedAfterFillingTheElement) {
    use_pfed();
    for (uint32_t null_idx : {0u, 7u}) {
        null_ifl_idx = null_idx;  // the host's null index; the platform resets it
        for (bool second : {false, true}) {
            SCOPED_TRACE(fmt("null index %u, %s form", null_idx, second ? "second" : "first"));
            asq_elm *elm = requester(0, 0x5);
            p.uptime = {77, 5};
            EXPECT_EQ(second ? request2(elm, null_idx) : request(elm, null_idx), 22);
            // The element is filled in before the index is refused, so these fields hold the new
            // request's values: for null index 7, ifIndex is 507 and the start time is the uptime
            // set above.
            EXPECT_EQ(elm->ifd, 0);
            EXPECT_EQ(elm->ifIndex, 500 + static_cast<int32_t>(null_idx));
            EXPECT_EQ(elm->idx, null_idx);
            EXPECT_EQ(elm->start_time.tv_sec, 77);
            EXPECT_EQ(elm->start_time.tv_usec, 5);
            // The out word starts as 0x1, so on the first pass a null here shows that the refusal
            // cleared it.
            EXPECT_EQ(record, nullptr);
            // The request passed flags 0x10, yet the element keeps the 0x5 it was made with: a
            // refused request does not merge its flags.
            EXPECT_EQ(elm->wantsflag, 0x5u);
            // The text ends in 0 even when the null index is 7, and the second form's text has a
            // trailing space.
            EXPECT_EQ(rec::traces_at(4).back(), second ? "Invalid ifl index 0 " : "Invalid ifl index 0");
            EXPECT_THAT(queue(), IsEmpty());
            EXPECT_THAT(rec::journal_matching("evSetTimer"), IsEmpty());
            EXPECT_THAT(source_calls(), IsEmpty());
            // TearDown frees what is still queued. An element that never entered the queue, or has
            // left it, must be freed by the test.
            lmld_free(elm, 1);
        }
    }
}

TEST_F(IflRequestTest, IndexZeroIsAnIndexLikeAnyOtherWhenTheNullIndexIsAnother) {
    use_pfed();
    // The refusal compares with this variable and not with a fixed 0, so moving it to 7 makes
    // index 0 a valid interface.
    null_ifl_idx = 7;
    asq_elm *elm = requester();
    EXPECT_EQ(request(elm, 0), 0);
    EXPECT_THAT(source_calls(), ElementsAre(pfed_line(0, last_sent_tag())));
    EXPECT_EQ(elm->state, ASQ_STATE_DISPATCHED);
    EXPECT_THAT(queue(), ElementsAre(elm));
    for (const std::string &t : rec::traces_at(4)) EXPECT_EQ(t.find("Invalid ifl index"), std::string::npos);
}

TEST_F(IflRequestTest, NullElementOrRecordOutIsRefusedBeforeWritingAnything) {
    use_pfed();
    asq_elm *elm = requester();
    // A marker value: the calls below pass ifIndex 1, so a 9 that survives proves the element was
    // not filled in.
    elm->ifIndex = 9;
    // Called directly because request() and request2() always pass &record. Here the record-out
    // pointer is null, and in the second call the element is.
    EXPECT_EQ(rtslib_async_stats(sess, &rts, kPass, ctx(), "x", 1, 5, 3, 0, nullptr, elm, 0), 22);
    EXPECT_EQ(elm->ifIndex, 9);
    EXPECT_EQ(elm->wantsflag, 0u);
    EXPECT_EQ(rtslib_async_stats_2(sess, &rts, kPass, ctx(), "x", 1, 5, 3, 0, &record, nullptr), 22);
    // Unlike the refusal of a null index, this one leaves the out word at its initial 0x1.
    EXPECT_EQ(record, reinterpret_cast<rts_iflsm *>(0x1));
    EXPECT_THAT(rec::traces_at(4), ElementsAre("Invalid params", "Invalid params"));
    EXPECT_THAT(source_calls(), IsEmpty());
    lmld_free(elm, 1);
}

TEST_F(IflRequestTest, SentToTheForwardingEngineAndQueuedAsDispatched) {
    use_pfed();
    // Turns on the opening ">> request" trace. The return-code and "<< dispatched" traces do not
    // depend on it, as the kernel test shows with tracing off.
    p.flags_on = {4};
    asq_elm *elm = requester();
    p.uptime = {300, 250};
    EXPECT_EQ(request(elm, 42), 0);
    const uint32_t tag = last_sent_tag();
    EXPECT_THAT(source_calls(), ElementsAre(pfed_line(42, tag)));
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(elm->state, ASQ_STATE_DISPATCHED);
    EXPECT_EQ(elm->stats_kind, 3u);
    EXPECT_THAT(queue(), ElementsAre(elm));
    // Bytes 5 to 8 of the key hold the tag, highest byte first: tag 1234 (0x04D2) is stored as 0,
    // 0, 0x04, 0xD2. A reply names its request by this tag, so the key and the sent call must
    // agree.
    EXPECT_EQ(elm->asq_key[5] << 24 | elm->asq_key[6] << 16 | elm->asq_key[7] << 8 | elm->asq_key[8],
              static_cast<int>(tag))
        << "queued under the tag it was sent with";
    EXPECT_EQ(rec::journal_matching("evSetTimer").size(), 1u);

    std::vector<std::string> t4 = rec::traces_at(4);
    const std::string a = ptr(elm);
    EXPECT_EQ(t4.front(),
              ">> request ifl stats for ge-0/0/0.0, ifIndex: 542 iflindex: 42 who: 3 "
              "subtype: 6 async_stats: 1 elm: " +
                  a + " now:300.000250");
    std::vector<std::string> codes;
    for (const std::string &t : t4)
        if (t.find(">> libstats") != std::string::npos) codes.push_back(t);
    ASSERT_EQ(codes.size(), 2u);
    // Each names the source line of its trace, as callers see it.
    EXPECT_THAT(codes[0], MatchesRegex("rtslib_async_stats_internal:95 >> libstats async return code: 0"));
    // MatchesRegex has to match the whole string, so the trailing space is required here and would
    // fail the check above. Both numbers are part of the expected text.
    EXPECT_THAT(codes[1], MatchesRegex("rtslib_async_stats_internal:97 >> libstats async return code: 0 "));
    EXPECT_NE(codes[0].substr(0, codes[0].find(' ')), codes[1].substr(0, codes[1].find(' ')))
        << "each trace names its own line";
    EXPECT_EQ(t4.back(), "  << dispatched ifl stats async for ge-0/0/0.0, ifindex: 542 rc: 0, who: 3, elm: " + a);
}

TEST_F(IflRequestTest, SentToTheKernelWithoutFullSupport) {
    use_kernel();
    asq_elm *elm = requester();
    // A null name reaches the source as null, while the trace prints "--" in its place.
    EXPECT_EQ(request(elm, 42, 3, 0x10, nullptr), 0);
    EXPECT_THAT(source_calls(), ElementsAre(kernel_line(42, last_sent_tag(), "(null name)")));
    EXPECT_THAT(rec::traces_at(4), ::testing::Contains(MatchesRegex(
                                       "rtslib_async_stats_internal:87 >> kernel async return code: 0 ")));
    EXPECT_EQ(rec::traces_at(4).back(),
              "  << dispatched ifl stats async for --, ifindex: 542 rc: 0, who: 3, elm: " + ptr(elm));
    EXPECT_THAT(queue(), ElementsAre(elm));
}

TEST_F(IflRequestTest, FallbackCodesFetchSynchronouslyInstead) {
    for (int32_t code : {-20001, -20000, 45}) {
        for (bool pfed : {true, false}) {
            // The road is switched inside the loop: use_kernel() turns full support off again,
            // whereas use_pfed() leaves a kernel handle from an earlier pass registered.
            pfed ? use_pfed() : use_kernel();
            // Clearing the journal on each pass keeps an earlier pass's callback out of the exact
            // match on stats_cb below.
            p.journal.clear();
            p.answers[pfed ? "libstats_rtslib_async_iflsm_get_by_index_subtype"
                           : "async_rtslib_iflsm_get_by_index_kernel"] = {code};
            p.answers["__rtslib_iflsm_get_by_index"] = {0};
            asq_elm *elm = requester();
            EXPECT_EQ(request(elm, 42, 3, 0x10), 0);
            // The asynchronous attempt is in the journal too, so the fetch is looked for as the
            // last source call.
            EXPECT_EQ(source_calls().back(), fetch_line(42));
            EXPECT_EQ(record, &fetched);
            EXPECT_EQ(elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING, 0u);
            EXPECT_EQ(elm->syncflag, 0x10u);
            EXPECT_THAT(queue(), IsEmpty());
            EXPECT_THAT(rec::journal_matching("stats_cb"),
                        ElementsAre(rec::cb::line("stats_cb", 42, 3, 4, elm, &fetched)));
            EXPECT_THAT(rec::traces_at(4), ::testing::Contains(MatchesRegex(
                                               "rtslib_async_stats_internal:110 >> kernel sync return code: 0 ")));
            lmld_free(elm, 1);
            p.traces.clear();
        }
    }
}

TEST_F(IflRequestTest, OtherSourceErrorIsReturnedWithoutAFetch) {
    use_pfed();
    // 5 is not one of the fallback codes, so the error ends the request: one source call, no saved
    // statistics, and a statistics callback that still runs, with a null record.
    p.answers["libstats_rtslib_async_iflsm_get_by_index_subtype"] = {5};
    asq_elm *elm = requester();
    EXPECT_EQ(request(elm, 42, 3, 0x10), 5);
    EXPECT_EQ(source_calls().size(), 1u);
    EXPECT_EQ(record, nullptr);
    EXPECT_THAT(rec::journal_matching("snmp_save_stats"), IsEmpty());
    EXPECT_THAT(rec::journal_matching("stats_cb"),
                ElementsAre(rec::cb::line("stats_cb", 42, 3, 4, elm, nullptr)));
    EXPECT_THAT(rec::traces_at(4), ::testing::Contains(MatchesRegex(
                                       "rtslib_async_stats_internal:105 >> stats fetch error code: 5 ")));
    EXPECT_EQ(elm->syncflag, 0x10u);
    EXPECT_THAT(queue(), IsEmpty());
    lmld_free(elm, 1);
}

TEST_F(IflRequestTest, FailedSynchronousFetchCallsTheCallbackWithWhatItStored) {
    // Neither road is enabled here, so the request goes straight to the synchronous fetch, and its
    // error 9 becomes the return value.
    p.answers["__rtslib_iflsm_get_by_index"] = {9};
    asq_elm *elm = requester();
    EXPECT_EQ(request(elm, 42), 9);
    EXPECT_EQ(record, nullptr);
    EXPECT_THAT(rec::journal_matching("snmp_save_stats"), IsEmpty());
    EXPECT_THAT(rec::journal_matching("stats_cb"),
                ElementsAre(rec::cb::line("stats_cb", 42, 3, 4, elm, nullptr)));
    lmld_free(elm, 1);
}

TEST_F(IflRequestTest, SecondFormMarksRidersDispatchedToo) {
    use_pfed();
    asq_elm *first = requester(0), *second = requester(1);
    EXPECT_EQ(request2(first, 42), 0);
    EXPECT_EQ(request2(second, 42), 0);
    // One source call serves both requests. This form uses the function without a subtype, and its
    // journal line has a 0 before the tag.
    EXPECT_THAT(source_calls(), ElementsAre("libstats_rtslib_async_iflsm_get_by_index(" + ptr(sess) +
                                            fmt(", 77, &42, 3, 4, 0, tag %u)", last_sent_tag())));
    EXPECT_EQ(first->state, ASQ_STATE_DISPATCHED);
    // In the first form a rider stays ASQ_STATE_WAITING; code that tells riders from the sent
    // request by state cannot do so for this form.
    EXPECT_EQ(second->state, ASQ_STATE_DISPATCHED);
    for (const std::string &t : rec::traces_at(4)) EXPECT_EQ(t.find(">> libstats"), std::string::npos);
}

TEST_F(IflRequestTest, RequestBesideAWaitingMemberIsSentOnItsOwn) {
    use_kernel();
    // Queued by hand, because request() would send it. Nothing has been fetched for this element,
    // so a request riding on it would have no reply to wait for; the new one must make its own
    // source call.
    asq_elm *waiting = requester(0);
    waiting->ifd = 0;
    waiting->idx = 42;
    waiting->wantsflag = ASQ_WANTS_FETCH_OUTSTANDING | 0x10;
    start_async_stat_timer(ctx(), waiting);
    asq_elm *elm = requester(1);
    EXPECT_EQ(request(elm, 42, 3, 0x10), 0);
    EXPECT_EQ(source_calls().size(), 1u);
    EXPECT_EQ(elm->state, ASQ_STATE_DISPATCHED);
}

TEST_F(IflRequestTest, TracingOffWritesNoRequestTraceAndMeasuresNothing) {
    // The platform would answer "too long" if asked, so the empty journal below proves the
    // question was never put.
    p.wait_too_long_answer = 1;
    asq_elm *elm = requester();
    request(elm, 42);
    EXPECT_THAT(rec::journal_matching("wait_too_long"), IsEmpty());
    for (const std::string &t : rec::traces_at(4)) EXPECT_EQ(t.find(">> request"), std::string::npos);
    // The exact match also fixes the number of lookups: the flag is read once in the whole
    // request.
    EXPECT_THAT(rec::journal_matching("daemon_trace_flag_is_set"), ElementsAre("daemon_trace_flag_is_set(4)"));
    lmld_free(elm, 1);
}

TEST_F(IflRequestTest, SynchronousCompletionTracesTheResponseTimeWhenTooLong) {
    p.flags_on = {4};
    p.wait_too_long_answer = 1;
    p.uptime = {100, 0};
    // Each reading of the clock advances it by 0.25 s, so the reported 0.250000 is the gap between
    // two successive readings. The first pass reads 100.00 and 100.25, which is why the second
    // form's opening trace shows 100.500000.
    p.uptime_step_usec = 250000;
    for (bool second : {false, true}) {
        asq_elm *elm = requester();
        p.traces.clear();
        second ? request2(elm, 42, 1, 0, nullptr) : request(elm, 42, 1, 0, nullptr);
        EXPECT_EQ(rec::traces_at(4).back(),
                  " == kernel response time for --: 0.250000 sec, range (0.500000, 5.000000)");
        EXPECT_EQ(rec::traces_at(4).front(),
                  second ? fmt(">> request ifl stats for --, ifIndex: 542 iflindex: 42 async_stats: 0 "
                               "who: 1 elm: %p now:100.500000",
                               static_cast<void *>(elm))
                         : fmt(">> request ifl stats for --, ifIndex: 542 iflindex: 42 who: 1 "
                               "subtype: 6 async_stats: 0 elm: %p now:100.000000",
                               static_cast<void *>(elm)));
        lmld_free(elm, 1);
    }
}

TEST_F(IflRequestTest, SecondFormCallsNoStatisticsCallbackWhenSynchronous) {
    asq_elm *elm = requester();
    EXPECT_EQ(request2(elm, 42, 3, 0x80000004), 0);
    EXPECT_THAT(rec::journal_matching("stats_cb"), IsEmpty());
    // The leading 0 is the statistics kind. The second form does not derive it from the name, so
    // it stays as the requester left it; the first form would record 3 for this name.
    EXPECT_THAT(rec::journal_matching("snmp_save_stats"), ElementsAre(::testing::StartsWith("snmp_save_stats(0, 542,")));
    // Bit 31 of the flags is dropped on completion: 0x80000004 becomes 0x4.
    EXPECT_EQ(elm->syncflag, 0x4u);
    lmld_free(elm, 1);
}

}  // namespace

namespace {

TEST_F(IflRequestTest, SecondFormWritesNoSourceLineTraceOnAnyRoad) {
    struct Case {
        bool pfed;
        int32_t answer;
    } cases[] = {{true, 0}, {true, -20001}, {true, 5}, {false, 0}, {false, 45}, {false, 7}};
    uint32_t idx = 42;
    for (const Case &c : cases) {
        c.pfed ? use_pfed() : use_kernel();
        p.answers[c.pfed ? "libstats_rtslib_async_iflsm_get_by_index"
                         : "async_rtslib_iflsm_get_by_index_kernel"] = {c.answer};
        asq_elm *elm = requester();
        p.traces.clear();
        const int32_t rc = request2(elm, idx++);  // an interface of its own: nothing to ride on
        // Codes -20001 and 45 fall back to a synchronous fetch that succeeds, so they come back as
        // 0; 5 and 7 are returned unchanged.
        EXPECT_EQ(rc, c.answer == 0 || c.answer == -20001 || c.answer == 45 ? 0 : c.answer);
        for (const std::string &t : rec::traces_at(4))
            EXPECT_EQ(t.find("rtslib_async_stats_internal:"), std::string::npos) << t;
        if (c.answer == 0) {
            EXPECT_EQ(elm->state, ASQ_STATE_DISPATCHED);
        } else {
            // Elements dispatched in earlier passes are still queued, so the check is for this
            // element's absence and not for an empty queue.
            EXPECT_THAT(queue(), ::testing::Not(::testing::Contains(elm)));
            lmld_free(elm, 1);
        }
    }
}

TEST_F(IflRequestTest, ReusedRecordCarryingAnotherIndexsKeyIsQueuedUnderItsOwn) {
    // A record whose key bytes still hold another index and a tag keeps the
    // tag, and the request queues it under its own index with that tag.
    use_pfed();
    asq_elm *elm = requester();
    // Prepares the leftover state: a key for index 7 with tag 1234. The request must replace the
    // index part with 42 and send the same 1234.
    asq_form_key_from_index(elm->asq_key, ASQ_KIND_IFL, 7, 1234);
    EXPECT_EQ(request(elm, 42), 0);
    EXPECT_EQ(last_sent_tag(), 1234u);
    uint8_t own[ASQ_KEY_LEN];
    asq_form_key_from_index(own, ASQ_KIND_IFL, 42, 1234);
    EXPECT_EQ(std::memcmp(elm->asq_key, own, ASQ_KEY_LEN), 0);
    // Looking up a key built from scratch shows the queue finds the element under index 42, beyond
    // the bytes stored in the element being right.
    EXPECT_EQ(asq_lookup(own), elm);
    EXPECT_THAT(queue(), ElementsAre(elm));
}

}  // namespace

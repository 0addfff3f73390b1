// The physical-interface request: its argument check, its roads, the three
// forms of its request trace, the order of its synchronous completion and
// what it leaves queued or with the requester.

#include <gmock/gmock.h>

#include "ifd_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using rec::fmt;
using rec::ptr;

class IfdRequestTest : public rec::IfdTest {
protected:
    rts_ifdsm fetched{};  // what a synchronous fetch stores
    void SetUp() override {
        IfdTest::SetUp();
        // The address of this member serves as the mark of a stored record: cases compare
        // ifd_record with it to tell a finished fetch from the null left by a dispatched request
        // or a failed fetch.
        p.ifd_fetch_record = &fetched;
    }

    std::string fetch_line(uint32_t idx, unsigned who = 3) {
        return "rtslib_ifdsm_get_by_index(" + ptr(&rts) + fmt(", %u, %u, 4)", idx, who);
    }
    std::string kernel_line(uint32_t idx, uint32_t tag, const char *name = "ge-1/0/0") {
        return "async_rtslib_ifdsm_get_by_index_kernel(" + ptr(&ifd_kernel) + fmt(", 88, %u, ", idx) +
               name + fmt(", 3, 4, tag %u)", tag);
    }
    std::string request_trace(const char *support, asq_elm *elm, uint32_t idx, int async_stats,
                              const char *name = "ge-1/0/0", unsigned who = 3) {
        return fmt(
            ">> request ifd stats for %s, ifIndex: %d ifdindex: %d who: %u %s %d elm: %p "
            "now:%ld.%06ld",
            name, 600 + static_cast<int>(idx), static_cast<int>(idx), who, support,
            async_stats, static_cast<void *>(elm), static_cast<long>(elm->start_time.tv_sec),
            static_cast<long>(elm->start_time.tv_usec));
    }
};

// The element is filled with values that a valid request would overwrite, so any early write
// shows. Unlike the logical-interface request, which fills the element before it refuses a null
// index, this one checks everything first.
TEST_F(IfdRequestTest, InvalidArgumentsAreRefusedBeforeAnythingIsWritten) {
    use_ifd_kernel();
    asq_elm *elm = ifd_requester(0, 0x5);
    elm->ifd = 7;
    elm->idx = 9;
    elm->start_time = {3, 4};
    // Cleared so that the comparison of the whole journal below covers the three refused calls and
    // nothing from the setup.
    p.journal.clear();
    struct Case {
        uint32_t idx;
        bool null_rec_out;
        bool null_elm;
    } cases[] = {{0, false, false}, {42, true, false}, {42, false, true}};
    // One argument is bad in each pass: index 0, then no place for the record, then no element.
    // The first and last passes do hand over &ifd_record, so its unchanged value 0x1 shows that a
    // refusal does not even store null there.
    for (const Case &c : cases) {
        EXPECT_EQ(rtslib_async_ifd_stats(11, kIfdPass, &rts, 44, ctx(), "ge-1/0/0", 1, c.idx, 3, 0x10,
                                         c.null_rec_out ? nullptr : &ifd_record,
                                         c.null_elm ? nullptr : elm),
                  22);
    }
    EXPECT_EQ(elm->ifd, 7);
    EXPECT_EQ(elm->idx, 9u);
    EXPECT_EQ(elm->start_time.tv_sec, 3);
    EXPECT_EQ(elm->wantsflag, 0x5u);
    EXPECT_EQ(ifd_record, reinterpret_cast<rts_ifdsm *>(0x1)) << "the record-out word is not written";
    EXPECT_THAT(rec::traces_at(4), ElementsAre("Invalid params", "Invalid params", "Invalid params"));
    // The full journal is compared, not a filtered part, so a source call, a callback or a timer
    // on the refused road would fail here.
    EXPECT_THAT(p.journal, ElementsAre("T4 Invalid params", "T4 Invalid params", "T4 Invalid params"));
    lmld_free(elm, 1);
}

TEST_F(IfdRequestTest, SentToTheKernelAndQueuedAsDispatched) {
    use_ifd_kernel();
    // Flag 4 turns on the request traces; the dispatched trace is written without it as well.
    p.flags_on = {4};
    p.uptime = {300, 250};
    asq_elm *elm = ifd_requester();
    EXPECT_EQ(ifd_request(elm, 42), 0);
    const uint32_t tag = last_sent_tag();
    EXPECT_THAT(source_calls(), ElementsAre(kernel_line(42, tag)));
    // A reply names its element by this tag, so the key in the queue must hold the very value that
    // was sent. If they differed, the reply could not find the element it was meant for.
    EXPECT_EQ(tag_of(elm), tag) << "queued under the tag it was sent with";
    EXPECT_EQ(elm->asq_key[0], 1);
    // A return of 0 with a null record means that the answer is still to come, through the
    // statistics callback when the reply is served.
    EXPECT_EQ(ifd_record, nullptr);
    EXPECT_EQ(elm->state, ASQ_STATE_DISPATCHED);
    EXPECT_EQ(elm->stats_kind, 1u);
    EXPECT_THAT(queue(), ElementsAre(elm));
    EXPECT_EQ(rec::journal_matching("evSetTimer").size(), 1u);
    const std::string t = request_trace("async_stats:", elm, 42, 1);
    std::vector<std::string> requests;
    for (const std::string &l : rec::traces_at(4))
        if (l.rfind(">> request", 0) == 0) requests.push_back(l);
    // The request trace appears twice on the kernel road. Here both have the same words; when the
    // kernel refuses, the second changes to "sync_stats-1:" or "sync_stats-2:" instead.
    EXPECT_THAT(requests, ElementsAre(t, t));
    EXPECT_EQ(rec::traces_at(4).back(),
              "\t<< dispatched ifd stats async for ge-1/0/0, ifindex: 642 rc: 0, who: 3, elm: " +
                  ptr(elm) + " new_elm " + ptr(elm));
}

TEST_F(IfdRequestTest, KernelAnswer45FallsBackToASynchronousFetch) {
    use_ifd_kernel();
    p.flags_on = {4};
    // The second pass lets the fallback fail too. The caller then gets the answer of the fetch, 9,
    // and not the 45 that led to it.
    for (int sync_answer : {0, 9}) {
        p.answers["async_rtslib_ifdsm_get_by_index_kernel"] = {45};
        p.answers["rtslib_ifdsm_get_by_index"] = {sync_answer};
        p.journal.clear();
        p.traces.clear();
        asq_elm *elm = ifd_requester();
        EXPECT_EQ(ifd_request(elm, 42, 3, 0x10), sync_answer);
        EXPECT_EQ(source_calls().back(), fetch_line(42));
        EXPECT_EQ(elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING, 0u);
        EXPECT_EQ(elm->syncflag, 0x10u);
        EXPECT_THAT(queue(), IsEmpty());
        // A failed fetch leaves null in the record, and the callback still runs with that null, so
        // the requester hears about the end of its request either way. The statistics are saved
        // for a success only.
        rts_ifdsm *stored = sync_answer == 0 ? &fetched : nullptr;
        EXPECT_EQ(ifd_record, stored);
        EXPECT_THAT(rec::journal_matching("ifd_stats_cb"),
                    ElementsAre(rec::cb::line("ifd_stats_cb", 42, 3, 4, elm, stored)));
        EXPECT_EQ(rec::journal_matching("snmp_save_stats").size(), sync_answer == 0 ? 1u : 0u);
        std::vector<std::string> requests;
        for (const std::string &l : rec::traces_at(4))
            if (l.rfind(">> request", 0) == 0) requests.push_back(l);
        EXPECT_THAT(requests, ElementsAre(request_trace("async_stats:", elm, 42, 1),
                                          request_trace("sync_stats-1:", elm, 42, 1)));
        lmld_free(elm, 1);
    }
}

// Any code but 0 and 45 would end here as 5 does: no second source is tried, the code goes back
// unchanged, and the callback gets a null record. The element keeps its new state and is not
// queued.
TEST_F(IfdRequestTest, OtherKernelAnswerIsReturnedWithoutAFetch) {
    use_ifd_kernel();
    p.flags_on = {4};
    p.answers["async_rtslib_ifdsm_get_by_index_kernel"] = {5};
    asq_elm *elm = ifd_requester();
    EXPECT_EQ(ifd_request(elm, 42, 3, 0x10), 5);
    EXPECT_EQ(source_calls().size(), 1u);
    EXPECT_EQ(ifd_record, nullptr);
    EXPECT_THAT(rec::journal_matching("snmp_save_stats"), IsEmpty());
    EXPECT_THAT(rec::journal_matching("ifd_stats_cb"),
                ElementsAre(rec::cb::line("ifd_stats_cb", 42, 3, 4, elm, nullptr)));
    EXPECT_EQ(elm->syncflag, 0x10u);
    EXPECT_EQ(elm->state, ASQ_STATE_NEW);
    EXPECT_THAT(queue(), IsEmpty());
    std::vector<std::string> requests;
    for (const std::string &l : rec::traces_at(4))
        if (l.rfind(">> request", 0) == 0) requests.push_back(l);
    EXPECT_THAT(requests, ElementsAre(request_trace("async_stats:", elm, 42, 1),
                                      request_trace("sync_stats-2:", elm, 42, 1)));
    lmld_free(elm, 1);
}

// The kind is the first byte of the key, so index 42 of one kind and index 42 of the other fall
// into different groups. Without it the second request would ride on a fetch of the wrong kind of
// object.
TEST_F(IfdRequestTest, ALogicalInterfaceOfTheSameIndexIsAnotherInterfaceGroup) {
    use_ifd_kernel();
    use_kernel();
    asq_elm *ifl = requester(0);
    ASSERT_EQ(request(ifl, 42), 0);
    asq_elm *ifd = ifd_requester(1);
    EXPECT_EQ(ifd_request(ifd, 42), 0);
    EXPECT_EQ(ifd->state, ASQ_STATE_DISPATCHED) << "sent on its own";
    EXPECT_EQ(rec::journal_matching("async_rtslib_ifdsm_get_by_index_kernel").size(), 1u);
    EXPECT_THAT(queue(), ElementsAre(ifl, ifd));
}

// The two uses of a missing name differ: the source gets the null pointer as it is, and the traces
// substitute "--" for it.
TEST_F(IfdRequestTest, AnAbsentNameIsSentAsNullAndPrintedAsDashes) {
    use_ifd_kernel();
    p.flags_on = {4};
    asq_elm *elm = ifd_requester();
    EXPECT_EQ(ifd_request(elm, 42, 3, 0x10, nullptr), 0);
    EXPECT_THAT(source_calls(), ElementsAre(kernel_line(42, last_sent_tag(), "(null name)")));
    EXPECT_EQ(rec::traces_at(4).front(), request_trace("async_stats:", elm, 42, 1, "--"));
    EXPECT_EQ(rec::traces_at(4).back(),
              "\t<< dispatched ifd stats async for --, ifindex: 642 rc: 0, who: 3, elm: " + ptr(elm) +
                  " new_elm " + ptr(elm));
}

TEST_F(IfdRequestTest, TracingOffWritesNoRequestTraceAndMeasuresNothing) {
    use_ifd_kernel();
    p.wait_too_long_answer = 1;
    // The answers are used in order, so the first request is dispatched and the second falls back.
    // It needs an index of its own, 43, because with 42 it would ride on the first and not reach
    // the 45.
    p.answers["async_rtslib_ifdsm_get_by_index_kernel"] = {0, 45};
    asq_elm *sent = ifd_requester(0), *fallback = ifd_requester(1);
    ifd_request(sent, 42);
    ifd_request(fallback, 43);
    EXPECT_THAT(rec::journal_matching("wait_too_long"), IsEmpty());
    for (const std::string &t : rec::traces_at(4)) EXPECT_EQ(t.find(">> request"), std::string::npos);
    // Two requests, two checks: the flag is looked up once per request.
    EXPECT_THAT(rec::journal_matching("daemon_trace_flag_is_set(4)"),
                ElementsAre("daemon_trace_flag_is_set(4)", "daemon_trace_flag_is_set(4)"));
    EXPECT_EQ(rec::journal_matching("T4 \t<< dispatched ifd stats async").size(), 1u);
    lmld_free(fallback, 1);
}

TEST_F(IfdRequestTest, SynchronousCompletionTracesTheResponseTimeWhenTooLong) {
    p.flags_on = {4};
    p.wait_too_long_answer = 1;
    p.uptime = {100, 0};
    // The clock moves on by a quarter of a second with every reading. The start is read as 100.00
    // and the end as 100.25, which gives the 0.250000 in the trace.
    p.uptime_step_usec = 250000;
    asq_elm *elm = ifd_requester();
    ifd_request(elm, 42, 3, 0, nullptr);
    EXPECT_EQ(rec::traces_at(4).back(),
              " == kernel response time for --: 0.250000 sec, range (0.500000, 5.000000)");
    lmld_free(elm, 1);
}

}  // namespace

// What a request does alike for a logical and a physical interface: without
// an asynchronous source, or for who 1, it is fetched synchronously; a second
// request rides on the first; the stats kind follows the name; an element
// without a statistics callback completes without one. What differs between
// the kinds is in their record.

#include <gmock/gmock.h>

#include "ifd_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using rec::ptr;

struct Kind {
    const char *label;     // the test's name suffix
    bool ifd;              // a physical interface
    const char *fetch;     // the synchronous fetch, up to its handle
    const char *by;        // how the fetch takes the index: "&" by pointer, "" by value
    const char *stats_cb;  // the statistics callback's journal name
    uint32_t ae_stats_kind;
    uint32_t other_stats_kind;
    uint32_t sync_idx;  // the index fetched synchronously
    const char *saved;  // what that fetch records, at uptime 200
    bool saved_first;   // recorded before the statistics callback, not after it
    // The trace a rider's dispatch ends with, up to its element, or null
    // when the kind writes none while tracing is off.
    const char *rider_dispatched;
};

const Kind kKinds[] = {
    {"LogicalInterface", false, "__rtslib_iflsm_get_by_index(", "&", "stats_cb", 4, 3, 42,
     "snmp_save_stats(3, 542, 200.000000, 200.000000)", true, nullptr},
    {"PhysicalInterface", true, "rtslib_ifdsm_get_by_index(", "", "ifd_stats_cb", 2, 1, 70000,
     "snmp_save_stats(1, 70600, 200.000000, 200.000000)", false,
     "\t<< dispatched ifd stats async for ge-1/0/0, ifindex: 642 rc: 0, who: 3, elm: "},
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.label; }

class KindRequestTest : public rec::IfdTest, public ::testing::WithParamInterface<Kind> {
protected:
    rts_iflsm ifl_fetched{};  // what a synchronous fetch stores
    rts_ifdsm ifd_fetched{};
    void SetUp() override {
        IfdTest::SetUp();
        p.ifl_fetch_record = &ifl_fetched;
        p.ifd_fetch_record = &ifd_fetched;
    }

    const Kind &kind() const { return GetParam(); }

    // A requester, a request of the first form and the asynchronous road of
    // the kind: the forwarding engine for a logical interface, the kernel
    // for a physical one.
    asq_elm *any_requester(int n = 0) { return kind().ifd ? ifd_requester(n).elm : requester(n); }
    int32_t any_request(asq_elm *elm, uint32_t idx, uint8_t who = 3, uint32_t flags = 0x10) {
        return kind().ifd ? ifd_request(elm, idx, who, flags) : request(elm, idx, who, flags);
    }
    void use_async() { kind().ifd ? use_ifd_kernel() : use_pfed(); }
    const void *fetched() const { return kind().ifd ? static_cast<const void *>(&ifd_fetched) : &ifl_fetched; }
    bool fetched_recorded() const {
        return kind().ifd ? ifd_record == &ifd_fetched : record == &ifl_fetched;
    }
    bool nothing_recorded() const { return kind().ifd ? ifd_record == nullptr : record == nullptr; }

    std::string fetch_line(uint32_t idx, unsigned who) const {
        return kind().fetch + ptr(&rts) + ", " + kind().by + std::to_string(idx) + ", " +
               std::to_string(who) + ", 4)";
    }
};

TEST_P(KindRequestTest, WithoutAsynchronousSupportEveryRequestIsFetchedSynchronously) {
    std::string fetch = kind().fetch;
    fetch.pop_back();
    p.answers[fetch] = {0};
    p.uptime = {200, 0};
    const uint32_t idx = kind().sync_idx;
    asq_elm *elm = any_requester();
    EXPECT_EQ(any_request(elm, idx, 3, 0x80000011), 0);
    EXPECT_TRUE(fetched_recorded());
    EXPECT_EQ(elm->ifd, kind().ifd ? 1 : 0);
    EXPECT_EQ(elm->idx, idx);
    EXPECT_EQ(elm->stats_kind, kind().other_stats_kind);
    EXPECT_EQ(elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING, 0u);
    EXPECT_EQ(elm->syncflag, 0x11u);  // the flags, bit 31 cleared at the end
    EXPECT_THAT(queue(), IsEmpty());
    EXPECT_THAT(source_calls(), ElementsAre(fetch_line(idx, 3)));
    // the statistics callback, with the whole index, and the statistics
    // recorded, in the kind's order
    EXPECT_EQ(rec::journal_matching(kind().stats_cb).size(), 1u);
    EXPECT_EQ(rec::journal_matching("snmp_save_stats").size(), 1u);
    std::vector<std::string> order;
    for (const std::string &l : p.journal)
        if (l.rfind(kind().stats_cb, 0) == 0 || l.rfind("snmp_save_stats", 0) == 0) order.push_back(l);
    const std::string called = rec::cb::line(kind().stats_cb, idx, 3, 4, elm, fetched());
    if (kind().saved_first)
        EXPECT_THAT(order, ElementsAre(kind().saved, called));
    else
        EXPECT_THAT(order, ElementsAre(called, kind().saved));
    EXPECT_THAT(rec::traces_at(7), IsEmpty()) << "no dedup test";
    lmld_free(elm, 1);
}

TEST_P(KindRequestTest, WhoOneFetchesSynchronouslyWithAnAsynchronousRoad) {
    use_async();
    asq_elm *elm = any_requester();
    EXPECT_EQ(any_request(elm, 42, 1), 0);
    EXPECT_THAT(source_calls(), ElementsAre(fetch_line(42, 1)));
    EXPECT_THAT(rec::traces_at(7), IsEmpty());
    lmld_free(elm, 1);
}

TEST_P(KindRequestTest, SecondRequestRidesOnTheDispatchedFirst) {
    use_async();
    asq_elm *first = any_requester(0), *second = any_requester(1);
    EXPECT_EQ(any_request(first, 42, 3, 0x1), 0);
    EXPECT_EQ(any_request(second, 42, 3, 0x2), 0);  // no common requester flag but bit 31
    EXPECT_EQ(source_calls().size(), 1u);
    EXPECT_EQ(first->state, ASQ_STATE_DISPATCHED);
    EXPECT_EQ(second->state, ASQ_STATE_WAITING);
    EXPECT_TRUE(nothing_recorded());
    EXPECT_THAT(queue(), ElementsAre(first, second));
    EXPECT_EQ(rec::journal_matching("evSetTimer").size(), 1u);
    if (kind().rider_dispatched) {
        EXPECT_EQ(rec::traces_at(4).back(),
                  kind().rider_dispatched + ptr(second) + " new_elm " + ptr(second));
    }
}

TEST_P(KindRequestTest, StatsKindFollowsTheAePrefixOfTheName) {
    struct Case {
        const char *name;
        bool ae;
    } cases[] = {{"ae0", true}, {"ae3", true}, {"ae", true}, {"eth0", false}, {"eth1", false}, {"a", false}, {"AE0", false}, {"AE3", false}, {"", false}, {nullptr, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        asq_elm *elm = any_requester();
        elm->stats_kind = 99;
        if (kind().ifd)
            ifd_request(elm, 42, 3, 0, c.name);
        else
            request(elm, 42, 3, 0, c.name);
        EXPECT_EQ(elm->stats_kind, c.ae ? kind().ae_stats_kind : kind().other_stats_kind);
        if (!kind().ifd) {
            elm->stats_kind = 99;
            request2(elm, 42, 3, 0, c.name);
            EXPECT_EQ(elm->stats_kind, 99u) << "the second form keeps the requester's value";
        }
        lmld_free(elm, 1);
    }
}

TEST_P(KindRequestTest, ElementWithoutStatisticsCallbackCompletesWithoutOne) {
    asq_elm *elm = any_requester();
    if (kind().ifd)
        elm->ifd_stats_cb = nullptr;
    else
        elm->stats_cb = nullptr;
    EXPECT_EQ(any_request(elm, 42), 0);
    EXPECT_THAT(rec::journal_matching(kind().stats_cb), IsEmpty());
    EXPECT_EQ(rec::journal_matching("snmp_save_stats").size(), 1u);
    lmld_free(elm, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindRequestTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &info) { return std::string(info.param.label); });

}  // namespace

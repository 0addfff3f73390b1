// The bulk queue operations as the daemon sees them: which elements its
// match, action, update, validation and timeout functions are given and in
// what order, what stays queued, what is copied, queued and freed, and the
// exact trace lines.

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "queue_fixture.h"

using rec::fmt;
using rec::note;
using rec::ptr;
using rec::cb::line;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

class BulkTest : public rec::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        p.journal.clear();  // the key tree's set-up by the reset
    }

    int oevs[8] = {};

    evContext ctx() const { return evlib::context(p.loop); }

    // A queued element of kind ifd and index idx.
    asq_elm *queued(uint8_t ifd, uint32_t idx, int32_t ifIndex, int n = 0) {
        asq_elm *elm = rec::new_elm();
        elm->ifd = ifd;
        elm->idx = idx;
        elm->ifIndex = ifIndex;
        elm->oevs = &oevs[n];
        elm->state = ASQ_STATE_WAITING;
        EXPECT_EQ(asq_update(elm), elm);
        return elm;
    }

    void TearDown() override {
        rec::free_queued_elements();
        PlatformTest::TearDown();
    }
};

// ---- for_matching_asq_elements_do -------------------------------------------

int g_match_answer = 1;
asq_elm *g_reject = nullptr;
int match_rec(asq_elm *elm, asq_elm *ref) {
    note("match(" + ptr(elm) + ", " + ptr(ref) + ")");
    return elm == g_reject ? 0 : g_match_answer;
}

// Notes the call, frees the element (it is the action's now) and answers the
// element's ifIndex.
int action_free(asq_elm *elm, void *arg) {
    note("action(" + ptr(elm) + ", " + ptr(arg) + ")");
    const int result = elm->ifIndex;
    lmld_free(elm, 1);
    return result;
}

class MatchingTest : public BulkTest {
protected:
    void SetUp() override {
        BulkTest::SetUp();
        g_match_answer = 1;
        g_reject = nullptr;
    }
    int arg = 0;
};

TEST_F(MatchingTest, EmptyQueueAnswersZeroAndCallsNothing) {
    validate_cb_fn = rec::cb::validate;
    p.journal.clear();
    EXPECT_EQ(for_matching_asq_elements_do(nullptr, 0, match_rec, action_free, &arg), 0);
    asq_elm ref{};
    EXPECT_EQ(for_matching_asq_elements_do(&ref, 40, match_rec, action_free, &arg), 0);
    EXPECT_TRUE(p.journal.empty());
}

TEST_F(MatchingTest, WholeWalkVisitsEveryElementInKeyOrderAndFreedElementsDoNotBreakIt) {
    asq_elm *ifd1 = queued(1, 1, 31);
    asq_elm *a = queued(0, 1, 11);
    asq_elm *b = queued(0, 1, 12);
    asq_elm *c = queued(0, 2, 13);
    p.journal.clear();
    std::vector<std::string> expected;
    for (asq_elm *e : {a, b, c, ifd1}) {
        expected.push_back("match(" + ptr(e) + ", " + ptr(nullptr) + ")");
        expected.push_back(fmt("T4 for_matching_asq_elements_do working on ifIndex:%d idx: %u entry: %p",
                               e->ifIndex, e->idx, static_cast<void *>(nullptr)));
        expected.push_back("action(" + ptr(e) + ", " + ptr(&arg) + ")");
        expected.push_back("lmld_free(" + ptr(e) + ", 1)");
    }
    EXPECT_EQ(for_matching_asq_elements_do(nullptr, 40, match_rec, action_free, &arg), 31);
    EXPECT_EQ(p.journal, expected);
    EXPECT_EQ(tarvo::g_state.asq_count, 0);
}

TEST_F(MatchingTest, PrefixZeroWithAReferenceIsTheWholeWalk) {
    asq_elm *a = queued(0, 1, 11);
    asq_elm *b = queued(1, 9, 12);
    p.journal.clear();
    EXPECT_EQ(for_matching_asq_elements_do(a, 0, match_rec, nullptr, &arg), 0);
    EXPECT_EQ(rec::journal_matching("match("),
              (std::vector<std::string>{"match(" + ptr(a) + ", " + ptr(a) + ")",
                                        "match(" + ptr(b) + ", " + ptr(a) + ")"}));
    // Accepted without an action: out of the queue, the daemon's to free.
    EXPECT_TRUE(rec::queued_elements().empty());
    lmld_free(a, 1);
    lmld_free(b, 1);
}

TEST_F(MatchingTest, PrefixWalkVisitsTheReferencesInterfaceGroupOnly) {
    asq_elm *a = queued(0, 1, 11);
    queued(0, 2, 13);
    asq_elm *b = queued(0, 1, 12);
    queued(1, 1, 31);
    p.journal.clear();
    std::vector<std::string> expected;
    for (asq_elm *e : {a, b}) {
        expected.push_back("match(" + ptr(e) + ", " + ptr(b) + ")");
        expected.push_back(fmt("T4 for_matching_asq_elements_do working on ifIndex:%d idx:%u entry: %p",
                               e->ifIndex, e->idx, static_cast<void *>(nullptr)));
        expected.push_back("action(" + ptr(e) + ", " + ptr(&arg) + ")");
        expected.push_back("lmld_free(" + ptr(e) + ", 1)");
    }
    EXPECT_EQ(for_matching_asq_elements_do(b, 40, match_rec, action_free, &arg), 12);
    EXPECT_EQ(p.journal, expected);
    EXPECT_EQ(rec::queued_elements().size(), 2u);
}

// The take-down of one interface: the walk of its interface group (kind and
// index, 40 bits) meets no element of the index that differs in its last
// bit, before or after it in key order, nor of the other kind with the same
// index.
TEST_F(MatchingTest, TakeDownOfAnInterfaceGroupLeavesItsNeighboursQueued) {
    for (const rec::GroupBoundary &c : rec::kGroupBoundaries) {
        SCOPED_TRACE(fmt("kind %u index %u", c.kind, c.idx));
        asq_elm *before = queued(c.kind, c.neighbour, 1);
        asq_elm *other = queued(c.kind ^ 1, c.idx, 2);
        asq_elm *a = queued(c.kind, c.idx, 11);
        asq_elm *b = queued(c.kind, c.idx, 12);
        p.journal.clear();
        EXPECT_EQ(for_matching_asq_elements_do(a, ASQ_IFGROUP_PREFIX_BITS, match_rec, action_free, &arg), 12);
        EXPECT_THAT(rec::journal_matching("action("),
                    ElementsAre("action(" + ptr(a) + ", " + ptr(&arg) + ")",
                                "action(" + ptr(b) + ", " + ptr(&arg) + ")"));
        EXPECT_THAT(rec::queued_elements(), UnorderedElementsAre(before, other));
        rec::free_queued_elements();
    }
}

// A prefix that is not a whole number of bytes: 36 bits are the kind byte
// and the index's top 28 bits, so the indexes that differ from the
// reference's in their low 4 bits only are taken down with it, and the
// indexes right before and after that run of 16, and the other kind, stay.
TEST_F(MatchingTest, TakeDownAtAPrefixOfPartOfAByteTakesTheIndexesSharingItsBits) {
    asq_elm *below = queued(0, 0x0f, 1);
    asq_elm *low = queued(0, 0x10, 2);
    asq_elm *ref = queued(0, 0x17, 3);
    asq_elm *high = queued(0, 0x1f, 4);
    asq_elm *above = queued(0, 0x20, 5);
    asq_elm *other = queued(1, 0x17, 6);
    p.journal.clear();
    EXPECT_EQ(for_matching_asq_elements_do(ref, 36, match_rec, action_free, &arg), 4);
    EXPECT_THAT(rec::journal_matching("action("),
                ElementsAre("action(" + ptr(low) + ", " + ptr(&arg) + ")",
                            "action(" + ptr(ref) + ", " + ptr(&arg) + ")",
                            "action(" + ptr(high) + ", " + ptr(&arg) + ")"));
    EXPECT_THAT(rec::queued_elements(), ElementsAre(below, above, other));
}

TEST_F(MatchingTest, RejectedAndStaleElementsStayQueuedAndTheLastActionResultIsAnswered) {
    validate_cb_fn = rec::cb::validate;
    asq_elm *a = queued(0, 1, 11);
    asq_elm *b = queued(0, 1, 12);
    asq_elm *c = queued(1, 70000, 13);
    g_reject = b;
    p.journal.clear();
    EXPECT_EQ(for_matching_asq_elements_do(nullptr, 0, match_rec, action_free, &arg), 13);
    // Both kinds are validated with validate_cb_fn and who 2.
    EXPECT_EQ(rec::journal_matching("validate"),
              (std::vector<std::string>{line("validate", 1, 2, 4, a), line("validate", 1, 2, 4, b),
                                        line("validate", 70000, 2, 4, c)}));
    EXPECT_EQ(rec::queued_elements(), std::vector<asq_elm *>{b});

    // A stale element is traced and stays, without a match call.
    p.validate_answer = 0;
    p.journal.clear();
    EXPECT_EQ(for_matching_asq_elements_do(nullptr, 0, match_rec, action_free, &arg), 0);
    EXPECT_EQ(p.journal, (std::vector<std::string>{
                             line("validate", 1, 2, 4, b),
                             fmt("T4 stale async request ifIndex: %d idx: %u entry: %p", 12, 1u,
                                 static_cast<void *>(b))}));
    EXPECT_EQ(rec::queued_elements(), std::vector<asq_elm *>{b});
}

// A hook that calls only g_stale stale.
asq_elm *g_stale = nullptr;
int32_t validate_all_but_stale(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm,
                               rts_iflsm *reply) {
    note(line("validate", *idx, who, req, elm, reply));
    return elm == g_stale ? 0 : 1;
}

// A stale element is passed over, not the end of the walk: the elements
// after it are still matched and taken, in the whole walk as in a prefix
// walk.
TEST_F(MatchingTest, WalkGoesOnPastAStaleElement) {
    validate_cb_fn = validate_all_but_stale;
    for (uint16_t prefix : {uint16_t{0}, uint16_t{40}}) {
        SCOPED_TRACE(prefix);
        asq_elm *stale = queued(0, 1, 11);
        asq_elm *after = queued(0, 1, 12);
        g_stale = stale;
        EXPECT_EQ(for_matching_asq_elements_do(stale, prefix, match_rec, action_free, &arg), 12);
        EXPECT_EQ(rec::journal_matching("action("),
                  std::vector<std::string>{"action(" + ptr(after) + ", " + ptr(&arg) + ")"});
        EXPECT_EQ(rec::queued_elements(), std::vector<asq_elm *>{stale});
        asq_remove(stale);
        lmld_free(stale, 1);
        p.journal.clear();
    }
    g_stale = nullptr;
}

// ---- async_stat_clear_pending_requests --------------------------------------

const std::string kZeroTimes = "0.000000000, 0.000000000";

TEST_F(BulkTest, ClearOnAnEmptyQueueStillTracesTheCounts) {
    async_stat_clear_pending_requests(ctx());
    EXPECT_EQ(p.journal, std::vector<std::string>{
                             "T7 async_stat_clear_pending_requests: Orignal Asq_Count: 0 after cleanup Asq_Count: 0"});
}

TEST_F(BulkTest, ClearRetiresEveryElementThroughItsCallbacksRecordingNoStatistics) {
    validate_cb_fn = rec::cb::validate;
    validate_ifds_cb_fn = rec::cb::validate_ifds;
    asq_elm *dflt = queued(0, 5, 50, 0);
    dflt->stats_cb = rec::cb::stats;
    dflt->timeout_fn = default_timeout_cb_fn;
    dflt->state = ASQ_STATE_DISPATCHED;
    asq_elm *ignore = queued(0, 6, 60, 1);
    ignore->stats_cb = rec::cb::stats;
    ignore->timeout_fn = ignore_timeout_cb_fn;
    asq_elm *ifd = queued(1, 70000, 70, 2);
    ifd->ifd_stats_cb = rec::cb::ifd_stats;
    ifd->timeout_fn = default_timeout_cb_fn;
    p.journal.clear();

    async_stat_clear_pending_requests(ctx());

    // Callbacks only, in order: validation of the element's kind, the
    // statistics callback for default_timeout_cb_fn only, then the timeout
    // function (which resumes and frees).
    std::vector<std::string> calls;
    for (const std::string &l : p.journal)
        if (l[0] != 'T') calls.push_back(l);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         line("validate", 5, 2, 4, dflt), line("stats_cb", 5, 2, 4, dflt),
                         "snmpEntry_continue_oev(" + ptr(&oevs[0]) + ", " + ptr(dflt) + ")",
                         "lmld_free(" + ptr(dflt) + ", 1)",
                         line("validate", 6, 2, 4, ignore),
                         // ignore_timeout_cb_fn's own call, with who 0
                         line("stats_cb", 6, 0, 4, ignore),
                         "snmpEntry_continue_oev(" + ptr(&oevs[1]) + ", " + ptr(ignore) + ")",
                         "lmld_free(" + ptr(ignore) + ", 1)",
                         line("validate_ifds", 4464, 0, 4, ifd), line("ifd_stats_cb", 4464, 0, 4, ifd),
                         "snmpEntry_continue_oev(" + ptr(&oevs[2]) + ", " + ptr(ifd) + ")",
                         "lmld_free(" + ptr(ifd) + ", 1)"}));
    EXPECT_TRUE(rec::journal_matching("snmp_save_stats").empty());
    EXPECT_EQ(p.journal.back(),
              "T7 async_stat_clear_pending_requests: Orignal Asq_Count: 3 after cleanup Asq_Count: 0");
    EXPECT_EQ(tarvo::g_state.asq_count, 0);
}

TEST_F(BulkTest, ClearGivesStaleElementsAndUnhookedOnesNoStatisticsButTheirTimeout) {
    asq_elm *ifl = queued(0, 5, 50);
    ifl->stats_cb = rec::cb::stats;
    ifl->timeout_fn = rec::cb::timeout;
    asq_elm *ifd = queued(1, 7, 70);
    ifd->ifd_stats_cb = rec::cb::ifd_stats;
    ifd->timeout_fn = rec::cb::timeout;
    asq_elm *bare = queued(0, 9, 90);  // no timeout function: removed, not freed

    // The hook's stale verdict, and no hook at all, both skip the callback.
    for (bool hooks : {true, false}) {
        for (asq_elm *e : {ifl, ifd, bare}) ASSERT_EQ(asq_update(e), e);
        validate_cb_fn = hooks ? rec::cb::validate : nullptr;
        validate_ifds_cb_fn = hooks ? rec::cb::validate_ifds : nullptr;
        p.validate_answer = 0;
        p.validate_ifds_answer = 0;
        p.journal.clear();
        async_stat_clear_pending_requests(ctx());

        std::vector<std::string> expected;
        if (hooks) {
            expected.push_back(line("validate", 5, 2, 4, ifl));
            expected.push_back(fmt("T4 stale async request resp-ifl:%u ifIndex: %d idx: %u entry: %x",
                                   5u, 50, 5u, tq_addr32(ifl)));
        }
        expected.push_back("timeout(" + ptr(ifl) + ", " + kZeroTimes + ")");
        if (hooks) {
            expected.push_back(line("validate", 9, 2, 4, bare));
            expected.push_back(fmt("T4 stale async request resp-ifl:%u ifIndex: %d idx: %u entry: %x",
                                   9u, 90, 9u, tq_addr32(bare)));
        }
        if (hooks) {
            expected.push_back(line("validate_ifds", 7, 0, 4, ifd));
            expected.push_back(fmt("T4 stale async request resp-ifd:%u ifIndex: %d idx: %u entry: %x",
                                   7u, 70, 7u, tq_addr32(ifd)));
        }
        expected.push_back("timeout(" + ptr(ifd) + ", " + kZeroTimes + ")");
        expected.push_back(
            "T7 async_stat_clear_pending_requests: Orignal Asq_Count: 3 after cleanup Asq_Count: 0");
        EXPECT_EQ(p.journal, expected) << hooks;
        for (asq_elm *e : {ifl, ifd, bare}) EXPECT_EQ(e->state, ASQ_STATE_RETIRED);
    }
    for (asq_elm *e : {ifl, ifd, bare}) lmld_free(e, 1);
}

// ---- async_stats_pending_queue_update ----------------------------------------

// The update function: notes its arguments and what the queue holds of them
// at that moment; with g_update_ifIndex set it rewrites the element's ifIndex.
// With g_update_limit set, a call past that many gives the new request the
// moved copy's ifIndex, which ends a walk that keeps moving its own copies.
int32_t g_update_ifIndex = 0;
int g_update_limit = 0;
int g_update_calls = 0;
int update_rec(asq_elm *cur, asq_elm *moved, asq_elm *new_req) {
    const bool moved_queued = asq_lookup(moved->asq_key) == moved;
    note("update(" + ptr(cur) + ", " + ptr(moved) + ", " + ptr(new_req) + ")" +
         (moved_queued ? " queued" : " not queued"));
    if (g_update_ifIndex != 0) moved->ifIndex = g_update_ifIndex;
    if (g_update_limit != 0 && ++g_update_calls > g_update_limit && new_req != nullptr)
        new_req->ifIndex = moved->ifIndex;
    return 0;
}

class PendingUpdateTest : public BulkTest {
protected:
    void SetUp() override {
        BulkTest::SetUp();
        g_update_ifIndex = 0;
        g_update_limit = 0;
        g_update_calls = 0;
        cur = queued(0, 10, 100, 0);
        cur->called_stats_cb = rec::cb::stats;
        cur->called_ifd_stats_cb = rec::cb::ifd_stats;
        new_req = rec::new_elm();
        new_req->ifIndex = 200;
        new_req->wantsflag = ASQ_WANTS_FETCH_OUTSTANDING;
        new_req->stats_cb = rec::cb::stats2;
        new_req->ifd_stats_cb = rec::cb::ifd_stats;
    }
    void TearDown() override {
        lmld_free(new_req, 1);
        BulkTest::TearDown();
    }

    // A waiting member of cur's interface group served by stats_cb.
    asq_elm *member(int32_t ifIndex, asq_stats_cb_fn stats_cb = rec::cb::stats, int n = 1) {
        asq_elm *m = queued(0, 10, ifIndex, n);
        m->stats_cb = stats_cb;
        return m;
    }

    void move(uint32_t ifd_idx = 0) {
        async_stats_pending_queue_update(cur, new_req, sizeof(asq_elm), 200, 20, ifd_idx, 1,
                                         update_rec);
    }

    asq_elm *cur = nullptr;
    asq_elm *new_req = nullptr;
};

TEST_F(PendingUpdateTest, MovedMemberIsRemovedCopiedUpdatedRequeuedThenFreed) {
    asq_elm *m = member(101);
    m->wantsflag = ASQ_WANTS_FETCH_OUTSTANDING | 0x10;
    m->state = ASQ_STATE_WAITING;
    m->entry = &oevs[5];
    m->req_data[4] = 0xabcd;
    m->req_word = 0x1234;
    m->complete_fn = default_stats_complete_fn;
    m->timeout_fn = ignore_timeout_cb_fn;
    m->start_time = {1, 2};
    uint8_t old_key[ASQ_KEY_LEN];
    std::memcpy(old_key, m->asq_key, sizeof old_key);
    asq_elm old = *m;
    p.uptime = {4000, 5};
    p.journal.clear();

    move();

    std::vector<asq_elm *> q = rec::queued_elements();
    ASSERT_EQ(q.size(), 2u);
    ASSERT_EQ(q[0], cur);
    asq_elm *copy = q[1];
    ASSERT_NE(copy, m);
    const std::string size = std::to_string(sizeof(asq_elm));
    EXPECT_EQ(p.journal, (std::vector<std::string>{
                             "lmld_malloc(2, 0, 1, " + size + ")",
                             "update(" + ptr(cur) + ", " + ptr(copy) + ", " + ptr(new_req) + ") not queued",
                             fmt("T4 Updating request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p", 0, 200, 20u, static_cast<void *>(copy)),
                             fmt("T4 added request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p", 0, 200, 20u, static_cast<void *>(copy)),
                             "lmld_free(" + ptr(m) + ", 1)",
                             "T4 cleared entry: " + ptr(m) + " added next interface entry:" + ptr(copy)}));
    EXPECT_EQ(p.last_malloc_file, tarvo::kSourcePath);
    // The old record was out of the queue before the copy was made.
    EXPECT_EQ(asq_lookup(old_key), nullptr);

    EXPECT_EQ(copy->ifIndex, 200);
    EXPECT_EQ(copy->idx, 20u);
    EXPECT_EQ(copy->ifd, 0);
    EXPECT_EQ(copy->stats_cb, rec::cb::stats2);
    EXPECT_EQ(copy->ifd_stats_cb, rec::cb::ifd_stats);
    EXPECT_EQ(copy->start_time.tv_sec, 4000);
    EXPECT_EQ(copy->start_time.tv_usec, 5);
    EXPECT_EQ(copy->state, old.state);
    EXPECT_EQ(copy->wantsflag, old.wantsflag);
    EXPECT_EQ(copy->oevs, old.oevs);
    EXPECT_EQ(copy->entry, old.entry);
    EXPECT_EQ(copy->req_data[4], 0xabcdu);
    EXPECT_EQ(copy->req_word, 0x1234u);
    EXPECT_EQ(copy->complete_fn, old.complete_fn);
    EXPECT_EQ(copy->timeout_fn, old.timeout_fn);
    // Its own key in the next interface's group, with a tag of its own.
    EXPECT_EQ(copy->asq_key[0], 0);
    EXPECT_EQ(copy->asq_key[4], 20);
    EXPECT_NE(std::memcmp(copy->asq_key + 5, old_key + 5, 4), 0);
}

TEST_F(PendingUpdateTest, PhysicalIndexMakesAPhysicalCopyAndPhysicalCurrentComparesItsCallback) {
    cur->ifd = 1;  // served by called_ifd_stats_cb; its stored key stays
    asq_elm *same = member(101, nullptr, 1);
    same->ifd_stats_cb = rec::cb::ifd_stats;
    asq_elm *other = member(102, rec::cb::stats, 2);  // another physical callback (none)
    move(33);
    std::vector<asq_elm *> q = rec::queued_elements();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0], cur);
    EXPECT_EQ(q[1], other);
    EXPECT_EQ(q[2]->ifd, 1);
    EXPECT_EQ(q[2]->idx, 33u);
    EXPECT_EQ(q[2]->asq_key[0], 1);
    EXPECT_EQ(q[2]->ifIndex, 200);
    (void)same;
}

// The walk covers cur's whole interface group: members queued before cur
// (before it in key order) are moved on as well as those after it, in key
// order.
TEST_F(PendingUpdateTest, MembersBeforeTheCurrentElementInKeyOrderAreMovedToo) {
    asq_elm *first = member(101);
    asq_elm *late_cur = queued(0, 10, 150, 3);  // cur queued after a member
    late_cur->called_stats_cb = rec::cb::stats;
    asq_elm *last = member(102, rec::cb::stats, 2);
    p.journal.clear();
    async_stats_pending_queue_update(late_cur, new_req, sizeof(asq_elm), 200, 20, 0, 1, update_rec);
    EXPECT_THAT(rec::journal_matching("lmld_free("),
                ElementsAre("lmld_free(" + ptr(first) + ", 1)", "lmld_free(" + ptr(last) + ", 1)"));
    std::vector<asq_elm *> q = rec::queued_elements();
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0], cur);  // served by another callback (none): it stays
    EXPECT_EQ(q[1], late_cur);
    for (asq_elm *copy : {q[2], q[3]}) {
        EXPECT_EQ(copy->idx, 20u);
        EXPECT_EQ(copy->ifIndex, 200);
    }
}

TEST_F(PendingUpdateTest, OtherCallbackAndTheNewIfIndexAreLeftAlone) {
    asq_elm *other = member(101, rec::cb::stats2);
    asq_elm *already = member(200);
    p.journal.clear();
    move();
    EXPECT_TRUE(p.journal.empty());
    EXPECT_EQ(rec::queued_elements(), (std::vector<asq_elm *>{cur, other, already}));
}

TEST_F(PendingUpdateTest, WithoutAnOutstandingNewRequestMembersAreUpdatedInPlaceWhenAllowed) {
    asq_elm *m = member(101);
    g_update_ifIndex = 300;  // the trace reads ifIndex after the update
    new_req->wantsflag = 0x10;
    for (asq_elm *given : {new_req, static_cast<asq_elm *>(nullptr)}) {
        p.journal.clear();
        async_stats_pending_queue_update(cur, given, sizeof(asq_elm), 200, 20, 0, 1, update_rec);
        EXPECT_EQ(p.journal, (std::vector<std::string>{
                                 "update(" + ptr(cur) + ", " + ptr(m) + ", " + ptr(nullptr) + ") queued",
                                 "T4 updated entry: " + ptr(m) + " with next interface: old 300 new 200"}));
        EXPECT_EQ(rec::queued_elements(), (std::vector<asq_elm *>{cur, m}));
    }

    // Without the permission nothing happens and nothing is traced.
    p.journal.clear();
    async_stats_pending_queue_update(cur, new_req, sizeof(asq_elm), 200, 20, 0, 0, update_rec);
    EXPECT_TRUE(p.journal.empty());
}

// The next interface is the current one, and the new request is served by
// the callback that served the current element: the copies join the group
// the walk is in, behind its members, as members the walk would move again.
TEST_F(PendingUpdateTest, MovingOnToTheCurrentInterfaceMovesEachMemberOnce) {
    new_req->stats_cb = rec::cb::stats;
    member(101);
    member(102, rec::cb::stats, 2);
    g_update_limit = 4;
    async_stats_pending_queue_update(cur, new_req, sizeof(asq_elm), 201, 10, 0, 1, update_rec);
    std::vector<asq_elm *> q = rec::queued_elements();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(rec::journal_matching("update(").size(), 2u);
    for (size_t i = 1; i < q.size(); i++) EXPECT_EQ(q[i]->ifIndex, 201);
}

TEST_F(PendingUpdateTest, TooSmallARecordSizeStillCopiesAWholeElement) {
    member(101);
    async_stats_pending_queue_update(cur, new_req, 8, 200, 20, 0, 1, update_rec);
    EXPECT_EQ(rec::journal_matching("lmld_malloc(2, 0, 1, ").back(),
              "lmld_malloc(2, 0, 1, " + std::to_string(sizeof(asq_elm)) + ")");
    EXPECT_EQ(rec::queued_elements().size(), 2u);
}

using PendingUpdateDeathTest = PendingUpdateTest;

TEST_F(PendingUpdateDeathTest, FailedCopyAllocationStopsWithAnAssertion) {
    GTEST_FLAG_SET(death_test_style, TARVO_DEATH_TEST_STYLE);
    member(101);
    p.fail_mallocs = 1;
    EXPECT_DEATH(move(),
                 "src/varno/lib/libtarvo/async_stats:[0-9]+: async_stats_pending_queue_update: "
                 "Assertion `new_tmp_asq != NULL' failed\\.");
    p.fail_mallocs = 0;
}

}  // namespace

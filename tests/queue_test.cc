// The request queue: keys, adding and overwriting, walks, removal, the
// dedup test, the oevs count and the reply lookup. Tags are in tags_test.cc.

#include <cstring>

#include <gmock/gmock.h>

#include "queue_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using rec::fmt;
using rec::key_of;
using rec::ptr;
using rec::QueueTest;
using rec::stored_key;
using rec::tag_of;

TEST_F(QueueTest, KeyFromIndexIsKindThenIndexThenTagMostSignificantFirst) {
    struct Case {
        uint8_t kind;
        uint32_t idx;
        uint32_t tag;
        // With the most significant byte first, comparing keys byte by byte orders them by number:
        // 0x01020304 becomes 1, 2, 3, 4, and index 2 sorts before index 9.
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, 0x01020304, 0, {0, 1, 2, 3, 4, 0, 0, 0, 0}},
        {1, 0x01020304, 0xa1b2c3d4, {1, 1, 2, 3, 4, 0xa1, 0xb2, 0xc3, 0xd4}},
        {0, 0xffffffff, 1, {0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        // One byte longer than a key and filled with 0xee, so a write beyond the ninth byte
        // changes the last one.
        uint8_t key[ASQ_KEY_LEN + 1];
        std::memset(key, 0xee, sizeof key);
        asq_form_key_from_index(key, c.kind, c.idx, c.tag);
        EXPECT_EQ(std::vector<uint8_t>(key, key + ASQ_KEY_LEN), c.bytes);
        EXPECT_EQ(key[ASQ_KEY_LEN], 0xee) << "writes past the key";
    }
}

TEST_F(QueueTest, ElementKeyCarriesKindIndexAndANonZeroTag) {
    asq_elm *elm = make(0, 0x01020304);
    std::vector<uint8_t> key = key_of(elm);
    EXPECT_THAT(std::vector<uint8_t>(key.begin(), key.begin() + 5), ElementsAre(0, 1, 2, 3, 4));
    // Tag 0 stands for no tag: a reply lookup with it finds nothing, so an element must not be
    // keyed with it.
    EXPECT_NE(tag_of(key), 0u);
    lmld_free(elm, 1);
}

// Forming a key only reads the element: a new record's key carries tag 0
// and its key bytes stay as they were.
TEST_F(QueueTest, FormingAKeyWritesNothingIntoTheElement) {
    asq_elm *elm = make(1, 0x0a0b0c0d);
    // Taken before the key is formed, so the comparison below covers the whole record and not just
    // its key bytes.
    const asq_elm before = *elm;
    uint8_t key[ASQ_KEY_LEN];
    asq_form_key(key, elm);
    EXPECT_THAT(std::vector<uint8_t>(key, key + ASQ_KEY_LEN),
                ElementsAre(1, 0x0a, 0x0b, 0x0c, 0x0d, 0, 0, 0, 0));
    EXPECT_EQ(std::memcmp(elm, &before, sizeof before), 0);
    lmld_free(elm, 1);
}

TEST_F(QueueTest, SameElementKeyedTwiceGivesOneKeyBeforeAndAfterQueueing) {
    asq_elm *elm = make(0, 7);
    // The element keeps the tag it was first given. A fresh tag on each keying would make the
    // later keys differ from this one.
    std::vector<uint8_t> first = key_of(elm);
    EXPECT_EQ(key_of(elm), first);
    asq_update(elm);
    EXPECT_EQ(stored_key(elm), first);
    EXPECT_EQ(key_of(elm), first);
}

TEST_F(QueueTest, AddingTheSameElementTwiceQueuesItOnceAndTracesTheOverwrite) {
    // No trace flag is on, yet the level 4 lines below are still expected, so they do not depend
    // on the flags.
    p.flags_on = {};
    asq_elm *elm = make(0, 9, 17);
    EXPECT_EQ(asq_update(elm), elm);
    EXPECT_EQ(asq_update(elm), elm);
    EXPECT_EQ(tarvo::g_state.asq_count, 1);
    EXPECT_THAT(walk(), ElementsAre(elm));
    const std::string a = ptr(elm);
    // Each update writes two lines: first that it is updating, then whether the element was added
    // or overwritten. The second pair must say overwrite, as the element is already in the tree.
    EXPECT_THAT(rec::traces_at(4),
                ElementsAre("Updating request in Queue ifd: 0 ifIndex:17, idx: 9, entry: " + a,
                            "added request in Queue ifd: 0 ifIndex:17, idx: 9, entry: " + a,
                            "Updating request in Queue ifd: 0 ifIndex:17, idx: 9, entry: " + a,
                            "overwrite request in Queue ifd: 0 ifIndex:17, idx: 9, entry: " + a));
}

TEST_F(QueueTest, QueuedElementHandedInWithAnotherIndexStaysUnderItsKey) {
    asq_elm *elm = make(0, 9);
    asq_update(elm);
    std::vector<uint8_t> key = stored_key(elm);
    // The element now says 10 while its stored key says 9. The tree finds its nodes by the stored
    // bytes, so the update has to leave them alone; changing them in place would put the node
    // where lookups for neither key expect it.
    elm->idx = 10;
    EXPECT_EQ(asq_update(elm), elm);
    EXPECT_EQ(tarvo::g_state.asq_count, 1);
    EXPECT_EQ(stored_key(elm), key);
    EXPECT_EQ(asq_lookup(key.data()), elm);
    EXPECT_THAT(walk(), ElementsAre(elm));
}

// A request works its tag out in its dedup test; when the requester then
// changes the index before the element is queued, the element is queued
// under the new index with the same tag.
// A record copied whole from a queued element carries the original's tag;
// the dedup test gives the copy a tag of its own, so the two never share a
// key.
// A queued element whose index the requester changed keeps its stored key
// and tag, even when a copy of it was queued meanwhile under the new index
// with that same tag.
TEST_F(QueueTest, TagThatNamesNoQueuedElementFindsNothing) {
    asq_elm *elm = queued(0, 5);
    uint8_t key[ASQ_KEY_LEN];
    // The right kind and index with a tag of no queued element. The second probe below has the
    // right tag but the other kind, so all nine bytes have to match.
    asq_form_key_from_index(key, 0, 5, tag_of(stored_key(elm)) + 1000);
    EXPECT_EQ(asq_lookup(key), nullptr);
    asq_form_key_from_index(key, 1, 5, tag_of(stored_key(elm)));
    EXPECT_EQ(asq_lookup(key), nullptr);
}

TEST_F(QueueTest, WalkIsKindThenIndexThenArrival) {
    asq_elm *ifd3 = queued(1, 3);
    asq_elm *ifl9a = queued(0, 9);
    asq_elm *ifl2 = queued(0, 2);
    asq_elm *ifl9b = queued(0, 9);
    asq_elm *ifd1 = queued(1, 1);
    // Kind is the first key byte, so all of kind 0 comes before kind 1, even index 9 before index
    // 1. The two elements at index 9 differ only in their tags, which must grow in the order of
    // arrival for this walk to hold.
    EXPECT_THAT(walk(), ElementsAre(ifl2, ifl9a, ifl9b, ifd1, ifd3));
    // Null asks for the first element, and the step after the last one answers null, which is how
    // a walk starts and ends.
    EXPECT_EQ(asq_next(nullptr), ifl2);
    EXPECT_EQ(asq_next(ifd3), nullptr);
    EXPECT_EQ(tarvo::g_state.asq_count, 5);
}

TEST_F(QueueTest, InterfaceGroupsAreKindAndIndex) {
    asq_elm *ifl = queued(0, 4);
    asq_elm *iflset = queued(0, 4);  // interface sets share kind 0
    asq_elm *ifd = queued(1, 4);
    // Indexes 4 and 5 differ only in the last of the 40 group bits, so a prefix one bit too short
    // would mix the two groups.
    asq_elm *other = queued(0, 5);
    EXPECT_THAT(group(0, 4), ElementsAre(ifl, iflset));
    EXPECT_THAT(group(1, 4), ElementsAre(ifd));
    EXPECT_THAT(group(0, 5), ElementsAre(other));
    EXPECT_THAT(group(0, 6), IsEmpty());
    EXPECT_EQ(asq_lookup(stored_key(ifl).data()), ifl);
    EXPECT_EQ(asq_lookup(stored_key(iflset).data()), iflset);
}

TEST_F(QueueTest, RemoveTakesOutOnlyQueuedElements) {
    asq_elm *a = queued(0, 1);
    asq_elm *b = queued(0, 1);
    asq_remove(a);
    EXPECT_EQ(tarvo::g_state.asq_count, 1);
    EXPECT_THAT(walk(), ElementsAre(b));
    EXPECT_THAT(rec::traces_at(7), IsEmpty());

    // The removed element is read again here, so it must not be freed yet. The count has to stay
    // at 1: a refused removal must not lower it.
    asq_remove(a);        // no longer queued
    asq_remove(nullptr);  // nothing given
    EXPECT_EQ(tarvo::g_state.asq_count, 1);
    EXPECT_THAT(rec::traces_at(7), ElementsAre("asq_remove: patricia delete failure",
                                               "asq_remove: patricia delete failure"));
    // Removing only unlinks the element; the memory still belongs to the caller.
    lmld_free(a, 1);
}

TEST_F(QueueTest, RemoveLeavesTheOriginalOfACopyAlone) {
    asq_elm *orig = queued(0, 1);
    asq_elm *copy = rec::new_elm();
    // The copy carries the original's node and key bytes, so a removal that went by key alone
    // would take out the original. The queue has to compare the element's address as well.
    std::memcpy(copy, orig, sizeof *copy);
    asq_remove(copy);
    EXPECT_THAT(walk(), ElementsAre(orig));
    EXPECT_EQ(tarvo::g_state.asq_count, 1);
    asq_remove(orig);
    EXPECT_THAT(walk(), IsEmpty());
    lmld_free(copy, 1);
    lmld_free(orig, 1);
}

TEST_F(QueueTest, UpdateOfNullIsNull) {
    EXPECT_EQ(asq_update(nullptr), nullptr);
    EXPECT_EQ(tarvo::g_state.asq_count, 0);
}

struct DedupCase {
    const char *name;
    bool member;  // queue a member of the same interface group
    int32_t member_state;
    // Request flags: a member can serve a request only where the two sets share a bit.
    uint32_t member_wants;
    uint32_t request_wants;
    // 0 when a dispatched member already serves the request, 1 when the request still has to be
    // sent.
    int expected;
};

class CheckRequestsTest : public QueueTest,
                          public ::testing::WithParamInterface<DedupCase> {};

TEST_P(CheckRequestsTest, AnswersWhetherADispatchedMemberServesTheRequest) {
    const DedupCase &c = GetParam();
    asq_elm *member = nullptr;
    if (c.member) member = queued(0, 0x01020304, c.member_state, c.member_wants);
    // These two want everything and are dispatched, so either would serve the request if the test
    // looked outside the group. Index 0x01020305 differs from the request's only in its last bit.
    queued(0, 0x01020305, ASQ_STATE_DISPATCHED, 0xffffffff);  // another interface
    queued(1, 0x01020304, ASQ_STATE_DISPATCHED, 0xffffffff);  // another kind
    asq_elm *req = make(0, 0x01020304, 33);
    req->wantsflag = c.request_wants;
    // Turns on the key trace, which is formatted only while flag 7 is set.
    p.flags_on = {7};

    EXPECT_EQ(asq_check_requests(req, 40), c.expected);

    // 40 bits are five whole bytes, the kind and the index, so the tag does not appear. The
    // member's line follows whether or not it serves the request, while the two neighbours leave
    // no line.
    std::vector<std::string> t7 = {"checking request key: 0001020304"};
    if (member) t7.push_back(fmt("asq: %p asq->wantsflag: 0x%x", static_cast<void *>(member),
                                 member->wantsflag));
    EXPECT_EQ(rec::traces_at(7), t7);
    std::vector<std::string> served = rec::journal_matching("T4 Request already");
    // The line describes the member found, not the request: ifIndex is the member's 0 and not the
    // request's 33. The idx is 0x01020304 in decimal, 16909060.
    if (c.expected == 0)
        EXPECT_THAT(served, ElementsAre("T4 Request already being served ifd: 0, ifIndex:0, "
                                        "idx: 16909060, entry: " +
                                        ptr(member)));
    else
        EXPECT_THAT(served, IsEmpty());
    lmld_free(req, 1);
}

// Traced by bits: 0x3 and 0x80000002 share 0x2, so the answer is 0; 0x1 and 0x2 share nothing, so
// it is 1; 0x80000001 and 0x80000002 share only the top bit, which is enough for 0. The waiting
// and the retired member share bits with the request too but answer 1, because only a dispatched
// member counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckRequestsTest,
    ::testing::Values(
        DedupCase{"EmptyGroup", false, 0, 0, ASQ_WANTS_FETCH_OUTSTANDING | 1, 1},
        DedupCase{"OnlyWaitingMember", true, ASQ_STATE_WAITING, 0x80000001, 0x80000001, 1},
        DedupCase{"DispatchedSharingAFlag", true, ASQ_STATE_DISPATCHED, 0x00000003, 0x80000002, 0},
        DedupCase{"DispatchedSharingNothing", true, ASQ_STATE_DISPATCHED, 0x00000001, 0x00000002, 1},
        DedupCase{"DispatchedWithFetchBitServesAnyNewRequest", true, ASQ_STATE_DISPATCHED,
                  0x80000001, 0x80000002, 0},
        DedupCase{"RetiredMember", true, ASQ_STATE_RETIRED, 0xffffffff, 0xffffffff, 1}),
    [](const ::testing::TestParamInfo<DedupCase> &info) { return info.param.name; });

// The dedup test of a request's road looks at the request's interface group
// (kind and index, 40 bits) only: a dispatched element of the index that
// differs in its last bit, before or after it in key order, or of the other
// kind with the same index, serves nothing of it; one of its own group does.
TEST_F(QueueTest, GroupDedupTestSeesNoNeighbourOfItsInterfaceGroup) {
    for (const rec::GroupBoundary &c : rec::kGroupBoundaries) {
        SCOPED_TRACE(fmt("kind %u index %u", c.kind, c.idx));
        queued(c.kind, c.neighbour, ASQ_STATE_DISPATCHED, 0xffffffff);
        // Flipping the lowest bit turns kind 0 into 1 and 1 into 0, which gives the same index
        // under the other kind.
        queued(c.kind ^ 1, c.idx, ASQ_STATE_DISPATCHED, 0xffffffff);
        asq_elm *req = make(c.kind, c.idx);
        req->wantsflag = 0xffffffff;
        uint32_t tag = 0;
        // Even with nothing to serve the request, the call hands out the request's tag, and the
        // same tag must be in the request's own key bytes.
        EXPECT_EQ(tq_check_group_requests(req, &tag), 1);
        EXPECT_NE(tag, 0u);
        EXPECT_EQ(tag, tq_key_tag(req->asq_key));

        // Now the group has a dispatched member of its own. The same request turns from 1 to 0,
        // which shows that the earlier 1 was not caused by its flags.
        queued(c.kind, c.idx, ASQ_STATE_DISPATCHED, 0xffffffff);
        EXPECT_EQ(tq_check_group_requests(req, &tag), 0);
        lmld_free(req, 1);
        // The neighbours must go before the next boundary, since an element queued for one case
        // could belong to the group of another.
        rec::free_queued_elements();
    }
}

TEST_F(QueueTest, CheckRequestsKeyTraceShowsWholePrefixBytes) {
    struct Case {
        uint16_t prefix;
        std::string hex;
    } cases[] = {{0, ""}, {7, ""}, {8, "00"}, {40, "0001020304"}, {44, "0001020304"}};
    // Only whole bytes are shown: 7 bits give none, and 44 bits give 44 / 8 = 5 with the last 4
    // bits left out. The queue is empty, so the answer is 1 for each length.
    p.flags_on = {7};
    for (const Case &c : cases) {
        asq_elm *req = make(0, 0x01020304);
        p.traces.clear();
        EXPECT_EQ(asq_check_requests(req, c.prefix), 1);
        EXPECT_EQ(rec::traces_at(7).at(0), "checking request key: " + c.hex) << c.prefix;
        lmld_free(req, 1);
    }
}

TEST_F(QueueTest, CheckRequestsWithTheWholeKeyOrMoreSeesOnlyTheElementItself) {
    asq_elm *req = queued(0, 0x01020304, ASQ_STATE_DISPATCHED, ASQ_WANTS_FETCH_OUTSTANDING);
    // Same group and equally able to serve, but under another tag, so a match on the whole key
    // must leave it out.
    queued(0, 0x01020304, ASQ_STATE_DISPATCHED, ASQ_WANTS_FETCH_OUTSTANDING);
    p.flags_on = {7};
    // A key has 9 bytes, or 72 bits. A longer prefix such as 200 has to be cut to that, or the
    // comparison and the trace would read past the key.
    for (uint16_t prefix : {72, 200}) {
        p.traces.clear();
        EXPECT_EQ(asq_check_requests(req, prefix), 0);  // a queued element takes part itself
        std::vector<uint8_t> k = stored_key(req);
        std::string hex;
        for (uint8_t b : k) hex += fmt("%02x", b);
        EXPECT_EQ(rec::traces_at(7).at(0), "checking request key: " + hex);
        // One line for the key and one for the element itself; a third would mean that the other
        // element of the group was looked at.
        EXPECT_EQ(rec::traces_at(7).size(), 2u);
    }
}

TEST_F(QueueTest, CheckRequestsFormatsTheKeyTraceOnlyWhenItsFlagIsOn) {
    asq_elm *member = queued(0, 5, ASQ_STATE_WAITING, ASQ_WANTS_FETCH_OUTSTANDING);
    asq_elm *req = make(0, 5);
    p.flags_on = {4};
    EXPECT_EQ(asq_check_requests(req, 40), 1);
    // The member's line appears without flag 7; only the key line, whose hex text costs work to
    // build, waits for the flag.
    EXPECT_THAT(rec::traces_at(7), ElementsAre(fmt("asq: %p asq->wantsflag: 0x%x",
                                                   static_cast<void *>(member), member->wantsflag)));
    // The flag is asked about once in the whole call, not once for each member.
    EXPECT_THAT(rec::journal_matching("daemon_trace_flag_is_set"),
                ElementsAre("daemon_trace_flag_is_set(7)"));
    lmld_free(req, 1);
}

TEST_F(QueueTest, CheckRequestsOfNullIsOne) { EXPECT_EQ(asq_check_requests(nullptr, 40), 1); }

TEST_F(QueueTest, OevsCountSpansKindsAndGroups) {
    // Only the addresses serve as marks, so the two values need no initialising.
    int oevs_a, oevs_b;
    EXPECT_EQ(asq_get_oevs_match_count(&oevs_a), 0);
    queued(0, 1)->oevs = &oevs_a;
    queued(1, 1)->oevs = &oevs_a;
    queued(0, 2)->oevs = &oevs_b;
    queued(0, 3)->oevs = &oevs_a;
    // In key order the marks run a, b, a and then a in kind 1, so a count that stopped at the
    // first mismatch or at the end of a kind would fall short of 3.
    EXPECT_EQ(asq_get_oevs_match_count(&oevs_a), 3);
    EXPECT_EQ(asq_get_oevs_match_count(&oevs_b), 1);
    EXPECT_EQ(asq_get_oevs_match_count(nullptr), 0);
}

class ReplyLookupTest : public QueueTest {
protected:
    // A hook's 0 means that the element is stale; any other value, such as the 7 below, lets it
    // through.
    static int32_t stale_hook(uint32_t *, uint8_t, uint8_t, asq_elm *, rts_iflsm *) { return 0; }
    static int32_t valid_hook(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *) {
        rec::note(fmt("validate(%u, %u, %u, %p)", *idx, who, req, static_cast<void *>(elm)));
        *idx = 999;  // a hook changing its copy affects nothing
        return 7;
    }

    // Takes the index by value, so a hook writing through the pointer can change only this call's
    // copy, not the caller's.
    asq_elm *lookup(uint32_t idx, uint32_t tag) {
        rts_iflsm reply{};
        return asq_lookup_reply_elm(&idx, 2, 4, tag, &reply);
    }
};

TEST_F(ReplyLookupTest, TaggedQueuedElementIsValidatedAndReturned) {
    asq_elm *elm = queued(0, 42);
    validate_cb_fn = valid_hook;
    EXPECT_EQ(lookup(42, tag_of(stored_key(elm))), elm);
    EXPECT_THAT(rec::journal_matching("validate"), ElementsAre(fmt("validate(42, 2, 4, %p)",
                                                                   static_cast<void *>(elm))));
    // Without a hook the check is skipped and the element is served as it is.
    validate_cb_fn = nullptr;
    EXPECT_EQ(lookup(42, tag_of(stored_key(elm))), elm);
}

TEST_F(ReplyLookupTest, StaleElementIsNotServedAndStaysQueued) {
    asq_elm *elm = queued(0, 42);
    elm->ifIndex = 8;
    validate_cb_fn = stale_hook;
    // Stale means not served for this reply only: the element stays in the queue, as the walk
    // below shows.
    EXPECT_EQ(lookup(42, tag_of(stored_key(elm))), nullptr);
    EXPECT_THAT(walk(), ElementsAre(elm));
    EXPECT_THAT(rec::traces_at(4).back(),
                "stale async request resp-ifl:42 ifIndex: 8 idx: 42 entry: " + ptr(elm));
}

TEST_F(ReplyLookupTest, NullTagFindsNothing) {
    queued(0, 42);
    // Tag 0 ends the lookup at once. It does not fall back to the group, although index 42 has an
    // element that would be found there.
    EXPECT_EQ(lookup(42, 0), nullptr);
    EXPECT_EQ(rec::traces_at(4).back(), "NULL elm returning");
}

TEST_F(ReplyLookupTest, GoneElementFallsBackToTheFirstOfItsGroup) {
    asq_elm *gone = queued(0, 42);
    asq_elm *first = queued(0, 42);
    asq_elm *second = queued(0, 42);
    // Sorts before the whole group of 42, so a fallback that took the first element of the tree
    // would return this one.
    queued(0, 41);
    first->ifIndex = 77;
    // Saved while the element is still alive; after the free below, the tag is all that a late
    // reply has left.
    const uint32_t tag = tag_of(stored_key(gone));
    asq_remove(gone);
    lmld_free(gone, 1);  // the reply must not read freed memory

    EXPECT_EQ(lookup(42, tag), first);
    EXPECT_EQ(rec::traces_at(4).back(),
              fmt("elm: %p entry missing in patricia tree using asq: %p ifIndex:77, idx: 42",
                  reinterpret_cast<void *>(uintptr_t{tag}), static_cast<void *>(first)));
    EXPECT_THAT(group(0, 42), ElementsAre(first, second));

    // An element found by the fallback goes through the hook as well, so a stale one is refused
    // just like one found by its tag.
    validate_cb_fn = stale_hook;
    EXPECT_EQ(lookup(42, tag), nullptr);
    EXPECT_EQ(rec::traces_at(4).back(),
              "stale async request resp-ifl:42 ifIndex: 77 idx: 42 entry: " + ptr(first));
}

TEST_F(ReplyLookupTest, NothingQueuedForTheIndexFindsNothing) {
    queued(0, 41);
    queued(1, 42);  // same index, other kind
    EXPECT_EQ(lookup(42, 12345), nullptr);
    EXPECT_EQ(rec::traces_at(4).back(),
              fmt("elm: %p entry missing in patricia tree using asq: %p ifIndex:0, idx: 42",
                  reinterpret_cast<void *>(uintptr_t{12345}), static_cast<void *>(nullptr)));
}

TEST_F(ReplyLookupTest, TagNeverIssuedFallsBackToTheGroup) {
    asq_elm *elm = queued(0, 42);
    // The fallback needs only the index: the tag does not have to have named an element at some
    // time.
    EXPECT_EQ(lookup(42, 0xfffffff0u), elm);
}

}  // namespace

namespace {

TEST_F(QueueTest, QueueUsedBeforeStartUpSetsUpItsKeyTreeOnFirstUse) {
    // A fresh state has no key tree ready, which puts the queue back to the moment before
    // start-up.
    tarvo::g_state = tarvo::LibState{};
    asq_elm *elm = make(0, 3);
    // This search comes before any element is added, so it has to set the tree up itself. It then
    // finds an empty group and answers 1, and the update below uses the same tree.
    EXPECT_EQ(asq_check_requests(elm, 40), 1);
    EXPECT_TRUE(tarvo::g_state.tree_ready);
    EXPECT_EQ(asq_update(elm), elm);
    EXPECT_THAT(walk(), ElementsAre(elm));
}

}  // namespace

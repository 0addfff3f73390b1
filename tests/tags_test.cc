// Tags: fresh tags from the counter, a tag kept by its element, a record
// copied whole or holding stale bytes given one of its own, the counter's
// wrap, and the tag a request claims in its dedup test.

#include <cstring>
#include <set>

#include <gmock/gmock.h>

#include "queue_fixture.h"

using ::testing::ElementsAre;

namespace {

using rec::key_of;
using rec::stored_key;
using rec::tag_of;

class TagTest : public rec::QueueTest {};

TEST_F(TagTest, TagsAreNonZeroAndDistinctAcrossElements) {
    std::set<uint32_t> tags;
    for (int i = 0; i < 50; i++) {
        asq_elm *elm = make(0, 7);
        tags.insert(tag_of(key_of(elm)));
        asq_update(elm);
    }
    EXPECT_EQ(tags.size(), 50u);
    EXPECT_EQ(tags.count(0), 0u);
}

TEST_F(TagTest, CopyOfAQueuedElementGetsATagOfItsOwn) {
    asq_elm *orig = queued(0, 5);
    asq_elm *copy = rec::new_elm();
    std::memcpy(copy, orig, sizeof *copy);
    EXPECT_EQ(asq_update(copy), copy);
    EXPECT_EQ(tarvo::g_state.asq_count, 2);
    std::vector<uint8_t> a = stored_key(orig), b = stored_key(copy);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 5, b.begin()));
    EXPECT_NE(tag_of(a), tag_of(b));
    EXPECT_EQ(asq_lookup(a.data()), orig);
    EXPECT_EQ(asq_lookup(b.data()), copy);
    EXPECT_THAT(group(0, 5), ElementsAre(orig, copy));
}

TEST_F(TagTest, TagStaysWithItsElementWhileOthersAreIssuedTags) {
    asq_elm *a = make(0, 7);
    asq_elm *b = make(0, 7);
    std::vector<uint8_t> first = key_of(a);
    key_of(b);
    EXPECT_EQ(key_of(a), first);
    EXPECT_EQ(asq_update(a), a);
    EXPECT_EQ(stored_key(a), first);
    lmld_free(b, 1);
}

TEST_F(TagTest, FreshTagsSkipATagThatARecordBroughtAlong) {
    // A record whose key bytes hold a tag the counter has not reached keeps
    // it; the counter then steps over it instead of issuing it twice.
    asq_elm *stale = make(0, 7);
    asq_elm *probe = make(0, 7);
    const uint32_t ahead = tag_of(key_of(probe)) + 30;  // among the counter's next tags
    lmld_free(probe, 1);
    asq_form_key_from_index(stale->asq_key, 0, 7, ahead);
    EXPECT_EQ(asq_update(stale), stale);
    EXPECT_EQ(tag_of(stored_key(stale)), ahead);
    std::set<uint32_t> tags;
    for (int i = 0; i < 60; i++) {
        asq_elm *elm = make(0, 7);
        const std::vector<uint8_t> sent = key_of(elm);  // as a request forms it
        EXPECT_EQ(asq_update(elm), elm);
        EXPECT_EQ(stored_key(elm), sent);
        tags.insert(tag_of(sent));
    }
    EXPECT_EQ(tags.count(ahead), 0u);
    EXPECT_EQ(tags.size(), 60u);
    EXPECT_EQ(tarvo::g_state.asq_count, 61);
}

TEST_F(TagTest, AfterTheTagCounterWrapsTagsInUseInTheGroupAreSkipped) {
    asq_elm *one = queued(0, 7);  // tags 1 and 2, still queued when the counter comes round
    asq_elm *two = queued(0, 7);
    ASSERT_EQ(tag_of(stored_key(one)), 1u);
    ASSERT_EQ(tag_of(stored_key(two)), 2u);
    tarvo::g_state.tag_next = 0xfffffffeu;
    asq_elm *last = queued(0, 7);
    asq_elm *after_last = queued(0, 7);
    asq_elm *other_group = queued(0, 8);  // 1 is free in its own group
    asq_elm *wrapped = queued(0, 7);      // 1 and 2 are taken in this one
    EXPECT_EQ(tag_of(stored_key(last)), 0xfffffffeu);
    EXPECT_EQ(tag_of(stored_key(after_last)), 0xffffffffu);
    EXPECT_EQ(tag_of(stored_key(other_group)), 1u);
    EXPECT_EQ(tag_of(stored_key(wrapped)), 3u);
    EXPECT_EQ(tarvo::g_state.asq_count, 6);
}

TEST_F(TagTest, IndexChangedAfterTheDedupTestQueuesUnderTheNewIndex) {
    asq_elm *elm = make(ASQ_KIND_IFL, 5);
    EXPECT_EQ(asq_check_requests(elm, ASQ_IFGROUP_PREFIX_BITS), 1);
    const uint32_t tag = tq_key_tag(elm->asq_key);
    ASSERT_NE(tag, 0u);
    elm->idx = 6;
    EXPECT_EQ(asq_update(elm), elm);
    uint8_t key[ASQ_KEY_LEN];
    asq_form_key_from_index(key, ASQ_KIND_IFL, 6, tag);
    EXPECT_EQ(asq_lookup(key), elm);
    EXPECT_EQ(tarvo::g_state.asq_count, 1);
}

TEST_F(TagTest, CopyOfAQueuedElementGetsItsOwnTagInTheDedupTest) {
    asq_elm *orig = queued(ASQ_KIND_IFD, 9);
    asq_elm *copy = rec::new_elm();
    std::memcpy(copy, orig, sizeof *copy);
    EXPECT_EQ(asq_check_requests(copy, ASQ_IFGROUP_PREFIX_BITS), 1);
    EXPECT_NE(tq_key_tag(copy->asq_key), tq_key_tag(orig->asq_key));
    EXPECT_EQ(asq_update(copy), copy);
    EXPECT_EQ(tarvo::g_state.asq_count, 2);
}

TEST_F(TagTest, QueuedElementKeepsItsTagWhenACopyHoldsItUnderTheNewIndex) {
    asq_elm *orig = queued(ASQ_KIND_IFL, 5);
    const uint32_t tag = tq_key_tag(orig->asq_key);
    asq_elm *copy = rec::new_elm();
    std::memcpy(copy, orig, sizeof *copy);
    copy->idx = 6;
    ASSERT_EQ(asq_update(copy), copy);
    ASSERT_EQ(tq_key_tag(copy->asq_key), tag);  // (kind 0, index 6, tag) is free: the copy keeps it

    orig->idx = 6;
    uint8_t stored[ASQ_KEY_LEN];
    std::memcpy(stored, orig->asq_key, sizeof stored);
    EXPECT_EQ(asq_check_requests(orig, ASQ_IFGROUP_PREFIX_BITS), 1);
    EXPECT_EQ(std::memcmp(orig->asq_key, stored, sizeof stored), 0);
    EXPECT_EQ(asq_lookup(stored), orig);
    EXPECT_EQ(tarvo::g_state.asq_count, 2);
}

}  // namespace

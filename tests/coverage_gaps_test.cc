// Behaviours that the other suites leave unexercised: the tags of records
// whose kind, index or bytes change around their queueing, and the stop on a
// failed copy allocation when waiting requests move to the next interface.

#include <cstring>

#include <gtest/gtest.h>

#include "recording_platform.h"

namespace {

using rec::PlatformTest;

class CoverageGapsTest : public PlatformTest {
protected:
    asq_elm *make(uint8_t kind, uint32_t idx) {
        asq_elm *elm = rec::new_elm();
        elm->ifd = kind;
        elm->idx = idx;
        return elm;
    }
    static uint32_t tag_of(const asq_elm *elm) { return tq_key_tag(elm->asq_key); }
    void TearDown() override {
        rec::free_queued_elements();
        PlatformTest::TearDown();
    }
};

// A request works its tag out in its dedup test; when the requester then
// changes the index before the element is queued, the element is queued
// under the new index with the same tag.
TEST_F(CoverageGapsTest, IndexChangedAfterTheDedupTestQueuesUnderTheNewIndex) {
    asq_elm *elm = make(ASQ_KIND_IFL, 5);
    EXPECT_EQ(asq_check_requests(elm, ASQ_IFGROUP_PREFIX_BITS), 1);
    const uint32_t tag = tag_of(elm);
    ASSERT_NE(tag, 0u);
    elm->idx = 6;
    EXPECT_EQ(asq_update(elm), elm);
    uint8_t key[ASQ_KEY_LEN];
    asq_form_key_from_index(key, ASQ_KIND_IFL, 6, tag);
    EXPECT_EQ(asq_lookup(key), elm);
    EXPECT_EQ(tarvo::g_state.asq_count, 1);
}

// A record copied whole from a queued element carries the original's tag;
// the dedup test gives the copy a tag of its own, so the two never share a
// key.
TEST_F(CoverageGapsTest, CopyOfAQueuedElementGetsItsOwnTagInTheDedupTest) {
    asq_elm *orig = make(ASQ_KIND_IFD, 9);
    asq_update(orig);
    asq_elm *copy = rec::new_elm();
    std::memcpy(copy, orig, sizeof *copy);
    EXPECT_EQ(asq_check_requests(copy, ASQ_IFGROUP_PREFIX_BITS), 1);
    EXPECT_NE(tag_of(copy), tag_of(orig));
    EXPECT_EQ(asq_update(copy), copy);
    EXPECT_EQ(tarvo::g_state.asq_count, 2);
}

// A queued element whose index the requester changed keeps its stored key
// and tag, even when a copy of it was queued meanwhile under the new index
// with that same tag.
TEST_F(CoverageGapsTest, QueuedElementKeepsItsTagWhenACopyHoldsItUnderTheNewIndex) {
    asq_elm *orig = make(ASQ_KIND_IFL, 5);
    asq_update(orig);
    const uint32_t tag = tag_of(orig);
    asq_elm *copy = rec::new_elm();
    std::memcpy(copy, orig, sizeof *copy);
    copy->idx = 6;
    ASSERT_EQ(asq_update(copy), copy);
    ASSERT_EQ(tag_of(copy), tag);  // (kind 0, index 6, tag) is free: the copy keeps it

    orig->idx = 6;
    uint8_t stored[ASQ_KEY_LEN];
    std::memcpy(stored, orig->asq_key, sizeof stored);
    EXPECT_EQ(asq_check_requests(orig, ASQ_IFGROUP_PREFIX_BITS), 1);
    EXPECT_EQ(std::memcmp(orig->asq_key, stored, sizeof stored), 0);
    EXPECT_EQ(asq_lookup(stored), orig);
    EXPECT_EQ(tarvo::g_state.asq_count, 2);
}

int32_t ignore_update(asq_elm *, asq_elm *, asq_elm *) { return 0; }

using CoverageGapsDeathTest = CoverageGapsTest;

// Moving a waiting request to the next interface needs a copy of its record;
// when the daemon's allocator has none, the process stops with the assertion
// message, naming the check, the library's source and the function.
TEST_F(CoverageGapsDeathTest, FailedCopyAllocationStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asq_elm *cur = make(ASQ_KIND_IFL, 5);
    asq_elm *waiting = make(ASQ_KIND_IFL, 5);
    asq_update(cur);
    asq_update(waiting);
    asq_elm *next_req = rec::new_elm();
    next_req->wantsflag = ASQ_WANTS_FETCH_OUTSTANDING;
    next_req->ifIndex = 42;
    p.fail_mallocs = 1;
    EXPECT_DEATH(async_stats_pending_queue_update(cur, next_req, sizeof(asq_elm), 42, 6, 0, 0,
                                                  ignore_update),
                 "src/varno/lib/libtarvo/async_stats:[0-9]+: async_stats_pending_queue_update: "
                 "Assertion `new_tmp_asq != NULL' failed\\.");
    lmld_free(next_req, 1);
}

}  // namespace

// The key tree over the shapes of groups the queue makes, each against a
// std::map of the same keys and in three memory states: a table that grows,
// a table that may not grow past its first size (every growth refused), and
// no table at all (every place held by other trees). Groups of one, one
// group of thousands, tags out of order and falling; whole walks and prefix
// walks of 0, 8, 36, 40 and 72 bits from members' keys and from absent keys;
// deletes from the middle of a group while a walk holds the next node; a
// refused add that leaves its record exactly as it was. Then the table at
// exactly its first size, and the places handed between set-ups of several
// roots.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "group_table.h"
#include "keytree_crowd.h"
#include "keytree_record.h"
#include "keytree_starve.h"

namespace keytree_test {
namespace {

constexpr uint16_t kWalkPrefixes[] = {0, 8, 36, 40, 72};
constexpr uint16_t kGroupPrefix = 40;

enum class Memory { kGrowing,
                    kFirstSizeOnly,
                    kNoTable };
enum class Tags { kRising,
                  kFalling,
                  kShuffled };

struct Shape {
    const char *name;
    uint32_t groups;
    uint32_t members;
    Tags tags;
};

const Shape kShapes[] = {
    {"groups of one", 3000, 1, Tags::kRising},
    {"one group of thousands", 1, 4000, Tags::kRising},
    {"tags out of order", 24, 150, Tags::kShuffled},
    {"tags falling", 6, 400, Tags::kFalling},
};

// Group g's kind and index: kinds alternate, indexes spread, so groups share
// prefixes of 0 and 8 bits and some share 36.
Key key_of_group(uint32_t g, uint32_t tag) {
    return make_key(static_cast<uint8_t>(g % 2), 0x01000000u + (g / 2) * 0x11u, tag);
}

class KeytreeGroups : public ::testing::TestWithParam<Memory> {
protected:
    void SetUp() override {
        if (GetParam() == Memory::kNoTable)
            crowd_ = std::make_unique<Crowd>();
        if (GetParam() == Memory::kFirstSizeOnly)
            starve_.set(true);
        ASSERT_EQ(patricia_root_init(tree_, 0, kKeyBytes, 0), tree_);
        ASSERT_EQ(keytree::table_of(tree_) == nullptr, GetParam() == Memory::kNoTable);
    }
    void TearDown() override {
        for (auto &[key, rec] : ref_)
            EXPECT_NE(patricia_delete(tree_, &rec->node), 0);
    }

    void add(Record *r, const Key &k) {
        std::memcpy(r->key, k.data(), kKeyBytes);
        std::memset(&r->node, 0xA5, sizeof r->node);  // linkage words hold garbage
        ASSERT_NE(patricia_add(tree_, &r->node), 0);
        ref_[k] = r;
    }

    // Fills the tree with shape's groups, members added round the groups.
    void fill(const Shape &s) {
        records_ = std::vector<Record>(size_t{s.groups} * s.members);
        std::vector<uint32_t> order(s.members);
        std::iota(order.begin(), order.end(), 1u);
        if (s.tags == Tags::kFalling)
            std::reverse(order.begin(), order.end());
        if (s.tags == Tags::kShuffled)
            std::shuffle(order.begin(), order.end(), rng_);
        size_t r = 0;
        for (uint32_t m = 0; m < s.members; ++m) {
            for (uint32_t g = 0; g < s.groups; ++g)
                add(&records_[r++], key_of_group(g, order[m] * 7u));
        }
    }

    // The walk from key at prefix bits, as the reference has it.
    std::vector<patnode *> ref_walk(const Key &key, unsigned bits) const {
        std::vector<patnode *> out;
        for (const auto &[k, rec] : ref_) {
            if (ref_prefix_equal(k, key, bits))
                out.push_back(&rec->node);
        }
        return out;
    }
    std::vector<patnode *> tree_walk(const Key &key, uint16_t bits) {
        std::vector<patnode *> out;
        for (patnode *n = patricia_subtree_match(tree_, bits, key.data()); n != nullptr && out.size() <= ref_.size();
             n = patricia_subtree_next(tree_, n, bits))
            out.push_back(n);
        return out;
    }

    // Lookups, the whole walk, and prefix walks from members' keys and from
    // absent keys agree with the reference; the tree checks clean.
    void compare() {
        ASSERT_EQ(patricia_check(tree_), PATRICIA_FAULT_NONE);
        std::vector<patnode *> whole;
        for (patnode *n = patricia_find_next(tree_, nullptr); n != nullptr && whole.size() <= ref_.size();
             n = patricia_find_next(tree_, n))
            whole.push_back(n);
        ASSERT_EQ(whole, ref_walk(Key{}, 0));
        std::vector<Key> probes;
        for (const auto &[k, rec] : ref_) {
            ASSERT_EQ(patricia_lookup(tree_, k.data()), &rec->node);
            if (probes.size() < 40 && rng_() % std::max<size_t>(1, ref_.size() / 40) == 0)
                probes.push_back(k);
        }
        probes.push_back(key_of_group(1, 3));     // a tag between members
        probes.push_back(key_of_group(5000, 7));  // an absent group
        probes.push_back(make_key(0, 0x00FFFFFFu, 0));
        for (const Key &p : probes) {
            if (!ref_.contains(p)) {
                ASSERT_EQ(patricia_lookup(tree_, p.data()), nullptr);
            }
            for (uint16_t bits : kWalkPrefixes)
                ASSERT_EQ(tree_walk(p, bits), ref_walk(p, bits)) << "prefix " << bits;
        }
        if (keytree::table_of(tree_) != nullptr) {
            std::vector<patnode *> seen;
            ASSERT_EQ(patricia_visit_unordered(
                          tree_, 0, [](patnode *n, void *v) {
                              static_cast<std::vector<patnode *> *>(v)->push_back(n);
                              return 0;
                          },
                          &seen),
                      0);
            std::sort(seen.begin(), seen.end());
            std::sort(whole.begin(), whole.end());
            ASSERT_EQ(seen, whole);
        }
    }

    // Walks each of a few groups holding the next node, deleting the
    // current one every other step and, every third step, a member further
    // on in the middle of the group: the walk meets exactly the members not
    // deleted ahead of it.
    void delete_during_group_walks() {
        std::vector<Key> firsts;
        for (const auto &[k, rec] : ref_) {
            if (firsts.empty() || !ref_prefix_equal(firsts.back(), k, kGroupPrefix))
                firsts.push_back(k);
        }
        for (size_t g = 0; g < firsts.size(); g += std::max<size_t>(1, firsts.size() / 5)) {
            std::vector<patnode *> want = ref_walk(firsts[g], kGroupPrefix);
            std::set<patnode *> gone_ahead;
            std::vector<patnode *> met;
            size_t step = 0;
            for (patnode *n = patricia_subtree_match(tree_, kGroupPrefix, firsts[g].data()); n != nullptr; ++step) {
                met.push_back(n);
                patnode *next = patricia_subtree_next(tree_, n, kGroupPrefix);
                if (step % 3 == 0 && next != nullptr) {
                    // the member two after next, when the group has it
                    auto it = ref_.find(key_of(next));
                    for (int k = 0; k < 2 && it != ref_.end(); ++k)
                        ++it;
                    if (it != ref_.end() && ref_prefix_equal(it->first, firsts[g], kGroupPrefix)) {
                        ASSERT_NE(patricia_delete(tree_, &it->second->node), 0);
                        gone_ahead.insert(&it->second->node);
                        ref_.erase(it);
                    }
                }
                if (step % 2 == 0) {
                    ASSERT_NE(patricia_delete(tree_, n), 0);
                    ref_.erase(key_of(n));
                }
                n = next;
            }
            std::erase_if(want, [&](patnode *x) { return gone_ahead.contains(x); });
            ASSERT_EQ(met, want);
        }
    }

    std::unique_ptr<Crowd> crowd_;
    Starve starve_;
    std::mt19937 rng_{31};
    patroot root_{};
    patroot *tree_ = &root_;
    std::vector<Record> records_;
    std::map<Key, Record *> ref_;
};

TEST_P(KeytreeGroups, EveryShapeAgreesWithAnOrderedMap) {
    for (const Shape &s : kShapes) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(patricia_root_init(tree_, 0, kKeyBytes, 0), tree_);
        ref_.clear();
        fill(s);
        compare();
        delete_during_group_walks();
        compare();
        // Refused adds leave their records exactly as they were: a copy of a
        // member under its key, and a member handed in again.
        const Record &member = *ref_.begin()->second;
        Record copy = member;
        std::memset(&copy.node, 0x3C, sizeof copy.node);
        const Record copy_before = copy;
        EXPECT_EQ(patricia_add(tree_, &copy.node), 0);
        EXPECT_EQ(std::memcmp(&copy, &copy_before, sizeof copy), 0);
        Record *in = ref_.rbegin()->second;
        const Record in_before = *in;
        EXPECT_EQ(patricia_add(tree_, &in->node), 0);
        EXPECT_EQ(std::memcmp(in, &in_before, sizeof *in), 0);
        compare();
        for (auto &[k, rec] : ref_)
            ASSERT_NE(patricia_delete(tree_, &rec->node), 0);
        ref_.clear();
        EXPECT_EQ(patricia_find_next(tree_, nullptr), nullptr);
    }
}

// A table at exactly its first size (as many groups as buckets, no growth
// yet), then more groups with every growth refused: every call stays right,
// the chains just grow longer, and a refused table does not ask again on
// every add that forms a group.
TEST_P(KeytreeGroups, TableAtExactlyItsFirstSize) {
    if (GetParam() == Memory::kNoTable)
        GTEST_SKIP() << "no table";
    // Storage no other test sets up: its place starts at the first size.
    static patroot first_size_root;
    tree_ = &first_size_root;
    ASSERT_EQ(patricia_root_init(tree_, 0, kKeyBytes, 0), tree_);
    const uint32_t first = keytree::kInitialBuckets;
    constexpr uint32_t kMore = 200;
    records_ = std::vector<Record>(first + kMore);
    for (uint32_t g = 0; g < first; ++g)
        add(&records_[g], key_of_group(g, 1));
    const keytree::GroupTable *t = keytree::table_of(tree_);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mask + 1, first);
    EXPECT_EQ(t->groups, first);
    compare();
    starve_.set(true);
    const size_t refused = g_refused;
    for (uint32_t g = first; g < first + kMore; ++g)
        add(&records_[g], key_of_group(g, 1));
    EXPECT_EQ(t->mask + 1, first);
    EXPECT_EQ(g_refused - refused, 1u);  // one refused growth; the next try waits for twice the groups
    compare();
}

INSTANTIATE_TEST_SUITE_P(Memory, KeytreeGroups,
                         ::testing::Values(Memory::kGrowing, Memory::kFirstSizeOnly, Memory::kNoTable),
                         [](const ::testing::TestParamInfo<Memory> &i) {
                             return i.param == Memory::kGrowing         ? "Growing"
                                    : i.param == Memory::kFirstSizeOnly ? "FirstSizeOnly"
                                                                        : "NoTable";
                         });

// Places handed between set-ups of several roots: while every place serves a
// tree that holds nodes, a new set-up gets none; one of those trees emptied,
// the next set-up takes its place, and the emptied tree goes on without a
// table (more nodes, walks, its check) while the new one has it. A root
// storage set up again takes its own place back, grown buckets and all.
TEST(KeytreePlaces, HandedBetweenSetUpsOfSeveralRoots) {
    Crowd crowd;
    patroot late{};
    ASSERT_EQ(patricia_root_init(&late, 0, kKeyBytes, 0), &late);
    EXPECT_EQ(keytree::table_of(&late), nullptr);

    ASSERT_NE(patricia_delete(&crowd.roots[3], &crowd.records[3].node), 0);
    patroot taker{};
    ASSERT_EQ(patricia_root_init(&taker, 0, kKeyBytes, 0), &taker);
    ASSERT_NE(keytree::table_of(&taker), nullptr);
    EXPECT_EQ(keytree::table_of(&crowd.roots[3]), nullptr);

    std::vector<Record> recs(6000);
    for (uint32_t i = 0; i < recs.size(); ++i) {
        const Key k = make_key(0, 1 + i / 3, i);
        std::memcpy(recs[i].key, k.data(), kKeyBytes);
        ASSERT_NE(patricia_add(i % 2 == 0 ? &crowd.roots[3] : &taker, &recs[i].node), 0);
    }
    ASSERT_NE(patricia_add(&crowd.roots[3], &crowd.records[3].node), 0);
    for (patroot *r : {&crowd.roots[3], &taker}) {
        EXPECT_EQ(patricia_check(r), PATRICIA_FAULT_NONE);
        size_t n = 0;
        Key last{};
        for (patnode *x = patricia_find_next(r, nullptr); x != nullptr; x = patricia_find_next(r, x), ++n) {
            EXPECT_TRUE(n == 0 || key_of(x) > last);
            last = key_of(x);
        }
        EXPECT_EQ(n, r == &taker ? 3000u : 3001u);
    }
    for (uint32_t i = 0; i < recs.size(); ++i) {
        patroot *r = i % 2 == 0 ? &crowd.roots[3] : &taker;
        EXPECT_EQ(patricia_lookup(r, recs[i].key), &recs[i].node);
        ASSERT_NE(patricia_delete(r, &recs[i].node), 0);
    }
    const keytree::GroupTable *had = keytree::table_of(&taker);
    const uint32_t grown = had->mask;
    EXPECT_GT(grown + 1, keytree::kInitialBuckets);
    // Emptied, taker's place is the only one a new set-up may take, and the
    // new tree starts at the first size: taker's grown buckets go.
    patroot third{};
    ASSERT_EQ(patricia_root_init(&third, 0, kKeyBytes, 0), &third);
    ASSERT_EQ(keytree::table_of(&third), had);
    EXPECT_EQ(had->mask + 1, keytree::kInitialBuckets);
    EXPECT_EQ(keytree::table_of(&taker), nullptr);
    Record one{};
    std::memcpy(one.key, recs[0].key, kKeyBytes);
    ASSERT_NE(patricia_add(&third, &one.node), 0);  // holds a node: taker cannot take it back
    const uint32_t first_size = had->mask;
    ASSERT_EQ(patricia_root_init(&taker, 0, kKeyBytes, 0), &taker);
    EXPECT_EQ(keytree::table_of(&taker), nullptr);
    EXPECT_EQ(keytree::table_of(&third), had);
    EXPECT_EQ(had->mask, first_size);
    EXPECT_EQ(patricia_find_next(&taker, nullptr), nullptr);
    EXPECT_EQ(patricia_lookup(&third, one.key), &one.node);
    EXPECT_NE(patricia_delete(&third, &one.node), 0);
    // A root storage set up again takes its own place back, buckets and all.
    ASSERT_EQ(patricia_root_init(&third, 0, kKeyBytes, 0), &third);
    EXPECT_EQ(keytree::table_of(&third), had);
}

}  // namespace
}  // namespace keytree_test

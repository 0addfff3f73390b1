// Randomized check of the key tree against a std::map holding the same keys:
// adds (with refused duplicates), deletes (with refused strays), lookups,
// whole and prefix walks, and deletions during walks, over several seeds; and
// after every operation the first key of a random (kind, index) group, the
// search that the tree answers from its group table. A narrow index range
// keeps groups large (forming, growing and emptying them); a wide one makes
// thousands of small groups, so the table grows; indexes far apart by a
// power of two crowd the table's chains until it spreads them. After every
// add and delete the tree's own consistency check runs, so a broken ring,
// group tree, chain or count fails at the operation that broke it. A starved
// mix refuses the tree's table growth (and the scratch of a sorted settle),
// so its chains grow long and its settles go one group at a time, and the
// tree goes on regardless.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "keytree_record.h"
#include "keytree_starve.h"

namespace keytree_test {
namespace {

constexpr uint32_t kGroupBits = 40;  // kind and index
constexpr size_t kTagCount = 48;
constexpr int kOpsPerSeed = 25000;
constexpr int kPhaseOps = 2500;
constexpr int kReinitOps = 9000;  // the root storage is set up again this often
constexpr unsigned kWalkDeleteOdds = 8;
constexpr uint16_t kPrefixes[] = {0, 3, 8, 37, 40, 43, 71, 72, 200};

patroot g_starved_root{};
constexpr size_t kStarvedFill = 2500;  // adds before a starved mix's random operations

// A seed, the index range (a narrow one gives several records per (kind,
// index) group), the number of records and the distance between indexes.
struct Mix {
    uint32_t seed;
    uint32_t index_range;
    size_t pool;
    uint32_t index_stride = 1;
    bool starved = false;  // the tree's table growth fails
};

class KeytreeRandom : public ::testing::TestWithParam<Mix> {
protected:
    void SetUp() override {
        starve_.set(GetParam().starved);
        rng_.seed(GetParam().seed);
        index_range_ = GetParam().index_range;
        pool_.resize(GetParam().pool);
        ASSERT_EQ(patricia_root_init(&root_, 0, kKeyBytes, 0), &root_);
        tags_ = {0, 0xFFFFFFFFu};
        while (tags_.size() < kTagCount)
            tags_.push_back(static_cast<uint32_t>(rng_()));
        for (auto &r : pool_)
            free_.push_back(&r);
    }

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    Key random_key() {
        return make_key(static_cast<uint8_t>(pick(2)), static_cast<uint32_t>(pick(index_range_)) * GetParam().index_stride,
                        tags_[pick(tags_.size())]);
    }

    static void write_key(Record *r, const Key &k) { std::memcpy(r->key, k.data(), kKeyBytes); }

    Record *take_free() {
        const size_t i = pick(free_.size());
        Record *r = free_[i];
        free_[i] = free_.back();
        free_.pop_back();
        return r;
    }

    Record *random_live() { return ref_.empty() ? nullptr : live_[pick(live_.size())]; }

    void forget_live(Record *r) {
        ref_.erase(key_of(&r->node));
        live_.erase(std::find(live_.begin(), live_.end(), r));
        free_.push_back(r);
    }

    // Fills a free record's linkage with garbage or with a live record's words.
    void scribble(Record *r) {
        if (pick(2) == 0)
            std::memset(&r->node, 0xA5, sizeof r->node);
        else if (Record *other = random_live())
            std::memcpy(r, other, sizeof *r);
    }

    void add_fresh() {
        Record *r = take_free();
        scribble(r);
        const Key k = random_key();
        write_key(r, k);
        const bool expect = !ref_.contains(k);
        ASSERT_EQ(patricia_add(&root_, &r->node) != 0, expect);
        ASSERT_EQ(patricia_check(&root_), 0) << "after an add";
        if (expect) {
            ref_[k] = r;
            live_.push_back(r);
        } else {
            free_.push_back(r);
        }
    }

    void add_duplicates() {
        Record *live = random_live();
        if (live == nullptr)
            return;
        ASSERT_EQ(patricia_add(&root_, &live->node), 0) << "same node twice";
        Record *copy = take_free();
        std::memcpy(copy, live, sizeof *copy);
        ASSERT_EQ(patricia_add(&root_, &copy->node), 0) << "equal key, other node";
        ASSERT_EQ(patricia_check(&root_), 0) << "after a refused add";
        free_.push_back(copy);
        ASSERT_EQ(patricia_lookup(&root_, live->key), &live->node);
    }

    void delete_live() {
        if (Record *r = random_live()) {
            ASSERT_NE(patricia_delete(&root_, &r->node), 0);
            ASSERT_EQ(patricia_check(&root_), 0) << "after a delete";
            forget_live(r);
        }
    }

    // A record not in the tree, possibly carrying a live key and live linkage.
    void delete_stray() {
        Record *r = take_free();
        scribble(r);
        if (pick(2) == 0)
            write_key(r, random_key());
        ASSERT_EQ(patricia_delete(&root_, &r->node), 0);
        ASSERT_EQ(patricia_check(&root_), 0) << "after a refused delete";
        free_.push_back(r);
    }

    void lookup() {
        const Key k = random_key();
        const auto it = ref_.find(k);
        ASSERT_EQ(patricia_lookup(&root_, k.data()), it == ref_.end() ? nullptr : &it->second->node);
    }

    // The first key of a random group (or of a live key's group), and the
    // exact lookup of a key in it.
    void check_group() {
        Key k = (pick(2) == 0 && !ref_.empty()) ? key_of(&random_live()->node) : random_key();
        const auto exact = ref_.find(k);
        ASSERT_EQ(patricia_lookup(&root_, k.data()), exact == ref_.end() ? nullptr : &exact->second->node);
        std::fill(k.begin() + kGroupBits / 8, k.end(), uint8_t{0});
        const auto first = ref_.lower_bound(k);
        const bool in_group = first != ref_.end() && ref_prefix_equal(first->first, k, kGroupBits);
        std::fill(k.begin() + kGroupBits / 8, k.end(), uint8_t{0x5A});  // the search ignores the tail
        ASSERT_EQ(patricia_subtree_match(&root_, kGroupBits, k.data()), in_group ? &first->second->node : nullptr);
    }

    // Steps from a random live node and from the node before it in key order,
    // whole and within a random prefix, against the map's neighbours: run
    // after every operation, so each add, delete and set-up is followed by a
    // check of the order around some node.
    void check_steps() {
        const auto first = ref_.begin();
        ASSERT_EQ(patricia_find_next(&root_, nullptr), first == ref_.end() ? nullptr : &first->second->node);
        if (ref_.empty())
            return;
        auto it = ref_.find(key_of(&random_live()->node));
        ASSERT_NE(it, ref_.end());
        if (it != ref_.begin() && pick(2) == 0)
            --it;
        const auto next = std::next(it);
        patnode *n = &it->second->node;
        ASSERT_EQ(patricia_find_next(&root_, n), next == ref_.end() ? nullptr : &next->second->node);
        const uint16_t bits = kPrefixes[pick(std::size(kPrefixes))];
        const bool shares = next != ref_.end() && ref_prefix_equal(next->first, it->first, bits);
        ASSERT_EQ(patricia_subtree_next(&root_, n, bits), shares ? &next->second->node : nullptr);
    }

    std::vector<Record *> ref_matches(const Key &k, unsigned bits) const {
        std::vector<Record *> out;
        for (const auto &[key, rec] : ref_)
            if (ref_prefix_equal(key, k, bits))
                out.push_back(rec);
        return out;
    }

    patnode *next_of(patnode *n, bool whole, uint16_t bits) {
        return whole ? patricia_find_next(&root_, n) : patricia_subtree_next(&root_, n, bits);
    }

    // Walks the whole tree, or the keys sharing a prefix, deleting each visited
    // node with probability 1 in delete_odds (0: never). The next node is taken
    // before the delete, or after it from the deleted node's key.
    void walk(bool whole, unsigned delete_odds) {
        const Key k = (pick(2) == 0 && !ref_.empty()) ? key_of(&random_live()->node) : random_key();
        const uint16_t bits = pick(4) == 0 ? static_cast<uint16_t>(pick(kKeyBytes * 8 + 1))
                                           : kPrefixes[pick(std::size(kPrefixes))];
        const std::vector<Record *> expect = whole ? ref_matches(k, 0) : ref_matches(k, bits);
        std::vector<Record *> seen;
        patnode *n = whole ? patricia_find_next(&root_, nullptr) : patricia_subtree_match(&root_, bits, k.data());
        while (n != nullptr && seen.size() <= expect.size()) {
            seen.push_back(reinterpret_cast<Record *>(n));
            const bool del = delete_odds != 0 && pick(delete_odds) == 0;
            const bool step_first = pick(2) == 0;
            patnode *next = step_first ? next_of(n, whole, bits) : nullptr;
            if (del) {
                ASSERT_NE(patricia_delete(&root_, n), 0);
                ASSERT_EQ(patricia_check(&root_), 0) << "after a delete during a walk";
                forget_live(reinterpret_cast<Record *>(n));
            }
            n = step_first ? next : next_of(n, whole, bits);  // a deleted node steps from its key
        }
        ASSERT_EQ(seen, expect) << (whole ? "whole walk" : "prefix walk") << ", prefix " << bits;
    }

    // The mix alternates between growing and shrinking phases so the tree's
    // size sweeps between empty and most of the key space.
    void step(bool growing) {
        const size_t add_share = growing ? 45 : 12;
        const size_t op = pick(100);
        if (op < add_share)
            free_.empty() ? lookup() : add_fresh();
        else if (op < 57)
            delete_live();
        else if (op < 62)
            free_.empty() ? lookup() : add_duplicates();
        else if (op < 66)
            delete_stray();
        else if (op < 84)
            lookup();
        else if (op < 89)
            walk(true, 0);
        else if (op < 98)
            walk(false, 0);
        else
            walk(pick(8) == 0, kWalkDeleteOdds);
    }

    // Sets the same root storage up again: the tree is empty
    // and every record is free.
    void reinit() {
        ASSERT_EQ(patricia_root_init(&root_, 0, kKeyBytes, 0), &root_);
        ASSERT_EQ(patricia_check(&root_), 0) << "after a set-up";
        for (const auto &[key, rec] : ref_)
            ASSERT_EQ(patricia_lookup(&root_, key.data()), nullptr);
        ref_.clear();
        live_.clear();
        free_.clear();
        for (auto &r : pool_)
            free_.push_back(&r);
    }

    Starve starve_;
    std::mt19937 rng_;
    uint32_t index_range_ = 0;
    patroot own_root_{};
    // A starved mix sets up storage that no other test has used, so its
    // tables start small (a root storage set up again keeps its grown ones).
    patroot &root_ = GetParam().starved ? g_starved_root : own_root_;
    std::vector<Record> pool_;
    std::vector<uint32_t> tags_;
    std::vector<Record *> free_, live_;
    std::map<Key, Record *> ref_;
};

TEST_P(KeytreeRandom, MatchesOrderedMap) {
    // A starved tree first outgrows its tables' first sizes.
    for (size_t i = 0; GetParam().starved && i < kStarvedFill && !HasFatalFailure(); ++i)
        add_fresh();
    for (int i = 0; i < kOpsPerSeed; ++i) {
        if (i % kReinitOps == kReinitOps - 1)
            reinit();
        step(i / kPhaseOps % 2 == 0);
        if (!HasFatalFailure())
            check_group();
        if (!HasFatalFailure())
            check_steps();
        if (HasFatalFailure())
            FAIL() << "at operation " << i;
    }
    walk(true, 1);  // delete everything during one last walk
    EXPECT_TRUE(ref_.empty());
    EXPECT_EQ(patricia_find_next(&root_, nullptr), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, KeytreeRandom,
                         ::testing::Values(Mix{1u, 8, 512}, Mix{2u, 8, 512}, Mix{3u, 8, 512}, Mix{20240611u, 8, 512},
                                           Mix{0xC0FFEEu, 8, 512}, Mix{4u, 1u << 20, 4096},
                                           Mix{5u, 3000, 4096}, Mix{6u, 4096, 4096, 1u << 16},
                                           Mix{7u, 1u << 20, 4096, 1, true}, Mix{8u, 300, 4096, 1, true}));

}  // namespace
}  // namespace keytree_test

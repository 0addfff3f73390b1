// A large key tree against a std::map: many keys, lookups and prefix walks
// from members' own keys and from keys that are not in the tree, deletes,
// and the same root storage set up again (emptied, then filled anew); and
// two root storages that stay two trees.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "keytree_record.h"

namespace keytree_test {
namespace {

constexpr size_t kRecords = 20000;   // a tree some 15 branches deep
constexpr uint32_t kIndexes = 700;   // about 14 records per (kind, index) group
constexpr uint16_t kGroupBits = 40;  // kind and index
constexpr int kRounds = 3;           // set-ups of the same root storage
constexpr size_t kProbes = 3000;

struct LargeScene {
    std::mt19937 rng{77};
    patroot root{};
    std::vector<Record> recs = std::vector<Record>(kRecords);
    std::map<Key, Record *> ref;

    Key random_key() {
        return make_key(static_cast<uint8_t>(rng() & 1), static_cast<uint32_t>(rng() % kIndexes),
                        static_cast<uint32_t>(rng()));
    }

    // Adds every record under a fresh random key (refused duplicates are left
    // out of the reference).
    void fill() {
        for (Record &r : recs) {
            std::memset(&r.node, 0x5A, sizeof r.node);
            const Key k = random_key();
            std::memcpy(r.key, k.data(), kKeyBytes);
            const bool fresh = !ref.contains(k);
            ASSERT_EQ(patricia_add(&root, &r.node) != 0, fresh);
            if (fresh)
                ref[k] = &r;
        }
    }

    // The first reference key sharing k's first bits, or null.
    patnode *ref_first(const Key &k, unsigned bits) const {
        for (const auto &[key, rec] : ref) {
            bool same = true;
            for (unsigned i = 0; i < bits && same; ++i)
                same = ((key[i / 8] ^ k[i / 8]) & (0x80u >> (i % 8))) == 0;
            if (same)
                return &rec->node;
        }
        return nullptr;
    }

    // Every reference key is found; random other keys are not; a prefix walk
    // from a member's own key and from a random key starts where the
    // reference says.
    void check() {
        for (const auto &[key, rec] : ref)
            ASSERT_EQ(patricia_lookup(&root, key.data()), &rec->node);
        for (size_t i = 0; i < kProbes; ++i) {
            const Key k = random_key();
            const auto it = ref.find(k);
            ASSERT_EQ(patricia_lookup(&root, k.data()), it == ref.end() ? nullptr : &it->second->node);
        }
        std::vector<Key> keys;
        for (const auto &[key, rec] : ref)
            keys.push_back(key);
        for (size_t i = 0; i < kProbes / 30 && !keys.empty(); ++i) {
            const Key member = keys[rng() % keys.size()];
            const unsigned bits = i % 3 == 0 ? kGroupBits : static_cast<unsigned>(rng() % (kKeyBytes * 8 + 1));
            ASSERT_EQ(patricia_subtree_match(&root, static_cast<uint16_t>(bits), member.data()), ref_first(member, bits))
                << "member's key, prefix " << bits;
            const Key other = random_key();
            ASSERT_EQ(patricia_subtree_match(&root, kGroupBits, other.data()), ref_first(other, kGroupBits));
        }
    }

    // Deletes every other reference key.
    void delete_half() {
        bool odd = false;
        for (auto it = ref.begin(); it != ref.end();) {
            odd = !odd;
            if (!odd) {
                ++it;
                continue;
            }
            ASSERT_NE(patricia_delete(&root, &it->second->node), 0);
            it = ref.erase(it);
        }
    }
};

TEST(KeytreeSetUp, LargeTreeThroughAddsDeletesAndSetUpsOfTheSameRoot) {
    LargeScene s;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(patricia_root_init(&s.root, 0, kKeyBytes, 0), &s.root);
        for (const auto &[key, rec] : s.ref)
            ASSERT_EQ(patricia_lookup(&s.root, key.data()), nullptr) << "a set-up empties the tree";
        s.ref.clear();
        ASSERT_NO_FATAL_FAILURE(s.fill());
        ASSERT_NO_FATAL_FAILURE(s.check());
        ASSERT_NO_FATAL_FAILURE(s.delete_half());
        ASSERT_NO_FATAL_FAILURE(s.check());
    }
}

// Two trees set up in different root storages stay apart: a key added to one
// is not found in the other.
TEST(KeytreeSetUp, EachRootStorageIsATreeOfItsOwn) {
    patroot a{}, b{};
    ASSERT_EQ(patricia_root_init(&a, 0, kKeyBytes, 0), &a);
    ASSERT_EQ(patricia_root_init(&b, 0, kKeyBytes, 0), &b);
    Record ra{}, rb{};
    const Key k = make_key(0, 7, 9);
    std::memcpy(ra.key, k.data(), kKeyBytes);
    std::memcpy(rb.key, k.data(), kKeyBytes);
    ASSERT_NE(patricia_add(&a, &ra.node), 0);
    EXPECT_EQ(patricia_lookup(&b, k.data()), nullptr);
    ASSERT_NE(patricia_add(&b, &rb.node), 0);
    EXPECT_EQ(patricia_lookup(&a, k.data()), &ra.node);
    EXPECT_EQ(patricia_lookup(&b, k.data()), &rb.node);
    ASSERT_NE(patricia_delete(&a, &ra.node), 0);
    EXPECT_EQ(patricia_lookup(&a, k.data()), nullptr);
    EXPECT_EQ(patricia_lookup(&b, k.data()), &rb.node);
}

// Many trees at once, more than the tree keeps group tables for: every tree
// still answers lookups, group searches and deletes of its own keys only,
// before and after the trees set up first are set up again.
TEST(KeytreeSetUp, ManyTreesAtOnceKeepTheirOwnKeys) {
    constexpr size_t kTrees = 40;
    constexpr uint32_t kPerTree = 6;  // three groups of two keys
    std::vector<patroot> roots(kTrees);
    std::vector<Record> recs(kTrees * kPerTree);
    auto key_for = [](size_t tree, uint32_t i) { return make_key(0, static_cast<uint32_t>(tree * 4 + i / 2), i); };
    auto fill = [&](size_t t) {
        ASSERT_EQ(patricia_root_init(&roots[t], 0, kKeyBytes, 0), &roots[t]);
        for (uint32_t i = 0; i < kPerTree; ++i) {
            const Key k = key_for(t, i);
            std::memcpy(recs[t * kPerTree + i].key, k.data(), kKeyBytes);
            ASSERT_NE(patricia_add(&roots[t], &recs[t * kPerTree + i].node), 0);
        }
    };
    auto check = [&](size_t t) {
        for (uint32_t i = 0; i < kPerTree; ++i) {
            const Key k = key_for(t, i);
            ASSERT_EQ(patricia_lookup(&roots[t], k.data()), &recs[t * kPerTree + i].node) << "tree " << t;
            ASSERT_EQ(patricia_subtree_match(&roots[t], kGroupBits, k.data()), &recs[t * kPerTree + i / 2 * 2].node);
            ASSERT_EQ(patricia_lookup(&roots[(t + 1) % kTrees], k.data()), nullptr);
        }
    };
    for (size_t t = 0; t < kTrees; ++t)
        ASSERT_NO_FATAL_FAILURE(fill(t));
    for (size_t t = 0; t < kTrees; ++t)
        ASSERT_NO_FATAL_FAILURE(check(t));
    for (size_t t = 0; t < kTrees / 2; ++t)
        ASSERT_NO_FATAL_FAILURE(fill(t));
    for (size_t t = 0; t < kTrees; ++t) {
        ASSERT_NO_FATAL_FAILURE(check(t));
        // Empty the first group, then the whole tree.
        ASSERT_NE(patricia_delete(&roots[t], &recs[t * kPerTree].node), 0);
        ASSERT_EQ(patricia_subtree_match(&roots[t], kGroupBits, recs[t * kPerTree].key), &recs[t * kPerTree + 1].node);
        ASSERT_NE(patricia_delete(&roots[t], &recs[t * kPerTree + 1].node), 0);
        ASSERT_EQ(patricia_subtree_match(&roots[t], kGroupBits, recs[t * kPerTree].key), nullptr);
        for (uint32_t i = 2; i < kPerTree; ++i)
            ASSERT_NE(patricia_delete(&roots[t], &recs[t * kPerTree + i].node), 0);
        ASSERT_EQ(patricia_find_next(&roots[t], nullptr), nullptr);
    }
}

}  // namespace
}  // namespace keytree_test

// Direct checks of the key tree's edge cases: set-up errors, the empty tree, a
// one-key tree, prefix lengths at and past the ends, stray deletes, and a key
// placed at an offset past the node.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "keytree_record.h"

namespace keytree_test {
namespace {

constexpr uint16_t kKeyBits = kKeyBytes * 8;

Record make_record(const Key &k) {
    Record r;
    std::memset(&r.node, 0xA5, sizeof r.node);
    std::memcpy(r.key, k.data(), kKeyBytes);
    return r;
}

std::vector<patnode *> whole_walk(patroot *root) {
    std::vector<patnode *> out;
    for (patnode *n = patricia_find_next(root, nullptr); n != nullptr; n = patricia_find_next(root, n))
        out.push_back(n);
    return out;
}

TEST(KeytreeEdge, RootInitRejectsBadArguments) {
    patroot root;
    EXPECT_EQ(patricia_root_init(nullptr, 0, kKeyBytes, 0), nullptr);
    EXPECT_EQ(patricia_root_init(&root, 0, 0, 0), nullptr);
    EXPECT_EQ(patricia_root_init(&root, 0, 257, 0), nullptr);
    EXPECT_EQ(patricia_root_init(&root, 0, 256, 0), &root);
    EXPECT_EQ(patricia_root_init(&root, 0, kKeyBytes, 0), &root);
}

TEST(KeytreeEdge, EmptyTreeFindsNothing) {
    patroot root;
    ASSERT_NE(patricia_root_init(&root, 0, kKeyBytes, 0), nullptr);
    Record r = make_record(make_key(0, 1, 2));
    EXPECT_EQ(patricia_lookup(&root, r.key), nullptr);
    EXPECT_EQ(patricia_find_next(&root, nullptr), nullptr);
    EXPECT_EQ(patricia_subtree_match(&root, 0, r.key), nullptr);
    EXPECT_EQ(patricia_subtree_next(&root, &r.node, 40), nullptr);
    EXPECT_EQ(patricia_delete(&root, &r.node), 0);
    EXPECT_EQ(patricia_delete(&root, nullptr), 0);
    EXPECT_EQ(patricia_add(&root, nullptr), 0);
    EXPECT_EQ(patricia_add(nullptr, &r.node), 0);
}

TEST(KeytreeEdge, OneKeyTree) {
    patroot root;
    ASSERT_NE(patricia_root_init(&root, 0, kKeyBytes, 0), nullptr);
    Record r = make_record(make_key(1, 7, 0x80000001u));
    ASSERT_NE(patricia_add(&root, &r.node), 0);
    EXPECT_EQ(patricia_add(&root, &r.node), 0);
    EXPECT_EQ(patricia_lookup(&root, r.key), &r.node);
    EXPECT_EQ(whole_walk(&root), std::vector<patnode *>{&r.node});

    // A key differing only in the last bit matches up to 71 bits, not 72.
    const Key last_bit_off = make_key(1, 7, 0x80000000u);
    EXPECT_EQ(patricia_lookup(&root, last_bit_off.data()), nullptr);
    struct Case {
        uint16_t prefix;
        bool matches;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{40, true}, Case{71, true}, Case{72, false},
                         Case{uint16_t(kKeyBits + 1), false}, Case{0xFFFF, false}}) {
        EXPECT_EQ(patricia_subtree_match(&root, c.prefix, last_bit_off.data()), c.matches ? &r.node : nullptr)
            << "prefix " << c.prefix;
        EXPECT_EQ(patricia_subtree_match(&root, c.prefix, r.key), &r.node) << "prefix " << c.prefix;
        EXPECT_EQ(patricia_subtree_next(&root, &r.node, c.prefix), nullptr) << "prefix " << c.prefix;
    }
    ASSERT_NE(patricia_delete(&root, &r.node), 0);
    EXPECT_EQ(patricia_delete(&root, &r.node), 0);
    EXPECT_EQ(patricia_find_next(&root, nullptr), nullptr);
}

TEST(KeytreeEdge, PrefixZeroAndPastKeyEnd) {
    patroot root;
    ASSERT_NE(patricia_root_init(&root, 0, kKeyBytes, 0), nullptr);
    Record recs[] = {make_record(make_key(0, 2, 5)), make_record(make_key(0, 2, 9)), make_record(make_key(1, 0, 1))};
    for (Record &r : recs)
        ASSERT_NE(patricia_add(&root, &r.node), 0);

    // Prefix 0 walks everything in key order.
    std::vector<patnode *> all;
    for (patnode *n = patricia_subtree_match(&root, 0, recs[2].key); n; n = patricia_subtree_next(&root, n, 0))
        all.push_back(n);
    EXPECT_EQ(all, (std::vector<patnode *>{&recs[0].node, &recs[1].node, &recs[2].node}));

    // A prefix past the key's end is the whole key: exactly one match.
    for (const uint16_t prefix : {kKeyBits, uint16_t(kKeyBits + 5), uint16_t(1000)}) {
        EXPECT_EQ(patricia_subtree_match(&root, prefix, recs[1].key), &recs[1].node);
        EXPECT_EQ(patricia_subtree_next(&root, &recs[1].node, prefix), nullptr);
    }
}

TEST(KeytreeEdge, StrayDeleteLeavesTreeIntact) {
    patroot root;
    ASSERT_NE(patricia_root_init(&root, 0, kKeyBytes, 0), nullptr);
    Record recs[] = {make_record(make_key(0, 1, 1)), make_record(make_key(0, 1, 2)), make_record(make_key(0, 3, 1))};
    for (Record &r : recs)
        ASSERT_NE(patricia_add(&root, &r.node), 0);
    const std::vector<patnode *> before = whole_walk(&root);

    Record never_added = make_record(make_key(1, 1, 1));
    Record same_key_copy = recs[1];   // live linkage and an equal key
    Record other_key_copy = recs[0];  // live linkage, absent key
    std::memcpy(other_key_copy.key, make_key(0, 2, 0).data(), kKeyBytes);
    for (Record *stray : {&never_added, &same_key_copy, &other_key_copy}) {
        EXPECT_EQ(patricia_delete(&root, &stray->node), 0);
        EXPECT_EQ(whole_walk(&root), before);
    }
    for (const Record &r : recs)
        EXPECT_EQ(patricia_lookup(&root, r.key), &r.node);
}

TEST(KeytreeEdge, KeyAtOffsetPastTheNode) {
    struct OffsetRecord {
        patnode node;
        uint32_t before_key;
        uint8_t key;
    };
    constexpr uint8_t kOffset = offsetof(OffsetRecord, key) - sizeof(patnode);
    patroot root;
    ASSERT_NE(patricia_root_init(&root, 0, 1, kOffset), nullptr);
    std::vector<OffsetRecord> recs(256);
    for (size_t i = 0; i < recs.size(); ++i) {
        recs[i].key = static_cast<uint8_t>((i * 167) % 256);  // every byte value, scrambled order
        ASSERT_NE(patricia_add(&root, &recs[i].node), 0);
    }
    const std::vector<patnode *> walk = whole_walk(&root);
    ASSERT_EQ(walk.size(), recs.size());
    for (size_t v = 0; v < walk.size(); ++v)
        EXPECT_EQ(reinterpret_cast<OffsetRecord *>(walk[v])->key, v);

    // 3-bit prefix 101: the 32 keys 0xA0..0xBF.
    const uint8_t probe = 0xB7;
    size_t n = 0;
    for (patnode *p = patricia_subtree_match(&root, 3, &probe); p; p = patricia_subtree_next(&root, p, 3), ++n)
        EXPECT_EQ(reinterpret_cast<OffsetRecord *>(p)->key, 0xA0 + n);
    EXPECT_EQ(n, 32u);
}

}  // namespace
}  // namespace keytree_test

namespace keytree_test {
namespace {

// The base key and, for every bit position, the base key with that bit
// flipped: keys that agree with the base in exactly their first i bits.
struct BitFlipTree {
    patroot root{};
    Record base = make_record(make_key(0, 0x12345678u, 0x9ABCDEF0u));
    std::vector<Record> flipped;

    BitFlipTree() : flipped(kKeyBits) {
        EXPECT_EQ(patricia_root_init(&root, 0, kKeyBytes, 0), &root);
        EXPECT_NE(patricia_add(&root, &base.node), 0);
        for (unsigned i = 0; i < kKeyBits; ++i) {
            flipped[i] = base;
            flipped[i].key[i / 8] = static_cast<uint8_t>(flipped[i].key[i / 8] ^ (0x80u >> (i % 8)));
            EXPECT_NE(patricia_add(&root, &flipped[i].node), 0) << "bit " << i;
        }
    }

    // The prefix walk from start's key, stepping from each node in turn.
    std::vector<patnode *> prefix_walk(const uint8_t *key, uint16_t bits) {
        std::vector<patnode *> out;
        for (patnode *n = patricia_subtree_match(&root, bits, key); n; n = patricia_subtree_next(&root, n, bits))
            out.push_back(n);
        return out;
    }
};

// Every prefix length, byte multiple or not: the walk from the base visits the
// base and the keys flipped at or past the prefix's end, in key order.
TEST(KeytreePrefix, EveryPrefixLengthOverSingleBitNeighbours) {
    BitFlipTree t;
    for (uint16_t bits = 0; bits <= kKeyBits; ++bits) {
        std::vector<Record *> expect{&t.base};
        for (unsigned i = bits; i < kKeyBits; ++i)
            expect.push_back(&t.flipped[i]);
        std::sort(expect.begin(), expect.end(),
                  [](const Record *a, const Record *b) { return std::memcmp(a->key, b->key, kKeyBytes) < 0; });
        std::vector<patnode *> expect_nodes;
        for (Record *r : expect)
            expect_nodes.push_back(&r->node);
        EXPECT_EQ(t.prefix_walk(t.base.key, bits), expect_nodes) << "prefix " << bits;
    }
    // Prefix 72 over two keys differing only in the last bit: each alone.
    Record &last = t.flipped[kKeyBits - 1];
    EXPECT_EQ(t.prefix_walk(last.key, kKeyBits), std::vector<patnode *>{&last.node});
    EXPECT_EQ(t.prefix_walk(t.base.key, kKeyBits), std::vector<patnode *>{&t.base.node});
    EXPECT_EQ(t.prefix_walk(t.base.key, kKeyBits - 1).size(), 2u);
}

// Steps from a node in the tree follow its links; from a deleted node, a copy
// or a never-added record they start from the record's key.
TEST(KeytreeSteps, FromNodesInAndNotInTheTree) {
    BitFlipTree t;
    const std::vector<patnode *> order = whole_walk(&t.root);
    ASSERT_EQ(order.size(), kKeyBits + 1u);
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(patricia_find_next(&t.root, order[i]), i + 1 < order.size() ? order[i + 1] : nullptr);

    // A copy of a node in the tree (live-looking links, equal key) steps as
    // its original would, without being taken for it.
    const size_t mid = order.size() / 2;
    Record copy = *reinterpret_cast<Record *>(order[mid]);
    EXPECT_EQ(patricia_find_next(&t.root, &copy.node), order[mid + 1]);
    EXPECT_EQ(patricia_subtree_next(&t.root, &copy.node, 0), order[mid + 1]);
    EXPECT_EQ(patricia_delete(&t.root, &copy.node), 0);

    // A deleted node still gives its next greater key, whole and by prefix.
    ASSERT_NE(patricia_delete(&t.root, order[mid]), 0);
    EXPECT_EQ(patricia_find_next(&t.root, order[mid]), order[mid + 1]);
    EXPECT_EQ(patricia_subtree_next(&t.root, order[mid], 0), order[mid + 1]);
    EXPECT_EQ(patricia_subtree_next(&t.root, order[mid], kKeyBits), nullptr);
    EXPECT_EQ(patricia_find_next(&t.root, order[mid - 1]), order[mid + 1]);

    // A never-added record between two keys, and one past the last.
    Record between = *reinterpret_cast<Record *>(order[mid]);
    std::memset(&between.node, 0, sizeof between.node);
    EXPECT_EQ(patricia_find_next(&t.root, &between.node), order[mid + 1]);
    Record past = make_record(make_key(0xFF, 0xFFFFFFFFu, 0xFFFFFFFFu));
    EXPECT_EQ(patricia_find_next(&t.root, &past.node), nullptr);
    Record before = make_record(make_key(0, 0, 0));
    EXPECT_EQ(patricia_find_next(&t.root, &before.node), order[0]);
}

// Delete refuses every record that is not this tree's node for its key and
// changes nothing: copies (whose links point into the tree), zeroed records,
// records of another tree and records left over from before a set-up.
TEST(KeytreeDelete, RefusesCopiesAndForeignRecords) {
    BitFlipTree t;
    const std::vector<patnode *> before = whole_walk(&t.root);
    Record copy = t.flipped[40];
    Record zeroed{};
    std::memcpy(zeroed.key, t.flipped[41].key, kKeyBytes);
    for (Record *stray : {&copy, &zeroed})
        EXPECT_EQ(patricia_delete(&t.root, &stray->node), 0);
    EXPECT_EQ(whole_walk(&t.root), before);

    // After the original goes, its copy is still refused and steps by key.
    ASSERT_NE(patricia_delete(&t.root, &t.flipped[40].node), 0);
    EXPECT_EQ(patricia_delete(&t.root, &copy.node), 0);
    EXPECT_EQ(patricia_delete(&t.root, &t.flipped[40].node), 0);

    patroot other;
    ASSERT_NE(patricia_root_init(&other, 0, kKeyBytes, 0), nullptr);
    EXPECT_EQ(patricia_delete(&other, &t.base.node), 0);
    EXPECT_EQ(patricia_lookup(&t.root, t.base.key), &t.base.node);

    // Setting the root up again leaves an empty tree; the old nodes are not in
    // it and can be added afresh.
    ASSERT_NE(patricia_root_init(&t.root, 0, kKeyBytes, 0), nullptr);
    EXPECT_EQ(patricia_delete(&t.root, &t.base.node), 0);
    EXPECT_EQ(patricia_find_next(&t.root, nullptr), nullptr);
    EXPECT_NE(patricia_add(&t.root, &t.flipped[3].node), 0);
    EXPECT_NE(patricia_add(&t.root, &t.base.node), 0);
    EXPECT_EQ(whole_walk(&t.root), (std::vector<patnode *>{&t.base.node, &t.flipped[3].node}));
}

int count_visit(patnode *node, void *seen) {
    static_cast<std::vector<patnode *> *>(seen)->push_back(node);
    return 0;
}

int stop_at_second(patnode *, void *calls) {
    return ++*static_cast<int *>(calls) == 2 ? 7 : 0;
}

// The unordered visit meets every node once, stops at fn's first nonzero
// answer, and declines (-1, without a call) a root this tree does not serve:
// one never set up here, or one whose tables went to later set-ups of other
// roots, even when its record looks empty.
TEST(KeytreeVisit, EveryNodeOnceOrDeclines) {
    patroot root;
    ASSERT_EQ(patricia_root_init(&root, 0, kKeyBytes, 0), &root);
    std::vector<patnode *> seen;
    EXPECT_EQ(patricia_visit_unordered(&root, 0, count_visit, &seen), 0);
    EXPECT_TRUE(seen.empty());
    std::vector<Record> recs;
    recs.reserve(3000);
    for (uint32_t i = 0; i < 3000; ++i)
        recs.push_back(make_record(make_key(0, 1 + (i * 2654435761u) % 2147483647u, i)));
    for (Record &r : recs)
        ASSERT_NE(patricia_add(&root, &r.node), 0);
    for (size_t i = 0; i < recs.size(); i += 3)
        ASSERT_NE(patricia_delete(&root, &recs[i].node), 0);
    EXPECT_EQ(patricia_visit_unordered(&root, 0, count_visit, &seen), 0);
    std::vector<patnode *> want = whole_walk(&root);
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    int calls = 0;
    EXPECT_EQ(patricia_visit_unordered(&root, 0, stop_at_second, &calls), 7);
    EXPECT_EQ(calls, 2);

    patroot foreign{};  // kept by some other tree: all zero
    calls = 0;
    EXPECT_EQ(patricia_visit_unordered(&foreign, 0, stop_at_second, &calls), -1);
    EXPECT_EQ(patricia_visit_unordered(nullptr, 0, stop_at_second, &calls), -1);
    EXPECT_EQ(patricia_visit_unordered(&root, 0, nullptr, nullptr), -1);
    // More trees set up than the tables serve: none takes the index of a tree
    // that holds nodes, and the ones left without work through their links.
    std::vector<patroot> others(20);
    std::vector<Record> other_recs;
    other_recs.reserve(others.size() * 2);
    for (patroot &o : others) {
        ASSERT_EQ(patricia_root_init(&o, 0, kKeyBytes, 0), &o);
        for (uint32_t t = 1; t <= 2; ++t) {
            other_recs.push_back(make_record(make_key(1, 7, t)));
            ASSERT_NE(patricia_add(&o, &other_recs.back().node), 0);
        }
    }
    for (size_t i = 0; i < others.size(); ++i) {
        EXPECT_EQ(patricia_lookup(&others[i], other_recs[2 * i + 1].key), &other_recs[2 * i + 1].node);
        EXPECT_EQ(patricia_check(&others[i]), 0);
    }
    EXPECT_EQ(patricia_visit_unordered(&root, 0, stop_at_second, &calls), 7);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(whole_walk(&root).size(), 2000u);  // the tree itself carries on
    EXPECT_EQ(patricia_check(&root), 0);
    for (size_t i = 0; i < others.size(); ++i) {
        for (size_t k = 0; k < 2; ++k)
            EXPECT_NE(patricia_delete(&others[i], &other_recs[2 * i + k].node), 0);
    }
}

}  // namespace
}  // namespace keytree_test

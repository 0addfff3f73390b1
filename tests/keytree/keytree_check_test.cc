// patricia_check names the invariant that is broken: a tree of a few hundred
// keys (64 interfaces of 5 requesters, added in scattered order), held once
// by its node index and once by its records' links, is corrupted in one
// invariant at a time, and the check must answer that invariant's fault.
// The corruptions go through the tree's own representations (tree_core.h),
// so each writes exactly one field of one structure. A delete of a node
// whose links disagree stops a debug build and is refused by a release one.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "keytree_record.h"
#include "tree_core.h"

namespace keytree_test {
namespace {

constexpr uint32_t kInterfaces = 64;
constexpr uint32_t kRequesters = 5;
constexpr size_t kPick = 150;  // the corrupted node: about the middle in key order

struct Tree {
    patroot root{};
    std::vector<Record> records = std::vector<Record>(kInterfaces * kRequesters);

    explicit Tree(bool indexed) {
        EXPECT_EQ(patricia_root_init(&root, 0, kKeyBytes, 0), &root);
        for (size_t i = 0; i < records.size(); ++i) {
            const auto interface = static_cast<uint32_t>((i * 37) % kInterfaces);
            const Key k = make_key(0, 1 + interface * 2654435761u % 1000003u, static_cast<uint32_t>(1 + i));
            std::memcpy(records[i].key, k.data(), kKeyBytes);
            EXPECT_NE(patricia_add(&root, &records[i].node), 0);
        }
        if (!indexed)
            keytree::index_hand_back(keytree::index_of(&root));
        EXPECT_EQ(keytree::index_of(&root) != nullptr, indexed);
        EXPECT_NE(keytree::table_of(&root), nullptr);
    }

    // The kPick-th node in key order, or the first after it for which want
    // holds.
    template <class Want>
    patnode *pick(Want want) {
        patnode *n = patricia_find_next(&root, nullptr);
        for (size_t i = 0; i < kPick; ++i)
            n = patricia_find_next(&root, n);
        while (n != nullptr && !want(n))
            n = patricia_find_next(&root, n);
        EXPECT_NE(n, nullptr);
        return n;
    }
    patnode *pick() {
        return pick([](patnode *) { return true; });
    }
    // A node whose branch part is linked below another branch.
    template <class R>
    patnode *inner_branch(const R &rep) {
        return pick([&](patnode *n) { return rep.branch_in_use(n) && !rep.none(rep.up(rep.branch_of(n))); });
    }
};

struct Corruption {
    const char *name;
    int fault;
    bool index_only;  // corrupts what only the node index holds
    void (*apply)(Tree &);
};

template <class F>
void on_rep(Tree &t, F f) {
    keytree::with_rep(&t.root, [&](auto rep) {
        f(rep);
        return 0;
    });
}

const Corruption kCorruptions[] = {
    {"a thread link skips a node", PATRICIA_FAULT_THREAD, false,
     [](Tree &t) {
         patnode *n = t.pick();
         n->pn_next = n->pn_next->pn_next;
     }},
    {"a leaf's parent is none", PATRICIA_FAULT_PARENT, false,
     [](Tree &t) {
         on_rep(t, [&](auto rep) { rep.set_up(rep.leaf_of(t.pick()), typename decltype(rep)::Up{}); });
     }},
    {"a branch's link names no node", PATRICIA_FAULT_LINK, false,
     [](Tree &t) {
         on_rep(t, [&](auto rep) {
             const auto b = rep.branch_of(t.inner_branch(rep));
             auto nothing = decltype(b){};  // a link of 0
             if constexpr (decltype(rep)::kIndexed)
                 nothing = keytree::leaf_ref(rep.x->used + 3);  // an entry never handed out
             rep.set_branch(rep.node(b), nothing, rep.child(b, 1), rep.bit(b), rep.up(b));
         });
     }},
    {"a branch tests its parent's bit", PATRICIA_FAULT_BIT, false,
     [](Tree &t) {
         on_rep(t, [&](auto rep) {
             const auto b = rep.branch_of(t.inner_branch(rep));
             const uint32_t above = rep.bit(rep.branch_at(rep.up(b)));
             rep.set_branch(rep.node(b), rep.child(b, 0), rep.child(b, 1), above, rep.up(b));
         });
     }},
    {"a key has the wrong bit at its branch", PATRICIA_FAULT_KEY, false,
     [](Tree &t) {
         on_rep(t, [&](auto rep) {
             patnode *n = t.pick();
             const uint32_t b = rep.bit(rep.branch_at(rep.up(rep.leaf_of(n))));
             reinterpret_cast<Record *>(n)->key[b / 8] ^= static_cast<uint8_t>(0x80u >> (b % 8));
         });
     }},
    {"a node lacks the in-tree mark", PATRICIA_FAULT_MARK, false, [](Tree &t) { t.pick()->pn_self ^= 0x10; }},
    {"a linked branch is marked unused", PATRICIA_FAULT_BRANCH_USE, false,
     [](Tree &t) { on_rep(t, [&](auto rep) { rep.clear_branch(t.inner_branch(rep)); }); }},
    {"a group's last node is its first", PATRICIA_FAULT_GROUP, false,
     [](Tree &t) {
         patnode *n = t.pick();
         keytree::GroupCell *c = keytree::find_group(keytree::table_of(&t.root), keytree::group_of(reinterpret_cast<Record *>(n)->key));
         c->last = c->first;
     }},
    {"the group table's count", PATRICIA_FAULT_COUNT, false, [](Tree &t) { ++keytree::table_of(&t.root)->used; }},
    {"a node names another entry", PATRICIA_FAULT_INDEX, true, [](Tree &t) { t.pick()->pn_entry ^= 1; }},
    {"the free chain holds a node's entry", PATRICIA_FAULT_INDEX, true,
     [](Tree &t) { keytree::index_of(&t.root)->free_head = t.pick()->pn_entry + 1; }},
    {"the node index's count", PATRICIA_FAULT_COUNT, true, [](Tree &t) { ++keytree::index_of(&t.root)->live; }},
};

class KeytreeCheck : public ::testing::TestWithParam<bool> {};

TEST_P(KeytreeCheck, NamesEachBrokenInvariant) {
    for (const Corruption &c : kCorruptions) {
        if (c.index_only && !GetParam())
            continue;
        Tree t(GetParam());
        ASSERT_EQ(patricia_check(&t.root), PATRICIA_FAULT_NONE) << c.name;
        c.apply(t);
        EXPECT_EQ(patricia_check(&t.root), c.fault) << c.name;
    }
}

// A marked node whose leaf's parent does not link to it: the delete stops a
// debug build there; a release build refuses it and changes nothing.
TEST_P(KeytreeCheck, DeleteOfANodeWhoseLinksDisagree) {
    Tree t(GetParam());
    patnode *n = t.pick();
    on_rep(t, [&](auto rep) { rep.set_up(rep.leaf_of(n), typename decltype(rep)::Up{}); });
#ifndef NDEBUG
    EXPECT_DEATH(patricia_delete(&t.root, n), "marked in the tree but its links disagree");
#else
    EXPECT_EQ(patricia_delete(&t.root, n), 0);
    EXPECT_EQ(patricia_check(&t.root), PATRICIA_FAULT_PARENT);
#endif
}

INSTANTIATE_TEST_SUITE_P(Representations, KeytreeCheck, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "NodeIndex" : "RecordLinks"; });

}  // namespace
}  // namespace keytree_test

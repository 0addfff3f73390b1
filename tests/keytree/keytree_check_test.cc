// patricia_check names the invariant that is broken: a tree of a few hundred
// keys (64 interfaces of 5 requesters, added in scattered order), held three
// ways (its groups settled into the group tree; its groups still waiting in
// the table; no table at all, every group in the group tree), is corrupted
// in one field at a time, and the check must answer that invariant's fault.
// Corruptions that close a loop (a ring, a chain, the group tree) must end
// with a fault, never hang. A delete of a node whose links disagree stops a
// debug build and is refused by a release one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "group_table.h"
#include "keytree_crowd.h"
#include "keytree_record.h"
#include "rings.h"

namespace keytree_test {
namespace {

using keytree::cached_group;
using keytree::GroupTable;
using keytree::is_head;
using keytree::kid;

constexpr uint32_t kInterfaces = 64;
constexpr uint32_t kRequesters = 5;

enum class State { kSettled,
                   kWaiting,
                   kNoTable };

struct Tree {
    State state;
    std::unique_ptr<Crowd> crowd;
    patroot root{};
    std::vector<Record> records = std::vector<Record>(kInterfaces * kRequesters);

    explicit Tree(State s) : state(s) {
        if (s == State::kNoTable)
            crowd = std::make_unique<Crowd>();
        EXPECT_EQ(patricia_root_init(&root, 0, kKeyBytes, 0), &root);
        EXPECT_EQ(table() == nullptr, s == State::kNoTable);
        for (size_t i = 0; i < records.size(); ++i) {
            const auto interface = static_cast<uint32_t>((i * 37) % kInterfaces);
            const Key k = make_key(0, index_of(interface), static_cast<uint32_t>(1 + i));
            std::memcpy(records[i].key, k.data(), kKeyBytes);
            EXPECT_NE(patricia_add(&root, &records[i].node), 0);
        }
        if (s == State::kSettled) {
            EXPECT_NE(patricia_find_next(&root, nullptr), nullptr);  // settles every group
        }
        if (GroupTable *t = table()) {
            EXPECT_EQ(t->waiting, s == State::kWaiting ? kInterfaces : 0u);
        }
    }
    ~Tree() {
        for (Record &r : records)
            patricia_delete(&root, &r.node);
    }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    GroupTable *table() const { return keytree::table_of(&root); }
    static uint32_t index_of(size_t interface) { return 1 + static_cast<uint32_t>(interface) * 2654435761u % 1000003u; }
    // The head of interface n's group, found without an ordered step (which
    // would settle the waiting groups).
    patnode *head(size_t n) {
        const Key k = make_key(0, index_of(n), 0);
        patnode *h = patricia_subtree_match(&root, 40, k.data());
        EXPECT_TRUE(h != nullptr && is_head(h));
        return h;
    }
    patnode *middle_head() { return head(kInterfaces / 2); }
    // The k-th member after a group's head (k below kRequesters).
    patnode *member(size_t k) {
        patnode *m = middle_head();
        for (size_t i = 0; i < k; ++i)
            m = m->pn_next;
        return m;
    }
    // A head in the group tree with both children.
    patnode *inner() {
        for (size_t i = 0; i < kInterfaces; ++i) {
            patnode *h = head(i);
            if (kid(h, 0) != nullptr && kid(h, 1) != nullptr)
                return h;
        }
        ADD_FAILURE() << "no head with two children";
        return middle_head();
    }
    void set_tag(patnode *n, uint32_t tag) {
        Record *r = reinterpret_cast<Record *>(n);
        const Key k = make_key(r->key[0], load_index(r), tag);
        std::memcpy(r->key, k.data(), kKeyBytes);
    }
    static uint32_t load_index(const Record *r) {
        return uint32_t{r->key[1]} << 24 | uint32_t{r->key[2]} << 16 | uint32_t{r->key[3]} << 8 | r->key[4];
    }
};

struct Corruption {
    const char *name;
    int fault;
    std::vector<State> states;  // where the corruption applies
    std::function<void(Tree &)> apply;
};

const std::vector<State> kAll = {State::kSettled, State::kWaiting, State::kNoTable};
const std::vector<State> kInTree = {State::kSettled, State::kNoTable};
const std::vector<State> kTabled = {State::kSettled, State::kWaiting};

const Corruption kCorruptions[] = {
    {"a member's mark", PATRICIA_FAULT_MARK, kAll, [](Tree &t) { t.member(2)->pn_self ^= 1; }},
    {"a member's next is null", PATRICIA_FAULT_LINK, kAll, [](Tree &t) { t.member(2)->pn_next = nullptr; }},
    {"a member's previous names another", PATRICIA_FAULT_RING, kAll,
     [](Tree &t) { t.member(3)->pn_prev = t.member(1); }},
    {"a ring closed short of its head", PATRICIA_FAULT_RING, kAll,
     [](Tree &t) { t.member(4)->pn_next = t.member(2); }},
    {"a member's tag below the one before it", PATRICIA_FAULT_ORDER, kAll, [](Tree &t) { t.set_tag(t.member(3), 0); }},
    {"a member of another group in the ring", PATRICIA_FAULT_ORDER, kAll,
     [](Tree &t) { reinterpret_cast<Record *>(t.member(2))->key[4] ^= 1; }},
    {"a member flagged head", PATRICIA_FAULT_HEAD, kAll, [](Tree &t) { t.member(2)->pn_flags |= keytree::kHead; }},
    {"the last member unflagged", PATRICIA_FAULT_HEAD, kAll,
     [](Tree &t) { t.member(kRequesters - 1)->pn_flags &= static_cast<uint8_t>(~keytree::kLast); }},
    {"a middle member flagged last", PATRICIA_FAULT_HEAD, kAll, [](Tree &t) { t.member(1)->pn_flags |= keytree::kLast; }},
    {"a head's cached group", PATRICIA_FAULT_HEAD, kInTree, [](Tree &t) { t.inner()->pn_entry ^= 1; }},
    {"a head in the group tree lacks its mark", PATRICIA_FAULT_MARK, kInTree, [](Tree &t) { t.inner()->pn_self ^= 1; }},
    {"a head's parent", PATRICIA_FAULT_TREE, kInTree,
     [](Tree &t) {
         patnode *h = t.inner();
         kid(h, 0)->pn_leaf_parent = kid(h, 1);
     }},
    {"a head's children swapped", PATRICIA_FAULT_TREE, kInTree,
     [](Tree &t) {
         patnode *h = t.inner();
         std::swap(h->pn_child[0], h->pn_child[1]);
     }},
    {"the group tree looped back to its top", PATRICIA_FAULT_TREE, kInTree,
     [](Tree &t) {
         patnode *h = t.inner();
         while (kid(h, 1) != nullptr)
             h = kid(h, 1);
         keytree::set_kid(h, 1, keytree::tree_top(&t.root));
     }},
    {"a head above one that outranks it", PATRICIA_FAULT_HEAP, kInTree,
     [](Tree &t) { keytree::rotate_up(&t.root, kid(t.inner(), 0)); }},
    {"a head in the group tree flagged waiting", PATRICIA_FAULT_WAITING, {State::kSettled}, [](Tree &t) { t.inner()->pn_flags |= keytree::kWaiting; }},
    {"a waiting head unflagged", PATRICIA_FAULT_WAITING, {State::kWaiting}, [](Tree &t) { t.middle_head()->pn_flags &= static_cast<uint8_t>(~keytree::kWaiting); }},
    {"a waiting head's previous", PATRICIA_FAULT_WAITING, {State::kWaiting}, [](Tree &t) { t.middle_head()->pn_child[1] = keytree::node_link(t.head(3)); }},
    {"the waiting count", PATRICIA_FAULT_COUNT, {State::kWaiting}, [](Tree &t) { ++t.table()->waiting; }},
    {"a head left out of its chain", PATRICIA_FAULT_TABLE, kTabled,
     [](Tree &t) {
         patnode *h = t.middle_head();
         *keytree::chain_slot(t.table(), h) = h->pn_branch_parent;
     }},
    {"a chain that names a member", PATRICIA_FAULT_TABLE, kTabled,
     [](Tree &t) {
         patnode *h = t.middle_head();
         h->pn_branch_parent = t.member(2);
     }},
    {"a chain that loops", PATRICIA_FAULT_TABLE, kTabled,
     [](Tree &t) {
         patnode *h = t.middle_head();
         h->pn_branch_parent = h;
     }},
    {"a head chained in another bucket", PATRICIA_FAULT_TABLE, kTabled,
     [](Tree &t) {
         patnode *h = t.middle_head();
         GroupTable *tab = t.table();
         *keytree::chain_slot(tab, h) = h->pn_branch_parent;
         patnode **other = &tab->buckets[(keytree::bucket_of(tab, cached_group(h)) + 1) & tab->mask];
         h->pn_branch_parent = *other;
         *other = h;
     }},
    {"the table's group count", PATRICIA_FAULT_COUNT, kTabled, [](Tree &t) { ++t.table()->groups; }},
};

class KeytreeCheck : public ::testing::TestWithParam<State> {};

TEST_P(KeytreeCheck, NamesEachBrokenInvariant) {
    for (const Corruption &c : kCorruptions) {
        if (std::find(c.states.begin(), c.states.end(), GetParam()) == c.states.end())
            continue;
        Tree t(GetParam());
        ASSERT_EQ(patricia_check(&t.root), PATRICIA_FAULT_NONE) << c.name;
        c.apply(t);
        EXPECT_EQ(patricia_check(&t.root), c.fault) << c.name;
        // A broken tree is not taken apart: the same storage is set up
        // again (empty), so its records are no longer in it.
        ASSERT_EQ(patricia_root_init(&t.root, 0, kKeyBytes, 0), &t.root);
    }
}

// A marked node whose ring neighbours do not name it back: the delete stops
// a debug build there; a release build refuses it and changes nothing.
TEST_P(KeytreeCheck, DeleteOfANodeWhoseLinksDisagree) {
    Tree t(GetParam());
    patnode *n = t.member(2);
    patnode *before = n->pn_prev;
    n->pn_prev = t.member(4);
#ifndef NDEBUG
    EXPECT_DEATH(patricia_delete(&t.root, n), "marked in the tree but its links disagree");
#else
    EXPECT_EQ(patricia_delete(&t.root, n), 0);
    EXPECT_EQ(patricia_check(&t.root), PATRICIA_FAULT_RING);
#endif
    n->pn_prev = before;
    EXPECT_EQ(patricia_check(&t.root), PATRICIA_FAULT_NONE);
}

INSTANTIATE_TEST_SUITE_P(States, KeytreeCheck, ::testing::Values(State::kSettled, State::kWaiting, State::kNoTable),
                         [](const ::testing::TestParamInfo<State> &i) {
                             return i.param == State::kSettled   ? "Settled"
                                    : i.param == State::kWaiting ? "Waiting"
                                                                 : "NoTable";
                         });

}  // namespace
}  // namespace keytree_test

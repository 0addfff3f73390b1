// The node index's growth, set-up and hand-back (its per-node upkeep and
// the accessors the tree's core reads it through are inline in
// node_index.h, with the invariants X1 to X3 it keeps).
#include "node_index.h"

#include <cstdlib>

namespace keytree {

namespace {

patnode *node_at(const NodeIndex *x, uint32_t e1) { return e1 == kNoEntry ? nullptr : x->entries[e1 - 1].node; }

Link link_at(const NodeIndex *x, uint32_t r) {
    return reinterpret_cast<uintptr_t>(x->entries[entry_of(r)].node) | (r & kLeafTag);
}

}  // namespace

bool index_grow(NodeIndex *x) {
    if (x->cap >= kMaxEntries)
        return false;
    void *grown = std::realloc(x->entries, size_t{x->cap} * 2 * sizeof(Entry));
    if (grown == nullptr)
        return false;
    x->entries = static_cast<Entry *>(grown);
    x->cap *= 2;
    return true;
}

// Every node's link, bit and parent fields are written from its entry (a
// ref or parent past the entries handed out, which only a broken index
// holds, is written as none, which the check then reports).
void index_hand_back(NodeIndex *x) {
    for (uint32_t e = 0; e < x->used; ++e) {
        const Entry &en = x->entries[e];
        patnode *n = en.node;
        if (n == nullptr)
            continue;
        n->pn_leaf_parent = en.lparent <= x->used ? node_at(x, en.lparent) : nullptr;
        if (en.in_use != 0) {
            n->pn_child[0] = entry_of(en.child[0]) < x->used ? link_at(x, en.child[0]) : 0;
            n->pn_child[1] = entry_of(en.child[1]) < x->used ? link_at(x, en.child[1]) : 0;
            n->pn_bit = en.bit;
            n->pn_flags = kBranchInUse;
            n->pn_branch_parent = en.bparent <= x->used ? node_at(x, en.bparent) : nullptr;
        } else {
            n->pn_child[0] = 0;
            n->pn_child[1] = 0;
            n->pn_bit = 0;
            n->pn_flags = 0;
            n->pn_branch_parent = nullptr;
        }
    }
    x->on = false;
}

void index_set_up(NodeIndex *x, const patroot *root) {
    if (x->entries == nullptr) {
        x->entries = static_cast<Entry *>(std::calloc(kInitialEntries, sizeof(Entry)));
        x->cap = x->entries != nullptr ? kInitialEntries : 0;
    }
    x->root = root;
    x->epoch = root->pr_epoch;
    index_clear(x);
}

}  // namespace keytree

// The group table's growth, settling and set-up, and the places (its
// probes and per-group upkeep, which every call reaches, are inline in
// group_table.h, with the invariants H1 to H3 it keeps).
#include "group_table.h"

#include <algorithm>
#include <cstdlib>

namespace keytree {

GroupTable g_places[kMaxPlaces];

namespace {

uint32_t g_next_place = 0;  // where the search for a place to give away starts

// Whether place t may be given to another tree: it serves none, or its tree
// is empty. A tree with groups keeps its table: its waiting groups are found
// only through it (H2), and the others would be found more slowly.
bool may_take(const GroupTable &t) { return t.root == nullptr || t.groups == 0; }

}  // namespace

namespace {

// Chains every head of `heads` (one chain through pn_branch_parent) into
// buckets, emptied first, of t's size from now on, each by bucket_of (H1).
// No memory.
void rechain(GroupTable *t, patnode **buckets, uint32_t count, patnode *heads) {
    std::memset(static_cast<void *>(buckets), 0, size_t{count} * sizeof(patnode *));
    t->buckets = buckets;
    t->mask = count - 1;
    while (heads != nullptr) {
        patnode *next = heads->pn_branch_parent;
        patnode **b = &buckets[bucket_of(t, cached_group(heads))];
        heads->pn_branch_parent = *b;
        *b = heads;
        heads = next;
    }
}

// Every head of t's chains in one chain, through pn_branch_parent.
patnode *all_heads(const GroupTable *t) {
    patnode *all = nullptr;
    for (uint32_t i = 0; i <= t->mask; ++i) {
        for (patnode *h = t->buckets[i]; h != nullptr;) {
            patnode *next = h->pn_branch_parent;
            h->pn_branch_parent = all;
            all = h;
            h = next;
        }
    }
    return all;
}

}  // namespace

void table_spread(GroupTable *t) {
    patnode *heads = all_heads(t);
    t->spread = true;
    rechain(t, t->buckets, t->mask + 1, heads);
}

void table_grow(GroupTable *t) {
    const uint64_t count = (uint64_t{t->mask} + 1) * 2;
    auto *fresh = count <= kMaxBuckets ? static_cast<patnode **>(std::calloc(count, sizeof(patnode *))) : nullptr;
    if (fresh == nullptr) {
        // Refused: the chains grow longer; the next try waits for twice as
        // many groups, so a starved tree does not ask on every add.
        t->grow_at = t->grow_at <= UINT32_MAX / 2 ? t->grow_at * 2 : UINT32_MAX;
        return;
    }
    patnode **old = t->buckets;
    patnode *heads = all_heads(t);
    rechain(t, fresh, static_cast<uint32_t>(count), heads);  // H1: each head moves to its new bucket once
    std::free(old);
    t->grow_at = count <= UINT32_MAX ? static_cast<uint32_t>(count) : UINT32_MAX;
}

namespace {

// A head and its group, as settle sorts them.
struct Sorted {
    Group group;
    patnode *head;
};

// Rebuilds the group tree from heads sorted by group, in one pass: each head
// goes at the bottom of the tree's right spine and climbs it while it
// outranks the head above (the inverse of the treap's rotations), taking
// what it climbs past as its lower subtree. Each head leaves the spine at
// most once, so the pass is linear. O1: in-order is the sorted order; O2:
// no head sits below one it outranks.
void build_tree(patroot *root, const Sorted *heads, size_t count) {
    root->pr_top = 0;
    patnode *spine = nullptr;  // the bottom of the right spine
    for (size_t i = 0; i < count; ++i) {
        patnode *h = heads[i].head;
        h->pn_flags = static_cast<uint8_t>(h->pn_flags & ~kWaiting);
        const uint64_t mine = priority_of(heads[i].group);
        patnode *above = spine;
        patnode *below = nullptr;
        while (above != nullptr && priority_of(cached_group(above)) < mine) {
            below = above;
            above = above->pn_leaf_parent;
        }
        set_kid(h, 0, below);
        set_kid(h, 1, nullptr);
        if (below != nullptr)
            below->pn_leaf_parent = h;
        h->pn_leaf_parent = above;
        if (above != nullptr)
            set_kid(above, 1, h);
        else
            root->pr_top = node_link(h);
        spine = h;
    }
}

// Sorts heads[0, n) by group, least significant byte first, through `spare`
// (as long): one pass counts every byte of every group, then each byte in
// which the groups differ takes one pass (the kind byte and the index's top
// bytes are mostly alike and are skipped). Leaves the result in heads.
void radix_sort(Sorted *heads, Sorted *spare, size_t n) {
    constexpr unsigned kDigits = kGroupBytes;
    constexpr unsigned kValues = 1u << kBitsPerByte;
    size_t counts[kDigits][kValues] = {};
    for (size_t i = 0; i < n; ++i) {
        for (unsigned d = 0; d < kDigits; ++d)
            ++counts[d][(heads[i].group >> (d * kBitsPerByte)) & (kValues - 1)];
    }
    Sorted *from = heads;
    Sorted *to = spare;
    for (unsigned d = 0; d < kDigits; ++d) {
        size_t *c = counts[d];
        if (c[(from[0].group >> (d * kBitsPerByte)) & (kValues - 1)] == n)
            continue;  // every group has the same byte here
        size_t at = 0;
        for (unsigned v = 0; v < kValues; ++v) {
            const size_t k = c[v];
            c[v] = at;
            at += k;
        }
        for (size_t i = 0; i < n; ++i)
            to[c[(from[i].group >> (d * kBitsPerByte)) & (kValues - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != heads)
        std::memcpy(static_cast<void *>(heads), from, n * sizeof(Sorted));
}

// Settles by one sorted rebuild of the whole group tree, when scratch
// memory for the heads can be had; false otherwise.
bool settle_by_rebuild(patroot *root, GroupTable *t) {
    const size_t count = t->groups;
    // Scratch for the heads and the sort's second half, not cleared: every
    // entry read is written first (realloc of nothing is a plain allocation).
    auto *heads = static_cast<Sorted *>(std::realloc(nullptr, 2 * count * sizeof(Sorted)));
    if (heads == nullptr)
        return false;
    // Every head, settled or waiting, from the buckets in turn (H1): heads
    // of different buckets are read independently of one another, unlike a
    // walk of the group tree or of the waiting chain.
    size_t n = 0;
    for (uint32_t b = 0; b <= t->mask; ++b) {
        for (patnode *h = t->buckets[b]; h != nullptr && n < count; h = h->pn_branch_parent)
            heads[n++] = Sorted{cached_group(h), h};
    }
    if (n != 0)
        radix_sort(heads, heads + count, n);
    build_tree(root, heads, n);  // O1, O2
    std::free(heads);
    return true;
}

}  // namespace

// Few waiting groups next to many settled ones go in one by one; otherwise
// (and when memory allows) the whole tree is rebuilt from the sorted heads,
// which costs about as much as walking it and touches each head twice.
void settle(patroot *root, GroupTable *t) {
    constexpr uint32_t kRebuildShare = 8;  // rebuild when waiting groups are at least 1/8 of all
    if (uint64_t{t->waiting} * kRebuildShare < t->groups || !settle_by_rebuild(root, t)) {
        for (patnode *h = t->first_waiting; h != nullptr;) {
            patnode *next = kid(h, 0);
            h->pn_flags = static_cast<uint8_t>(h->pn_flags & ~kWaiting);
            tree_insert(root, h);  // O1, O2
            h = next;
        }
    }
    t->first_waiting = nullptr;  // H2
    t->waiting = 0;              // H3
}

void table_set_up(patroot *root) {
    root->pr_place = 0;
    uint32_t at = kMaxPlaces;
    for (uint32_t i = 0; i < kMaxPlaces; ++i) {
        if (g_places[i].root == root)
            at = i;
    }
    if (at == kMaxPlaces) {
        for (uint32_t k = 0; k < kMaxPlaces && at == kMaxPlaces; ++k) {
            const uint32_t i = (g_next_place + k) % kMaxPlaces;
            if (may_take(g_places[i]))
                at = i;
        }
        if (at == kMaxPlaces)
            return;  // every place holds groups only its table knows
        g_next_place = (at + 1) % kMaxPlaces;
        // Another tree's grown buckets go; this tree starts small.
        if (g_places[at].buckets != nullptr && g_places[at].mask + 1 > kInitialBuckets) {
            std::free(g_places[at].buckets);
            g_places[at].buckets = nullptr;
        }
    }
    GroupTable &t = g_places[at];
    t.root = nullptr;  // serves nobody until it has its buckets
    if (t.buckets == nullptr) {
        t.buckets = static_cast<patnode **>(std::calloc(kInitialBuckets, sizeof(patnode *)));
        if (t.buckets == nullptr)
            return;
        t.mask = kInitialBuckets - 1;
    } else {
        std::memset(static_cast<void *>(t.buckets), 0, (size_t{t.mask} + 1) * sizeof(patnode *));
    }
    t.root = root;
    t.epoch = root->pr_epoch;
    t.groups = 0;
    t.waiting = 0;
    t.grow_at = t.mask + 1;
    t.spread = false;
    t.first_waiting = nullptr;
    root->pr_place = static_cast<uint8_t>(at + 1);
}

}  // namespace keytree

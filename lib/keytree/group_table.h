// The group table: a hash table of a tree's groups, so a call inside one
// group (nearly every call the queue makes) finds the group's head in one
// probe instead of a search of the group tree, and a new group costs one
// probe instead of a place in the group tree. Its buckets hold the first
// head of a chain through the heads' pn_branch_parent; nothing is kept per key.
//
// A group formed while the table serves waits: it is in the table, chained
// to the other waiting heads through pn_child (pn_child[0] the next,
// pn_child[1] the previous), and flagged kWaiting, but not in the group tree.
// The first call that crosses groups in key order (settle) moves every
// waiting group into the group tree; a group formed and emptied between two
// such calls never enters it.
//
// The table keeps:
//   H1  chains: every head of the tree (in the group tree or waiting) is in
//       the chain of its group's bucket exactly once; the chains hold
//       nothing else;
//   H2  waiting: the waiting chain holds exactly the heads flagged kWaiting,
//       each one's pn_child[1] names the one before it (null for the first),
//       and there are waiting heads only while the table serves its tree;
//   H3  counts: `groups` counts the heads in the chains and `waiting` the
//       heads in the waiting chain.
// Buckets are allocated at set-up and doubled when the groups outnumber
// them (amortised, never per key). When a doubling fails the table keeps
// its size and its chains grow longer; a tree whose set-up found no memory
// or no place has no table, keeps every group in the group tree and finds
// groups there. So memory only ever speeds the tree up.
//
// The places. A tree's table cannot live in its root, because a set-up
// must not trust what root storage held before (it may be garbage or a
// copy), yet must not leak the table of an earlier set-up of the same
// storage. So the tables live in kMaxPlaces process-wide places, each
// naming the root storage and set-up epoch it serves; a set-up of the same
// storage takes its place again (and its grown buckets). A place whose tree
// holds groups is never given to another tree: its waiting groups are found
// only through the table (and the others faster with it). A place that
// serves an empty tree may be given to a new set-up, oldest first, and the
// tree that had it goes on without a table (table_of answers null for it
// from then on; an empty tree has no waiting groups, so H2 holds). Limits: kMaxPlaces trees
// with a table at once, 2^31 buckets each; the places' memory is kept for
// the life of the process.
#ifndef TARVO_KEYTREE_GROUP_TABLE_H
#define TARVO_KEYTREE_GROUP_TABLE_H

#include "group_tree.h"
#include "keys.h"

#include <cassert>

namespace keytree {

constexpr uint32_t kInitialBuckets = 1024;           // power of two
constexpr uint64_t kMaxBuckets = uint64_t{1} << 31;  // the mask stays 32 bits
constexpr uint64_t kBucketSpread = 0x9E3779B97F4A7C15u;
constexpr uint64_t kBucketMix = 0xBF58476D1CE4E5B9u;
constexpr unsigned kBucketFold = 29;
constexpr uint32_t kKindStride = 0x9E3779B9u;  // odd: keeps the kinds' runs of buckets apart
constexpr uint32_t kCrowdedChain = 16;         // a chain this long at an add spreads the buckets
constexpr uint32_t kMaxPlaces = 16;

struct GroupTable {
    const patroot *root;  // the tree served, with the set-up it belongs to
    uint32_t epoch;
    uint32_t mask;     // buckets - 1
    uint32_t groups;   // heads in the chains (H3)
    uint32_t waiting;  // heads in the waiting chain (H3)
    uint32_t grow_at;  // groups at which the next doubling is tried
    bool spread;       // buckets by a mix of the group rather than its index
    patnode *first_waiting;
    patnode **buckets;  // kept across set-ups of the same root storage
};

extern GroupTable g_places[kMaxPlaces];

// The table serving root's current set-up, or null.
KEYTREE_INLINE GroupTable *table_of(const patroot *root) {
    const uint32_t i = root->pr_place;
    if (i == 0)
        return nullptr;
    GroupTable *t = &g_places[i - 1];
    return t->root == root && t->epoch == root->pr_epoch ? t : nullptr;
}

// A group's bucket. At first its index itself (the kinds kept apart), so
// neighbouring interfaces have neighbouring buckets and a road over dense
// indexes reads the table in turn; once a chain grows crowded (indexes that
// share their low bits), the top bits of a mix of the group, which spread
// any indexes as random ones would.
KEYTREE_INLINE uint32_t bucket_of(const GroupTable *t, Group g) {
    if (!t->spread)
        return (static_cast<uint32_t>(g) + static_cast<uint32_t>(g >> kGroupLoBits) * kKindStride) & t->mask;
    uint64_t x = g * kBucketSpread;
    x = (x ^ (x >> kBucketFold)) * kBucketMix;
    return static_cast<uint32_t>(x >> (kWordBits / 2 + static_cast<unsigned>(std::countl_zero(t->mask))));
}

// The head of group g, or null (H1).
KEYTREE_INLINE patnode *table_find(const GroupTable *t, Group g) {
    patnode *h = t->buckets[bucket_of(t, g)];
    while (h != nullptr && cached_group(h) != g)
        h = h->pn_branch_parent;
    return h;
}

// Doubles the buckets when the groups outnumber them (amortised); on a
// refusal the table keeps its size and tries again at twice the count.
void table_grow(GroupTable *t);

// Moves every head to its bucket by the mix of its group, in place (no
// memory): once, when a chain has grown crowded.
void table_spread(GroupTable *t);

// The head of group g, or null, and in *walked the heads of g's chain
// passed on the way.
KEYTREE_INLINE patnode *table_find_counting(const GroupTable *t, Group g, uint32_t *walked) {
    uint32_t n = 0;
    patnode *h = t->buckets[bucket_of(t, g)];
    for (; h != nullptr && cached_group(h) != g; h = h->pn_branch_parent)
        ++n;
    *walked = n;
    return h;
}

// Chains head h (a new group) into its bucket and the waiting chain (H1 to
// H3).
KEYTREE_INLINE void table_add(GroupTable *t, patnode *h) {
    if (t->groups >= t->grow_at)
        table_grow(t);
    patnode **b = &t->buckets[bucket_of(t, cached_group(h))];
    h->pn_branch_parent = *b;
    *b = h;
    ++t->groups;
    h->pn_flags = kHead | kWaiting | kLast;  // R3: alone in its ring
    h->pn_leaf_parent = nullptr;
    h->pn_child[1] = 0;
    h->pn_child[0] = node_link(t->first_waiting);
    if (t->first_waiting != nullptr)
        t->first_waiting->pn_child[1] = node_link(h);
    t->first_waiting = h;
    ++t->waiting;
    assert(table_find(t, cached_group(h)) == h);  // H1: found from its bucket
}

// The place in h's chain that names h, or null when the chain lacks it (a
// broken table).
KEYTREE_INLINE patnode **chain_slot(GroupTable *t, const patnode *h) {
    patnode **s = &t->buckets[bucket_of(t, cached_group(h))];
    while (*s != nullptr && *s != h)
        s = &(*s)->pn_branch_parent;
    return *s != nullptr ? s : nullptr;
}

// Waiting head `old` leaves the waiting chain; `to` (its group's new head)
// takes its place there, or nobody when null (H2, H3).
KEYTREE_INLINE void waiting_replace(GroupTable *t, const patnode *old, patnode *to) {
    patnode *next = kid(old, 0);
    patnode *prev = kid(old, 1);
    if (to != nullptr) {
        to->pn_child[0] = old->pn_child[0];
        to->pn_child[1] = old->pn_child[1];
        to->pn_leaf_parent = nullptr;
    } else {
        --t->waiting;
    }
    patnode *here = to != nullptr ? to : next;
    if (prev != nullptr)
        set_kid(prev, 0, here);
    else
        t->first_waiting = here;
    if (next != nullptr)
        set_kid(next, 1, to != nullptr ? to : prev);
}

// Moves every waiting group into the group tree (O1, O2 by tree_insert; H2:
// the waiting chain is then empty).
void settle(patroot *root, GroupTable *t);

// Settles root's waiting groups when it has any: every call that crosses
// from one group to another in key order does this first.
KEYTREE_INLINE void settled(patroot *root) {
    if (GroupTable *t = table_of(root); t != nullptr && t->first_waiting != nullptr)
        settle(root, t);
}

// Gives root a place and a cleared table (see the places above); without a
// place or memory the tree has none.
void table_set_up(patroot *root);

}  // namespace keytree

#endif

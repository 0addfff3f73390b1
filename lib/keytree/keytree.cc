// The key tree's entry points (patricia.h). Each call finds its group's
// head once (group table, else group tree), then works inside the group's
// ring (rings.h); only the calls that cross from one group to another in
// key order settle the waiting groups and step through the group tree
// (group_tree.h). The invariants each call restores are cited where it
// restores them: M1 (keys.h), R1 to R3 (rings.h), O1 and O2
// (group_tree.h), H1 to H3 (group_table.h).
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "group_table.h"
#include "group_tree.h"
#include "keys.h"
#include "rings.h"

namespace {

using namespace keytree;  // NOLINT(google-build-using-namespace): this file is the namespace's front

constexpr uint32_t kVisitAhead = 8;  // buckets ahead whose heads a visit prefetches

// Set-ups so far; each root set-up takes the next, so marks left in records
// by a tree that was set up again no longer count as in the tree (M1).
uint32_t g_epochs = 0;

// The head of group g, from the table when the tree has one (H1), else from
// the group tree (O1).
KEYTREE_INLINE patnode *find_head(const patroot *root, const GroupTable *t, Group g) {
    return t != nullptr ? table_find(t, g) : tree_find(root, g);
}

// Head `to`, of old's group, takes over old's part: the cached group, the
// flags, old's place in its table chain (H1) and in the group tree (O1, O2:
// same group, same priority) or the waiting chain (H2); old keeps none
// (R3). False, with nothing changed, when old is not in its table chain (a
// broken tree).
KEYTREE_INLINE bool hand_head(patroot *root, GroupTable *t, patnode *old, patnode *to) {
    patnode **slot = nullptr;
    if (t != nullptr) {
        slot = chain_slot(t, old);
        if (slot == nullptr)
            return false;
    }
    cache_group(to, cached_group(old));
    to->pn_flags = static_cast<uint8_t>((to->pn_flags & kLast) | (old->pn_flags & kHeadRole));
    if (slot != nullptr) {
        to->pn_branch_parent = old->pn_branch_parent;
        *slot = to;
    }
    if (is_waiting(old))
        waiting_replace(t, old, to);
    else
        tree_replace(root, old, to);
    old->pn_flags = static_cast<uint8_t>(old->pn_flags & kLast);
    assert(is_head(to) && !is_head(old));  // R3
    return true;
}

// The first node whose key is greater than key, or null; key need not be
// in the tree. Inside key's group first, then the next group's head.
KEYTREE_INLINE patnode *next_after_key(patroot *root, const uint8_t *key) {
    const Group g = group_of(root, key);
    if (patnode *h = find_head(root, table_of(root), g)) {
        if (patnode *m = ring_after(root, h, key))
            return m;
    }
    settled(root);
    return tree_seek(root, g, true);
}

// A node marked in the tree whose links do not hold it where they must: the
// tree is broken. A debug build stops here; a release build refuses the
// delete and changes nothing.
[[gnu::cold]] int links_disagree(const patnode *node) {
#ifndef NDEBUG
    std::fprintf(stderr, "keytree: node %p is marked in the tree but its links disagree\n",
                 static_cast<const void *>(node));
    std::abort();
#else
    (void)node;
    return 0;
#endif
}

}  // namespace

extern "C" patroot *patricia_root_init(patroot *root, int flags, uint16_t key_bytes, uint8_t key_offset) {
    (void)flags;
    if (root == nullptr || key_bytes == 0 || key_bytes > kMaxKeyBytes)
        return nullptr;
    root->pr_top = 0;
    root->pr_key_bytes = key_bytes;
    root->pr_key_offset = key_offset;
    root->pr_place = 0;
    root->pr_epoch = ++g_epochs;
    table_set_up(root);
    return root;
}

#ifdef TARVO_KEYTREE_CHECK_EVERY_CHANGE
#define KEYTREE_CHECKED(root, result)        \
    do {                                     \
        const int checked_result = (result); \
        if (patricia_check(root) != 0)       \
            std::abort();                    \
        return checked_result;               \
    } while (0)
#else
#define KEYTREE_CHECKED(root, result) return (result)
#endif

// Adds node under its key. Duplicates are found before anything is written,
// so a refused node (including one already in this tree) is left exactly as
// it was; an accepted node's linkage is written in full, whatever it held.
// A new group's head goes into the table and waits (or, without a table,
// into the group tree); a member goes into its group's ring, searched back
// from the group's last.
extern "C" int patricia_add(patroot *root, patnode *node) {
    if (root == nullptr || node == nullptr || in_tree(root, node))
        return 0;
    const uint8_t *key = key_of(root, node);
    const Group g = group_of(root, key);
    GroupTable *t = table_of(root);
    uint32_t walked = 0;
    patnode *h = t != nullptr ? table_find_counting(t, g, &walked) : tree_find(root, g);
    if (h == nullptr) {
        if (walked >= kCrowdedChain && !t->spread)
            table_spread(t);  // H1 holds throughout: every head is rechained
        *node = patnode{};
        ring_alone(node);  // R1
        cache_group(node, g);
        node->pn_self = self_mark(root, node);  // M1
        if (t != nullptr) {
            table_add(t, node);  // H1 to H3, R3
        } else {
            node->pn_flags = kHead | kLast;  // R3: alone in its ring
            tree_insert(root, node);         // O1, O2
        }
        KEYTREE_CHECKED(root, 1);
    }
    bool dup = false;
    patnode *after = ring_place(root, h, key, &dup);
    if (dup)
        return 0;
    if (after == nullptr && t != nullptr && chain_slot(t, h) == nullptr)
        return links_disagree(h);
    *node = patnode{};
    node->pn_self = self_mark(root, node);  // M1
    if (after != nullptr)
        ring_insert_after(after, node);  // R1 to R3
    else
        ring_link(last_of(h), node, h);  // R1: first, before the head
    assert(node->pn_next->pn_prev == node && node->pn_prev->pn_next == node);
    if (after == nullptr)
        hand_head(root, t, h, node);  // R3: the new key comes first (its chain slot is found above)
    KEYTREE_CHECKED(root, 1);
}

// Deletes node if it is in this tree. The in-tree mark is checked first, so a
// stray record (a copy with live-looking links, a zeroed or deleted one) is
// refused without following its links; the ring links that must hold a
// marked node are then confirmed (a debug build stops when they do not).
extern "C" int patricia_delete(patroot *root, patnode *node) {
    if (root == nullptr || node == nullptr || !in_tree(root, node))
        return 0;
    if (node->pn_next == nullptr || node->pn_prev == nullptr || node->pn_next->pn_prev != node ||
        node->pn_prev->pn_next != node)
        return links_disagree(node);
    GroupTable *t = table_of(root);
    if (!is_head(node)) {
        ring_remove(node);  // R1, R2
    } else if (node->pn_next != node) {
        patnode *to = node->pn_next;
        if (!hand_head(root, t, node, to))  // R3
            return links_disagree(node);
        ring_remove(node);  // R1
    } else {
        // The group's last member: the group goes.
        if (t != nullptr) {
            patnode **slot = chain_slot(t, node);
            if (slot == nullptr)
                return links_disagree(node);
            *slot = node->pn_branch_parent;  // H1
            --t->groups;                     // H3
        }
        if (is_waiting(node))
            waiting_replace(t, node, nullptr);  // H2, H3
        else
            tree_erase(root, node);  // O1, O2
    }
    *node = patnode{};  // M1
    KEYTREE_CHECKED(root, 1);
}

// The node with exactly this key: one probe, then its group's ring from the
// last member (a new key's lookup ends there) or the head.
extern "C" patnode *patricia_lookup(patroot *root, const void *key) {
    if (root == nullptr || key == nullptr)
        return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    patnode *h = find_head(root, table_of(root), group_of(root, k));
    return h != nullptr ? ring_find(root, h, k) : nullptr;
}

// Ordered step: inside the group by the ring; from a group's last member to
// the next group's head by the group tree; by key from a node that is not in
// the tree.
extern "C" patnode *patricia_find_next(patroot *root, patnode *node) {
    if (root == nullptr)
        return nullptr;
    if (node == nullptr) {
        settled(root);
        return tree_first(root);
    }
    if (!in_tree(root, node))
        return next_after_key(root, key_of(root, node));
    if (!is_last(node))
        return node->pn_next;  // R3: node's flag alone says so
    settled(root);
    return tree_next(node->pn_next);  // the last member's next is its head (R1)
}

// A prefix of a group or longer is one probe (and, past the group, a walk of
// its ring); a shorter one settles and seeks the first group that holds it.
extern "C" patnode *patricia_subtree_match(patroot *root, uint16_t prefix_len, const void *key) {
    if (root == nullptr || key == nullptr)
        return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    const uint32_t bits = std::min<uint32_t>(prefix_len, key_bits(root));
    const Group g = group_of(root, k);
    if (bits >= kGroupBits) {
        patnode *h = find_head(root, table_of(root), g);
        if (h == nullptr || bits == kGroupBits)
            return h;
        patnode *m = h;
        do {
            if (prefix_equal(key_of(root, m), k, bits))
                return m;
            m = m->pn_next;
        } while (m != h);
        return nullptr;
    }
    settled(root);
    const Group low = bits == 0 ? 0 : g >> (kGroupBits - bits) << (kGroupBits - bits);
    patnode *h = tree_seek(root, low, false);
    return h != nullptr && groups_share(cached_group(h), g, bits) ? h : nullptr;
}

// The next node in key order, kept when it shares the prefix with node:
// inside the group by the ring (every member shares a prefix of a group),
// across groups by the group tree, by key from a node not in the tree.
extern "C" patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len) {
    if (root == nullptr || node == nullptr)
        return nullptr;
    const uint32_t bits = std::min<uint32_t>(prefix_len, key_bits(root));
    const uint8_t *key = key_of(root, node);
    patnode *next;
    if (in_tree(root, node)) {
        next = node->pn_next;
        // The walker handles node before it steps to next: next's record is
        // brought into cache meanwhile.
        __builtin_prefetch(next);
        if (!is_last(node))  // R3: node's flag alone says so
            return bits <= kGroupBits || prefix_equal(key_of(root, next), key, bits) ? next : nullptr;
        if (bits >= kGroupBits)
            return nullptr;
        settled(root);
        next = tree_next(next);  // the group after node's: next is node's head (R1)
    } else if (bits >= kGroupBits) {
        patnode *h = find_head(root, table_of(root), group_of(root, key));
        next = h != nullptr ? ring_after(root, h, key) : nullptr;
    } else {
        next = next_after_key(root, key);
    }
    return next != nullptr && prefix_equal(key_of(root, next), key, bits) ? next : nullptr;
}

// Visits the table's buckets in order and each head's ring, bringing the
// heads kVisitAhead buckets ahead into cache at read_offset, so the visit
// reads each record once and walks no tree. Without a table it declines.
extern "C" int patricia_visit_unordered(patroot *root, uint32_t read_offset, patricia_visit_fn fn, void *arg) {
    if (root == nullptr || fn == nullptr)
        return -1;
    const GroupTable *t = table_of(root);
    if (t == nullptr)
        return -1;
    patnode *const *buckets = t->buckets;
    const uint32_t count = t->mask + 1;
    for (uint32_t b = 0; b < count; ++b) {
        if (b + kVisitAhead < count) {
            if (const patnode *ahead = buckets[b + kVisitAhead])
                __builtin_prefetch(reinterpret_cast<const char *>(ahead) + read_offset);
        }
        for (patnode *h = buckets[b]; h != nullptr; h = h->pn_branch_parent) {
            patnode *m = h;
            do {
                patnode *next = m->pn_next;
                if (const int r = fn(m, arg))
                    return r;
                m = next;
            } while (m != h);
        }
    }
    return 0;
}

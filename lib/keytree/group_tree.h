// The group tree: the groups in key order, for the calls that cross from one
// group to another (whole walks, prefixes shorter than a group) and for
// finding a group when the tree has no group table. It is a treap whose
// nodes are the groups' heads (pn_child, pn_leaf_parent; root->pr_top is its top),
// ordered by the group value each head caches, with a priority worked out
// from that value (no field holds it), so it needs no memory and its shape
// does not depend on the order in which groups come.
//
// It keeps:
//   O1  order: every head in it is reached from the top through pn_child,
//       each one's pn_leaf_parent names the head whose pn_child names it (null for the
//       top), and an in-order walk meets the groups in strictly rising
//       order;
//   O2  heap: no head's priority exceeds its parent's (priorities of
//       distinct groups differ: priority_of is one-to-one).
// A head changes its place in the tree only through rotate_up, which keeps
// O1, and only where O2 asks for it.
#ifndef TARVO_KEYTREE_GROUP_TREE_H
#define TARVO_KEYTREE_GROUP_TREE_H

#include "keys.h"

#include <cassert>

namespace keytree {

// A group's priority: a one-to-one mix of its value (distinct groups never
// tie), so the treap is balanced in expectation whatever the groups are.
KEYTREE_INLINE uint64_t priority_of(Group g) {
    uint64_t x = g + 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

KEYTREE_INLINE patnode *kid(const patnode *h, unsigned side) { return link_node(h->pn_child[side]); }
KEYTREE_INLINE void set_kid(patnode *h, unsigned side, patnode *c) { h->pn_child[side] = node_link(c); }
KEYTREE_INLINE patnode *tree_top(const patroot *root) { return link_node(root->pr_top); }

// The link that names h (its parent's pn_child, or the top) now names to.
KEYTREE_INLINE void relink_parent(patroot *root, const patnode *h, patnode *to) {
    patnode *p = h->pn_leaf_parent;
    if (p == nullptr)
        root->pr_top = node_link(to);
    else
        set_kid(p, kid(p, 1) == h ? 1 : 0, to);
}

/* x moves above its parent p, on the side it was on; x's inner subtree
 * moves to p. Keeps O1:
 *
 *        g                g
 *        |                |
 *        p                x
 *       / \      =>      / \          (x p's left child; the mirror alike)
 *      x   c            a   p
 *     / \                  / \
 *    a   b                b   c
 */
KEYTREE_INLINE void rotate_up(patroot *root, patnode *x) {
    patnode *p = x->pn_leaf_parent;
    const unsigned side = kid(p, 1) == x ? 1 : 0;
    patnode *inner = kid(x, 1 - side);
    set_kid(p, side, inner);
    if (inner != nullptr)
        inner->pn_leaf_parent = p;
    relink_parent(root, p, x);
    x->pn_leaf_parent = p->pn_leaf_parent;
    set_kid(x, 1 - side, p);
    p->pn_leaf_parent = x;
}

// The head of group g in the tree, or null.
KEYTREE_INLINE patnode *tree_find(const patroot *root, Group g) {
    patnode *h = tree_top(root);
    while (h != nullptr) {
        const Group c = cached_group(h);
        if (c == g)
            return h;
        h = kid(h, c < g ? 1 : 0);
    }
    return nullptr;
}

// The head of the first group at or after g (after g when `after`), or null.
KEYTREE_INLINE patnode *tree_seek(const patroot *root, Group g, bool after) {
    patnode *best = nullptr;
    for (patnode *h = tree_top(root); h != nullptr;) {
        const Group c = cached_group(h);
        if (c > g || (c == g && !after)) {
            best = h;
            h = kid(h, 0);
        } else {
            h = kid(h, 1);
        }
    }
    return best;
}

KEYTREE_INLINE patnode *tree_first(const patroot *root) {
    patnode *h = tree_top(root);
    if (h != nullptr) {
        while (kid(h, 0) != nullptr)
            h = kid(h, 0);
    }
    return h;
}

// The head of the group after h's in the tree, or null.
KEYTREE_INLINE patnode *tree_next(const patnode *h) {
    if (patnode *r = kid(h, 1)) {
        while (kid(r, 0) != nullptr)
            r = kid(r, 0);
        return r;
    }
    const patnode *c = h;
    patnode *p = h->pn_leaf_parent;
    while (p != nullptr && kid(p, 1) == c) {
        c = p;
        p = p->pn_leaf_parent;
    }
    return p;
}

// Puts head h (its group absent from the tree) in: as a leaf where its group
// belongs (O1), then up while it outranks its parent (O2).
KEYTREE_INLINE void tree_insert(patroot *root, patnode *h) {
    const Group g = cached_group(h);
    patnode *parent = nullptr;
    unsigned side = 0;
    for (patnode *c = tree_top(root); c != nullptr; c = kid(c, side)) {
        parent = c;
        side = cached_group(c) < g ? 1 : 0;
    }
    h->pn_child[0] = 0;
    h->pn_child[1] = 0;
    h->pn_leaf_parent = parent;
    if (parent == nullptr)
        root->pr_top = node_link(h);
    else
        set_kid(parent, side, h);
    const uint64_t mine = priority_of(g);
    while (h->pn_leaf_parent != nullptr && priority_of(cached_group(h->pn_leaf_parent)) < mine)
        rotate_up(root, h);  // O2
    assert(h->pn_leaf_parent == nullptr || priority_of(cached_group(h->pn_leaf_parent)) > mine);
}

// Takes head h out: its higher-priority child rotates above it until it has
// at most one, which then takes its place (O1, O2 hold throughout).
KEYTREE_INLINE void tree_erase(patroot *root, patnode *h) {
    while (kid(h, 0) != nullptr && kid(h, 1) != nullptr) {
        const unsigned side = priority_of(cached_group(kid(h, 1))) > priority_of(cached_group(kid(h, 0))) ? 1 : 0;
        rotate_up(root, kid(h, side));  // O2: the child that outranks the other goes up
    }
    patnode *only = kid(h, 0) != nullptr ? kid(h, 0) : kid(h, 1);
    relink_parent(root, h, only);  // O1
    if (only != nullptr)
        only->pn_leaf_parent = h->pn_leaf_parent;
    assert(h->pn_leaf_parent != nullptr ? kid(h->pn_leaf_parent, 0) == only || kid(h->pn_leaf_parent, 1) == only
                                        : tree_top(root) == only);  // O1: only hangs where h hung
}

// Head `to`, of the same group, takes old's place in the tree (same group,
// same priority, so O1 and O2 hold as they did).
KEYTREE_INLINE void tree_replace(patroot *root, const patnode *old, patnode *to) {
    to->pn_child[0] = old->pn_child[0];
    to->pn_child[1] = old->pn_child[1];
    to->pn_leaf_parent = old->pn_leaf_parent;
    relink_parent(root, old, to);
    for (unsigned side = 0; side < 2; ++side) {
        if (patnode *c = kid(to, side))
            c->pn_leaf_parent = to;
    }
}

}  // namespace keytree

#endif

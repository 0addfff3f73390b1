// A group's members: a ring in key order through pn_next and pn_prev, from
// the head (the first member) round to the group's last member and back, so
// the head reaches the last in one load and the last reaches the head in
// one. An add after the group's last key (the usual one: tags rise) and a
// delete are a handful of stores; a step inside a group is one load.
//
// Each ring keeps:
//   R1  ring: from the head, pn_next reaches every member once and returns
//       to the head; each member's pn_next names a node whose pn_prev names
//       it back;
//   R2  order: members' keys share the head's group and rise strictly along
//       the ring from the head (tails compared, tail_cmp);
//   R3  ends: the first member alone is flagged kHead, caches its group's
//       value (cache_group) and carries the group's links in the group tree
//       or the waiting chain and in the table's chain; the last member
//       alone is flagged kLast, so a step reads only the node it starts
//       from to know that it leaves the group.
#ifndef TARVO_KEYTREE_RINGS_H
#define TARVO_KEYTREE_RINGS_H

#include "keys.h"

#include <cassert>

namespace keytree {

// The last member of head h's group.
KEYTREE_INLINE patnode *last_of(const patnode *h) { return h->pn_prev; }

// node (not in any ring) goes between prev and next, neighbours in a ring
// (R1).
KEYTREE_INLINE void ring_link(patnode *prev, patnode *node, patnode *next) {
    node->pn_prev = prev;
    node->pn_next = next;
    next->pn_prev = node;
    prev->pn_next = node;
}

// node (not in any ring) goes after member m (R1); when m was the last,
// node is the last now (R3).
KEYTREE_INLINE void ring_insert_after(patnode *m, patnode *node) {
    ring_link(m, node, m->pn_next);
    if (is_last(m)) {
        m->pn_flags = static_cast<uint8_t>(m->pn_flags & ~kLast);
        node->pn_flags = static_cast<uint8_t>(node->pn_flags | kLast);
    }
}

// node leaves its ring of more than one member (R1); when it was the last,
// the member before it is now (R3).
KEYTREE_INLINE void ring_remove(const patnode *node) {
    if (is_last(node))
        node->pn_prev->pn_flags = static_cast<uint8_t>(node->pn_prev->pn_flags | kLast);
    node->pn_prev->pn_next = node->pn_next;
    node->pn_next->pn_prev = node->pn_prev;
    assert(node->pn_prev->pn_next->pn_prev == node->pn_prev);  // R1 around the gap
}

// A ring of one: node alone (R1).
KEYTREE_INLINE void ring_alone(patnode *node) {
    node->pn_next = node;
    node->pn_prev = node;
}

// The member of head h's group whose key equals key (of h's group), or null:
// the last member is tried first (a new tag lies after it), then the members
// from the head on, which stop at the first key past it (R2).
KEYTREE_INLINE patnode *ring_find(const patroot *root, patnode *h, const uint8_t *key) {
    patnode *last = last_of(h);
    const int c = tail_cmp(root, key, key_of(root, last));
    if (c >= 0)
        return c == 0 ? last : nullptr;
    for (patnode *m = h; m != last; m = m->pn_next) {
        const int d = tail_cmp(root, key, key_of(root, m));
        if (d <= 0)
            return d == 0 ? m : nullptr;
    }
    return nullptr;
}

// The first member of head h's group whose key lies after key (of h's
// group), or null when none does.
KEYTREE_INLINE patnode *ring_after(const patroot *root, patnode *h, const uint8_t *key) {
    patnode *m = h;
    do {
        if (tail_cmp(root, key_of(root, m), key) > 0)
            return m;
        m = m->pn_next;
    } while (m != h);
    return nullptr;
}

// The member after which a new key of h's group goes, searched back from the
// group's last member (new keys mostly come last; R2); null when the key
// goes before the head, *dup set when a member holds the key already.
KEYTREE_INLINE patnode *ring_place(const patroot *root, patnode *h, const uint8_t *key, bool *dup) {
    patnode *m = last_of(h);
    for (;;) {
        const int c = tail_cmp(root, key, key_of(root, m));
        if (c >= 0) {
            *dup = c == 0;
            return m;
        }
        if (m == h)
            return nullptr;
        m = m->pn_prev;
    }
}

}  // namespace keytree

#endif

// The node index: a compact copy of a tree's shape, one 32-byte entry per
// node in one array the tree owns. An entry holds the node's branch (its bit
// and both links), the parents of its leaf and of its branch, and the
// node's address. Links between entries are refs (entry << 1, low bit set
// for the leaf part), parents are entry + 1 (kNoEntry above the top). While
// the index is on it alone holds the tree's shape: a descent, a climb and
// the neighbour searches of an add or a delete read entries (a tenth of the
// records' bytes, two to a cache line, all in one block) and touch a record
// only to compare its key or to write its own node and its neighbours in
// the key-order thread; the records' link, bit and parent fields are then
// not kept. IndexRep below gives the tree's core (tree_core.h) this
// representation.
//
// Besides the tree's invariants (tree_core.h), kept here in the entries,
// the index keeps:
//   X1  an entry holding a node is that node's pn_entry, and the node is in
//       the tree; every parent names an entry handed out;
//   X2  free entries are chained from free_head, none holds a node;
//   X3  live counts the entries holding a node (the tree's nodes), and live
//       plus the free entries is `used`.
// An entry is taken per add and given back per delete; the array doubles
// when it is full, so nothing is allocated per key. When doubling fails, the
// index writes its links into the records (index_hand_back, linear, no
// memory) and is switched off for that tree, which goes on through the
// records' links, so an add never fails for memory; it is switched on again
// when the tree is next empty. For the same reason a tree's index is never
// given to another tree while it holds nodes. The array also lets a caller
// visit every node without walking the tree (patricia_visit_unordered).
#ifndef TARVO_KEYTREE_NODE_INDEX_H
#define TARVO_KEYTREE_NODE_INDEX_H

#include "keys.h"

namespace keytree {

constexpr uint32_t kNoEntry = 0;                     // parent field: no branch above
constexpr uint32_t kInitialEntries = 1024;           // power of two
constexpr uint32_t kMaxEntries = uint32_t{1} << 30;  // refs stay 32 bits

struct Entry {
    uint32_t child[2];   // refs below the node's branch (when in use)
    uint16_t bit;        // the branch's bit
    uint16_t in_use;     // 1 when the node's branch is linked
    uint32_t bparent;    // entry + 1 of the branch above this node's branch, or kNoEntry
    uint32_t lparent;    // entry + 1 of the branch above this node's leaf, or kNoEntry
    uint32_t next_free;  // entry + 1 of the next free entry (free entries only)
    patnode *node;       // the node, or null when the entry is free
};
static_assert(sizeof(Entry) == 32 || sizeof(void *) != 8, "two entries to a half line");

struct NodeIndex {
    const patroot *root;  // the tree served, with the set-up it belongs to
    uint32_t epoch;
    bool on;             // false once switched off for want of memory
    uint32_t top;        // ref of the tree's top (while the tree is not empty)
    uint32_t used;       // entries ever handed out since the tree was last empty
    uint32_t cap;        // entries allocated
    uint32_t live;       // entries holding a node
    uint32_t free_head;  // entry + 1 of the first free entry, or kNoEntry
    Entry *entries;      // kept across set-ups of the same root storage
};

KEYTREE_INLINE bool ref_is_leaf(uint32_t r) { return (r & 1u) != 0; }
KEYTREE_INLINE uint32_t entry_of(uint32_t r) { return r >> 1; }
KEYTREE_INLINE uint32_t leaf_ref(uint32_t e) { return e << 1 | 1u; }
KEYTREE_INLINE uint32_t branch_ref(uint32_t e) { return e << 1; }

// Empties the index (the tree is empty) and switches it on.
KEYTREE_INLINE void index_clear(NodeIndex *x) {
    x->used = 0;
    x->live = 0;
    x->free_head = kNoEntry;
    x->top = 0;
    x->on = x->entries != nullptr;
}

// Doubles the array; false (unchanged) without memory or past kMaxEntries.
bool index_grow(NodeIndex *x);

// Takes an entry for node (X1 to X3); false (the index unchanged) when the
// array is full and cannot double.
KEYTREE_INLINE bool index_take(NodeIndex *x, patnode *node) {
    uint32_t e;
    if (x->free_head != kNoEntry) {
        e = x->free_head - 1;
        x->free_head = x->entries[e].next_free;
    } else {
        if (x->used == x->cap && !index_grow(x))
            return false;
        e = x->used++;
    }
    x->entries[e] = Entry{};
    x->entries[e].node = node;
    node->pn_entry = e;
    ++x->live;
    return true;
}

// Gives entry e back to the free chain (X2, X3); the last one empties the index.
KEYTREE_INLINE void index_give(NodeIndex *x, uint32_t e) {
    x->entries[e] = Entry{};
    x->entries[e].next_free = x->free_head;
    x->free_head = e + 1;
    if (--x->live == 0)
        index_clear(x);
}

// Writes the index's links, bits and parents into the records and switches
// the index off, so that the tree goes on through the records' links.
// Linear in the tree's size; allocates nothing.
void index_hand_back(NodeIndex *x);

// Clears x for root's current set-up, allocating its first entries when it
// has none (without memory it stays off and the tree uses its links).
void index_set_up(NodeIndex *x, const patroot *root);

// The tree's shape as the index holds it, for the algorithms of tree_core.h
// (see LinkedRep there for what each member means).
struct IndexRep {
    patroot *root;
    NodeIndex *x;

    using Ref = uint32_t;
    using Up = uint32_t;  // entry + 1 of the parent, kNoEntry for none

    static constexpr bool kIndexed = true;

    KEYTREE_MEMBER Ref top() const { return x->top; }
    KEYTREE_MEMBER static bool leaf(Ref r) { return ref_is_leaf(r); }
    KEYTREE_MEMBER Entry &at(Ref r) const { return x->entries[entry_of(r)]; }
    KEYTREE_MEMBER patnode *node(Ref r) const { return at(r).node; }
    KEYTREE_MEMBER static Ref leaf_of(const patnode *n) { return leaf_ref(n->pn_entry); }
    KEYTREE_MEMBER static Ref branch_of(const patnode *n) { return branch_ref(n->pn_entry); }
    KEYTREE_MEMBER uint32_t bit(Ref branch) const { return at(branch).bit; }
    KEYTREE_MEMBER Ref child(Ref branch, unsigned side) const { return at(branch).child[side]; }
    KEYTREE_MEMBER Up up(Ref r) const { return leaf(r) ? at(r).lparent : at(r).bparent; }
    KEYTREE_MEMBER static bool none(Up u) { return u == kNoEntry; }
    KEYTREE_MEMBER static Ref branch_at(Up u) { return branch_ref(u - 1); }
    KEYTREE_MEMBER static Up up_of(const patnode *n) { return n->pn_entry + 1; }
    KEYTREE_MEMBER bool branch_in_use(const patnode *n) const { return x->entries[n->pn_entry].in_use != 0; }
    KEYTREE_MEMBER Link link(Ref r) const { return reinterpret_cast<uintptr_t>(node(r)) | (r & kLeafTag); }
    KEYTREE_MEMBER static Ref ref(Link l) { return node_of(l)->pn_entry << 1 | static_cast<uint32_t>(l & kLeafTag); }
    // Whether node holds the entry it names (a node marked in the tree does).
    KEYTREE_MEMBER bool holds(const patnode *n) const { return n->pn_entry < x->used && x->entries[n->pn_entry].node == n; }

    // The link of parent (the top when none) that holds `old` now holds `to`.
    KEYTREE_MEMBER void set_link(Up parent, Ref old, Ref to) const {
        if (none(parent)) {
            root->pr_top = link(to);
            x->top = to;
            return;
        }
        Entry &p = x->entries[parent - 1];
        p.child[p.child[1] == old ? 1 : 0] = to;
    }
    KEYTREE_MEMBER void set_up(Ref r, Up parent) const {
        Entry &c = at(r);
        (leaf(r) ? c.lparent : c.bparent) = parent;
    }
    // n's branch, in use, with these links and bit and `above` as its parent.
    KEYTREE_MEMBER void set_branch(patnode *n, Ref c0, Ref c1, uint32_t b, Up above) const {
        Entry &e = x->entries[n->pn_entry];
        e.child[0] = c0;
        e.child[1] = c1;
        e.bit = static_cast<uint16_t>(b);
        e.in_use = 1;
        e.bparent = above;
    }
    KEYTREE_MEMBER void clear_branch(patnode *n) const { x->entries[n->pn_entry].in_use = 0; }
    KEYTREE_MEMBER void release(patnode *n) const { index_give(x, n->pn_entry); }
};

}  // namespace keytree

#endif

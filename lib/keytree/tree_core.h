// The tree's core: every algorithm of the key tree, written once over a
// representation of its shape, and the representation kept in the records'
// own links (LinkedRep). The other representation is the node index
// (IndexRep, node_index.h); while a tree's index is on it alone holds the
// tree's shape, and every call runs the same algorithm over it.
//
// The shape. Each node holds one leaf part (its key) and one branch part (a
// bit and two links). A tree of n keys has n leaves and n - 1 branches, so
// exactly one node's branch part is unused. The keys below a branch of bit b
// all agree in their bits before b and are split by bit b: clear to the
// left (link 0), set to the right (link 1). The nodes are also threaded in
// key order (pn_next, pn_prev), so a step from a node in the tree is one
// load, and every leaf and branch knows its parent, which adds and deletes
// use to relink without a search.
//
// The invariants, numbered; patricia_check reports the first one broken
// (enum patricia_fault in patricia.h), and the code that restores one
// cites it:
//   T1  links: the top and both links of every branch name a node of the
//       tree (a ref names an entry that holds one); the top is a leaf only
//       when the tree holds one node;
//   T2  mark: every node reached holds the in-tree mark of this tree's
//       set-up (pn_self);
//   T3  parents: the parent of every leaf and every branch is the node
//       whose branch links to it, none for the top;
//   T4  bits: branch bits strictly increase downwards and lie below the
//       key's length in bits;
//   T5  keys: below a branch of bit b every key agrees with the others in
//       its bits before b, and has bit b clear on the left, set on the
//       right;
//   T6  branch parts: a node's branch part is marked in use exactly when it
//       is linked, n - 1 of them for n keys;
//   T7  thread: pn_next and pn_prev thread the nodes in key order (the
//       order of a left-to-right walk), null past either end.
// The group table keeps G1 to G3 (group_table.h), the node index X1 to X3
// (node_index.h).
//
// A representation R is a set of always-inlined accessors:
//   R::Ref                  a leaf or branch in R's terms (a link or a ref)
//   R::Up                   a parent (none above the top)
//   top()                   the top (the tree must not be empty)
//   leaf(r), node(r)        whether r is a leaf part, and its node
//   leaf_of(n), branch_of(n) n's leaf and branch parts
//   bit(b), child(b, side)  branch b's bit and links
//   up(r), none(u)          r's parent, and whether there is none
//   branch_at(u), up_of(n)  a parent's branch part; n's branch as a parent
//   branch_in_use(n)        whether n's branch part is linked
//   link(r), ref(l)         to and from the group table's links
//   holds(n)                whether R's own record of n agrees with n
//   set_link(u, old, to)    the link of u (the top when none) holding old now holds to
//   set_up(r, u)            r's parent is now u
//   set_branch(n, c0, c1, bit, u) n's branch is in use with these
//   clear_branch(n), release(n)   n's branch unused; n leaves R's records
#ifndef TARVO_KEYTREE_TREE_CORE_H
#define TARVO_KEYTREE_TREE_CORE_H

#include "group_table.h"
#include "keys.h"
#include "node_index.h"

#include <cstdio>
#include <cstdlib>

namespace keytree {

// The process-wide places: each holds the group table and node index of
// one tree's set-up; a root's pr_place is its place + 1, or 0 for none.
// When every place serves a tree, a new set-up takes the oldest place whose
// index holds no nodes (its tree goes on without tables); when none is
// free, the new tree has no tables and works through its records' links.
constexpr uint32_t kMaxPlaces = 16;
extern GroupTable g_tables[kMaxPlaces];
extern NodeIndex g_indexes[kMaxPlaces];

// The record of root's place in places when it serves root's current
// set-up and is switched on; null otherwise.
template <typename T>
KEYTREE_INLINE T *serving(T *places, const patroot *root) {
    const uint32_t i = root->pr_place;
    if (i == 0)
        return nullptr;
    T *t = &places[i - 1];
    return t->root == root && t->epoch == root->pr_epoch && t->on ? t : nullptr;
}

KEYTREE_INLINE GroupTable *table_of(const patroot *root) { return serving(g_tables, root); }
KEYTREE_INLINE NodeIndex *index_of(const patroot *root) { return serving(g_indexes, root); }

// The tree's shape as the records' own links hold it (while the tree has no
// node index switched on).
struct LinkedRep {
    patroot *root;

    using Ref = Link;
    using Up = patnode *;

    static constexpr bool kIndexed = false;

    KEYTREE_MEMBER Ref top() const { return root->pr_top; }
    KEYTREE_MEMBER static bool leaf(Ref r) { return is_leaf(r); }
    KEYTREE_MEMBER static patnode *node(Ref r) { return node_of(r); }
    KEYTREE_MEMBER static Ref leaf_of(const patnode *n) { return leaf_link(n); }
    KEYTREE_MEMBER static Ref branch_of(const patnode *n) { return branch_link(n); }
    KEYTREE_MEMBER static uint32_t bit(Ref branch) { return node_of(branch)->pn_bit; }
    KEYTREE_MEMBER static Ref child(Ref branch, unsigned side) { return node_of(branch)->pn_child[side]; }
    KEYTREE_MEMBER static Up up(Ref r) { return leaf(r) ? node_of(r)->pn_leaf_parent : node_of(r)->pn_branch_parent; }
    KEYTREE_MEMBER static bool none(const patnode *u) { return u == nullptr; }
    KEYTREE_MEMBER static Ref branch_at(const patnode *u) { return branch_link(u); }
    KEYTREE_MEMBER static Up up_of(patnode *n) { return n; }
    KEYTREE_MEMBER static bool branch_in_use(const patnode *n) { return (n->pn_flags & kBranchInUse) != 0; }
    KEYTREE_MEMBER static Link link(Ref r) { return r; }
    KEYTREE_MEMBER static Ref ref(Link l) { return l; }
    KEYTREE_MEMBER static bool holds(const patnode * /*n*/) { return true; }

    KEYTREE_MEMBER void set_link(Up parent, Ref old, Ref to) const {
        if (parent == nullptr) {
            root->pr_top = to;
            return;
        }
        parent->pn_child[parent->pn_child[1] == old ? 1 : 0] = to;
    }
    KEYTREE_MEMBER static void set_up(Ref r, Up parent) { (leaf(r) ? node_of(r)->pn_leaf_parent : node_of(r)->pn_branch_parent) = parent; }
    KEYTREE_MEMBER static void set_branch(patnode *n, Ref c0, Ref c1, uint32_t b, Up above) {
        n->pn_child[0] = c0;
        n->pn_child[1] = c1;
        n->pn_bit = static_cast<uint16_t>(b);
        n->pn_flags = kBranchInUse;
        n->pn_branch_parent = above;
    }
    KEYTREE_MEMBER static void clear_branch(patnode *n) { n->pn_flags = static_cast<uint8_t>(n->pn_flags & ~kBranchInUse); }
    KEYTREE_MEMBER static void release(patnode * /*n*/) {}
};

// Key bits for a descent: read from the key's bytes, or, for a key of 8 to
// 16 bytes, from two registers (w0 its first 8 bytes, w1 the rest
// left-aligned), which keeps the key's memory off the chain of loads from
// one level to the next.
struct ByteBits {
    const uint8_t *key;
    KEYTREE_MEMBER unsigned operator()(uint32_t b) const { return bit_at(key, b); }
};
struct WordBits {
    uint64_t w0, w1;
    KEYTREE_MEMBER unsigned operator()(uint32_t b) const {
        const uint64_t w = b < kWordBits ? w0 : w1;
        return static_cast<unsigned>((w >> (kWordBits - 1 - b % kWordBits)) & 1u);
    }
};

constexpr uint16_t kShortKeyMin = kWordBytes;      // shortest key the two-word descent takes
constexpr uint16_t kShortKeyMax = 2 * kWordBytes;  // longest key the two-word descent takes

template <class R, class Bits>
KEYTREE_INLINE typename R::Ref walk(const R &rep, typename R::Ref r, uint32_t limit, Bits bits) {
    while (!rep.leaf(r)) {
        const uint32_t b = rep.bit(r);
        if (b >= limit)
            break;
        r = rep.child(r, bits(b));
    }
    return r;
}

// The leaf or branch reached from r by following key's bits through the
// branches that test bits before limit: a leaf, or the first branch testing
// limit or later (T5 makes every key below it agree with key before there,
// if any does).
template <class R>
KEYTREE_INLINE typename R::Ref descend(const R &rep, typename R::Ref r, const uint8_t *key, uint32_t limit) {
    const uint16_t n = rep.root->pr_key_bytes;
    if (n < kShortKeyMin || n > kShortKeyMax)
        return walk(rep, r, limit, ByteBits{key});
    const uint64_t w1 = n == kWordBytes ? 0 : load_be64(key + n - kWordBytes) << ((kShortKeyMax - n) * kBitsPerByte);
    return walk(rep, r, limit, WordBits{load_be64(key), w1});
}

// The first (side 0) or last (side 1) leaf in key order below r.
template <class R>
KEYTREE_INLINE typename R::Ref extreme(const R &rep, typename R::Ref r, unsigned side) {
    while (!rep.leaf(r))
        r = rep.child(r, side);
    return r;
}

// The highest leaf or branch on r's way up whose parents (from r's own up
// to it) all test bits at min_bit or later; *up_out its parent. With
// min_bit = diff + 1 from the leaf a key's descent reaches, it is where the
// key branches off at bit diff (T4: the new branch goes above every branch
// testing a later bit).
template <class R>
KEYTREE_INLINE typename R::Ref climb(const R &rep, typename R::Ref r, uint32_t min_bit, typename R::Up *up_out) {
    typename R::Up p = rep.up(r);
    while (!rep.none(p) && rep.bit(rep.branch_at(p)) >= min_bit) {
        r = rep.branch_at(p);
        p = rep.up(r);
    }
    *up_out = p;
    return r;
}

// The first node whose key is greater than key, or null; key need not be in
// the tree (the tree must not be empty). One descent, a climb to where key
// would branch off, then the neighbour by the thread.
template <class R>
KEYTREE_INLINE patnode *next_after(const R &rep, const uint8_t *key) {
    const patroot *root = rep.root;
    const typename R::Ref leaf = descend(rep, rep.top(), key, key_bits(root));
    patnode *nearest = rep.node(leaf);
    const uint32_t diff = first_diff_bit(key, key_of(root, nearest), root->pr_key_bytes);
    if (diff == key_bits(root))
        return nearest->pn_next;
    // key is absent: it would branch off at bit diff above the subtree at r,
    // whose keys all lie on one side of it.
    typename R::Up up;
    const typename R::Ref r = climb(rep, leaf, diff + 1, &up);
    if (bit_at(key, diff) == 0)
        return rep.node(extreme(rep, r, 0));
    return rep.node(extreme(rep, r, 1))->pn_next;
}

// Where a search for a key of `group` may start: its cell's top when the
// group is present, else (with a table) the subtree shared with a
// neighbouring group, else the top.
template <class R>
KEYTREE_INLINE typename R::Ref add_start(const R &rep, const GroupTable *table, const GroupCell *cell, uint64_t group) {
    if (cell != nullptr)
        return rep.ref(cell->top);
    if (table == nullptr)
        return rep.top();
    uint32_t shared = 0;
    const Link near = near_start(table, group, &shared);
    if (near == 0)
        return rep.top();
    typename R::Up up;
    return climb(rep, rep.ref(near), shared, &up);
}

// The group's last node when key lies after it (the usual add: tags grow
// within a group), else null. That node shares the most leading bits with
// key of all keys in the tree, as the leaf a descent would reach does, so
// an add may branch off from it.
KEYTREE_INLINE patnode *appends_to(const patroot *root, const GroupCell *cell, const uint8_t *key) {
    if (cell == nullptr)
        return nullptr;
    const uint32_t diff = first_diff_bit(key, key_of(root, cell->last), root->pr_key_bytes);
    return diff < key_bits(root) && bit_at(key, diff) == 1 ? cell->last : nullptr;
}

// The group table's share of an add (node already threaded), restoring G2:
// the group's top moves up when the new branch sits on it; node is the
// group's first when it lies just before the first (no key can lie between
// a key of the group and the group's first without being in the group),
// and likewise its last; a new group gets its cell (G1).
KEYTREE_INLINE void note_added(GroupTable *table, GroupCell *cell, uint64_t group, Link below, patnode *node) {
    if (cell != nullptr) {
        if (cell->top == below)
            cell->top = branch_link(node);
        if (node->pn_next == cell->first)
            cell->first = node;
        if (node->pn_prev == cell->last)
            cell->last = node;
    } else if (table != nullptr) {
        add_group(table, group, leaf_link(node), node);
    }
}

// Threads node between prev and next (T7).
KEYTREE_INLINE void thread_in(patnode *node, patnode *prev, patnode *next) {
    node->pn_prev = prev;
    node->pn_next = next;
    if (prev != nullptr)
        prev->pn_next = node;
    if (next != nullptr)
        next->pn_prev = node;
}

KEYTREE_INLINE void thread_out(const patnode *node) {
    if (node->pn_prev != nullptr)
        node->pn_prev->pn_next = node->pn_next;
    if (node->pn_next != nullptr)
        node->pn_next->pn_prev = node->pn_prev;
}

// The add of node (already in R's records, see IndexRep) into a non-empty
// tree: its branch goes where its key branches off from the key nearest to
// it, with its own leaf on one side and the subtree it branches off from on
// the other. 0 for a duplicate (node released from R's records, else
// untouched).
template <class R>
KEYTREE_INLINE int add_in(R rep, patnode *node, const uint8_t *key, GroupTable *table, GroupCell *cell, uint64_t group) {
    using Ref = typename R::Ref;
    const patroot *root = rep.root;
    Ref nearest;
    if (patnode *tail = appends_to(root, cell, key))
        nearest = rep.leaf_of(tail);
    else
        nearest = descend(rep, add_start(rep, table, cell, group), key, key_bits(root));
    const uint32_t diff = first_diff_bit(key, key_of(root, rep.node(nearest)), root->pr_key_bytes);
    if (diff == key_bits(root)) {
        rep.release(node);
        return 0;
    }
    typename R::Up parent;
    const Ref below = climb(rep, nearest, diff + 1, &parent);  // T4
    const unsigned side = bit_at(key, diff);
    const Ref mine = rep.leaf_of(node);
    rep.set_branch(node, side == 0 ? mine : below, side == 0 ? below : mine, diff, parent);  // T5, T6
    rep.set_up(mine, rep.up_of(node));                                                       // T3
    node->pn_self = self_mark(root, node);                                                   // T2
    // T7: the new key lies just before or just after every key below `below`.
    if (side == 0) {
        patnode *next = rep.node(extreme(rep, below, 0));
        thread_in(node, next->pn_prev, next);
    } else {
        patnode *prev = rep.node(extreme(rep, below, 1));
        thread_in(node, prev, prev->pn_next);
    }
    rep.set_link(parent, below, rep.branch_of(node));  // T1
    rep.set_up(below, rep.up_of(node));                // T3
    note_added(table, cell, group, rep.link(below), node);
    return 1;
}

// The group table's share of a delete of node (not the only node), whose
// leaf hangs below parent's branch beside `sibling`, restoring G1 to G3:
// the group goes when node was its only key; its first and last move past
// node; its top moves to the sibling when the branch above the leaf was the
// top. Returns the cell still to be told when node's branch part moves to
// parent, or null.
KEYTREE_INLINE GroupCell *note_deleting(const patroot *root, GroupTable *table, const patnode *node, const patnode *parent, Link sibling) {
    GroupCell *cell = table != nullptr ? find_group(table, group_of(key_of(root, node))) : nullptr;
    if (cell != nullptr) {
        if (cell->top == leaf_link(node)) {
            drop_group(table, cell);
            return nullptr;
        }
        if (cell->first == node)
            cell->first = node->pn_next;  // the group keeps another key, the next one
        if (cell->last == node)
            cell->last = node->pn_prev;
        if (cell->top == branch_link(parent)) {
            cell->top = sibling;
            return nullptr;
        }
    }
    return cell;
}

// A node marked in the tree whose links do not hold it where they must: the
// tree is broken. A debug build stops here; a release build refuses the
// delete and changes nothing.
[[gnu::cold]] inline int links_disagree(const patnode *node) {
#ifndef NDEBUG
    std::fprintf(stderr, "keytree: node %p is marked in the tree but its links disagree\n",
                 static_cast<const void *>(node));
    std::abort();
#else
    (void)node;
    return 0;
#endif
}

/* The delete of node (marked in the tree, not its only node). The branch
 * above node's leaf (parent P's, at bit b) goes, and its other link S takes
 * its place below the grandparent G:
 *
 *        G                  G
 *        |                  |
 *      [P:b]       =>       S
 *      /    \
 *   (node)   S                     (node's leaf on either side)
 *
 * When P is not node itself, node's branch part must go with node, so P's
 * branch part, now free, takes it over: node's branch [node:c] below A with
 * links X and Y becomes P's, at the same place and bit:
 *
 *        A                  A
 *        |                  |
 *     [node:c]     =>     [P:c]
 *      /    \             /    \
 *     X      Y           X      Y
 *
 * (Read after the first relink: when G was node's branch, its link already
 * names S.) When node's branch part was the unused one, P's is now unused
 * instead (T6). Either way every link, parent and bit stays as T1 to T5
 * require, and node leaves the thread (T7).
 */
template <class R>
KEYTREE_INLINE int delete_in(R rep, patnode *node, GroupTable *table) {
    using Ref = typename R::Ref;
    if (!rep.holds(node))
        return links_disagree(node);
    const Ref leaf = rep.leaf_of(node);
    const typename R::Up p = rep.up(leaf);
    if (rep.none(p))
        return links_disagree(node);
    const Ref pb = rep.branch_at(p);
    const unsigned leaf_side = rep.child(pb, 1) == leaf ? 1u : 0u;
    if (rep.child(pb, leaf_side) != leaf)
        return links_disagree(node);
    patnode *parent = rep.node(pb);
    const Ref sibling = rep.child(pb, 1 - leaf_side);
    GroupCell *cell = note_deleting(rep.root, table, node, parent, rep.link(sibling));

    const typename R::Up grandparent = rep.up(pb);
    rep.set_link(grandparent, pb, sibling);  // T1
    rep.set_up(sibling, grandparent);        // T3
    if (parent != node) {
        if (rep.branch_in_use(node)) {
            const Ref nb = rep.branch_of(node);
            const typename R::Up above = rep.up(nb);
            rep.set_link(above, nb, pb);  // T1
            if (cell != nullptr && cell->top == branch_link(node))
                cell->top = branch_link(parent);  // G2
            const Ref c0 = rep.child(nb, 0);
            const Ref c1 = rep.child(nb, 1);
            rep.set_branch(parent, c0, c1, rep.bit(nb), above);  // T4, T5 as they were
            rep.set_up(c0, p);                                   // T3
            rep.set_up(c1, p);
        } else {
            rep.clear_branch(parent);  // T6
        }
    }
    thread_out(node);  // T7
    rep.release(node);
    *node = patnode{};
    return 1;
}

// Calls f with root's representation: its node index while that is on,
// else its records' links. Each algorithm is thus instantiated for both.
template <class F>
KEYTREE_INLINE auto with_rep(patroot *root, F &&f) {
    if (NodeIndex *x = index_of(root))
        return f(IndexRep{root, x});
    return f(LinkedRep{root});
}

}  // namespace keytree

#endif

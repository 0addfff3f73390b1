// patricia_check: every invariant of a tree re-derived from its shape, in
// one pass over each structure, linear in the tree's size. The walk runs
// once over whichever representation holds the tree's shape (the node index
// while it is on, else the records' links), then the group table (G1 to G3)
// and the node index (X1 to X3) are held against the tree. Each fault
// names the invariant (T1 to T7, tree_core.h) it finds broken. Nothing is
// trusted that the check has not yet confirmed: a link is followed only
// after it is found to name a node, and the walk goes down only while
// branch bits increase, so a broken tree cannot make the check loop or
// read past its tables.
#include "tree_core.h"

namespace {

using namespace keytree;  // NOLINT(google-build-using-namespace): the check reads the whole namespace

// Whether r names a node at all (T1), before anything of it is read.
bool names_node(const LinkedRep & /*rep*/, Link r) { return r != 0; }
bool names_node(const IndexRep &rep, uint32_t r) {
    return entry_of(r) < rep.x->used && rep.x->entries[entry_of(r)].node != nullptr;
}

// Whether the branch part r names is marked in use (T6), and r's branch as
// a parent of its links, read from r itself rather than through the node.
bool marked_in_use(const LinkedRep & /*rep*/, Link r) { return LinkedRep::branch_in_use(LinkedRep::node(r)); }
bool marked_in_use(const IndexRep &rep, uint32_t r) { return rep.at(r).in_use != 0; }
patnode *parent_of_links(const LinkedRep & /*rep*/, Link r) { return LinkedRep::node(r); }
uint32_t parent_of_links(const IndexRep & /*rep*/, uint32_t r) { return entry_of(r) + 1; }

// The group table's link in rep's terms, when it names a node of the tree.
bool from_link(const LinkedRep &rep, Link l, Link *out) {
    *out = l;
    return l != 0 && in_tree(rep.root, node_of(l));
}
bool from_link(const IndexRep &rep, Link l, uint32_t *out) {
    if (l == 0 || !in_tree(rep.root, node_of(l)) || !rep.holds(node_of(l)))
        return false;
    *out = IndexRep::ref(l);
    return true;
}

struct Walk {
    const patroot *root;
    uint64_t leaves = 0;
    uint64_t branches = 0;
    uint64_t in_use = 0;      // leaves whose node's branch part is marked in use
    patnode *last = nullptr;  // the previous leaf in key order
    int fault = PATRICIA_FAULT_NONE;
};

void fail(Walk &w, int fault) {
    if (w.fault == PATRICIA_FAULT_NONE)
        w.fault = fault;
}

// Checks leaf n's place in the thread after the last leaf seen (T7) and
// that keys ascend along it, and counts it (in_use: whether its node's
// branch part is marked).
void check_leaf(Walk &w, patnode *n, bool in_use) {
    const uint8_t *key = key_of(w.root, n);
    if (n->pn_prev != w.last || (w.last != nullptr && w.last->pn_next != n))
        return fail(w, PATRICIA_FAULT_THREAD);
    if (w.last != nullptr && std::memcmp(key_of(w.root, w.last), key, w.root->pr_key_bytes) >= 0)
        return fail(w, PATRICIA_FAULT_KEY);
    w.last = n;
    ++w.leaves;
    if (in_use)
        ++w.in_use;
}

// Checks the subtree at r, whose parent must be `parent`, below branches of
// bits under min_bit, leaves in key order; returns its first leaf, or null
// at a fault. T5 is checked at each branch of bit b on the two sides' first
// leaves: they first differ at b, the left one clear there. By induction
// every key below then agrees with the others before b and has its side's
// bit at b, and every leaf is some subtree's first leaf, so each key is
// compared once. Recursion depth is bounded by the key's bits (T4 is
// checked before going down), and the walk is linear in the tree's size.
template <class R>
patnode *check_below(const R &rep, Walk &w, typename R::Ref r, typename R::Up parent, uint32_t min_bit) {
    if (w.fault != PATRICIA_FAULT_NONE)
        return nullptr;
    if (!names_node(rep, r))
        return fail(w, PATRICIA_FAULT_LINK), nullptr;
    patnode *n = rep.node(r);
    if (!in_tree(w.root, n))
        return fail(w, PATRICIA_FAULT_MARK), nullptr;
    if (rep.up(r) != parent)
        return fail(w, PATRICIA_FAULT_PARENT), nullptr;
    if (rep.leaf(r)) {
        check_leaf(w, n, marked_in_use(rep, rep.branch_of(n)));
        return w.fault == PATRICIA_FAULT_NONE ? n : nullptr;
    }
    if (!marked_in_use(rep, r))
        return fail(w, PATRICIA_FAULT_BRANCH_USE), nullptr;
    const uint32_t b = rep.bit(r);
    if (b < min_bit || b >= key_bits(w.root))
        return fail(w, PATRICIA_FAULT_BIT), nullptr;
    ++w.branches;
    patnode *left = check_below(rep, w, rep.child(r, 0), parent_of_links(rep, r), b + 1);
    const patnode *right = left != nullptr ? check_below(rep, w, rep.child(r, 1), parent_of_links(rep, r), b + 1) : nullptr;
    if (right == nullptr)
        return nullptr;
    const uint8_t *lkey = key_of(w.root, left);
    const uint8_t *rkey = key_of(w.root, right);
    if (bit_at(lkey, b) != 0 || bit_at(rkey, b) != 1 || first_diff_bit(lkey, rkey, w.root->pr_key_bytes) != b)
        return fail(w, PATRICIA_FAULT_KEY), nullptr;
    return left;
}

// T1 to T7 over rep; the number of nodes in *nodes.
template <class R>
int check_tree(const R &rep, uint64_t *nodes) {
    Walk w{rep.root};
    check_below(rep, w, rep.top(), typename R::Up{}, 0);
    if (w.fault != PATRICIA_FAULT_NONE)
        return w.fault;
    if (w.last == nullptr || w.last->pn_next != nullptr)
        return PATRICIA_FAULT_THREAD;
    if (w.in_use != w.branches)  // n leaves, n - 1 branches in use (T6)
        return PATRICIA_FAULT_BRANCH_USE;
    *nodes = w.leaves;
    return PATRICIA_FAULT_NONE;
}

// The group table against the tree (whose T1 to T7 hold): each group's
// cell is found and holds the highest link whose leaves are exactly the
// group's keys and its first and last node (G1, G2); no cell names an
// absent group and `used` counts the cells (G3).
template <class R>
int check_groups(const R &rep, GroupTable *t, uint64_t nodes) {
    const patroot *root = rep.root;
    uint64_t groups = 0;
    for (patnode *n = rep.node(extreme(rep, rep.top(), 0)); n != nullptr; n = n->pn_next) {
        const uint64_t g = group_of(key_of(root, n));
        if (n->pn_prev != nullptr && group_of(key_of(root, n->pn_prev)) == g)
            continue;
        ++groups;
        const GroupCell *c = find_group(t, g);
        typename R::Ref top;
        // A branch part not in use has no links to follow; one in use is
        // linked in the tree (T6 holds), so its subtree is well formed.
        if (c == nullptr || !from_link(rep, c->top, &top) || (!rep.leaf(top) && !marked_in_use(rep, top)))
            return PATRICIA_FAULT_GROUP;
        const patnode *low = rep.node(extreme(rep, top, 0));
        const patnode *high = rep.node(extreme(rep, top, 1));
        const typename R::Up above = rep.up(top);
        if (group_of(key_of(root, low)) != g || group_of(key_of(root, high)) != g || low != n || c->first != n ||
            c->last != high || (!rep.none(above) && rep.bit(rep.branch_at(above)) >= kGroupBits))
            return PATRICIA_FAULT_GROUP;
    }
    uint64_t used = 0;
    for (uint64_t i = 0; i <= t->mask; ++i) {
        if (t->cells[i].group == 0)
            continue;
        ++used;
        if (find_group(t, t->cells[i].group) != &t->cells[i])
            return PATRICIA_FAULT_GROUP;
    }
    if (used != groups || groups > nodes)
        return PATRICIA_FAULT_GROUP;
    if (used != t->used)
        return PATRICIA_FAULT_COUNT;
    return PATRICIA_FAULT_NONE;
}

// The node index against the tree's nodes (X1 to X3).
int check_index(const patroot *root, const NodeIndex *x, uint64_t nodes) {
    if (x->used > x->cap || x->cap == 0)
        return PATRICIA_FAULT_INDEX;
    uint64_t held = 0;
    for (uint32_t e = 0; e < x->used; ++e) {
        const Entry &en = x->entries[e];
        if (en.node == nullptr)
            continue;
        ++held;
        if (en.node->pn_entry != e || !in_tree(root, en.node) || en.lparent > x->used || en.bparent > x->used)
            return PATRICIA_FAULT_INDEX;
    }
    uint64_t free_entries = 0;
    for (uint32_t f = x->free_head; f != kNoEntry; f = x->entries[f - 1].next_free) {
        if (f > x->used || x->entries[f - 1].node != nullptr || ++free_entries > x->used)
            return PATRICIA_FAULT_INDEX;
    }
    if (held != nodes || x->live != nodes || held + free_entries != x->used)
        return PATRICIA_FAULT_COUNT;
    return PATRICIA_FAULT_NONE;
}

// The tree, then its group table; the number of nodes in *nodes.
template <class R>
int check_all(const R &rep, uint64_t *nodes) {
    if (const int f = check_tree(rep, nodes))
        return f;
    if (GroupTable *t = table_of(rep.root)) {
        if (const int f = check_groups(rep, t, *nodes))
            return f;
    }
    return PATRICIA_FAULT_NONE;
}

}  // namespace

extern "C" int patricia_check(patroot *root) {
    if (root == nullptr)
        return -1;
    if (root->pr_top == 0)
        return PATRICIA_FAULT_NONE;
    uint64_t nodes = 0;
    NodeIndex *x = index_of(root);
    if (x == nullptr)
        return check_all(LinkedRep{root}, &nodes);
    const IndexRep rep{root, x};
    if (x->live == 0 || !names_node(rep, x->top))
        return PATRICIA_FAULT_LINK;
    if (rep.link(x->top) != root->pr_top)
        return PATRICIA_FAULT_INDEX;
    if (const int f = check_all(rep, &nodes))
        return f;
    return check_index(root, x, nodes);
}

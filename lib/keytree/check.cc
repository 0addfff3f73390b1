// patricia_check: every invariant of a tree re-derived from its nodes and
// its table, in one pass over each structure, linear in the tree's size.
// The group tree is walked in order (O1, O2), each group's ring with it
// (M1, R1 to R3); then the waiting chain and the table's chains are held
// against the groups (H1 to H3). Each fault names the invariant it finds
// broken. Nothing is trusted that the check has not yet confirmed: a node
// is read only after its mark is, a step down the group tree or along a
// chain is taken only once the link back to where it came from agrees, and
// no bucket past the table's mask is read, so a broken tree cannot make the
// check loop or read past its table.
#include "group_table.h"
#include "group_tree.h"
#include "keys.h"
#include "rings.h"

namespace {

using namespace keytree;  // NOLINT(google-build-using-namespace): the check reads the whole namespace

struct Walk {
    const patroot *root;
    const GroupTable *table;
    uint64_t heads = 0;  // heads met in the group tree and the waiting chain
    int fault = PATRICIA_FAULT_NONE;
};

// Whether head h is in its bucket's chain, stepping along it no farther
// than the table's count allows and only over marked nodes (H1).
bool in_chain(const Walk &w, const patnode *h) {
    const GroupTable *t = w.table;
    uint64_t steps = 0;
    for (const patnode *p = t->buckets[bucket_of(t, cached_group(h))]; p != nullptr && steps <= t->groups;
         p = p->pn_branch_parent, ++steps) {
        if (p == h)
            return true;
        if (!in_tree(w.root, p))
            return false;
    }
    return false;
}

// R1 to R3 over head h's group (h's mark confirmed).
int check_group(const Walk &w, const patnode *h) {
    const patroot *root = w.root;
    const Group g = cached_group(h);
    if (!is_head(h) || group_of(root, key_of(root, h)) != g)
        return PATRICIA_FAULT_HEAD;  // R3
    if (w.table != nullptr && !in_chain(w, h))
        return PATRICIA_FAULT_TABLE;  // H1
    // Each step goes on only when the next member names this one back, so
    // the walk ends at the head or at a fault (R1).
    for (const patnode *m = h;;) {
        const patnode *n = m->pn_next;
        if (n == nullptr)
            return PATRICIA_FAULT_LINK;
        if (!in_tree(root, n))
            return PATRICIA_FAULT_MARK;  // M1
        if (n->pn_prev != m)
            return PATRICIA_FAULT_RING;  // R1
        if (is_last(m) != (n == h))
            return PATRICIA_FAULT_HEAD;  // R3: the last member alone is flagged
        if (n == h)
            return PATRICIA_FAULT_NONE;
        if (is_head(n))
            return PATRICIA_FAULT_HEAD;  // R3
        if (group_of(root, key_of(root, n)) != g || tail_cmp(root, key_of(root, m), key_of(root, n)) >= 0)
            return PATRICIA_FAULT_ORDER;  // R2
        m = n;
    }
}

// Whether c may be stepped to from parent in the group tree (M1, O1).
int check_edge(const patroot *root, const patnode *c, const patnode *parent) {
    if (!in_tree(root, c))
        return PATRICIA_FAULT_MARK;
    return c->pn_leaf_parent == parent ? PATRICIA_FAULT_NONE : PATRICIA_FAULT_TREE;
}

// Down the lower links from h (confirmed) to the first head below it.
const patnode *lowest(const patroot *root, const patnode *h, int *fault) {
    for (const patnode *c = kid(h, 0); c != nullptr; c = kid(h, 0)) {
        if ((*fault = check_edge(root, c, h)) != PATRICIA_FAULT_NONE)
            return nullptr;
        h = c;
    }
    return h;
}

// O1, O2 and every group in the group tree, in order.
int check_tree(Walk &w) {
    const patroot *root = w.root;
    const patnode *top = tree_top(root);
    if (top == nullptr)
        return PATRICIA_FAULT_NONE;
    int fault = check_edge(root, top, nullptr);
    if (fault != PATRICIA_FAULT_NONE)
        return fault;
    bool first = true;
    Group prev = 0;
    for (const patnode *h = lowest(root, top, &fault); h != nullptr;) {
        const Group g = cached_group(h);
        if ((fault = check_group(w, h)) != PATRICIA_FAULT_NONE)
            return fault;
        if (is_waiting(h))
            return PATRICIA_FAULT_WAITING;  // H2: a head in the tree is not waiting
        if (!first && g <= prev)
            return PATRICIA_FAULT_TREE;  // O1
        // The parent's priority from its key, so a parent whose cached group
        // is wrong is named for that (R3) when the walk reaches it.
        const patnode *up = h->pn_leaf_parent;
        if (up != nullptr && priority_of(g) > priority_of(group_of(root, key_of(root, up))))
            return PATRICIA_FAULT_HEAP;  // O2
        ++w.heads;
        first = false;
        prev = g;
        if (const patnode *r = kid(h, 1)) {
            if ((fault = check_edge(root, r, h)) != PATRICIA_FAULT_NONE)
                return fault;
            h = lowest(root, r, &fault);
        } else {
            // Up past every parent whose higher link led here (parents are
            // confirmed on the way down).
            while (h->pn_leaf_parent != nullptr && kid(h->pn_leaf_parent, 1) == h)
                h = h->pn_leaf_parent;
            h = h->pn_leaf_parent;
        }
    }
    return fault;
}

// H2, H3 and every waiting group.
int check_waiting(Walk &w) {
    const GroupTable *t = w.table;
    uint64_t count = 0;
    const patnode *prev = nullptr;
    for (const patnode *h = t->first_waiting; h != nullptr; prev = h, h = kid(h, 0)) {
        if (!in_tree(w.root, h))
            return PATRICIA_FAULT_MARK;
        if (!is_waiting(h) || kid(h, 1) != prev)
            return PATRICIA_FAULT_WAITING;
        if (++count > t->waiting)
            return PATRICIA_FAULT_COUNT;
        if (const int fault = check_group(w, h))
            return fault;
        ++w.heads;
    }
    return count == t->waiting ? PATRICIA_FAULT_NONE : PATRICIA_FAULT_COUNT;
}

// H1, H3: each chain holds heads of its own bucket only, as many as the
// groups met.
int check_chains(const Walk &w) {
    const GroupTable *t = w.table;
    uint64_t chained = 0;
    for (uint64_t b = 0; b <= t->mask; ++b) {
        for (const patnode *h = t->buckets[b]; h != nullptr; h = h->pn_branch_parent) {
            if (!in_tree(w.root, h) || !is_head(h) || bucket_of(t, cached_group(h)) != b)
                return PATRICIA_FAULT_TABLE;
            if (++chained > w.heads)
                return PATRICIA_FAULT_TABLE;  // a head chained twice, or a stray
        }
    }
    if (chained != w.heads || t->groups != w.heads)
        return PATRICIA_FAULT_COUNT;
    return PATRICIA_FAULT_NONE;
}

}  // namespace

extern "C" int patricia_check(patroot *root) {
    if (root == nullptr)
        return -1;
    Walk w{root, table_of(root)};
    if (const int fault = check_tree(w))
        return fault;
    if (w.table == nullptr)
        return PATRICIA_FAULT_NONE;
    if (const int fault = check_waiting(w))
        return fault;
    return check_chains(w);
}

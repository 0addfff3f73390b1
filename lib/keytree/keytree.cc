// The key tree's entry points (patricia.h): set-up and the process-wide
// places of the trees' tables, then each call, which probes the group table
// where it helps and runs the core's algorithm (tree_core.h) over the
// tree's node index while it is on, else over the records' links.
#include "tree_core.h"

#include <algorithm>

namespace keytree {

GroupTable g_tables[kMaxPlaces];
NodeIndex g_indexes[kMaxPlaces];

}  // namespace keytree

namespace {

using namespace keytree;  // NOLINT(google-build-using-namespace): this file is the namespace's front

constexpr uint32_t kVisitAhead = 8;  // entries ahead whose records a visit prefetches

// Set-ups so far; each root set-up takes the next, so marks left in records by
// a tree that was set up again no longer count as in the tree (T2).
uint32_t g_epochs = 0;
uint32_t g_next_place = 0;

// Gives root a place: the one its storage had before, else a free one or
// the oldest whose index holds no nodes (whose grown tables are given back
// first), with a cleared group table (for keys longer than a group prefix)
// and node index. Without a place, or without memory for the tables, the
// tree has none of them and works through its records' links.
void set_up_place(patroot *root) {
    root->pr_place = 0;
    uint32_t at = kMaxPlaces;
    for (uint32_t i = 0; i < kMaxPlaces; ++i) {
        if (g_tables[i].root == root || g_indexes[i].root == root)
            at = i;
    }
    if (at == kMaxPlaces) {
        // Never another tree's index while it holds that tree's nodes: while
        // an index is on, the records' own links are not kept, so that tree
        // could not carry on without it.
        for (uint32_t k = 0; k < kMaxPlaces && at == kMaxPlaces; ++k) {
            const uint32_t i = (g_next_place + k) % kMaxPlaces;
            if (!g_indexes[i].on || g_indexes[i].live == 0)
                at = i;
        }
        if (at == kMaxPlaces)
            return;
        g_next_place = (at + 1) % kMaxPlaces;
        // Another tree's grown tables go; this tree starts with small ones.
        if (g_tables[at].mask + 1 > kInitialCells) {
            std::free(g_tables[at].cells);
            g_tables[at].cells = nullptr;
        }
        if (g_indexes[at].cap > kInitialEntries) {
            std::free(g_indexes[at].entries);
            g_indexes[at].entries = nullptr;
        }
    }
    g_tables[at].root = nullptr;
    if (root->pr_key_bytes > kGroupBytes)
        group_table_set_up(&g_tables[at], root);
    index_set_up(&g_indexes[at], root);
    root->pr_place = static_cast<uint8_t>(at + 1);
}

// The first leaf in key order.
template <class R>
KEYTREE_INLINE patnode *first_of(const R &rep) {
    return rep.node(extreme(rep, rep.top(), 0));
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
    set_up_place(root);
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

// Adds node under its key. Duplicates are refused before anything of the
// tree is written, so a refused node (including one already in this tree) is
// left untouched; an accepted node's linkage is written in full, whatever it
// held. The node takes an entry of the node index first; when the index
// cannot grow it is handed back and the add goes on through the records'
// links.
extern "C" int patricia_add(patroot *root, patnode *node) {
    if (root == nullptr || node == nullptr)
        return 0;
    const uint8_t *key = key_of(root, node);
    GroupTable *table = table_of(root);
    if (root->pr_top == 0) {
        NodeIndex *x = index_of(root);
        *node = patnode{};
        if (x != nullptr) {
            index_clear(x);
            if (index_take(x, node))
                x->top = leaf_ref(node->pn_entry);
            else
                x->on = false;  // nothing to hand back: the tree is empty
        }
        node->pn_self = self_mark(root, node);  // T2
        root->pr_top = leaf_link(node);         // T1: a one-node tree's top is its leaf
        if (table != nullptr)
            add_group(table, group_of(key), root->pr_top, node);  // G1
        KEYTREE_CHECKED(root, 1);
    }
    if (in_tree(root, node))
        return 0;
    const uint64_t group = table != nullptr ? group_of(key) : 0;
    GroupCell *cell = table != nullptr ? find_group(table, group) : nullptr;
    if (NodeIndex *x = index_of(root)) {
        const uint32_t kept = node->pn_entry;  // a refused node is left as it was
        if (index_take(x, node)) {
            const int added = add_in(IndexRep{root, x}, node, key, table, cell, group);
            if (added == 0)
                node->pn_entry = kept;
            KEYTREE_CHECKED(root, added);
        }
        index_hand_back(x);
    }
    KEYTREE_CHECKED(root, add_in(LinkedRep{root}, node, key, table, cell, group));
}

// Deletes node if it is in this tree. The in-tree mark is checked first, so a
// stray record (a copy with live-looking links, a zeroed or deleted one) is
// refused without following its links; the links that must hold a marked
// node are then confirmed (a debug build stops when they do not).
extern "C" int patricia_delete(patroot *root, patnode *node) {
    if (root == nullptr || node == nullptr || root->pr_top == 0 || !in_tree(root, node))
        return 0;
    if (root->pr_top == leaf_link(node)) {  // the only node (T1: a leaf is the top only then)
        root->pr_top = 0;
        if (GroupTable *table = table_of(root)) {
            if (GroupCell *c = find_group(table, group_of(key_of(root, node))))
                drop_group(table, c);
        }
        const uint32_t i = root->pr_place;
        if (i != 0 && g_indexes[i - 1].root == root && g_indexes[i - 1].epoch == root->pr_epoch)
            index_clear(&g_indexes[i - 1]);  // an empty tree switches its index on again
        *node = patnode{};
        KEYTREE_CHECKED(root, 1);
    }
    GroupTable *table = table_of(root);
    KEYTREE_CHECKED(root, with_rep(root, [&](auto rep) { return delete_in(rep, node, table); }));
}

// The node with exactly this key: one probe, one descent from the group's
// top, one compare.
extern "C" patnode *patricia_lookup(patroot *root, const void *key) {
    if (root == nullptr || key == nullptr || root->pr_top == 0)
        return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    const GroupCell *cell = nullptr;
    if (GroupTable *table = table_of(root)) {
        cell = find_group(table, group_of(k));
        if (cell == nullptr)
            return nullptr;
    }
    patnode *leaf = with_rep(root, [&](auto rep) {
        const auto from = cell != nullptr ? rep.ref(cell->top) : rep.top();
        return rep.node(descend(rep, from, k, key_bits(root)));
    });
    return keys_equal(key_of(root, leaf), k, root->pr_key_bytes) ? leaf : nullptr;
}

// Ordered step: the thread from a node in the tree, a descent by key from one
// that is not.
extern "C" patnode *patricia_find_next(patroot *root, patnode *node) {
    if (root == nullptr || root->pr_top == 0)
        return nullptr;
    if (node != nullptr && in_tree(root, node))
        return node->pn_next;
    return with_rep(root, [&](auto rep) {
        return node == nullptr ? first_of(rep) : next_after(rep, key_of(root, node));
    });
}

// Descends while the branch bit lies inside the prefix; every leaf below the
// point reached shares its first prefix bits (T5), so one compare decides.
extern "C" patnode *patricia_subtree_match(patroot *root, uint16_t prefix_len, const void *key) {
    if (root == nullptr || key == nullptr || root->pr_top == 0)
        return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    const uint32_t bits = std::min<uint32_t>(prefix_len, key_bits(root));
    const GroupCell *cell = nullptr;
    if (GroupTable *table = bits >= kGroupBits ? table_of(root) : nullptr) {
        cell = find_group(table, group_of(k));
        if (cell == nullptr)
            return nullptr;
        if (bits == kGroupBits)
            return cell->first;
    }
    patnode *first = with_rep(root, [&](auto rep) {
        const auto from = cell != nullptr ? rep.ref(cell->top) : rep.top();
        return rep.node(extreme(rep, descend(rep, from, k, bits), 0));
    });
    return prefix_equal(key_of(root, first), k, bits, root->pr_key_bytes) ? first : nullptr;
}

// The next node in key order (by the thread from a node in the tree, by key
// from one that is not), kept when it shares the prefix with node.
extern "C" patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len) {
    if (root == nullptr || node == nullptr || root->pr_top == 0)
        return nullptr;
    const uint32_t bits = std::min<uint32_t>(prefix_len, key_bits(root));
    patnode *next = in_tree(root, node) ? node->pn_next
                                        : with_rep(root, [&](auto rep) { return next_after(rep, key_of(root, node)); });
    if (next == nullptr)
        return nullptr;
    return prefix_equal(key_of(root, next), key_of(root, node), bits, root->pr_key_bytes) ? next : nullptr;
}

// Visits the index's entries in array order, bringing the records kVisitAhead
// entries ahead into cache at read_offset, so the visit costs about one
// streamed record line per node and no walk.
extern "C" int patricia_visit_unordered(patroot *root, uint32_t read_offset, patricia_visit_fn fn, void *arg) {
    if (root == nullptr || fn == nullptr)
        return -1;
    // Only a root this tree set up (and whose index is on) is answered: a
    // root record some other tree keeps says nothing about its nodes.
    const NodeIndex *x = index_of(root);
    if (x == nullptr)
        return -1;
    if (root->pr_top == 0)
        return 0;
    const Entry *entries = x->entries;
    const uint32_t used = x->used;
    for (uint32_t e = 0; e < used; ++e) {
        if (e + kVisitAhead < used) {
            if (const patnode *ahead = entries[e + kVisitAhead].node)
                __builtin_prefetch(reinterpret_cast<const char *>(ahead) + read_offset);
        }
        if (patnode *n = entries[e].node) {
            if (const int r = fn(n, arg))
                return r;
        }
    }
    return 0;
}

/**
 * @file
 * The key tree: an intrusive ordered set over fixed-length bit-string keys,
 * with exact lookup, ordered steps and prefix walks, made for keys whose
 * first five bytes name a group (a kind byte and a 32-bit index) and whose
 * remaining bytes, within a group, mostly grow (a rising tag).
 *
 * The caller embeds a patnode as the first field of its own record and keeps
 * the key in the bytes that follow the node (at key_offset bytes past its
 * end). Keys are compared as bit strings that start with the most
 * significant bit of byte 0. Every key in one tree has the key length given
 * to patricia_root_init. A prefix length counts bits from the start of the
 * key.
 *
 * Shape. The keys that agree in their first five bytes (all of the key when
 * it is shorter) form a group. A group's members are threaded in key order
 * in a ring through their own nodes; its first member, the group's head,
 * also stands for the group in a group tree (a treap ordered by the groups'
 * first five bytes, nodes in the heads), so a whole walk or a short prefix
 * crosses from one group to the next without reading any key.
 *
 * Memory. The tree allocates nothing per key: a node is the caller's record.
 * It does keep one table of its own, from malloc: a hash table of its groups'
 * heads (one bucket pointer per group at most, chained through the heads),
 * allocated at set-up, doubled as groups are formed (amortised, never per
 * key) and kept for the next set-up of the same root storage. While the
 * table serves, a new group is put only into the table and joins the group
 * tree when an ordered step first needs it, so an add that forms a group
 * costs one probe. When the table cannot grow its chains grow longer; when
 * a tree has no table every group is found through the group tree. Either
 * way patricia_add never fails for lack of memory.
 *
 * Process-wide tables. A tree's table lives in one of sixteen process-wide
 * places, named in its root; a set-up of the same root storage takes its
 * place again. When all sixteen serve trees, a new set-up takes, oldest
 * first, a place whose tree is empty, and the tree that had it goes on
 * without a table, through its group tree (more slowly); when there is no
 * such place, the new tree works without one. The
 * places' memory is kept for the life of the process.
 *
 * Concurrency. Nothing is locked: no call may run while another runs on the
 * same tree, and set-ups (which share the places) must not run while any
 * other call of the key tree runs. Calls on different trees that are set up
 * may run in different threads only when no set-up runs meanwhile.
 *
 * The library calls these functions; the host process provides them.
 */
#ifndef TARVO_PLATFORM_PATRICIA_H
#define TARVO_PLATFORM_PATRICIA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Node linkage. The fields belong to the tree; a record never reads or
 * writes them, and patricia_add sets them up whatever they held before.
 *
 * Every node in a tree uses pn_self, pn_next, pn_prev and pn_flags: pn_next
 * and pn_prev thread its group's members in a ring in key order (the head's
 * pn_prev is the group's last member, the last member's pn_next the head,
 * and pn_flags marks the head and the last member), so a step inside a
 * group reads only the node it starts from and an add after a group's last
 * key is a handful of stores. pn_self holds the node's address mixed with its
 * tree's root and that root's set-up epoch while the node is in that tree,
 * and anything else otherwise, so "is this node in the tree" is answered
 * without following any link the node holds: a record copied whole from a
 * node in the tree, a zeroed or never-added record and a deleted node all
 * fail the test.
 *
 * Only a group's head uses the rest (the fields keep the names of an
 * earlier shape of the tree, so a host's own key tree built on them still
 * compiles): pn_child and pn_leaf_parent are its links in the group tree
 * (children and parent; while the group waits outside the group tree,
 * pn_child chains it to the other waiting heads), pn_branch_parent the next
 * head in its bucket of the group table, and pn_spare and pn_entry the
 * group's first five key bytes, so the group tree and the table's
 * chains are searched without reading a key. These come first, in the
 * node's first 40 bytes (the first 24 on 32-bit targets), so a search
 * reads one cache line per head in any record whose node starts on a
 * 64-byte boundary. The node's size is a multiple of 8 bytes on every
 * target (32-bit ones pad it), so a key that follows it in an
 * 8-byte-aligned record is 8-byte-aligned too.
 */
typedef struct patnode {
    uintptr_t pn_child[2];            /**< head: lower and higher child in the group tree */
    uint16_t pn_bit;                  /**< reserved, 0 */
    uint8_t pn_flags;                 /**< whether the node is its group's head, and waiting */
    uint8_t pn_spare;                 /**< head: the group's first key byte */
    uint32_t pn_entry;                /**< head: the group's key bytes 1 to 4, most significant first */
    struct patnode *pn_leaf_parent;   /**< head: parent in the group tree, or null at its top */
    struct patnode *pn_branch_parent; /**< head: next head in its bucket of the group table */
    uintptr_t pn_self;                /**< in-tree mark: address, root and epoch mixed */
    struct patnode *pn_next;          /**< next member of the group; the last one's is the head */
    struct patnode *pn_prev;          /**< previous member; the head's is the group's last */
#if UINTPTR_MAX == UINT32_MAX
    uint32_t pn_pad32; /**< reserved, 0: keeps the node a multiple of 8 bytes */
#endif
} patnode;

/** The tree's root record, kept by the caller. */
typedef struct patroot {
    uintptr_t pr_top;      /**< the head at the top of the group tree, or 0 */
    uint16_t pr_key_bytes; /**< key length in bytes */
    uint8_t pr_key_offset; /**< key offset past the end of the node */
    uint8_t pr_place;      /**< the tree's own: its place of tables + 1, 0 for none */
    uint32_t pr_epoch;     /**< set anew by every set-up; part of the in-tree mark */
} patroot;

/**
 * Sets up an empty tree in the caller's root storage. key_bytes is the key
 * length in bytes (1 to 256), key_offset the distance of the key from the end
 * of the node; flags is reserved (pass 0, other values are ignored).
 * @param root the caller's root storage
 * @param flags reserved: pass 0
 * @param key_bytes key length in bytes, 1 to 256 (the library passes 9)
 * @param key_offset bytes between the end of the node and the key (the
 *        library passes 0)
 * @return root, or null when root is null or key_bytes is out of range
 */
patroot *patricia_root_init(patroot *root, int flags, uint16_t key_bytes, uint8_t key_offset);

/**
 * Adds node, whose key is already written; sets up its linkage whatever it
 * held. Never fails for lack of memory (see Memory above).
 * @param root the tree
 * @param node the node to add
 * @return nonzero when added; 0 when a node with an equal key is present
 *         (node is then left as it was) or an argument is null
 */
int patricia_add(patroot *root, patnode *node);

/**
 * Deletes node; other nodes in the tree stay valid starting points. A node
 * that is marked in the tree but whose links do not hold it (a broken tree)
 * stops a debug build of the key tree there; a release build refuses it.
 * @param root the tree
 * @param node the node to delete
 * @return nonzero when deleted; 0 when node is null or not in the tree
 *         (nothing is changed then)
 */
int patricia_delete(patroot *root, patnode *node);

/** Exact lookup.
 * @param root the tree
 * @param key key_bytes bytes of key
 * @return the node whose key equals them, or null */
patnode *patricia_lookup(patroot *root, const void *key);

/** Ordered step. A node that is not in the tree (say, one just deleted)
 * gives the first node whose key is greater than its key.
 * @param root the tree
 * @param node the node to step from, or null for the first node
 * @return the node after node in key order; null after the last */
patnode *patricia_find_next(patroot *root, patnode *node);

/** Start of a prefix walk. A prefix longer than the key counts as the whole
 * key; a prefix of 0 matches every node.
 * @param root the tree
 * @param prefix_len bits of key compared (the library uses 40: one interface)
 * @param key the key bytes holding the prefix
 * @return the first node in key order whose key agrees with key in its
 *         first prefix_len bits, or null */
patnode *patricia_subtree_match(patroot *root, uint16_t prefix_len, const void *key);

/** Step of a prefix walk. As with patricia_find_next, node need not be in
 * the tree: the step starts from its key.
 * @param root the tree
 * @param node the node to step from
 * @param prefix_len bits of node's key the next node must share
 * @return the next node in key order after node whose key agrees with
 *         node's key in its first prefix_len bits, or null */
patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len);

/** What patricia_visit_unordered calls per node: nonzero stops the visit. */
typedef int (*patricia_visit_fn)(patnode *node, void *arg);

/** Calls fn for every node in the tree, in no particular order and without
 * walking the tree, until fn returns nonzero; fn must not add or delete.
 * read_offset is the byte offset, from the node, of what fn reads in the
 * caller's record, which the visit brings into cache ahead of the call.
 * Optional: the library refers to it weakly, and a host key tree without it
 * still serves (the sweep then walks in key order).
 * @param root the tree
 * @param read_offset byte offset from the node of what fn reads
 * @param fn called per node; nonzero stops the visit
 * @param arg handed to fn
 * @return fn's nonzero result; 0 when fn was called for every node (or the
 *         tree is empty); -1 without calling fn when the tree cannot visit
 *         this way (then walk it in key order) */
int patricia_visit_unordered(patroot *root, uint32_t read_offset, patricia_visit_fn fn, void *arg);

/** What patricia_check reports: the first invariant it finds broken. The
 * invariants M1, R1 to R3, O1, O2 and H1 to H3 are stated where the key
 * tree keeps them. */
enum patricia_fault {
    PATRICIA_FAULT_NONE = 0,    /**< every invariant holds */
    PATRICIA_FAULT_LINK = 1,    /**< R1, O1: a link that must name a node names none */
    PATRICIA_FAULT_MARK = 2,    /**< M1: a node reached lacks the tree's in-tree mark */
    PATRICIA_FAULT_RING = 3,    /**< R1: a group's ring is broken (a pn_prev names another node) */
    PATRICIA_FAULT_ORDER = 4,   /**< R2: a group's members are out of key order or outside the group */
    PATRICIA_FAULT_HEAD = 5,    /**< R3: a head's or last member's flag, or a head's cached group, is wrong */
    PATRICIA_FAULT_TREE = 6,    /**< O1: the group tree's parents or key order are wrong */
    PATRICIA_FAULT_HEAP = 7,    /**< O2: a head in the group tree outranks its parent */
    PATRICIA_FAULT_WAITING = 8, /**< H2: the chain of groups waiting outside the group tree is wrong */
    PATRICIA_FAULT_TABLE = 9,   /**< H1: a head is missing from its bucket, or a chain holds a stray */
    PATRICIA_FAULT_COUNT = 10   /**< H3: the table's counts disagree with the groups */
};

/**
 * Checks every invariant of the tree: the in-tree marks, each group's ring
 * and key order, the heads, the group tree's order and priorities, and the
 * group table and its waiting groups against the groups. Takes time linear
 * in the tree's size and changes nothing; reads no bucket past its table.
 * A build of the key tree with TARVO_KEYTREE_CHECK_EVERY_CHANGE runs it
 * after every add and delete and aborts on a fault. Optional: the library
 * never calls it; it serves a host's tests of its key tree.
 * @param root the tree
 * @return PATRICIA_FAULT_NONE (0) when all hold, else the enum patricia_fault
 *         of the first broken invariant; -1 for a null root
 */
int patricia_check(patroot *root);

#ifdef __cplusplus
}
#endif

#endif

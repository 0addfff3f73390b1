/**
 * @file
 * The key tree: an intrusive Patricia (binary radix) tree over fixed-length
 * bit-string keys, with exact lookup, ordered steps and prefix walks.
 *
 * The caller embeds a patnode as the first field of its own record and keeps
 * the key in the bytes that follow the node (at key_offset bytes past its
 * end). Keys are compared as bit strings that start with the most
 * significant bit of byte 0. Every key in one tree has the key length given
 * to patricia_root_init. A prefix length counts bits from the start of the
 * key.
 *
 * Memory. The tree allocates nothing per key: a node is the caller's record.
 * It does keep memory of its own, from malloc: for a tree whose keys are
 * longer than five bytes a group table (one cell per group of keys that
 * share their first five bytes), and for every tree a node index (one entry
 * per node, a compact copy of the tree's shape). Both are allocated at
 * set-up, doubled as the tree grows (amortised, never per key) and kept for
 * the next set-up of the same root storage. When a table cannot grow, the
 * tree goes on without it (the index first writes its shape into the
 * nodes, linear in the tree's size, with no memory), so patricia_add never
 * fails for lack of memory.
 *
 * Process-wide tables. A tree's tables live in one of sixteen process-wide
 * places, named in its root; a set-up of the same root storage takes its
 * place again. When all sixteen serve trees, a new set-up takes, oldest
 * first, a place whose index is off or holds no nodes, and the tree that
 * had it goes on without tables, through its nodes' links (more slowly);
 * when there is no such place, the new tree works through its nodes' links.
 * The places' memory is kept for the life of the process.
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
 * Node linkage. One node per key serves both as the key's leaf and as one
 * internal branch of the tree, so a tree of n keys needs exactly the n nodes
 * it holds (n leaves, n - 1 branches; one node's branch part is unused). The
 * fields belong to the tree; a record never reads or writes them, and
 * patricia_add sets them up whatever they held before.
 *
 * A link (pn_child, pr_top) is the address of a node with the low bit set
 * when it refers to that node's leaf part and clear when it refers to the
 * node's branch part. A parent (pn_leaf_parent, pn_branch_parent) is the
 * node whose branch links to this leaf or branch.
 *
 * pn_self holds the node's address mixed with its tree's root and that root's
 * set-up epoch while the node is in that tree, and anything else otherwise,
 * so "is this node in the tree" is answered without following any link the
 * node holds: a record copied whole from a node in the tree, a zeroed or
 * never-added record and a deleted node all fail the test.
 *
 * pn_next and pn_prev thread the nodes in the tree in key order, so an
 * ordered step from a node in the tree reads no other record, and a delete
 * unlinks a node from the thread without searching.
 *
 * While the tree's node index is on (see Memory above), it alone holds the
 * tree's shape: pn_entry names the node's entry there, and the link, bit,
 * flag and parent fields of the nodes are not kept up to date (an add or a
 * delete writes only its own node and its neighbours in the key-order
 * thread). When the index cannot grow, it writes them into the nodes and
 * the tree goes on through them. The fields a descent through the nodes
 * reads (the links and the bit) come first, in the node's first 24 bytes,
 * so it reads one cache line per level in any record whose node starts on
 * a 32-byte boundary. The node's size is a multiple of 8 bytes on every
 * target (32-bit ones pad it), so a key that follows it in an
 * 8-byte-aligned record is 8-byte-aligned too.
 */
typedef struct patnode {
    uintptr_t pn_child[2];            /**< links below this node's branch (bit clear, set) */
    uint16_t pn_bit;                  /**< key bit tested by this node's branch, from bit 0 */
    uint8_t pn_flags;                 /**< whether this node's branch part is in use */
    uint8_t pn_spare;                 /**< reserved, 0 */
    uint32_t pn_entry;                /**< the node's entry in its tree's node index */
    struct patnode *pn_leaf_parent;   /**< node whose branch is above this leaf, or null */
    struct patnode *pn_branch_parent; /**< node whose branch is above this branch, or null */
    uintptr_t pn_self;                /**< in-tree mark: address, root and epoch mixed */
    struct patnode *pn_next;          /**< next node in key order, or null after the last */
    struct patnode *pn_prev;          /**< previous node in key order, or null before the first */
#if UINTPTR_MAX == UINT32_MAX
    uint32_t pn_pad32; /**< reserved, 0: keeps the node a multiple of 8 bytes */
#endif
} patnode;

/** The tree's root record, kept by the caller. */
typedef struct patroot {
    uintptr_t pr_top;      /**< link to the top of the tree, or 0 when empty */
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
 * tree's own invariants T1 to T7, its group table's G1 to G3 and its node
 * index's X1 to X3 are stated where the key tree keeps them. */
enum patricia_fault {
    PATRICIA_FAULT_NONE = 0,       /**< every invariant holds */
    PATRICIA_FAULT_LINK = 1,       /**< T1: a link names no node of the tree */
    PATRICIA_FAULT_MARK = 2,       /**< T2: a node reached lacks the tree's in-tree mark */
    PATRICIA_FAULT_PARENT = 3,     /**< T3: a parent is not the node whose branch links there */
    PATRICIA_FAULT_BIT = 4,        /**< T4: branch bits do not increase downwards within the key */
    PATRICIA_FAULT_KEY = 5,        /**< T5: a key disagrees with a branch above it */
    PATRICIA_FAULT_BRANCH_USE = 6, /**< T6: a branch part's in-use mark disagrees with the links */
    PATRICIA_FAULT_THREAD = 7,     /**< T7: the key-order thread is broken */
    PATRICIA_FAULT_GROUP = 8,      /**< G1, G2, G3: a group-table cell is missing, wrong or stale */
    PATRICIA_FAULT_INDEX = 9,      /**< X1, X2: a node-index entry or the free chain is wrong */
    PATRICIA_FAULT_COUNT = 10      /**< G3, X3: a table's count disagrees with the tree */
};

/**
 * Checks every invariant of the tree: its links and parents, branch bits,
 * keys against the branches above them, the in-tree marks, the key-order
 * thread, and the tree's group table and node index against the tree.
 * Takes time linear in the tree's size and changes nothing. A build of the
 * key tree with TARVO_KEYTREE_CHECK_EVERY_CHANGE runs it after every add and
 * delete and aborts on a fault. Optional: the library never calls it; it
 * serves a host's tests of its key tree.
 * @param root the tree
 * @return PATRICIA_FAULT_NONE (0) when all hold, else the enum patricia_fault
 *         of the first broken invariant; -1 for a null root
 */
int patricia_check(patroot *root);

#ifdef __cplusplus
}
#endif

#endif

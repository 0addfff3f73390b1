/**
 * @file
 * The key tree: an intrusive Patricia (binary radix) tree over fixed-length
 * bit-string keys.
 *
 * The caller embeds a patnode as the first field of its own record and keeps
 * the key in the bytes that follow the node (at key_offset bytes past its
 * end). The tree never allocates: adding and deleting only relink nodes the
 * caller owns, so an add cannot fail for lack of memory.
 *
 * Keys are compared as bit strings that start with the most significant bit of
 * byte 0. Every key in one tree has the key length given to
 * patricia_root_init. A prefix length counts bits from the start of the key.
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
 * node's branch part. The parent fields let ordered steps and prefix walks
 * move from a node to its neighbours without descending from the top.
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
 * The fields a descent reads (the links and the branch bit) come first, in
 * the node's first 24 bytes, so a descent through the records' links reads
 * one cache line per level in any record whose node starts on a 32-byte
 * boundary. The tree also keeps its links in a compact node index in memory
 * of its own (pn_slot names the node's place there). While that index is
 * available it alone holds the tree's shape, and the link, bit and parent
 * fields of the nodes are not kept up to date (an add or a delete writes
 * only its own node and its neighbours in the key-order thread). The index
 * is grown as the tree grows, never per key; when it cannot grow, the tree
 * writes its links into the nodes (linear in the tree's size, no memory)
 * and goes on with those, so an add still never fails for memory. The node's size is a
 * multiple of 8 bytes on every target (32-bit ones pad it), so a key that
 * follows it in an 8-byte-aligned record is 8-byte-aligned too.
 */
typedef struct patnode {
    uintptr_t pn_child[2];            /**< links below this node's branch (bit clear, set) */
    uint16_t pn_bit;                  /**< key bit tested by this node's branch, from bit 0 */
    uint8_t pn_flags;                 /**< whether this node's branch part is in use */
    uint8_t pn_spare;                 /**< reserved, 0 */
    uint32_t pn_slot;                 /**< the tree's own: the node's entry in its node index */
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
    uint8_t pr_flags;      /**< the tree's own: which group table serves it, 0 for none */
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

/** Adds node, whose key is already written.
 * @param root the tree
 * @param node the node, first field of the caller's record
 * @return nonzero when added; 0 when a node with an equal key is present or
 *         an argument is null */
int patricia_add(patroot *root, patnode *node);

/** Deletes node.
 * @param root the tree
 * @param node the node to delete
 * @return nonzero when deleted; 0 when node is null or not in the tree
 *         (nothing is changed then) */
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

/** Checks every invariant of the tree: its links and parents, branch bits,
 * keys against the branches above them, the key-order thread, the in-tree
 * marks, and the tree's own tables against the tree. Takes time linear in
 * the tree's size. A build that defines TARVO_KEYTREE_CHECK_EVERY_CHANGE
 * runs it after every add and delete and aborts on a fault. Optional: the
 * library never calls it; it serves a host's tests of its key tree.
 * @param root the tree
 * @return 0 when all hold, else a positive number naming the first broken
 *         invariant; -1 for a null root */
int patricia_check(patroot *root);

#ifdef __cplusplus
}
#endif

#endif

// The key tree: an intrusive Patricia tree over fixed-length bit-string keys
// (the functions declared in patricia.h).
//
// Each node holds one leaf part (its key) and one branch part (a bit index and
// two links). Inserting a key adds its node's branch part as the new branch;
// deleting a key removes the branch above its leaf and, when that branch
// belonged to another node, hands that node the deleted node's branch slot.
// Nothing is allocated. Branch bits strictly increase downwards, so every walk
// from the top is at most key-bits long; ordered steps re-descend from the top
// by key instead of keeping cursors, so they survive deletions of other nodes.

#include "patricia.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned kBitsPerByte = 8;
constexpr uint16_t kMaxKeyBytes = 256;
constexpr uintptr_t kLeafTag = 1;     // link bit: refers to a node's leaf part
constexpr uint32_t kBranchInUse = 1;  // pn_flags: the node's branch part is linked

static_assert(sizeof(patnode) % 8 == 0, "keys follow the node at 8-byte alignment");
static_assert(alignof(patnode) > kLeafTag, "node addresses must leave the tag bit free");

using Link = uintptr_t;

bool is_leaf(Link l) { return (l & kLeafTag) != 0; }
patnode *node_of(Link l) { return reinterpret_cast<patnode *>(l & ~kLeafTag); }
Link leaf_link(patnode *n) { return reinterpret_cast<uintptr_t>(n) | kLeafTag; }
Link branch_link(patnode *n) { return reinterpret_cast<uintptr_t>(n); }

const uint8_t *key_of(const patroot *root, const patnode *n)
{
    return reinterpret_cast<const uint8_t *>(n) + sizeof(patnode) + root->pr_key_offset;
}

uint32_t key_bits(const patroot *root) { return uint32_t{root->pr_key_bytes} * kBitsPerByte; }

// Bit `bit` of key, counting from the most significant bit of byte 0.
unsigned bit_at(const uint8_t *key, uint32_t bit)
{
    return (key[bit / kBitsPerByte] >> (kBitsPerByte - 1 - bit % kBitsPerByte)) & 1u;
}

// Index of the first bit in which the nbytes-long strings a and b differ, or
// nbytes * 8 when they are equal.
uint32_t first_diff_bit(const uint8_t *a, const uint8_t *b, size_t nbytes)
{
    for (size_t i = 0; i < nbytes; ++i) {
        const auto x = static_cast<uint8_t>(a[i] ^ b[i]);
        if (x != 0)
            return static_cast<uint32_t>(i * kBitsPerByte) + static_cast<uint32_t>(std::countl_zero(x));
    }
    return static_cast<uint32_t>(nbytes * kBitsPerByte);
}

// Whether a and b agree in their first `bits` bits.
bool prefix_equal(const uint8_t *a, const uint8_t *b, uint32_t bits)
{
    return first_diff_bit(a, b, (bits + kBitsPerByte - 1) / kBitsPerByte) >= bits;
}

// The leaf reached from link by following key's bits (link must not be 0).
patnode *descend(Link link, const uint8_t *key)
{
    while (!is_leaf(link)) {
        const patnode *b = node_of(link);
        link = b->pn_child[bit_at(key, b->pn_bit)];
    }
    return node_of(link);
}

// The first leaf in key order below link.
patnode *leftmost(Link link)
{
    while (!is_leaf(link))
        link = node_of(link)->pn_child[0];
    return node_of(link);
}

// The slot that holds `target`: one of parent's child links, or the top.
Link *slot_of(patroot *root, patnode *parent, Link target)
{
    if (parent == nullptr)
        return &root->pr_top;
    return parent->pn_child[0] == target ? &parent->pn_child[0] : &parent->pn_child[1];
}

// Records parent as the branch above the leaf or branch that link refers to.
void set_parent(Link link, patnode *parent)
{
    if (is_leaf(link))
        node_of(link)->pn_leaf_parent = parent;
    else
        node_of(link)->pn_branch_parent = parent;
}

// The first node whose key is greater than key, or null. Works whether or not
// key is in the tree (the tree must not be empty).
patnode *next_after(const patroot *root, const uint8_t *key)
{
    // Walk towards key; the successor of a present key is the first leaf in the
    // right subtree of the deepest branch where the path went left.
    const patnode *turn = nullptr;
    Link link = root->pr_top;
    while (!is_leaf(link)) {
        const patnode *b = node_of(link);
        const unsigned side = bit_at(key, b->pn_bit);
        if (side == 0)
            turn = b;
        link = b->pn_child[side];
    }
    const uint32_t diff = first_diff_bit(key, key_of(root, node_of(link)), root->pr_key_bytes);
    if (diff < key_bits(root)) {
        // key is absent: it would branch off at bit diff, above the subtree
        // whose branch bits are all greater. That whole subtree lies on one side
        // of key, so the answer is its first leaf or the step past it.
        turn = nullptr;
        link = root->pr_top;
        while (!is_leaf(link) && node_of(link)->pn_bit < diff) {
            const patnode *b = node_of(link);
            const unsigned side = bit_at(key, b->pn_bit);
            if (side == 0)
                turn = b;
            link = b->pn_child[side];
        }
        if (bit_at(key, diff) == 0)
            return leftmost(link);
    }
    return turn != nullptr ? leftmost(turn->pn_child[1]) : nullptr;
}

}  // namespace

// Sets up an empty tree; null for a null root or a key length outside 1..256.
// flags is reserved and ignored.
extern "C" patroot *patricia_root_init(patroot *root, int flags, uint16_t key_bytes, uint8_t key_offset)
{
    (void)flags;
    if (root == nullptr || key_bytes == 0 || key_bytes > kMaxKeyBytes)
        return nullptr;
    root->pr_top = 0;
    root->pr_key_bytes = key_bytes;
    root->pr_key_offset = key_offset;
    root->pr_flags = 0;
    return root;
}

// Adds node under its key. The duplicate check comes first, so a refused node
// (including one already in this tree) is left untouched; an accepted node's
// linkage is written in full, whatever it held.
extern "C" int patricia_add(patroot *root, patnode *node)
{
    if (root == nullptr || node == nullptr)
        return 0;
    const uint8_t *key = key_of(root, node);
    if (root->pr_top == 0) {
        *node = patnode{};
        root->pr_top = leaf_link(node);
        return 1;
    }
    const patnode *nearest = descend(root->pr_top, key);
    const uint32_t diff = first_diff_bit(key, key_of(root, nearest), root->pr_key_bytes);
    if (diff == key_bits(root))
        return 0;

    // The new branch tests bit diff; it goes above the first link on key's
    // path that is a leaf or tests a later bit.
    patnode *parent = nullptr;
    Link link = root->pr_top;
    while (!is_leaf(link) && node_of(link)->pn_bit < diff) {
        parent = node_of(link);
        link = parent->pn_child[bit_at(key, parent->pn_bit)];
    }
    const unsigned side = bit_at(key, diff);
    node->pn_leaf_parent = node;
    node->pn_branch_parent = parent;
    node->pn_child[side] = leaf_link(node);
    node->pn_child[1 - side] = link;
    node->pn_bit = diff;
    node->pn_flags = kBranchInUse;
    *slot_of(root, parent, link) = branch_link(node);
    set_parent(link, node);
    return 1;
}

// Deletes node if it is the tree's node for its key (checked by lookup, so a
// stray node with stale or copied linkage is refused without touching anything).
extern "C" int patricia_delete(patroot *root, patnode *node)
{
    if (root == nullptr || node == nullptr || patricia_lookup(root, key_of(root, node)) != node)
        return 0;
    patnode *parent = node->pn_leaf_parent;
    if (parent == nullptr) {  // the only node
        root->pr_top = 0;
        *node = patnode{};
        return 1;
    }

    // The branch above the leaf goes; its other link takes its place.
    const Link leaf = leaf_link(node);
    const Link sibling = parent->pn_child[parent->pn_child[0] == leaf ? 1 : 0];
    patnode *grandparent = parent->pn_branch_parent;
    *slot_of(root, grandparent, branch_link(parent)) = sibling;
    set_parent(sibling, grandparent);

    // If that branch was another node's, that node's branch part is now free:
    // it takes over node's branch (which lies above, on the same path), or is
    // left unused when node had none.
    if (parent != node) {
        if ((node->pn_flags & kBranchInUse) != 0) {
            patnode *above = node->pn_branch_parent;
            *slot_of(root, above, branch_link(node)) = branch_link(parent);
            parent->pn_branch_parent = above;
            parent->pn_child[0] = node->pn_child[0];
            parent->pn_child[1] = node->pn_child[1];
            parent->pn_bit = node->pn_bit;
            set_parent(parent->pn_child[0], parent);
            set_parent(parent->pn_child[1], parent);
        } else {
            parent->pn_flags &= ~kBranchInUse;
        }
    }
    *node = patnode{};
    return 1;
}

// The node with exactly this key: one descent, one full compare.
extern "C" patnode *patricia_lookup(patroot *root, const void *key)
{
    if (root == nullptr || key == nullptr || root->pr_top == 0)
        return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    patnode *leaf = descend(root->pr_top, k);
    return std::memcmp(key_of(root, leaf), k, root->pr_key_bytes) == 0 ? leaf : nullptr;
}

// Ordered step; re-descends from the top by node's key.
extern "C" patnode *patricia_find_next(patroot *root, patnode *node)
{
    if (root == nullptr || root->pr_top == 0)
        return nullptr;
    if (node == nullptr)
        return leftmost(root->pr_top);
    return next_after(root, key_of(root, node));
}

// Descends while the branch bit lies inside the prefix; every leaf below the
// point reached shares its first prefix bits, so one compare decides.
extern "C" patnode *patricia_subtree_match(patroot *root, uint16_t prefix_len, const void *key)
{
    if (root == nullptr || key == nullptr || root->pr_top == 0)
        return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    const uint32_t bits = std::min<uint32_t>(prefix_len, key_bits(root));
    Link link = root->pr_top;
    while (!is_leaf(link) && node_of(link)->pn_bit < bits) {
        const patnode *b = node_of(link);
        link = b->pn_child[bit_at(k, b->pn_bit)];
    }
    patnode *first = leftmost(link);
    return prefix_equal(key_of(root, first), k, bits) ? first : nullptr;
}

// Keys sharing a prefix are contiguous in key order, so the next match is the
// ordered successor if it shares the prefix, else there is none.
extern "C" patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len)
{
    if (root == nullptr || node == nullptr || root->pr_top == 0)
        return nullptr;
    patnode *next = next_after(root, key_of(root, node));
    if (next == nullptr)
        return nullptr;
    const uint32_t bits = std::min<uint32_t>(prefix_len, key_bits(root));
    return prefix_equal(key_of(root, next), key_of(root, node), bits) ? next : nullptr;
}

// The key tree: an intrusive Patricia tree over fixed-length bit-string keys
// (the functions declared in patricia.h).
//
// Each node holds one leaf part (its key) and one branch part (a bit and two
// links). Inserting a key adds
// its node's branch part as the new branch; deleting a key removes the branch
// above its leaf and, when that branch belonged to another node, hands that
// node the deleted node's branch slot. Nothing is allocated. Branch bits
// strictly increase downwards, so every walk from the top is at most key-bits
// long.
//
// Every leaf and branch knows the branch above it, so an ordered step or a
// prefix step from a node in the tree climbs to the nearest branch where the
// path went left and takes the first leaf on its right: amortised a constant
// number of links per step over a walk. Only a node that is not in the tree
// (one just deleted, say) is stepped from by descending with its key. Whether
// a node is in the tree is decided by its pn_self word alone, which no copy,
// stale or zeroed record carries, so no link of a stray record is followed.

#include "patricia.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned kBitsPerByte = 8;
constexpr unsigned kWordBytes = 8;
constexpr uint16_t kMaxKeyBytes = 256;
constexpr uintptr_t kLeafTag = 1;    // link bit: refers to a node's leaf part
constexpr uint8_t kBranchInUse = 1;  // pn_flags: the node's branch part is linked

static_assert(sizeof(patnode) % 8 == 0, "keys follow the node at 8-byte alignment");
static_assert(alignof(patnode) > kLeafTag, "node addresses must leave the tag bit free");
static_assert(uint32_t{kMaxKeyBytes} * kBitsPerByte <= UINT16_MAX + 1u, "bit numbers fit pn_bit");

using Link = uintptr_t;

bool is_leaf(Link l) { return (l & kLeafTag) != 0; }
patnode *node_of(Link l) { return reinterpret_cast<patnode *>(l & ~kLeafTag); }
Link leaf_link(const patnode *n) { return reinterpret_cast<uintptr_t>(n) | kLeafTag; }
Link branch_link(const patnode *n) { return reinterpret_cast<uintptr_t>(n); }

constexpr uint64_t kEpochSpread = 0x9E3779B97F4A7C15u;  // odd: distinct epochs give distinct marks

// Set-ups so far; each root set-up takes the next, so marks left in records by
// a tree that was set up again no longer count as in the tree.
uint32_t g_epochs = 0;

// The in-tree mark of node in root's tree.
uintptr_t self_mark(const patroot *root, const patnode *node)
{
    return reinterpret_cast<uintptr_t>(node) ^ reinterpret_cast<uintptr_t>(root) ^
           static_cast<uintptr_t>(root->pr_epoch * kEpochSpread);
}

// Whether node is in root's tree: one compare of a word the node holds, so a
// stray record's links are never followed.
bool in_tree(const patroot *root, const patnode *node) { return node->pn_self == self_mark(root, node); }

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

// The side of branch b that key goes to.
unsigned side_of(const patnode *b, const uint8_t *key) { return bit_at(key, b->pn_bit); }

uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

// Index of the first bit in which the nbytes-long strings a and b differ, or
// nbytes * 8 when they are equal. Compares a word at a time, then the tail.
uint32_t first_diff_bit(const uint8_t *a, const uint8_t *b, size_t nbytes)
{
    size_t i = 0;
    for (; i + kWordBytes <= nbytes; i += kWordBytes) {
        const uint64_t x = load_be64(a + i) ^ load_be64(b + i);
        if (x != 0)
            return static_cast<uint32_t>(i * kBitsPerByte) + static_cast<uint32_t>(std::countl_zero(x));
    }
    for (; i < nbytes; ++i) {
        const auto x = static_cast<uint8_t>(a[i] ^ b[i]);
        if (x != 0)
            return static_cast<uint32_t>(i * kBitsPerByte) + static_cast<uint32_t>(std::countl_zero(x));
    }
    return static_cast<uint32_t>(nbytes * kBitsPerByte);
}

// Whether the nbytes-long strings a and b are equal.
bool keys_equal(const uint8_t *a, const uint8_t *b, size_t nbytes)
{
    size_t i = 0;
    uint64_t x = 0;
    for (; i + kWordBytes <= nbytes; i += kWordBytes)
        x |= load_be64(a + i) ^ load_be64(b + i);
    for (; i < nbytes; ++i)
        x |= static_cast<uint8_t>(a[i] ^ b[i]);
    return x == 0;
}

constexpr unsigned kWordBits = 64;

// Whether a and b (nbytes long) agree in their first `bits` bits (at most
// nbytes * 8): whole words while they last, then one masked word when the
// key holds 8 bytes from there, else byte by byte.
bool prefix_equal(const uint8_t *a, const uint8_t *b, uint32_t bits, size_t nbytes)
{
    size_t i = 0;
    for (; bits >= kWordBits; i += kWordBytes, bits -= kWordBits) {
        if (load_be64(a + i) != load_be64(b + i))
            return false;
    }
    if (bits == 0)
        return true;
    if (i + kWordBytes <= nbytes)
        return ((load_be64(a + i) ^ load_be64(b + i)) >> (kWordBits - bits)) == 0;
    return first_diff_bit(a + i, b + i, (bits + kBitsPerByte - 1) / kBitsPerByte) >= bits;
}

constexpr uint16_t kShortKeyMin = kWordBytes;      // shortest key the two-word descent takes
constexpr uint16_t kShortKeyMax = 2 * kWordBytes;  // longest key the two-word descent takes

// The link reached from link by following key's bits through the branches
// that test bits before limit (link must not be 0): a leaf, or the first
// branch testing limit or later. Reads each tested byte of the key.
Link descend_bytes(Link link, const uint8_t *key, uint32_t limit)
{
    while (!is_leaf(link) && node_of(link)->pn_bit < limit) {
        const patnode *b = node_of(link);
        link = b->pn_child[side_of(b, key)];
    }
    return link;
}

// As descend_bytes for a key of 8 to 16 bytes held in two registers (w0 its
// first 8 bytes, w1 the rest left-aligned), which keeps the key's memory off
// the chain of loads from one level to the next.
Link descend_words(Link link, uint64_t w0, uint64_t w1, uint32_t limit)
{
    while (!is_leaf(link)) {
        const patnode *b = node_of(link);
        const uint32_t bit = b->pn_bit;
        if (bit >= limit)
            break;
        const uint64_t w = bit < kWordBits ? w0 : w1;
        link = b->pn_child[(w >> (kWordBits - 1 - bit % kWordBits)) & 1u];
    }
    return link;
}

// The link reached from link by following the bits of root's key at key
// through the branches that test bits before limit.
Link descend_until(const patroot *root, Link link, const uint8_t *key, uint32_t limit)
{
    const uint16_t n = root->pr_key_bytes;
    if (n < kShortKeyMin || n > kShortKeyMax)
        return descend_bytes(link, key, limit);
    const uint64_t w1 = n == kWordBytes ? 0 : load_be64(key + n - kWordBytes) << ((kShortKeyMax - n) * kBitsPerByte);
    return descend_words(link, load_be64(key), w1, limit);
}

// The leaf reached from the top by following the bits of root's key at key.
patnode *descend(const patroot *root, const uint8_t *key)
{
    return node_of(descend_until(root, root->pr_top, key, key_bits(root)));
}

// The first leaf in key order below link.
patnode *leftmost(Link link)
{
    while (!is_leaf(link))
        link = node_of(link)->pn_child[0];
    return node_of(link);
}

// The first leaf after the whole subtree at link, whose parent is parent:
// climb to the nearest branch the path enters on its clear side and take the
// first leaf of its set side. Stops (null) at the top, or at a branch that
// tests a bit before min_bit, above which the keys no longer share that many
// leading bits.
patnode *step_past(Link link, patnode *parent, uint32_t min_bit)
{
    while (parent != nullptr && parent->pn_bit >= min_bit) {
        if (parent->pn_child[0] == link)
            return leftmost(parent->pn_child[1]);
        link = branch_link(parent);
        parent = parent->pn_branch_parent;
    }
    return nullptr;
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

// The link on key's path to `nearest` (the leaf key's bits lead to) below
// which key would branch off at bit diff: the highest link on that path that
// is a leaf or tests a later bit. Climbs from the leaf, whose neighbourhood
// the descent has just brought into cache. Writes that link's parent.
Link branch_point(patnode *nearest, uint32_t diff, patnode **parent_out)
{
    Link link = leaf_link(nearest);
    patnode *parent = nearest->pn_leaf_parent;
    while (parent != nullptr && parent->pn_bit > diff) {
        link = branch_link(parent);
        parent = parent->pn_branch_parent;
    }
    *parent_out = parent;
    return link;
}

// The first node whose key is greater than key, or null; key need not be in
// the tree (the tree must not be empty). One descent, then a climb.
patnode *next_after(const patroot *root, const uint8_t *key)
{
    patnode *nearest = descend(root, key);
    const uint32_t diff = first_diff_bit(key, key_of(root, nearest), root->pr_key_bytes);
    if (diff == key_bits(root))
        return step_past(leaf_link(nearest), nearest->pn_leaf_parent, 0);
    // key is absent: it would branch off at bit diff above the subtree at
    // `link`, whose keys all lie on one side of it.
    patnode *parent;
    const Link link = branch_point(nearest, diff, &parent);
    if (bit_at(key, diff) == 0)
        return leftmost(link);
    return step_past(link, parent, 0);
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
    root->pr_epoch = ++g_epochs;
    return root;
}

// Adds node under its key. Duplicates are refused before anything is written,
// so a refused node (including one already in this tree) is left untouched; an
// accepted node's linkage is written in full, whatever it held.
extern "C" int patricia_add(patroot *root, patnode *node)
{
    if (root == nullptr || node == nullptr)
        return 0;
    const uint8_t *key = key_of(root, node);
    if (root->pr_top == 0) {
        *node = patnode{};
        node->pn_self = self_mark(root, node);
        root->pr_top = leaf_link(node);
        return 1;
    }
    if (in_tree(root, node))
        return 0;
    patnode *nearest = descend(root, key);
    const uint32_t diff = first_diff_bit(key, key_of(root, nearest), root->pr_key_bytes);
    if (diff == key_bits(root))
        return 0;

    patnode *parent;
    const Link link = branch_point(nearest, diff, &parent);
    const unsigned side = bit_at(key, diff);
    node->pn_leaf_parent = node;
    node->pn_branch_parent = parent;
    node->pn_child[side] = leaf_link(node);
    node->pn_child[1 - side] = link;
    node->pn_self = self_mark(root, node);
    node->pn_bit = static_cast<uint16_t>(diff);
    node->pn_flags = kBranchInUse;
    node->pn_spare = 0;
    node->pn_spare2 = 0;
    *slot_of(root, parent, link) = branch_link(node);
    set_parent(link, node);
    return 1;
}

// Deletes node if it is in this tree. The in-tree mark is checked first, so a
// stray record (a copy with live-looking links, a zeroed or deleted one) is
// refused without following its links; the mark is then confirmed against the
// link that must point at the node, and nothing is changed if that fails.
extern "C" int patricia_delete(patroot *root, patnode *node)
{
    if (root == nullptr || node == nullptr || root->pr_top == 0 || !in_tree(root, node))
        return 0;
    const Link leaf = leaf_link(node);
    patnode *parent = node->pn_leaf_parent;
    if (parent == nullptr) {  // the only node
        if (root->pr_top != leaf)
            return 0;
        root->pr_top = 0;
        *node = patnode{};
        return 1;
    }
    const unsigned leaf_side = parent->pn_child[1] == leaf ? 1u : 0u;
    if (parent->pn_child[leaf_side] != leaf)
        return 0;

    // The branch above the leaf goes; its other link takes its place.
    const Link sibling = parent->pn_child[1 - leaf_side];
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
            parent->pn_flags = static_cast<uint8_t>(parent->pn_flags & ~kBranchInUse);
        }
    }
    *node = patnode{};
    return 1;
}

// The node with exactly this key: one descent, one inline compare.
extern "C" patnode *patricia_lookup(patroot *root, const void *key)
{
    if (root == nullptr || key == nullptr || root->pr_top == 0)
        return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    patnode *leaf = descend(root, k);
    return keys_equal(key_of(root, leaf), k, root->pr_key_bytes) ? leaf : nullptr;
}

// Ordered step: climbs from a node in the tree, descends by key from one that
// is not.
extern "C" patnode *patricia_find_next(patroot *root, patnode *node)
{
    if (root == nullptr || root->pr_top == 0)
        return nullptr;
    if (node == nullptr)
        return leftmost(root->pr_top);
    if (in_tree(root, node))
        return step_past(leaf_link(node), node->pn_leaf_parent, 0);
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
    patnode *first = leftmost(descend_until(root, root->pr_top, k, bits));
    return prefix_equal(key_of(root, first), k, bits, root->pr_key_bytes) ? first : nullptr;
}

// Keys sharing a prefix are exactly the leaves below the highest branch that
// tests a bit at or past the prefix's end, so a node in the tree climbs no
// higher than such branches and needs no key compare. A node not in the tree
// steps from its key, and the step's result is checked against the prefix.
extern "C" patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len)
{
    if (root == nullptr || node == nullptr || root->pr_top == 0)
        return nullptr;
    const uint32_t bits = std::min<uint32_t>(prefix_len, key_bits(root));
    if (in_tree(root, node))
        return step_past(leaf_link(node), node->pn_leaf_parent, bits);
    patnode *next = next_after(root, key_of(root, node));
    if (next == nullptr)
        return nullptr;
    return prefix_equal(key_of(root, next), key_of(root, node), bits, root->pr_key_bytes) ? next : nullptr;
}

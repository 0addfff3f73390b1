// What every part of the key tree shares: links, the in-tree mark and the
// bit-string arithmetic on keys. No state; everything here is inline.
//
// Words used throughout the key tree, each with one meaning:
//   link    a word naming one part of a node in the records' own terms: the
//           node's address, low bit set for its leaf part, clear for its
//           branch part (pn_child, pr_top, a group's top).
//   ref     the same in the node index's terms: entry number << 1, low bit
//           set for the leaf part (see node_index.h).
//   parent  the node whose branch holds a leaf or a branch in one of its two
//           links; none above the top.
//   entry   a node's record in the node index (pn_entry names it).
//   cell    a place in the group table (see group_table.h).
//   place   one of the process-wide places that each hold one tree's group
//           table and node index (pr_place names it, see keytree.cc).
#ifndef TARVO_KEYTREE_KEYS_H
#define TARVO_KEYTREE_KEYS_H

#include "patricia.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Every helper of the key tree is inlined, in every build: the algorithms
// are written over small accessors, which an unoptimised build would
// otherwise call one by one.
#define KEYTREE_INLINE [[gnu::always_inline]] inline
#define KEYTREE_MEMBER [[gnu::always_inline]]

namespace keytree {

constexpr unsigned kBitsPerByte = 8;
constexpr unsigned kWordBytes = 8;
constexpr unsigned kWordBits = 64;
constexpr uint16_t kMaxKeyBytes = 256;
constexpr uintptr_t kLeafTag = 1;    // link bit: refers to a node's leaf part
constexpr uint8_t kBranchInUse = 1;  // pn_flags: the node's branch part is linked

static_assert(sizeof(patnode) % 8 == 0, "keys follow the node at 8-byte alignment");
static_assert(alignof(patnode) > kLeafTag, "node addresses must leave the tag bit free");
static_assert(uint32_t{kMaxKeyBytes} * kBitsPerByte <= UINT16_MAX + 1u, "bit numbers fit pn_bit");

using Link = uintptr_t;

KEYTREE_INLINE bool is_leaf(Link l) { return (l & kLeafTag) != 0; }
KEYTREE_INLINE patnode *node_of(Link l) { return reinterpret_cast<patnode *>(l & ~kLeafTag); }
KEYTREE_INLINE Link leaf_link(const patnode *n) { return reinterpret_cast<uintptr_t>(n) | kLeafTag; }
KEYTREE_INLINE Link branch_link(const patnode *n) { return reinterpret_cast<uintptr_t>(n); }

constexpr uint64_t kEpochSpread = 0x9E3779B97F4A7C15u;  // odd: distinct epochs give distinct marks

// The in-tree mark of node in root's tree.
KEYTREE_INLINE uintptr_t self_mark(const patroot *root, const patnode *node) {
    return reinterpret_cast<uintptr_t>(node) ^ reinterpret_cast<uintptr_t>(root) ^
           static_cast<uintptr_t>(root->pr_epoch * kEpochSpread);
}

// Whether node is in root's tree: one compare of a word the node holds, so a
// stray record's links are never followed.
KEYTREE_INLINE bool in_tree(const patroot *root, const patnode *node) { return node->pn_self == self_mark(root, node); }

KEYTREE_INLINE const uint8_t *key_of(const patroot *root, const patnode *n) {
    return reinterpret_cast<const uint8_t *>(n) + sizeof(patnode) + root->pr_key_offset;
}

KEYTREE_INLINE uint32_t key_bits(const patroot *root) { return uint32_t{root->pr_key_bytes} * kBitsPerByte; }

// Bit `bit` of key, counting from the most significant bit of byte 0.
KEYTREE_INLINE unsigned bit_at(const uint8_t *key, uint32_t bit) {
    return (key[bit / kBitsPerByte] >> (kBitsPerByte - 1 - bit % kBitsPerByte)) & 1u;
}

KEYTREE_INLINE uint64_t load_be64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

// Index of the first bit in which the nbytes-long strings a and b differ, or
// nbytes * 8 when they are equal. Compares a word at a time, then the tail.
KEYTREE_INLINE uint32_t first_diff_bit(const uint8_t *a, const uint8_t *b, size_t nbytes) {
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
KEYTREE_INLINE bool keys_equal(const uint8_t *a, const uint8_t *b, size_t nbytes) {
    size_t i = 0;
    uint64_t x = 0;
    for (; i + kWordBytes <= nbytes; i += kWordBytes)
        x |= load_be64(a + i) ^ load_be64(b + i);
    for (; i < nbytes; ++i)
        x |= static_cast<uint8_t>(a[i] ^ b[i]);
    return x == 0;
}

// Whether a and b (nbytes long) agree in their first `bits` bits (at most
// nbytes * 8): whole words while they last, then one masked word when the
// key holds 8 bytes from there, else byte by byte.
KEYTREE_INLINE bool prefix_equal(const uint8_t *a, const uint8_t *b, uint32_t bits, size_t nbytes) {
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

}  // namespace keytree

#endif

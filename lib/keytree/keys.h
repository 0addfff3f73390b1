// What every part of the key tree shares: the node's fields as the tree
// reads them, the in-tree mark, groups and the comparison of keys inside a
// group. No state; everything here is inline.
//
// Words used throughout the key tree, each with one meaning:
//   group   the keys that agree in their first kGroupBytes bytes (all of a
//           shorter key); its value is those bytes as a number, left-aligned
//           in kGroupBits bits, so groups compare as their keys do.
//   member  a node of a group; the group's members form its ring (rings.h).
//   head    a group's first member in key order: it stands for the group in
//           the group tree (group_tree.h) and in the group table
//           (group_table.h), and caches the group's value.
//   tail    a key's bytes after the group's; inside a group keys are ordered
//           by their tails.
//   waiting a head whose group is in the group table but not yet in the
//           group tree (group_table.h).
//   place   one of the process-wide places that each hold one tree's group
//           table (pr_place names it, group_table.h).
//
// The invariant every node in a tree keeps:
//   M1  mark: pn_self holds the in-tree mark of its tree's current set-up
//       exactly while the node is in the tree (a deleted node is zeroed).
#ifndef TARVO_KEYTREE_KEYS_H
#define TARVO_KEYTREE_KEYS_H

#include "patricia.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Every helper of the key tree is inlined, in every build: the calls are
// written over small helpers, which an unoptimised build would otherwise
// call one by one.
#define KEYTREE_INLINE [[gnu::always_inline]] inline

namespace keytree {

constexpr unsigned kBitsPerByte = 8;
constexpr unsigned kWordBytes = 8;
constexpr unsigned kWordBits = 64;
constexpr uint16_t kMaxKeyBytes = 256;
constexpr uint32_t kGroupBytes = 5;
constexpr uint32_t kGroupBits = kGroupBytes * kBitsPerByte;
constexpr uint32_t kTagBytes = 4;  // the queue's keys: a 4-byte tail, compared as one number
constexpr uint32_t kGroupLoBits = 32;

constexpr uint8_t kHead = 1;                     // pn_flags: the node is its group's head
constexpr uint8_t kWaiting = 2;                  // pn_flags: the head waits outside the group tree
constexpr uint8_t kLast = 4;                     // pn_flags: the node is its group's last member
constexpr uint8_t kHeadRole = kHead | kWaiting;  // the flags that go with the head's part

static_assert(sizeof(patnode) % 8 == 0, "keys follow the node at 8-byte alignment");

using Group = uint64_t;  // a group's value: kGroupBits bits

constexpr uint64_t kEpochSpread = 0x9E3779B97F4A7C15u;  // odd: distinct epochs give distinct marks

// The in-tree mark of node in root's tree (M1).
KEYTREE_INLINE uintptr_t self_mark(const patroot *root, const patnode *node) {
    return reinterpret_cast<uintptr_t>(node) ^ reinterpret_cast<uintptr_t>(root) ^
           static_cast<uintptr_t>(root->pr_epoch * kEpochSpread);
}

// Whether node is in root's tree: one compare of a word the node holds, so a
// stray record's links are never followed.
KEYTREE_INLINE bool in_tree(const patroot *root, const patnode *node) { return node->pn_self == self_mark(root, node); }

KEYTREE_INLINE bool is_head(const patnode *n) { return (n->pn_flags & kHead) != 0; }
KEYTREE_INLINE bool is_waiting(const patnode *n) { return (n->pn_flags & kWaiting) != 0; }
KEYTREE_INLINE bool is_last(const patnode *n) { return (n->pn_flags & kLast) != 0; }

KEYTREE_INLINE const uint8_t *key_of(const patroot *root, const patnode *n) {
    return reinterpret_cast<const uint8_t *>(n) + sizeof(patnode) + root->pr_key_offset;
}

KEYTREE_INLINE uint32_t key_bits(const patroot *root) { return uint32_t{root->pr_key_bytes} * kBitsPerByte; }

KEYTREE_INLINE uint64_t load_be64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

KEYTREE_INLINE uint32_t load_be32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}

// The group of a key: its first kGroupBytes bytes (fewer for a shorter key,
// then left-aligned), as a number.
KEYTREE_INLINE Group group_of(const patroot *root, const uint8_t *key) {
    const uint32_t n = root->pr_key_bytes;
    if (n >= kWordBytes)
        return load_be64(key) >> (kWordBits - kGroupBits);
    Group g = 0;
    for (uint32_t i = 0; i < kGroupBytes; ++i)
        g = g << kBitsPerByte | (i < n ? key[i] : 0u);
    return g;
}

// The group a head caches (R3).
KEYTREE_INLINE Group cached_group(const patnode *h) { return Group{h->pn_spare} << kGroupLoBits | h->pn_entry; }
KEYTREE_INLINE void cache_group(patnode *h, Group g) {
    h->pn_spare = static_cast<uint8_t>(g >> kGroupLoBits);
    h->pn_entry = static_cast<uint32_t>(g);
}

// How key a's tail compares with key b's (both of one group): below 0, 0 or
// above 0. The queue's 9-byte keys compare their tags as one number.
KEYTREE_INLINE int tail_cmp(const patroot *root, const uint8_t *a, const uint8_t *b) {
    const uint32_t n = root->pr_key_bytes;
    if (n == kGroupBytes + kTagBytes) {
        const uint32_t x = load_be32(a + kGroupBytes);
        const uint32_t y = load_be32(b + kGroupBytes);
        return (x > y) - (x < y);
    }
    return n > kGroupBytes ? std::memcmp(a + kGroupBytes, b + kGroupBytes, n - kGroupBytes) : 0;
}

// Whether a and b (nbytes long) agree in their first `bits` bits (at most
// nbytes * 8).
KEYTREE_INLINE bool prefix_equal(const uint8_t *a, const uint8_t *b, uint32_t bits) {
    const uint32_t whole = bits / kBitsPerByte;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    const uint32_t rest = bits % kBitsPerByte;
    if (rest == 0)
        return true;
    return ((a[whole] ^ b[whole]) >> (kBitsPerByte - rest)) == 0;
}

// Whether two groups agree in their first `bits` bits (bits below kGroupBits).
KEYTREE_INLINE bool groups_share(Group a, Group b, uint32_t bits) {
    return bits == 0 || ((a ^ b) >> (kGroupBits - bits)) == 0;
}

KEYTREE_INLINE patnode *link_node(uintptr_t l) { return reinterpret_cast<patnode *>(l); }
KEYTREE_INLINE uintptr_t node_link(const patnode *n) { return reinterpret_cast<uintptr_t>(n); }

}  // namespace keytree

#endif

// A queue-shaped record for the key tree tests: the node, then its 9-byte key
// (kind, big-endian index, big-endian tag).
#ifndef TARVO_TESTS_KEYTREE_RECORD_H
#define TARVO_TESTS_KEYTREE_RECORD_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "patricia.h"

namespace keytree_test {

constexpr uint16_t kKeyBytes = 9;
using Key = std::array<uint8_t, kKeyBytes>;

struct Record {
    patnode node;
    uint8_t key[kKeyBytes];
};
static_assert(offsetof(Record, key) == sizeof(patnode), "key must sit right after the node");

inline Key make_key(uint8_t kind, uint32_t index, uint32_t tag) {
    return {kind,
            uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index),
            uint8_t(tag >> 24), uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag)};
}

inline Key key_of(const patnode *n) {
    const Record *r = reinterpret_cast<const Record *>(n);
    Key k;
    for (size_t i = 0; i < kKeyBytes; ++i)
        k[i] = r->key[i];
    return k;
}

// Whether a and b agree on their first bits bits, read bit by bit: the
// reference the tree's own prefix compare is checked against.
inline bool ref_prefix_equal(const Key &a, const Key &b, unsigned bits) {
    for (unsigned i = 0; i < bits && i < kKeyBytes * 8u; ++i) {
        const unsigned shift = 7 - i % 8;
        if (((a[i / 8] >> shift) & 1) != ((b[i / 8] >> shift) & 1))
            return false;
    }
    return true;
}

}  // namespace keytree_test

#endif

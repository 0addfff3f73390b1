// The group table: for a tree whose keys are longer than kGroupBytes, one
// cell per group of keys that agree in their first kGroupBytes bytes (an
// interface's requesters), holding the link at the top of the group's
// subtree and the group's first and last node. A lookup, an add or a prefix
// search that lies inside one group starts at its group's top after one
// probe; a whole-group search is the probe alone; an add after the group's
// last node branches off from it.
//
// The table is open addressing in Robin Hood order. It keeps:
//   G1  every group of the tree has exactly one cell, found by find_group
//       from its home: along a run of used cells each lies at most one cell
//       farther from its home than the one before, so a search ends at the
//       first cell nearer its home than the search has come;
//   G2  a cell's top is the highest link whose leaves are exactly the
//       group's keys, its first and last are the group's first and last
//       nodes in key order;
//   G3  no cell names a group the tree does not hold; `used` counts the
//       cells in use.
// The table changes only when a group is formed or emptied or its top,
// first or last changes, never per key otherwise. Its cells are allocated
// at set-up and doubled at half load (never per key); when a doubling fails
// and the table is three quarters full, it is switched off for that tree
// (searches start at the top again), so an add never fails for memory.
#ifndef TARVO_KEYTREE_GROUP_TABLE_H
#define TARVO_KEYTREE_GROUP_TABLE_H

#include "keys.h"

#include <algorithm>
#include <utility>

namespace keytree {

constexpr uint32_t kGroupBytes = 5;
constexpr uint32_t kGroupBits = kGroupBytes * kBitsPerByte;
constexpr uint32_t kInitialCells = 1024;           // power of two
constexpr uint64_t kMaxCells = uint64_t{1} << 31;  // the cell mask stays 32 bits
constexpr uint64_t kCellUsed = uint64_t{1} << 63;  // above any group prefix
constexpr uint64_t kGroupSpread = 0x9E3779B97F4A7C15u;
constexpr uint32_t kKindStride = 0x9E3779B9u;  // odd: keeps the kinds' runs apart
constexpr uint32_t kIndexBits = 32;
constexpr uint32_t kMaxInOrderDistance = 32;  // beyond this the table spreads its homes
constexpr uint32_t kNearCells = 4;            // cells around a new group's home read for a neighbour
constexpr uint32_t kNearGroupBits = 24;       // least prefix a neighbour must share to be used

struct GroupCell {
    uint64_t group;  // kCellUsed | the group's prefix, or 0 when free
    Link top;        // the link at the top of the group's subtree
    patnode *first;  // the group's first node in key order
    patnode *last;   // and its last
};

struct GroupTable {
    const patroot *root;  // the tree served, with the set-up it belongs to
    uint32_t epoch;
    uint32_t mask;  // cell count - 1
    uint32_t used;
    bool on;           // false once switched off for want of memory
    bool spread;       // homes are spread by a hash rather than kept in key order
    GroupCell *cells;  // kept across set-ups of the same root storage
};

KEYTREE_INLINE uint64_t group_of(const uint8_t *key) {
    uint64_t g = 0;
    for (uint32_t i = 0; i < kGroupBytes; ++i)
        g = g << kBitsPerByte | key[i];
    return kCellUsed | g;
}

// A group's first cell to try. In key order (the usual dense interface
// indexes), groups of neighbouring keys get neighbouring cells, so a walk
// that forms or empties groups in key order reads the table in turn; when
// the indexes crowd some cells, the table is rebuilt with hashed homes.
KEYTREE_INLINE uint32_t home_cell(const GroupTable *t, uint64_t group) {
    if (t->spread)
        return static_cast<uint32_t>((group * kGroupSpread) >> 32) & t->mask;
    const auto index = static_cast<uint32_t>(group);
    const auto kind = static_cast<uint32_t>(group >> kIndexBits);
    return (index + kind * kKindStride) & t->mask;
}

// How far cell i lies past the home of the group it holds.
KEYTREE_INLINE uint32_t distance(const GroupTable *t, uint32_t i) { return (i - home_cell(t, t->cells[i].group)) & t->mask; }

// The cell of group, or null when the group is empty (G1).
KEYTREE_INLINE GroupCell *find_group(GroupTable *t, uint64_t group) {
    for (uint32_t i = home_cell(t, group), d = 0;; i = (i + 1) & t->mask, ++d) {
        GroupCell *c = &t->cells[i];
        if (c->group == group)
            return c;
        if (c->group == 0 || distance(t, i) < d)
            return nullptr;
    }
}

// Puts an absent group in: it takes the first cell whose holder is nearer
// its own home, and that holder moves on (keeping G1). Returns the farthest
// distance any group ended up from its home.
KEYTREE_INLINE uint32_t place(GroupTable *t, GroupCell in) {
    uint32_t farthest = 0;
    for (uint32_t i = home_cell(t, in.group), d = 0;; i = (i + 1) & t->mask, ++d) {
        GroupCell *c = &t->cells[i];
        if (c->group == 0) {
            *c = in;
            return std::max(farthest, d);
        }
        const uint32_t held = distance(t, i);
        if (held < d) {
            std::swap(*c, in);
            farthest = std::max(farthest, d);
            d = held;
        }
    }
}

// Moves every group into `count` fresh cells (a power of two), homes spread
// or not; false, with the table unchanged, without memory for them.
bool rebuild(GroupTable *t, uint64_t count, bool spread);

// Records a newly formed group whose only node is `node` (at link `top`).
// Grows the table at half load, and switches it off when it cannot grow and
// is three quarters full, or cannot spread its homes when they crowd.
KEYTREE_INLINE void add_group(GroupTable *t, uint64_t group, Link top, patnode *node) {
    const uint64_t cells = uint64_t{t->mask} + 1;
    if (2 * (uint64_t{t->used} + 1) > cells && (cells == kMaxCells || !rebuild(t, 2 * cells, t->spread)) &&
        4 * (uint64_t{t->used} + 1) > 3 * cells) {
        t->on = false;
        return;
    }
    ++t->used;
    if (place(t, GroupCell{group, top, node, node}) > kMaxInOrderDistance && !t->spread &&
        !rebuild(t, uint64_t{t->mask} + 1, true))
        t->on = false;
}


// Forgets an emptied group: the cells after it that are away from their
// homes each move back by one, so no search chain is broken (G1, G3).
KEYTREE_INLINE void drop_group(GroupTable *t, const GroupCell *c) {
    uint32_t hole = static_cast<uint32_t>(c - t->cells);
    for (uint32_t i = (hole + 1) & t->mask; t->cells[i].group != 0 && distance(t, i) != 0;
         hole = i, i = (i + 1) & t->mask)
        t->cells[hole] = t->cells[i];
    t->cells[hole] = GroupCell{};
    --t->used;
}

// Where the descent for a key of the absent `group` may start: the link of
// the nearest group in the cells around its home (cells in key order hold
// neighbouring groups) and, in *shared_out, how many leading bits that
// group shares with `group`; 0 (start at the top) when no neighbour shares
// kNearGroupBits. The caller climbs from that link to the highest branch
// testing bit *shared_out or later, below which every key that shares more
// with the new key lies, so the descent ends where one from the top would.
KEYTREE_INLINE Link near_start(const GroupTable *t, uint64_t group, uint32_t *shared_out) {
    if (t->spread)
        return 0;
    const uint32_t home = home_cell(t, group);
    uint32_t shared = 0;
    Link link = 0;
    for (uint32_t k = 0; k < kNearCells; ++k) {
        const GroupCell &c = t->cells[(home + k - kNearCells / 2) & t->mask];
        if (c.group == 0)
            continue;
        const auto bits = static_cast<uint32_t>(std::countl_zero((c.group ^ group) << (kWordBits - kGroupBits)));
        if (bits > shared) {
            shared = bits;
            link = c.top;
        }
    }
    if (shared < kNearGroupBits)
        return 0;
    *shared_out = shared;
    return link;
}

// Clears t for root's current set-up (allocating its first cells when it
// has none); false, the table not serving root, without memory for them.
bool group_table_set_up(GroupTable *t, const patroot *root);

}  // namespace keytree

#endif

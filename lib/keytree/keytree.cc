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
// The nodes in the tree are also threaded in key order (pn_next, pn_prev):
// an add links its node between the neighbours found at its branch point, a
// delete unlinks it, so an ordered step or a prefix step from a node in the
// tree is one load (and, for a prefix step, one compare of the next key).
// Every leaf and branch also knows the branch above it, which adds and
// deletes use to relink. Only a node that is not in the tree (one just
// deleted, say) is stepped from by descending with its key. Whether
// a node is in the tree is decided by its pn_self word alone, which no copy,
// stale or zeroed record carries, so no link of a stray record is followed.
//
// A tree of keys longer than five bytes also keeps a group table: for each
// group of keys that share their first five bytes, the link at the top of
// the group's subtree and the group's first and last node. Lookups and adds
// start there (after one table probe) instead of at the top, an add after
// the group's last node branches off from it, a whole-group search is the
// probe alone.
//
// Every tree also keeps a node index: a compact copy of its links, bits and
// parents in one array the tree owns (see "The node index" below), which
// descents and climbs read instead of the records' lines, and which lets a
// caller visit all nodes in memory order without a walk. While the index is
// on it alone holds the tree's shape: the records' own links are left as
// they were, so an add or a delete touches no record but its own and its
// thread neighbours. When the index cannot grow, its links are written into
// the records once and the tree carries on through them. patricia_check
// checks the whole structure against itself.

#include "patricia.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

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
uintptr_t self_mark(const patroot *root, const patnode *node) {
    return reinterpret_cast<uintptr_t>(node) ^ reinterpret_cast<uintptr_t>(root) ^
           static_cast<uintptr_t>(root->pr_epoch * kEpochSpread);
}

// Whether node is in root's tree: one compare of a word the node holds, so a
// stray record's links are never followed.
bool in_tree(const patroot *root, const patnode *node) { return node->pn_self == self_mark(root, node); }

const uint8_t *key_of(const patroot *root, const patnode *n) {
    return reinterpret_cast<const uint8_t *>(n) + sizeof(patnode) + root->pr_key_offset;
}

uint32_t key_bits(const patroot *root) { return uint32_t{root->pr_key_bytes} * kBitsPerByte; }

// Bit `bit` of key, counting from the most significant bit of byte 0.
unsigned bit_at(const uint8_t *key, uint32_t bit) {
    return (key[bit / kBitsPerByte] >> (kBitsPerByte - 1 - bit % kBitsPerByte)) & 1u;
}

// The side of branch b that key goes to.
unsigned side_of(const patnode *b, const uint8_t *key) { return bit_at(key, b->pn_bit); }

uint64_t load_be64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

// Index of the first bit in which the nbytes-long strings a and b differ, or
// nbytes * 8 when they are equal. Compares a word at a time, then the tail.
uint32_t first_diff_bit(const uint8_t *a, const uint8_t *b, size_t nbytes) {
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
bool keys_equal(const uint8_t *a, const uint8_t *b, size_t nbytes) {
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
bool prefix_equal(const uint8_t *a, const uint8_t *b, uint32_t bits, size_t nbytes) {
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
Link descend_bytes(Link link, const uint8_t *key, uint32_t limit) {
    while (!is_leaf(link) && node_of(link)->pn_bit < limit) {
        const patnode *b = node_of(link);
        link = b->pn_child[side_of(b, key)];
    }
    return link;
}

// As descend_bytes for a key of 8 to 16 bytes held in two registers (w0 its
// first 8 bytes, w1 the rest left-aligned), which keeps the key's memory off
// the chain of loads from one level to the next.
Link descend_words(Link link, uint64_t w0, uint64_t w1, uint32_t limit) {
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
Link descend_until(const patroot *root, Link link, const uint8_t *key, uint32_t limit) {
    const uint16_t n = root->pr_key_bytes;
    if (n < kShortKeyMin || n > kShortKeyMax)
        return descend_bytes(link, key, limit);
    const uint64_t w1 = n == kWordBytes ? 0 : load_be64(key + n - kWordBytes) << ((kShortKeyMax - n) * kBitsPerByte);
    return descend_words(link, load_be64(key), w1, limit);
}

// The leaf reached from the top by following the bits of root's key at key.
patnode *descend(const patroot *root, const uint8_t *key) {
    return node_of(descend_until(root, root->pr_top, key, key_bits(root)));
}

// The first leaf in key order below link.
patnode *leftmost(Link link) {
    while (!is_leaf(link))
        link = node_of(link)->pn_child[0];
    return node_of(link);
}

// The last leaf in key order below link.
patnode *rightmost(Link link) {
    while (!is_leaf(link))
        link = node_of(link)->pn_child[1];
    return node_of(link);
}

// The slot that holds `target`: one of parent's child links, or the top.
Link *slot_of(patroot *root, patnode *parent, Link target) {
    if (parent == nullptr)
        return &root->pr_top;
    return parent->pn_child[0] == target ? &parent->pn_child[0] : &parent->pn_child[1];
}

// Records parent as the branch above the leaf or branch that link refers to.
void set_parent(Link link, patnode *parent) {
    if (is_leaf(link))
        node_of(link)->pn_leaf_parent = parent;
    else
        node_of(link)->pn_branch_parent = parent;
}

// The link on key's path to `nearest` (the leaf key's bits lead to) below
// which key would branch off at bit diff: the highest link on that path that
// is a leaf or tests a later bit. Climbs from the leaf, whose neighbourhood
// the descent has just brought into cache. Writes that link's parent.
Link branch_point(patnode *nearest, uint32_t diff, patnode **parent_out) {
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
// the tree (the tree must not be empty). One descent, a climb to where key
// would branch off, then the neighbour by the thread.
patnode *next_after(const patroot *root, const uint8_t *key) {
    patnode *nearest = descend(root, key);
    const uint32_t diff = first_diff_bit(key, key_of(root, nearest), root->pr_key_bytes);
    if (diff == key_bits(root))
        return nearest->pn_next;
    // key is absent: it would branch off at bit diff above the subtree at
    // `link`, whose keys all lie on one side of it.
    patnode *parent;
    const Link link = branch_point(nearest, diff, &parent);
    if (bit_at(key, diff) == 0)
        return leftmost(link);
    return rightmost(link)->pn_next;
}


// The group table: for trees whose keys are longer than kGroupBytes, the
// link at the top of each group's subtree (the keys that agree in their first
// kGroupBytes bytes are exactly the leaves below it), by the group's prefix.
// A search that lies inside one group, or asks for one whole group, then
// starts below that link instead of at the top of the tree. The table changes
// only when a group is formed or emptied or its top link changes, never per
// key otherwise; its slots are allocated at set-up and grown when a group is
// formed, so nothing is allocated per key. When a grow fails and the table is
// too full, the table is switched off for that tree (searches start at the
// top again) so that an add never fails for memory.

constexpr uint32_t kGroupBytes = 5;
constexpr uint32_t kGroupBits = kGroupBytes * kBitsPerByte;
constexpr uint32_t kInitialSlots = 1024;           // power of two
constexpr uint64_t kMaxSlots = uint64_t{1} << 31;  // the slot mask stays 32 bits
constexpr uint32_t kMaxTables = 16;                // trees served at once; the oldest set-up yields
constexpr uint64_t kSlotUsed = uint64_t{1} << 63;  // above any group prefix
constexpr uint64_t kGroupSpread = 0x9E3779B97F4A7C15u;
constexpr uint32_t kKindStride = 0x9E3779B9u;  // odd: keeps the kinds' runs apart
constexpr uint32_t kIndexBits = 32;
constexpr uint32_t kMaxInOrderDistance = 32;  // beyond this the table spreads its homes
constexpr uint32_t kNearSlots = 4;            // slots around a new group's home read for a neighbour
constexpr uint32_t kNearGroupBits = 24;       // least prefix a neighbour must share to be used

struct GroupSlot {
    uint64_t group;  // kSlotUsed | the group's prefix, or 0 when free
    Link top;        // the link at the top of the group's subtree
    patnode *first;  // the group's first node in key order
    patnode *last;   // and its last
};

struct GroupTable {
    const patroot *root;  // the tree served, with the set-up it belongs to
    uint32_t epoch;
    uint32_t mask;  // slot count - 1
    uint32_t used;
    bool on;           // false once switched off for want of memory
    bool spread;       // homes are spread by a hash rather than kept in key order
    GroupSlot *slots;  // kept across set-ups of the same root storage
};

// Every table, reachable from here for the life of the process; a root's
// pr_flags holds its table's place + 1, or 0 for none.
GroupTable g_tables[kMaxTables];
uint32_t g_next_table = 0;

// The record of root's place in places (pr_flags - 1) when it serves root's
// current set-up and is switched on; null otherwise.
template <typename T>
T *serving(T *places, const patroot *root) {
    const uint32_t i = root->pr_flags;
    if (i == 0)
        return nullptr;
    T *t = &places[i - 1];
    return t->root == root && t->epoch == root->pr_epoch && t->on ? t : nullptr;
}

// root's table when it has one that is switched on.
GroupTable *table_of(const patroot *root) { return serving(g_tables, root); }

uint64_t group_of(const uint8_t *key) {
    uint64_t g = 0;
    for (uint32_t i = 0; i < kGroupBytes; ++i)
        g = g << kBitsPerByte | key[i];
    return kSlotUsed | g;
}

// A group's first slot to try. In key order (the usual dense interface
// indexes), groups of neighbouring keys get neighbouring slots, so a walk
// that forms or empties groups in key order reads the table in turn; when
// the indexes crowd some slots, the table is rebuilt with hashed homes.
uint32_t home_slot(const GroupTable *t, uint64_t group) {
    if (t->spread)
        return static_cast<uint32_t>((group * kGroupSpread) >> 32) & t->mask;
    const auto index = static_cast<uint32_t>(group);
    const auto kind = static_cast<uint32_t>(group >> kIndexBits);
    return (index + kind * kKindStride) & t->mask;
}

// How far slot i lies past the home of the group it holds.
uint32_t distance(const GroupTable *t, uint32_t i) { return (i - home_slot(t, t->slots[i].group)) & t->mask; }

// The slot of group, or null when the group is empty. Slots are kept in
// Robin Hood order (along a run of used slots, each lies at most one slot
// farther from its home than the one before), so a search ends at the first
// slot nearer its home than the search has come.
GroupSlot *find_group(GroupTable *t, uint64_t group) {
    for (uint32_t i = home_slot(t, group), d = 0;; i = (i + 1) & t->mask, ++d) {
        GroupSlot *s = &t->slots[i];
        if (s->group == group)
            return s;
        if (s->group == 0 || distance(t, i) < d)
            return nullptr;
    }
}

// Puts an absent group in: it takes the first slot whose holder is nearer
// its own home, and that holder moves on. Returns the farthest distance any
// group ended up from its home.
uint32_t place(GroupTable *t, GroupSlot in) {
    uint32_t farthest = 0;
    for (uint32_t i = home_slot(t, in.group), d = 0;; i = (i + 1) & t->mask, ++d) {
        GroupSlot *s = &t->slots[i];
        if (s->group == 0) {
            *s = in;
            return std::max(farthest, d);
        }
        const uint32_t held = distance(t, i);
        if (held < d) {
            std::swap(*s, in);
            farthest = std::max(farthest, d);
            d = held;
        }
    }
}

// Moves every group into `count` fresh slots (a power of two), homes spread
// or not; false, with the table unchanged, without memory for them.
bool rebuild(GroupTable *t, uint64_t count, bool spread) {
    auto *fresh = static_cast<GroupSlot *>(std::calloc(count, sizeof(GroupSlot)));
    if (fresh == nullptr)
        return false;
    GroupSlot *old = t->slots;
    const uint64_t old_count = uint64_t{t->mask} + 1;
    t->slots = fresh;
    t->mask = static_cast<uint32_t>(count - 1);
    t->spread = spread;
    for (uint64_t i = 0; i < old_count; ++i) {
        if (old[i].group != 0)
            place(t, old[i]);
    }
    std::free(old);
    return true;
}

// Records a newly formed group; grows the table at half load, and switches
// it off when it cannot grow and is three quarters full, or cannot spread
// its homes when they crowd.
void add_group(GroupTable *t, uint64_t group, Link top, patnode *node) {
    const uint64_t slots = uint64_t{t->mask} + 1;
    if (2 * (uint64_t{t->used} + 1) > slots && (slots == kMaxSlots || !rebuild(t, 2 * slots, t->spread)) &&
        4 * (uint64_t{t->used} + 1) > 3 * slots) {
        t->on = false;
        return;
    }
    ++t->used;
    if (place(t, GroupSlot{group, top, node, node}) > kMaxInOrderDistance && !t->spread &&
        !rebuild(t, uint64_t{t->mask} + 1, true))
        t->on = false;
}

// Forgets an emptied group: the slots after it that are away from their
// homes each move back by one, so no search chain is broken.
void drop_group(GroupTable *t, const GroupSlot *s) {
    uint32_t hole = static_cast<uint32_t>(s - t->slots);
    for (uint32_t i = (hole + 1) & t->mask; t->slots[i].group != 0 && distance(t, i) != 0;
         hole = i, i = (i + 1) & t->mask)
        t->slots[hole] = t->slots[i];
    t->slots[hole] = GroupSlot{};
    --t->used;
}

// Where the descent for a key of the absent `group` may start: the top of the
// subtree of all keys that share as many leading bits with it as the nearest
// group in the table's neighbouring slots does (slots in key order hold
// neighbouring groups), reached by climbing from that group's top; the top
// of the tree when no neighbour shares kNearGroupBits. Every key that shares
// more with the new key lies in that subtree, so the descent ends where one
// from the top would.
Link near_start(const patroot *root, const GroupTable *t, uint64_t group, uint32_t *shared_out) {
    if (t->spread)
        return root->pr_top;
    const uint32_t home = home_slot(t, group);
    uint32_t shared = 0;
    Link link = 0;
    for (uint32_t k = 0; k < kNearSlots; ++k) {
        const GroupSlot &s = t->slots[(home + k - kNearSlots / 2) & t->mask];
        if (s.group == 0)
            continue;
        const auto bits = static_cast<uint32_t>(std::countl_zero((s.group ^ group) << (kWordBits - kGroupBits)));
        if (bits > shared) {
            shared = bits;
            link = s.top;
        }
    }
    if (shared < kNearGroupBits)
        return root->pr_top;
    *shared_out = shared;
    return link;
}

// The node index: for every tree, a compact copy of its shape, one 32-byte
// entry per node in an array the tree owns. An entry holds the node's branch
// (bit and both links), the branches above its leaf and its branch, and the
// node's address; links name entries by number (ref = entry << 1, with the
// low bit set for a leaf), so a descent, a climb and the neighbour searches
// of an add or a delete read these entries (a tenth of the records' bytes,
// two to a cache line, all in one block) and touch a record only to
// compare its key (the records' link fields are not written while the
// index is on).
//
// An entry is taken per add and given back per delete (freed entries are
// chained for reuse); the array doubles when it is full, so nothing is
// allocated per key. When doubling fails, the index writes its links into
// the records (index_hand_back, linear, no memory) and is switched off for
// that tree, and every search reads the records' links, so an add never
// fails for memory; it is switched on again when the tree is next empty.
// For the same reason a tree's index is never given to another tree while
// it holds nodes. The index's array also lets a caller visit every node without
// walking the tree (patricia_visit_unordered).

constexpr uint32_t kNoEntry = 0;                     // parent field: no branch above
constexpr uint32_t kInitialEntries = 1024;           // power of two
constexpr uint32_t kMaxEntries = uint32_t{1} << 30;  // refs stay 32 bits
constexpr uint32_t kVisitAhead = 8;                  // entries ahead whose records a visit prefetches

struct Entry {
    uint32_t child[2];   // refs below the node's branch (when in use)
    uint16_t bit;        // the branch's bit
    uint16_t in_use;     // 1 when the node's branch is linked
    uint32_t bparent;    // entry + 1 of the branch above this node's branch, or kNoEntry
    uint32_t lparent;    // entry + 1 of the branch above this node's leaf, or kNoEntry
    uint32_t next_free;  // entry + 1 of the next free entry (free entries only)
    patnode *node;       // the node, or null when the entry is free
};
static_assert(sizeof(Entry) == 32 || sizeof(void *) != 8, "two entries to a half line");

struct NodeIndex {
    const patroot *root;  // the tree served, with the set-up it belongs to
    uint32_t epoch;
    bool on;             // false once switched off for want of memory
    uint32_t top;        // ref of the tree's top (while the tree is not empty)
    uint32_t used;       // entries ever handed out since the tree was last empty
    uint32_t cap;        // entries allocated
    uint32_t live;       // entries holding a node
    uint32_t free_head;  // entry + 1 of the first free entry, or kNoEntry
    Entry *entries;      // kept across set-ups of the same root storage
};

NodeIndex g_indexes[kMaxTables];

// root's node index when it has one that is switched on.
NodeIndex *index_of(const patroot *root) { return serving(g_indexes, root); }

bool ref_is_leaf(uint32_t r) { return (r & 1u) != 0; }
uint32_t entry_of(uint32_t r) { return r >> 1; }
uint32_t leaf_ref(uint32_t e) { return e << 1 | 1u; }
uint32_t branch_ref(uint32_t e) { return e << 1; }

Link link_of(const NodeIndex *x, uint32_t r) {
    return reinterpret_cast<uintptr_t>(x->entries[entry_of(r)].node) | (r & kLeafTag);
}

uint32_t ref_of(Link l) { return node_of(l)->pn_slot << 1 | static_cast<uint32_t>(l & kLeafTag); }

patnode *node_at(const NodeIndex *x, uint32_t e1) { return e1 == kNoEntry ? nullptr : x->entries[e1 - 1].node; }

// Empties the index (the tree is empty) and switches it on.
void index_clear(NodeIndex *x) {
    x->used = 0;
    x->live = 0;
    x->free_head = kNoEntry;
    x->top = 0;
    x->on = x->entries != nullptr;
}

// Takes an entry for node; false (the index unchanged) when the array is
// full and cannot double.
bool index_take(NodeIndex *x, patnode *node) {
    uint32_t e;
    if (x->free_head != kNoEntry) {
        e = x->free_head - 1;
        x->free_head = x->entries[e].next_free;
    } else {
        if (x->used == x->cap) {
            if (x->cap >= kMaxEntries)
                return false;
            void *grown = std::realloc(x->entries, size_t{x->cap} * 2 * sizeof(Entry));
            if (grown == nullptr)
                return false;
            x->entries = static_cast<Entry *>(grown);
            x->cap *= 2;
        }
        e = x->used++;
    }
    x->entries[e] = Entry{};
    x->entries[e].node = node;
    node->pn_slot = e;
    ++x->live;
    return true;
}

void index_give(NodeIndex *x, uint32_t e) {
    x->entries[e] = Entry{};
    x->entries[e].next_free = x->free_head;
    x->free_head = e + 1;
    if (--x->live == 0)
        index_clear(x);
}

// The ref reached from ref by following key's bits through the branches that
// test bits before limit, reading only index entries.
template <class BitOf>
uint32_t index_walk(const Entry *entries, uint32_t r, uint32_t limit, BitOf bit_of) {
    while (!ref_is_leaf(r)) {
        const Entry &b = entries[entry_of(r)];
        if (b.bit >= limit)
            break;
        r = b.child[bit_of(b.bit)];
    }
    return r;
}

uint32_t index_descend(const patroot *root, const NodeIndex *x, uint32_t r, const uint8_t *key, uint32_t limit) {
    const uint16_t n = root->pr_key_bytes;
    if (n < kShortKeyMin || n > kShortKeyMax)
        return index_walk(x->entries, r, limit, [key](uint32_t bit) { return bit_at(key, bit); });
    const uint64_t w0 = load_be64(key);
    const uint64_t w1 = n == kWordBytes ? 0 : load_be64(key + n - kWordBytes) << ((kShortKeyMax - n) * kBitsPerByte);
    return index_walk(x->entries, r, limit, [w0, w1](uint32_t bit) {
        const uint64_t w = bit < kWordBits ? w0 : w1;
        return static_cast<unsigned>((w >> (kWordBits - 1 - bit % kWordBits)) & 1u);
    });
}

uint32_t index_leftmost(const NodeIndex *x, uint32_t r) {
    while (!ref_is_leaf(r))
        r = x->entries[entry_of(r)].child[0];
    return entry_of(r);
}

uint32_t index_rightmost(const NodeIndex *x, uint32_t r) {
    while (!ref_is_leaf(r))
        r = x->entries[entry_of(r)].child[1];
    return entry_of(r);
}

// The ref on the path to leaf entry `nearest` below which a key would branch
// off at bit diff (as branch_point), climbing through index entries; writes
// that ref's parent (entry + 1, or kNoEntry).
uint32_t index_branch_point(const NodeIndex *x, uint32_t nearest, uint32_t diff, uint32_t *parent_out) {
    uint32_t r = leaf_ref(nearest);
    uint32_t parent = x->entries[nearest].lparent;
    while (parent != kNoEntry && x->entries[parent - 1].bit > diff) {
        r = branch_ref(parent - 1);
        parent = x->entries[parent - 1].bparent;
    }
    *parent_out = parent;
    return r;
}

// Points the link that holds `target` (a child of parent, entry + 1, or the
// top when parent is kNoEntry) at `to`, in the records and in the index.
void index_relink(patroot *root, NodeIndex *x, uint32_t parent, uint32_t target, uint32_t to) {
    if (parent == kNoEntry) {
        root->pr_top = link_of(x, to);
        x->top = to;
        return;
    }
    Entry &p = x->entries[parent - 1];
    const unsigned side = p.child[1] == target ? 1u : 0u;
    p.child[side] = to;
}

// Records parent (entry + 1, or kNoEntry) as the branch above the leaf or
// branch that ref r names, in the records and in the index.
void index_set_parent(NodeIndex *x, uint32_t r, uint32_t parent) {
    Entry &c = x->entries[entry_of(r)];
    if (ref_is_leaf(r))
        c.lparent = parent;
    else
        c.bparent = parent;
}

// Writes the index's links, bits and parents into the records (which are not
// kept while the index is on); index_hand_back then switches the index off,
// so that the tree goes on through the records' links. Linear in the tree's
// size; allocates nothing.
void index_copy_out(const NodeIndex *x) {
    for (uint32_t e = 0; e < x->used; ++e) {
        const Entry &en = x->entries[e];
        patnode *n = en.node;
        if (n == nullptr)
            continue;
        n->pn_leaf_parent = en.lparent <= x->used ? node_at(x, en.lparent) : nullptr;
        if (en.in_use != 0) {
            // A ref past the entries handed out (a broken index) is copied
            // as no link, which the check reports.
            n->pn_child[0] = entry_of(en.child[0]) < x->used ? link_of(x, en.child[0]) : 0;
            n->pn_child[1] = entry_of(en.child[1]) < x->used ? link_of(x, en.child[1]) : 0;
            n->pn_bit = en.bit;
            n->pn_flags = kBranchInUse;
            n->pn_branch_parent = en.bparent <= x->used ? node_at(x, en.bparent) : nullptr;
        } else {
            n->pn_child[0] = 0;
            n->pn_child[1] = 0;
            n->pn_bit = 0;
            n->pn_flags = 0;
            n->pn_branch_parent = nullptr;
        }
    }
}

void index_hand_back(NodeIndex *x) {
    index_copy_out(x);
    x->on = false;
}

// Gives root a cleared group table (for keys longer than a group prefix) and
// node index: the ones its storage had before, else a free or the oldest
// place (whose grown tables are given back first). Without memory for them
// the tree has none.
void set_up_tables(patroot *root) {
    root->pr_flags = 0;
    uint32_t at = kMaxTables;
    for (uint32_t i = 0; i < kMaxTables; ++i) {
        if (g_tables[i].root == root || g_indexes[i].root == root)
            at = i;
    }
    if (at == kMaxTables) {
        // Never another tree's index while it holds that tree's nodes: while
        // an index is on, the records' own links are not kept, so that tree
        // could not carry on without it. Without a place, the tree has
        // neither table nor index (its records' links serve).
        for (uint32_t k = 0; k < kMaxTables && at == kMaxTables; ++k) {
            const uint32_t i = (g_next_table + k) % kMaxTables;
            if (!g_indexes[i].on || g_indexes[i].live == 0)
                at = i;
        }
        if (at == kMaxTables)
            return;
        g_next_table = (at + 1) % kMaxTables;
        // Another tree's grown tables go; this tree starts with small ones.
        if (g_tables[at].mask + 1 > kInitialSlots) {
            std::free(g_tables[at].slots);
            g_tables[at].slots = nullptr;
        }
        if (g_indexes[at].cap > kInitialEntries) {
            std::free(g_indexes[at].entries);
            g_indexes[at].entries = nullptr;
        }
    }
    GroupTable *t = &g_tables[at];
    t->root = nullptr;
    if (root->pr_key_bytes > kGroupBytes) {
        if (t->slots == nullptr) {
            t->slots = static_cast<GroupSlot *>(std::calloc(kInitialSlots, sizeof(GroupSlot)));
            if (t->slots != nullptr)
                t->mask = kInitialSlots - 1;
        } else {
            std::memset(t->slots, 0, (size_t{t->mask} + 1) * sizeof(GroupSlot));
        }
        if (t->slots != nullptr) {
            t->root = root;
            t->epoch = root->pr_epoch;
            t->used = 0;
            t->on = true;
            t->spread = false;
        }
    }
    NodeIndex *x = &g_indexes[at];
    if (x->entries == nullptr) {
        x->entries = static_cast<Entry *>(std::calloc(kInitialEntries, sizeof(Entry)));
        x->cap = x->entries != nullptr ? kInitialEntries : 0;
    }
    x->root = root;
    x->epoch = root->pr_epoch;
    index_clear(x);
    root->pr_flags = static_cast<uint8_t>(at + 1);
}

// The link a search for key limited to `limit` bits reaches from `from`:
// through the index when it is on, else through the records.
Link search(const patroot *root, Link from, const uint8_t *key, uint32_t limit) {
    if (const NodeIndex *x = index_of(root)) {
        const uint32_t r = from == root->pr_top ? x->top : ref_of(from);
        return link_of(x, index_descend(root, x, r, key, limit));
    }
    return descend_until(root, from, key, limit);
}

patnode *first_below(const patroot *root, Link link) {
    if (const NodeIndex *x = index_of(root))
        return x->entries[index_leftmost(x, link == root->pr_top ? x->top : ref_of(link))].node;
    return leftmost(link);
}

// As next_after, through the index.
patnode *index_next_after(const patroot *root, const NodeIndex *x, const uint8_t *key) {
    const uint32_t nearest = entry_of(index_descend(root, x, x->top, key, key_bits(root)));
    patnode *near = x->entries[nearest].node;
    const uint32_t diff = first_diff_bit(key, key_of(root, near), root->pr_key_bytes);
    if (diff == key_bits(root))
        return near->pn_next;
    uint32_t parent;
    const uint32_t r = index_branch_point(x, nearest, diff, &parent);
    if (bit_at(key, diff) == 0)
        return x->entries[index_leftmost(x, r)].node;
    return x->entries[index_rightmost(x, r)].node->pn_next;
}

patnode *after(const patroot *root, const uint8_t *key) {
    if (const NodeIndex *x = index_of(root))
        return index_next_after(root, x, key);
    return next_after(root, key);
}

// The highest link above `link` (a group's top) whose branch tests bit
// `shared` or later: the top of the subtree of all keys that share their
// first `shared` bits with link's keys. Climbs through the index while it is
// on, else through the records' links.
Link climb_to(const patroot *root, Link link, uint32_t shared) {
    if (const NodeIndex *x = index_of(root)) {
        uint32_t r = ref_of(link);
        uint32_t parent = ref_is_leaf(r) ? x->entries[entry_of(r)].lparent : x->entries[entry_of(r)].bparent;
        while (parent != kNoEntry && x->entries[parent - 1].bit >= shared) {
            r = branch_ref(parent - 1);
            parent = x->entries[parent - 1].bparent;
        }
        return link_of(x, r);
    }
    patnode *parent = is_leaf(link) ? node_of(link)->pn_leaf_parent : node_of(link)->pn_branch_parent;
    while (parent != nullptr && parent->pn_bit >= shared) {
        link = branch_link(parent);
        parent = parent->pn_branch_parent;
    }
    return link;
}

// Where an add of key in the absent or present group may start.
Link add_start(const patroot *root, GroupTable *table, GroupSlot *slot, uint64_t group) {
    if (slot != nullptr)
        return slot->top;
    if (table == nullptr)
        return root->pr_top;
    uint32_t shared = 0;
    const Link near = near_start(root, table, group, &shared);
    return near == root->pr_top ? near : climb_to(root, near, shared);
}

// The group table's share of an add (node already threaded): the group's
// top moves up when the new branch sits on it; node is the group's first
// when it lies just before the first (no key can lie between a key of the
// group and the group's first without being in the group); a new group gets
// its slot.
void note_added(GroupTable *table, GroupSlot *slot, uint64_t group, Link link, patnode *node) {
    if (slot != nullptr) {
        if (slot->top == link)
            slot->top = branch_link(node);
        if (node->pn_next == slot->first)
            slot->first = node;
        if (node->pn_prev == slot->last)
            slot->last = node;
    } else if (table != nullptr) {
        add_group(table, group, leaf_link(node), node);
    }
}

// The group's last node when key lies after it (the usual add: tags grow
// within a group), else null. That node shares the most leading bits with
// key of all keys in the tree, as the leaf a descent would reach does, so
// an add may branch off from it.
patnode *appends_to(const patroot *root, const GroupSlot *slot, const uint8_t *key) {
    if (slot == nullptr)
        return nullptr;
    const uint32_t diff = first_diff_bit(key, key_of(root, slot->last), root->pr_key_bytes);
    return diff < key_bits(root) && bit_at(key, diff) == 1 ? slot->last : nullptr;
}

// Sets up node's own fields as the new branch at bit diff whose other side
// is `link`, with `parent` above it.
void init_branch(const patroot *root, patnode *node, unsigned side, Link link, patnode *parent, uint32_t diff) {
    node->pn_leaf_parent = node;
    node->pn_branch_parent = parent;
    node->pn_child[side] = leaf_link(node);
    node->pn_child[1 - side] = link;
    node->pn_self = self_mark(root, node);
    node->pn_bit = static_cast<uint16_t>(diff);
    node->pn_flags = kBranchInUse;
    node->pn_spare = 0;
}

// Threads node between prev and next.
void thread_in(patnode *node, patnode *prev, patnode *next) {
    node->pn_prev = prev;
    node->pn_next = next;
    if (prev != nullptr)
        prev->pn_next = node;
    if (next != nullptr)
        next->pn_prev = node;
}

// The add into a non-empty tree through the index; node already holds an
// entry. 0 for a duplicate (the entry is given back).
int add_indexed(patroot *root, NodeIndex *x, patnode *node, const uint8_t *key, GroupTable *table, GroupSlot *slot,
                uint64_t group) {
    const uint32_t me = node->pn_slot;
    uint32_t nearest;
    if (patnode *tail = appends_to(root, slot, key)) {
        nearest = tail->pn_slot;
    } else {
        const Link from = add_start(root, table, slot, group);
        const uint32_t from_ref = from == root->pr_top ? x->top : ref_of(from);
        nearest = entry_of(index_descend(root, x, from_ref, key, key_bits(root)));
    }
    const uint32_t diff = first_diff_bit(key, key_of(root, x->entries[nearest].node), root->pr_key_bytes);
    if (diff == key_bits(root)) {
        index_give(x, me);
        return 0;
    }
    uint32_t parent;
    const uint32_t r = index_branch_point(x, nearest, diff, &parent);
    const unsigned side = bit_at(key, diff);
    const Link link = link_of(x, r);
    init_branch(root, node, side, link, node_at(x, parent), diff);
    Entry &mine = x->entries[me];
    mine.child[side] = leaf_ref(me);
    mine.child[1 - side] = r;
    mine.bit = static_cast<uint16_t>(diff);
    mine.in_use = 1;
    mine.bparent = parent;
    mine.lparent = me + 1;
    // The new key lies just before or just after every key below r.
    patnode *prev = side == 0 ? nullptr : x->entries[index_rightmost(x, r)].node;
    patnode *next = side == 0 ? x->entries[index_leftmost(x, r)].node : prev->pn_next;
    if (side == 0)
        prev = next->pn_prev;
    thread_in(node, prev, next);
    index_relink(root, x, parent, r, branch_ref(me));
    index_set_parent(x, r, me + 1);
    note_added(table, slot, group, link, node);
    return 1;
}

// The add into a non-empty tree through the records' links.
int add_linked(patroot *root, patnode *node, const uint8_t *key, GroupTable *table, GroupSlot *slot, uint64_t group) {
    patnode *nearest = appends_to(root, slot, key);
    if (nearest == nullptr)
        nearest = node_of(descend_until(root, add_start(root, table, slot, group), key, key_bits(root)));
    const uint32_t diff = first_diff_bit(key, key_of(root, nearest), root->pr_key_bytes);
    if (diff == key_bits(root))
        return 0;
    patnode *parent;
    const Link link = branch_point(nearest, diff, &parent);
    const unsigned side = bit_at(key, diff);
    init_branch(root, node, side, link, parent, diff);
    patnode *prev = side == 0 ? nullptr : rightmost(link);
    patnode *next = side == 0 ? leftmost(link) : prev->pn_next;
    if (side == 0)
        prev = next->pn_prev;
    thread_in(node, prev, next);
    *slot_of(root, parent, link) = branch_link(node);
    set_parent(link, node);
    note_added(table, slot, group, link, node);
    return 1;
}

// The group table's share of a delete of node (not the only node), whose
// leaf hangs below parent on leaf_side: the group goes when node was its
// only key; its top moves to the sibling when the branch above the leaf was
// the top. Returns the slot still to be told when node's branch part moves
// to parent, or null.
GroupSlot *note_deleting(const patroot *root, GroupTable *table, patnode *node, patnode *parent, Link sibling) {
    GroupSlot *slot = table != nullptr ? find_group(table, group_of(key_of(root, node))) : nullptr;
    if (slot != nullptr) {
        if (slot->top == leaf_link(node)) {
            drop_group(table, slot);
            return nullptr;
        }
        if (slot->first == node)
            slot->first = node->pn_next;  // the group keeps another key, the next one
        if (slot->last == node)
            slot->last = node->pn_prev;
        if (slot->top == branch_link(parent)) {
            slot->top = sibling;
            return nullptr;
        }
    }
    return slot;
}

// The delete of a node that is not the only one, through the index. 0 when
// the links do not hold the node where its entry says (nothing changed).
int delete_indexed(patroot *root, NodeIndex *x, patnode *node) {
    const uint32_t me = node->pn_slot;
    if (me >= x->used || x->entries[me].node != node)
        return 0;
    const uint32_t p1 = x->entries[me].lparent;
    if (p1 == kNoEntry)
        return 0;
    const uint32_t pe = p1 - 1;
    const Entry &pent = x->entries[pe];
    const unsigned leaf_side = pent.child[1] == leaf_ref(me) ? 1u : 0u;
    if (pent.child[leaf_side] != leaf_ref(me))
        return 0;
    patnode *parent = pent.node;
    const uint32_t sibling = pent.child[1 - leaf_side];
    GroupSlot *slot = note_deleting(root, table_of(root), node, parent, link_of(x, sibling));

    // The branch above the leaf goes; its other link takes its place.
    const uint32_t grandparent = pent.bparent;
    index_relink(root, x, grandparent, branch_ref(pe), sibling);
    index_set_parent(x, sibling, grandparent);

    // If that branch was another node's, that node takes over node's branch.
    // (node's own entry is read again: the relinks above may have changed it.)
    if (pe != me) {
        const Entry &own = x->entries[me];
        if (own.in_use != 0) {
            const uint32_t above = own.bparent;
            index_relink(root, x, above, branch_ref(me), branch_ref(pe));
            if (slot != nullptr && slot->top == branch_link(node))
                slot->top = branch_link(parent);
            Entry &p = x->entries[pe];
            p.child[0] = own.child[0];
            p.child[1] = own.child[1];
            p.bit = own.bit;
            p.bparent = above;
            index_set_parent(x, p.child[0], p1);
            index_set_parent(x, p.child[1], p1);
        } else {
            x->entries[pe].in_use = 0;
        }
    }
    if (node->pn_prev != nullptr)
        node->pn_prev->pn_next = node->pn_next;
    if (node->pn_next != nullptr)
        node->pn_next->pn_prev = node->pn_prev;
    index_give(x, me);
    *node = patnode{};
    return 1;
}

// The delete of a node that is not the only one, through the records' links.
int delete_linked(patroot *root, patnode *node) {
    const Link leaf = leaf_link(node);
    patnode *parent = node->pn_leaf_parent;
    if (parent == nullptr)
        return 0;
    const unsigned leaf_side = parent->pn_child[1] == leaf ? 1u : 0u;
    if (parent->pn_child[leaf_side] != leaf)
        return 0;
    const Link sibling = parent->pn_child[1 - leaf_side];
    GroupSlot *slot = note_deleting(root, table_of(root), node, parent, sibling);

    patnode *grandparent = parent->pn_branch_parent;
    *slot_of(root, grandparent, branch_link(parent)) = sibling;
    set_parent(sibling, grandparent);

    if (parent != node) {
        if ((node->pn_flags & kBranchInUse) != 0) {
            patnode *above = node->pn_branch_parent;
            *slot_of(root, above, branch_link(node)) = branch_link(parent);
            if (slot != nullptr && slot->top == branch_link(node))
                slot->top = branch_link(parent);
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
    if (node->pn_prev != nullptr)
        node->pn_prev->pn_next = node->pn_next;
    if (node->pn_next != nullptr)
        node->pn_next->pn_prev = node->pn_prev;
    *node = patnode{};
    return 1;
}

// ---- the consistency check -------------------------------------------------

struct CheckWalk {
    const patroot *root;
    uint64_t leaves = 0;
    uint64_t branches = 0;
    uint64_t in_use = 0;      // leaves whose node's branch part is marked in use
    patnode *last = nullptr;  // the previous leaf in key order
    int fault = 0;
};

void fail(CheckWalk &w, int fault) {
    if (w.fault == 0)
        w.fault = fault;
}

// Checks leaf n, reached below branches of bits under min_bit whose keys
// agree with path: its key against the path, its place in the order thread
// after the last leaf seen, and counts it (branch_in_use: whether its node's
// branch part is marked in use).
void check_leaf(CheckWalk &w, patnode *n, uint32_t min_bit, const uint8_t *path, bool branch_in_use) {
    const uint8_t *key = key_of(w.root, n);
    if (path != nullptr && first_diff_bit(key, path, w.root->pr_key_bytes) < min_bit)
        return fail(w, 4);
    if (n->pn_prev != w.last || (w.last != nullptr && w.last->pn_next != n))
        return fail(w, 5);
    if (w.last != nullptr && std::memcmp(key_of(w.root, w.last), key, w.root->pr_key_bytes) >= 0)
        return fail(w, 6);
    w.last = n;
    ++w.leaves;
    if (branch_in_use)
        ++w.in_use;
}

// Checks the subtree at link (whose parent is `parent`, reached through
// branches of bits below `min_bit`, every key below agreeing with `path` on
// the bits tested above) and the order thread along its leaves. Recursion
// depth is bounded by the key's bits.
void check_link(CheckWalk &w, Link link, const patnode *parent, uint32_t min_bit, const uint8_t *path) {
    if (link == 0 || w.fault != 0)
        return fail(w, link == 0 ? 1 : w.fault);
    patnode *n = node_of(link);
    if (!in_tree(w.root, n))
        return fail(w, 2);
    if (is_leaf(link)) {
        if (n->pn_leaf_parent != parent)
            return fail(w, 3);
        check_leaf(w, n, min_bit, path, (n->pn_flags & kBranchInUse) != 0);
        return;
    }
    if ((n->pn_flags & kBranchInUse) == 0 || n->pn_branch_parent != parent)
        return fail(w, 7);
    if (n->pn_bit < min_bit || n->pn_bit >= key_bits(w.root))
        return fail(w, 8);
    ++w.branches;
    // Each side's keys must carry the side's bit at pn_bit; the leftmost
    // leaf stands for the path's bits.
    const patnode *first = leftmost(n->pn_child[0]);
    const patnode *right = leftmost(n->pn_child[1]);
    if (bit_at(key_of(w.root, first), n->pn_bit) != 0 || bit_at(key_of(w.root, right), n->pn_bit) != 1 ||
        first_diff_bit(key_of(w.root, first), key_of(w.root, right), w.root->pr_key_bytes) != n->pn_bit)
        return fail(w, 9);
    check_link(w, n->pn_child[0], n, n->pn_bit + 1, key_of(w.root, first));
    check_link(w, n->pn_child[1], n, n->pn_bit + 1, key_of(w.root, right));
}

// As check_link, over the index's entries (which alone hold the tree's
// shape while the index is on): ref r below parent (entry + 1, or kNoEntry).
void check_ref(CheckWalk &w, const NodeIndex *x, uint32_t r, uint32_t parent, uint32_t min_bit, const uint8_t *path) {
    if (w.fault != 0)
        return;
    const uint32_t e = entry_of(r);
    if (e >= x->used || x->entries[e].node == nullptr)
        return fail(w, 1);
    const Entry &en = x->entries[e];
    patnode *n = en.node;
    if (!in_tree(w.root, n))
        return fail(w, 2);
    if (ref_is_leaf(r)) {
        if (en.lparent != parent)
            return fail(w, 3);
        check_leaf(w, n, min_bit, path, en.in_use != 0);
        return;
    }
    if (en.in_use == 0 || en.bparent != parent)
        return fail(w, 7);
    if (en.bit < min_bit || en.bit >= key_bits(w.root))
        return fail(w, 8);
    ++w.branches;
    for (uint32_t side = 0; side < 2; ++side) {
        const uint32_t c = entry_of(en.child[side]);
        if (c >= x->used || (!ref_is_leaf(en.child[side]) && x->entries[c].bit <= en.bit))
            return fail(w, 8);
    }
    const patnode *first = x->entries[index_leftmost(x, en.child[0])].node;
    const patnode *right = x->entries[index_leftmost(x, en.child[1])].node;
    if (first == nullptr || right == nullptr || bit_at(key_of(w.root, first), en.bit) != 0 ||
        bit_at(key_of(w.root, right), en.bit) != 1 ||
        first_diff_bit(key_of(w.root, first), key_of(w.root, right), w.root->pr_key_bytes) != en.bit)
        return fail(w, 9);
    check_ref(w, x, en.child[0], e + 1, en.bit + 1u, key_of(w.root, first));
    check_ref(w, x, en.child[1], e + 1, en.bit + 1u, key_of(w.root, right));
}

// The group table against the tree: each group's slot is found and holds
// the highest link whose leaves are exactly the group's keys; no slot names
// an absent group.
int check_groups(const patroot *root, GroupTable *t, const NodeIndex *x, patnode *first, uint64_t nodes) {
    uint64_t groups = 0;
    for (patnode *n = first; n != nullptr; n = n->pn_next) {
        const uint64_t g = group_of(key_of(root, n));
        if (n->pn_prev != nullptr && group_of(key_of(root, n->pn_prev)) == g)
            continue;
        ++groups;
        const GroupSlot *s = find_group(t, g);
        if (s == nullptr)
            return 20;
        // The top's leaves are the group's, and the branch above it (if any)
        // tests a bit inside the group prefix.
        const Link top = s->top;
        const patnode *low;
        const patnode *high;
        uint32_t above_bit = 0;
        bool above = false;
        if (x != nullptr) {
            const uint32_t r = ref_of(top);
            low = x->entries[index_leftmost(x, r)].node;
            high = x->entries[index_rightmost(x, r)].node;
            const Entry &en = x->entries[entry_of(r)];
            const uint32_t p = ref_is_leaf(r) ? en.lparent : en.bparent;
            if (p != kNoEntry) {
                above = true;
                above_bit = x->entries[p - 1].bit;
            }
        } else {
            low = leftmost(top);
            high = rightmost(top);
            const patnode *a = is_leaf(top) ? node_of(top)->pn_leaf_parent : node_of(top)->pn_branch_parent;
            if (a != nullptr) {
                above = true;
                above_bit = a->pn_bit;
            }
        }
        if (group_of(key_of(root, low)) != g || group_of(key_of(root, high)) != g)
            return 21;
        if (low != n || s->first != n || s->last != high)
            return 22;
        if (above && above_bit >= kGroupBits)
            return 23;
    }
    uint64_t used = 0;
    for (uint64_t i = 0; i <= t->mask; ++i) {
        if (t->slots[i].group == 0)
            continue;
        ++used;
        if (find_group(t, t->slots[i].group) != &t->slots[i])
            return 24;
    }
    if (used != groups || used != t->used || groups > nodes)
        return 25;
    return 0;
}

// The node index against the records: every node's entry mirrors its links,
// bit and parents; the free entries are chained; the counts agree.
int check_index(const patroot *root, const NodeIndex *x, uint64_t nodes) {
    if (x->live != nodes || x->used > x->cap || x->cap == 0)
        return 30;
    if (link_of(x, x->top) != root->pr_top)
        return 31;
    uint64_t held = 0;
    for (uint32_t e = 0; e < x->used; ++e) {
        const Entry &en = x->entries[e];
        if (en.node == nullptr)
            continue;
        ++held;
        const patnode *n = en.node;
        if (n->pn_slot != e || !in_tree(root, n))
            return 32;
        if (en.lparent > x->used || en.bparent > x->used)
            return 33;
    }
    uint64_t free_entries = 0;
    for (uint32_t f = x->free_head; f != kNoEntry; f = x->entries[f - 1].next_free) {
        if (f > x->used || x->entries[f - 1].node != nullptr || ++free_entries > x->used)
            return 36;
    }
    if (held != nodes || held + free_entries != x->used)
        return 37;
    return 0;
}

}  // namespace

// Sets up an empty tree; null for a null root or a key length outside 1..256.
// flags is reserved and ignored. The tree gets its group table (keys longer
// than a group prefix) and node index here (none, and no failure, without
// memory for them).
extern "C" patroot *patricia_root_init(patroot *root, int flags, uint16_t key_bytes, uint8_t key_offset) {
    (void)flags;
    if (root == nullptr || key_bytes == 0 || key_bytes > kMaxKeyBytes)
        return nullptr;
    root->pr_top = 0;
    root->pr_key_bytes = key_bytes;
    root->pr_key_offset = key_offset;
    root->pr_flags = 0;
    root->pr_epoch = ++g_epochs;
    set_up_tables(root);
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

// Adds node under its key. Duplicates are refused before anything is written,
// so a refused node (including one already in this tree) is left untouched; an
// accepted node's linkage is written in full, whatever it held. The node
// takes an entry of the node index first; when the index cannot grow it is
// switched off and the add goes on through the records' links.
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
                x->top = leaf_ref(node->pn_slot);
            else
                x->on = false;  // nothing to hand back: the tree is empty
        }
        node->pn_self = self_mark(root, node);
        root->pr_top = leaf_link(node);
        if (table != nullptr)
            add_group(table, group_of(key), root->pr_top, node);
        KEYTREE_CHECKED(root, 1);
    }
    if (in_tree(root, node))
        return 0;
    const uint64_t group = table != nullptr ? group_of(key) : 0;
    GroupSlot *slot = table != nullptr ? find_group(table, group) : nullptr;
    if (NodeIndex *x = index_of(root)) {
        const uint32_t kept = node->pn_slot;  // a refused node is left as it was
        if (index_take(x, node)) {
            const int added = add_indexed(root, x, node, key, table, slot, group);
            if (added == 0)
                node->pn_slot = kept;
            KEYTREE_CHECKED(root, added);
        }
        index_hand_back(x);
    }
    KEYTREE_CHECKED(root, add_linked(root, node, key, table, slot, group));
}

// Deletes node if it is in this tree. The in-tree mark is checked first, so a
// stray record (a copy with live-looking links, a zeroed or deleted one) is
// refused without following its links; the mark is then confirmed against the
// link that must point at the node, and nothing is changed if that fails.
extern "C" int patricia_delete(patroot *root, patnode *node) {
    if (root == nullptr || node == nullptr || root->pr_top == 0 || !in_tree(root, node))
        return 0;
    if (root->pr_top == leaf_link(node)) {  // the only node (a leaf is the top only then)
        root->pr_top = 0;
        if (GroupTable *table = table_of(root)) {
            if (GroupSlot *s = find_group(table, group_of(key_of(root, node))))
                drop_group(table, s);
        }
        const uint32_t i = root->pr_flags;
        if (i != 0 && g_indexes[i - 1].root == root && g_indexes[i - 1].epoch == root->pr_epoch)
            index_clear(&g_indexes[i - 1]);  // an empty tree switches its index on again
        *node = patnode{};
        KEYTREE_CHECKED(root, 1);
    }
    if (NodeIndex *x = index_of(root))
        KEYTREE_CHECKED(root, delete_indexed(root, x, node));
    KEYTREE_CHECKED(root, delete_linked(root, node));
}

// The node with exactly this key: one descent, one inline compare.
extern "C" patnode *patricia_lookup(patroot *root, const void *key) {
    if (root == nullptr || key == nullptr || root->pr_top == 0)
        return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    Link from = root->pr_top;
    if (GroupTable *table = table_of(root)) {
        const GroupSlot *s = find_group(table, group_of(k));
        if (s == nullptr)
            return nullptr;
        from = s->top;
    }
    patnode *leaf = node_of(search(root, from, k, key_bits(root)));
    return keys_equal(key_of(root, leaf), k, root->pr_key_bytes) ? leaf : nullptr;
}

// Ordered step: the thread from a node in the tree, a descent by key from one
// that is not.
extern "C" patnode *patricia_find_next(patroot *root, patnode *node) {
    if (root == nullptr || root->pr_top == 0)
        return nullptr;
    if (node == nullptr)
        return first_below(root, root->pr_top);
    if (in_tree(root, node))
        return node->pn_next;
    return after(root, key_of(root, node));
}

// Descends while the branch bit lies inside the prefix; every leaf below the
// point reached shares its first prefix bits, so one compare decides.
extern "C" patnode *patricia_subtree_match(patroot *root, uint16_t prefix_len, const void *key) {
    if (root == nullptr || key == nullptr || root->pr_top == 0)
        return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    const uint32_t bits = std::min<uint32_t>(prefix_len, key_bits(root));
    Link from = root->pr_top;
    GroupTable *table = bits >= kGroupBits ? table_of(root) : nullptr;
    if (table != nullptr) {
        const GroupSlot *s = find_group(table, group_of(k));
        if (s == nullptr)
            return nullptr;
        if (bits == kGroupBits)
            return s->first;
        from = s->top;
    }
    patnode *first = first_below(root, search(root, from, k, bits));
    return prefix_equal(key_of(root, first), k, bits, root->pr_key_bytes) ? first : nullptr;
}

// The next node in key order (by the thread from a node in the tree, by key
// from one that is not), kept when it shares the prefix with node.
extern "C" patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len) {
    if (root == nullptr || node == nullptr || root->pr_top == 0)
        return nullptr;
    const uint32_t bits = std::min<uint32_t>(prefix_len, key_bits(root));
    patnode *next = in_tree(root, node) ? node->pn_next : after(root, key_of(root, node));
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

// Every invariant of the tree, its order thread, its group table and its
// node index, in one pass over each (linear in the tree's size).
extern "C" int patricia_check(patroot *root) {
    if (root == nullptr)
        return -1;
    if (root->pr_top == 0)
        return 0;
    // While the index is on it alone holds the tree's shape (the records'
    // links are not kept then): the walk goes through its entries.
    const NodeIndex *x = index_of(root);
    CheckWalk w{root};
    if (x != nullptr) {
        if (x->live == 0 || entry_of(x->top) >= x->used || link_of(x, x->top) != root->pr_top)
            return 31;
        check_ref(w, x, x->top, kNoEntry, 0, nullptr);
    } else {
        check_link(w, root->pr_top, nullptr, 0, nullptr);
    }
    if (w.fault != 0)
        return w.fault;
    if (w.last == nullptr || w.last->pn_next != nullptr)
        return 10;
    // n leaves need n - 1 branches: exactly one node's branch part is unused.
    if (w.branches + 1 != w.leaves || w.in_use != w.branches)
        return 11;
    if (GroupTable *t = table_of(root)) {
        patnode *first = x != nullptr ? x->entries[index_leftmost(x, x->top)].node : leftmost(root->pr_top);
        if (const int f = check_groups(root, t, x, first, w.leaves))
            return f;
    }
    if (x != nullptr) {
        if (const int f = check_index(root, x, w.leaves))
            return f;
    }
    return 0;
}

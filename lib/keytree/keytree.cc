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
// the group's subtree. Lookups, adds and whole-group searches start there
// (after one table probe) instead of at the top; an empty group is answered
// by the probe alone.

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

// The last leaf in key order below link.
patnode *rightmost(Link link)
{
    while (!is_leaf(link))
        link = node_of(link)->pn_child[1];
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
// the tree (the tree must not be empty). One descent, a climb to where key
// would branch off, then the neighbour by the thread.
patnode *next_after(const patroot *root, const uint8_t *key)
{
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
constexpr uint32_t kInitialSlots = 1024;     // power of two
constexpr uint64_t kMaxSlots = uint64_t{1} << 31;  // the slot mask stays 32 bits
constexpr uint32_t kMaxTables = 16;          // trees served at once; the oldest set-up yields
constexpr uint64_t kSlotUsed = uint64_t{1} << 63;  // above any group prefix
constexpr uint64_t kGroupSpread = 0x9E3779B97F4A7C15u;
constexpr uint32_t kKindStride = 0x9E3779B9u;  // odd: keeps the kinds' runs apart
constexpr uint32_t kIndexBits = 32;
constexpr uint32_t kMaxInOrderDistance = 32;   // beyond this the table spreads its homes
constexpr uint32_t kNearSlots = 4;       // slots around a new group's home read for a neighbour
constexpr uint32_t kNearGroupBits = 24;  // least prefix a neighbour must share to be used

struct GroupSlot {
    uint64_t group;  // kSlotUsed | the group's prefix, or 0 when free
    Link top;        // the link at the top of the group's subtree
};

struct GroupTable {
    const patroot *root;  // the tree served, with the set-up it belongs to
    uint32_t epoch;
    uint32_t mask;        // slot count - 1
    uint32_t used;
    bool on;              // false once switched off for want of memory
    bool spread;          // homes are spread by a hash rather than kept in key order
    GroupSlot *slots;     // kept across set-ups of the same root storage
};

// Every table, reachable from here for the life of the process; a root's
// pr_flags holds its table's place + 1, or 0 for none.
GroupTable g_tables[kMaxTables];
uint32_t g_next_table = 0;

// root's table when it has one that is switched on.
GroupTable *table_of(const patroot *root)
{
    const uint32_t i = root->pr_flags;
    if (i == 0)
        return nullptr;
    GroupTable *t = &g_tables[i - 1];
    return t->root == root && t->epoch == root->pr_epoch && t->on ? t : nullptr;
}

uint64_t group_of(const uint8_t *key)
{
    uint64_t g = 0;
    for (uint32_t i = 0; i < kGroupBytes; ++i)
        g = g << kBitsPerByte | key[i];
    return kSlotUsed | g;
}

// A group's first slot to try. In key order (the usual dense interface
// indexes), groups of neighbouring keys get neighbouring slots, so a walk
// that forms or empties groups in key order reads the table in turn; when
// the indexes crowd some slots, the table is rebuilt with hashed homes.
uint32_t home_slot(const GroupTable *t, uint64_t group)
{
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
GroupSlot *find_group(GroupTable *t, uint64_t group)
{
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
uint32_t place(GroupTable *t, GroupSlot in)
{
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
bool rebuild(GroupTable *t, uint64_t count, bool spread)
{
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
void add_group(GroupTable *t, uint64_t group, Link top)
{
    const uint64_t slots = uint64_t{t->mask} + 1;
    if (2 * (uint64_t{t->used} + 1) > slots && (slots == kMaxSlots || !rebuild(t, 2 * slots, t->spread)) &&
        4 * (uint64_t{t->used} + 1) > 3 * slots) {
        t->on = false;
        return;
    }
    ++t->used;
    if (place(t, GroupSlot{group, top}) > kMaxInOrderDistance && !t->spread &&
        !rebuild(t, uint64_t{t->mask} + 1, true))
        t->on = false;
}

// Forgets an emptied group: the slots after it that are away from their
// homes each move back by one, so no search chain is broken.
void drop_group(GroupTable *t, const GroupSlot *s)
{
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
Link near_start(const patroot *root, const GroupTable *t, uint64_t group)
{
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
    patnode *parent = is_leaf(link) ? node_of(link)->pn_leaf_parent : node_of(link)->pn_branch_parent;
    while (parent != nullptr && parent->pn_bit >= shared) {
        link = branch_link(parent);
        parent = parent->pn_branch_parent;
    }
    return link;
}

// Gives root a cleared table: the one its storage had before, else a free or
// the oldest place. Without memory for the slots the tree has none.
void set_up_table(patroot *root)
{
    root->pr_flags = 0;
    if (root->pr_key_bytes <= kGroupBytes)
        return;
    uint32_t at = kMaxTables;
    for (uint32_t i = 0; i < kMaxTables; ++i) {
        if (g_tables[i].root == root)
            at = i;
    }
    if (at == kMaxTables) {
        at = g_next_table;
        g_next_table = (g_next_table + 1) % kMaxTables;
    }
    GroupTable *t = &g_tables[at];
    if (t->slots == nullptr) {
        t->slots = static_cast<GroupSlot *>(std::calloc(kInitialSlots, sizeof(GroupSlot)));
        if (t->slots == nullptr) {
            t->root = nullptr;
            return;
        }
        t->mask = kInitialSlots - 1;
    } else {
        std::memset(t->slots, 0, (size_t{t->mask} + 1) * sizeof(GroupSlot));
    }
    t->root = root;
    t->epoch = root->pr_epoch;
    t->used = 0;
    t->on = true;
    t->spread = false;
    root->pr_flags = static_cast<uint8_t>(at + 1);
}

}  // namespace

// Sets up an empty tree; null for a null root or a key length outside 1..256.
// flags is reserved and ignored. A tree of keys longer than a group prefix
// gets its group table here (none, and no failure, without memory for it).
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
    set_up_table(root);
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
    GroupTable *table = table_of(root);
    if (root->pr_top == 0) {
        *node = patnode{};
        node->pn_self = self_mark(root, node);
        root->pr_top = leaf_link(node);
        if (table != nullptr)
            add_group(table, group_of(key), root->pr_top);
        return 1;
    }
    if (in_tree(root, node))
        return 0;
    const uint64_t group = table != nullptr ? group_of(key) : 0;
    GroupSlot *slot = table != nullptr ? find_group(table, group) : nullptr;
    // Inside a known group the branch point lies below the group's top; a new
    // group's lies in the subtree it shares with a neighbouring group.
    const Link from = slot != nullptr ? slot->top : table != nullptr ? near_start(root, table, group) : root->pr_top;
    patnode *nearest = node_of(descend_until(root, from, key, key_bits(root)));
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
    // The new key lies just before or just after every key below link.
    patnode *prev = side == 0 ? nullptr : rightmost(link);
    patnode *next = side == 0 ? leftmost(link) : prev->pn_next;
    if (side == 0)
        prev = next->pn_prev;
    node->pn_prev = prev;
    node->pn_next = next;
    if (prev != nullptr)
        prev->pn_next = node;
    if (next != nullptr)
        next->pn_prev = node;
    *slot_of(root, parent, link) = branch_link(node);
    set_parent(link, node);
    if (slot != nullptr) {
        if (slot->top == link)
            slot->top = branch_link(node);
    } else if (table != nullptr) {
        add_group(table, group, leaf_link(node));
    }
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
        if (GroupTable *table = table_of(root)) {
            if (GroupSlot *s = find_group(table, group_of(key_of(root, node))))
                drop_group(table, s);
        }
        *node = patnode{};
        return 1;
    }
    const unsigned leaf_side = parent->pn_child[1] == leaf ? 1u : 0u;
    if (parent->pn_child[leaf_side] != leaf)
        return 0;

    // The group's top changes when the branch above the leaf was it (the
    // sibling takes its place), or when it was node's branch part, which
    // parent takes over below; the group goes when node was its only key.
    GroupTable *table = table_of(root);
    GroupSlot *slot = table != nullptr ? find_group(table, group_of(key_of(root, node))) : nullptr;
    if (slot != nullptr) {
        if (slot->top == leaf) {
            drop_group(table, slot);
            slot = nullptr;
        } else if (slot->top == branch_link(parent)) {
            slot->top = parent->pn_child[1 - leaf_side];
            slot = nullptr;
        }
    }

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

// The node with exactly this key: one descent, one inline compare.
extern "C" patnode *patricia_lookup(patroot *root, const void *key)
{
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
    patnode *leaf = node_of(descend_until(root, from, k, key_bits(root)));
    return keys_equal(key_of(root, leaf), k, root->pr_key_bytes) ? leaf : nullptr;
}

// Ordered step: the thread from a node in the tree, a descent by key from one
// that is not.
extern "C" patnode *patricia_find_next(patroot *root, patnode *node)
{
    if (root == nullptr || root->pr_top == 0)
        return nullptr;
    if (node == nullptr)
        return leftmost(root->pr_top);
    if (in_tree(root, node))
        return node->pn_next;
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
    Link from = root->pr_top;
    GroupTable *table = bits >= kGroupBits ? table_of(root) : nullptr;
    if (table != nullptr) {
        const GroupSlot *s = find_group(table, group_of(k));
        if (s == nullptr)
            return nullptr;
        if (bits == kGroupBits)
            return leftmost(s->top);
        from = s->top;
    }
    patnode *first = leftmost(descend_until(root, from, k, bits));
    return prefix_equal(key_of(root, first), k, bits, root->pr_key_bytes) ? first : nullptr;
}

// The next node in key order (by the thread from a node in the tree, by key
// from one that is not), kept when it shares the prefix with node.
extern "C" patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len)
{
    if (root == nullptr || node == nullptr || root->pr_top == 0)
        return nullptr;
    const uint32_t bits = std::min<uint32_t>(prefix_len, key_bits(root));
    patnode *next = in_tree(root, node) ? node->pn_next : next_after(root, key_of(root, node));
    if (next == nullptr)
        return nullptr;
    return prefix_equal(key_of(root, next), key_of(root, node), bits, root->pr_key_bytes) ? next : nullptr;
}

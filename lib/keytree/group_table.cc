// The group table's growth and set-up (its searches and updates, which the
// tree's core calls on every operation, are inline in group_table.h, with
// the invariants G1 to G3 it keeps).
#include "group_table.h"

#include <cstdlib>

namespace keytree {

namespace {

// Moves every group into `count` fresh cells (a power of two), homes spread
// or not; false, with the table unchanged, without memory for them.
bool rebuild(GroupTable *t, uint64_t count, bool spread) {
    auto *fresh = static_cast<GroupCell *>(std::calloc(count, sizeof(GroupCell)));
    if (fresh == nullptr)
        return false;
    GroupCell *old = t->cells;
    const uint64_t old_count = uint64_t{t->mask} + 1;
    t->cells = fresh;
    t->mask = static_cast<uint32_t>(count - 1);
    t->spread = spread;
    for (uint64_t i = 0; i < old_count; ++i) {
        if (old[i].group != 0)
            place(t, old[i]);
    }
    std::free(old);
    return true;
}

}  // namespace

// Grows the table at half load, and switches it off when it cannot grow and
// is three quarters full, or cannot spread its homes when they crowd.
void add_group(GroupTable *t, uint64_t group, Link top, patnode *node) {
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

bool group_table_set_up(GroupTable *t, const patroot *root) {
    t->root = nullptr;
    if (t->cells == nullptr) {
        t->cells = static_cast<GroupCell *>(std::calloc(kInitialCells, sizeof(GroupCell)));
        if (t->cells == nullptr)
            return false;
        t->mask = kInitialCells - 1;
    } else {
        std::memset(t->cells, 0, (size_t{t->mask} + 1) * sizeof(GroupCell));
    }
    t->root = root;
    t->epoch = root->pr_epoch;
    t->used = 0;
    t->on = true;
    t->spread = false;
    return true;
}

}  // namespace keytree

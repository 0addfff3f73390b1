// The group table's growth and set-up (its searches and updates, which the
// tree's core calls on every operation, are inline in group_table.h, with
// the invariants G1 to G3 it keeps).
#include "group_table.h"

#include <cstdlib>

namespace keytree {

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

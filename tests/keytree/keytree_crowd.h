// Trees that hold every process-wide place of the key tree's tables: while
// a Crowd lives, each of its kMaxPlaces trees holds one record, so no place
// serves an empty tree and a new set-up gets no table (its tree then finds
// its groups through its group tree alone).
#ifndef TARVO_TESTS_KEYTREE_CROWD_H
#define TARVO_TESTS_KEYTREE_CROWD_H

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "group_table.h"
#include "keytree_record.h"

namespace keytree_test {

struct Crowd {
    std::array<patroot, keytree::kMaxPlaces> roots{};
    std::array<Record, keytree::kMaxPlaces> records{};

    Crowd() {
        for (size_t i = 0; i < roots.size(); ++i) {
            EXPECT_EQ(patricia_root_init(&roots[i], 0, kKeyBytes, 0), &roots[i]);
            const Key k = make_key(1, 99, static_cast<uint32_t>(i + 1));
            std::memcpy(records[i].key, k.data(), kKeyBytes);
            EXPECT_NE(patricia_add(&roots[i], &records[i].node), 0);
        }
    }
    ~Crowd() {
        for (size_t i = 0; i < roots.size(); ++i)
            EXPECT_NE(patricia_delete(&roots[i], &records[i].node), 0);
    }
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;
};

}  // namespace keytree_test

#endif

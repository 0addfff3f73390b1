// A fixture for the queue's own operations and for tags: elements of a kind
// and index, queued or not, the key a request forms, and the walks of the
// whole queue and of one interface group.
#ifndef TARVO_TESTS_QUEUE_FIXTURE_H
#define TARVO_TESTS_QUEUE_FIXTURE_H

#include <cstdint>
#include <vector>

#include "fast_paths.h"
#include "recording_platform.h"

namespace rec {

// The key a request forms for elm: its tag claimed, then its key.
inline std::vector<uint8_t> key_of(asq_elm *elm) {
    tq_tag_claim(elm);
    uint8_t key[ASQ_KEY_LEN];
    asq_form_key(key, elm);
    return {key, key + ASQ_KEY_LEN};
}

inline std::vector<uint8_t> stored_key(const asq_elm *elm) {
    return {elm->asq_key, elm->asq_key + ASQ_KEY_LEN};
}

inline uint32_t tag_of(const std::vector<uint8_t> &key) {
    return (uint32_t{key[5]} << 24) | (uint32_t{key[6]} << 16) | (uint32_t{key[7]} << 8) | key[8];
}

// The 40-bit edge of an interface group (kind and index): for a group of
// kind and idx, the index that differs from idx in its last bit, before and
// after it in key order, for both kinds. The walks of one group are tested
// against these neighbours and the other kind with the same index.
struct GroupBoundary {
    uint8_t kind;
    uint32_t idx, neighbour;
};
inline constexpr GroupBoundary kGroupBoundaries[] = {
    {ASQ_KIND_IFL, 42, 43}, {ASQ_KIND_IFL, 43, 42}, {ASQ_KIND_IFD, 42, 43}, {ASQ_KIND_IFD, 43, 42}};

class QueueTest : public PlatformTest {
protected:
    // A new element for kind and index, not yet queued.
    asq_elm *make(uint8_t kind, uint32_t idx, int32_t ifIndex = 0) {
        asq_elm *elm = new_elm();
        elm->ifd = kind;
        elm->idx = idx;
        elm->ifIndex = ifIndex;
        return elm;
    }

    // A new element, queued.
    asq_elm *queued(uint8_t kind, uint32_t idx, int32_t state = ASQ_STATE_WAITING,
                    uint32_t wants = ASQ_WANTS_FETCH_OUTSTANDING) {
        asq_elm *elm = make(kind, idx);
        elm->state = state;
        elm->wantsflag = wants;
        EXPECT_EQ(asq_update(elm), elm);
        return elm;
    }

    std::vector<asq_elm *> walk() { return queued_elements(); }

    std::vector<asq_elm *> group(uint8_t kind, uint32_t idx) {
        uint8_t key[ASQ_KEY_LEN];
        asq_form_key_from_index(key, kind, idx, 0);
        std::vector<asq_elm *> out;
        for (asq_elm *e = tq_subtree_first(key, ASQ_IFGROUP_PREFIX_BITS); e != nullptr;
             e = tq_subtree_next(e, ASQ_IFGROUP_PREFIX_BITS))
            out.push_back(e);
        return out;
    }

    void TearDown() override {
        free_queued_elements();
        PlatformTest::TearDown();
    }
};

}  // namespace rec

#endif

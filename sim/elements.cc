// tarvo-sim: the host daemon's element records (elements.h). The allocator
// hands out fixed-size blocks from chunks that never move, with a LIFO free
// list, so addresses are reused at once (as a daemon's allocator reuses
// them) and one seed gives one sequence of addresses relative to the
// chunks. It counts live blocks, refuses blocks it did not hand out and
// catches a second free of the same block.
#include "elements.h"

#include <cstring>
#include <memory>
#include <vector>

namespace sim {

namespace {

constexpr size_t kChunkSlots = 1u << 16;

enum : uint8_t { kSlotFree,
                 kSlotLive };

struct Chunk {
    std::unique_ptr<SimElm[]> slots;
    std::unique_ptr<uint8_t[]> state;
};

struct Allocator {
    std::vector<Chunk> chunks;
    std::vector<SimElm *> free_list;
};
Allocator g_alloc;

void grow() {
    Chunk c;
    c.slots.reset(new SimElm[kChunkSlots]);
    c.state.reset(new uint8_t[kChunkSlots]());
    // Pushed in reverse so the first block handed out is the chunk's first.
    for (size_t i = kChunkSlots; i-- > 0;) g_alloc.free_list.push_back(&c.slots[i]);
    g_alloc.chunks.push_back(std::move(c));
}

// The state byte of the block p, or null when p is not a block of ours.
uint8_t *slot_state(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (auto &c : g_alloc.chunks) {
        const auto *lo = reinterpret_cast<const uint8_t *>(c.slots.get());
        const auto *hi = lo + kChunkSlots * sizeof(SimElm);
        if (b >= lo && b < hi) {
            const size_t off = size_t(b - lo);
            if (off % sizeof(SimElm) != 0) return nullptr;
            return &c.state[off / sizeof(SimElm)];
        }
    }
    return nullptr;
}

}  // namespace

void *elm_alloc_block() {
    if (g_alloc.free_list.empty()) grow();
    SimElm *e = g_alloc.free_list.back();
    g_alloc.free_list.pop_back();
    *slot_state(e) = kSlotLive;
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    Stats &st = world().st;
    if (++st.elm_live > st.elm_peak) st.elm_peak = st.elm_live;
    return e;
}


// The request an element stands for, or null (with a misuse counted) when
// the element is not a live block of the host's.
Request *request_of(const asq_elm *elm, const char *who) {
    if (!elm_is_live(elm)) {
        violation("%s: element is not a live block of the host", who);
        return nullptr;
    }
    const auto *se = reinterpret_cast<const SimElm *>(elm);
    if (se->magic != kElmMagic || se->req >= world().req.size()) {
        violation("%s: element carries no request of the host", who);
        return nullptr;
    }
    return &world().req[se->req];
}

uint32_t request_id(const Request &r) { return uint32_t(&r - world().req.data()); }

// The request whose live element holds the field at p, or null.
const Request *request_holding(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (auto &c : g_alloc.chunks) {
        const auto *lo = reinterpret_cast<const uint8_t *>(c.slots.get());
        if (b < lo || b >= lo + kChunkSlots * sizeof(SimElm)) continue;
        const size_t slot = size_t(b - lo) / sizeof(SimElm);
        const SimElm &e = c.slots[slot];
        if (c.state[slot] != kSlotLive || e.magic != kElmMagic || e.req >= world().req.size()) return nullptr;
        return &world().req[e.req];
    }
    return nullptr;
}

void elm_allocator_init(size_t expected) {
    g_alloc.free_list.reserve(expected + kChunkSlots);
    grow();
}

uint64_t elm_block_bytes() { return sizeof(SimElm); }


SimElm *elm_alloc_host(uint32_t req) {
    if (roll(kAllocFail)) {
        world().st.alloc_failures++;
        return nullptr;
    }
    auto *e = static_cast<SimElm *>(elm_alloc_block());
    e->req = req;
    e->magic = kElmMagic;
    return e;
}


Block block_state(const void *p) {
    const uint8_t *s = p ? slot_state(p) : nullptr;
    return !s ? Block::Foreign : *s == kSlotLive ? Block::Live
                                                 : Block::Free;
}

void elm_free_block(void *block) {
    auto *e = static_cast<SimElm *>(block);
    e->magic = 0;
    *slot_state(block) = kSlotFree;
    world().st.elm_live--;
    g_alloc.free_list.push_back(e);
}

}  // namespace sim

// tarvo-sim: the host daemon's element records: the allocator behind
// lmld_malloc and lmld_free and the host's own elements, and the way back
// from an element to the request it stands for. Bookkeeping is by request:
// each element carries its request's number.
#ifndef TARVO_SIM_ELEMENTS_H
#define TARVO_SIM_ELEMENTS_H

#include "world.h"

namespace sim {

void elm_allocator_init(size_t expected);
uint64_t elm_block_bytes();
// A zeroed block (the library's copies and the host's own elements).
void *elm_alloc_block();
SimElm *elm_alloc_host(uint32_t req);  // null on an injected failure
enum class Block : uint8_t { Foreign,
                             Free,
                             Live };
Block block_state(const void *p);
inline bool elm_is_live(const void *p) { return block_state(p) == Block::Live; }
// Gives a live block back.
void elm_free_block(void *block);

// The request an element stands for, or null (with a misuse counted) when
// the element is not a live block of the host's.
Request *request_of(const asq_elm *elm, const char *who);
uint32_t request_id(const Request &r);
// The request whose live element holds the field at p, or null.
const Request *request_holding(const void *p);

}  // namespace sim

#endif

// The platform the road benchmark runs the library on: host services, both
// statistics sources, tracing with every flag off, an allocator for the
// element records and the event library on a virtual clock. Everything is
// cheap and silent; it only counts what the counters report and keeps the
// tag of the last asynchronous request so a reply can carry it.
#ifndef TARVO_BENCH_ROAD_PLATFORM_H
#define TARVO_BENCH_ROAD_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "async_stats.h"
#include "evloop.h"

namespace road {

// What the benchmark reads back from the platform.
struct PlatformState {
    evlib::Loop *loop = nullptr;   // the virtual event loop the sweep timer runs on
    snmp_timeval uptime{1000, 0};  // the daemon's up-time clock (does not move by itself)
    int full_iflstats = 1;         // 1: forwarding-engine road, 0: kernel road
    uint32_t last_tag = 0;         // tag the last asynchronous request carried
    uint64_t sends = 0;            // asynchronous requests sent
    uint64_t live_blocks = 0;      // element records allocated and not yet freed
    bool in_library = false;       // the benchmark is inside a library call
    uint64_t library_mallocs = 0;  // lmld_malloc and operator new calls while in_library
    bool malloc_elements = false;  // element records from malloc/free instead of the pool
    std::vector<void *> handout;   // malloc'd records given out (from the back) before new ones
};

PlatformState &state();

// Sets up the event loop and the library's state with an empty key tree.
void start_library();

// A requester's element record, as the daemon allocates it (not counted as
// the library's). Switch state().malloc_elements only while no element is
// live: a record goes back to the allocator it came from.
asq_elm *new_element();

// The forwarding-engine session the requester passes with its requests.
libstats_session *session();

// The registered kernel handle for logical-interface replies.
rtslib_handle *kernel_handle();

// RAII marker of a library call, for the allocation counter.
struct InLibrary {
    InLibrary() { state().in_library = true; }
    ~InLibrary() { state().in_library = false; }
    InLibrary(const InLibrary &) = delete;
    InLibrary &operator=(const InLibrary &) = delete;
};

}  // namespace road

#endif

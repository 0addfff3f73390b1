// tarvo-sim: the run's timeline (--timeline FILE, --timeline-window
// START:END) as Chrome trace-event JSON, which Perfetto and chrome://tracing
// open. Each interface group is a track (a process named by its interface):
// a slice per fetch from its send to its reply, each request a slice from
// its issue to its end, named by that end, a flow arrow from each rider to
// the fetch it rode on; sweeps are instants and the queue depth a counter.
// Nothing is kept unless the option is given.
#ifndef TARVO_SIM_TIMELINE_H
#define TARVO_SIM_TIMELINE_H

#include <cstdint>
#include <cstdio>

#include "world.h"

namespace sim::timeline {

void init();
void fetch_sent(uint32_t serial, uint32_t iface);
void fetch_answered(uint32_t serial);
// A request rides on the fetch outstanding for its interface.
void rode(uint32_t req);
void request_ended(uint32_t req, End how);
void sweep(uint32_t number);

// Writes the timeline to out; the counts of what it wrote, for the report.
struct Written {
    uint64_t fetches = 0, requests = 0, flows = 0, sweeps = 0, counters = 0;
};
Written write(FILE *out);

}  // namespace sim::timeline

#endif

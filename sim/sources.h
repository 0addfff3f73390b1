// tarvo-sim: the simulated statistics sources (sources.cc): the kernel's
// and the forwarding engine's, their handles and what they have sent.
#ifndef TARVO_SIM_SOURCES_H
#define TARVO_SIM_SOURCES_H

#include "world.h"

namespace sim {

struct SourceCounts {
    uint64_t kernel_sends = 0, pfed_sends = 0, sync_fetches = 0;
};
const SourceCounts &source_counts();
rtslib_handle *kernel_ifl_handle();
rtslib_handle *kernel_ifd_handle();
rtslib_handle *sync_handle();
libstats_session *pfed_session();
uint64_t source_events_pending();
void sources_init();
uint64_t msg_live();

}  // namespace sim

#endif

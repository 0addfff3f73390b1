// tarvo-sim: the host daemon's stand-ins (host.cc: allocator, up-time clock,
// resume, trace and log) and its element callbacks (workload.cc), as the
// other files of the simulator use them.
#ifndef TARVO_SIM_HOST_H
#define TARVO_SIM_HOST_H

#include "elements.h"
#include "world.h"

namespace sim {

// Ends a request the library holds no longer: resumes it unless collection is
// still on, then frees its element (as the default functions do).
void host_end_request(SimElm *elm, End how);

int32_t host_stats_cb(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply);
int32_t host_complete(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply);
int32_t host_ifd_complete(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply);
int32_t host_ifd_stats_cb(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply);
void host_timeout(evContext ctx, void *uap, timespec due, timespec inter);
int32_t host_validate(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply);
int32_t host_validate_ifd(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply);

// Opens the trace and log files the options name (outputs.h owns them).
void trace_init();
// Nothing is traced or logged from here on: the files are about to be closed.
void trace_finish();

}  // namespace sim

#endif

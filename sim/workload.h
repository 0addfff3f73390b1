// tarvo-sim: the run of the simulated daemon and what it leaves for the
// report and the end checks.
#ifndef TARVO_SIM_WORKLOAD_H
#define TARVO_SIM_WORKLOAD_H

#include <cstdint>

#include "world.h"

namespace sim {

struct RunResult {
    double issue_end_s = 0;         // virtual time when the last request was issued
    double drain_s = 0;             // how long the drain ran
    double end_s = 0;               // virtual time at the end
    uint64_t left_at_deadline = 0;  // held by the library when the drain gave up
    uint64_t queue_left = 0;        // elements it met
    uint64_t oevs_left = 0;         // queued elements naming any request
    unsigned timer_active = 0;      // async_timer_active at the end
    uint64_t lib_timers_pending = 0;
};

// A walker's request was served: the daemon asks for the next interface and
// moves the others waiting on this one along. Called only from the served
// element's statistics callback, before the fan-out walks its group.
void walker_served(asq_elm *served);

// Ctrl-C stops the run at its next slice: what it did so far is printed,
// the outputs are discarded and the process exits with status 130.
void install_interrupt();

// Runs the configured workload on world(): start-up, load, drain, shutdown.
int run_workload(RunResult &out);

}  // namespace sim

#endif

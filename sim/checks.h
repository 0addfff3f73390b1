// tarvo-sim: the end checks that need the whole run, settled from each
// request's record once the run is over; with the model's checks (model.h)
// and the outcome model's (outcome.h) they are every verdict of a run.
#ifndef TARVO_SIM_CHECKS_H
#define TARVO_SIM_CHECKS_H

#include <cstdint>
#include <vector>

#include "workload.h"

namespace sim {

struct Summary {
    uint64_t unresumed = 0, double_resumed = 0, resumed_collecting = 0, direct_resumed = 0;
    uint64_t not_freed = 0, freed_twice = 0, possible_leaks = 0, predicted_leaks = 0, leak_logged = 0;
    uint64_t cleared = 0, expired = 0, by_reply = 0;
    uint64_t replaced_unfreed = 0;  // records the library replaced by a copy and did not free
    std::vector<uint32_t> leak_ids;
    bool passed = true;
    double rss_bytes = 0;
};

// Settles the end checks (their failures and the details the report prints)
// and returns the figures they rest on.
Summary settle_end_checks(const RunResult &run);

}  // namespace sim

#endif

// tarvo-sim: what a run measures: the latency histogram, library calls by
// band of outstanding requests, and the CPU profile that splits the
// library's CPU into its own code, the key tree and the host callbacks.
#ifndef TARVO_SIM_METRICS_H
#define TARVO_SIM_METRICS_H

#include <array>
#include <cstdint>

#include "world.h"

namespace sim::metrics {

// Where a profile sample fell.
enum Class : int { kLibCode,
                   kKeyTree,
                   kHostCallbacks,
                   kHostOwn,
                   kChecker,
                   kClassCount };

struct Profile {
    bool available = false;   // the sampler ran (a CLOCK_MONOTONIC timer and SIGPROF)
    bool by_address = false;  // samples were told apart by their code address
    double hz = 0;
    uint64_t samples = 0;
    std::array<double, kClassCount> ns{};  // thread CPU nanoseconds by class
    std::array<uint64_t, kClassCount> count{};
    std::array<double, Stats::kBands> band_ns{};  // library classes, by band at the sample
    std::array<uint64_t, Stats::kBands> band_samples{};
    double sampled_ns = 0;      // all samples' thread CPU
    double rusage_ns = 0;       // getrusage (user + system) of the whole process over the run
    double sample_cost_ns = 0;  // measured cost of one sample (signal, clock read, handler)
};

// Starts and stops the sampler and the getrusage reading around the run.
void profile_start();
void profile_stop();
const Profile &profile();

inline double library_ns(const Profile &p) { return p.ns[kLibCode] + p.ns[kKeyTree] + p.ns[kHostCallbacks]; }

}  // namespace sim::metrics

#endif

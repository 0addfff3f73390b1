// tarvo-sim: the per-request model and the checks it makes, written from
// what a caller of the library sees. The model knows every request's
// interface (from the host's own record, never from a field the library
// wrote), its requester and flags, the fetch it rides on and the reply that
// must serve it; the stand-ins and the daemon's callbacks tell it what
// happens, and it fails a named check, naming the request, when the library
// does what a sound one would not.
#ifndef TARVO_SIM_MODEL_H
#define TARVO_SIM_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "world.h"

namespace sim::model {

enum CheckId : int {
    kOnce,          // every suspended request ended exactly once
    kFreed,         // no element leaked or freed twice
    kFreedQueued,   // no element freed while still queued
    kInterface,     // a record for the request's own interface
    kCounters,      // the counters of the reply that served its group
    kExpiryEarly,   // no expiry before 10 s
    kExpiryLate,    // expired by 10 s + one sweep interval + a tick
    kTimerArmed,    // a library timer armed while requests are queued
    kTimerFailure,  // a failed arming behaves as documented
    kQueueWalk,     // at each sweep the queue holds exactly the outstanding requests
    kQueueCount,    // at each sweep asq_count is the number outstanding
    kQueueGroups,   // after every activity the queue holds what the model keeps, each in its state
    kCollect,       // MIB_STATS_COLLECT ends as the leader and follower rules predict
    kLeakEvents,    // the leak events name exactly the timed-out collections
    kDrainEmpty,    // the queue empty after the drain
    kTimerIdle,     // the timer idle at the end
    kMessages,      // no kernel message left or freed wrongly
    kPlatform,      // the platform used as documented
    kWatchVirtual,  // watchdog: the run ends within a virtual-time bound past the last request
    kWatchIdle,     // watchdog: an event within a bound while requests are outstanding
    kWatchWall,     // watchdog: the run ends within --max-wall
    kCrash,         // the run ends without a crash
    kEndsDirect,    // every request answered at once took the predicted road, result and callbacks
    kEndsReply,     // every request ended by the reply the model predicts
    kEndsExpiry,    // every request expired by the sweep the model predicts
    kEndsTakeDown,  // every request taken down by the call the model predicts
    kEndsClear,     // every request cleared at the drain as predicted
    kEndsQueued,    // no request ended that the model keeps queued
    kCoverage,      // the default workload reaches every behaviour
    kCheckCount
};

struct CheckResult {
    const char *name;
    uint64_t failures = 0;
    std::vector<std::string> first;  // the first few failures, each naming its request
    std::string detail;              // the summary the report prints
};

// Virtual bounds the checks and the watchdog apply.
inline constexpr int64_t kExpiryNs = 10'000'000'000;        // the library's expiry age
inline constexpr int64_t kSweepNs = 5'000'000'000;          // a sweep re-arms this far ahead
inline constexpr int64_t kTickNs = 1'000'000;               // the simulator's tick
inline constexpr int64_t kClockGrainNs = 1'000;             // the up-time clock counts microseconds
inline constexpr int64_t kIdleBoundNs = 30'000'000'000;     // no event for this long: a hang
inline constexpr int64_t kTimerRecoveryNs = 5'000'000'000;  // the daemon's wait after a failed arming

void init();
const std::vector<CheckResult> &results();
std::vector<CheckResult> &mutable_results();
bool passed();

// A check failed. req names the request (or kNoRequest).
inline constexpr uint32_t kNoRequest = UINT32_MAX;
void fail(CheckId id, uint32_t req, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A check failed in a way that the run cannot survive (the next step would
// touch freed memory, or the run would not end): prints the failure and the
// state of the run, then ends the process with status 1.
[[noreturn]] void die(CheckId id, uint32_t req, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The state of the run in one line: outstanding, oldest request, timer.
std::string state_line();
// Installs the crash and wall-time handlers (the wall bound in seconds).
void install_watchdogs(double max_wall_s);

// ---- Events ------------------------------------------------------------------

// The interface group of a request: kind byte and kernel index.
uint64_t group_of(const Request &r);

// A reply is being handed to the library: serial, the group it answers for,
// and whether the library will see no record (a substitute of zeros).
void reply_begin(uint32_t serial, uint64_t group, bool substitute);
void reply_end();
// A synchronous fetch returned its record with serial.
void sync_record(uint32_t serial);
void issue_begin(uint32_t req);
void issue_end();
// The request was queued (its fetch outstanding), or moved on to another
// interface by the library (its copy queued now).
void queued(uint32_t req);
void moved(uint32_t req, uint32_t new_iface);

// A statistics callback or completion function of the host got a record
// (null: none) for request r; what it says it is.
void record_seen(Request &r, const char *who, bool ifd, uint32_t rec_index, uint64_t in, uint64_t out,
                 bool has_record);
// The host's statistics callback ran for r: the collection bit it found,
// and whether it cleared it.
void stats_callback(Request &r, bool actual_before, bool cleared);
// A completion function of the host is about to end r.
void completion(Request &r);
// The library frees the element of r, ending it (not a replaced record).
void request_ends(Request &r, const asq_elm *elm);

// The library's timer: an arming attempt (failed or not), a sweep beginning
// and ending, the traced asq_count at the sweep's start and end.
void timer_arming(bool failed);
void sweep_begin();
void sweep_end();
void traced_count(bool at_start, int32_t count);
void timer_failure_logged();
// The daemon's recovery after a failed arming (see workload.cc).
void timer_recovery();
bool timer_down();

// Checks made between events: the oldest request's bound, a timer while
// requests are queued, the no-event watchdog.
bool between_events();  // false: the no-event watchdog ends the run
// At the drain's deadline and at the end of the run.
void at_drain_deadline(uint64_t left);
void at_end(bool virtual_overrun);
// The library was called (for the no-event watchdog).
void library_event();

// Counts for the report.
uint64_t predicted_leaks();
uint64_t sweeps();

}  // namespace sim::model

#endif

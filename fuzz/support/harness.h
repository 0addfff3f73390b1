// The fuzz harness: requesters that drive the library through its entry
// points and reply callbacks, and a small reference model of what a caller
// sees, checked after every step.
//
// The model is written from the behaviour callers see: which road a request
// took (the platform saw a synchronous fetch or not, the result), which
// elements a reply must serve (the queued members of the interface group the
// reply names, unless the reply is dropped), which elements a sweep must
// expire (10 seconds old or older), and what the callbacks report. Every
// element is known by its request id, kept in the requester's own words of
// the element, never by its address.
#ifndef TARVO_FUZZ_HARNESS_H
#define TARVO_FUZZ_HARNESS_H

#include <cstdint>
#include <set>
#include <vector>

#include "fuzz_platform.h"

namespace fz {

// The request entry points.
enum class Kind : uint8_t { kIfl, kIfl2, kIflset, kIfd };
constexpr int kKinds = 4;

// Where a request stands, as its requester sees it.
enum class Status : uint8_t {
    kInCall,       // inside its request call
    kOutstanding,  // queued: a reply, a sweep or a bulk operation ends it
    kEnded,        // completed, expired or cleared, and freed
    kRequester,    // came back to the requester (synchronous or failed road)
};

struct Req {
    uint32_t id;
    Kind kind;
    uint8_t group_kind;   // key byte 0 at queueing: 0 logical/set, 1 physical
    uint32_t group_idx;   // index at queueing
    asq_elm *elm;
    Status status;
    int resumes;
    snmp_timeval start;   // start time the request stamped
    uint32_t tag;         // the tag its send carried, 0 when it sent none
};

// The steps a fuzz target may draw from.
enum StepSet : uint32_t {
    kStepRequest = 1u << 0,
    kStepReply = 1u << 1,
    kStepClock = 1u << 2,
    kStepSweep = 1u << 3,
    kStepSwitch = 1u << 4,
    kStepValidate = 1u << 5,
    kStepRerequest = 1u << 6,
    kStepMatching = 1u << 7,  // for_matching_asq_elements_do
    kStepClear = 1u << 8,     // async_stat_clear_pending_requests
    kStepMove = 1u << 9,      // async_stats_pending_queue_update
    kStepAll = 0xffffffffu,
};

// Starts an input: resets the platform and the model.
void begin();
// Ends an input: frees what is left and checks nothing leaked.
void end();

// Issues one request decoded from in. With async_ok the statistics sources
// accept every send (to populate the queue).
void step_request(Bytes &in, bool async_ok = false);
// Runs the step that in selects among steps, then checks the model.
void step(Bytes &in, uint32_t steps);
// Checks the queue against the model.
void check_queue();

// The number of requests issued in this input.
size_t request_count();

}  // namespace fz

#endif

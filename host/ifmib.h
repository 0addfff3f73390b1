// The interface counter columns of IF-MIB (ifTable, ifXTable) served by
// tarvo-agentx through libtarvo: registration with the agent, the handler
// that delegates each GET and GETNEXT, and the answer of a delegated request.
#ifndef TARVO_HOST_IFMIB_H
#define TARVO_HOST_IFMIB_H

#include <cstdint>

#include "async_stats.h"

namespace agentx {

// What the handler hands every request of the library.
struct IfmibConfig {
    rtslib_handle *kernel = nullptr;  // the kernel source, for both kinds of interface
    evContext ev{};                   // the event loop the library arms its timer on
    uint8_t who = 3;                  // the requester identity (1 asks for synchronous fetches)
};

// Counters of the handler, for the subagent's own report.
struct IfmibCounters {
    uint64_t requests = 0;        // varbinds handed to the library
    uint64_t delegated = 0;       // of those, left outstanding and delegated
    uint64_t answered = 0;        // varbinds answered with counters
    uint64_t answered_error = 0;  // varbinds answered with an error or noSuchInstance
    uint64_t dropped = 0;         // answers whose SNMP request the agent had given up
    uint64_t moved_on = 0;        // GETNEXTs moved on past an interface that vanished
    uint64_t requests_ifd = 0;    // requests on the physical-interface road
    uint64_t requests_ifl = 0;    // requests on the logical-interface road
};

// Registers the counter columns with the agent: the number of registrations
// the master is then asked for, or -1 when one failed.
int ifmib_register(const IfmibConfig &cfg);

// Moves the delegated GETNEXTs whose interface vanished on to the next
// interface. Run from the main loop after the library's replies and timers.
void ifmib_run_deferred();

const IfmibCounters &ifmib_counters();

}  // namespace agentx

#endif

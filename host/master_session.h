// The subagent's session with its master agent, as an administrator sees it:
// every registration taken with the master's answer checked, the warning
// when the master cannot be reached (with the reason), and "running" logged
// once, when the master has accepted every registration.
#ifndef TARVO_HOST_MASTER_SESSION_H
#define TARVO_HOST_MASTER_SESSION_H

#include <cstdint>
#include <string>

namespace agentx {

// Where the session stands after the agent's last work.
enum class MasterState {
    Waiting,  // not connected, or its registrations not all taken yet
    Serving,  // connected, every registration accepted
    Refused,  // the master refused a registration: the daemon cannot serve
};

// Takes the registrations over from the agent library and silences its
// failed-connect warning, for master_check's. Call before init_snmp (which
// connects) and before the handlers are registered. socket is the master's
// AgentX address; ping_seconds the agent library's reconnect interval.
void master_watch(const std::string &socket, int ping_seconds);

// Sets how many registrations the master must accept before the subagent
// serves.
void master_expect(int registrations);

// Looks at the session after the agent's work: logs "running" the first time
// every registration is accepted, warns (with the reason) when the master
// cannot be reached, and on a refused registration logs which one and
// answers Refused. now_ms is a monotonic clock in milliseconds.
MasterState master_check(int64_t now_ms);

// Sessions opened with the master so far.
uint64_t master_connects();

}  // namespace agentx

#endif

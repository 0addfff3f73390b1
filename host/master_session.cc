// The subagent's session with its master agent.
//
// The agent library registers a subtree with the master through a callback
// whose answer it drops, so a refused registration (another subagent holds
// the subtree) would leave the daemon up and serving nothing. Here that
// callback is replaced, each time a session opens, by one that sends the
// same registration and keeps the master's verdict: the first refusal stops
// the remaining registrations and master_check reports it. The session is
// opened (and its registrations sent) synchronously inside init_snmp or the
// library's reconnect alarm, so by the time the main loop looks again every
// registration of that session has been answered.
//
// The library's own failed-connect warning carries no reason; it is silenced
// and master_check warns instead, once per disconnected spell and again when
// the reason changes, naming the socket and why it cannot be reached.
#include "master_session.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agentx_options.h"

// The agent library's session with the master (its subagent code keeps it),
// its registration callback, and its registration exchange: exported by
// libnetsnmpagent, declared in no installed header.
extern "C" {
extern netsnmp_session *main_session;
int agentx_registration_callback(int major, int minor, void *serverarg, void *clientarg);
int agentx_register(netsnmp_session *ss, oid start[], size_t startlen, int priority, int range_subid,
                    oid range_ubound, int timeout, u_char flags, const char *contextName);
}

namespace agentx {
namespace {

struct Session {
    std::string socket;
    int64_t ping_ms = 0;
    int expected = 0;           // registrations the master must accept
    uint64_t connects = 0;      // sessions opened
    uint64_t checked = 0;       // sessions whose registrations master_check has looked at
    int accepted = 0;           // registrations accepted in the current session
    bool refused = false;       // a registration of the current session was refused
    std::string refused_what;   // which one: its name and OID
    bool running = false;       // "running" has been logged
    int64_t next_probe_ms = 0;  // when to look at an unreachable master again
    int warned_errno = -1;      // the reason last warned about (-1: none this spell)
};
Session g_session;

std::string oid_text(const oid *name, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; i++) {
        if (i) s += '.';
        s += std::to_string(name[i]);
    }
    return s;
}

// Sends one registration of the current session and keeps the verdict.
// After a refusal the remaining ones are not sent: the daemon stops.
int on_register_oid(int, int, void *serverarg, void *) {
    auto *p = static_cast<register_parameters *>(serverarg);
    if (!main_session || !p || g_session.refused) return SNMPERR_SUCCESS;
    if (agentx_register(main_session, p->name, p->namelen, p->priority, p->range_subid, p->range_ubound,
                        p->timeout, p->flags, p->contextName)) {
        g_session.accepted++;
        return SNMPERR_SUCCESS;
    }
    g_session.refused = true;
    const char *name = p->reginfo && p->reginfo->handlerName ? p->reginfo->handlerName : "subtree";
    g_session.refused_what = std::string(name) + " (" + oid_text(p->name, p->namelen) + ")";
    return SNMPERR_SUCCESS;
}

// A session was opened: its registrations follow, through on_register_oid
// alone.
int on_session_open(int, int, void *, void *) {
    (void)snmp_unregister_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_REGISTER_OID,
                                   agentx_registration_callback, nullptr, 0);
    g_session.connects++;
    g_session.accepted = 0;
    g_session.refused = false;
    g_session.warned_errno = -1;
    snmp_log(LOG_INFO, "%s: %s to the master agent\n", kAppName,
             g_session.connects > 1 ? "reconnected" : "connected");
    return SNMPERR_SUCCESS;
}

// Why the master's socket cannot be reached now: an errno value, 0 when it
// can (the next attempt of the library will connect).
int probe_master(const std::string &socket) {
    std::string path = socket;
    if (path.rfind("unix:", 0) == 0) path.erase(0, 5);
    if (!path.empty() && path[0] == '/') {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() >= sizeof a.sun_path) return ENAMETOOLONG;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        const int rc = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        const int e = rc == 0 ? 0 : errno;
        (void)close(fd);  // a probe: nothing was sent
        return e;
    }
    errno = 0;
    netsnmp_transport *t = netsnmp_transport_open_client("agentx", socket.c_str());
    const int e = t ? 0 : (errno != 0 ? errno : ECONNREFUSED);
    if (t) netsnmp_transport_free(t);
    return e;
}

}  // namespace

void master_watch(const std::string &socket, int ping_seconds) {
    g_session.socket = socket;
    g_session.ping_ms = static_cast<int64_t>(ping_seconds) * 1000;
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_CONNECTION_WARNINGS, 1);
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_REGISTER_OID, on_register_oid, nullptr);
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, on_session_open, nullptr);
}

void master_expect(int registrations) { g_session.expected = registrations; }

MasterState master_check(int64_t now_ms) {
    Session &s = g_session;
    if (main_session) {
        if (s.refused) {
            snmp_log(LOG_ERR, "%s: the master agent refused the registration of %s: is another subagent serving it?\n",
                     kAppName, s.refused_what.c_str());
            return MasterState::Refused;
        }
        if (s.accepted < s.expected) return MasterState::Waiting;
        if (s.checked != s.connects) {
            s.checked = s.connects;
            if (!s.running) snmp_log(LOG_INFO, "%s: running\n", kAppName);
            s.running = true;
        }
        s.next_probe_ms = now_ms + s.ping_ms;  // after a loss, the library retries one interval later
        return MasterState::Serving;
    }
    if (now_ms >= s.next_probe_ms) {
        s.next_probe_ms = now_ms + s.ping_ms;
        const int e = probe_master(s.socket);
        if (e != 0 && e != s.warned_errno) {
            snmp_log(LOG_WARNING, "Warning: Failed to connect to the agentx master agent (%s): %s; retrying every %lld s\n",
                     s.socket.c_str(), std::strerror(e), static_cast<long long>(s.ping_ms / 1000));
            s.warned_errno = e;
        }
    }
    return MasterState::Waiting;
}

uint64_t master_connects() { return g_session.connects; }

}  // namespace agentx

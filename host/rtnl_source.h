// The kernel statistics source of tarvo-agentx: the routing-socket statistics
// library of the platform (rtslib.h) over Linux rtnetlink, and the interface
// list the MIB handler walks.
//
// Asynchronous requests go out on one non-blocking netlink socket as
// RTM_GETLINK for one ifindex; the netlink sequence number carries the
// element tag. The agent's select loop watches rtnl_async_fd() and calls
// rtnl_read_replies(), which turns each answer into a statistics message for
// the registered reply handler. Synchronous fetches and interface dumps use a
// second, blocking socket, so they never consume an asynchronous answer.
#ifndef TARVO_HOST_RTNL_SOURCE_H
#define TARVO_HOST_RTNL_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "rtslib.h"

namespace agentx {

// One interface as the kernel lists it.
struct LinkInfo {
    uint32_t ifindex = 0;
    std::string name;
    bool sub_interface = false; // a VLAN (or macvlan) on a link: served as a logical interface
};

// Counters of the source, for the subagent's own report.
struct RtnlCounters {
    uint64_t async_sent = 0;     // asynchronous RTM_GETLINK requests sent
    uint64_t async_refused = 0;  // sends the socket refused (the library then fetches synchronously)
    uint64_t replies = 0;        // answers delivered to a reply handler
    uint64_t error_replies = 0;  // of those, NLMSG_ERROR answers
    uint64_t unmatched = 0;      // answers that named no outstanding request
    uint64_t discarded = 0;      // answers dropped unread (silent mode)
    uint64_t sync_fetches = 0;   // blocking RTM_GETLINK fetches
    uint64_t msgs_live = 0;      // statistics messages not yet freed
};

// Opens the two sockets and returns the handle the library is given for both
// kinds of reply; null (errno set) when a socket cannot be opened.
rtslib_handle *rtnl_open_handle();
// Closes the sockets of a handle from rtnl_open_handle and frees it.
void rtnl_close_handle(rtslib_handle *h);

// Silent mode reads the kernel's asynchronous answers and drops them, as if
// they never came: every asynchronous request then expires. For tests.
void rtnl_set_silent(rtslib_handle *h, bool silent);

// The asynchronous socket's descriptor, for the select loop.
int rtnl_async_fd(rtslib_handle *h);
// Reads every answer waiting on the asynchronous socket and hands each to its
// reply handler; returns the number delivered.
int rtnl_read_replies(rtslib_handle *h);

// The interfaces the kernel lists now, in ifindex order; false when the dump
// failed.
bool rtnl_list_links(rtslib_handle *h, std::vector<LinkInfo> &out);

const RtnlCounters &rtnl_counters();

} // namespace agentx

#endif

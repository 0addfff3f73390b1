// The kernel statistics source of tarvo-agentx: the routing-socket statistics
// library of the platform (rtslib.h) over Linux rtnetlink, and the interface
// list the MIB handler walks.
//
// Asynchronous requests go out on one non-blocking netlink socket as
// RTM_GETSTATS (the 64-bit link counters) for one ifindex; the netlink sequence number carries the
// element tag. The agent's select loop watches rtnl_async_fd() and calls
// rtnl_read_replies(), which turns each answer into a statistics message for
// the registered reply handler. An answer serves only the outstanding request
// with both its sequence number and its ifindex. Synchronous fetches and
// interface dumps use a second, blocking socket, so they never consume an
// asynchronous answer.
//
// A physical-interface message holds a 16-bit index, a Linux ifindex 32 bits.
// The source therefore gives every link a physical-interface index of its own
// (LinkInfo::ifd_index, the ifindex itself where that is free and fits) and
// translates it back when it asks the kernel, so that every link takes the
// asynchronous road.
#ifndef TARVO_HOST_RTNL_SOURCE_H
#define TARVO_HOST_RTNL_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "rtslib.h"

namespace agentx {

// Result codes of this source, in the error field of a message and as the
// result of a synchronous fetch. None is an errno value, and none is a code
// the library gives itself (22, 12, 45).
inline constexpr int kRtnlNoSuchLink = 1001;  // the kernel knows no such interface
inline constexpr int kRtnlBadAnswer = 1002;   // an answer without complete counters
inline constexpr int kRtnlLost = 1003;        // the answer was lost twice (socket overrun)
inline constexpr int kRtnlFailed = 1004;      // the kernel refused the request otherwise
inline constexpr int kRtnlNoMemory = 1005;
inline constexpr int kRtnlNoIndex = 1006;  // a physical-interface index this source never gave out

// One interface as the kernel lists it.
struct LinkInfo {
    uint32_t ifindex = 0;
    std::string name;
    bool sub_interface = false;  // a VLAN (or macvlan) on a link: served as a logical interface
    uint16_t ifd_index = 0;      // the physical-interface index the library is given for it
    uint16_t arp_type = 0;       // ARPHRD_*
    uint32_t flags = 0;          // IFF_*
    uint32_t mtu = 0;
    std::string address;  // the hardware address's bytes
    std::string alias;    // IFLA_IFALIAS
};

// Every counter of one link that IF-MIB shows, computed as snmpd's own
// interface MIB computes it on Linux. Counters Linux does not keep are 0.
struct LinkCounters {
    uint64_t in_octets = 0;
    uint64_t in_ucast = 0;  // received packets less the multicast ones
    uint64_t in_mcast = 0;
    uint64_t in_bcast = 0;     // not kept by Linux
    uint64_t in_discards = 0;  // dropped and missed
    uint64_t in_errors = 0;
    uint64_t in_unknown = 0;  // not kept by Linux's interface statistics
    uint64_t out_octets = 0;
    uint64_t out_ucast = 0;  // every sent packet (Linux does not count sent multicast)
    uint64_t out_mcast = 0;  // not kept by Linux
    uint64_t out_bcast = 0;  // not kept by Linux
    uint64_t out_discards = 0;
    uint64_t out_errors = 0;
};

// The complete counters a message of this source carries beside the
// library's fields; null for a message that did not come from this source or
// carries an error.
const LinkCounters *rtnl_message_counters(const void *msg);

// Counters of the source, for the subagent's own report.
struct RtnlCounters {
    uint64_t async_sent = 0;     // asynchronous RTM_GETSTATS requests sent (resent ones included)
    uint64_t async_sends = 0;    // datagrams they went out in
    uint64_t async_refused = 0;  // requests of sends the socket refused (each answered kRtnlFailed)
    uint64_t replies = 0;        // answers delivered to a reply handler
    uint64_t error_replies = 0;  // of those, error answers
    uint64_t unmatched = 0;      // answers that named no outstanding request
    uint64_t malformed = 0;      // answers refused for short or malformed counters
    uint64_t discarded = 0;      // answers dropped unread (silent mode)
    uint64_t overruns = 0;       // ENOBUFS: the socket lost answers
    uint64_t resent = 0;         // requests sent again after an overrun
    uint64_t lost = 0;           // requests failed after their answer was lost twice
    uint64_t sync_fetches = 0;   // blocking RTM_GETSTATS fetches
    uint64_t dumps = 0;          // interface dumps
    uint64_t dump_failures = 0;  // of those, failed
    uint64_t msgs_live = 0;      // statistics messages not yet freed
};

// Opens the two sockets and returns the handle the library is given for both
// kinds of reply; null (errno set) when a socket cannot be opened or set up.
// rcvbuf_bytes is the asynchronous socket's receive buffer (0: the default).
rtslib_handle *rtnl_open_handle(int rcvbuf_bytes = 0);
// Closes the sockets of a handle from rtnl_open_handle and frees it.
void rtnl_close_handle(rtslib_handle *h);

// Silent mode reads the kernel's asynchronous answers and drops them, as if
// they never came: every asynchronous request then expires. For tests.
void rtnl_set_silent(rtslib_handle *h, bool silent);

// The asynchronous socket's descriptor, for the select loop.
int rtnl_async_fd(rtslib_handle *h);
// Sends the asynchronous requests gathered since the last send, all in one
// datagram, and answers with kRtnlFailed those of a send the socket refused;
// returns the number of those answers. The agent calls it before it waits.
int rtnl_flush(rtslib_handle *h);
// The number of asynchronous requests gathered and not sent yet.
size_t rtnl_unsent(rtslib_handle *h);
// Sends what rtnl_flush sends, then reads every answer waiting on the asynchronous socket and hands each to its
// reply handler; returns the number delivered. After an overrun, the requests
// still outstanding once the socket is drained are sent again, once, a few at
// a time (as many as the buffer last held); a request whose answer is lost again
// is answered with kRtnlLost.
int rtnl_read_replies(rtslib_handle *h);
// Handles one datagram as if it had been read from the asynchronous socket
// (for tests of the matching); returns the number delivered.
int rtnl_handle_datagram(rtslib_handle *h, const void *buf, size_t len);
// The number of asynchronous requests waiting for their answer.
size_t rtnl_outstanding(rtslib_handle *h);

// The interfaces the kernel lists now, sorted by ifindex, each with its
// physical-interface index; false when the dump failed (out is then left as
// it was).
bool rtnl_list_links(rtslib_handle *h, std::vector<LinkInfo> &out);

// The link's speed in Mb/s as its driver reports it (ethtool); 0 when it
// reports none.
uint64_t rtnl_link_speed_mbps(rtslib_handle *h, const std::string &name);

const RtnlCounters &rtnl_counters();

}  // namespace agentx

#endif

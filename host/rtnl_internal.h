// What the files of tarvo-agentx's kernel source share and nothing else
// sees: the handle's state, the records handed out, and one function list
// per role. rtnl_request.cc builds the kernel requests; rtnl_batch.cc
// gathers them into datagrams, sends them and matches the answers to the
// outstanding requests (sending again what an overrun lost); rtnl_answer.cc
// parses the answers and makes the statistics messages; rtnl_index.cc keeps
// the physical-interface indexes; rtnl_source.cc holds the handle's life,
// the blocking exchanges and the platform calls. Every buffer belongs to a
// handle: none is shared between the files or between handles.
#ifndef TARVO_HOST_RTNL_INTERNAL_H
#define TARVO_HOST_RTNL_INTERNAL_H

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <sys/socket.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtnl_source.h"

namespace agentx::rtnl {

inline constexpr size_t kRecvBufferBytes = 32768;        // one answer of RTM_GETLINK fits many times
inline constexpr size_t kRequestBytes = 256;             // an RTM_GETLINK request: header and ifinfomsg
inline constexpr int kAsyncSocketBufferBytes = 1 << 20;  // room for many answers between two reads
inline constexpr time_t kSyncTimeoutSeconds = 2;         // a blocking fetch gives up after this
inline constexpr int kBadRequest = 22;
inline constexpr uint32_t kIfdIndexes = 0x10000;          // the physical-interface message holds 16 bits
inline constexpr int64_t kIndexQuarantineMillis = 30000;  // a released index waits this long (past expiry)
inline constexpr size_t kMinResendBatch = 1;              // requests sent again at once after an overrun, at least
inline constexpr size_t kBatchBytes = 16384;              // requests gathered into one datagram, at most (about 580)
inline constexpr unsigned kRecvBatch = 64;                // answers taken by one recvmmsg, at most
inline constexpr size_t kPendingBuckets = 4096;           // outstanding requests held without a rehash
inline constexpr size_t kAnswerBytes = 4096;              // room for one answer (an RTM_NEWSTATS is about 250 bytes)

// Marks the records of this source, in the message header: four bytes of
// magic, the kind ('D' physical, 'L' logical), 1 when counters follow.
inline constexpr uint8_t kMagic[4] = {'t', 'v', 'x', 'c'};

enum class Kind { Ifd,
                  Ifl };

struct IfdMessage {
    rts_ifdsm m;
    LinkCounters c;
};
struct IflMessage {
    rts_iflsm m;
    LinkCounters c;
};
static_assert(offsetof(IfdMessage, m) == 0 && offsetof(IflMessage, m) == 0, "the record comes first");

// An asynchronous request waiting for its answer.
struct Pending {
    Kind kind;
    uint32_t ifindex;  // the kernel's ifindex
    uint32_t index;    // the index the library asked for (the physical-interface index for Ifd)
    uint8_t who;
    uint8_t req;
    bool resent;  // already sent again after an overrun
    bool queued;  // its answer was lost; waiting to be sent again
};

// The datagrams one recvmmsg takes from the asynchronous socket.
struct RecvBatch {
    char bufs[kRecvBatch][kAnswerBytes];
    iovec iov[kRecvBatch];
    mmsghdr msgs[kRecvBatch];
};

// One handle of the source: its sockets, its outstanding requests, the
// batch being gathered and the physical-interface indexes.
struct State {
    mnl_socket *async_sock = nullptr;
    mnl_socket *sync_sock = nullptr;
    uint32_t sync_seq = 0;
    rtslib_iflsm_reply_fn ifl_fn = nullptr;
    rtslib_ifdsm_reply_fn ifd_fn = nullptr;
    // Keyed by sequence number (the element tag); a tag may come back while an
    // older request that carried it is still unanswered, so several may wait.
    std::unordered_multimap<uint32_t, Pending> pending;
    bool silent = false;   // drop every asynchronous answer
    bool overrun = false;  // answers were lost since the socket was last drained
    // Requests whose answer was lost, to be sent again a few at a time, so
    // that their answers fit the receive buffer that overran: tag and ifindex.
    std::deque<std::pair<uint32_t, uint32_t>> resend;
    // The requests gathered for the next send: their messages, one after the
    // other, and their tag and ifindex; those of a batch the socket refused.
    std::vector<char> out = std::vector<char>(kBatchBytes);
    size_t out_len = 0;
    std::vector<std::pair<uint32_t, uint32_t>> batch;
    std::vector<std::pair<uint32_t, uint32_t>> refused;
    // The physical-interface indexes: which ifindex each names (0: free), when
    // each was released, and the index of each ifindex.
    std::vector<uint32_t> ifindex_of;
    std::vector<int64_t> released_ms;
    std::unordered_map<uint32_t, uint16_t> index_of;
    uint32_t next_index = 1;
    // What the two sockets read into: each handle its own.
    std::unique_ptr<RecvBatch> recv = std::make_unique<RecvBatch>();
    std::vector<char> sync_buf = std::vector<char>(kRecvBufferBytes);
    rtslib_reg_words reg{};
    rtslib_handle handle{};
};

using PendingMap = std::unordered_multimap<uint32_t, Pending>;

extern RtnlCounters g_counters;

State *state_of(rtslib_handle *h);
int64_t mono_ms();

// ---- building requests (rtnl_request.cc) ---------------------------------------

// Builds the RTM_GETLINK dump of every link in buf (kRequestBytes at least).
nlmsghdr *build_dump(char *buf, uint32_t seq);
// Builds an RTM_GETSTATS for the 64-bit counters of one link in buf.
nlmsghdr *build_getstats(char *buf, uint32_t ifindex, uint32_t seq);

// ---- parsing answers (rtnl_answer.cc) ----------------------------------------

// What an RTM_NEWLINK or RTM_NEWSTATS says; the names point into the answer.
struct LinkAttrs {
    rtnl_link_stats64 stats{};
    bool have_stats = false;
    bool bad_stats = false;
    const char *name = nullptr;
    const char *kind = nullptr;
    const char *alias = nullptr;
    const void *address = nullptr;  // the hardware address, address_len bytes
    size_t address_len = 0;
    uint32_t mtu = 0;
};

// Kinds of link that are sub-interfaces of another link.
bool is_sub_interface_kind(const char *kind);
// Parses an RTM_NEWSTATS; false when it is none or its attributes are
// malformed. ifindex receives the link it names.
bool parse_stats(const nlmsghdr *nlh, uint32_t *ifindex, LinkAttrs &a);
// Parses an RTM_NEWLINK; false when it is none or its attributes are malformed.
bool parse_link(const nlmsghdr *nlh, const ifinfomsg **ifi, LinkAttrs &a);
// The errno value of an NLMSG_ERROR answer (0 for an acknowledgement).
int nl_errno(const nlmsghdr *nlh);
// This source's code for a kernel errno value.
int code_of_errno(int e);
// A new message of this source (IfdMessage or IflMessage), calloc'd: the
// record's echo fields, the error, and without an error the counters of s.
template <typename Msg>
Msg *new_msg(uint8_t req, uint8_t who, uint32_t tag, int error, const rtnl_link_stats64 *s);
// The statistics message of one answer (or of none, with error set) for p.
void *message_for(const Pending &p, uint32_t tag, const nlmsghdr *nlh, int error);
// The outstanding request an answer belongs to: the one with the answer's
// sequence number and ifindex, or end.
PendingMap::iterator find_pending(State *s, uint32_t tag, const nlmsghdr *nlh);

// ---- batching and sending (rtnl_batch.cc) --------------------------------------

// Takes an asynchronous RTM_GETSTATS; it goes out with the next batch.
int send_async(State *s, Kind kind, uint32_t ifindex, uint32_t index, uint8_t who, uint8_t req, uint32_t tag);

// ---- the physical-interface indexes (rtnl_index.cc) --------------------------

// The physical-interface index of ifindex, given out now if it has none; 0
// when all are taken.
uint16_t index_for(State *s, uint32_t ifindex, int64_t now);
// Releases the indexes of links that are gone from links (sorted by ifindex).
void release_gone(State *s, const std::vector<LinkInfo> &links, int64_t now);
// The kernel's ifindex of a physical-interface index; 0 when none.
uint32_t ifindex_of_index(const State *s, uint32_t idx);

}  // namespace agentx::rtnl

#endif

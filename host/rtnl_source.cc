// The routing-socket statistics library of tarvo-agentx, over Linux
// rtnetlink (libmnl): the platform calls of rtslib.h and the interface list.
//
// Records: every statistics message handed out here, to a reply handler or
// through a synchronous fetch's out pointer, is a calloc'd record that begins
// with an rts_ifdsm or rts_iflsm and carries the link's complete counters
// after it; rtslib_msg_free frees it. The element tag of a request travels as
// the netlink sequence number and comes back in the message's elm field.
//
// A statistics request is an RTM_GETSTATS for the 64-bit link counters alone:
// the kernel builds far less for it than for an RTM_GETLINK, which only the
// interface dump uses.
#include "rtnl_source.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <sys/socket.h>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace agentx {
namespace {

constexpr size_t kRecvBufferBytes = 32768;        // one answer of RTM_GETLINK fits many times
constexpr size_t kRequestBytes = 256;             // an RTM_GETLINK request: header and ifinfomsg
constexpr int kAsyncSocketBufferBytes = 1 << 20;  // room for many answers between two reads
constexpr time_t kSyncTimeoutSeconds = 2;         // a blocking fetch gives up after this
constexpr int kBadRequest = 22;
constexpr uint32_t kIfdIndexes = 0x10000;          // the physical-interface message holds 16 bits
constexpr int64_t kIndexQuarantineMillis = 30000;  // a released index waits this long (past expiry)
constexpr size_t kMinResendBatch = 1;              // requests sent again at once after an overrun, at least
constexpr size_t kBatchBytes = 16384;              // requests gathered into one datagram, at most (about 580)
constexpr unsigned kRecvBatch = 64;                // answers taken by one recvmmsg, at most
constexpr size_t kPendingBuckets = 4096;           // outstanding requests held without a rehash
constexpr size_t kAnswerBytes = 4096;              // room for one answer (an RTM_NEWSTATS is about 250 bytes)
// The counters of the oldest rtnl_link_stats64 (up to tx_compressed): an
// IFLA_STATS_LINK_64 shorter than this is malformed.
constexpr size_t kMinStats64Bytes = offsetof(rtnl_link_stats64, tx_compressed) + sizeof(__u64);

// Marks the records of this source, in the message header: four bytes of
// magic, the kind ('D' physical, 'L' logical), 1 when counters follow.
constexpr uint8_t kMagic[4] = {'t', 'v', 'x', 'c'};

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
    rtslib_reg_words reg{};
    rtslib_handle handle{};
};

RtnlCounters g_counters;

State *state_of(rtslib_handle *h) { return h ? static_cast<State *>(h->rh_priv) : nullptr; }

int64_t mono_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// ---- parsing an answer ------------------------------------------------------

struct LinkAttrs {
    rtnl_link_stats64 stats{};
    bool have_stats = false;
    bool bad_stats = false;
    const char *name = nullptr;
    const char *kind = nullptr;
};

int link_info_attr(const nlattr *attr, void *data) {
    if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0)
        static_cast<LinkAttrs *>(data)->kind = mnl_attr_get_str(attr);
    return MNL_CB_OK;
}

int link_attr(const nlattr *attr, void *data) {
    auto *a = static_cast<LinkAttrs *>(data);
    switch (mnl_attr_get_type(attr)) {
    case IFLA_IFNAME:
        if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) a->name = mnl_attr_get_str(attr);
        break;
    case IFLA_LINKINFO:
        if (mnl_attr_validate(attr, MNL_TYPE_NESTED) >= 0) mnl_attr_parse_nested(attr, link_info_attr, a);
        break;
    default:
        break;
    }
    return MNL_CB_OK;
}

// Kinds of link that are sub-interfaces of another link: a VLAN, or a macvlan
// where the kernel has no VLAN support.
bool is_sub_interface_kind(const char *kind) {
    return std::strcmp(kind, "vlan") == 0 || std::strcmp(kind, "macvlan") == 0;
}

int stats_attr(const nlattr *attr, void *data) {
    if (mnl_attr_get_type(attr) == IFLA_STATS_LINK_64) {
        auto *a = static_cast<LinkAttrs *>(data);
        const size_t len = mnl_attr_get_payload_len(attr);
        if (len < kMinStats64Bytes) {
            a->bad_stats = true;
        } else {
            std::memcpy(&a->stats, mnl_attr_get_payload(attr), std::min(len, sizeof a->stats));
            a->have_stats = true;
        }
    }
    return MNL_CB_OK;
}

// Parses an RTM_NEWSTATS; false when it is none or its attributes are
// malformed. ifindex receives the link it names.
bool parse_stats(const nlmsghdr *nlh, uint32_t *ifindex, LinkAttrs &a) {
    if (nlh->nlmsg_type != RTM_NEWSTATS || mnl_nlmsg_get_payload_len(nlh) < sizeof(if_stats_msg)) return false;
    *ifindex = static_cast<const if_stats_msg *>(mnl_nlmsg_get_payload(nlh))->ifindex;
    return mnl_attr_parse(nlh, sizeof(if_stats_msg), stats_attr, &a) >= 0 && !a.bad_stats;
}

// Parses an RTM_NEWLINK; false when it is none or its attributes are malformed.
bool parse_link(const nlmsghdr *nlh, const ifinfomsg **ifi, LinkAttrs &a) {
    if (nlh->nlmsg_type != RTM_NEWLINK || mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg))
        return false;
    *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    return mnl_attr_parse(nlh, sizeof(ifinfomsg), link_attr, &a) >= 0;
}

// The errno value of an NLMSG_ERROR answer (0 for an acknowledgement).
int nl_errno(const nlmsghdr *nlh) {
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) return EPROTO;
    return -static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh))->error;
}

// This source's code for a kernel errno value.
int code_of_errno(int e) {
    if (e == ENODEV) return kRtnlNoSuchLink;
    if (e == ENOMEM || e == ENOBUFS) return kRtnlNoMemory;
    return kRtnlFailed;
}

// Builds the RTM_GETLINK dump of every link in buf.
nlmsghdr *build_dump(char *buf, uint32_t seq) {
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = seq;
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    return nlh;
}

// Builds an RTM_GETSTATS for the 64-bit counters of one link in buf.
nlmsghdr *build_getstats(char *buf, uint32_t ifindex, uint32_t seq) {
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETSTATS;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = seq;
    auto *ism = static_cast<if_stats_msg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(if_stats_msg)));
    ism->family = AF_UNSPEC;
    ism->ifindex = ifindex;
    ism->filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    return nlh;
}

// The counters of IF-MIB from the kernel's, as snmpd's interface MIB reads
// them from /proc/net/dev: its "drop" column holds dropped and missed packets.
LinkCounters counters_of(const rtnl_link_stats64 &s) {
    LinkCounters c;
    c.in_octets = s.rx_bytes;
    c.in_mcast = s.multicast;
    c.in_ucast = s.rx_packets >= s.multicast ? s.rx_packets - s.multicast : 0;
    c.in_discards = s.rx_dropped + s.rx_missed_errors;
    c.in_errors = s.rx_errors;
    c.out_octets = s.tx_bytes;
    c.out_ucast = s.tx_packets;
    c.out_discards = s.tx_dropped;
    c.out_errors = s.tx_errors;
    return c;
}

// A new message of this source: the record's echo fields, the error, and,
// without an error, the counters (the record's own and the complete ones).
template <typename Msg>
Msg *new_msg(uint8_t req, uint8_t who, uint32_t tag, int error,
             const rtnl_link_stats64 *s) {
    auto *x = static_cast<Msg *>(std::calloc(1, sizeof(Msg)));
    if (!x) return nullptr;
    std::memcpy(x->m.hdr, kMagic, sizeof kMagic);
    x->m.hdr[4] = std::is_same_v<Msg, IfdMessage> ? 'D' : 'L';
    x->m.req_code = req;
    x->m.who = who;
    x->m.elm = tag;
    x->m.error = static_cast<int16_t>(error);
    if (error == 0 && s) {
        x->m.hdr[5] = 1;
        x->c = counters_of(*s);
        x->m.in_octets = s->rx_bytes;
        x->m.out_octets = s->tx_bytes;
        x->m.in_packets = s->rx_packets;
        x->m.out_packets = s->tx_packets;
        if constexpr (std::is_same_v<Msg, IfdMessage>) {
            x->m.in_errors = s->rx_errors;
            x->m.out_errors = s->tx_errors;
        } else {
            x->m.errors = s->rx_errors;  // a logical-interface record has one error counter
        }
    }
    g_counters.msgs_live++;
    return x;
}

// The statistics message of one answer for p: the counters of an
// RTM_NEWLINK, or an error message for an NLMSG_ERROR or an answer without
// complete counters.
void *message_for(const Pending &p, uint32_t tag, const nlmsghdr *nlh, int error) {
    uint32_t ifindex = 0;
    LinkAttrs a;
    if (error == 0 && nlh) {
        if (nlh->nlmsg_type == NLMSG_ERROR) {
            const int e = nl_errno(nlh);
            error = e == 0 ? kRtnlBadAnswer : code_of_errno(e);  // an acknowledgement carries no counters
        } else if (!parse_stats(nlh, &ifindex, a) || !a.have_stats) {
            error = kRtnlBadAnswer;
            g_counters.malformed++;
        }
    }
    if (p.kind == Kind::Ifd) {
        auto *x = new_msg<IfdMessage>(p.req, p.who, tag, error, error == 0 ? &a.stats : nullptr);
        if (x) x->m.index = static_cast<uint16_t>(p.index);
        return x;
    }
    auto *x = new_msg<IflMessage>(p.req, p.who, tag, error, error == 0 ? &a.stats : nullptr);
    if (x) x->m.index = p.index;
    return x;
}

// The ifindex an answer names: the link of an RTM_NEWSTATS, or the request an
// NLMSG_ERROR quotes; 0 when it names none.
uint32_t answer_ifindex(const nlmsghdr *nlh) {
    const if_stats_msg *ism = nullptr;
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr) + sizeof(if_stats_msg)) return 0;
        const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
        if (err->msg.nlmsg_type != RTM_GETSTATS || err->msg.nlmsg_len < NLMSG_LENGTH(sizeof(if_stats_msg)))
            return 0;
        ism = static_cast<const if_stats_msg *>(mnl_nlmsg_get_payload(&err->msg));
    } else if (nlh->nlmsg_type == RTM_NEWSTATS && mnl_nlmsg_get_payload_len(nlh) >= sizeof(if_stats_msg)) {
        ism = static_cast<const if_stats_msg *>(mnl_nlmsg_get_payload(nlh));
    }
    return ism ? ism->ifindex : 0;
}

// The outstanding request an answer belongs to: the one with the answer's
// sequence number and ifindex, or none.
std::unordered_multimap<uint32_t, Pending>::iterator find_pending(State *s, uint32_t tag,
                                                                  const nlmsghdr *nlh) {
    auto [first, last] = s->pending.equal_range(tag);
    if (first == last) return s->pending.end();
    const uint32_t ifindex = answer_ifindex(nlh);
    if (ifindex == 0) return s->pending.end();
    for (auto it = first; it != last; ++it)
        if (it->second.ifindex == ifindex) return it;
    return s->pending.end();
}

// Hands msg to the reply handler of its kind; the handler frees it.
void deliver(State *s, Kind kind, void *msg, bool error) {
    g_counters.replies++;
    if (error) g_counters.error_replies++;
    if (kind == Kind::Ifd)
        s->ifd_fn(&s->handle, nullptr, static_cast<rts_ifdsm *>(msg));
    else
        s->ifl_fn(&s->handle, nullptr, static_cast<rts_iflsm *>(msg));
}

// Sends the batch of requests in one datagram (the kernel answers each of
// its messages in turn). Requests of a batch the socket refused are kept in
// s->refused, to be answered from the main loop.
void send_batch(State *s) {
    if (s->batch.empty()) return;
    const ssize_t n = send(mnl_socket_get_fd(s->async_sock), s->out.data(), s->out_len, 0);
    if (n == static_cast<ssize_t>(s->out_len)) {
        g_counters.async_sent += s->batch.size();
        g_counters.async_sends++;
    } else {
        g_counters.async_refused += s->batch.size();
        s->refused.insert(s->refused.end(), s->batch.begin(), s->batch.end());
    }
    s->batch.clear();
    s->out_len = 0;
}

// Adds an RTM_GETSTATS to the batch, sending the batch first when it is full.
void send_getstats(State *s, uint32_t ifindex, uint32_t tag) {
    if (s->out_len + kRequestBytes > s->out.size()) send_batch(s);
    nlmsghdr *nlh = build_getstats(s->out.data() + s->out_len, ifindex, tag);
    s->out_len += NLMSG_ALIGN(nlh->nlmsg_len);
    s->batch.emplace_back(tag, ifindex);
}

// Takes an asynchronous RTM_GETSTATS; it goes out with the next batch
// (rtnl_flush, or a full batch), before the agent waits again.
int send_async(State *s, Kind kind, uint32_t ifindex, uint32_t index, uint8_t who, uint8_t req,
               uint32_t tag) {
    s->pending.emplace(tag, Pending{kind, ifindex, index, who, req, false, false});
    send_getstats(s, ifindex, tag);
    return 0;
}

// Answers the request of it with error (kRtnlLost: its answer was lost twice)
// and forgets it; 1 when delivered.
int fail_request(State *s, std::unordered_multimap<uint32_t, Pending>::iterator it, int error) {
    const uint32_t tag = it->first;
    const Pending p = it->second;
    s->pending.erase(it);
    if (error == kRtnlLost) g_counters.lost++;
    if (s->silent) return 0;
    void *msg = message_for(p, tag, nullptr, error);
    if (!msg) return 0;
    deliver(s, p.kind, msg, true);
    return 1;
}

// After an overrun, with the socket drained: every request outstanding and
// sent lost its answer (the kernel answers an RTM_GETSTATS while it is sent).
// Each is queued to be sent again once; one whose answer was lost again is
// answered with kRtnlLost.
int recover_overrun(State *s) {
    s->overrun = false;
    int delivered = 0;
    for (auto it = s->pending.begin(); it != s->pending.end();) {
        Pending &p = it->second;
        if (p.queued) {
            ++it;  // never sent again yet: nothing of it was lost
        } else if (!p.resent) {
            p.queued = true;
            s->resend.emplace_back(it->first, p.ifindex);
            ++it;
        } else {
            auto gone = it++;
            delivered += fail_request(s, gone, kRtnlLost);
        }
    }
    return delivered;
}

// The outstanding request with tag and ifindex that satisfies pred, or end.
template <typename P>
std::unordered_multimap<uint32_t, Pending>::iterator find_request(State *s, uint32_t tag, uint32_t ifindex, P pred) {
    auto [first, last] = s->pending.equal_range(tag);
    for (auto it = first; it != last; ++it)
        if (it->second.ifindex == ifindex && pred(it->second)) return it;
    return s->pending.end();
}

// Sends up to budget of the queued requests again.
void send_queued(State *s, size_t budget) {
    for (; budget > 0 && !s->resend.empty(); budget--) {
        const auto [tag, ifindex] = s->resend.front();
        s->resend.pop_front();
        auto it = find_request(s, tag, ifindex, [](const Pending &p) { return p.queued; });
        if (it == s->pending.end()) continue;
        it->second.queued = false;
        it->second.resent = true;
        send_getstats(s, ifindex, tag);
        g_counters.resent++;
    }
}

// Answers with kRtnlFailed every request of a batch the socket refused.
int fail_refused(State *s) {
    int delivered = 0;
    while (!s->refused.empty()) {
        const auto [tag, ifindex] = s->refused.back();
        s->refused.pop_back();
        auto it = find_request(s, tag, ifindex, [](const Pending &p) { return !p.queued; });
        if (it != s->pending.end()) delivered += fail_request(s, it, kRtnlFailed);
    }
    return delivered;
}

int handle_datagram(State *s, const void *buf, size_t n) {
    int delivered = 0;
    int len = static_cast<int>(n);
    for (const auto *nlh = static_cast<const nlmsghdr *>(buf); mnl_nlmsg_ok(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
        const uint32_t tag = nlh->nlmsg_seq;
        auto it = find_pending(s, tag, nlh);
        if (it == s->pending.end()) {
            g_counters.unmatched++;
            continue;
        }
        const Pending p = it->second;
        s->pending.erase(it);
        if (s->silent) {
            g_counters.discarded++;
            continue;
        }
        void *msg = message_for(p, tag, nlh, 0);
        if (!msg) continue;  // no memory: the request expires
        deliver(s, p.kind, msg, static_cast<const rts_ifdsm *>(msg)->error != 0);
        delivered++;
    }
    return delivered;
}

// Sends req on the blocking socket and calls on_msg for every answer of its
// sequence number until the answer is complete. 0, or an errno value.
template <typename F>
int sync_exchange(State *s, nlmsghdr *req, F on_msg) {
    const uint32_t seq = req->nlmsg_seq;
    const bool dump = (req->nlmsg_flags & NLM_F_DUMP) != 0;
    if (mnl_socket_sendto(s->sync_sock, req, req->nlmsg_len) < 0) return errno;
    static char buf[kRecvBufferBytes];
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(s->sync_sock, buf, sizeof buf);
        if (n < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
        int len = static_cast<int>(n);
        for (const auto *nlh = reinterpret_cast<const nlmsghdr *>(buf); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len)) {
            if (nlh->nlmsg_seq != seq) continue;                    // a late answer to a fetch that gave up
            if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) return EAGAIN;  // the list changed meanwhile
            if (nlh->nlmsg_type == NLMSG_DONE) return 0;
            if (nlh->nlmsg_type == NLMSG_ERROR) return nl_errno(nlh);
            on_msg(nlh);
            if (!dump) return 0;
        }
    }
}

// A blocking fetch of one link's counters: 0 with *out set, or a code of
// this source.
template <typename Msg, typename Rec>
int sync_fetch(State *s, uint32_t ifindex, uint32_t index, uint8_t who, uint8_t req, Rec **out) {
    if (!s || ifindex == 0 || !out) return kBadRequest;
    g_counters.sync_fetches++;
    char buf[kRequestBytes];
    nlmsghdr *nlh = build_getstats(buf, ifindex, ++s->sync_seq);
    LinkAttrs a;
    bool got = false, bad = false;
    const int e = sync_exchange(s, nlh, [&](const nlmsghdr *m) {
        uint32_t answered = 0;
        got = parse_stats(m, &answered, a) && a.have_stats && answered == ifindex;
        bad = !got;
    });
    if (e != 0) return code_of_errno(e);
    if (!got) {
        if (bad) g_counters.malformed++;
        return kRtnlBadAnswer;
    }
    Msg *x = new_msg<Msg>(req, who, 0, 0, &a.stats);
    if (!x) return kRtnlNoMemory;
    x->m.index = static_cast<decltype(x->m.index)>(index);
    *out = &x->m;
    return 0;
}

mnl_socket *open_socket(bool nonblocking, int rcvbuf) {
    mnl_socket *sock = mnl_socket_open2(NETLINK_ROUTE, nonblocking ? SOCK_NONBLOCK : 0);
    if (!sock) return nullptr;
    const int fd = mnl_socket_get_fd(sock);
    bool ok = mnl_socket_bind(sock, 0, MNL_SOCKET_AUTOPID) >= 0;
    if (ok && nonblocking) {
        // Beyond the system's limit where we may (as root), else up to it.
        ok = setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) == 0 ||
             setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) == 0;
    } else if (ok) {
        const timeval tv{kSyncTimeoutSeconds, 0};
        ok = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }
    if (!ok) {
        const int err = errno;
        mnl_socket_close(sock);
        errno = err;
        return nullptr;
    }
    return sock;
}

// ---- the physical-interface indexes ------------------------------------------

bool index_free(const State *s, uint32_t i, int64_t now) {
    return s->ifindex_of[i] == 0 && (s->released_ms[i] == 0 || now - s->released_ms[i] >= kIndexQuarantineMillis);
}

// The physical-interface index of ifindex, given out now if it has none: the
// ifindex itself where that is free, else the next free one. 0 when all are
// taken (the link is then served as a logical interface).
uint16_t index_for(State *s, uint32_t ifindex, int64_t now) {
    if (auto it = s->index_of.find(ifindex); it != s->index_of.end()) return it->second;
    uint32_t chosen = 0;
    if (ifindex < kIfdIndexes && index_free(s, ifindex, now)) {
        chosen = ifindex;
    } else {
        for (uint32_t n = 1; n < kIfdIndexes; n++) {
            const uint32_t i = s->next_index;
            s->next_index = s->next_index + 1 < kIfdIndexes ? s->next_index + 1 : 1;
            if (index_free(s, i, now)) {
                chosen = i;
                break;
            }
        }
    }
    if (chosen == 0) return 0;
    s->ifindex_of[chosen] = ifindex;
    s->released_ms[chosen] = 0;
    s->index_of.emplace(ifindex, static_cast<uint16_t>(chosen));
    return static_cast<uint16_t>(chosen);
}

// Releases the indexes of links that are gone. A released index is not given
// out again until every request that may still carry it has expired.
void release_gone(State *s, const std::vector<LinkInfo> &links, int64_t now) {
    for (auto it = s->index_of.begin(); it != s->index_of.end();) {
        const auto found = std::lower_bound(links.begin(), links.end(), it->first,
                                            [](const LinkInfo &l, uint32_t i) { return l.ifindex < i; });
        if (found != links.end() && found->ifindex == it->first) {
            ++it;
            continue;
        }
        s->ifindex_of[it->second] = 0;
        s->released_ms[it->second] = now;
        it = s->index_of.erase(it);
    }
}

}  // namespace

const LinkCounters *rtnl_message_counters(const void *msg) {
    if (!msg) return nullptr;
    const auto *hdr = static_cast<const uint8_t *>(msg);
    if (std::memcmp(hdr, kMagic, sizeof kMagic) != 0 || hdr[5] != 1) return nullptr;
    if (hdr[4] == 'D') return &static_cast<const IfdMessage *>(msg)->c;
    if (hdr[4] == 'L') return &static_cast<const IflMessage *>(msg)->c;
    return nullptr;
}

rtslib_handle *rtnl_open_handle(int rcvbuf_bytes) {
    auto *s = new State;
    s->async_sock = open_socket(true, rcvbuf_bytes > 0 ? rcvbuf_bytes : kAsyncSocketBufferBytes);
    const int err1 = errno;
    s->sync_sock = s->async_sock ? open_socket(false, 0) : nullptr;
    if (!s->async_sock || !s->sync_sock) {
        const int err = s->async_sock ? errno : err1;
        if (s->async_sock) mnl_socket_close(s->async_sock);
        delete s;
        errno = err;
        return nullptr;
    }
    s->pending.reserve(kPendingBuckets);
    s->ifindex_of.assign(kIfdIndexes, 0);
    s->released_ms.assign(kIfdIndexes, 0);
    s->handle.rh_priv = s;
    s->handle.rh_reg = &s->reg;
    return &s->handle;
}

void rtnl_close_handle(rtslib_handle *h) {
    State *s = state_of(h);
    if (!s) return;
    mnl_socket_close(s->async_sock);
    mnl_socket_close(s->sync_sock);
    delete s;
}

void rtnl_set_silent(rtslib_handle *h, bool silent) {
    if (State *s = state_of(h)) s->silent = silent;
}

int rtnl_async_fd(rtslib_handle *h) { return mnl_socket_get_fd(state_of(h)->async_sock); }

size_t rtnl_outstanding(rtslib_handle *h) {
    State *s = state_of(h);
    return s ? s->pending.size() : 0;
}

int rtnl_flush(rtslib_handle *h) {
    State *s = state_of(h);
    if (!s) return 0;
    send_batch(s);
    return fail_refused(s);
}

size_t rtnl_unsent(rtslib_handle *h) {
    State *s = state_of(h);
    return s ? s->batch.size() : 0;
}

int rtnl_read_replies(rtslib_handle *h) {
    State *s = state_of(h);
    if (!s) return 0;
    // What was asked for since the last send goes out first: its answers are
    // then read in this same call.
    int delivered = rtnl_flush(h);
    static char bufs[kRecvBatch][kAnswerBytes];
    static iovec iov[kRecvBatch];
    static mmsghdr msgs[kRecvBatch];
    size_t answers = 0;  // datagrams read: what the buffer held
    for (;;) {
        for (unsigned i = 0; i < kRecvBatch; i++) {
            iov[i] = {bufs[i], kAnswerBytes};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(mnl_socket_get_fd(s->async_sock), msgs, kRecvBatch, 0, nullptr);
        if (n < 0) {
            if (errno == ENOBUFS) {
                g_counters.overruns++;
                s->overrun = true;
                continue;
            }
            if (errno == EINTR) continue;
            break;  // EAGAIN: drained
        }
        for (int i = 0; i < n; i++) {
            answers++;
            // A datagram cut short lost its end: what it still holds whole
            // is handled, the rest is refused as malformed.
            if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) g_counters.malformed++;
            delivered += handle_datagram(s, bufs[i], msgs[i].msg_len);
        }
        // Nothing more is awaited, or the socket held less than a batch:
        // spare the read that would find it empty (anything that comes
        // meanwhile wakes the select loop again).
        if ((s->pending.empty() || static_cast<unsigned>(n) < kRecvBatch) && !s->overrun) break;
    }
    if (s->overrun) delivered += recover_overrun(s);
    // As many again as the buffer just held, at least one.
    if (!s->resend.empty()) send_queued(s, std::max<size_t>(answers, kMinResendBatch));
    return delivered;
}

int rtnl_handle_datagram(rtslib_handle *h, const void *buf, size_t len) {
    State *s = state_of(h);
    return s ? handle_datagram(s, buf, len) : 0;
}

bool rtnl_list_links(rtslib_handle *h, std::vector<LinkInfo> &out) {
    State *s = state_of(h);
    if (!s) return false;
    g_counters.dumps++;
    std::vector<LinkInfo> links;
    char buf[kRequestBytes];
    nlmsghdr *nlh = build_dump(buf, ++s->sync_seq);
    bool malformed = false;
    const int rc = sync_exchange(s, nlh, [&](const nlmsghdr *m) {
        const ifinfomsg *ifi = nullptr;
        LinkAttrs a;
        if (!parse_link(m, &ifi, a) || ifi->ifi_index <= 0 || !a.name) {
            malformed = true;
            return;
        }
        LinkInfo li;
        li.ifindex = static_cast<uint32_t>(ifi->ifi_index);
        li.name = a.name;
        li.sub_interface = a.kind != nullptr && is_sub_interface_kind(a.kind);
        links.push_back(std::move(li));
    });
    if (rc != 0 || malformed) {
        g_counters.dump_failures++;
        return false;
    }
    std::sort(links.begin(), links.end(), [](const LinkInfo &a, const LinkInfo &b) { return a.ifindex < b.ifindex; });
    const int64_t now = mono_ms();
    release_gone(s, links, now);
    for (LinkInfo &l : links)
        if (!l.sub_interface) l.ifd_index = index_for(s, l.ifindex, now);
    out = std::move(links);
    return true;
}

const RtnlCounters &rtnl_counters() { return g_counters; }

}  // namespace agentx

using agentx::Kind;

namespace {

// The kernel's ifindex of a physical-interface index; 0 when none.
uint32_t ifindex_of_index(agentx::State *s, uint32_t idx) {
    return idx > 0 && idx < agentx::kIfdIndexes ? s->ifindex_of[idx] : 0;
}

}  // namespace

extern "C" {

rtslib_handle *rtslib_open(int kind) {
    (void)kind;
    return agentx::rtnl_open_handle();
}

int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_iflsm_reply_fn fn) {
    (void)zero;
    agentx::State *s = agentx::state_of(h);
    if (!s || !fn) return agentx::kBadRequest;
    s->ifl_fn = fn;
    s->reg.ifl_async_registered = 1;
    return 0;
}

int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_ifdsm_reply_fn fn) {
    (void)zero;
    agentx::State *s = agentx::state_of(h);
    if (!s || !fn) return agentx::kBadRequest;
    s->ifd_fn = fn;
    s->reg.ifd_async_registered = 1;
    return 0;
}

int __rtslib_iflsm_get_by_index(rtslib_handle *h, uint32_t *idx, uint8_t who, uint8_t req,
                                rts_iflsm **out) {
    if (!idx) return agentx::kBadRequest;
    return agentx::sync_fetch<agentx::IflMessage>(agentx::state_of(h), *idx, *idx, who, req, out);
}

int rtslib_ifdsm_get_by_index(rtslib_handle *h, uint32_t idx, uint8_t who, uint8_t req,
                              rts_ifdsm **out) {
    agentx::State *s = agentx::state_of(h);
    if (!s) return agentx::kBadRequest;
    const uint32_t ifindex = ifindex_of_index(s, idx);
    if (ifindex == 0) return agentx::kRtnlNoSuchLink;  // released: its link is gone
    return agentx::sync_fetch<agentx::IfdMessage>(s, ifindex, idx, who, req, out);
}

int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *name,
                                           uint8_t who, uint8_t req, uint32_t elm_tag) {
    (void)name;
    agentx::State *s = agentx::state_of(h);
    if (!s || !idx || *idx == 0 || !s->ifl_fn) return agentx::kBadRequest;
    return agentx::send_async(s, Kind::Ifl, *idx, *idx, who, req, elm_tag);
}

int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t pass, uint32_t idx,
                                           const char *name, uint8_t who, uint8_t req,
                                           uint32_t elm_tag) {
    (void)pass;
    (void)name;
    agentx::State *s = agentx::state_of(h);
    if (!s || !s->ifd_fn) return agentx::kBadRequest;
    const uint32_t ifindex = ifindex_of_index(s, idx);
    if (ifindex == 0) return agentx::kRtnlNoSuchLink;
    return agentx::send_async(s, Kind::Ifd, ifindex, idx, who, req, elm_tag);
}

void rtslib_msg_free(rtslib_handle *h, void *msg) {
    (void)h;
    if (!msg) return;
    agentx::g_counters.msgs_live--;
    std::free(msg);
}

}  // extern "C"

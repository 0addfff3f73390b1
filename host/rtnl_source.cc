// The routing-socket statistics library of tarvo-agentx, over Linux
// rtnetlink (libmnl): the handle's life, its two sockets, the blocking
// exchanges (synchronous fetches and the interface dump) and the platform
// calls of rtslib.h. Requests are built in rtnl_request.cc, batched, sent and
// matched in rtnl_batch.cc, parsed in rtnl_answer.cc; the physical-interface
// indexes are kept in rtnl_index.cc.
#include "rtnl_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace agentx::rtnl {

// Opening a handle allocates one State that holds both sockets, the index tables and the
// rtslib_handle itself; the other calls get back to it through rh_priv. Blocking fetches and the
// link dump run through sync_exchange and share the handle's sync_sock, sync_seq and sync_buf, so
// a handle carries one blocking exchange at a time. Asynchronous calls check and translate their
// arguments, then hand the request to send_async, and are refused until a reply handler of their
// kind is registered. A physical-interface index resolves only after rtnl_list_links has assigned
// it. The counters below are shared by all handles and updated without a lock.
RtnlCounters g_counters;

State *state_of(rtslib_handle *h) { return h ? static_cast<State *>(h->rh_priv) : nullptr; }

// Milliseconds on a clock that wall-time changes do not move, so index quarantine can be measured
// by subtraction: 5 s and 250000000 ns give 5250.
int64_t mono_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

namespace {

// Sends req on the blocking socket and calls on_msg for every answer of its
// sequence number until the answer is complete. 0, or an errno value.
template <typename F>
int sync_exchange(State *s, nlmsghdr *req, F on_msg) {
    const uint32_t seq = req->nlmsg_seq;
    const bool dump = (req->nlmsg_flags & NLM_F_DUMP) != 0;
    if (mnl_socket_sendto(s->sync_sock, req, req->nlmsg_len) < 0) return errno;
    char *buf = s->sync_buf.data();
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(s->sync_sock, buf, s->sync_buf.size());
        // The blocking socket has a receive timeout, which recv reports as EAGAIN; it becomes
        // ETIMEDOUT here so that it stays distinct from the EAGAIN returned below for an
        // interrupted dump.
        if (n < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
        int len = static_cast<int>(n);
        for (const auto *nlh = reinterpret_cast<const nlmsghdr *>(buf); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len)) {
            if (nlh->nlmsg_seq != seq) continue;                    // a late answer to a fetch that gave up
            // Returning here can leave the rest of the dump unread in the socket. The next
            // exchange skips it, because every request takes a fresh sequence number.
            if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) return EAGAIN;  // the list changed meanwhile
            if (nlh->nlmsg_type == NLMSG_DONE) return 0;
            if (nlh->nlmsg_type == NLMSG_ERROR) return nl_errno(nlh);
            on_msg(nlh);
            // A plain request is complete after its first matching message, whereas a dump goes on
            // over further datagrams until NLMSG_DONE or an error.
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
        // The answer must name the link asked for as well as carry the sequence number; counters
        // of another ifindex are treated as a bad answer.
        got = parse_stats(m, &answered, a) && a.have_stats && answered == ifindex;
        bad = !got;
    });
    if (e != 0) return code_of_errno(e);
    // An exchange can succeed without on_msg ever running, for instance on an acknowledgement.
    // That is still a bad answer, but only a message that arrived and failed the check counts as
    // malformed.
    if (!got) {
        if (bad) g_counters.malformed++;
        return kRtnlBadAnswer;
    }
    Msg *x = new_msg<Msg>(req, who, 0, 0, &a.stats);
    if (!x) return kRtnlNoMemory;
    // The cast narrows to the record's own index width. For a physical interface the caller's
    // lookup has already limited index to 1..65535, so nothing is cut off. The caller receives a
    // pointer to the leading record and releases it with rtslib_msg_free.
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
        // Closing the socket may overwrite errno, so the cause of the failure is kept across it.
        const int err = errno;
        mnl_socket_close(sock);
        errno = err;
        return nullptr;
    }
    return sock;
}

}  // namespace

}  // namespace agentx::rtnl

namespace agentx {

using namespace rtnl;

rtslib_handle *rtnl_open_handle(int rcvbuf_bytes) {
    auto *s = new State;
    s->async_sock = open_socket(true, rcvbuf_bytes > 0 ? rcvbuf_bytes : kAsyncSocketBufferBytes);
    // Saved before anything else can change it; when the first socket fails, the second is not
    // tried and this is the error reported.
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
    // One slot for each 16-bit value, so an index subscripts the tables directly. Zero marks a
    // slot as unused here, and as never released in released_ms.
    s->ifindex_of.assign(kIfdIndexes, 0);
    s->released_ms.assign(kIfdIndexes, 0);
    s->handle.rh_priv = s;
    s->handle.rh_reg = &s->reg;
    return &s->handle;
}

// The handle is a member of State, so h dangles after this call. Requests still outstanding are
// dropped without a call to their handlers.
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
        // The parsed names point into sync_buf, which the next datagram overwrites, so they are
        // copied into the LinkInfo now.
        li.name = a.name;
        li.sub_interface = a.kind != nullptr && is_sub_interface_kind(a.kind);
        li.arp_type = ifi->ifi_type;
        li.flags = ifi->ifi_flags;
        li.mtu = a.mtu;
        if (a.address) li.address.assign(static_cast<const char *>(a.address), a.address_len);
        if (a.alias) li.alias = a.alias;
        links.push_back(std::move(li));
    });
    // One unusable record fails the whole dump. With a partial list, release_gone would take the
    // missing links for gone and release indexes still in use.
    if (rc != 0 || malformed) {
        g_counters.dump_failures++;
        return false;
    }
    // release_gone finds links by binary search and needs this order.
    std::sort(links.begin(), links.end(), [](const LinkInfo &a, const LinkInfo &b) { return a.ifindex < b.ifindex; });
    const int64_t now = mono_ms();
    // An index released here is not reused by the loop below: released at 100000 ms, it becomes
    // free again at 130000 ms.
    release_gone(s, links, now);
    for (LinkInfo &l : links)
        if (!l.sub_interface) l.ifd_index = index_for(s, l.ifindex, now);
    out = std::move(links);
    return true;
}

uint64_t rtnl_link_speed_mbps(rtslib_handle *h, const std::string &name) {
    State *s = state_of(h);
    // The name and its terminator must fit ifr_name: with IFNAMSIZ at 16, a name of 15 characters
    // copies exactly 16 bytes.
    if (!s || name.empty() || name.size() >= IFNAMSIZ) return 0;
    ethtool_cmd cmd{};
    cmd.cmd = ETHTOOL_GSET;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.c_str(), name.size() + 1);
    ifr.ifr_data = reinterpret_cast<char *>(&cmd);
    // Any socket carries the device ioctls: the blocking netlink one does.
    if (ioctl(mnl_socket_get_fd(s->sync_sock), SIOCETHTOOL, &ifr) != 0) return 0;
    // The speed is stored as two 16-bit halves, which this helper joins: 100000 Mb/s is 1 * 65536
    // + 34464.
    const uint32_t speed = ethtool_cmd_speed(&cmd);
    return speed == static_cast<uint32_t>(SPEED_UNKNOWN) ? 0 : speed;
}

const RtnlCounters &rtnl_counters() { return g_counters; }

}  // namespace agentx

extern "C" {

rtslib_handle *rtslib_open(int kind) {
    (void)kind;
    return agentx::rtnl_open_handle();
}

int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_iflsm_reply_fn fn) {
    (void)zero;
    agentx::rtnl::State *s = agentx::rtnl::state_of(h);
    if (!s || !fn) return agentx::rtnl::kBadRequest;
    s->ifl_fn = fn;
    s->reg.ifl_async_registered = 1;
    return 0;
}

int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_ifdsm_reply_fn fn) {
    (void)zero;
    agentx::rtnl::State *s = agentx::rtnl::state_of(h);
    if (!s || !fn) return agentx::rtnl::kBadRequest;
    s->ifd_fn = fn;
    s->reg.ifd_async_registered = 1;
    return 0;
}

int __rtslib_iflsm_get_by_index(rtslib_handle *h, uint32_t *idx, uint8_t who, uint8_t req,
                                rts_iflsm **out) {
    if (!idx) return agentx::rtnl::kBadRequest;
    // A logical interface's index is the kernel's ifindex itself, so the same value serves for the
    // request and for the record. A null handle or a zero index is refused in sync_fetch.
    return agentx::rtnl::sync_fetch<agentx::rtnl::IflMessage>(agentx::rtnl::state_of(h), *idx, *idx, who, req, out);
}

int rtslib_ifdsm_get_by_index(rtslib_handle *h, uint32_t idx, uint8_t who, uint8_t req,
                              rts_ifdsm **out) {
    agentx::rtnl::State *s = agentx::rtnl::state_of(h);
    if (!s) return agentx::rtnl::kBadRequest;
    // Zero comes back for a free slot and for a value outside 1..65535, so an idx of 70000 ends as
    // kRtnlNoSuchLink without a kernel request.
    const uint32_t ifindex = agentx::rtnl::ifindex_of_index(s, idx);
    if (ifindex == 0) return agentx::kRtnlNoSuchLink;  // released: its link is gone
    return agentx::rtnl::sync_fetch<agentx::rtnl::IfdMessage>(s, ifindex, idx, who, req, out);
}

int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *name,
                                           uint8_t who, uint8_t req, uint32_t elm_tag) {
    (void)name;
    agentx::rtnl::State *s = agentx::rtnl::state_of(h);
    if (!s || !idx || *idx == 0 || !s->ifl_fn) return agentx::rtnl::kBadRequest;
    return agentx::rtnl::send_async(s, agentx::rtnl::Kind::Ifl, *idx, *idx, who, req, elm_tag);
}

int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t pass, uint32_t idx,
                                           const char *name, uint8_t who, uint8_t req,
                                           uint32_t elm_tag) {
    (void)pass;
    (void)name;
    agentx::rtnl::State *s = agentx::rtnl::state_of(h);
    if (!s || !s->ifd_fn) return agentx::rtnl::kBadRequest;
    const uint32_t ifindex = agentx::rtnl::ifindex_of_index(s, idx);
    if (ifindex == 0) return agentx::kRtnlNoSuchLink;
    // Both numbers travel with the request: the kernel is asked by ifindex, while the reply must
    // carry the index the library used.
    return agentx::rtnl::send_async(s, agentx::rtnl::Kind::Ifd, ifindex, idx, who, req, elm_tag);
}

void rtslib_msg_free(rtslib_handle *h, void *msg) {
    (void)h;
    // A null message must not reach the decrement, or msgs_live would no longer match the messages
    // allocated.
    if (!msg) return;
    agentx::rtnl::g_counters.msgs_live--;
    std::free(msg);
}

}  // extern "C"

// The routing-socket statistics library of tarvo-agentx, over Linux
// rtnetlink (libmnl): the platform calls of rtslib.h and the interface list.
//
// Records: every statistics message handed out here, to a reply handler or
// through a synchronous fetch's out pointer, is a calloc'd rts_ifdsm or
// rts_iflsm; rtslib_msg_free frees it. The element tag of a request travels
// as the netlink sequence number and comes back in the message's elm field.
#include "rtnl_source.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unordered_map>

namespace agentx {
namespace {

constexpr size_t kRecvBufferBytes = 32768;        // one answer of RTM_GETLINK fits many times
constexpr size_t kRequestBytes = 256;             // an RTM_GETLINK request: header and ifinfomsg
constexpr int kAsyncSocketBufferBytes = 1 << 20;  // room for many answers between two reads
constexpr time_t kSyncTimeoutSeconds = 2;         // a blocking fetch gives up after this
constexpr int kUnsupported = 45;                  // the source cannot take the request asynchronously
constexpr int kBadRequest = 22;
constexpr uint32_t kMaxIfdIndex = 0xffff;         // the physical-interface message holds 16 bits

enum class Kind { Ifd, Ifl };

// An asynchronous request waiting for its answer.
struct Pending {
    Kind kind;
    uint32_t ifindex;
    uint8_t who;
    uint8_t req;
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
    bool silent = false; // drop every asynchronous answer
    rtslib_reg_words reg{};
    rtslib_handle handle{};
};

RtnlCounters g_counters;

State *state_of(rtslib_handle *h) { return h ? static_cast<State *>(h->rh_priv) : nullptr; }

// The counters of one link, as an RTM_NEWLINK carries them.
struct LinkAttrs {
    rtnl_link_stats64 stats{};
    bool have_stats = false;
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
    case IFLA_STATS64: {
        const size_t len = mnl_attr_get_payload_len(attr);
        std::memcpy(&a->stats, mnl_attr_get_payload(attr), len < sizeof a->stats ? len : sizeof a->stats);
        a->have_stats = true;
        break;
    }
    case IFLA_IFNAME:
        if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) a->name = mnl_attr_get_str(attr);
        break;
    case IFLA_LINKINFO:
        mnl_attr_parse_nested(attr, link_info_attr, a);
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

bool parse_link(const nlmsghdr *nlh, const ifinfomsg **ifi, LinkAttrs &a) {
    if (nlh->nlmsg_type != RTM_NEWLINK || mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg))
        return false;
    *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    return mnl_attr_parse(nlh, sizeof(ifinfomsg), link_attr, &a) >= 0;
}

// The errno value of an NLMSG_ERROR answer (0 for an acknowledgement).
int nl_error(const nlmsghdr *nlh) {
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) return EPROTO;
    return -static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh))->error;
}

// Builds an RTM_GETLINK for one ifindex (or a dump when ifindex is 0) in buf.
nlmsghdr *build_getlink(char *buf, uint32_t ifindex, uint32_t seq) {
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | (ifindex == 0 ? NLM_F_DUMP : 0);
    nlh->nlmsg_seq = seq;
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    return nlh;
}

void fill_ifdsm(rts_ifdsm *m, const rtnl_link_stats64 &s) {
    m->in_octets = s.rx_bytes;
    m->out_octets = s.tx_bytes;
    m->in_packets = s.rx_packets;
    m->out_packets = s.tx_packets;
    m->in_errors = s.rx_errors;
    m->out_errors = s.tx_errors;
}

// A logical-interface message has one error counter: the inbound errors.
void fill_iflsm(rts_iflsm *m, const rtnl_link_stats64 &s) {
    m->in_octets = s.rx_bytes;
    m->out_octets = s.tx_bytes;
    m->in_packets = s.rx_packets;
    m->out_packets = s.tx_packets;
    m->errors = s.rx_errors;
}

template <typename Msg> Msg *new_msg(uint8_t req, uint8_t who, uint32_t tag, int error) {
    auto *m = static_cast<Msg *>(std::calloc(1, sizeof(Msg)));
    if (!m) return nullptr;
    m->req_code = req;
    m->who = who;
    m->elm = tag;
    m->error = static_cast<int16_t>(error);
    g_counters.msgs_live++;
    return m;
}

// Builds the statistics message of one answer: the counters of an
// RTM_NEWLINK, or an error message for an NLMSG_ERROR or an answer without
// counters.
void *message_for(const Pending &p, uint32_t tag, const nlmsghdr *nlh) {
    const ifinfomsg *ifi = nullptr;
    LinkAttrs a;
    int error = 0;
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        error = nl_error(nlh);
        if (error == 0) error = EPROTO; // an acknowledgement carries no counters
    } else if (!parse_link(nlh, &ifi, a) || !a.have_stats) {
        error = EPROTO;
    }
    if (p.kind == Kind::Ifd) {
        auto *m = new_msg<rts_ifdsm>(p.req, p.who, tag, error);
        if (m) {
            m->index = static_cast<uint16_t>(p.ifindex);
            if (error == 0) fill_ifdsm(m, a.stats);
        }
        return m;
    }
    auto *m = new_msg<rts_iflsm>(p.req, p.who, tag, error);
    if (m) {
        m->index = p.ifindex;
        if (error == 0) fill_iflsm(m, a.stats);
    }
    return m;
}

// The ifindex an answer names: the link of an RTM_NEWLINK, or the request an
// NLMSG_ERROR quotes; 0 when it names none.
uint32_t answer_ifindex(const nlmsghdr *nlh) {
    const ifinfomsg *ifi = nullptr;
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr) + sizeof(ifinfomsg)) return 0;
        const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
        ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(&err->msg));
    } else if (nlh->nlmsg_type == RTM_NEWLINK && mnl_nlmsg_get_payload_len(nlh) >= sizeof(ifinfomsg)) {
        ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    }
    return ifi && ifi->ifi_index > 0 ? static_cast<uint32_t>(ifi->ifi_index) : 0;
}

// The outstanding request an answer belongs to. A tag may wait twice when an
// answer was lost (socket overrun) and the tag came back for a new request;
// the answer's ifindex then tells them apart.
std::unordered_multimap<uint32_t, Pending>::iterator find_pending(State *s, uint32_t tag,
                                                                  const nlmsghdr *nlh) {
    auto [first, last] = s->pending.equal_range(tag);
    if (first == last) return s->pending.end();
    const uint32_t ifindex = answer_ifindex(nlh);
    for (auto it = first; it != last; ++it)
        if (it->second.ifindex == ifindex) return it;
    return first;
}

// Sends an asynchronous RTM_GETLINK without waiting; 0 when sent, 45 when the
// socket cannot take it now (the library then fetches synchronously).
int send_async(rtslib_handle *h, Kind kind, uint32_t ifindex, uint8_t who, uint8_t req, uint32_t tag) {
    State *s = state_of(h);
    if (!s || ifindex == 0 || (kind == Kind::Ifd ? s->ifd_fn == nullptr : s->ifl_fn == nullptr))
        return kBadRequest;
    char buf[kRequestBytes];
    nlmsghdr *nlh = build_getlink(buf, ifindex, tag);
    if (mnl_socket_sendto(s->async_sock, nlh, nlh->nlmsg_len) < 0) {
        g_counters.async_refused++;
        return kUnsupported;
    }
    s->pending.emplace(tag, Pending{kind, ifindex, who, req});
    g_counters.async_sent++;
    return 0;
}

// Sends req on the blocking socket and calls on_msg for every answer of its
// sequence number until the answer is complete. 0, or an errno value.
template <typename F> int sync_exchange(State *s, nlmsghdr *req, F on_msg) {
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
            if (nlh->nlmsg_seq != seq) continue; // a late answer to a fetch that gave up
            if (nlh->nlmsg_type == NLMSG_DONE) return 0;
            if (nlh->nlmsg_type == NLMSG_ERROR) return nl_error(nlh);
            on_msg(nlh);
            if (!dump) return 0;
        }
    }
}

// A blocking fetch of one link's counters: 0 with msg's counters filled.
template <typename Msg, typename Fill>
int sync_fetch(rtslib_handle *h, uint32_t ifindex, uint8_t who, uint8_t req, Msg **out, Fill fill) {
    State *s = state_of(h);
    if (!s || ifindex == 0 || !out) return kBadRequest;
    g_counters.sync_fetches++;
    char buf[kRequestBytes];
    nlmsghdr *nlh = build_getlink(buf, ifindex, ++s->sync_seq);
    LinkAttrs a;
    bool got = false;
    int rc = sync_exchange(s, nlh, [&](const nlmsghdr *m) {
        const ifinfomsg *ifi = nullptr;
        got = parse_link(m, &ifi, a) && a.have_stats;
    });
    if (rc == 0 && !got) rc = EPROTO;
    if (rc != 0) return rc;
    Msg *m = new_msg<Msg>(req, who, 0, 0);
    if (!m) return ENOMEM;
    fill(m, a.stats);
    *out = m;
    return 0;
}

mnl_socket *open_socket(bool nonblocking) {
    mnl_socket *sock = mnl_socket_open2(NETLINK_ROUTE, nonblocking ? SOCK_NONBLOCK : 0);
    if (!sock) return nullptr;
    if (mnl_socket_bind(sock, 0, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(sock);
        return nullptr;
    }
    const int fd = mnl_socket_get_fd(sock);
    if (nonblocking) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kAsyncSocketBufferBytes, sizeof kAsyncSocketBufferBytes);
    } else {
        timeval tv{kSyncTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return sock;
}

} // namespace

rtslib_handle *rtnl_open_handle() {
    auto *s = new State;
    s->async_sock = open_socket(true);
    s->sync_sock = open_socket(false);
    if (!s->async_sock || !s->sync_sock) {
        const int err = errno;
        if (s->async_sock) mnl_socket_close(s->async_sock);
        if (s->sync_sock) mnl_socket_close(s->sync_sock);
        delete s;
        errno = err;
        return nullptr;
    }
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

int rtnl_read_replies(rtslib_handle *h) {
    State *s = state_of(h);
    static char buf[kRecvBufferBytes];
    int delivered = 0;
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(s->async_sock, buf, sizeof buf);
        if (n < 0) break; // EAGAIN: nothing more now; ENOBUFS: answers lost, their requests expire
        int len = static_cast<int>(n);
        for (const auto *nlh = reinterpret_cast<const nlmsghdr *>(buf); mnl_nlmsg_ok(nlh, len);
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
            void *msg = message_for(p, tag, nlh);
            if (!msg) continue; // no memory: the request expires
            g_counters.replies++;
            if (nlh->nlmsg_type == NLMSG_ERROR) g_counters.error_replies++;
            // The handler frees the message with rtslib_msg_free.
            if (p.kind == Kind::Ifd)
                s->ifd_fn(h, nullptr, static_cast<rts_ifdsm *>(msg));
            else
                s->ifl_fn(h, nullptr, static_cast<rts_iflsm *>(msg));
            delivered++;
        }
    }
    return delivered;
}

bool rtnl_list_links(rtslib_handle *h, std::vector<LinkInfo> &out) {
    State *s = state_of(h);
    out.clear();
    if (!s) return false;
    char buf[kRequestBytes];
    nlmsghdr *nlh = build_getlink(buf, 0, ++s->sync_seq);
    const int rc = sync_exchange(s, nlh, [&](const nlmsghdr *m) {
        const ifinfomsg *ifi = nullptr;
        LinkAttrs a;
        if (!parse_link(m, &ifi, a) || ifi->ifi_index <= 0) return;
        LinkInfo li;
        li.ifindex = static_cast<uint32_t>(ifi->ifi_index);
        li.name = a.name ? a.name : "";
        li.sub_interface = a.kind != nullptr && is_sub_interface_kind(a.kind);
        out.push_back(std::move(li));
    });
    return rc == 0;
}

const RtnlCounters &rtnl_counters() { return g_counters; }

} // namespace agentx

using agentx::Kind;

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
    return agentx::sync_fetch(h, *idx, who, req, out, agentx::fill_iflsm);
}

int rtslib_ifdsm_get_by_index(rtslib_handle *h, uint32_t idx, uint8_t who, uint8_t req,
                              rts_ifdsm **out) {
    return agentx::sync_fetch(h, idx, who, req, out, [idx](rts_ifdsm *m, const rtnl_link_stats64 &s) {
        m->index = static_cast<uint16_t>(idx);
        agentx::fill_ifdsm(m, s);
    });
}

int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *name,
                                           uint8_t who, uint8_t req, uint32_t elm_tag) {
    (void)name;
    if (!idx) return agentx::kBadRequest;
    return agentx::send_async(h, Kind::Ifl, *idx, who, req, elm_tag);
}

int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t pass, uint32_t idx,
                                           const char *name, uint8_t who, uint8_t req,
                                           uint32_t elm_tag) {
    (void)pass;
    (void)name;
    // The answer's message holds a 16-bit index: a larger one could not be
    // matched to its element, so it is fetched synchronously.
    if (idx > agentx::kMaxIfdIndex) return agentx::kUnsupported;
    return agentx::send_async(h, Kind::Ifd, idx, who, req, elm_tag);
}

void rtslib_msg_free(rtslib_handle *h, void *msg) {
    (void)h;
    if (!msg) return;
    agentx::g_counters.msgs_live--;
    std::free(msg);
}

} // extern "C"

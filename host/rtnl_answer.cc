// Parsing the kernel's answers for tarvo-agentx's kernel source, and the
// statistics messages made from them. Every message handed out, to a reply
// handler or through a synchronous fetch's out pointer, is a calloc'd record
// that begins with an rts_ifdsm or rts_iflsm and carries the link's complete
// counters after it (rtslib_msg_free frees it). The element tag of a request
// travels as the netlink sequence number and comes back in the message's
// elm field.
#include "rtnl_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace agentx::rtnl {
namespace {

// An IFLA_STATS_LINK_64 shorter than the counters of the oldest
// rtnl_link_stats64 (up to tx_compressed) is malformed.
constexpr size_t kMinStats64Bytes = offsetof(rtnl_link_stats64, tx_compressed) + sizeof(__u64);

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
    case IFLA_IFALIAS:
        if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) a->alias = mnl_attr_get_str(attr);
        break;
    case IFLA_ADDRESS:
        a->address = mnl_attr_get_payload(attr);
        a->address_len = mnl_attr_get_payload_len(attr);
        break;
    case IFLA_MTU:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) a->mtu = mnl_attr_get_u32(attr);
        break;
    default:
        break;
    }
    return MNL_CB_OK;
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

}  // namespace

// Kinds of link that are sub-interfaces of another link: a VLAN, or a macvlan
// where the kernel has no VLAN support.
bool is_sub_interface_kind(const char *kind) {
    return std::strcmp(kind, "vlan") == 0 || std::strcmp(kind, "macvlan") == 0;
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

template IfdMessage *new_msg<IfdMessage>(uint8_t, uint8_t, uint32_t, int, const rtnl_link_stats64 *);
template IflMessage *new_msg<IflMessage>(uint8_t, uint8_t, uint32_t, int, const rtnl_link_stats64 *);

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

// The outstanding request an answer belongs to: the one with the answer's
// sequence number and ifindex, or none.
PendingMap::iterator find_pending(State *s, uint32_t tag, const nlmsghdr *nlh) {
    auto [first, last] = s->pending.equal_range(tag);
    if (first == last) return s->pending.end();
    const uint32_t ifindex = answer_ifindex(nlh);
    if (ifindex == 0) return s->pending.end();
    for (auto it = first; it != last; ++it)
        if (it->second.ifindex == ifindex) return it;
    return s->pending.end();
}

}  // namespace agentx::rtnl

namespace agentx {

using namespace rtnl;

const LinkCounters *rtnl_message_counters(const void *msg) {
    if (!msg) return nullptr;
    const auto *hdr = static_cast<const uint8_t *>(msg);
    if (std::memcmp(hdr, kMagic, sizeof kMagic) != 0 || hdr[5] != 1) return nullptr;
    if (hdr[4] == 'D') return &static_cast<const IfdMessage *>(msg)->c;
    if (hdr[4] == 'L') return &static_cast<const IflMessage *>(msg)->c;
    return nullptr;
}

}  // namespace agentx

// Building the kernel requests of tarvo-agentx's kernel source: the
// interface dump and the statistics request. A statistics request is an
// RTM_GETSTATS for the 64-bit link counters alone: the kernel builds far less
// for it than for an RTM_GETLINK, which only the interface dump uses.
#include "rtnl_internal.h"

namespace agentx::rtnl {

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

}  // namespace agentx::rtnl

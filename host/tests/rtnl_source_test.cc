// Tests of the kernel statistics source of tarvo-agentx on a real rtnetlink
// socket (no privileges needed): which outstanding request an answer serves,
// answers refused for malformed counters, and answers lost to a socket
// overrun, and requests gathered into one send. Crafted answers are handed in
// through rtnl_handle_datagram.
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "../rtnl_source.h"
#include "check.h"

namespace {

struct Delivery {
    uint32_t tag;
    int error;
    bool counters;
    uint64_t in_octets;
};
std::vector<Delivery> g_got;

void on_ifd(rtslib_handle *h, void *, rts_ifdsm *m) {
    const agentx::LinkCounters *c = agentx::rtnl_message_counters(m);
    g_got.push_back({m->elm, m->error, c != nullptr, c ? c->in_octets : 0});
    rtslib_msg_free(h, m);
}

// An RTM_NEWSTATS for ifindex with sequence number seq and an
// IFLA_STATS_LINK_64 of stats_len bytes.
std::vector<char> newstats(uint32_t seq, uint32_t ifindex, size_t stats_len) {
    std::vector<char> buf(4096);
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWSTATS;
    nlh->nlmsg_seq = seq;
    auto *ism = static_cast<if_stats_msg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(if_stats_msg)));
    ism->ifindex = ifindex;
    rtnl_link_stats64 s{};
    s.rx_bytes = 777;
    mnl_attr_put(nlh, IFLA_STATS_LINK_64, stats_len, &s);
    buf.resize(nlh->nlmsg_len);
    return buf;
}

// An NLMSG_ERROR with errno e quoting an RTM_GETSTATS for ifindex.
std::vector<char> error_answer(uint32_t seq, uint32_t ifindex, int e) {
    std::vector<char> buf(4096);
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = NLMSG_ERROR;
    nlh->nlmsg_seq = seq;
    auto *err = static_cast<nlmsgerr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr) + sizeof(if_stats_msg)));
    err->error = -e;
    err->msg.nlmsg_type = RTM_GETSTATS;
    err->msg.nlmsg_len = NLMSG_LENGTH(sizeof(if_stats_msg));
    err->msg.nlmsg_seq = seq;
    auto *ism = reinterpret_cast<if_stats_msg *>(reinterpret_cast<char *>(&err->msg) + NLMSG_HDRLEN);
    ism->ifindex = ifindex;
    buf.resize(nlh->nlmsg_len);
    return buf;
}

int feed(rtslib_handle *h, const std::vector<char> &d) { return agentx::rtnl_handle_datagram(h, d.data(), d.size()); }

// Reads answers until none is outstanding or a second passes.
void drain(rtslib_handle *h) {
    for (int i = 0; i < 100 && agentx::rtnl_outstanding(h) > 0; i++) {
        pollfd p{agentx::rtnl_async_fd(h), POLLIN, 0};
        poll(&p, 1, 10);
        agentx::rtnl_read_replies(h);
    }
}

// Every one of the requests delivered so far was answered exactly once, with
// its counters.
void check_each_answered_once(size_t requests) {
    std::map<uint32_t, int> answers;
    for (const Delivery &d : g_got) {
        answers[d.tag]++;
        CHECK(d.error == 0 && d.counters);
    }
    CHECK(answers.size() == requests);
    for (const auto &[tag, n] : answers) CHECK(n == 1);
}

uint16_t lo_index(rtslib_handle *h) {
    std::vector<agentx::LinkInfo> links;
    CHECK(agentx::rtnl_list_links(h, links));
    for (const auto &l : links)
        if (l.ifindex == 1) return l.ifd_index;
    CHECK(!"loopback listed");
    return 0;
}

// An answer with the request's sequence number but another ifindex serves
// no request; the kernel's own answer then does.
void test_answer_for_another_interface() {
    rtslib_handle *h = agentx::rtnl_open_handle();
    CHECK(h != nullptr);
    CHECK(rtslib_ifdsm_async_kernel_register(h, 0, on_ifd) == 0);
    const uint16_t lo = lo_index(h);
    g_got.clear();
    const uint64_t unmatched0 = agentx::rtnl_counters().unmatched;
    CHECK(async_rtslib_ifdsm_get_by_index_kernel(h, 0, lo, "lo", 3, 4, 41) == 0);
    CHECK(feed(h, newstats(41, 2, sizeof(rtnl_link_stats64))) == 0);
    CHECK(feed(h, error_answer(41, 7, ENODEV)) == 0);
    CHECK(g_got.empty());
    CHECK(agentx::rtnl_counters().unmatched == unmatched0 + 2);
    drain(h);
    CHECK(g_got.size() == 1 && g_got[0].tag == 41 && g_got[0].error == 0 && g_got[0].counters);
    agentx::rtnl_close_handle(h);
}

// A short IFLA_STATS_LINK_64 is refused as an error answer, never read as zeros;
// the kernel's "no such device" is the source's own code.
void test_malformed_and_error_answers() {
    rtslib_handle *h = agentx::rtnl_open_handle();
    CHECK(rtslib_ifdsm_async_kernel_register(h, 0, on_ifd) == 0);
    const uint16_t lo = lo_index(h);
    // Send both, then take the kernel's answers away unread (silent mode
    // drops them), so that only the crafted ones can answer.
    CHECK(async_rtslib_ifdsm_get_by_index_kernel(h, 0, lo, "lo", 3, 4, 51) == 0);
    CHECK(async_rtslib_ifdsm_get_by_index_kernel(h, 0, lo, "lo", 3, 4, 52) == 0);
    CHECK(async_rtslib_ifdsm_get_by_index_kernel(h, 0, lo, "lo", 3, 4, 53) == 0);
    g_got.clear();
    const uint64_t malformed0 = agentx::rtnl_counters().malformed;
    CHECK(feed(h, newstats(51, 1, 64)) == 1);                         // 8 of 23 counters
    CHECK(feed(h, newstats(52, 1, sizeof(rtnl_link_stats64))) == 1);  // complete
    CHECK(feed(h, error_answer(53, 1, ENODEV)) == 1);
    CHECK(g_got.size() == 3);
    if (g_got.size() == 3) {
        CHECK(g_got[0].tag == 51 && g_got[0].error == agentx::kRtnlBadAnswer && !g_got[0].counters);
        CHECK(g_got[1].tag == 52 && g_got[1].error == 0 && g_got[1].counters && g_got[1].in_octets == 777);
        CHECK(g_got[2].tag == 53 && g_got[2].error == agentx::kRtnlNoSuchLink && !g_got[2].counters);
    }
    CHECK(agentx::rtnl_counters().malformed == malformed0 + 1);
    agentx::rtnl_set_silent(h, true);
    drain(h);  // the kernel's own answers now name no outstanding request
    agentx::rtnl_close_handle(h);
}

// With the smallest receive buffer, answers are lost: every request is still
// answered exactly once, with its counters.
void test_overrun() {
    rtslib_handle *h = agentx::rtnl_open_handle(1);
    CHECK(h != nullptr);
    CHECK(rtslib_ifdsm_async_kernel_register(h, 0, on_ifd) == 0);
    const uint16_t lo = lo_index(h);
    g_got.clear();
    const uint64_t overruns0 = agentx::rtnl_counters().overruns;
    const uint64_t lost0 = agentx::rtnl_counters().lost;
    constexpr uint32_t kRequests = 64;
    for (uint32_t tag = 1; tag <= kRequests; tag++)
        CHECK(async_rtslib_ifdsm_get_by_index_kernel(h, 0, lo, "lo", 3, 4, 1000 + tag) == 0);
    drain(h);
    check_each_answered_once(kRequests);
    CHECK(agentx::rtnl_outstanding(h) == 0);
    CHECK(agentx::rtnl_counters().overruns > overruns0);
    // Sent again as many at a time as the buffer held: none lost twice.
    CHECK(agentx::rtnl_counters().lost == lost0);
    std::printf("overrun: %llu overruns, %llu resent, %llu lost of %u\n",
                static_cast<unsigned long long>(agentx::rtnl_counters().overruns - overruns0),
                static_cast<unsigned long long>(agentx::rtnl_counters().resent),
                static_cast<unsigned long long>(agentx::rtnl_counters().lost), kRequests);
    agentx::rtnl_close_handle(h);
}

// The requests made before the agent waits go out together: one datagram
// for all of them, each answered once with its counters.
void test_requests_share_one_send() {
    rtslib_handle *h = agentx::rtnl_open_handle();
    CHECK(rtslib_ifdsm_async_kernel_register(h, 0, on_ifd) == 0);
    const uint16_t lo = lo_index(h);
    g_got.clear();
    const agentx::RtnlCounters before = agentx::rtnl_counters();
    constexpr uint32_t kRequests = 8;
    for (uint32_t tag = 1; tag <= kRequests; tag++)
        CHECK(async_rtslib_ifdsm_get_by_index_kernel(h, 0, lo, "lo", 3, 4, 2000 + tag) == 0);
    CHECK(agentx::rtnl_unsent(h) == kRequests);
    CHECK(agentx::rtnl_counters().async_sends == before.async_sends);  // nothing sent yet
    CHECK(agentx::rtnl_flush(h) == 0);
    CHECK(agentx::rtnl_unsent(h) == 0);
    CHECK(agentx::rtnl_counters().async_sends == before.async_sends + 1);
    CHECK(agentx::rtnl_counters().async_sent == before.async_sent + kRequests);
    drain(h);
    check_each_answered_once(kRequests);
    agentx::rtnl_close_handle(h);
}

}  // namespace

int main() {
    test_requests_share_one_send();
    test_answer_for_another_interface();
    test_malformed_and_error_answers();
    test_overrun();
    if (g_failures) {
        std::fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    std::printf("all passed\n");
    return 0;
}

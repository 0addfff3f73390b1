// Batching and sending for tarvo-agentx's kernel source: the asynchronous
// requests gathered into one datagram per round, the answers read with
// recvmmsg and matched to their outstanding request (an answer serves only
// the request with both its sequence number and its ifindex), and the
// requests whose answers a socket overrun lost sent again, once, a few at a
// time.
#include "rtnl_internal.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace agentx::rtnl {
namespace {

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

// Answers the request of it with error (kRtnlLost: its answer was lost twice)
// and forgets it; 1 when delivered.
int fail_request(State *s, PendingMap::iterator it, int error) {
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
PendingMap::iterator find_request(State *s, uint32_t tag, uint32_t ifindex, P pred) {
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
}  // namespace

// Takes an asynchronous RTM_GETSTATS; it goes out with the next batch
// (rtnl_flush, or a full batch), before the agent waits again.
int send_async(State *s, Kind kind, uint32_t ifindex, uint32_t index, uint8_t who, uint8_t req,
               uint32_t tag) {
    s->pending.emplace(tag, Pending{kind, ifindex, index, who, req, false, false});
    send_getstats(s, ifindex, tag);
    return 0;
}

}  // namespace agentx::rtnl

namespace agentx {

using namespace rtnl;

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
    char(&bufs)[kRecvBatch][kAnswerBytes] = s->recv->bufs;
    iovec *iov = s->recv->iov;
    mmsghdr *msgs = s->recv->msgs;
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

}  // namespace agentx

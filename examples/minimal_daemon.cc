// A minimal host daemon of libtarvo.so.1 on the platform kit.
//
// It is the README's snippet made whole: everything a daemon must provide
// besides the kit, and nothing more. The kit gives the key tree
// (tarvo::keytree, platform/patricia.h) and the event library
// (tarvo::evlib and tarvo::evlib_c: the loop and the platform's timer calls);
// this file writes the rest of the platform:
//   - the host services of platform/host.h: an up-time clock, recording of
//     statistics, resuming a suspended SNMP request, the response-time range,
//     the capability test, the null index and the allocator;
//   - tracing and the system log (platform/trace.h), to standard error;
//   - a kernel statistics library (platform/rtslib.h) that answers each
//     asynchronous request 20 ms later through the event loop, and fetches
//     synchronously at once; there is no forwarding engine, so the
//     forwarding-engine calls of platform/libstats.h refuse everything.
//
// main() then does what an SNMP daemon does: it registers its kernel handle,
// installs its validation hook and the riders' statistics callback switch,
// starts the library, suspends a few SNMP requests (three for one interface,
// which share one kernel fetch; one for another interface; one synchronous
// one, who = 1), runs the loop until each request is resumed, checks what
// each got, and shuts down. With --expire (on a virtual clock, so that it
// takes no real time) one more request goes to an interface whose kernel
// never answers, and expires after 10 s.
//
// Exit status 0 when every request was resumed once with what it should have
// got and no block leaked; 1 otherwise; 2 for a bad option.
#include <libtarvo/async_stats.h>
#include <libtarvo/platform/trace.h>

#include <libtarvo/evlib/evloop.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// ---- The daemon's own state ---------------------------------------------------

// A suspended SNMP request: what snmpEntry_continue_oev resumes.
struct SnmpRequest {
    const char *ifname;
    uint32_t ifl_index;
    int32_t who;
    uint64_t expected_octets;  // what its interface's counter holds; 0: never answered
    uint64_t in_octets = 0;    // copied from the reply by the statistics callback
    int stats_calls = 0;
    bool timed_out = false;  // the statistics callback got no reply (expiry)
    int resumed = 0;
};

evlib::Loop *loop;
int outstanding;  // suspended requests not yet resumed
long live_blocks;
bool tracing;

// Interfaces of the simulated kernel: a logical-interface index and its
// input octet counter. Index 900 is an interface whose kernel never answers.
constexpr uint32_t kDeadIfl = 900;
uint64_t counter_of(uint32_t ifl_index) { return 1000ull * ifl_index + 7; }

// ---- Host services (platform/host.h) -----------------------------------------

}  // namespace

extern "C" {

snmp_timeval min_wait_time = {0, 0};
snmp_timeval max_wait_time = {10, 0};
uint32_t null_ifl_idx = 0;

// The up-time clock: the event loop's clock (monotonic, or virtual under
// --expire). The library never compares the two clocks, but one is simplest.
snmp_timeval snmp_system_time_up(void) {
    const timespec now = evNowTime();
    return snmp_timeval{static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec / 1000)};
}

int snmp_save_stats(uint32_t stats_kind, int32_t *ifIndex, snmp_timeval *start, snmp_timeval *now) {
    (void)stats_kind, (void)ifIndex, (void)start, (void)now;
    return 0;
}

// The library hands back the request it was given in elm->oevs.
int snmpEntry_continue_oev(void *oevs, void *elm) {
    (void)elm;
    auto *req = static_cast<SnmpRequest *>(oevs);
    req->resumed++;
    std::printf("resumed %s (ifl %" PRIu32 "): in_octets %" PRIu64 "%s\n", req->ifname,
                req->ifl_index, req->in_octets, req->timed_out ? ", timed out" : "");
    if (--outstanding == 0) evlib::stop(loop);
    return 0;
}

int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff) {
    int64_t us = (int64_t(now->tv_sec) - start->tv_sec) * 1000000 + (now->tv_usec - start->tv_usec);
    diff->tv_sec = static_cast<int32_t>(us / 1000000);
    diff->tv_usec = static_cast<int32_t>(us % 1000000);
    return us > 1000000;  // trace responses slower than a second
}

// No forwarding engine: logical-interface statistics come from the kernel.
int is_full_iflstats_supported(void) { return 0; }

void *lmld_malloc(int kind, int zero, int one, size_t size, const char *file, int line) {
    (void)kind, (void)zero, (void)one, (void)file, (void)line;
    void *block = std::calloc(1, size);
    if (block) live_blocks++;
    return block;
}

void lmld_free(void *block, int how) {
    (void)how;
    if (!block) return;
    live_blocks--;
    std::free(block);
}

// ---- Tracing and the system log (platform/trace.h) ----------------------------

struct trace_file {
    FILE *out;
};
static trace_file the_trace = {stderr};

trace_file *ppt_get_trace_file(void) { return &the_trace; }

int daemon_trace_flag_is_set(trace_file *tf, uint32_t flag) {
    (void)tf, (void)flag;
    return tracing;
}

void daemon_trace(trace_file *tf, uint32_t flag, int zero, const char *fmt, ...) {
    (void)zero;
    if (!tracing) return;
    std::fprintf(tf->out, "trace %" PRIu32 ": ", flag);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(tf->out, fmt, ap);
    va_end(ap);
    const size_t len = std::strlen(fmt);
    if (len == 0 || fmt[len - 1] != '\n') std::fputc('\n', tf->out);  // some texts end in one
}

void logging(int priority, const char *fmt, ...) {
    std::fprintf(stderr, "log %d: ", priority);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void logging_event(int priority, const char *tag, int zero, const char *fmt, ...) {
    (void)zero;
    std::fprintf(stderr, "log %d %s: ", priority, tag);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// ---- The kernel statistics library (platform/rtslib.h) ------------------------

// One routing-socket handle; its registration words say which asynchronous
// replies it already delivers (none until the library registers).
static rtslib_reg_words kernel_words;
static rtslib_handle kernel = {nullptr, &kernel_words};
static rtslib_iflsm_reply_fn kernel_ifl_handler;
static rtslib_ifdsm_reply_fn kernel_ifd_handler;
static long live_messages;

rtslib_handle *rtslib_open(int kind) {
    (void)kind;
    return &kernel;
}

int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_iflsm_reply_fn fn) {
    if (h != &kernel || zero != 0 || !fn) return EINVAL;
    kernel_ifl_handler = fn;
    kernel_words.ifl_async_registered = 1;
    return 0;
}

int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_ifdsm_reply_fn fn) {
    if (h != &kernel || zero != 0 || !fn) return EINVAL;
    kernel_ifd_handler = fn;
    kernel_words.ifd_async_registered = 1;
    return 0;
}

// A synchronous fetch: the record stored through out is the caller's
// (this daemon frees it with free() once the request returned).
int __rtslib_iflsm_get_by_index(rtslib_handle *h, uint32_t *idx, uint8_t who, uint8_t req,
                                rts_iflsm **out) {
    if (h != &kernel || !idx || !out) return EINVAL;
    auto *rec = static_cast<rts_iflsm *>(std::calloc(1, sizeof(rts_iflsm)));
    if (!rec) return ENOMEM;
    rec->index = *idx;
    rec->who = who;
    rec->req_code = req;
    rec->in_octets = counter_of(*idx);
    *out = rec;
    return 0;
}

int rtslib_ifdsm_get_by_index(rtslib_handle *h, uint32_t idx, uint8_t who, uint8_t req,
                              rts_ifdsm **out) {
    (void)h, (void)idx, (void)who, (void)req, (void)out;
    return EOPNOTSUPP;  // this daemon asks for logical interfaces only
}

}  // extern "C"

namespace {

// A kernel request in flight: answered by a timer of the event loop.
struct KernelRequest {
    uint32_t idx;
    uint8_t who;
    uint8_t req;
    uint32_t tag;
};

void kernel_answer(evContext ctx, void *uap, timespec due, timespec inter) {
    (void)ctx, (void)due, (void)inter;
    auto *sent = static_cast<KernelRequest *>(uap);
    auto *msg = static_cast<rts_iflsm *>(std::calloc(1, sizeof(rts_iflsm)));
    if (!msg) std::abort();
    live_messages++;
    msg->index = sent->idx;
    msg->who = sent->who;
    msg->req_code = sent->req;
    msg->elm = sent->tag;  // the tag the library issued for the element
    msg->in_octets = counter_of(sent->idx);
    delete sent;
    kernel_ifl_handler(&kernel, nullptr, msg);  // the library frees it with rtslib_msg_free
}

}  // namespace

extern "C" {

int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *name,
                                           uint8_t who, uint8_t req, uint32_t elm_tag) {
    (void)name;
    if (h != &kernel || !idx || !kernel_ifl_handler) return EINVAL;
    if (*idx == kDeadIfl) return 0;  // sent, and never answered
    auto *sent = new KernelRequest{*idx, who, req, elm_tag};
    const timespec due = evAddTime(evNowTime(), evConsTime(0, 20'000'000));
    if (evSetTimer(evlib::context(loop), kernel_answer, sent, due, evConsTime(0, 0), nullptr) != 0) {
        delete sent;
        return errno;
    }
    return 0;
}

int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t pass, uint32_t idx,
                                           const char *name, uint8_t who, uint8_t req,
                                           uint32_t elm_tag) {
    (void)h, (void)pass, (void)idx, (void)name, (void)who, (void)req, (void)elm_tag;
    return EOPNOTSUPP;
}

void rtslib_msg_free(rtslib_handle *h, void *msg) {
    (void)h;
    if (!msg) return;
    live_messages--;
    std::free(msg);
}

// ---- No forwarding engine (platform/libstats.h) -------------------------------
// is_full_iflstats_supported answers 0, so the library never opens a session;
// these refuse in case it were asked.

libstats_session *libstats_create(libstats_session_cfg *cfg) {
    (void)cfg;
    return nullptr;
}
int libstats_connect(libstats_session *sess) {
    (void)sess;
    return EINVAL;
}
int libstats_disconnect(libstats_session *sess) {
    (void)sess;
    return EINVAL;
}
int libstats_rtslib_async_iflsm_get_by_index(libstats_session *sess, uint32_t pass, uint32_t *idx,
                                             uint8_t who, uint8_t req, int zero, uint32_t elm_tag) {
    (void)sess, (void)pass, (void)idx, (void)who, (void)req, (void)zero, (void)elm_tag;
    return EINVAL;
}
int libstats_rtslib_async_iflsm_get_by_index_subtype(libstats_session *sess, uint32_t pass,
                                                     uint32_t *idx, uint8_t who, uint8_t req,
                                                     uint32_t elm_tag, uint8_t subtype) {
    (void)sess, (void)pass, (void)idx, (void)who, (void)req, (void)elm_tag, (void)subtype;
    return EINVAL;
}
int libstats_async_iflsetsm_get_by_index(libstats_session *sess, uint32_t pass, uint32_t elm_tag,
                                         uint32_t *idx, int zero, uint32_t pass2, uint8_t who,
                                         uint8_t req) {
    (void)sess, (void)pass, (void)elm_tag, (void)idx, (void)zero, (void)pass2, (void)who, (void)req;
    return EINVAL;
}

}  // extern "C"

namespace {

// ---- The daemon's callbacks ------------------------------------------------------

// The statistics callback: copies the counters into the suspended request.
// reply is null when the request expired (or the queue was cleared).
int32_t my_stats_cb(uint32_t *idx, uint8_t who, uint8_t req_code, asq_elm *elm, rts_iflsm *reply) {
    (void)idx, (void)who, (void)req_code;
    auto *req = static_cast<SnmpRequest *>(elm->oevs);
    req->stats_calls++;
    if (reply)
        req->in_octets = reply->in_octets;
    else
        req->timed_out = true;
    return 0;  // ignored
}

// The validation hook: nonzero says the element is still wanted and is
// served; 0 calls it stale, and the reply is dropped for it (it then waits
// for expiry). Every request of this daemon stays wanted.
int32_t my_validate(uint32_t *idx, uint8_t who, uint8_t req_code, asq_elm *elm, rts_iflsm *reply) {
    (void)idx, (void)who, (void)req_code, (void)elm, (void)reply;
    return 1;
}

// Suspends req and hands it to the library, as an SNMP GET of a counter does.
void ask(evContext ev_ctx, SnmpRequest *req) {
    auto *elm = static_cast<asq_elm *>(lmld_malloc(2, 0, 1, sizeof(asq_elm), __FILE__, __LINE__));
    if (!elm) std::abort();
    std::memset(elm, 0, sizeof *elm);
    elm->oevs = req;
    elm->stats_cb = my_stats_cb;
    elm->complete_fn = default_stats_complete_fn;  // resumes req, frees elm
    elm->timeout_fn = default_timeout_cb_fn;       // the same after 10 s unanswered
    outstanding++;
    rts_iflsm *record = nullptr;
    const int32_t rc = rtslib_async_stats(sess_cfg, &kernel, /*pass=*/0, ev_ctx, req->ifname,
                                          /*ifIndex=*/static_cast<int32_t>(req->ifl_index),
                                          req->ifl_index, req->who, /*flags=*/0, &record, elm,
                                          /*subtype=*/0);
    if (rc == 0 && !record) return;  // suspended: the callbacks finish it
    // Answered at once (synchronous road) or failed: the element and the
    // record are still the daemon's, and the request is resumed here.
    if (record) std::free(record);
    lmld_free(elm, 1);
    std::printf("answered at once: %s (rc %d)\n", req->ifname, rc);
    req->resumed++;
    outstanding--;
}

}  // namespace

int main(int argc, char **argv) {
    bool expire = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--expire") == 0) {
            expire = true;
        } else if (std::strcmp(argv[i], "--trace") == 0) {
            tracing = true;
        } else {
            std::fprintf(stderr, "usage: %s [--expire] [--trace]\n", argv[0]);
            return 2;
        }
    }
    // A real daemon runs on CLOCK_MONOTONIC; the expiry run takes its 10 s on
    // a virtual clock that jumps to each timer.
    loop = expire ? evlib::create_virtual(evConsTime(1000, 0)) : evlib::create_monotonic();
    const evContext ev_ctx = evlib::context(loop);

    // Once: the kernel handle for replies, the hooks, then start-up.
    stats_register_kernel_async_ifls_cookie(&kernel);
    validate_cb_fn = my_validate;
    // Requests that ride on another's fetch get their own statistics callback.
    async_stat_update_pending_request_cb_behavior(1);
    if (stats_queue_init(ev_ctx) != 0) {
        std::fprintf(stderr, "stats_queue_init failed\n");
        return 1;
    }

    SnmpRequest requests[] = {
        {"ge-0/0/0.0", 101, 10, counter_of(101)},  // sends the kernel request
        {"ge-0/0/0.0", 101, 11, counter_of(101)},  // rides on it
        {"ge-0/0/0.0", 101, 12, counter_of(101)},  // rides on it
        {"ge-0/0/1.0", 102, 10, counter_of(102)},  // a fetch of its own
        {"ge-0/0/2.0", 103, 1, counter_of(103)},   // who = 1: synchronous, answered at once
        {"ge-0/0/9.0", kDeadIfl, 10, 0},           // never answered: expires (--expire only)
    };
    const size_t count = expire ? 6 : 5;
    for (size_t i = 0; i < count; ++i) ask(ev_ctx, &requests[i]);
    if (outstanding > 0) evlib::run(loop, evAddTime(evNowTime(), evConsTime(30, 0)));

    int failures = 0;
    for (size_t i = 0; i < count; ++i) {
        const SnmpRequest &r = requests[i];
        // Riders get a callback of their own: the switch set at start-up.
        const bool ok = r.resumed == 1 && r.in_octets == r.expected_octets &&
                        r.timed_out == (r.expected_octets == 0) && r.stats_calls == 1;
        if (!ok) {
            std::fprintf(stderr,
                         "request %zu (%s, who %d): resumed %d times, in_octets %" PRIu64
                         " (expected %" PRIu64 "), %d statistics callbacks%s\n",
                         i, r.ifname, r.who, r.resumed, r.in_octets, r.expected_octets,
                         r.stats_calls, r.timed_out ? ", timed out" : "");
            failures++;
        }
    }
    if (sess_cfg) stats_queue_close();  // disconnects the forwarding-engine session, if any
    evlib::destroy(loop);
    if (live_blocks != 0 || live_messages != 0) {
        std::fprintf(stderr, "%ld element blocks and %ld kernel messages left\n", live_blocks,
                     live_messages);
        failures++;
    }
    std::printf("%s\n", failures ? "FAILED" : "every request resumed once with its counters");
    return failures ? 1 : 0;
}

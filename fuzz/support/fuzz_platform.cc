// Doubles of the host daemon's services, the two statistics libraries, the
// event library's C calls, tracing and logging, for the fuzz targets.

#include "fuzz_platform.h"
#include "library_state.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define FZ_POISON(p, n) __asan_poison_memory_region((p), (n))
#define FZ_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#endif
#endif
#ifndef FZ_POISON
// Without AddressSanitizer the freed block is overwritten with 0xa5, so a later read gets a
// pattern instead of the old contents. Nothing has to be lifted before the memory goes back, so
// the matching unpoison only evaluates its arguments.
#define FZ_POISON(p, n) std::memset((p), 0xa5, (n))
#define FZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fz {

namespace {

// The one state that the doubles and the harness share. reset() assigns a new value into it in
// place, so a reference from platform() stays usable across a reset, though everything in it has
// changed.
Platform g_platform;

struct trace_file_tag {};
// Only its address is used: it is the handle that ppt_get_trace_file() gives out and that the
// trace doubles compare against.
trace_file_tag g_trace_file;

// One arming of a timer: the function and argument the library gave, called
// through fire() so the harness sees the sweep begin and end.
struct Arming {
    evTimerFunc func;
    void *uap;
};
// A deque, because evSetTimer hands the address of the newest entry to the event loop and
// push_back leaves the addresses of older entries intact; with a vector, growth would leave armed
// timers pointing at freed memory. Entries stay after firing and are dropped in reset().
std::deque<Arming> g_armings;

void fire(evContext ctx, void *uap, struct timespec due, struct timespec inter) {
    const Arming a = *static_cast<Arming *>(uap);
    // check_queue() does not ask for an armed timer while this is set. The start hook runs before
    // the library's function so that it can record the queue as the sweep finds it, and the end
    // hook runs after it to judge the outcome.
    g_platform.in_sweep = true;
    if (g_platform.obs.on_sweep_start) g_platform.obs.on_sweep_start();
    a.func(ctx, a.uap, due, inter);
    if (g_platform.obs.on_sweep_end) g_platform.obs.on_sweep_end();
    g_platform.in_sweep = false;
}

// Each call uses up one scripted answer. With {5} in q and a default of 0, the first call gives 5
// and the next ones give 0.
int32_t pop(std::deque<int32_t> &q, int32_t dflt) {
    if (q.empty()) return dflt;
    const int32_t v = q.front();
    q.pop_front();
    return v;
}

// Formats a trace or log line, as the daemon would, so every conversion is
// exercised against its argument.
__attribute__((format(printf, 1, 0))) void consume(const char *format, va_list ap) {
    // A longer line is cut to fit, but vsnprintf still walks the whole format to work out the full
    // length, so arguments beyond the cut are read too.
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, ap);
}

}  // namespace

void fail(const char *what, ...) {
    va_list ap;
    va_start(ap, what);
    std::fprintf(stderr, "tarvo fuzz: ");
    std::vfprintf(stderr, what, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    // abort() rather than a plain exit, so that the fuzzer takes the run as a crash and keeps the
    // input.
    std::abort();
}

Platform &platform() { return g_platform; }

// The order matters. Queued elements are unlinked while their blocks can still be read, then the
// blocks are freed, and the loop goes before g_armings because its timers hold pointers into that
// list. The new loop must be current before the library is set up again.
void reset() {
    // Whatever the last input left queued is the requester's again.
    if (tarvo::g_state.tree_ready) {
        asq_elm *next = nullptr;
        for (asq_elm *e = asq_first(); e != nullptr; e = next) {
            // Taken before the removal, because e is no longer part of the walk once asq_remove()
            // has unlinked it.
            next = asq_next(e);
            asq_remove(e);
        }
    }
    // std::free is called directly, not lmld_free, so no observer hears of these blocks and none
    // of them enters the quarantine.
    for (auto &[block, size] : g_platform.live) std::free(block);
    for (auto &[block, size] : g_platform.quarantine) {
        // The poison is lifted first so that the allocator gets the memory back without a mark
        // that would outlive this use of it.
        FZ_UNPOISON(block, size);
        std::free(block);
    }
    // Null on the very first call, before any loop has been made.
    if (g_platform.loop != nullptr) evlib::destroy(g_platform.loop);
    g_armings.clear();
    // This also drops the observer hooks and all scripted answers, so begin() has to install its
    // hooks after calling reset(), not before.
    g_platform = Platform{};
    // The event clock starts at 500 s while the host's uptime starts at 1000 s. They are separate
    // clocks: advance_ev() moves only the first, so when a sweep falls due and how old a request
    // looks can vary independently.
    g_platform.loop = evlib::create_virtual(timespec{500, 0});
    evlib::make_current(g_platform.loop);

    rec::reset_library_state();
    FZ_CHECK(tq_tree_init() != nullptr, "key tree set-up failed");
}

evContext context() { return evlib::context(g_platform.loop); }

asq_elm *alloc_elm(size_t size) {
    // The constants are the ones the lmld_malloc double insists on. The block is entered in live,
    // so it has to go back through lmld_free before the leak check in end().
    auto *elm = static_cast<asq_elm *>(lmld_malloc(2, 0, 1, size, __FILE__, __LINE__));
    std::memset(elm, 0, size);
    return elm;
}

void free_elm(asq_elm *elm) { lmld_free(elm, 1); }

// Only the start address of a block matches; a pointer into its middle counts as not live.
bool is_live(const void *block) { return g_platform.live.count(const_cast<void *>(block)) != 0; }

void advance_ev(uint32_t sec) {
    evlib::advance(g_platform.loop, timespec{static_cast<time_t>(sec), 0});
}

// Sets the count to 0 even if the address was used before, since a later message may be allocated
// at the same place.
void expect_message(const void *msg) { g_platform.messages[msg] = 0; }

void check_message_freed(const void *msg) {
    auto it = g_platform.messages.find(msg);
    // The count tells the cases apart: 0 means the handler never freed the message, 2 means it
    // freed it twice, and -1 is printed when the message was not registered at all.
    FZ_CHECK(it != g_platform.messages.end() && it->second == 1,
             "a kernel message was freed %d times by its reply handler",
             it == g_platform.messages.end() ? -1 : it->second);
    g_platform.messages.erase(it);
}

}  // namespace fz

using fz::g_platform;

extern "C" {

// ---- tracing and logging --------------------------------------------------

trace_file *ppt_get_trace_file(void) { return reinterpret_cast<trace_file *>(&fz::g_trace_file); }

void daemon_trace(trace_file *tf, uint32_t, int zero, const char *format, ...) {
    FZ_CHECK(tf == ppt_get_trace_file() && zero == 0, "daemon_trace on an unknown trace file");
    va_list ap;
    va_start(ap, format);
    fz::consume(format, ap);
    va_end(ap);
}

int daemon_trace_flag_is_set(trace_file *tf, uint32_t flag) {
    FZ_CHECK(tf == ppt_get_trace_file(), "daemon_trace_flag_is_set on an unknown trace file");
    // Every other flag reads as set, so the trace lines behind it get formatted. The request flag
    // follows the input, which lets both of its branches run.
    return flag == tarvo::kTraceRequest ? (g_platform.trace_request_flag ? 1 : 0) : 1;
}

void logging(int, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fz::consume(format, ap);
    va_end(ap);
}

void logging_event(int, const char *tag, int zero, const char *format, ...) {
    FZ_CHECK(tag != nullptr && zero == 0, "logging_event without a tag");
    va_list ap;
    va_start(ap, format);
    fz::consume(format, ap);
    va_end(ap);
}

// ---- host daemon services -------------------------------------------------

snmp_timeval min_wait_time = {0, 500000};
snmp_timeval max_wait_time = {5, 0};
// This lives outside Platform, so reset() does not restore it; begin() and end() set it back to 0
// themselves.
uint32_t null_ifl_idx = 0;

snmp_timeval snmp_system_time_up(void) { return g_platform.uptime; }

int snmp_save_stats(uint32_t, int32_t *ifIndex, snmp_timeval *start, snmp_timeval *now) {
    FZ_CHECK(ifIndex != nullptr && start != nullptr && now != nullptr,
             "snmp_save_stats given a null pointer");
    // The volatile sum forces a real read through all three pointers. Without it the compiler
    // could drop the reads, and a dangling pointer would go unnoticed.
    volatile int32_t touch = *ifIndex + start->tv_sec + now->tv_sec;
    (void)touch;
    return 0;
}

int snmpEntry_continue_oev(void *oevs, void *elm) {
    // Liveness is checked before the observer runs, because the hook goes on to read the element.
    FZ_CHECK(fz::is_live(elm), "snmpEntry_continue_oev given an element that is not live");
    if (g_platform.obs.on_resume) g_platform.obs.on_resume(oevs, elm);
    return 0;
}

int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff) {
    // Subtracting as unsigned keeps a wrapped clock defined: from 0x7fffffff to the next second
    // the difference is 1, not a signed overflow. The return value comes from the script and does
    // not depend on the difference.
    diff->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(now->tv_sec) -
                                        static_cast<uint32_t>(start->tv_sec));
    diff->tv_usec = now->tv_usec - start->tv_usec;
    return g_platform.wait_too_long_answer;
}

int is_full_iflstats_supported(void) { return g_platform.full_iflstats; }

void *lmld_malloc(int kind, int zero, int one, size_t size, const char *file, int line) {
    FZ_CHECK(kind == 2 && zero == 0 && one == 1 && file != nullptr && line > 0,
             "lmld_malloc with unexpected constants");
    void *block = std::calloc(1, size);
    FZ_CHECK(block != nullptr, "out of memory");
    // The size is kept because lmld_free is given only the address and needs the length to poison
    // the block.
    g_platform.live[block] = size;
    return block;
}

void lmld_free(void *block, int how) {
    FZ_CHECK(how == 1, "lmld_free with how %d", how);
    auto it = g_platform.live.find(block);
    FZ_CHECK(it != g_platform.live.end(), "lmld_free of a block that is not live: %p", block);
    const size_t size = it->second;
    // The hook has to run while the block is still live and readable, since on_free() finds its
    // request through req_data. Only then is the block taken out of live and poisoned.
    if (g_platform.obs.on_free) g_platform.obs.on_free(static_cast<asq_elm *>(block));
    g_platform.live.erase(it);
    FZ_POISON(block, size);
    g_platform.quarantine.emplace_back(block, size);
}

// ---- event library ----------------------------------------------------------

struct timespec evNowTime(void) { return evlib::now(g_platform.loop); }

struct timespec evConsTime(time_t sec, long nsec) { return evlib::cons_time(sec, nsec); }

struct timespec evAddTime(struct timespec a, struct timespec b) { return evlib::add_time(a, b); }

int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id) {
    // A scripted failure is handled before anything is recorded, so it leaves no arming behind and
    // the loop untouched.
    if (g_platform.fail_set_timers > 0) {
        g_platform.fail_set_timers--;
        errno = ENOMEM;
        return -1;
    }
    FZ_CHECK(evlib::from_context(ctx) == g_platform.loop, "evSetTimer on an unknown context");
    // Stored before the timer is set, because the loop is given the entry's address as the
    // argument for fire().
    fz::g_armings.push_back({func, uap});
    evlib::SetTimerResult armed = evlib::set_timer(ctx, fz::fire, &fz::g_armings.back(), due, inter);
    if (!armed) {
        errno = armed.error;
        return -1;
    }
    // The timer's sequence number travels in the opaque field; it is not a pointer and must not be
    // followed. Callers may pass a null id when they don't need it.
    if (id != nullptr) id->opaque = reinterpret_cast<void *>(static_cast<uintptr_t>(armed.id.seq));
    return 0;
}

// ---- routing-socket statistics library --------------------------------------

rtslib_handle *rtslib_open(int) { return nullptr; }

int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int, rtslib_iflsm_reply_fn fn) {
    FZ_CHECK(h != nullptr && fn != nullptr, "kernel registration without a handle or handler");
    return 0;
}

int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int, rtslib_ifdsm_reply_fn fn) {
    FZ_CHECK(h != nullptr && fn != nullptr, "kernel registration without a handle or handler");
    return 0;
}

int __rtslib_iflsm_get_by_index(rtslib_handle *, uint32_t *idx, uint8_t, uint8_t req,
                                rts_iflsm **out) {
    FZ_CHECK(idx != nullptr && out != nullptr && req == tarvo::kReqCode, "bad synchronous fetch");
    // judge_request() compares this count before and after a call to tell a request answered on
    // the spot from one that was queued.
    g_platform.sync_fetches++;
    const int32_t rc = fz::pop(g_platform.sync_answers, 0);
    if (rc == 0) *out = nullptr;  // the requester's record; none is needed here
    return rc;
}

int rtslib_ifdsm_get_by_index(rtslib_handle *, uint32_t, uint8_t, uint8_t req, rts_ifdsm **out) {
    FZ_CHECK(out != nullptr && req == tarvo::kReqCode, "bad synchronous fetch");
    g_platform.sync_fetches++;
    const int32_t rc = fz::pop(g_platform.sync_answers, 0);
    if (rc == 0) *out = nullptr;
    return rc;
}

int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *,
                                           uint8_t, uint8_t req, uint32_t elm_tag) {
    FZ_CHECK(h != nullptr && idx != nullptr && req == tarvo::kReqCode && elm_tag != 0,
             "bad kernel request");
    g_platform.async_sends++;
    // Remembered so that the harness learns which tag the library chose and can later build a
    // reply that carries it. The tag may not be 0, which the model treats as matching no request.
    g_platform.last_sent_tag = elm_tag;
    return fz::pop(g_platform.async_answers, 0);
}

int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t, uint32_t, const char *,
                                           uint8_t, uint8_t req, uint32_t elm_tag) {
    FZ_CHECK(h != nullptr && req == tarvo::kReqCode && elm_tag != 0, "bad kernel request");
    g_platform.async_sends++;
    g_platform.last_sent_tag = elm_tag;
    return fz::pop(g_platform.async_answers, 0);
}

void rtslib_msg_free(rtslib_handle *h, void *msg) {
    FZ_CHECK(h != nullptr, "rtslib_msg_free without a handle");
    auto it = g_platform.messages.find(msg);
    FZ_CHECK(it != g_platform.messages.end(), "rtslib_msg_free of an unknown message");
    // Only counted. The memory stays with the harness, which checks the count and then deletes the
    // message itself, so a second free is seen as a count of 2 instead of corrupting the heap.
    it->second++;
}

// ---- forwarding-engine statistics library ------------------------------------

libstats_session *libstats_create(libstats_session_cfg *cfg) {
    FZ_CHECK(cfg != nullptr, "libstats_create without a configuration");
    return nullptr;
}

int libstats_connect(libstats_session *) { return 0; }

int libstats_disconnect(libstats_session *) { return 0; }

int libstats_rtslib_async_iflsm_get_by_index(libstats_session *, uint32_t, uint32_t *idx, uint8_t,
                                             uint8_t req, int zero, uint32_t elm_tag) {
    FZ_CHECK(idx != nullptr && req == tarvo::kReqCode && zero == 0 && elm_tag != 0,
             "bad forwarding-engine request");
    g_platform.async_sends++;
    g_platform.last_sent_tag = elm_tag;
    return fz::pop(g_platform.async_answers, 0);
}

int libstats_rtslib_async_iflsm_get_by_index_subtype(libstats_session *, uint32_t, uint32_t *idx,
                                                     uint8_t, uint8_t req, uint32_t elm_tag,
                                                     uint8_t) {
    FZ_CHECK(idx != nullptr && req == tarvo::kReqCode && elm_tag != 0,
             "bad forwarding-engine request");
    g_platform.async_sends++;
    g_platform.last_sent_tag = elm_tag;
    return fz::pop(g_platform.async_answers, 0);
}

int libstats_async_iflsetsm_get_by_index(libstats_session *, uint32_t, uint32_t elm_tag,
                                         uint32_t *idx, int zero, uint32_t, uint8_t,
                                         uint8_t req) {
    FZ_CHECK(idx != nullptr && req == tarvo::kReqCode && zero == 0 && elm_tag != 0,
             "bad forwarding-engine request");
    g_platform.async_sends++;
    g_platform.last_sent_tag = elm_tag;
    return fz::pop(g_platform.async_answers, 0);
}

}  // extern "C"

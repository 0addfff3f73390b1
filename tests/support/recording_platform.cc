// Recording doubles of the host daemon's services, tracing and logging.

#include "recording_platform.h"
#include "library_state.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rec {

namespace {

// Holds the one Platform that both sides of a test share: the C functions the library calls write
// their journal lines, traces and live blocks into it and take their scripted results from it,
// while the rec helpers let a test set those scripts and read back what happened. reset() has to
// run before each case, because it creates the virtual loop that the timer functions work on and
// sets up the key tree. After the case, PlatformTest::TearDown judges the allocator counts
// gathered here.
Platform g_platform;

// Only the address of this object matters: it is a non-null handle that the trace calls compare
// against, and nothing reads through it.
struct trace_file_tag {};
trace_file_tag g_trace_file;

__attribute__((format(printf, 1, 0))) std::string vfmt(const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    // The first pass only measures. It works on a copy because vsnprintf uses up its va_list and
    // the second pass needs ap unread. A negative result, a format error, is treated as length 0.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, ap);
    return out;
}

}  // namespace

Platform &platform() { return g_platform; }

void reset() {
    // Blocks a failed test left behind are freed while the table still lists them; the assignment
    // of a new Platform below drops both the table and the loop pointer.
    for (auto &[block, size] : g_platform.live) std::free(block);
    if (g_platform.loop != nullptr) evlib::destroy(g_platform.loop);
    g_platform = Platform{};
    // The event clock starts at 500 s and moves on only through advance_ev, so due times in the
    // journal are the same on every run.
    g_platform.loop = evlib::create_virtual(timespec{500, 0});
    evlib::make_current(g_platform.loop);
    reset_library_state();
    null_ifl_idx = 0;
    // This comes after reset_library_state(), so that the tree is set up on cleared state and not
    // wiped again.
    if (tq_tree_init() == nullptr) ADD_FAILURE() << "key tree set-up failed";
}

void note(const std::string &line) { g_platform.journal.push_back(line); }

std::vector<std::string> traces_at(uint32_t flag) {
    std::vector<std::string> out;
    for (const auto &t : g_platform.traces)
        if (t.flag == flag) out.push_back(t.text);
    return out;
}

std::vector<std::string> journal_matching(const std::string &prefix) {
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start of the line. "validate" also selects the
    // "validate_ifds(" lines; "validate(" does not.
    for (const auto &line : g_platform.journal)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

asq_elm *new_elm() {
    // Taken through lmld_malloc so that the element is counted as live and can be given back with
    // lmld_free. The call leaves its own line in the journal.
    auto *elm = static_cast<asq_elm *>(lmld_malloc(2, 0, 1, sizeof(asq_elm), __FILE__, __LINE__));
    std::memset(elm, 0, sizeof *elm);
    return elm;
}

// With {5, 0} scripted for a name, the calls give 5, then 0, then 0 for good. Looking up with find
// keeps unscripted names out of the map.
int answer(const std::string &fn) {
    auto it = g_platform.answers.find(fn);
    if (it == g_platform.answers.end() || it->second.empty()) return 0;
    int a = it->second.front();
    it->second.pop_front();
    return a;
}

// Nanoseconds are padded to nine digits, so {5, 500} reads "5.000000500".
std::string ts(timespec t) { return fmt("%ld.%09ld", static_cast<long>(t.tv_sec), t.tv_nsec); }

void advance_ev(time_t sec) { evlib::advance(g_platform.loop, timespec{sec, 0}); }

std::vector<asq_elm *> queued_elements() {
    std::vector<asq_elm *> out;
    for (asq_elm *e = asq_first(); e != nullptr; e = asq_next(e)) out.push_back(e);
    return out;
}

void free_queued_elements() {
    // The loop runs over a copied list, since asq_next could not step on from an element that has
    // been removed and freed.
    for (asq_elm *e : queued_elements()) {
        asq_remove(e);
        lmld_free(e, 1);
    }
}

size_t live_blocks() { return g_platform.live.size(); }

std::string ptr(const void *p) { return fmt("%p", p); }

std::string fmt(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string out = vfmt(format, ap);
    va_end(ap);
    return out;
}

namespace cb {

// The callbacks below build their text here, so a test can call the same function for the line it
// expects and need not repeat the format.
std::string line(const char *name, uint32_t idx, unsigned who, unsigned req, const void *elm,
                 const void *reply) {
    return fmt("%s(%u, %u, %u, %p, %p)", name, idx, who, req, elm, reply);
}

int32_t stats(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    note(line("stats_cb", *idx, who, req, elm, reply));
    return 0;
}

int32_t stats2(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    note(line("stats2_cb", *idx, who, req, elm, reply));
    return 0;
}

int32_t ifd_stats(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    note(line("ifd_stats_cb", idx, who, req, elm, reply));
    return 0;
}

// The result is the scripted validate_answer, 1 unless the test changes it. The index is read
// through idx, which must not be null.
int32_t validate(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    note(line("validate", *idx, who, req, elm, reply));
    return g_platform.validate_answer;
}

int32_t validate_ifds(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    note(line("validate_ifds", idx, who, req, elm, reply));
    return g_platform.validate_ifds_answer;
}

void timeout(evContext, void *elm, struct timespec due, struct timespec inter) {
    note("timeout(" + ptr(elm) + ", " + ts(due) + ", " + ts(inter) + ")");
}

}  // namespace cb

void PlatformTest::TearDown() {
    // The fixture's own blocks must be freed before this runs, which is why QueueTest empties the
    // queue first.
    EXPECT_EQ(g_platform.bad_frees, 0) << "a block was freed twice or never allocated";
    EXPECT_EQ(g_platform.live.size(), 0u) << "blocks still live at the end of the test";
}

}  // namespace rec

using rec::g_platform;

extern "C" {

// ---- tracing and logging --------------------------------------------------

trace_file *ppt_get_trace_file(void) {
    return reinterpret_cast<trace_file *>(&rec::g_trace_file);
}

void daemon_trace(trace_file *tf, uint32_t flag, int zero, const char *format, ...) {
    EXPECT_EQ(tf, ppt_get_trace_file());
    EXPECT_EQ(zero, 0);
    va_list ap;
    va_start(ap, format);
    std::string text = rec::vfmt(format, ap);
    va_end(ap);
    // Kept twice: traces allows a check by flag, while the journal line, such as "T4 text" for
    // flag 4, shows the order among other calls.
    g_platform.traces.push_back({flag, text});
    g_platform.journal.push_back(rec::fmt("T%u %s", flag, text.c_str()));
}

int daemon_trace_flag_is_set(trace_file *tf, uint32_t flag) {
    EXPECT_EQ(tf, ppt_get_trace_file());
    g_platform.journal.push_back(rec::fmt("daemon_trace_flag_is_set(%u)", flag));
    return g_platform.flags_on.count(flag) ? 1 : 0;
}

void logging(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = rec::vfmt(format, ap);
    va_end(ap);
    // The empty tag marks an entry that came from logging() and not from logging_event().
    g_platform.logs.push_back({priority, "", text});
    g_platform.journal.push_back(rec::fmt("L%d %s", priority, text.c_str()));
}

void logging_event(int priority, const char *tag, int zero, const char *format, ...) {
    EXPECT_EQ(zero, 0);
    va_list ap;
    va_start(ap, format);
    std::string text = rec::vfmt(format, ap);
    va_end(ap);
    g_platform.logs.push_back({priority, tag, text});
    g_platform.journal.push_back(rec::fmt("E%d %s %s", priority, tag, text.c_str()));
}

// ---- host daemon services -------------------------------------------------

snmp_timeval min_wait_time = {0, 500000};
// reset() leaves both wait limits alone, so a test that changes one has to put it back.
snmp_timeval max_wait_time = {5, 0};
uint32_t null_ifl_idx = 0;

snmp_timeval snmp_system_time_up(void) {
    // The caller gets the time before the step is added. From 1000.000000 with a step of 600000,
    // the answers are 1000.000000, 1000.600000 and 1001.200000, the last after a carry into the
    // seconds.
    snmp_timeval now = g_platform.uptime;
    g_platform.uptime.tv_usec += g_platform.uptime_step_usec;
    while (g_platform.uptime.tv_usec >= 1000000) {
        g_platform.uptime.tv_usec -= 1000000;
        g_platform.uptime.tv_sec++;
    }
    return now;
}

int snmp_save_stats(uint32_t stats_kind, int32_t *ifIndex, snmp_timeval *start,
                    snmp_timeval *now) {
    g_platform.journal.push_back(rec::fmt("snmp_save_stats(%u, %d, %d.%06d, %d.%06d)", stats_kind,
                                          *ifIndex, start->tv_sec, start->tv_usec, now->tv_sec,
                                          now->tv_usec));
    return 0;
}

int snmpEntry_continue_oev(void *oevs, void *elm) {
    g_platform.journal.push_back("snmpEntry_continue_oev(" + rec::ptr(oevs) + ", " +
                                 rec::ptr(elm) + ")");
    return 0;
}

int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff) {
    diff->tv_sec = now->tv_sec - start->tv_sec;
    diff->tv_usec = now->tv_usec - start->tv_usec;
    // Borrow a second when the microseconds go negative: from 10.900000 to 12.100000 gives 2 s and
    // -800000 us, which becomes 1.200000. The difference is real, but the verdict returned is
    // scripted and does not depend on it.
    if (diff->tv_usec < 0) {
        diff->tv_usec += 1000000;
        diff->tv_sec -= 1;
    }
    g_platform.journal.push_back(rec::fmt("wait_too_long(%d.%06d, %d.%06d)", start->tv_sec,
                                          start->tv_usec, now->tv_sec, now->tv_usec));
    return g_platform.wait_too_long_answer;
}

int is_full_iflstats_supported(void) {
    g_platform.journal.push_back("is_full_iflstats_supported()");
    return g_platform.full_iflstats;
}

void *lmld_malloc(int kind, int zero, int one, size_t size, const char *file, int line) {
    // Journaled before the scripted failure, so a refused request shows up too. File and line are
    // stored apart, which keeps journal lines independent of where the caller stands in its
    // source.
    g_platform.journal.push_back(rec::fmt("lmld_malloc(%d, %d, %d, %zu)", kind, zero, one, size));
    g_platform.last_malloc_file = file != nullptr ? file : "";
    g_platform.last_malloc_line = line;
    if (g_platform.fail_mallocs > 0) {
        g_platform.fail_mallocs--;
        return nullptr;
    }
    void *block = std::malloc(size);
    g_platform.live[block] = size;
    return block;
}

void lmld_free(void *block, int how) {
    g_platform.journal.push_back("lmld_free(" + rec::ptr(block) + ", " + std::to_string(how) + ")");
    auto it = g_platform.live.find(block);
    // An unknown block, null included, is counted but never handed to std::free, so the test can
    // run on and report it in TearDown.
    if (it == g_platform.live.end()) {
        g_platform.bad_frees++;
        return;
    }
    g_platform.live.erase(it);
    g_platform.frees++;
    std::free(block);
}

}  // extern "C"

// ---- event library ----------------------------------------------------------

extern "C" {

struct timespec evNowTime(void) {
    return evlib::now(g_platform.loop);
}

struct timespec evConsTime(time_t sec, long nsec) {
    return evlib::cons_time(sec, nsec);
}

struct timespec evAddTime(struct timespec a, struct timespec b) {
    return evlib::add_time(a, b);
}

int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id) {
    g_platform.journal.push_back("evSetTimer(" + rec::ptr(ctx.opaque) + ", " +
                                 rec::ptr(reinterpret_cast<void *>(func)) + ", " + rec::ptr(uap) +
                                 ", " + rec::ts(due) + ", " + rec::ts(inter) + ")");
    // A scripted failure is used up here before anything is armed. The call is already in the
    // journal, and id is left unwritten, as on a refusal by the loop.
    if (g_platform.fail_set_timers > 0) {
        g_platform.fail_set_timers--;
        errno = g_platform.set_timer_errno;
        return -1;
    }
    // Armed on the loop the context names; an unknown context is refused.
    evlib::SetTimerResult armed = evlib::set_timer(ctx, func, uap, due, inter);
    if (!armed) {
        errno = armed.error;
        return -1;
    }
    // The timer's sequence number is carried in the opaque pointer; it is not an address to read
    // through. A caller that passes a null id still gets its timer.
    if (id != nullptr) id->opaque = reinterpret_cast<void *>(static_cast<uintptr_t>(armed.id.seq));
    return 0;
}

}  // extern "C"

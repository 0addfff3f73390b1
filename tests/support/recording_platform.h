// The recording test platform: doubles of everything libtarvo calls outside
// itself. Each call is recorded in order in one journal, answers are scripted
// per test, and the allocator counts live blocks so a test can assert that
// nothing leaked or was freed twice. One fixture shared by every suite.
#ifndef TARVO_TESTS_RECORDING_PLATFORM_H
#define TARVO_TESTS_RECORDING_PLATFORM_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_stats.h"
#include "evloop.h"
#include "internal.h"

// The death-test style of the suites: "threadsafe" runs the child by
// executing the test binary again, which a cross build's binary, run through
// an emulator or another loader, cannot do; there the child is a plain fork.
#ifdef TARVO_TEST_EMULATED
#define TARVO_DEATH_TEST_STYLE "fast"
#else
#define TARVO_DEATH_TEST_STYLE "threadsafe"
#endif

namespace rec {

struct TraceLine {
    uint32_t flag;
    std::string text;
    bool operator==(const TraceLine &) const = default;
};

struct LogLine {
    int priority;
    std::string tag;  // empty for logging()
    std::string text;
    bool operator==(const LogLine &) const = default;
};

struct Platform {
    // Everything, in call order: "T<flag> <text>" for traces, "L<prio> <text>"
    // for logging, "E<prio> <tag> <text>" for logging_event, "name(args)" for
    // other platform calls and whatever a test notes itself.
    std::vector<std::string> journal;
    std::vector<TraceLine> traces;
    std::vector<LogLine> logs;

    // Trace flags daemon_trace_flag_is_set answers nonzero for.
    std::set<uint32_t> flags_on;

    // Allocator.
    std::map<void *, size_t> live;
    int frees = 0;
    int bad_frees = 0;     // lmld_free of a block that is not live
    int fail_mallocs = 0;  // the next N lmld_malloc calls return null
    std::string last_malloc_file;
    int last_malloc_line = 0;

    // Event library: a virtual loop whose clock the tests advance; the
    // next fail_set_timers evSetTimer calls fail with set_timer_errno.
    evlib::Loop *loop = nullptr;
    int fail_set_timers = 0;
    int set_timer_errno = 0;

    // Statistics sources: scripted answers per function name (0 when none is
    // left), records stored by the synchronous fetches on answer 0, and what
    // the session and handle calls return.
    std::map<std::string, std::deque<int>> answers;
    rts_iflsm *ifl_fetch_record = nullptr;
    rts_ifdsm *ifd_fetch_record = nullptr;
    libstats_session *create_answer = nullptr;
    rtslib_handle *open_answer = nullptr;
    libstats_session_cfg last_cfg{};
    libstats_session *created_session = nullptr;  // the session libstats_create made

    // Host services.
    snmp_timeval uptime{1000, 0};  // what snmp_system_time_up answers
    int32_t uptime_step_usec = 0;  // added to uptime after each answer
    int full_iflstats = 0;         // is_full_iflstats_supported
    int wait_too_long_answer = 0;  // wait_too_long's result

    // What the recording validation hooks answer.
    int32_t validate_answer = 1;
    int32_t validate_ifds_answer = 1;
};

Platform &platform();

// Clears the journal and every script, empties the library's queue state and
// settings, and sets up its key tree.
void reset();

// Appends a test's own line to the journal.
void note(const std::string &line);

// The trace lines of one flag, in order.
std::vector<std::string> traces_at(uint32_t flag);

// The journal lines that start with prefix, in order.
std::vector<std::string> journal_matching(const std::string &prefix);

// A new element from the recording allocator, zeroed.
asq_elm *new_elm();

// Pops the scripted answer of a statistics-source function (0 when none).
int answer(const std::string &fn);

// The event library's clock, as "sec.nsec".
std::string ts(timespec t);

// Advances the virtual event clock by sec seconds, running due timers.
void advance_ev(time_t sec);

// The queued elements, in key order.
std::vector<asq_elm *> queued_elements();

// Takes every queued element out of the queue and frees it.
void free_queued_elements();

// Number of live allocator blocks.
size_t live_blocks();

// Text of a pointer as %p prints it.
std::string ptr(const void *p);

// printf into a std::string.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Recording element callbacks and hooks: each notes its call in the journal
// as "name(index, who, request code, element, reply)" and does nothing else.
namespace cb {
int32_t stats(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply);
int32_t stats2(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply);
int32_t ifd_stats(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply);
int32_t validate(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply);
int32_t validate_ifds(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply);
// A timeout function that notes "timeout(element, due, interval)" and keeps
// the element.
void timeout(evContext ctx, void *elm, struct timespec due, struct timespec inter);
// The journal lines the callbacks above write.
std::string line(const char *name, uint32_t idx, unsigned who, unsigned req, const void *elm,
                 const void *reply = nullptr);
}  // namespace cb

// Base fixture: resets the platform before each test and, after it, checks
// that every block is freed and none twice.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override;
    Platform &p = platform();
};

}  // namespace rec

#endif

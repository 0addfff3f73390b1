// The recording test platform: doubles of everything libtarvo calls outside
// itself. Each call is recorded in order in one journal, answers are scripted
// per test, and the allocator counts live blocks so a test can assert that
// nothing leaked or was freed twice. One fixture shared by every suite.
#ifndef TARVO_TESTS_RECORDING_PLATFORM_H
#define TARVO_TESTS_RECORDING_PLATFORM_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_stats.h"
#include "internal.h"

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
    int bad_frees = 0;       // lmld_free of a block that is not live
    int fail_mallocs = 0;    // the next N lmld_malloc calls return null
    std::string last_malloc_file;
    int last_malloc_line = 0;

    // Host services.
    snmp_timeval uptime{1000, 0};  // what snmp_system_time_up answers
    int full_iflstats = 0;         // is_full_iflstats_supported
    int wait_too_long_answer = 0;  // wait_too_long's result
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

// Number of live allocator blocks.
size_t live_blocks();

// Text of a pointer as %p prints it.
std::string ptr(const void *p);

// printf into a std::string.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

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

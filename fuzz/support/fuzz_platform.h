// The fuzzing platform: doubles of everything libtarvo calls outside itself,
// driven by the fuzz input instead of a test script, and strict: a call the
// real piece would refuse (an unknown block freed, a message freed twice, an
// unknown event context) stops the run with a report.
//
// The allocator never hands a freed block out again within one input: it
// poisons the block (AddressSanitizer then reports any touch) and keeps it in
// quarantine until the next reset.
#ifndef TARVO_FUZZ_PLATFORM_H
#define TARVO_FUZZ_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "async_stats.h"
#include "evloop.h"
#include "internal.h"

namespace fz {

// Stops the run: a platform contract or a model invariant was broken.
[[noreturn]] void fail(const char *what, ...) __attribute__((format(printf, 1, 2)));

#define FZ_CHECK(cond, ...)                  \
    do {                                     \
        if (!(cond)) ::fz::fail(__VA_ARGS__); \
    } while (0)

// Reads the fuzz input front to back; past its end every read gives 0.
struct Bytes {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    bool bit() { return (u8() & 1) != 0; }
};

// What the platform tells the harness, as it happens.
struct Observer {
    std::function<void(asq_elm *)> on_free;               // lmld_free of a live block
    std::function<void(void *oevs, void *elm)> on_resume;  // snmpEntry_continue_oev
    std::function<void()> on_sweep_start;                  // the sweep timer fired
    std::function<void()> on_sweep_end;
};

struct Platform {
    Observer obs;

    // Answers the statistics sources give, front first; 0 when none is left.
    std::deque<int32_t> async_answers;  // the asynchronous sends
    std::deque<int32_t> sync_answers;   // the synchronous fetches
    int sync_fetches = 0;               // synchronous fetches made
    int async_sends = 0;                // asynchronous sends made
    uint32_t last_sent_tag = 0;         // the tag the last send carried

    // What the validation hooks answer, front first; 1 when none is left.
    std::deque<int32_t> validate_answers;

    // Host services.
    snmp_timeval uptime{1000, 0};
    int full_iflstats = 0;
    int wait_too_long_answer = 0;
    bool trace_request_flag = false;
    int fail_set_timers = 0;  // the next N evSetTimer calls fail

    // Kernel messages handed to a reply handler: each must be freed once.
    std::map<const void *, int> messages;  // message -> times freed

    // Allocator.
    std::map<void *, size_t> live;
    std::vector<std::pair<void *, size_t>> quarantine;

    evlib::Loop *loop = nullptr;
    bool in_sweep = false;
};

Platform &platform();

// Frees what the last input left (queue, blocks, loop), clears the library's
// state and settings and sets up a fresh key tree and event loop.
void reset();

// The event context of the platform's loop.
evContext context();

// A zeroed block of size bytes from the daemon's allocator.
asq_elm *alloc_elm(size_t size = sizeof(asq_elm));

// Frees a block the requester still owns.
void free_elm(asq_elm *elm);

// True when block is live (allocated and not yet freed).
bool is_live(const void *block);

// Moves the event clock on by sec seconds, running the sweep when it falls due.
void advance_ev(uint32_t sec);

// Registers a kernel message about to be handed to a reply handler, and
// checks afterwards that the handler freed it exactly once.
void expect_message(const void *msg);
void check_message_freed(const void *msg);

}  // namespace fz

#endif

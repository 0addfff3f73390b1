// tarvo-sim: the outcome model. It keeps a queue of its own, built only from
// what the host sees (the requests it issues, what the sources were asked and
// answered, the replies handed over, the sweeps, take-downs, moves, clears,
// the switches and the validation hook's answers), and from the library's
// behaviour as a caller sees it decides for every request how it must end:
// its road, the reply or sweep or call that ends it, every callback it gets
// with its record and requester, what is recorded for it, and whether it is
// resumed. The stand-ins and the daemon's callbacks write what they saw into
// a second log per request, checked against the first as it is written (what
// both sides wrote alike is kept once); at the end of each library activity a
// difference fails a named check that prints both logs.
//
// Nothing here calls the library or reads a field the library wrote.
//
// Tokens of a request's log, in the order they happen:
//   K P      a fetch sent to the kernel, to PFED     Y   a synchronous fetch
//   rcN      answered at once with result N (a queued request writes no token)
//   v        snmp_save_stats                           sS/W statistics callback, record serial S, who W
//   n/W      statistics callback without a record      r   resumed
//   l        possible-leak event
//   mI       moved on to interface I (a copy)          u   updated in place
//   |R#S |X#N |D#N |C  ended by reply serial S, sweep N, take-down N, the drain's clear
//   [call(I, who W, req Q) idx ifIndex state start stats_flag]
//            a call into the host's callbacks or hooks: every argument, and
//            the element's fields at the call (not for a request answered at once)
// The logs are kept as byte codes and rendered to this text only when they differ.
#ifndef TARVO_SIM_OUTCOME_H
#define TARVO_SIM_OUTCOME_H

#include <cstdint>
#include <string>
#include <vector>

#include "async_stats.h"
#include "world.h"

namespace sim::outcome {

inline constexpr uint32_t kNoRequest = UINT32_MAX;

void init();
// The request being issued (the sender of what a source is asked now), or kNoRequest.
uint32_t issuing();

// The element's timeout function: the library's default one (which the
// library recognises by its identity), ignore_timeout_cb_fn, or the daemon's
// own, which sees its arguments and ends the request as the default does.
enum class Timeout : uint8_t { Default,
                               Ignore,
                               Host };

// What the daemon hands the library with a request, before the call.
struct IssueFacts {
    Kind kind;
    bool second_form;  // rtslib_async_stats_2
    bool invalid;      // an index the library refuses
    Timeout timeout;
};
void issue_begin(uint32_t req, const IssueFacts &f);
// After the call: its result, and whether the element was left queued.
void issue_end(uint32_t req, int32_t rc, bool queued);
// The host could not allocate the request's element: no library call.
void not_issued(uint32_t req);

// What the sources were asked during the request being issued, and answered.
void source_sent(bool kernel, uint32_t idx, uint8_t who, int32_t code);
void source_sync(uint32_t idx, uint8_t who, int32_t rc, uint32_t serial);

// The forms a reply can take when it reaches the library.
enum class Fate : uint8_t { Normal,
                            Substitute,  // PFED without a record
                            KernelNull,  // the kernel's null message
                            NoCredits,
                            ErrId };
// A reply: its serial, the group it answers, the request whose fetch it
// answers, its record's who, its form and whether it is a second answer.
void reply_begin(uint32_t serial, uint64_t group, uint32_t sender, uint8_t who, Fate fate, bool duplicate,
                 bool iflset);
void reply_end();

// A walker moves the others of its group on (async_stats_pending_queue_update).
void update_begin(uint32_t served, uint32_t new_req, bool new_queued, uint32_t next_iface, bool allow);

// A sweep, with the due time and interval the event library handed it.
void sweep_begin(uint32_t number, int64_t due_ns, int64_t interval_ns);
void sweep_end();
void takedown_begin(uint32_t ref, unsigned prefix_bits);
void takedown_end();
void clear_begin();
void clear_end();
void switches(bool pending_cb, bool cleanup);

// What the host saw for request req.
void seen(uint32_t req, char token);  // a token of one letter
void seen_moved(uint32_t req, uint32_t iface);
// Every argument of a call the library makes into the host's callbacks and
// hooks, and the element's fields at that moment.
struct CallArgs {
    char slot;  // s stats_cb, S ifd_stats_cb, c complete_fn, C ifd_complete_fn, h validate_cb_fn, H validate_ifds_cb_fn
    uint8_t who, code;
    uint32_t index;  // as handed over: the pointed-to 32-bit copy, or the value
    bool fields;     // the element's fields below count (not for a request answered at once)
    uint32_t idx;
    int32_t ifindex, state;
    snmp_timeval start;
    uint8_t stats_flag;
};
// What a host callback of slot was handed for request req.
CallArgs args_seen(char slot, uint8_t who, uint8_t code, uint32_t index, const asq_elm *elm, uint32_t req);
void seen_stats(uint32_t req, bool has_record, uint64_t serial, const CallArgs &a);
void seen_call(uint32_t req, const CallArgs &a);
void seen_end(uint32_t req);
// snmp_save_stats for request req's element: its arguments.
void seen_save(uint32_t req, uint32_t kind, int32_t ifindex, snmp_timeval start, snmp_timeval now);
// A possible-leak report for request req: the index and ifIndex it names.
void seen_leak(uint32_t req, uint32_t idx, uint32_t ifindex);
// The daemon's own timeout function was called: its context (the daemon's
// own or another), its due time and interval.
void seen_timeout(uint32_t req, bool own_context, int64_t due_ns, int64_t interval_ns);

// The fault dice that the model must be able to foresee: the validation
// hook's stale answer and a collector keeping MIB_STATS_COLLECT, each drawn
// from the request and the activity it happens in.
bool stale_answer(uint32_t req);
bool collect_kept(uint32_t req);

// At the end of the run: compares what is left, decides the coverage check.
void at_end(bool coverage_required);

// The coverage table: each behaviour and how often the run reached it.
struct CoverageRow {
    const char *what;
    uint64_t count;
    bool required;
};
std::vector<CoverageRow> coverage();

}  // namespace sim::outcome

#endif

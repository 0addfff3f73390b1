// tarvo-sim: the end checks (see checks.h). Each request's record, kept by
// the stand-ins and the model during the run, is read once at the end.
#include "checks.h"

#include <sys/resource.h>

#include <cinttypes>
#include <string>

#include "model.h"
#include "world.h"
#include "sources.h"
#include "workload.h"

namespace sim {

namespace {

// Caps only the ids kept for the report. The possible_leaks counter goes on past it, so the
// comparison with the model's prediction still uses the full number.
constexpr size_t kLeakIdsListed = 10;

std::string num(uint64_t v) { return std::to_string(v); }

// The checks of each request's own record: freed once, resumed once unless
// collection kept it, leak events where they are due.
void request_checks(Summary &s) {
    using namespace model;
    const World &w = world();
    const Stats &st = w.st;
    // The bound is the number of requests issued, not the size of req, so a slot beyond it is
    // never judged as an element that was not freed.
    for (uint64_t id = 0; id < st.issued; ++id) {
        const Request &r = w.req[size_t(id)];
        const auto rid = uint32_t(id);
        // No element ever existed for such a request, so the one thing to check is that no free
        // was booked to it. Without the early continue it would be reported below as never freed.
        if (r.road == kRoadAllocFailed) {
            if (r.frees != 0) {
                s.freed_twice++;
                fail(kFreed, rid, "its allocation failed, and a block was freed for it");
            }
            continue;
        }
        // lmld_free books a free as replaced when the request already stands on another element,
        // and as an ordinary free otherwise. A request moved 3 times therefore needs
        // replaced_frees of 3 and, for its last element, frees of 1.
        if (r.replaced_frees != r.moves) {
            s.replaced_unfreed++;
            fail(kFreed, rid, "moved %u times, %u old records freed", r.moves, r.replaced_frees);
        }
        if (r.frees == 0) {
            s.not_freed++;
            fail(kFreed, rid, "its element was never freed");
        }
        if (r.frees > 1) {
            s.freed_twice++;
            fail(kFreed, rid, "its element was freed %u times", r.frees);
        }
        // These tallies come before the queued test, so they also take in requests that were
        // answered at once.
        if (r.end == End::Cleared) s.cleared++;
        if (r.end == End::Timeout) s.expired++;
        if (r.end == End::Reply) s.by_reply++;
        if (r.leak_logged) s.leak_logged++;
        if (!r.queued) {
            if (r.resumes != 0) {
                s.direct_resumed++;
                fail(kOnce, rid, "answered at once, and resumed %u times", r.resumes);
            }
            continue;
        }
        // collect_at_end is the flag as lmld_free saw it in the element being freed. An event is
        // due only when expiry or clearing ended a request that was still collecting; the
        // comparison fails both a missing event and one that was not due.
        const bool expect_log = (r.end == End::Timeout || r.end == End::Cleared) && r.collect_at_end;
        if (r.leak_logged != expect_log)
            fail(kLeakEvents, rid, "%s with MIB_STATS_COLLECT %s, and %s leak event",
                 r.end == End::Timeout ? "expired" : r.end == End::Cleared ? "cleared"
                                                                           : "ended",
                 r.collect_at_end ? "set" : "clear", r.leak_logged ? "a" : "no");
        // Each queued request lands in at most one of these counters, and the order decides which:
        // two resumes with the flag set count as double_resumed, not as resumed_collecting. One
        // resume with the flag clear is the good case and matches no branch.
        if (r.resumes > 1) {
            s.double_resumed++;
            fail(kOnce, rid, "resumed %u times", r.resumes);
        } else if (r.resumes == 1 && r.collect_at_end) {
            s.resumed_collecting++;
            fail(kOnce, rid, "resumed with MIB_STATS_COLLECT set");
        } else if (r.resumes == 0 && r.collect_at_end) {
            // Not a failure by itself: a request kept by collection is expected to stay unresumed.
            // run_checks later holds the total against the model's prediction.
            s.possible_leaks++;
            if (s.leak_ids.size() < kLeakIdsListed) s.leak_ids.push_back(rid);
        } else if (r.resumes == 0) {
            s.unresumed++;
            fail(kOnce, rid, "never resumed (%s)", r.end == End::None ? "never ended" : "ended without a resume");
        }
    }
}

// The checks of the whole run: the predicted leaks, nothing left behind.
void run_checks(const RunResult &run, Summary &s) {
    using namespace model;
    const Stats &st = world().st;
    s.predicted_leaks = model::predicted_leaks();
    if (s.possible_leaks != s.predicted_leaks)
        fail(kCollect, kNoRequest, "%" PRIu64 " possible ASP leaks, %" PRIu64 " predicted", s.possible_leaks,
             s.predicted_leaks);
    // elm_live rises with each block handed out, including the library's copies, and falls with
    // each accepted free, so a lost block shows here even if no request's record points to it.
    if (st.elm_live != 0 || st.double_frees != 0 || st.foreign_frees != 0)
        fail(kFreed, kNoRequest, "%" PRIu64 " live blocks, %" PRIu64 " double frees, %" PRIu64 " foreign frees",
             st.elm_live, st.double_frees, st.foreign_frees);
    if (run.oevs_left != 0 || run.queue_left != 0)
        fail(kDrainEmpty, kNoRequest, "%" PRIu64 " elements met by for_matching_asq_elements_do, %" PRIu64 " by asq_get_oevs_match_count", run.queue_left, run.oevs_left);
    if (run.lib_timers_pending != 0)
        fail(kTimerIdle, kNoRequest, "%" PRIu64 " library timers armed", run.lib_timers_pending);
    if (st.msg_live != 0) fail(kMessages, kNoRequest, "%" PRIu64 " messages live", st.msg_live);
    if (st.violations != 0) fail(kPlatform, kNoRequest, "%" PRIu64 " misuses", st.violations);
}

// The details the report prints beside each passed check.
void details(const RunResult &run, const Summary &s) {
    using namespace model;
    const Stats &st = world().st;
    auto &res = mutable_results();
    std::string leaks = num(s.possible_leaks) + " possible ASP leaks (MIB_STATS_COLLECT left set";
    if (!s.leak_ids.empty()) {
        leaks += ": requests";
        for (uint32_t id : s.leak_ids) leaks += " #" + std::to_string(id);
        // With 12 possible leaks, ten ids are listed and the dots stand for the other two.
        if (s.possible_leaks > s.leak_ids.size()) leaks += " ...";
    }
    leaks += "; " + num(s.leak_logged) + " logged by the library at timeout)";
    res[kOnce].detail = num(s.unresumed) + " never resumed, " + num(s.double_resumed) + " resumed twice; " + leaks;
    res[kFreed].detail = num(st.elm_live) + " live blocks, " + num(st.double_frees) + " double frees, " +
                         num(st.foreign_frees) + " foreign frees, " + num(s.replaced_unfreed) +
                         " moved requests whose old record was kept";
    res[kCollect].detail = num(s.possible_leaks) + " possible ASP leaks, " + num(s.predicted_leaks) + " predicted";
    res[kLeakEvents].detail = num(s.leak_logged) + " leak events";
    // run_checks raises no failure for this check or for kTimerFailure; only their figures are
    // filled in here.
    res[kQueueWalk].detail = num(model::sweeps()) + " sweeps walked";
    res[kDrainEmpty].detail = num(run.queue_left) + " elements met by for_matching_asq_elements_do, " +
                              num(run.oevs_left) + " by asq_get_oevs_match_count";
    // async_timer_active is printed for information, while run_checks judges only the number of
    // armed timers.
    res[kTimerIdle].detail = num(run.lib_timers_pending) + " library timers armed, async_timer_active " +
                             num(run.timer_active);
    res[kMessages].detail = num(st.msg_live) + " messages live";
    res[kPlatform].detail = num(st.violations) + " misuses";
    res[kTimerFailure].detail = num(st.timer_failures) + " failed armings";
}

}  // namespace

Summary settle_end_checks(const RunResult &run) {
    Summary s;
    // Must come first: run_checks compares the possible_leaks counted here, and details prints the
    // counters both have filled.
    request_checks(s);
    run_checks(run, s);
    details(run, s);
    // Read after both rounds of checks, so that failures they raise come before the verdict is
    // taken.
    s.passed = model::passed();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in KiB and as the peak, not the current size: 51200 becomes 52428800
    // bytes. If getrusage fails, the zeroed struct yields 0.
    s.rss_bytes = double(ru.ru_maxrss) * 1024.0;
    return s;
}

}  // namespace sim

// tarvo-sim: the fault classes, their rates (default and --faults heavy) and
// their dice. The stand-ins ask roll() at each point where a class may
// strike; every roll draws from the run's one seeded generator, so one seed
// gives one run. Beside them, the faults of the simulated platform itself
// (--inject), which exist only to show each end check failing.
#include <cstring>
#include <string>

#include "world.h"

namespace sim {

const std::array<FaultInfo, kFaultCount> kFaults = {{
    {"slow", "the source answers after the 10-second expiry (10.5 to 25 s)", 0.001, 0.03},
    {"drop", "the source accepts a request and never answers", 0.001, 0.01},
    {"refuse", "the source refuses with a fallback code (-20001, -20000, 45)", 0.002, 0.03},
    {"error", "the source refuses with another code (5, 16, 35)", 0.001, 0.01},
    {"no_credits", "PFED answers out of transfer credits (context flag 0x08000000)", 0.001, 0.01},
    {"err_id", "PFED answers with a nonzero err_id", 0.002, 0.02},
    {"null_reply", "the answer carries no record (kernel: a null message)", 0.002, 0.01},
    {"duplicate", "the source answers twice, the second time up to 15 s late", 0.0005, 0.02},
    // Per arming attempt. The library then arms nothing while async_timer_active
    // stays set; the daemon clears it 5 virtual seconds after the failure's event,
    // so expiry comes back with the next request.
    {"timer_fail", "evSetTimer fails (the daemon clears async_timer_active 5 s after the event)", 0.0, 0.1},
    {"alloc_fail", "lmld_malloc fails for the host's own element", 0.0, 0.005},
    {"stale", "the host's validation hook calls an element stale", 0.002, 0.01},
    {"sync_error", "a synchronous fetch fails", 0.002, 0.02},
    {"collect_kept", "a collector's statistics callback leaves MIB_STATS_COLLECT set", 0.01, 0.2},
    // Late answers keep a group waiting for seconds, so that a walker served
    // late moves members that are old by then. Per block of 4 neighbouring
    // interfaces, not per event.
    {"late", "every fetch for one block of 4 neighbouring interfaces in RATE is answered late, before the 10-second expiry (5 to 9.5 s)", 0.03, 0.03},
}};

bool roll(Fault f) { return world().rng.chance(world().cfg.rate[f]); }

namespace {

struct InjectName {
    const char *name;
    Inject what;
};
// Each one is a deliberate fault of a stand-in, or a wrong event told to the
// model; sim/CMakeLists.txt runs each and expects the check it names to fail.
constexpr InjectName kInjects[] = {
    {"wrong-index", Inject::WrongIndex},                 // a kernel reply for a neighbouring interface
    {"wrong-counters", Inject::WrongCounters},           // a reply carrying another reply's counters
    {"clock-ahead", Inject::ClockAhead},                 // the up-time clock jumps 6 s ahead mid-run
    {"clock-behind", Inject::ClockBehind},               // the up-time clock falls 8 s behind mid-run
    {"lost-timer", Inject::LostTimer},                   // the event library drops a library timer unfired
    {"phantom-queued", Inject::PhantomQueued},           // the model is told a direct answer stayed queued
    {"collect-lost", Inject::CollectLost},               // a stand-in clears MIB_STATS_COLLECT behind the model's back
    {"double-resume", Inject::DoubleResume},             // the daemon resumes one request twice
    {"false-timer-failure", Inject::FalseTimerFailure},  // the model is told of a failed arming that succeeded
    {"freed-queued", Inject::FreedQueued},               // the model is told a queued element is being freed
    {"leak-lost", Inject::LeakLost},                     // the system log loses a leak event
    {"element-kept", Inject::ElementKept},               // the daemon never frees one element it kept
    {"message-kept", Inject::MessageKept},               // the daemon never frees one synchronous record
    {"late-request", Inject::LateRequest},               // a request queued after the drain
    {"stall", Inject::Stall},                            // sources and library timers go silent, the timers still count as armed
    {"endless-answers", Inject::EndlessAnswers},         // a source that never stops answering
    {"spin", Inject::Spin},                              // a host service that never returns
    {"crash", Inject::Crash},                            // a host service that crashes
    {"stale-lie", Inject::StaleLie},                     // the validation hook answers against its dice, once per activity kind
    {"sync-told-wrong", Inject::SyncToldWrong},          // the model is told a synchronous fetch failed that succeeded
    {"no-moves", Inject::NoMoves},                       // walkers never move the others on
    {"args-told-wrong", Inject::ArgsToldWrong},          // a completion function reports the element's state one off, once
    {"timeout-told-wrong", Inject::TimeoutToldWrong},    // the daemon's timeout function reports a due time 1 ns off, once
    {"clear-told-wrong", Inject::ClearToldWrong},        // the drain clears at once, and the daemon's timeout function reports an interval of 1 ns there, once
    {"end-told-early", Inject::EndToldEarly},            // the model is told a queued request ended at a reply that did not serve it
    {"save-told-wrong", Inject::SaveToldWrong},          // snmp_save_stats reports an ifIndex one off, once
    {"leak-told-wrong", Inject::LeakToldWrong},          // a leak event reports an index one off, once
    {"send-told-wrong", Inject::SendToldWrong},          // a source reports the who it was asked with one off, once
    {"state-changed", Inject::StateChanged},             // the daemon writes a queued element's state behind the model's back
    {"member-hidden", Inject::MemberHidden},             // the model is not told of one queued request
};

Inject g_inject = Inject::None;

}  // namespace

Inject inject() { return g_inject; }

bool inject_from_name(const std::string &name, Inject &out) {
    for (const InjectName &i : kInjects)
        if (name == i.name) {
            out = g_inject = i.what;
            return true;
        }
    return false;
}

const char *inject_names() {
    static std::string all;
    if (all.empty())
        for (const InjectName &i : kInjects) all += std::string(all.empty() ? "" : ", ") + i.name;
    return all.c_str();
}

}  // namespace sim

// tarvo-sim: a host daemon in one process that loads libtarvo.so.1, provides
// the whole platform from a simulated side and pushes a router's worth of
// SNMP statistics requests through the library. Options, then the run, then
// the report; the exit status is 1 when an end check fails.
#include <cstdlib>
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "report.h"
#include "sim.h"
#include "workload.h"

namespace sim {

const std::array<FaultInfo, kFaultCount> kFaults = {{
    {"slow", "the source answers after the 10-second expiry (10.5 to 25 s)", 0.001, 0.03},
    {"drop", "the source accepts a request and never answers", 0.0, 0.01},
    {"refuse", "the source refuses with a fallback code (-20001, -20000, 45)", 0.0, 0.03},
    {"error", "the source refuses with another code (5, 16, 35)", 0.0, 0.01},
    {"no_credits", "PFED answers out of transfer credits (context flag 0x08000000)", 0.0, 0.01},
    {"err_id", "PFED answers with a nonzero err_id", 0.0, 0.02},
    {"null_reply", "the answer carries no record (kernel: a null message)", 0.0, 0.01},
    {"duplicate", "the source answers twice, the second time up to 15 s late", 0.0005, 0.02},
    {"timer_fail", "evSetTimer fails (the library then arms nothing until a sweep)", 0.0, 0.25},
    {"alloc_fail", "lmld_malloc fails for the host's own element", 0.0, 0.005},
    {"stale", "the host's validation hook calls an element stale", 0.0002, 0.01},
    {"sync_error", "a synchronous fetch fails", 0.0, 0.02},
    {"collect_kept", "a collector's statistics callback leaves MIB_STATS_COLLECT set", 0.01, 0.2},
}};

} // namespace sim

namespace {

constexpr const char *kVersion = "1.0.0";

std::string rate_text(double r) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", r);
    return b;
}

uint32_t parse_flags(const std::string &list) {
    uint32_t mask = 0;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        const int flag = std::stoi(list.substr(pos, end - pos));
        if (flag < 0 || flag > 31) throw CLI::ValidationError("--trace-flags", "flags are 0 to 31");
        mask |= 1u << flag;
        pos = end + 1;
    }
    return mask;
}

sim::Switch parse_switch(const std::string &s, const char *name) {
    if (s == "on") return sim::Switch::On;
    if (s == "off") return sim::Switch::Off;
    if (s == "toggle") return sim::Switch::Toggle;
    throw CLI::ValidationError(name, "on, off or toggle");
}

} // namespace

// Past the options, an exception is a fault of the simulator: it ends the run
// with the runtime's message and a nonzero status.
int main(int argc, char **argv) {  // NOLINT(bugprone-exception-escape): as said above
    using namespace sim;
    Config &c = world().cfg;
    for (int f = 0; f < kFaultCount; ++f) c.rate[size_t(f)] = kFaults[size_t(f)].normal;

    std::string fault_help = "Fault classes (--fault NAME=RATE, RATE a probability per event):";
    for (const auto &f : kFaults)
        fault_help += std::string("\n  ") + f.name + "  " + f.what + " (default " + rate_text(f.normal) +
                      ", heavy " + rate_text(f.heavy) + ")";

    CLI::App app{"tarvo-sim: a simulated SNMP daemon driving libtarvo.so.1", "tarvo-sim"};
    app.footer(fault_help);
    app.set_version_flag("--version", std::string("tarvo-sim ") + kVersion);
    std::vector<std::string> faults;
    std::string heavy, trace_flags, pending_cb = "toggle", cleanup = "toggle";
    app.add_option("--seed", c.seed, "seed of the run; one seed gives one run")->capture_default_str();
    app.add_option("--requests", c.requests, "requests to push through the library")->capture_default_str();
    app.add_option("--fault", faults, "NAME=RATE, repeatable (names below)");
    app.add_option("--faults", heavy, "'heavy': every fault class at a high rate")->check(CLI::IsMember({"heavy"}));
    app.add_flag("--json", c.json, "print the report as one JSON object");
    app.add_flag("--realtime", c.realtime, "run the event loop on CLOCK_MONOTONIC instead of virtual time");
    app.add_option("--svg", c.svg, "draw queue depth and the latency distribution into FILE");
    app.add_option("--ifds", c.ifds, "physical interfaces (every eighth named ae...)")->capture_default_str()->check(CLI::Range(1u, 65535u));
    app.add_option("--ifls-per-ifd", c.ifls_per_ifd, "logical interfaces on each")->capture_default_str();
    app.add_option("--iflsets", c.iflsets, "interface sets")->capture_default_str();
    app.add_option("--managers", c.managers, "SNMP managers walking the tables")->capture_default_str();
    app.add_option("--collectors", c.collectors, "collectors setting MIB_STATS_COLLECT")->capture_default_str();
    app.add_option("--sync-pollers", c.sync_pollers, "requesters of identity 1 (synchronous)")->capture_default_str();
    app.add_option("--walk-rate", c.walk_rate, "requests per virtual second of one manager's walk")->capture_default_str();
    app.add_option("--poll-period", c.poll_period, "virtual seconds between walks")->capture_default_str();
    app.add_option("--latency-ms", c.latency_ms, "median PFED latency (kernel: half)")->capture_default_str();
    app.add_option("--latency-sigma", c.latency_sigma, "log-normal spread of the latency")->capture_default_str();
    app.add_option("--delete-rate", c.delete_rate, "interfaces taken down per virtual second")->capture_default_str();
    app.add_option("--kernel-ifl", [&c](const CLI::results_t &) { c.pfed_full = false; return true; },
                   "PFED serves no logical interfaces: they go to the kernel")->expected(0);
    app.add_option("--pending-stats-cb", pending_cb, "call_stats_cb_for_pend_asp_reqs: on, off, toggle")->capture_default_str();
    app.add_option("--cleanup-on-timeout", cleanup, "cleanup_pend_asp_reqs_on_timeout: on, off, toggle")->capture_default_str();
    app.add_option("--trace", c.trace_file, "write the library's trace lines to FILE");
    app.add_option("--trace-flags", trace_flags, "trace flags to turn on, e.g. 4,7 (default none)");
    app.add_option("--log", c.log_file, "write the system-log lines to FILE");
    try {
        app.parse(argc, argv);
        if (!heavy.empty())
            for (int f = 0; f < kFaultCount; ++f) c.rate[size_t(f)] = kFaults[size_t(f)].heavy;
        for (const std::string &given : faults) {
            const size_t eq = given.find('=');
            const std::string name = given.substr(0, eq);
            int found = -1;
            for (int f = 0; f < kFaultCount; ++f)
                if (name == kFaults[size_t(f)].name) found = f;
            if (found < 0 || eq == std::string::npos)
                throw CLI::ValidationError("--fault", "NAME=RATE with a name from --help: " + given);
            const std::string text = given.substr(eq + 1);
            char *end = nullptr;
            const double rate = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(rate >= 0 && rate <= 1))
                throw CLI::ValidationError("--fault", "a rate is a number from 0 to 1: " + given);
            c.rate[size_t(found)] = rate;
        }
        if (!trace_flags.empty()) c.trace_mask = parse_flags(trace_flags);
        c.pending_cb = parse_switch(pending_cb, "--pending-stats-cb");
        c.cleanup_on_timeout = parse_switch(cleanup, "--cleanup-on-timeout");
        if (c.requests == 0) throw CLI::ValidationError("--requests", "at least 1");
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarvo-sim: %s\n", e.what());
        return 2;
    }

    const auto t0 = std::chrono::steady_clock::now();
    RunResult run;
    run_workload(run);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return report(run, wall);
}

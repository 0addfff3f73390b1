// tarvo-sim: a host daemon in one process that loads libtarvo.so.1, provides
// the whole platform from a simulated side and pushes a router's worth of
// SNMP statistics requests through the library. Options (each value checked
// before any work: a bad one exits 2 naming the option and its range), then
// the run under its watchdogs, then the report; the exit status is 1 when a
// check fails.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metrics.h"
#include "outputs.h"
#include "model.h"
#include "report.h"
#include "world.h"
#include "workload.h"

namespace {

constexpr const char *kVersion = TARVO_SIM_VERSION;  // the project version, from the build
constexpr uint64_t kMaxRequests = 20'000'000;
constexpr uint32_t kFirstManagerWho = 10;  // identities 10 and up; 1 is the synchronous road
constexpr uint32_t kMaxWho = 255;
constexpr uint64_t kIflIdxSpan = 0x7f0000;  // logical-interface indices stay below the interface sets'
constexpr double kDefaultWallS = 60, kDefaultWallPerMillionS = 30;

// A refused value: the message names the option and what it accepts.
struct BadValue {
    std::string text;
};

// An output file must be writable before any work: the reason is given
// when it is not (a missing folder, a directory, no permission).
void check_writable(const char *option, const std::string &path) {
    if (path.empty()) return;
    const std::string why = sim::outputs::unwritable(path);
    if (!why.empty()) throw BadValue{std::string(option) + " takes a file that can be written, not '" + path + "': " + why};
}

// The workload's shape is the default one (any seed, faults and outputs):
// then every behaviour the model knows must be reached.
bool default_shape(const sim::Config &c) {
    const sim::Config d;
    return c.requests >= d.requests && c.ifds == d.ifds && c.ifls_per_ifd == d.ifls_per_ifd &&
           c.iflsets == d.iflsets && c.managers == d.managers && c.collectors == d.collectors &&
           c.sync_pollers == d.sync_pollers && c.walk_rate == d.walk_rate && c.poll_period == d.poll_period &&
           c.latency_ms == d.latency_ms && c.latency_sigma == d.latency_sigma && c.delete_rate == d.delete_rate &&
           c.pfed_full == d.pfed_full && c.pending_cb == d.pending_cb && c.cleanup_on_timeout == d.cleanup_on_timeout &&
           !c.realtime && c.uptime_start_s == d.uptime_start_s;
}

std::string rate_text(double r) {
    char b[32];
    std::snprintf(b, sizeof b, "%.15g", r);
    return b;
}

// An integer option from lo to hi, digits only (no sign, no blanks).
uint64_t int_option(const std::string &name, const std::string &v, uint64_t lo, uint64_t hi) {
    const std::string range = name + " takes an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
                              ", not '" + v + "'";
    if (v.empty() || v.size() > 20 || v.find_first_not_of("0123456789") != std::string::npos) throw BadValue{range};
    errno = 0;
    const unsigned long long x = std::strtoull(v.c_str(), nullptr, 10);
    if (errno == ERANGE || x < lo || x > hi) throw BadValue{range};
    return x;
}

// A number option in [lo, hi] (lo excluded when open_lo).
double num_option(const std::string &name, const std::string &v, double lo, double hi, bool open_lo) {
    const std::string range = name + " takes a number " + (open_lo ? "above " : "from ") + rate_text(lo) +
                              (open_lo ? " and up to " : " to ") + rate_text(hi) + ", not '" + v + "'";
    char *end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(x) || x > hi || (open_lo ? x <= lo : x < lo)) throw BadValue{range};
    return x;
}

uint32_t parse_flags(const std::string &list) {
    uint32_t mask = 0;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        const std::string one = list.substr(pos, end - pos);
        if (one.empty() || one.size() > 2 || one.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(one) > 31)
            throw BadValue{"--trace-flags takes a comma-separated list of trace flags from 0 to 31, not '" + list + "'"};
        mask |= 1u << std::stoi(one);
        pos = end + 1;
    }
    return mask;
}

sim::Switch parse_switch(const std::string &s, const char *name) {
    if (s == "on") return sim::Switch::On;
    if (s == "off") return sim::Switch::Off;
    if (s == "toggle") return sim::Switch::Toggle;
    throw BadValue{std::string(name) + " takes on, off or toggle, not '" + s + "'"};
}

// The options as given, as text: numbers are checked after parsing, so that
// a bad one is refused with its option's range before anything runs.
struct OptionTexts {
    std::vector<std::string> faults;
    std::string heavy, trace_flags, pending_cb = "toggle", cleanup = "toggle", injected, coverage = "auto",
                                    model_checks = "on", timeline_window;
    std::string uptime, seed = "1", requests, ifds, ifls, iflsets, managers, collectors, sync_pollers, walk_rate,
                        poll_period, latency, sigma, delete_rate, max_wall;

    explicit OptionTexts(const sim::Config &c)
        : uptime(std::to_string(c.uptime_start_s)), requests(std::to_string(c.requests)), ifds(std::to_string(c.ifds)), ifls(std::to_string(c.ifls_per_ifd)), iflsets(std::to_string(c.iflsets)), managers(std::to_string(c.managers)), collectors(std::to_string(c.collectors)), sync_pollers(std::to_string(c.sync_pollers)), walk_rate(rate_text(c.walk_rate)), poll_period(rate_text(c.poll_period)), latency(rate_text(c.latency_ms)), sigma(rate_text(c.latency_sigma)), delete_rate(rate_text(c.delete_rate)) {}
};

std::string fault_help() {
    std::string help = "Fault classes (--fault NAME=RATE, RATE a probability per event):";
    for (const auto &f : sim::kFaults)
        help += std::string("\n  ") + f.name + "  " + f.what + " (default " + rate_text(f.normal) + ", heavy " +
                rate_text(f.heavy) + ")";
    return help;
}

// The options that shape the router and its requesters.
void add_workload_options(CLI::App &app, sim::Config &c, OptionTexts &o) {
    app.add_option("--seed", o.seed, "seed of the run; one seed gives one run")->type_name("INT 0 to 18446744073709551615")->capture_default_str();
    app.add_option("--requests", o.requests, "requests to push through the library")->type_name("INT 1 to 20000000")->capture_default_str();
    app.add_option("--fault", o.faults, "a fault class and its rate, a probability per event; repeatable (names below)")->type_name("NAME=FLOAT 0 to 1");
    app.add_option("--faults", o.heavy, "every fault class at a high rate")->type_name("heavy")->check(CLI::IsMember({"heavy"}).description(""));
    app.add_flag("--json", c.json, "print the report as one JSON object");
    app.add_flag("--realtime", c.realtime, "run the event loop on CLOCK_MONOTONIC instead of virtual time");
    app.add_option("--svg", c.svg, "draw queue depth and the latency histogram into FILE")->type_name("FILE");
    app.add_option("--ifds", o.ifds, "physical interfaces (every eighth named ae...)")->type_name("INT 1 to 65535")->capture_default_str();
    app.add_option("--ifls-per-ifd", o.ifls, "logical interfaces on each (--ifds times this at most 8323072)")->type_name("INT 0 to 8323072")->capture_default_str();
    app.add_option("--iflsets", o.iflsets, "interface sets")->type_name("INT 0 to 1000000")->capture_default_str();
    app.add_option("--managers", o.managers, "SNMP managers walking the tables (with --collectors at most 245)")->type_name("INT 0 to 245")->capture_default_str();
    app.add_option("--collectors", o.collectors, "collectors setting MIB_STATS_COLLECT (with --managers at most 245)")->type_name("INT 0 to 245")->capture_default_str();
    app.add_option("--sync-pollers", o.sync_pollers, "requesters of identity 1 (synchronous)")->type_name("INT 0 to 64")->capture_default_str();
    app.add_option("--walk-rate", o.walk_rate, "requests per virtual second of one manager's walk")->type_name("FLOAT above 0, up to 10000000")->capture_default_str();
    app.add_option("--poll-period", o.poll_period, "virtual seconds between walks")->type_name("FLOAT above 0, up to 3600")->capture_default_str();
    app.add_option("--latency-ms", o.latency, "median PFED latency in ms (kernel: half)")->type_name("FLOAT above 0, up to 60000")->capture_default_str();
    app.add_option("--latency-sigma", o.sigma, "log-normal spread of the latency")->type_name("FLOAT 0 to 3")->capture_default_str();
    app.add_option("--delete-rate", o.delete_rate, "interfaces taken down per virtual second")->type_name("FLOAT 0 to 1000")->capture_default_str();
    app.add_option(
           "--kernel-ifl", [&c](const CLI::results_t &) { c.pfed_full = false; return true; },
           "PFED serves no logical interfaces: they go to the kernel")
        ->expected(0);
}

// The library's switches, the outputs, the clock and the run's own controls.
void add_run_options(CLI::App &app, sim::Config &c, OptionTexts &o) {
    app.add_option("--pending-stats-cb", o.pending_cb, "call_stats_cb_for_pend_asp_reqs")->type_name("on|off|toggle")->capture_default_str();
    app.add_option("--cleanup-on-timeout", o.cleanup, "cleanup_pend_asp_reqs_on_timeout")->type_name("on|off|toggle")->capture_default_str();
    app.add_option("--trace", c.trace_file, "write the library's trace lines to FILE (about 1 KB a request with flag 4)")->type_name("FILE");
    app.add_option("--trace-flags", o.trace_flags, "trace flags to turn on, e.g. 4,7 (default none)")->type_name("INT,... 0 to 31");
    app.add_option("--log", c.log_file, "write the system-log lines to FILE")->type_name("FILE");
    app.add_option("--timeline", c.timeline,
                   "write the run as Chrome trace-event JSON to FILE (Perfetto, chrome://tracing): a track per "
                   "interface group, fetch and request slices, riders' flow arrows, sweeps, queue depth")
        ->type_name("FILE");
    app.add_option("--timeline-window", o.timeline_window, "only what overlaps these virtual seconds of the run")
        ->type_name("FLOAT:FLOAT");
    app.add_option("--uptime-start", o.uptime,
                   "the up-time clock's seconds at the start (the default crosses the wrap of its 32-bit seconds)")
        ->type_name("INT 0 to 4294967295")
        ->capture_default_str();
    app.add_option("--coverage-check", o.coverage,
                   "fail when a behaviour is not reached (auto: on for the default workload)")
        ->type_name("on|off|auto")
        ->capture_default_str();
    app.add_option("--max-wall", o.max_wall, "wall seconds before the watchdog stops the run (default 60 + 30 per million requests)")->type_name("FLOAT above 0, up to 86400");
    app.add_option("--model-checks", o.model_checks,
                   "on, or off only to measure what the model costs (no prediction, no comparison, no queue walks; "
                   "the run is the same one)")
        ->type_name("on|off")
        ->capture_default_str();
    app.add_option("--inject", o.injected, std::string("a fault of the simulated platform, to show a check failing: ") + sim::inject_names())->group("");
}

// The workload's numbers, each within its range.
void apply_shape(sim::Config &c, const OptionTexts &o) {
    c.seed = int_option("--seed", o.seed, 0, UINT64_MAX);
    c.requests = int_option("--requests", o.requests, 1, kMaxRequests);
    c.ifds = uint32_t(int_option("--ifds", o.ifds, 1, 65535));
    c.ifls_per_ifd = uint32_t(int_option("--ifls-per-ifd", o.ifls, 0, kIflIdxSpan));
    if (uint64_t(c.ifds) * c.ifls_per_ifd > kIflIdxSpan)
        throw BadValue{"--ifds times --ifls-per-ifd is at most " + std::to_string(kIflIdxSpan) + ", not " +
                       std::to_string(uint64_t(c.ifds) * c.ifls_per_ifd)};
    c.iflsets = uint32_t(int_option("--iflsets", o.iflsets, 0, 1'000'000));
    const uint64_t who_span = kMaxWho - kFirstManagerWho;
    c.managers = uint32_t(int_option("--managers", o.managers, 0, who_span));
    c.collectors = uint32_t(int_option("--collectors", o.collectors, 0, who_span));
    if (c.managers + c.collectors > who_span)
        throw BadValue{"--managers plus --collectors is at most " + std::to_string(who_span) +
                       " (the 8-bit requester identity, from 10 up), not " + std::to_string(c.managers + c.collectors)};
    c.sync_pollers = uint32_t(int_option("--sync-pollers", o.sync_pollers, 0, 64));
    if (c.managers + c.collectors + c.sync_pollers == 0)
        throw BadValue{"--managers, --collectors and --sync-pollers: at least one requester is needed, not 0"};
    c.walk_rate = num_option("--walk-rate", o.walk_rate, 0, 1e7, true);
    c.poll_period = num_option("--poll-period", o.poll_period, 0, 3600, true);
    c.latency_ms = num_option("--latency-ms", o.latency, 0, 60000, true);
    c.latency_sigma = num_option("--latency-sigma", o.sigma, 0, 3, false);
    c.delete_rate = num_option("--delete-rate", o.delete_rate, 0, 1000, false);
    c.max_wall = o.max_wall.empty() ? kDefaultWallS + kDefaultWallPerMillionS * double(c.requests) / 1e6
                                    : num_option("--max-wall", o.max_wall, 0, 86400, true);
}

// The fault rates: heavy first, then each --fault given.
void apply_faults(sim::Config &c, const OptionTexts &o) {
    using sim::kFaultCount, sim::kFaults;
    if (!o.heavy.empty())
        for (int f = 0; f < kFaultCount; ++f) c.rate[size_t(f)] = kFaults[size_t(f)].heavy;
    for (const std::string &given : o.faults) {
        const size_t eq = given.find('=');
        const std::string name = given.substr(0, eq);
        int found = -1;
        for (int f = 0; f < kFaultCount; ++f)
            if (name == kFaults[size_t(f)].name) found = f;
        if (found < 0 || eq == std::string::npos)
            throw BadValue{"--fault takes NAME=RATE with a name from --help, not '" + given + "'"};
        c.rate[size_t(found)] = num_option("--fault " + name, given.substr(eq + 1), 0, 1, false);
    }
}

// Trace flags, the clock's start, the outputs, the switches, the coverage
// check and an injected fault.
void apply_run(sim::Config &c, const OptionTexts &o) {
    if (!o.trace_flags.empty()) c.trace_mask = parse_flags(o.trace_flags);
    c.uptime_start_s = int64_t(int_option("--uptime-start", o.uptime, 0, UINT32_MAX));
    check_writable("--svg", c.svg);
    check_writable("--trace", c.trace_file);
    check_writable("--log", c.log_file);
    check_writable("--timeline", c.timeline);
    if (!o.timeline_window.empty()) {
        const size_t colon = o.timeline_window.find(':');
        const std::string bad = "--timeline-window takes START:END in virtual seconds, START from 0 and below END, not '" +
                                o.timeline_window + "'";
        if (colon == std::string::npos) throw BadValue{bad};
        try {
            c.timeline_from_s = num_option("--timeline-window", o.timeline_window.substr(0, colon), 0, 1e9, false);
            c.timeline_to_s = num_option("--timeline-window", o.timeline_window.substr(colon + 1), 0, 1e9, true);
        } catch (const BadValue &) {
            throw BadValue{bad};
        }
        if (c.timeline_to_s <= c.timeline_from_s) throw BadValue{bad};
        if (c.timeline.empty()) throw BadValue{"--timeline-window needs --timeline FILE"};
    }
    c.pending_cb = parse_switch(o.pending_cb, "--pending-stats-cb");
    c.cleanup_on_timeout = parse_switch(o.cleanup, "--cleanup-on-timeout");
    if (o.coverage != "on" && o.coverage != "off" && o.coverage != "auto")
        throw BadValue{"--coverage-check takes on, off or auto, not '" + o.coverage + "'"};
    if (o.model_checks != "on" && o.model_checks != "off")
        throw BadValue{"--model-checks takes on or off, not '" + o.model_checks + "'"};
    c.model_checks = o.model_checks == "on";
    c.coverage_check = c.model_checks && (o.coverage == "on" || (o.coverage == "auto" && default_shape(c)));
    sim::Inject which = sim::Inject::None;
    if (!o.injected.empty() && !sim::inject_from_name(o.injected, which))
        throw BadValue{"--inject takes one of " + std::string(sim::inject_names()) + ", not '" + o.injected + "'"};
}

// Every output is registered before the run, so that an interrupted run
// can remove an older file at its path.
void register_outputs(const sim::Config &c) {
    if (!c.svg.empty()) sim::outputs::begin("--svg", c.svg);
    if (!c.trace_file.empty()) sim::outputs::begin("--trace", c.trace_file);
    if (!c.log_file.empty()) sim::outputs::begin("--log", c.log_file);
    if (!c.timeline.empty()) sim::outputs::begin("--timeline", c.timeline);
}

// Bytes the library's trace writes per request with each flag on, measured
// on the default workload (the other flags write nothing there).
constexpr double kTraceBytesPerRequest[32] = {0, 0, 0, 0, 930, 0, 0, 93};
constexpr double kLargeTraceBytes = 100e6;

// A trace that will be large says so before the run begins.
void warn_trace_size(const sim::Config &c) {
    if (c.trace_file.empty()) return;
    double per_request = 0;
    for (int f = 0; f < 32; ++f)
        if ((c.trace_mask >> f) & 1u) per_request += kTraceBytesPerRequest[f];
    const double bytes = per_request * double(c.requests);
    if (bytes < kLargeTraceBytes) return;
    std::fprintf(stderr,
                 "tarvo-sim: --trace %s will be large: about %.1f GB (%.0f bytes a request for %" PRIu64
                 " requests); fewer --requests or --trace-flags make it smaller\n",
                 c.trace_file.c_str(), bytes / 1e9, per_request, c.requests);
}

// The run under its watchdogs, then its report (its status the exit status).
int run_and_report(const sim::Config &c) {
    using namespace sim;
    register_outputs(c);
    warn_trace_size(c);
    model::install_watchdogs(c.max_wall);
    install_interrupt();
    const auto t0 = std::chrono::steady_clock::now();
    RunResult run;
    metrics::profile_start();
    run_workload(run);
    metrics::profile_stop();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return report(run, wall);
}

}  // namespace

// Past the options, an exception is a fault of the simulator: it ends the run
// with the runtime's message and a nonzero status.
int main(int argc, char **argv) {  // NOLINT(bugprone-exception-escape): as said above
    sim::Config &c = sim::world().cfg;
    for (int f = 0; f < sim::kFaultCount; ++f) c.rate[size_t(f)] = sim::kFaults[size_t(f)].normal;

    CLI::App app{"tarvo-sim: a simulated SNMP daemon driving libtarvo.so.1", "tarvo-sim"};
    app.footer(fault_help());
    app.set_version_flag("--version", std::string("tarvo-sim ") + kVersion);
    OptionTexts o(c);
    add_workload_options(app, c, o);
    add_run_options(app, c, o);
    try {
        app.parse(argc, argv);
        apply_shape(c, o);
        apply_faults(c, o);
        apply_run(c, o);
    } catch (const CLI::ParseError &e) {
        // Help and version print and end; every other refusal of the parser
        // is told as the simulator's own, with the option it names.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "tarvo-sim: %s\ntarvo-sim: run with --help for the options and their ranges\n", e.what());
        return 2;
    } catch (const BadValue &e) {
        std::fprintf(stderr, "tarvo-sim: %s\n", e.text.c_str());
        return 2;
    }
    return run_and_report(c);
}

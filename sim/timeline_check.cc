// Checks a timeline file of tarvo-sim (--timeline) against the run's JSON
// report: a trace-event document the viewers open (every event with its
// phase, process, thread and time; complete slices that never overlap on
// one thread; each flow's start with its finish), and slices that match
// what the report counts. Usage: timeline_check REPORT.json TIMELINE.json
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

// Loads both JSON files, walks the events once and then compares what it gathered with the report.
// The walk checks each event's shape while it files slices by thread, tallies requests by the name
// of their end and keeps a balance per flow id; overlaps and totals can only be judged after it. A
// failed expectation is printed and counted in g_failures instead of stopping the check, so one
// run can show several. The exit code is 2 for wrong usage, 1 after failures and 0 with a summary
// line.
int g_failures = 0;

void expect(bool ok, const std::string &what) {
    if (ok) return;
    std::printf("FAIL: %s\n", what.c_str());
    g_failures++;
}

template <class T>
void expect_eq(const T &seen, const T &want, const std::string &what) {
    expect(seen == want, what + ": " + std::to_string(seen) + " in the timeline, " + std::to_string(want) + " expected");
}

nlohmann::json load(const char *path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);  // throws, naming the place, on a broken file
}

}  // namespace

// A file that is not JSON ends the check with the parser's message.
int main(int argc, char **argv) {  // NOLINT(bugprone-exception-escape): as said above
    if (argc != 3) {
        std::fprintf(stderr, "usage: timeline_check REPORT.json TIMELINE.json\n");
        return 2;
    }
    const nlohmann::json report = load(argv[1]);
    const nlohmann::json tl = load(argv[2]);
    expect(tl.is_object() && tl.contains("traceEvents") && tl["traceEvents"].is_array(), "a traceEvents array");
    std::map<std::string, uint64_t> requests_by_end;
    uint64_t fetches = 0, sweeps = 0, counters = 0;
    std::map<uint64_t, int> flows;  // id: starts - finishes
    std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> slices;
    for (const auto &e : tl["traceEvents"]) {
        expect(e.contains("ph") && e.contains("pid") && e.contains("tid"), "an event with ph, pid and tid: " + e.dump());
        const std::string ph = e.value("ph", "");
        // The events that name processes and threads carry no time, so they have to leave before
        // the check below.
        if (ph == "M") continue;
        expect(e.contains("ts") && e["ts"].is_number() && e["ts"].get<double>() >= 0, "a time: " + e.dump());
        const double ts = e.value("ts", 0.0);
        if (ph == "X") {
            // A missing dur becomes -1 and so fails the check.
            const double dur = e.value("dur", -1.0);
            expect(dur >= 0, "a slice with its duration: " + e.dump());
            // Keyed by process and thread together, since thread ids repeat from one interface's
            // process to the next.
            slices[{e["pid"].get<int>(), e["tid"].get<int>()}].emplace_back(ts, ts + dur);
            if (e.value("cat", "") == "fetch") fetches++;
            else requests_by_end[e.value("name", "")]++;
        } else if (ph == "s" || ph == "f") {
            // A start and finish pair that reused an id would balance too, but leave fewer entries
            // here than the flow count in the report.
            flows[e["id"].get<uint64_t>()] += ph == "s" ? 1 : -1;
        } else if (ph == "i") {
            sweeps++;
        } else if (ph == "C") {
            expect(e.contains("args") && e["args"].contains("outstanding"), "a queue-depth sample: " + e.dump());
            counters++;
        } else {
            expect(false, "an event of a known phase: " + e.dump());
        }
    }
    for (auto &[thread, list] : slices) {
        // Once sorted by start, comparing neighbours is enough: 0-5 then 5-9 passes, 0-5 then 4-9
        // fails.
        std::sort(list.begin(), list.end());
        for (size_t i = 1; i < list.size(); ++i)
            expect(list[i].first >= list[i - 1].second, "slices of one thread that do not overlap (pid " +
                                                            std::to_string(thread.first) + ", tid " +
                                                            std::to_string(thread.second) + ")");
    }
    for (const auto &[id, balance] : flows) expect(balance == 0, "flow " + std::to_string(id) + " started and finished");
    // What the report counts.
    const auto &ends = report["ends"];
    // Requests under alloc_failed are not expected among these slices: 120 answered at once with 5
    // of those makes 115.
    const uint64_t at_once = report["answered_at_once"].get<uint64_t>() - report["roads"]["alloc_failed"].get<uint64_t>();
    // Indexing the map yields 0 for an end that no request had, so a zero in the report still
    // matches.
    expect_eq(requests_by_end["reply"], ends["by_reply"].get<uint64_t>(), "requests ended by a reply");
    expect_eq(requests_by_end["expiry"], ends["expired"].get<uint64_t>(), "requests expired");
    expect_eq(requests_by_end["take-down"], ends["taken_down"].get<uint64_t>(), "requests taken down");
    expect_eq(requests_by_end["clear"], report["cleared_at_drain"].get<uint64_t>(), "requests cleared");
    expect_eq(requests_by_end["answered at once"], at_once, "requests answered at once");
    const auto &replies = report["replies"];
    // fetch_answered keeps only the first answer, so 50 delivered replies with 3 duplicates should
    // make 47 slices.
    expect_eq(fetches, replies["delivered"].get<uint64_t>() - replies["duplicate"].get<uint64_t>(),
              "fetches answered (replies less the duplicates)");
    expect_eq(sweeps, report["sweeps"].get<uint64_t>(), "sweeps");
    expect_eq(uint64_t(flows.size()), report["timeline"]["flows"].get<uint64_t>(), "flow arrows");
    // An upper bound, not an equality: a ride gets no arrow if its request or fetch has no slice
    // or the request changed interface. A timeline without any arrow fails as well.
    expect(!flows.empty() && flows.size() <= report["roads"]["riding"].get<uint64_t>(), "a flow arrow for riders only");
    expect(counters > 0, "queue-depth samples");
    if (g_failures) return 1;
    std::printf("timeline matches the report: %zu threads, %llu fetch slices, %zu flow arrows, %llu sweeps\n",
                slices.size(), static_cast<unsigned long long>(fetches), flows.size(),
                static_cast<unsigned long long>(sweeps));
    return 0;
}

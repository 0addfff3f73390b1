// tarvo-sim: the end checks and the report (text, JSON, SVG).
//
// Everything in the report but the measured CPU and memory figures is a
// function of the seed and the options, so two runs with one seed print the
// same report. The measured figures are kept apart (in JSON: the
// cpu_ns_per_request key and the "measured" object).
#include <sys/resource.h>

#include <cinttypes>
#include <fstream>
#include <nlohmann/json.hpp>

#include "report.h"
#include "sim.h"

namespace sim {

namespace {

constexpr size_t kLeakIdsListed = 10;
constexpr int kBandNear1k = 2;

struct Check {
    std::string name;
    bool passed;
    std::string detail;
};

struct Summary {
    uint64_t unresumed = 0, double_resumed = 0, resumed_collecting = 0, direct_resumed = 0;
    uint64_t not_freed = 0, freed_twice = 0, possible_leaks = 0, leak_logged = 0;
    uint64_t cleared = 0, expired = 0, by_reply = 0;
    uint64_t replaced_unfreed = 0; // records the library replaced by a copy and did not free
    std::vector<uint32_t> leak_ids;
    std::vector<Check> checks;
    bool passed = true;
    // Library CPU.
    double ns_per_request = 0;
    std::array<double, Stats::kBands> band_ns_per_call{}, band_ns_per_request{};
    int top_band = 0;
    double rss_bytes = 0;
};

std::string fmt_ns(double ns) {
    char b[64];
    if (ns >= 1e9) std::snprintf(b, sizeof b, "%.2f s", ns / 1e9);
    else if (ns >= 1e6) std::snprintf(b, sizeof b, "%.1f ms", ns / 1e6);
    else if (ns >= 1e3) std::snprintf(b, sizeof b, "%.1f us", ns / 1e3);
    else std::snprintf(b, sizeof b, "%.0f ns", ns);
    return b;
}

std::string num(uint64_t v) { return std::to_string(v); }

Summary summarise(const RunResult &run) {
    const World &w = world();
    const Stats &st = w.st;
    Summary s;
    for (uint64_t id = 0; id < st.issued; ++id) {
        const Request &r = w.req[size_t(id)];
        if (r.road == kRoadAllocFailed) {
            if (r.frees != 0) s.freed_twice++;
            continue;
        }
        if (r.replaced_frees != r.moves) s.replaced_unfreed++;
        if (r.frees == 0) s.not_freed++;
        if (r.frees > 1) s.freed_twice++;
        if (r.end == End::Cleared) s.cleared++;
        if (r.end == End::Timeout) s.expired++;
        if (r.end == End::Reply) s.by_reply++;
        if (r.leak_logged) s.leak_logged++;
        if (!r.queued) {
            if (r.resumes != 0) s.direct_resumed++;
            continue;
        }
        if (r.resumes > 1) s.double_resumed++;
        else if (r.resumes == 1 && r.collect_at_end) s.resumed_collecting++;
        else if (r.resumes == 0 && r.collect_at_end) {
            s.possible_leaks++;
            if (s.leak_ids.size() < kLeakIdsListed) s.leak_ids.push_back(uint32_t(id));
        } else if (r.resumes == 0) {
            s.unresumed++;
        }
    }

    auto add = [&](std::string name, bool ok, std::string detail) {
        s.passed = s.passed && ok;
        s.checks.push_back(Check{std::move(name), ok, std::move(detail)});
    };
    std::string leaks = num(s.possible_leaks) + " possible ASP leaks (MIB_STATS_COLLECT left set";
    if (!s.leak_ids.empty()) {
        leaks += ": requests";
        for (uint32_t id : s.leak_ids) leaks += " #" + std::to_string(id);
        if (s.possible_leaks > s.leak_ids.size()) leaks += " ...";
    }
    leaks += "; " + num(s.leak_logged) + " logged by the library at timeout)";
    add("every suspended request resumed exactly once, or a possible leak",
        s.unresumed == 0 && s.double_resumed == 0 && s.resumed_collecting == 0 && s.direct_resumed == 0,
        num(s.unresumed) + " never resumed, " + num(s.double_resumed) + " resumed twice; " + leaks);
    add("no element leaked or freed twice",
        st.elm_live == 0 && s.not_freed == 0 && s.freed_twice == 0 && st.double_frees == 0 &&
            st.foreign_frees == 0 && s.replaced_unfreed == 0,
        num(st.elm_live) + " live blocks, " + num(st.double_frees) + " double frees, " +
            num(st.foreign_frees) + " foreign frees, " + num(s.replaced_unfreed) +
            " moved requests whose old record was kept");
    add("queue empty after the drain",
        run.oevs_left == 0 && run.queue_left == 0,
        num(run.queue_left) + " elements met by for_matching_asq_elements_do, " + num(run.oevs_left) +
            " by asq_get_oevs_match_count");
    add("timer idle", run.lib_timers_pending == 0,
        num(run.lib_timers_pending) + " library timers armed, async_timer_active " + num(run.timer_active));
    add("no kernel message left or freed wrongly", st.msg_live == 0, num(st.msg_live) + " messages live");
    add("the platform was used as documented", st.violations == 0, num(st.violations) + " misuses");

    // Library CPU time, estimated from the sampled calls.
    double total = 0;
    for (int b = 0; b < Stats::kBands; ++b) {
        if (st.band_sampled[b] == 0) continue;
        const double per_call = double(st.band_ns[b]) / double(st.band_sampled[b]);
        s.band_ns_per_call[b] = per_call;
        const double band_total = per_call * double(st.band_calls[b]);
        total += band_total;
        if (st.band_requests[b] > 0) s.band_ns_per_request[b] = band_total / double(st.band_requests[b]);
        if (st.band_requests[b] > 0) s.top_band = b;
    }
    s.ns_per_request = st.issued ? total / double(st.issued) : 0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    s.rss_bytes = double(ru.ru_maxrss) * 1024.0;
    return s;
}

const char *const kRoadNames[kRoadCount] = {"synchronous", "riding", "sent to kernel", "sent to PFED",
                                            "fallback", "error", "invalid", "alloc failed",
                                            "queued unsent"};
const char *const kRoadKeys[kRoadCount] = {"synchronous", "riding", "kernel", "pfed", "fallback",
                                           "error", "invalid", "alloc_failed", "queued_unsent"};
const char *const kFanoutNames[8] = {"0", "1", "2", "3-4", "5-8", "9-16", "17-64", "65+"};

void write_svg(const std::string &path) {
    const Stats &st = world().st;
    std::ofstream f(path);
    if (!f) {
        std::perror(path.c_str());
        return;
    }
    constexpr int W = 900, H = 300, M = 50;
    double tmax = 1, dmax = 1;
    for (const auto &[t, d] : st.depth) {
        tmax = std::max(tmax, t);
        dmax = std::max(dmax, double(d));
    }
    f << "<svg xmlns='http://www.w3.org/2000/svg' width='" << W << "' height='" << 2 * H + 40
      << "' font-family='sans-serif' font-size='12'>\n";
    f << "<text x='" << M << "' y='20'>queue depth (outstanding requests) over virtual time; peak "
      << st.peak_outstanding << "</text>\n";
    f << "<rect x='" << M << "' y='30' width='" << W - 2 * M << "' height='" << H - 60
      << "' fill='none' stroke='#888'/>\n<polyline fill='none' stroke='#1f77b4' points='";
    for (const auto &[t, d] : st.depth)
        f << M + (W - 2 * M) * t / tmax << ',' << 30 + (H - 60) * (1 - double(d) / dmax) << ' ';
    f << "'/>\n<text x='" << M << "' y='" << H - 15 << "'>0 s</text><text x='" << W - M - 40 << "' y='"
      << H - 15 << "'>" << int(tmax) << " s</text><text x='5' y='40'>" << uint64_t(dmax) << "</text>\n";
    // Latency distribution: one bar per histogram bucket, log-spaced.
    const auto &h = st.latency;
    uint64_t bmax = 1;
    size_t lo = h.bucket.size(), hi = 0;
    for (size_t i = 0; i < h.bucket.size(); ++i)
        if (h.bucket[i]) {
            bmax = std::max(bmax, h.bucket[i]);
            lo = std::min(lo, i);
            hi = i;
        }
    const int y0 = H + 30;
    f << "<text x='" << M << "' y='" << y0 - 5 << "'>latency request to resume (virtual), p50 "
      << fmt_ns(double(h.quantile(0.5))) << ", p99 " << fmt_ns(double(h.quantile(0.99))) << ", max "
      << fmt_ns(double(h.max_ns)) << "</text>\n";
    if (lo <= hi) {
        const double bw = double(W - 2 * M) / double(hi - lo + 1);
        for (size_t i = lo; i <= hi; ++i) {
            const double bh = double(H - 60) * double(h.bucket[i]) / double(bmax);
            f << "<rect x='" << M + bw * double(i - lo) << "' y='" << y0 + (H - 60) - bh << "' width='"
              << std::max(1.0, bw - 1) << "' height='" << bh << "' fill='#ff7f0e'/>\n";
        }
        f << "<text x='" << M << "' y='" << y0 + H - 45 << "'>" << fmt_ns(LatencyHist::bucket_upper_ns(int(lo)))
          << "</text><text x='" << W - M - 60 << "' y='" << y0 + H - 45 << "'>"
          << fmt_ns(LatencyHist::bucket_upper_ns(int(hi))) << "</text>\n";
    }
    f << "</svg>\n";
}

} // namespace

int report(const RunResult &run, double wall_s) {
    const World &w = world();
    const Stats &st = w.st;
    const Config &c = w.cfg;
    const Summary s = summarise(run);
    const auto &h = st.latency;
    const double elm_bytes_per_req =
        st.peak_outstanding ? double(st.elm_peak * elm_block_bytes()) / double(st.peak_outstanding) : 0;

    if (!c.svg.empty()) write_svg(c.svg);

    if (c.json) {
        nlohmann::ordered_json j;
        j["seed"] = c.seed;
        j["requests"] = st.issued;
        j["suspended"] = st.suspended;
        j["resumed"] = st.resumed;
        j["answered_at_once"] = st.answered_direct;
        j["leaked"] = st.elm_live + s.not_freed;
        j["double_freed"] = st.double_frees + s.freed_twice;
        j["cleared_at_drain"] = s.cleared;
        j["peak_outstanding"] = st.peak_outstanding;
        j["checks_passed"] = s.passed;
        j["cpu_ns_per_request"] = s.ns_per_request;
        for (int r = 0; r < kRoadCount; ++r) j["roads"][kRoadKeys[r]] = st.road[size_t(r)];
        j["replies"] = {{"delivered", st.replies_delivered}, {"duplicate", st.replies_duplicate},
                        {"null_record", st.replies_null},    {"err_id", st.replies_err_id},
                        {"no_credits", st.replies_no_credits}, {"dropped_by_source", st.dropped}};
        for (int b = 0; b < 8; ++b) j["fanout"][kFanoutNames[b]] = st.fanout[size_t(b)];
        j["ends"] = {{"by_reply", s.by_reply}, {"expired", s.expired}, {"taken_down", st.ended_by_host},
                     {"moved", st.moved}, {"updated_in_place", st.updated}};
        j["possible_asp_leaks"] = {{"count", s.possible_leaks}, {"logged", s.leak_logged}, {"first", s.leak_ids}};
        j["latency_ns"] = {{"p50", h.quantile(0.5)}, {"p90", h.quantile(0.9)}, {"p99", h.quantile(0.99)},
                           {"max", h.max_ns}};
        j["element_bytes_per_outstanding"] = elm_bytes_per_req;
        j["faults"] = {{"timer_failures", st.timer_failures}, {"alloc_failures", st.alloc_failures},
                       {"stale", st.stale_answers}, {"sync_errors", st.sync_errors},
                       {"refused_fallback", st.refused_fallback}, {"refused_error", st.refused_error}};
        j["logs"] = {{"leak", st.leak_logs}, {"no_credits", st.credit_logs}, {"timer", st.timer_logs},
                     {"other", st.other_logs}};
        j["virtual_seconds"] = run.end_s;
        j["left_at_drain_deadline"] = run.left_at_deadline;
        for (const auto &ck : s.checks) j["checks"].push_back({{"name", ck.name}, {"passed", ck.passed}, {"detail", ck.detail}});
        nlohmann::ordered_json m;
        for (int b = 0; b < Stats::kBands; ++b)
            if (st.band_requests[size_t(b)])
                m["cpu_by_outstanding"][band_name(b)] = {{"ns_per_call", s.band_ns_per_call[size_t(b)]},
                                                         {"ns_per_request", s.band_ns_per_request[size_t(b)]},
                                                         {"requests", st.band_requests[size_t(b)]}};
        m["rss_bytes_per_outstanding"] = st.peak_outstanding ? s.rss_bytes / double(st.peak_outstanding) : 0;
        m["wall_seconds"] = wall_s;
        j["measured"] = m;
        std::printf("%s\n", j.dump(2).c_str());
        return s.passed ? 0 : 1;
    }

    std::printf("tarvo-sim  seed %" PRIu64 "  %s clock  start-up: stats_queue_init/stats_queue_close\n", c.seed,
                c.realtime ? "monotonic" : "virtual");
    std::printf("router      %u physical, %u logical, %u interface sets; %u managers, %u collectors, %u synchronous requesters\n",
                c.ifds, c.ifds * c.ifls_per_ifd, c.iflsets, c.managers, c.collectors, c.sync_pollers);
    std::printf("requests    %" PRIu64 " issued over %.1f s %s, drained in %.1f s; %" PRIu64 " suspended, %" PRIu64 " answered at once\n",
                st.issued, run.issue_end_s, c.realtime ? "monotonic" : "virtual", run.drain_s, st.suspended, st.answered_direct);
    std::printf("  by road  ");
    for (int r = 0; r < kRoadCount; ++r)
        if (st.road[size_t(r)]) std::printf(" %s %" PRIu64 ";", kRoadNames[r], st.road[size_t(r)]);
    std::printf("\nreplies     %" PRIu64 " delivered (%" PRIu64 " duplicate, %" PRIu64 " without record, %" PRIu64 " with err_id, %" PRIu64 " out of credits); %" PRIu64 " dropped by the source\n",
                st.replies_delivered, st.replies_duplicate, st.replies_null, st.replies_err_id,
                st.replies_no_credits, st.dropped);
    std::printf("fan-out    ");
    for (int b = 0; b < 8; ++b)
        if (st.fanout[size_t(b)]) std::printf(" %s: %" PRIu64, kFanoutNames[b], st.fanout[size_t(b)]);
    std::printf("  (requests served per reply)\n");
    std::printf("ends        %" PRIu64 " resumed; by reply %" PRIu64 ", expired %" PRIu64 ", taken down %" PRIu64 ", cleared at drain %" PRIu64 "; %" PRIu64 " moved on, %" PRIu64 " updated in place\n",
                st.resumed, s.by_reply, s.expired, st.ended_by_host, s.cleared, st.moved, st.updated);
    std::printf("latency     p50 %s  p90 %s  p99 %s  max %s  (request to resume, %s time)\n",
                fmt_ns(double(h.quantile(0.5))).c_str(), fmt_ns(double(h.quantile(0.9))).c_str(),
                fmt_ns(double(h.quantile(0.99))).c_str(), fmt_ns(double(h.max_ns)).c_str(),
                c.realtime ? "monotonic" : "virtual");
    std::printf("queue       peak %" PRIu64 " outstanding\n", st.peak_outstanding);
    std::printf("memory      %.0f B of element record per outstanding request at the peak (the library allocates only the copies of the requests it moves on, each in place of a record it frees); process peak RSS %.0f B per outstanding request\n",
                elm_bytes_per_req, st.peak_outstanding ? s.rss_bytes / double(st.peak_outstanding) : 0.0);
    std::printf("library CPU %.0f ns per request overall; per request at ~1,000 outstanding (%s): %.0f ns, at %s outstanding: %.0f ns  (1 call in 64 timed on the thread CPU clock, callbacks into the host included)\n",
                s.ns_per_request, band_name(kBandNear1k), s.band_ns_per_request[kBandNear1k],
                band_name(s.top_band), s.band_ns_per_request[size_t(s.top_band)]);
    std::printf("faults      timer failures %" PRIu64 ", alloc failures %" PRIu64 ", stale %" PRIu64 ", sync errors %" PRIu64 ", refusals %" PRIu64 " fallback / %" PRIu64 " error; logs: %" PRIu64 " leak, %" PRIu64 " credits, %" PRIu64 " timer\n",
                st.timer_failures, st.alloc_failures, st.stale_answers, st.sync_errors, st.refused_fallback,
                st.refused_error, st.leak_logs, st.credit_logs, st.timer_logs);
    for (const auto &ck : s.checks)
        std::printf("%-11s %s  %s: %s\n", &ck == &s.checks.front() ? "checks" : "", ck.passed ? "PASS" : "FAIL",
                    ck.name.c_str(), ck.detail.c_str());
    std::printf("result      %s  (%.1f s wall)\n", s.passed ? "all checks passed" : "CHECKS FAILED", wall_s);
    return s.passed ? 0 : 1;
}

} // namespace sim

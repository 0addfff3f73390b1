// tarvo-sim: the report (text, JSON, SVG). It formats what the checks
// decided (model.h, outcome.h, checks.h) and decides nothing itself.
//
// Everything in the report but the measured CPU and memory figures is a
// function of the seed and the options, so two runs with one seed print the
// same report. The measured figures are kept apart (in JSON: the "measured"
// object).
#include <sys/resource.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "checks.h"
#include "metrics.h"
#include "model.h"
#include "outcome.h"
#include "report.h"
#include "world.h"
#include "host.h"
#include "outputs.h"
#include "timeline.h"
#include "workload.h"

namespace sim {

namespace {

// Turns a finished run into its report, printed to stdout as text or JSON, plus the optional SVG
// charts and timeline file. report() drives it: building Figures settles the end checks and
// derives the shared per-request figures, the files are then written and committed, and one of the
// two printed forms follows. The printers read the Figures they are given together with world(),
// model::results(), outcome::coverage() and outputs::written(), so they must run after those
// steps. g_timeline carries the slice and flow counts from the timeline step to the printers. The
// exit status combines the verdict of the checks with the success of the commit.
timeline::Written g_timeline;                // what the timeline file holds
// Figures::band() needs both minimums met: a band with 5000 requests but 99 samples is still given
// as n/a.
constexpr uint64_t kBandMinSamples = 100;    // fewer samples in a band: n/a
constexpr uint64_t kBandMinRequests = 1000;  // fewer requests issued in a band: n/a


// The unit is picked before rounding, so a value just under a limit keeps the smaller unit: 999999
// ns prints as "1000.0 us", not "1.0 ms".
std::string fmt_ns(double ns) {
    char b[64];
    if (ns >= 1e9) std::snprintf(b, sizeof b, "%.2f s", ns / 1e9);
    else if (ns >= 1e6) std::snprintf(b, sizeof b, "%.1f ms", ns / 1e6);
    else if (ns >= 1e3) std::snprintf(b, sizeof b, "%.1f us", ns / 1e3);
    else std::snprintf(b, sizeof b, "%.0f ns", ns);
    return b;
}


// Indexed by the same road number as Stats::road, in step with kRoadKeys below. The array is sized
// by kRoadCount, so a road added without a name still compiles and leaves a null pointer here.
const char *const kRoadNames[kRoadCount] = {"synchronous", "riding", "sent to kernel", "sent to PFED",
                                            "fallback", "error", "invalid", "alloc failed",
                                            "queued unsent"};
// The JSON keys of the same roads. The order must match kRoadNames, or the two report forms would
// credit a count to different roads.
const char *const kRoadKeys[kRoadCount] = {"synchronous", "riding", "kernel", "pfed", "fallback",
                                           "error", "invalid", "alloc_failed", "queued_unsent"};
// Labels for the eight buckets that count_fanout in sources.cc fills; its limits and these texts
// must change together. A reply that served 6 requests is counted in bucket 4, "5-8".
const char *const kFanoutNames[8] = {"0", "1", "2", "3-4", "5-8", "9-16", "17-64", "65+"};

// A step for axis ticks: 1, 2 or 5 times a power of ten, about max/5.
double nice_step(double max) {
    // Keeps zero and negative input away from log10, and gives callers a step they can divide by.
    if (max <= 0) return 1;
    const double raw = max / 5;
    // p is the power of ten at or below raw, so f lies between 1 and 10. For max 730, raw is 146,
    // p is 100 and f is 1.46, which gives a step of 200; for max 47, raw is 9.4 and p is 1, so f
    // passes 5 and the step is 10.
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / p;
    return (f <= 1 ? 1 : f <= 2 ? 2
                     : f <= 5   ? 5
                                : 10) *
           p;
}

// %g drops trailing zeros and keeps six significant digits: 1500 becomes "1.5k", 2000 becomes
// "2k", and a tick of 3 * 0.2 prints as "0.6" despite its rounding error.
std::string count_text(double v) {
    char b[32];
    if (v >= 1e6) std::snprintf(b, sizeof b, "%gM", v / 1e6);
    else if (v >= 1e3) std::snprintf(b, sizeof b, "%gk", v / 1e3);
    else std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// One chart's box and margins, and its axes and ticks written to the file.
struct Chart {
    static constexpr double W = 900, H = 320, L = 80, R = 30, T = 40, B = 50;
    // The plot area inside the margins, 790 by 230 units. The ticks and the data both scale by
    // these, which is what keeps them aligned.
    static constexpr double pw = W - L - R, ph = H - T - B;
    // Held by reference: the stream must outlive the chart. write_svg makes each Chart as a
    // temporary around its own local stream.
    std::ofstream &f;
    double y0;  // the chart's top

    void axes(const std::string &title, const std::string &xlabel, const std::string &ylabel) const {
        f << "<text x='" << L << "' y='" << y0 + 22 << "' font-size='14'>" << title << "</text>\n";
        // SVG's y grows downwards, so the horizontal axis lies at y0 + T + ph. That is 270 for the
        // chart at the top and 590 for one that starts at 320.
        f << "<line x1='" << L << "' y1='" << y0 + T + ph << "' x2='" << L + pw << "' y2='" << y0 + T + ph
          << "' stroke='black'/>\n<line x1='" << L << "' y1='" << y0 + T << "' x2='" << L << "' y2='"
          << y0 + T + ph << "' stroke='black'/>\n";
        f << "<text x='" << L + pw / 2 << "' y='" << y0 + H - 8 << "' text-anchor='middle'>" << xlabel << "</text>\n";
        f << "<text transform='translate(16," << y0 + T + ph / 2 << ") rotate(-90)' text-anchor='middle'>" << ylabel
          << "</text>\n";
    }
    // frac is the share of the axis height, 0 at the bottom and 1 at the top. Besides the tick it
    // draws a grey line across the plot, so callers add ticks before the data, which then paints
    // over the grid.
    void ytick(double frac, const std::string &label) const {
        // The 1 - frac turns the value upwards: in the top chart, frac 0.25 gives 40 + 230 * 0.75
        // = 212.5.
        const double y = y0 + T + ph * (1 - frac);
        f << "<line x1='" << L - 5 << "' y1='" << y << "' x2='" << L << "' y2='" << y << "' stroke='black'/>"
          << "<line x1='" << L << "' y1='" << y << "' x2='" << L + pw << "' y2='" << y << "' stroke='#eee'/>"
          << "<text x='" << L - 8 << "' y='" << y + 4 << "' text-anchor='end'>" << label << "</text>\n";
    }
    // frac runs from 0 at the left axis to 1 at the right end of the plot.
    void xtick(double frac, const std::string &label) const {
        const double x = L + pw * frac, y = y0 + T + ph;
        f << "<line x1='" << x << "' y1='" << y << "' x2='" << x << "' y2='" << y + 5 << "' stroke='black'/>"
          << "<text x='" << x << "' y='" << y + 18 << "' text-anchor='middle'>" << label << "</text>\n";
    }
};

// Queue depth over virtual time.
void svg_depth(const Chart &ch, const Stats &st) {
    // Both start at 1 so that a run with no depth samples, or with depth 0 throughout, still has
    // ranges that can be divided by.
    double tmax = 1, dmax = 1;
    for (const auto &[t, d] : st.depth) {
        tmax = std::max(tmax, t);
        dmax = std::max(dmax, double(d));
    }
    const double tstep = nice_step(tmax), dstep = nice_step(dmax);
    // Each range is stretched to a whole number of steps, so the axis ends on a tick: 730 s with a
    // step of 200 becomes 800. The steps are taken from the range before it is stretched.
    tmax = std::ceil(tmax / tstep) * tstep;
    dmax = std::ceil(dmax / dstep) * dstep;
    ch.axes("Queue depth over virtual time (peak " + std::to_string(st.peak_outstanding) + ")", "virtual time (s)",
            "outstanding requests");
    // The half step of slack keeps the last tick when k * dstep lands slightly above dmax through
    // floating-point rounding. It is too small to let in a further tick.
    for (int k = 0; k * dstep <= dmax + dstep / 2; ++k) ch.ytick(k * dstep / dmax, count_text(k * dstep));
    for (int k = 0; k * tstep <= tmax + tstep / 2; ++k) ch.xtick(k * tstep / tmax, count_text(k * tstep));
    ch.f << "<polyline fill='none' stroke='#1f77b4' stroke-width='1.5' points='";
    // Points are joined in the order the samples are stored, each scaled by the stretched ranges
    // so that it agrees with the ticks.
    for (const auto &[t, d] : st.depth)
        ch.f << Chart::L + Chart::pw * t / tmax << ',' << Chart::T + Chart::ph * (1 - double(d) / dmax) << ' ';
    ch.f << "'/>\n";
}

// The latency histogram's bars from lo to hi (count axis up to cmax), one
// count over the tallest bar (bmax); the axis gives the rest.
void svg_latency_bars(const Chart &ch, const LatencyHist &h, size_t lo, size_t hi, uint64_t bmax, double cmax) {
    constexpr double L = Chart::L, T = Chart::T, ph = Chart::ph;
    const double y0 = ch.y0;
    // lo and hi are both drawn, hence the + 1: buckets 17 to 32 make 16 bars of about 49 units
    // each.
    const double bw = Chart::pw / double(hi - lo + 1);
    bool peak_labelled = false;
    for (size_t i = lo; i <= hi; ++i) {
        if (h.bucket[i]) {
            // cmax is bmax rounded up to a tick, so the tallest bar stays within the plot.
            const double bh = ph * double(h.bucket[i]) / cmax;
            // A bar leaves a gap of one unit to its neighbour but is at least one unit wide, so it
            // stays visible when many buckets share the plot. The title element holds the exact
            // count and the bucket's upper bound.
            ch.f << "<rect x='" << L + bw * double(i - lo) << "' y='" << y0 + T + ph - bh << "' width='"
                 << std::max(1.0, bw - 1) << "' height='" << bh << "' fill='#ff7f0e'><title>" << h.bucket[i]
                 << " requests up to " << fmt_ns(LatencyHist::bucket_upper_ns(int(i))) << "</title></rect>\n";
            // Several buckets can share the highest count; the flag labels just the leftmost of
            // them.
            if (h.bucket[i] == bmax && !peak_labelled) {
                peak_labelled = true;
                ch.f << "<text x='" << L + bw * (double(i - lo) + 0.5) << "' y='" << y0 + T + ph - bh - 4
                     << "' text-anchor='middle' font-size='10'>" << h.bucket[i] << "</text>\n";
            }
        }
        // This runs for empty buckets too, so the axis has no holes. The label is the bucket's
        // upper bound, so the tick goes at the right edge of the bar, one bar further than its
        // left edge. The first bucket gets a tick even when it does not end a decade.
        if (i % LatencyHist::kPerDecade == 0 || i == lo)
            ch.xtick((double(i - lo) + 1) / double(hi - lo + 1), fmt_ns(LatencyHist::bucket_upper_ns(int(i))));
    }
}

// Latency histogram: one bar per bucket (16 a decade), decades on the axis.
void svg_latency(const Chart &ch, const LatencyHist &h) {
    // Written before the test for an empty histogram, so a run in which nothing resumed still
    // shows a titled chart with axes.
    ch.axes("Latency from request to resume (virtual time): p50 " + fmt_ns(double(h.quantile(0.5))) + ", p99 " + fmt_ns(double(h.quantile(0.99))) + ", max " + fmt_ns(double(h.max_ns)) + ", " + std::to_string(h.count) + " resumed",
            "latency (log scale, 16 buckets a decade)", "requests per bucket");
    uint64_t bmax = 1;
    // lo starts past the end and hi at 0, so lo > hi after the loop means that no bucket is in
    // use.
    size_t lo = h.bucket.size(), hi = 0;
    for (size_t i = 0; i < h.bucket.size(); ++i)
        if (h.bucket[i]) {
            bmax = std::max(bmax, h.bucket[i]);
            lo = std::min(lo, i);
            hi = i;
        }
    // Without this return an empty histogram would go on to the rounding and the drawing with a
    // range that means nothing.
    if (lo > hi) return;
    // Whole decades around the buckets in use.
    lo = lo == 0 ? 0 : size_t((lo - 1) / LatencyHist::kPerDecade) * LatencyHist::kPerDecade + 1;
    // Buckets 1 to 16 form the first decade, 17 to 32 the second. With both lo and hi at 20, lo
    // becomes 19 / 16 * 16 + 1 = 17 and hi becomes 35 / 16 * 16 = 32, by integer division. The min
    // keeps hi inside the array when the last decade is cut short.
    hi = std::min(h.bucket.size() - 1, size_t((hi + LatencyHist::kPerDecade - 1) / LatencyHist::kPerDecade) *
                                           LatencyHist::kPerDecade);
    const double cstep = nice_step(double(bmax));
    // The axis ends on a tick at or above the tallest bar: a bmax of 47 has a step of 10 and an
    // axis up to 50.
    const double cmax = std::ceil(double(bmax) / cstep) * cstep;
    for (int k = 0; k * cstep <= cmax + cstep / 2; ++k) ch.ytick(k * cstep / cmax, count_text(k * cstep));
    svg_latency_bars(ch, h, lo, hi, bmax, cmax);
}

// Two charts, each with its axes, ticks and labels: queue depth over virtual
// time, and the latency histogram (counts per log-spaced bucket).
void write_svg(const std::string &path) {
    const Stats &st = world().st;
    // The stream writes to the path that outputs::begin returns. It is closed when this function
    // returns, before report() calls outputs::commit_all.
    const std::string temp = outputs::begin("--svg", path);
    std::ofstream f(temp);
    if (!f) {
        // An unopened file is reported on stderr and the rest of the report still goes ahead.
        std::fprintf(stderr, "tarvo-sim: --svg %s: %s\n", temp.c_str(), std::strerror(errno));
        return;
    }
    f << "<svg xmlns='http://www.w3.org/2000/svg' width='" << Chart::W << "' height='" << 2 * Chart::H
      << "' font-family='sans-serif' font-size='12'>\n<rect width='100%' height='100%' fill='white'/>\n";
    // The charts are stacked: the second starts one chart height down, and the page is made two
    // heights tall for that.
    svg_depth(Chart{f, 0}, st);
    svg_latency(Chart{f, Chart::H}, st.latency);
    f << "</svg>\n";
}

// The figures every part of the report needs, worked out once.
struct Figures {
    // Members are initialised in the order they are declared here, whatever the constructor's list
    // says. lib_ns uses pr and issued, so it must stay below both.
    const World &w;
    const Summary s;
    const metrics::Profile &pr;
    // A divisor rather than a count: it is 1 when nothing was issued, so that the per-request
    // figures stay finite. Printed totals use Stats::issued instead.
    double issued;
    double lib_ns;
    // Peak element records times the size of one block, shared among the peak outstanding
    // requests; 0 when nothing was ever outstanding.
    double elm_bytes_per_req;

    // Constructing this object is what runs settle_end_checks, so it has to happen before anything
    // prints the check results.
    explicit Figures(const RunResult &run)
        : w(world()), s(settle_end_checks(run)), pr(metrics::profile()), issued(w.st.issued ? double(w.st.issued) : 1), lib_ns(metrics::library_ns(pr) / issued), elm_bytes_per_req(w.st.peak_outstanding ? double(w.st.elm_peak * elm_block_bytes()) / double(w.st.peak_outstanding) : 0) {}
    // The library's CPU per request in an outstanding band, or -1 (too few).
    double band(int b) const {
        const Stats &st = w.st;
        // -1 cannot be mistaken for a cost, and callers test for v < 0. Passing the request
        // minimum also rules out a division by zero below.
        if (pr.band_samples[size_t(b)] < kBandMinSamples || st.band_requests[size_t(b)] < kBandMinRequests) return -1;
        // Divided by the requests issued in this band, not by all requests as in lib_ns.
        return pr.band_ns[size_t(b)] / double(st.band_requests[size_t(b)]);
    }
    double rss_per_outstanding() const {
        return w.st.peak_outstanding ? s.rss_bytes / double(w.st.peak_outstanding) : 0.0;
    }
};

// What the measured CPU, memory and wall figures are (apart from the rest,
// which the seed decides).
nlohmann::ordered_json json_measured(const Figures &fg, double wall_s) {
    const Stats &st = fg.w.st;
    const metrics::Profile &pr = fg.pr;
    const double issued = fg.issued;
    nlohmann::ordered_json m;
    // Each figure is a total in nanoseconds over all issued requests. The sampler's cost is
    // estimated as samples times the cost of one: 5000 samples at 2000 ns over 100000 requests
    // come to 100 ns per request.
    m["cpu_ns_per_request"] = {{"library", fg.lib_ns},
                               {"library_code", pr.ns[metrics::kLibCode] / issued},
                               {"key_tree", pr.ns[metrics::kKeyTree] / issued},
                               {"host_callbacks", pr.ns[metrics::kHostCallbacks] / issued},
                               {"host_own", pr.ns[metrics::kHostOwn] / issued},
                               {"checker", pr.ns[metrics::kChecker] / issued},
                               {"process_getrusage", pr.rusage_ns / issued},
                               {"sampler_cost", double(pr.samples) * pr.sample_cost_ns / issued}};
    m["profile_samples"] = pr.samples;
    // Bands in which no request was issued are left out altogether.
    for (int b = 0; b < Stats::kBands; ++b)
        if (st.band_requests[size_t(b)]) {
            const double v = fg.band(b);
            // A default-constructed value prints as null, which tells a band with too little data
            // from one that cost 0 ns.
            m["cpu_by_outstanding"][band_name(b)] = {{"ns_per_request", v < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(v)},
                                                     {"requests", st.band_requests[size_t(b)]},
                                                     {"samples", pr.band_samples[size_t(b)]}};
        }
    m["rss_bytes_per_outstanding"] = fg.rss_per_outstanding();
    m["wall_seconds"] = wall_s;
    return m;
}

void json_report(const RunResult &run, const Figures &fg, double wall_s) {
    const Stats &st = fg.w.st;
    const Summary &s = fg.s;
    const auto &h = st.latency;
    // The ordered variant prints keys in the order they are inserted, so moving an assignment
    // below changes the output.
    nlohmann::ordered_json j;
    j["seed"] = fg.w.cfg.seed;
    j["requests"] = st.issued;
    j["suspended"] = st.suspended;
    j["resumed"] = st.resumed;
    j["answered_at_once"] = st.answered_direct;
    // Adds the element records still live to those the end checks found not freed; the next line
    // likewise adds two separate counts.
    j["leaked"] = st.elm_live + s.not_freed;
    j["double_freed"] = st.double_frees + s.freed_twice;
    j["cleared_at_drain"] = s.cleared;
    j["peak_outstanding"] = st.peak_outstanding;
    j["checks_passed"] = s.passed;
    j["possible_asp_leaks_predicted"] = s.predicted_leaks;
    // Assigning through a missing key creates the object. Roads with a count of 0 are included,
    // whereas the text report skips them.
    for (int r = 0; r < kRoadCount; ++r) j["roads"][kRoadKeys[r]] = st.road[size_t(r)];
    j["replies"] = {{"delivered", st.replies_delivered}, {"duplicate", st.replies_duplicate}, {"null_record", st.replies_null}, {"err_id", st.replies_err_id}, {"no_credits", st.replies_no_credits}, {"dropped_by_source", st.dropped}};
    for (int b = 0; b < 8; ++b) j["fanout"][kFanoutNames[b]] = st.fanout[size_t(b)];
    j["ends"] = {{"by_reply", s.by_reply}, {"expired", s.expired}, {"taken_down", st.ended_by_host}, {"moved", st.moved}, {"updated_in_place", st.updated}};
    j["possible_asp_leaks"] = {{"count", s.possible_leaks}, {"logged", s.leak_logged}, {"first", s.leak_ids}};
    j["latency_ns"] = {{"p50", h.quantile(0.5)}, {"p90", h.quantile(0.9)}, {"p99", h.quantile(0.99)}, {"max", h.max_ns}};
    j["element_bytes_per_outstanding"] = fg.elm_bytes_per_req;
    j["faults"] = {{"timer_failures", st.timer_failures}, {"alloc_failures", st.alloc_failures}, {"stale", st.stale_answers}, {"sync_errors", st.sync_errors}, {"refused_fallback", st.refused_fallback}, {"refused_error", st.refused_error}};
    j["logs"] = {{"leak", st.leak_logs}, {"no_credits", st.credit_logs}, {"timer", st.timer_logs}, {"other", st.other_logs}};
    j["virtual_seconds"] = run.end_s;
    j["left_at_drain_deadline"] = run.left_at_deadline;
    // The first push_back turns the missing entry into an array, so the key exists only if the
    // table has rows.
    for (const auto &row : outcome::coverage())
        j["coverage"].push_back({{"behaviour", row.what}, {"count", row.count}, {"required", row.required}});
    for (const auto &ck : model::results())
        j["checks"].push_back({{"name", ck.name}, {"passed", ck.failures == 0}, {"failures", ck.failures}, {"first", ck.first}, {"detail", ck.detail}});
    // The figures that vary between runs with one seed sit under this single key, so a comparison
    // can drop them together.
    j["measured"] = json_measured(fg, wall_s);
    j["sweeps"] = model::sweeps();
    if (!fg.w.cfg.timeline.empty())
        j["timeline"] = {{"fetch_slices", g_timeline.fetches}, {"request_slices", g_timeline.requests}, {"flows", g_timeline.flows}, {"sweeps", g_timeline.sweeps}, {"queue_depth_samples", g_timeline.counters}};
    // Set to an empty array first, so that a run without output files prints [] rather than
    // lacking the key.
    j["outputs"] = nlohmann::ordered_json::array();
    for (const outputs::Written &o : outputs::written())
        j["outputs"].push_back({{"option", o.option}, {"path", o.path}, {"bytes", o.bytes}});
    std::printf("%s\n", j.dump(2).c_str());
}

// The run's shape, its traffic, its ends, latency, queue and memory.
void text_traffic(const RunResult &run, const Figures &fg) {
    const Stats &st = fg.w.st;
    const Config &c = fg.w.cfg;
    const Summary &s = fg.s;
    const auto &h = st.latency;
    std::printf("tarvo-sim  seed %" PRIu64 "  %s clock  start-up: stats_queue_init/stats_queue_close\n", c.seed,
                c.realtime ? "monotonic" : "virtual");
    std::printf("router      %u physical, %u logical, %u interface sets; %u managers, %u collectors, %u synchronous requesters\n",
                c.ifds, c.ifds * c.ifls_per_ifd, c.iflsets, c.managers, c.collectors, c.sync_pollers);
    std::printf("requests    %" PRIu64 " issued over %.1f s %s, drained in %.1f s; %" PRIu64 " suspended, %" PRIu64 " answered at once\n",
                st.issued, run.issue_end_s, c.realtime ? "monotonic" : "virtual", run.drain_s, st.suspended, st.answered_direct);
    std::printf("  by road  ");
    // Roads that were not used are skipped to keep the line short; the fan-out line below does the
    // same with its buckets.
    for (int r = 0; r < kRoadCount; ++r)
        if (st.road[size_t(r)]) std::printf(" %s %" PRIu64 ";", kRoadNames[r], st.road[size_t(r)]);
    std::printf("\nreplies     %" PRIu64 " delivered (%" PRIu64 " duplicate, %" PRIu64 " without record, %" PRIu64 " with err_id, %" PRIu64 " out of credits); %" PRIu64 " dropped by the source\n",
                st.replies_delivered, st.replies_duplicate, st.replies_null, st.replies_err_id,
                st.replies_no_credits, st.dropped);
    std::printf("fan-out    ");
    for (int b = 0; b < 8; ++b)
        if (st.fanout[size_t(b)]) std::printf(" %s: %" PRIu64, kFanoutNames[b], st.fanout[size_t(b)]);
    std::printf("  (requests served per reply)\n");
    // The ends come from two places: by reply, expired and cleared from the settled Summary, the
    // others from the running Stats.
    std::printf("ends        %" PRIu64 " resumed; by reply %" PRIu64 ", expired %" PRIu64 ", taken down %" PRIu64 ", cleared at drain %" PRIu64 "; %" PRIu64 " moved on, %" PRIu64 " updated in place\n",
                st.resumed, s.by_reply, s.expired, st.ended_by_host, s.cleared, st.moved, st.updated);
    // The strings from fmt_ns are temporaries that live until the whole printf call is done, so
    // c_str() may be used here but not kept in a variable.
    std::printf("latency     p50 %s  p90 %s  p99 %s  max %s  (request to resume, %s time)\n",
                fmt_ns(double(h.quantile(0.5))).c_str(), fmt_ns(double(h.quantile(0.9))).c_str(),
                fmt_ns(double(h.quantile(0.99))).c_str(), fmt_ns(double(h.max_ns)).c_str(),
                c.realtime ? "monotonic" : "virtual");
    std::printf("queue       peak %" PRIu64 " outstanding\n", st.peak_outstanding);
    std::printf("memory      %.0f B of element record per outstanding request at the peak (the library allocates only the copies of the requests it moves on, each in place of a record it frees); process peak RSS %.0f B per outstanding request\n",
                fg.elm_bytes_per_req, fg.rss_per_outstanding());
}

// The library's CPU per request from the profile, and by outstanding band.
void text_cpu(const Figures &fg) {
    const Stats &st = fg.w.st;
    const metrics::Profile &pr = fg.pr;
    const double issued = fg.issued, lib_ns = fg.lib_ns;
    // Without a profiling timer there is nothing to break down, so one line replaces the whole
    // section, the bands included.
    if (!pr.available) {
        std::printf("library CPU n/a (no profiling timer)\n");
        return;
    }
    // The same estimate as sampler_cost in the JSON. It is printed beside the library figure as a
    // share of it: 12 ns against 400 ns gives 3.0%.
    const double cost = double(pr.samples) * pr.sample_cost_ns / issued;
    std::printf(
        "library CPU %.0f ns per request: library code %.0f, key tree %.0f, host callbacks %.0f  "
        "(profile of %" PRIu64
        " samples at %.0f Hz, each weighted by the thread CPU time since the last%s; "
        "the sampler's own cost %.0f ns per request, %.1f%% of the figure)\n",
        lib_ns, pr.ns[metrics::kLibCode] / issued, pr.ns[metrics::kKeyTree] / issued,
        pr.ns[metrics::kHostCallbacks] / issued, pr.samples, pr.hz,
        pr.by_address ? "" : "; code not told apart by address", cost, lib_ns > 0 ? 100 * cost / lib_ns : 0.0);
    // Sets the sampled time against the process CPU time from getrusage, a cross-check of how much
    // of the run the profile saw. A zero total prints 0.0% instead of dividing by it.
    std::printf(
        "process CPU %.0f ns per request by getrusage over the run; the profile accounts for %.1f%% of it "
        "(besides the library: the host's own work %.0f, the checker %.0f)\n",
        pr.rusage_ns / issued, pr.rusage_ns > 0 ? 100 * pr.sampled_ns / pr.rusage_ns : 0.0,
        pr.ns[metrics::kHostOwn] / issued, pr.ns[metrics::kChecker] / issued);
    std::printf("  by band   library CPU per request at outstanding");
    for (int b = 0; b < Stats::kBands; ++b) {
        if (!st.band_requests[size_t(b)]) continue;
        const double v = fg.band(b);
        // A negative value is band()'s mark for too few samples or requests.
        if (v < 0) std::printf(" %s: n/a;", band_name(b));
        else std::printf(" %s: %.0f ns;", band_name(b), v);
    }
    std::printf("\n");
}

// The faults met, the coverage table and every check as decided.
void text_verdicts(const Figures &fg, double wall_s) {
    const Stats &st = fg.w.st;
    std::printf("faults      timer failures %" PRIu64 ", alloc failures %" PRIu64 ", stale %" PRIu64 ", sync errors %" PRIu64 ", refusals %" PRIu64 " fallback / %" PRIu64 " error; logs: %" PRIu64 " leak, %" PRIu64 " credits, %" PRIu64 " timer\n",
                st.timer_failures, st.alloc_failures, st.stale_answers, st.sync_errors, st.refused_fallback,
                st.refused_error, st.leak_logs, st.credit_logs, st.timer_logs);
    std::printf("coverage    each behaviour and how often the run reached it (* the default workload must reach it)\n");
    for (const auto &row : outcome::coverage())
        std::printf("            %10" PRIu64 "  %s%s\n", row.count, row.what, row.required ? " *" : "");
    // Only the first row carries the section's label. The others pad an empty string to the same
    // 11 columns, so the verdicts line up.
    bool first_line = true;
    for (const model::CheckResult &ck : model::results()) {
        std::printf("%-11s %s  %s", first_line ? "checks" : "", ck.failures ? "FAIL" : "PASS", ck.name);
        first_line = false;
        if (ck.failures) {
            std::printf(": %" PRIu64 " failures", ck.failures);
            for (const std::string &one : ck.first) std::printf("\n                    %s", one.c_str());
            // ck.first can hold fewer texts than there were failures: with 12 failures and 5
            // texts, the five are printed and the dots stand for the rest.
            if (ck.failures > ck.first.size()) std::printf("\n                    ...");
            std::printf("\n");
        } else {
            // The colon is printed only when there is a detail to follow it.
            std::printf("%s%s\n", ck.detail.empty() ? "" : ": ", ck.detail.c_str());
        }
    }
    std::printf("result      %s  (%.1f s wall)\n", fg.s.passed ? "all checks passed" : "CHECKS FAILED", wall_s);
}

// Where each output went and how large it is, the report's last lines.
void text_outputs() {
    // Depends on the option being set, not on the file having been written: if it could not be
    // opened, g_timeline still has its initial values.
    if (!world().cfg.timeline.empty())
        std::printf("timeline    %" PRIu64 " fetch slices, %" PRIu64 " request slices, %" PRIu64 " flow arrows, %" PRIu64
                    " sweeps, %" PRIu64 " queue-depth samples\n",
                    g_timeline.fetches, g_timeline.requests, g_timeline.flows, g_timeline.sweeps, g_timeline.counters);
    bool first = true;
    for (const outputs::Written &o : outputs::written()) {
        std::printf("%-11s %s %s  %" PRIu64 " bytes\n", first ? "outputs" : "", o.option.c_str(), o.path.c_str(),
                    o.bytes);
        first = false;
    }
}

}  // namespace

int report(const RunResult &run, double wall_s) {
    // Built first because the steps below take the configuration and the verdict from it.
    const Figures fg(run);
    if (!fg.w.cfg.svg.empty()) write_svg(fg.w.cfg.svg);
    // The timeline has to be written before printing, since both report forms show the counts
    // stored here.
    if (!fg.w.cfg.timeline.empty())
        if (FILE *f = outputs::open("--timeline", fg.w.cfg.timeline)) g_timeline = timeline::write(f);
    trace_finish();
    // Committed before printing, so that the list of outputs is read after the commit. The result
    // is kept, not acted on at once, so a failed commit still leaves a full report.
    const bool written = outputs::commit_all();
    if (fg.w.cfg.json) {
        json_report(run, fg, wall_s);
    } else {
        text_traffic(run, fg);
        text_cpu(fg);
        text_verdicts(fg, wall_s);
        text_outputs();
    }
    // A failed commit makes the exit status 1 even when every check passed, so a caller does not
    // take missing output for success.
    if (!written) return 1;
    return fg.s.passed ? 0 : 1;
}

}  // namespace sim

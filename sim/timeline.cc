// tarvo-sim: the run's timeline (see timeline.h). What the run does is kept
// as small records while it runs and written once at its end: the slices of
// one group are laid out on lanes (threads of its process) so that slices of
// a lane never overlap, as the trace viewers want of complete events.
#include "timeline.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

namespace sim::timeline {

namespace {

// Records when fetches are sent and answered, which requests rode on them, how requests ended and
// when sweeps ran, then turns the records into trace events at the end. init must run once the
// world's requests and interfaces exist, since it sizes the tables from them; the recording calls
// fill the shared state g and do nothing while g.on is false. fetch_sent marks a fetch as its
// interface's current one, rode ties a request to that mark and fetch_answered lifts it. write
// gives slices their lanes before it draws arrows, because an arrow needs the lanes of both its
// ends.
constexpr uint32_t kNone = UINT32_MAX;
constexpr int kFetchLaneBase = 1000;  // fetch lanes' thread ids; request lanes count from 1
constexpr int kRunPid = 0;            // the run's own track: sweeps and the queue depth

struct Fetch {
    int64_t sent_ns;
    int64_t answered_ns = -1;
    uint32_t iface;
};
// Holds the interface the request had when it ended; while end_ns is -1 the request is open and
// write leaves it out.
struct Ended {
    int64_t end_ns = -1;
    uint32_t iface = 0;
    End how = End::None;
};
struct Ride {
    uint32_t req, fetch;
};

struct State {
    bool on = false;
    std::vector<Fetch> fetches;     // by serial - 1
    std::vector<Ended> ends;        // by request
    std::vector<uint32_t> current;  // by interface: its fetch outstanding (serial), or kNone
    std::vector<Ride> rides;
    std::vector<std::pair<int64_t, uint32_t>> sweeps;
    int64_t lo_ns = 0, hi_ns = INT64_MAX;  // the window
};
State g;

int64_t since_start(int64_t ns) { return ns - world().start_ns; }

// True when the span touches the window at all; slices are kept whole, not cut. With a window of 2
// s to 3 s, one from 1.5 s to 2 s still counts.
bool in_window(int64_t from_ns, int64_t to_ns) { return to_ns >= g.lo_ns && from_ns <= g.hi_ns; }

// timeline_check.cc counts requests by these exact strings, so a name changed here must change
// there too.
const char *end_name(End how) {
    switch (how) {
    case End::Direct: return "answered at once";
    case End::Reply: return "reply";
    case End::Timeout: return "expiry";
    case End::Host: return "take-down";
    case End::Cleared: return "clear";
    case End::None: break;
    }
    return "not ended";
}

// A slice to lay out: its group's interface, its times and what it is.
struct Slice {
    uint32_t iface;
    int64_t from_ns, to_ns;
    uint32_t what;  // fetch serial or request
    bool fetch;
};

std::string json_text(const std::string &s) {
    std::string out;
    for (const char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

double us(int64_t ns) { return double(ns) / 1e3; }

}  // namespace

void init() {
    const Config &c = world().cfg;
    g = State{};
    g.on = !c.timeline.empty();
    if (!g.on) return;
    g.lo_ns = int64_t(c.timeline_from_s * 1e9);
    // An end of 0 or less leaves the window open; 1.5 becomes 1500000000.
    g.hi_ns = c.timeline_to_s > 0 ? int64_t(c.timeline_to_s * 1e9) : INT64_MAX;
    g.ends.resize(world().req.size());
    g.current.assign(world().ifaces.size(), kNone);
}

void fetch_sent(uint32_t serial, uint32_t iface) {
    if (!g.on) return;
    // Serials count from 1. A gap is filled with entries whose interface is kNone, which write
    // skips: with two fetches known, serial 5 leaves 3 and 4 as fillers.
    if (g.fetches.size() < serial) g.fetches.resize(serial, Fetch{0, -1, kNone});
    g.fetches[serial - 1] = Fetch{since_start(now_ns()), -1, iface};
    if (iface < g.current.size()) g.current[iface] = serial;
}

void fetch_answered(uint32_t serial) {
    if (!g.on || serial == 0 || serial > g.fetches.size()) return;
    Fetch &f = g.fetches[serial - 1];
    if (f.answered_ns >= 0) return;  // a duplicate: the slice ended at the first answer
    f.answered_ns = since_start(now_ns());
    // The mark may belong to a newer fetch by now: a late answer to serial 4 must not lift the
    // mark of serial 5.
    if (f.iface < g.current.size() && g.current[f.iface] == serial) g.current[f.iface] = kNone;
}

// Has to be called after the fetch's fetch_sent and before its fetch_answered; with no fetch
// outstanding, no ride is kept.
void rode(uint32_t req) {
    if (!g.on) return;
    const uint32_t iface = world().req[req].iface;
    if (iface < g.current.size() && g.current[iface] != kNone) g.rides.push_back(Ride{req, g.current[iface]});
}

void request_ended(uint32_t req, End how) {
    if (!g.on || req >= g.ends.size() || g.ends[req].end_ns >= 0) return;
    g.ends[req] = Ended{since_start(now_ns()), world().req[req].iface, how};
}

void sweep(uint32_t number) {
    if (g.on) g.sweeps.emplace_back(since_start(now_ns()), number);
}

Written write(FILE *out) {
    Written n;
    const World &w = world();
    const int64_t end_ns = since_start(now_ns());
    // The slices in the window, and their lanes: per group and kind, the
    // first lane whose last slice has ended.
    std::vector<Slice> slices;
    for (uint32_t s = 0; s < g.fetches.size(); ++s) {
        const Fetch &f = g.fetches[s];
        if (f.iface == kNone || f.answered_ns < 0 || !in_window(f.sent_ns, f.answered_ns)) continue;
        slices.push_back(Slice{f.iface, f.sent_ns, f.answered_ns, s + 1, true});
    }
    for (uint32_t r = 0; r < g.ends.size(); ++r) {
        const Ended &e = g.ends[r];
        // The start is read from the world only now, so it must still hold the request's issue
        // time.
        const int64_t from = since_start(w.req[r].start_ns);
        if (e.end_ns < 0 || !in_window(from, e.end_ns)) continue;
        slices.push_back(Slice{e.iface, from, e.end_ns, r, false});
    }
    // Interface first, then fetches before requests, then start. The lane search needs the order
    // by start: a slice then only has to be compared with the last end on each lane.
    std::sort(slices.begin(), slices.end(), [](const Slice &a, const Slice &b) {
        return a.iface != b.iface ? a.iface < b.iface : a.fetch != b.fetch ? a.fetch
                                                                           : a.from_ns < b.from_ns;
    });
    // -1 means not drawn, being unfinished or outside the window. Fetches are indexed by serial,
    // hence the extra entry.
    std::vector<int> lane_of_request(g.ends.size(), -1), lane_of_fetch(g.fetches.size() + 1, -1);
    std::fputs("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n", out);
    // The first event has no leading comma and each later one begins with one, so the array never
    // ends in a stray comma.
    std::fprintf(out, "{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":%d,\"tid\":0,\"args\":{\"name\":\"tarvo-sim run\"}}",
                 kRunPid);
    std::vector<int64_t> lanes;
    for (size_t i = 0; i < slices.size();) {
        const uint32_t iface = slices[i].iface;
        const int pid = int(iface) + 1;
        std::fprintf(out, ",\n{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":%d,\"tid\":0,\"args\":{\"name\":\"%s\"}}",
                     pid, json_text(w.ifaces[iface].name).c_str());
        // The same order as the sort; the other way round, a group's requests would be left to a
        // second round of the outer loop.
        for (bool fetch : {true, false}) {
            lanes.clear();
            for (; i < slices.size() && slices[i].iface == iface && slices[i].fetch == fetch; ++i) {
                const Slice &s = slices[i];
                // Takes the first lane that is free at the slice's start. Of slices 0-10, 5-8 and
                // 8-12, the first gets lane 0, the second lane 1 and the third lane 1 again, since
                // an end equal to the start is no overlap.
                size_t lane = 0;
                while (lane < lanes.size() && lanes[lane] > s.from_ns) ++lane;
                if (lane == lanes.size()) {
                    lanes.push_back(0);
                    std::fprintf(out,
                                 ",\n{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":%d,\"tid\":%d,\"args\":{\"name\":\"%s "
                                 "%zu\"}}",
                                 pid, fetch ? kFetchLaneBase + int(lane) : int(lane) + 1, fetch ? "fetches" : "requests",
                                 lane + 1);
                }
                lanes[lane] = s.to_ns;
                const int tid = fetch ? kFetchLaneBase + int(lane) : int(lane) + 1;
                if (fetch) {
                    lane_of_fetch[s.what] = tid;
                    n.fetches++;
                    std::fprintf(out,
                                 ",\n{\"ph\":\"X\",\"cat\":\"fetch\",\"name\":\"fetch\",\"pid\":%d,\"tid\":%d,\"ts\":%.3f,"
                                 "\"dur\":%.3f,\"args\":{\"serial\":%u}}",
                                 pid, tid, us(s.from_ns), us(s.to_ns - s.from_ns), s.what);
                } else {
                    lane_of_request[s.what] = tid;
                    n.requests++;
                    std::fprintf(out,
                                 ",\n{\"ph\":\"X\",\"cat\":\"request\",\"name\":\"%s\",\"pid\":%d,\"tid\":%d,\"ts\":%.3f,"
                                 "\"dur\":%.3f,\"args\":{\"request\":%u,\"who\":%u}}",
                                 end_name(g.ends[s.what].how), pid, tid, us(s.from_ns), us(s.to_ns - s.from_ns), s.what,
                                 unsigned(w.req[s.what].who));
                }
            }
        }
    }
    // Flow arrows: from the rider's slice at its issue to the fetch's slice
    // just before its reply.
    for (const Ride &r : g.rides) {
        if (lane_of_request[r.req] < 0 || lane_of_fetch[r.fetch] < 0) continue;
        const Fetch &f = g.fetches[r.fetch - 1];
        const int pid = int(g.ends[r.req].iface) + 1;
        if (g.ends[r.req].iface != f.iface) continue;  // moved on since
        n.flows++;
        // The finish lies 1000 ns before the reply to fall inside the fetch's slice, as another
        // slice may begin on the lane at its very end. For a fetch sent at 5000 and answered at
        // 5400, max gives 5000, not 4400.
        std::fprintf(out,
                     ",\n{\"ph\":\"s\",\"cat\":\"ride\",\"name\":\"rides on\",\"id\":%" PRIu64
                     ",\"pid\":%d,\"tid\":%d,\"ts\":%.3f}"
                     ",\n{\"ph\":\"f\",\"bp\":\"e\",\"cat\":\"ride\",\"name\":\"rides on\",\"id\":%" PRIu64
                     ",\"pid\":%d,\"tid\":%d,\"ts\":%.3f}",
                     n.flows, pid, lane_of_request[r.req], us(since_start(w.req[r.req].start_ns)), n.flows, pid,
                     lane_of_fetch[r.fetch], us(std::max(f.sent_ns, f.answered_ns - 1000)));
    }
    for (const auto &[at, number] : g.sweeps) {
        if (!in_window(at, at)) continue;
        n.sweeps++;
        std::fprintf(out,
                     ",\n{\"ph\":\"i\",\"s\":\"g\",\"cat\":\"sweep\",\"name\":\"sweep\",\"pid\":%d,\"tid\":0,\"ts\":%.3f,"
                     "\"args\":{\"sweep\":%u}}",
                     kRunPid, us(at), number);
    }
    for (const auto &[at_s, depth] : w.st.depth) {
        // Depth samples come in seconds and are taken as already counted from the run's start.
        const auto at = int64_t(at_s * 1e9);
        if (!in_window(at, at)) continue;
        n.counters++;
        std::fprintf(out,
                     ",\n{\"ph\":\"C\",\"name\":\"queue depth\",\"pid\":%d,\"tid\":0,\"ts\":%.3f,\"args\":{\"outstanding\":%" PRIu64
                     "}}",
                     kRunPid, us(at), depth);
    }
    // The seed is quoted because many readers hold JSON numbers as doubles, which are not exact
    // for all integers above 2^53.
    std::fprintf(out, "\n],\"otherData\":{\"seed\":\"%" PRIu64 "\",\"virtual_seconds\":%.3f}}\n", w.cfg.seed,
                 double(end_ns) / 1e9);
    return n;
}

}  // namespace sim::timeline

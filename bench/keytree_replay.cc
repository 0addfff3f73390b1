// The key tree's own calls at 10^5 and 10^6 queued requests, by time: each
// road of road_bench is run once through the library on each tree with the
// wrappers logging every key-tree call (road_peer.h), then each tree's log is
// replayed against that tree alone, its records laid out as the road laid
// them (allocated in the order the calls first name them) and, in a second
// layout, shuffled in memory. The two trees' replays alternate, round by
// round, and the medians of the rounds are printed with their ratio, beside
// the whole road's ratio (the road run again through the library, unlogged,
// alternated as well). A first replay of each log checks every result
// against the log, so a replay that drifts from what the road saw stops the
// harness. Also printed: the key tree's table bytes per queued element at
// the road's peak (beyond the record's own linkage) and the transient
// scratch of a sorted settle.
//
//   keytree_replay [ROUNDS] [DEPTHS...]     (defaults: 5 rounds, 100000 1000000)
//   KEYTREE_REPLAY_ROADS=sweep keytree_replay ...   only the roads whose names hold "sweep"
//
// Pin it to one CPU (bench/keytree_tables does) for stable figures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "group_table.h"
#include "road_peer.h"
#include "road_platform.h"
#include "road_steps.h"

extern "C" {
patroot *__wrap_patricia_root_init(patroot *root, int flags, uint16_t key_bytes, uint8_t key_offset);
int __wrap_patricia_add(patroot *root, patnode *node);
int __wrap_patricia_delete(patroot *root, patnode *node);
patnode *__wrap_patricia_lookup(patroot *root, const void *key);
patnode *__wrap_patricia_find_next(patroot *root, patnode *node);
patnode *__wrap_patricia_subtree_match(patroot *root, uint16_t prefix_len, const void *key);
patnode *__wrap_patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len);
int __wrap_patricia_visit_unordered(patroot *root, uint32_t read_offset, patricia_visit_fn fn, void *arg);
}

namespace {

using road::Call;
using road::CallLog;
using road::Op;
using road::TreeKind;
using Clock = std::chrono::steady_clock;

constexpr size_t kSteps = 200000;  // requests of the steady and riders roads after their fill
constexpr int kRiders = 8;
constexpr int kQuietSweeps = 3;
constexpr uint32_t kSeed = 31;

void empty_queue()
{
    while (asq_elm *e = asq_first()) {
        asq_remove(e);
        lmld_free(e, 1);
    }
}

void ramp(size_t depth, road::Indexes set)
{
    std::vector<road::Outstanding> sent(depth);
    for (size_t i = 0; i < depth; ++i)
        sent[i] = road::issue(road::index_of(set, i));
    for (const road::Outstanding &o : sent)
        road::answer(o.idx, o.tag);
}

void steady(size_t depth)
{
    std::deque<road::Outstanding> queue;
    uint64_t next = 0;
    for (; next < depth; ++next)
        queue.push_back(road::issue(road::index_of(road::Indexes::kScattered, next)));
    for (size_t s = 0; s < kSteps; ++s) {
        queue.push_back(road::issue(road::index_of(road::Indexes::kScattered, next++)));
        road::answer(queue.front().idx, queue.front().tag);
        queue.pop_front();
    }
    for (const road::Outstanding &o : queue)
        road::answer(o.idx, o.tag);
}

void riders(size_t depth)
{
    std::vector<road::Outstanding> background(depth);
    uint64_t next = 0;
    for (; next < depth; ++next)
        background[next] = road::issue(road::index_of(road::Indexes::kScattered, next));
    for (size_t s = 0; s < kSteps / kRiders; ++s) {
        const uint32_t idx = road::index_of(road::Indexes::kScattered, next++);
        for (int r = 0; r < kRiders; ++r)
            road::request(road::requester(), idx);
        road::answer(idx, road::state().last_tag);
    }
    for (const road::Outstanding &o : background)
        road::answer(o.idx, o.tag);
}

void sweep(size_t depth, bool all_due)
{
    for (size_t i = 0; i < depth; ++i)
        road::issue(road::index_of(road::Indexes::kScattered, i));
    if (all_due)
        road::state().uptime.tv_sec += road::kExpiredSec;
    for (int s = 0; s < (all_due ? 1 : kQuietSweeps); ++s) {
        road::InLibrary in;
        async_stat_timer_handler(road::ctx(), nullptr, evNowTime(), timespec{});
    }
    empty_queue();
}

struct Road {
    const char *name;
    std::function<void(size_t)> run;
};

const Road kRoads[] = {
    {"ramp/scattered", [](size_t d) { ramp(d, road::Indexes::kScattered); }},
    {"ramp/dense", [](size_t d) { ramp(d, road::Indexes::kDense); }},
    {"steady", steady},
    {"riders:8/scattered", riders},
    {"sweep/scattered/all_due", [](size_t d) { sweep(d, true); }},
    {"sweep/scattered/none_due", [](size_t d) { sweep(d, false); }},
};

// Runs road through the library on tree, from an empty queue, records from
// malloc; returns its time.
double run_road(const Road &r, TreeKind tree, size_t depth)
{
    road::state().malloc_elements = true;
    road::state().full_iflstats = 1;
    tarvo::g_state.rtslib_async_ifl_stat_cookie = nullptr;
    road::g_tree = tree;
    road::start_library();
    const auto t0 = Clock::now();
    r.run(depth);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (road::state().live_blocks != 0 || asq_first() != nullptr) {
        std::fprintf(stderr, "%s: the road left requests behind\n", r.name);
        std::abort();
    }
    return s;
}

// The replay's records: one element record per record number.
struct Slots {
    std::vector<asq_elm *> by_number;
    std::unordered_map<const patnode *, uint32_t> number_of;

    Slots(uint32_t records, bool shuffled)
    {
        by_number.resize(records);
        for (asq_elm *&e : by_number) {
            e = static_cast<asq_elm *>(std::calloc(1, sizeof(asq_elm)));
            if (e == nullptr)
                std::abort();
        }
        if (shuffled) {
            std::mt19937 rng(kSeed);
            std::shuffle(by_number.begin(), by_number.end(), rng);
        }
        for (uint32_t i = 0; i < records; ++i)
            number_of[&by_number[i]->asq_node] = i;
    }
    ~Slots()
    {
        for (asq_elm *e : by_number)
            std::free(e);
    }
    Slots(const Slots &) = delete;
    Slots &operator=(const Slots &) = delete;

    patnode *node(uint32_t n) const { return n == road::kNoRecord ? nullptr : &by_number[n]->asq_node; }
    uint32_t number(const patnode *n) const { return n == nullptr ? road::kNoRecord : number_of.at(n); }
};

struct VisitStop {
    const patnode *stop;
    uint64_t sum;
};

// What the library's sweep reads per node: the start time; the visit stops
// where the road's did.
int visit_one(patnode *node, void *arg)
{
    auto *v = static_cast<VisitStop *>(arg);
    v->sum += static_cast<uint64_t>(reinterpret_cast<const asq_elm *>(node)->start_time.tv_sec);
    return node == v->stop ? 1 : 0;
}

struct Peak {
    uint64_t live = 0;
    uint64_t max_live = 0;
    uint64_t table_bytes = 0;  // the key tree's table at the peak
};

[[noreturn]] void drifted(size_t i)
{
    std::fprintf(stderr, "replay drifted from the log at call %zu\n", i);
    std::abort();
}

// Replays log on tree over slots; with `check`, every result against the log
// and the peak's table size into *peak. Returns a sum of what it read, so
// nothing is optimised away.
uint64_t replay(const CallLog &log, const Slots &slots, TreeKind tree, bool check, Peak *peak)
{
    static patroot roots[2];
    patroot *root = &roots[tree == TreeKind::kMap ? 1 : 0];
    road::g_tree = tree;
    uint64_t sum = 0;
    const auto expect = [&](size_t i, uint32_t got, uint32_t want) {
        if (check && got != want)
            drifted(i);
    };
    for (size_t i = 0; i < log.calls.size(); ++i) {
        const Call &c = log.calls[i];
        switch (c.op) {
        case Op::kInit:
            expect(i, __wrap_patricia_root_init(root, 0, ASQ_KEY_LEN, 0) != nullptr ? 1 : 0, c.result);
            break;
        case Op::kAdd: {
            patnode *n = slots.node(c.record);
            std::memcpy(reinterpret_cast<asq_elm *>(n)->asq_key, c.key, sizeof c.key);
            const int r = __wrap_patricia_add(root, n);
            expect(i, static_cast<uint32_t>(r), c.result);
            if (check && r != 0 && ++peak->live > peak->max_live) {
                peak->max_live = peak->live;
                const keytree::GroupTable *t = keytree::table_of(root);
                peak->table_bytes = t != nullptr ? (uint64_t{t->mask} + 1) * sizeof(patnode *) : 0;
            }
            break;
        }
        case Op::kDelete: {
            const int r = __wrap_patricia_delete(root, slots.node(c.record));
            expect(i, static_cast<uint32_t>(r), c.result);
            if (check && r != 0)
                --peak->live;
            break;
        }
        case Op::kLookup: {
            patnode *n = __wrap_patricia_lookup(root, c.key);
            sum += reinterpret_cast<uintptr_t>(n);
            if (check)
                expect(i, slots.number(n), c.result);
            break;
        }
        case Op::kFindNext: {
            patnode *n = __wrap_patricia_find_next(root, slots.node(c.record));
            sum += reinterpret_cast<uintptr_t>(n);
            if (check)
                expect(i, slots.number(n), c.result);
            break;
        }
        case Op::kMatch: {
            patnode *n = __wrap_patricia_subtree_match(root, c.prefix, c.key);
            sum += reinterpret_cast<uintptr_t>(n);
            if (check)
                expect(i, slots.number(n), c.result);
            break;
        }
        case Op::kSubtreeNext: {
            patnode *n = __wrap_patricia_subtree_next(root, slots.node(c.record), c.prefix);
            sum += reinterpret_cast<uintptr_t>(n);
            if (check)
                expect(i, slots.number(n), c.result);
            break;
        }
        case Op::kVisit: {
            VisitStop v{slots.node(c.result), 0};
            sum += static_cast<uint64_t>(__wrap_patricia_visit_unordered(root, c.prefix, visit_one, &v)) + v.sum;
            break;
        }
        }
    }
    return sum;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

CallLog record(const Road &r, TreeKind tree, size_t depth)
{
    CallLog log;
    road::g_log = &log;
    run_road(r, tree, depth);
    road::g_log = nullptr;
    return log;
}

volatile uint64_t g_sink;

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<size_t> depths;
    for (int i = 2; i < argc; ++i)
        depths.push_back(static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)));
    if (depths.empty())
        depths = {100000, 1000000};
    const char *only = std::getenv("KEYTREE_REPLAY_ROADS");  // runs only the roads whose names hold it

    std::printf("| road | depth | calls | layout | keytree ms | map ms | replay map/keytree | whole road map/keytree |"
                " table B/element at peak | settle scratch B/group |\n");
    std::printf("|---|---:|---:|---|---:|---:|---:|---:|---:|---:|\n");
    for (size_t depth : depths) {
        for (const Road &r : kRoads) {
            if (only != nullptr && std::strstr(r.name, only) == nullptr)
                continue;
            const CallLog mine = record(r, TreeKind::kKeytree, depth);
            const CallLog peer = record(r, TreeKind::kMap, depth);
            std::vector<double> whole[2];
            for (int k = 0; k < rounds; ++k) {
                const bool map_first = k % 2 == 1;
                whole[map_first ? 1 : 0].push_back(run_road(r, map_first ? TreeKind::kMap : TreeKind::kKeytree, depth));
                whole[map_first ? 0 : 1].push_back(run_road(r, map_first ? TreeKind::kKeytree : TreeKind::kMap, depth));
            }
            const double whole_ratio = median(whole[1]) / median(whole[0]);
            for (bool shuffled : {false, true}) {
                const uint32_t records = std::max(mine.records, peer.records);
                const Slots slots(records, shuffled);
                Peak peak;
                g_sink = replay(mine, slots, TreeKind::kKeytree, true, &peak);
                Peak unused;
                g_sink = replay(peer, slots, TreeKind::kMap, true, &unused);
                std::vector<double> t[2];
                for (int k = 0; k < rounds; ++k) {
                    for (int side = 0; side < 2; ++side) {
                        const bool map = (side == 1) != (k % 2 == 1);  // alternate who goes first
                        const auto t0 = Clock::now();
                        g_sink = replay(map ? peer : mine, slots, map ? TreeKind::kMap : TreeKind::kKeytree, false,
                                        nullptr);
                        t[map ? 1 : 0].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                    }
                }
                const double mk = median(t[0]) * 1e3;
                const double mm = median(t[1]) * 1e3;
                const double table = peak.max_live != 0 ? static_cast<double>(peak.table_bytes) / peak.max_live : 0;
                std::printf("| %s | %zu | %zu | %s | %.1f | %.1f | %.2f | %.2f | %.1f | %zu |\n", r.name, depth,
                            mine.calls.size(), shuffled ? "shuffled" : "as laid", mk, mm, mm / mk, whole_ratio, table,
                            2 * (sizeof(patnode *) + sizeof(uint64_t)));  // the sort's two halves
                std::fflush(stdout);
            }
        }
    }
    return 0;
}

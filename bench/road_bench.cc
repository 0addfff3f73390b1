// The library's whole logical-interface road, once on lib/keytree and once on
// a std::map peer of it, side by side in one run: request
// (rtslib_async_stats) -> fetch sent -> queued -> reply -> fan-out -> default
// completion -> free, with 1 and with 8 requesters per fetch, at queue depths
// 10^3 to 10^6; and the expiry sweep with nothing and with everything expired.
//
// Depth is the number of other requests kept outstanding in the queue (one
// per interface, never answered) while the measured road runs. The road's
// interfaces lie between those of the background, in random order. Counters
// come from one untimed counting pass over the same road; see README.md.
//
// Beside it, the roads of the interfaces a router really has, with every
// element record from malloc and free: the ramp (from an empty queue, depth
// requests each forming a new interface group, then every fetch answered in
// issue order) over scattered and over dense indexes, the steady state, 8
// riders per interface, and the sweep over elements issued in scattered
// order; plus adversarial roads (memory handed out in an order unrelated to
// issue and key order, a sweep in which one element is due).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "road_peer.h"
#include "road_platform.h"
#include "road_steps.h"

namespace {

using road::TreeKind;
using namespace road;  // NOLINT(google-build-using-namespace): the road's steps and platform

constexpr size_t kRoadInterfaces = 4096;  // distinct interfaces the measured road cycles through
constexpr size_t kCountingFetches = 1000;
constexpr uint32_t kSeed = 4242;

enum class Source { kPfed, kKernel };

// The queue scene: which tree, how many background requests. Kept between
// benchmarks that share it, since building 10^6 requests takes a while.
struct Scene {
    TreeKind tree = TreeKind::kKeytree;
    size_t depth = 0;
    bool built = false;
    std::vector<uint32_t> road_idx;  // the road's interfaces, between the background's
};
Scene g_scene;

void empty_queue()
{
    while (asq_elm *e = asq_first()) {
        asq_remove(e);
        lmld_free(e, 1);
    }
}

void build_scene(TreeKind tree, size_t depth)
{
    if (g_scene.built && g_scene.tree == tree && g_scene.depth == depth)
        return;
    if (g_scene.built)
        empty_queue();
    if (road::state().live_blocks != 0)
        std::abort();
    road::state().malloc_elements = false;  // this road's records come from the pool
    road::g_tree = tree;
    road::state().full_iflstats = 1;
    road::start_library();
    for (size_t i = 0; i < depth; ++i)
        request(requester(), static_cast<uint32_t>(2 * i + 1));  // background: odd indexes
    std::mt19937 rng(kSeed);
    std::vector<uint32_t> idx(kRoadInterfaces);
    for (uint32_t &x : idx)
        x = static_cast<uint32_t>(2 * (rng() % (depth + 1)) + 2);  // the road: even indexes
    g_scene = Scene{tree, depth, true, idx};
    if (static_cast<size_t>(asq_get_oevs_match_count(nullptr)) != depth)
        std::abort();
}

void use_source(Source source)
{
    road::state().full_iflstats = source == Source::kPfed ? 1 : 0;
    tarvo::g_state.rtslib_async_ifl_stat_cookie = source == Source::kKernel ? road::kernel_handle() : nullptr;
}

// One fetch: riders requests for one interface (the first sends, the others
// ride on it), then the reply that serves them all.
void one_fetch(Source source, uint32_t idx, int riders)
{
    for (int r = 0; r < riders; ++r)
        request(requester(), idx);
    const uint32_t tag = road::state().last_tag;
    rts_iflsm reply{};
    reply.index = idx;
    reply.who = kWho;
    reply.req_code = kReqCode;
    road::InLibrary in;
    if (source == Source::kPfed) {
        libstats_ifl_ctx c{};
        c.index = idx;
        std::memcpy(c.elm, &tag, sizeof tag);
        libwsnmp_stats_async_cb(nullptr, &c, &reply, 0);
    } else {
        reply.elm = tag;
        async_ifls_kernel_cb(road::kernel_handle(), nullptr, &reply);
    }
}

void set_per_request_counters(benchmark::State &state, Source source, int riders)
{
    // Counting pass: the same road, untimed, with the wrappers counting.
    road::g_counters = {};
    road::state().library_mallocs = 0;
    road::g_counting = true;
    for (size_t f = 0; f < kCountingFetches; ++f)
        one_fetch(source, g_scene.road_idx[f % g_scene.road_idx.size()], riders);
    road::g_counting = false;
    const double requests = static_cast<double>(kCountingFetches) * riders;
    state.counters["descents"] = static_cast<double>(road::g_counters.descents()) / requests;
    state.counters["lookups"] = static_cast<double>(road::g_counters.lookups) / requests;
    state.counters["adds"] = static_cast<double>(road::g_counters.adds) / requests;
    state.counters["deletes"] = static_cast<double>(road::g_counters.deletes) / requests;
    state.counters["matches"] = static_cast<double>(road::g_counters.matches) / requests;
    state.counters["redescents"] = static_cast<double>(road::g_counters.re_descents + road::g_counters.firsts) / requests;
    state.counters["steps"] = static_cast<double>(road::g_counters.steps) / requests;
    state.counters["allocs"] = static_cast<double>(road::state().library_mallocs) / requests;
}

void BM_Road(benchmark::State &state, TreeKind tree, Source source, int riders)
{
    const auto depth = static_cast<size_t>(state.range(0));
    build_scene(tree, depth);
    use_source(source);
    const uint64_t live = road::state().live_blocks;
    size_t f = 0;
    for (auto _ : state) {
        one_fetch(source, g_scene.road_idx[f], riders);
        if (++f == g_scene.road_idx.size())
            f = 0;
    }
    if (road::state().live_blocks != live)
        std::abort();  // every road element was completed and freed
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * riders);
    set_per_request_counters(state, source, riders);
}

// One sweep over depth queued requests, none old enough to expire.
void BM_SweepNoneExpired(benchmark::State &state, TreeKind tree)
{
    const auto depth = static_cast<size_t>(state.range(0));
    build_scene(tree, depth);
    const timespec due = evNowTime();
    for (auto _ : state) {
        road::InLibrary in;
        async_stat_timer_handler(ctx(), nullptr, due, timespec{});
    }
    if (static_cast<size_t>(asq_get_oevs_match_count(nullptr)) != depth)
        std::abort();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * depth));
}

// One sweep that expires all depth queued requests (rebuilt, untimed, before
// each sweep).
void BM_SweepAllExpired(benchmark::State &state, TreeKind tree)
{
    const auto depth = static_cast<size_t>(state.range(0));
    const timespec due = evNowTime();
    for (auto _ : state) {
        state.PauseTiming();
        g_scene.built = g_scene.built && asq_first() != nullptr;
        build_scene(tree, depth);
        road::state().uptime.tv_sec += kExpiredSec;
        state.ResumeTiming();
        {
            road::InLibrary in;
            async_stat_timer_handler(ctx(), nullptr, due, timespec{});
        }
        state.PauseTiming();
        if (asq_first() != nullptr)
            std::abort();
        g_scene.built = false;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * depth));
}

const char *tree_name(TreeKind t) { return t == TreeKind::kKeytree ? "keytree" : "map"; }

// ---- the roads over an empty queue, records from malloc ---------------------

// Empties whatever scene is built (with the allocator that built it) and sets
// up an empty queue on tree, with element records from malloc or the pool.
void fresh_queue(TreeKind tree, bool from_malloc)
{
    if (g_scene.built)
        empty_queue();
    g_scene.built = false;
    if (road::state().live_blocks != 0)
        std::abort();
    road::state().malloc_elements = from_malloc;
    road::g_tree = tree;
    use_source(Source::kPfed);
    road::start_library();
}

// Records handed out by the allocator in a shuffled order of addresses.
void shuffle_heap(size_t n)
{
    std::vector<void *> blocks(n);
    for (void *&b : blocks) {
        b = std::malloc(sizeof(asq_elm));
        if (b == nullptr)
            std::abort();
    }
    std::mt19937 rng(kSeed);
    std::shuffle(blocks.begin(), blocks.end(), rng);
    road::state().handout = std::move(blocks);
}

// Ramp: depth requests from an empty queue, one requester each, each a new
// interface group; then every fetch answered in issue order. Per request,
// both halves timed.
void BM_Ramp(benchmark::State &state, TreeKind tree, Indexes set, bool shuffled)
{
    const auto depth = static_cast<size_t>(state.range(0));
    std::vector<Outstanding> sent(depth);
    fresh_queue(tree, true);
    for (auto _ : state) {
        if (shuffled) {
            state.PauseTiming();
            shuffle_heap(depth);
            state.ResumeTiming();
        }
        for (size_t i = 0; i < depth; ++i)
            sent[i] = issue(index_of(set, i));
        for (const Outstanding &o : sent)
            answer(o.idx, o.tag);
        state.PauseTiming();
        if (road::state().live_blocks != 0 || asq_first() != nullptr)
            std::abort();  // every request answered, completed and freed
        road::start_library();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * depth));
}

// Steady: depth requests outstanding; each step issues one new interface's
// request and answers the oldest outstanding fetch. Per step.
void BM_Steady(benchmark::State &state, TreeKind tree)
{
    const auto depth = static_cast<size_t>(state.range(0));
    fresh_queue(tree, true);
    std::deque<Outstanding> queue;
    uint64_t next = 0;
    for (; next < depth; ++next)
        queue.push_back(issue(index_of(Indexes::kScattered, next)));
    for (auto _ : state) {
        queue.push_back(issue(index_of(Indexes::kScattered, next++)));
        answer(queue.front().idx, queue.front().tag);
        queue.pop_front();
    }
    for (const Outstanding &o : queue)
        answer(o.idx, o.tag);
    if (road::state().live_blocks != 0)
        std::abort();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Riders: depth requests outstanding on as many interfaces; each step sends
// 8 requests for a new interface (one fetch, seven riders) and answers it.
// Per request.
void BM_Riders(benchmark::State &state, TreeKind tree)
{
    constexpr int kRiders = 8;
    const auto depth = static_cast<size_t>(state.range(0));
    fresh_queue(tree, true);
    std::vector<Outstanding> background(depth);
    uint64_t next = 0;
    for (; next < depth; ++next)
        background[next] = issue(index_of(Indexes::kScattered, next));
    for (auto _ : state) {
        const uint32_t idx = index_of(Indexes::kScattered, next++);
        for (int r = 0; r < kRiders; ++r)
            request(requester(), idx);
        answer(idx, road::state().last_tag);
    }
    for (const Outstanding &o : background)
        answer(o.idx, o.tag);
    if (road::state().live_blocks != 0)
        std::abort();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRiders);
}

// Sweeps over depth elements issued in scattered order: none due, or all due
// (the queue rebuilt, untimed, before each), or only the due-th in issue
// order (1-based; the others stay).
void BM_ScatteredSweep(benchmark::State &state, TreeKind tree, int due_kind)
{
    constexpr int kNoneDue = 0;
    constexpr int kAllDue = 1;
    const auto depth = static_cast<size_t>(state.range(0));
    const timespec due = evNowTime();
    fresh_queue(tree, true);
    const auto build = [&] {
        for (size_t i = 0; i < depth; ++i) {
            if (due_kind != kNoneDue && due_kind != kAllDue && i == depth / 2) {
                road::state().uptime.tv_sec -= kExpiredSec;
                issue(index_of(Indexes::kScattered, i));
                road::state().uptime.tv_sec += kExpiredSec;
            } else {
                issue(index_of(Indexes::kScattered, i));
            }
        }
    };
    if (due_kind != kAllDue)
        build();
    for (auto _ : state) {
        if (due_kind == kAllDue) {
            state.PauseTiming();
            build();
            road::state().uptime.tv_sec += kExpiredSec;
            state.ResumeTiming();
        }
        {
            road::InLibrary in;
            async_stat_timer_handler(ctx(), nullptr, due, timespec{});
        }
        if (due_kind != kNoneDue) {
            state.PauseTiming();
            if (due_kind == kAllDue ? asq_first() != nullptr
                                    : static_cast<size_t>(asq_get_oevs_match_count(nullptr)) != depth - 1)
                std::abort();
            if (due_kind != kAllDue) {  // put the one due element back
                road::state().uptime.tv_sec -= kExpiredSec;
                issue(index_of(Indexes::kScattered, depth / 2));
                road::state().uptime.tv_sec += kExpiredSec;
            }
            state.ResumeTiming();
        }
    }
    if (due_kind != kAllDue && static_cast<size_t>(asq_get_oevs_match_count(nullptr)) != depth)
        std::abort();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * depth));
    empty_queue();
}

void register_new_roads()
{
    const TreeKind trees[] = {TreeKind::kKeytree, TreeKind::kMap};
    for (int64_t depth = 1000; depth <= 1000000; depth *= 10) {
        const int64_t ramps = std::max<int64_t>(1, 2000000 / (depth * 4));
        const int64_t steps = std::max<int64_t>(200000, depth);
        const int64_t sweeps = std::max<int64_t>(3, 20000000 / (depth * 100));
        for (TreeKind tree : trees) {
            const std::string t = tree_name(tree);
            benchmark::RegisterBenchmark(("ramp/scattered/" + t).c_str(), BM_Ramp, tree, Indexes::kScattered, false)
                ->Arg(depth)->Iterations(ramps);
            benchmark::RegisterBenchmark(("ramp/dense/" + t).c_str(), BM_Ramp, tree, Indexes::kDense, false)
                ->Arg(depth)->Iterations(ramps);
            benchmark::RegisterBenchmark(("ramp/scattered/shuffled_heap/" + t).c_str(), BM_Ramp, tree,
                                         Indexes::kScattered, true)
                ->Arg(depth)->Iterations(ramps);
            benchmark::RegisterBenchmark(("steady/" + t).c_str(), BM_Steady, tree)->Arg(depth)->Iterations(steps);
            benchmark::RegisterBenchmark(("riders:8/scattered/" + t).c_str(), BM_Riders, tree)
                ->Arg(depth)->Iterations(steps / 8);
            benchmark::RegisterBenchmark(("sweep/scattered/none_due/" + t).c_str(), BM_ScatteredSweep, tree, 0)
                ->Arg(depth)->Iterations(sweeps);
            benchmark::RegisterBenchmark(("sweep/scattered/all_due/" + t).c_str(), BM_ScatteredSweep, tree, 1)
                ->Arg(depth)->Iterations(std::max<int64_t>(2, sweeps / 4));
            benchmark::RegisterBenchmark(("sweep/scattered/one_due/" + t).c_str(), BM_ScatteredSweep, tree, 2)
                ->Arg(depth)->Iterations(sweeps);
        }
    }
}

// Registered depth by depth and tree by tree, so each scene is built once;
// the two trees' figures for one depth sit next to each other.
int register_all()
{
    const TreeKind trees[] = {TreeKind::kKeytree, TreeKind::kMap};
    for (int64_t depth = 1000; depth <= 1000000; depth *= 10) {
        const benchmark::IterationCount sweeps = std::max<int64_t>(2, 20000000 / (depth * 100));
        for (TreeKind tree : trees) {
            const std::string t = tree_name(tree);
            for (Source source : {Source::kPfed, Source::kKernel}) {
                for (int riders : {1, 8}) {
                    const std::string name = std::string("road/") + (source == Source::kPfed ? "pfed" : "kernel") +
                                             "/riders:" + std::to_string(riders) + "/" + t;
                    benchmark::RegisterBenchmark(name.c_str(), BM_Road, tree, source, riders)->Arg(depth);
                }
            }
            benchmark::RegisterBenchmark(("sweep/none_expired/" + t).c_str(), BM_SweepNoneExpired, tree)
                ->Arg(depth)
                ->Iterations(sweeps);
            benchmark::RegisterBenchmark(("sweep/all_expired/" + t).c_str(), BM_SweepAllExpired, tree)
                ->Arg(depth)
                ->Iterations(std::max<int64_t>(2, sweeps / 4));
        }
    }
    register_new_roads();
    return 0;
}

const int g_registered = register_all();

}  // namespace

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

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "road_peer.h"
#include "road_platform.h"

namespace {

using road::TreeKind;

constexpr uint32_t kPass = 77;
constexpr int32_t kWho = 3;
constexpr uint32_t kFlags = 0x10;
constexpr uint8_t kSubtype = 6;
constexpr uint8_t kReqCode = 4;
constexpr const char *kName = "ge-0/0/0.0";
constexpr size_t kRoadInterfaces = 4096;  // distinct interfaces the measured road cycles through
constexpr size_t kCountingFetches = 1000;
constexpr long kExpiredSec = 11;  // past the 10-second request lifetime
constexpr uint32_t kSeed = 4242;

enum class Source { kPfed, kKernel };

rtslib_handle g_requester_rts{};
rts_iflsm *g_record_out = nullptr;

int32_t no_stats(uint32_t *, uint8_t, uint8_t, asq_elm *, rts_iflsm *) { return 0; }

evContext ctx() { return evlib::context(road::state().loop); }

// A requester's element with the library's default completion and timeout.
asq_elm *requester()
{
    asq_elm *elm = road::new_element();
    elm->stats_cb = no_stats;
    elm->complete_fn = default_stats_complete_fn;
    elm->timeout_fn = default_timeout_cb_fn;
    return elm;
}

void request(asq_elm *elm, uint32_t idx)
{
    road::InLibrary in;
    if (rtslib_async_stats(road::session(), &g_requester_rts, kPass, ctx(), kName, static_cast<int32_t>(idx), idx, kWho,
                           kFlags, &g_record_out, elm, kSubtype) != 0)
        std::abort();
}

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
    return 0;
}

const int g_registered = register_all();

}  // namespace

// The key tree against a std::map holding the same queue-shaped keys (kind,
// big-endian index, big-endian tag), at 10^3 to 10^6 keys: add, lookup,
// delete, ordered step and 40-bit prefix (kind + index) walk.
//
// The map keys on the 9 bytes packed big-endian into one unsigned __int128, so
// each node costs a single compare, and its lookups take pre-packed keys. Each
// record keeps its own map position, so a delete is one erase at that position
// and a step one increment from it, never a search. Its prefix walk is
// lower_bound on the prefix, then steps while the top 40 bits match. Add and
// delete time a whole build or teardown of n keys (in different random
// orders); per_op divides by n.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "patricia.h"

namespace {

using u128 = unsigned __int128;

constexpr uint16_t kKeyBytes = 9;
constexpr uint16_t kGroupPrefixBits = 40;  // kind byte + 32-bit index
constexpr unsigned kTagBits = 32;
constexpr size_t kMembersPerGroup = 16;    // average keys per (kind, index) group
constexpr uint32_t kSeed = 12345;

struct Record;
using Map = std::map<u128, Record *>;

// One key's record: the tree's node and key, and the map's position of the
// same key when the record is in the map peer.
struct Record {
    patnode node;
    uint8_t key[kKeyBytes];
    Map::iterator pos;
};
static_assert(offsetof(Record, key) == sizeof(patnode));

void unpack(u128 v, uint8_t *k)
{
    for (size_t i = kKeyBytes; i-- > 0; v >>= 8)
        k[i] = static_cast<uint8_t>(v);
}

// n distinct keys in random order, a second random order for deletes, and the
// distinct group prefixes (tag bits zero) in random order.
struct Dataset {
    std::vector<u128> keys, delete_order, groups;
};

const Dataset &dataset(size_t n)
{
    static std::map<size_t, std::unique_ptr<Dataset>> cache;
    auto &slot = cache[n];
    if (slot)
        return *slot;
    slot = std::make_unique<Dataset>();
    std::mt19937_64 rng(kSeed + n);
    const uint64_t indexes = std::max<size_t>(1, n / kMembersPerGroup / 2);
    std::set<u128> seen, groups;
    while (seen.size() < n) {
        const u128 group = (u128{rng() & 1} << 32) | (rng() % indexes);
        const u128 key = (group << kTagBits) | static_cast<uint32_t>(rng());
        if (seen.insert(key).second) {
            slot->keys.push_back(key);
            groups.insert(group << kTagBits);
        }
    }
    slot->delete_order = slot->keys;
    std::shuffle(slot->delete_order.begin(), slot->delete_order.end(), rng);
    slot->groups.assign(groups.begin(), groups.end());
    std::shuffle(slot->groups.begin(), slot->groups.end(), rng);
    return *slot;
}

// The tree side: one record per key, in insertion order.
struct Tree {
    patroot root{};
    std::vector<Record> recs;
    std::map<u128, Record *> by_key;  // finds a record to delete; not timed

    explicit Tree(const Dataset &ds) : recs(ds.keys.size())
    {
        for (size_t i = 0; i < recs.size(); ++i) {
            unpack(ds.keys[i], recs[i].key);
            by_key[ds.keys[i]] = &recs[i];
        }
    }
    void build()
    {
        patricia_root_init(&root, 0, kKeyBytes, 0);
        for (Record &r : recs)
            patricia_add(&root, &r.node);
    }
};

void build_map(Map &m, const Dataset &ds, std::vector<Record> &recs)
{
    for (size_t i = 0; i < ds.keys.size(); ++i)
        recs[i].pos = m.emplace(ds.keys[i], &recs[i]).first;
}

void set_per_op(benchmark::State &state, size_t n)
{
    state.counters["per_op"] = benchmark::Counter(static_cast<double>(n),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_TreeAdd(benchmark::State &state)
{
    const Dataset &ds = dataset(static_cast<size_t>(state.range(0)));
    Tree t(ds);
    for (auto _ : state) {
        t.build();
        benchmark::ClobberMemory();
    }
    set_per_op(state, ds.keys.size());
}

void BM_MapAdd(benchmark::State &state)
{
    const Dataset &ds = dataset(static_cast<size_t>(state.range(0)));
    Tree t(ds);
    for (auto _ : state) {
        Map m;
        build_map(m, ds, t.recs);
        benchmark::ClobberMemory();
        state.PauseTiming();
        m.clear();
        state.ResumeTiming();
    }
    set_per_op(state, ds.keys.size());
}

void BM_TreeDelete(benchmark::State &state)
{
    const Dataset &ds = dataset(static_cast<size_t>(state.range(0)));
    Tree t(ds);
    std::vector<patnode *> order;
    for (u128 k : ds.delete_order)
        order.push_back(&t.by_key[k]->node);
    for (auto _ : state) {
        state.PauseTiming();
        t.build();
        state.ResumeTiming();
        for (patnode *n : order)
            patricia_delete(&t.root, n);
        benchmark::ClobberMemory();
    }
    set_per_op(state, ds.keys.size());
}

void BM_MapDelete(benchmark::State &state)
{
    const Dataset &ds = dataset(static_cast<size_t>(state.range(0)));
    Tree t(ds);
    std::vector<Record *> order;
    for (u128 k : ds.delete_order)
        order.push_back(t.by_key[k]);
    Map m;
    for (auto _ : state) {
        state.PauseTiming();
        build_map(m, ds, t.recs);
        state.ResumeTiming();
        for (Record *r : order)
            m.erase(r->pos);
        benchmark::ClobberMemory();
    }
    set_per_op(state, ds.keys.size());
}

void BM_TreeLookup(benchmark::State &state)
{
    const Dataset &ds = dataset(static_cast<size_t>(state.range(0)));
    Tree t(ds);
    t.build();
    std::vector<std::array<uint8_t, kKeyBytes>> probes(ds.delete_order.size());
    for (size_t i = 0; i < probes.size(); ++i)
        unpack(ds.delete_order[i], probes[i].data());
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(patricia_lookup(&t.root, probes[i].data()));
        if (++i == probes.size())
            i = 0;
    }
}

void BM_MapLookup(benchmark::State &state)
{
    const Dataset &ds = dataset(static_cast<size_t>(state.range(0)));
    Tree t(ds);
    Map m;
    build_map(m, ds, t.recs);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(ds.delete_order[i]));
        if (++i == ds.delete_order.size())
            i = 0;
    }
}

void BM_TreeStep(benchmark::State &state)
{
    const Dataset &ds = dataset(static_cast<size_t>(state.range(0)));
    Tree t(ds);
    t.build();
    patnode *n = nullptr;
    for (auto _ : state) {
        n = patricia_find_next(&t.root, n);
        if (n == nullptr)
            n = patricia_find_next(&t.root, nullptr);
        benchmark::DoNotOptimize(n);
    }
}

void BM_MapStep(benchmark::State &state)
{
    const Dataset &ds = dataset(static_cast<size_t>(state.range(0)));
    Tree t(ds);
    Map m;
    build_map(m, ds, t.recs);
    Record *r = m.begin()->second;
    for (auto _ : state) {
        const auto next = std::next(r->pos);
        r = next == m.end() ? m.begin()->second : next->second;
        benchmark::DoNotOptimize(r);
    }
}

// One iteration walks one (kind, index) group; items are the members visited.
void BM_TreePrefixWalk(benchmark::State &state)
{
    const Dataset &ds = dataset(static_cast<size_t>(state.range(0)));
    Tree t(ds);
    t.build();
    std::vector<std::array<uint8_t, kKeyBytes>> prefixes(ds.groups.size());
    for (size_t g = 0; g < prefixes.size(); ++g)
        unpack(ds.groups[g], prefixes[g].data());
    size_t g = 0, visited = 0;
    for (auto _ : state) {
        for (patnode *n = patricia_subtree_match(&t.root, kGroupPrefixBits, prefixes[g].data()); n != nullptr;
             n = patricia_subtree_next(&t.root, n, kGroupPrefixBits)) {
            benchmark::DoNotOptimize(n);
            ++visited;
        }
        if (++g == prefixes.size())
            g = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(visited));
}

void BM_MapPrefixWalk(benchmark::State &state)
{
    const Dataset &ds = dataset(static_cast<size_t>(state.range(0)));
    Tree t(ds);
    Map m;
    build_map(m, ds, t.recs);
    size_t g = 0, visited = 0;
    for (auto _ : state) {
        const u128 group = ds.groups[g] >> kTagBits;
        auto it = m.lower_bound(ds.groups[g]);
        for (Record *r = it != m.end() && (it->first >> kTagBits) == group ? it->second : nullptr; r != nullptr;) {
            benchmark::DoNotOptimize(r);
            ++visited;
            it = std::next(r->pos);
            r = it != m.end() && (it->first >> kTagBits) == group ? it->second : nullptr;
        }
        if (++g == ds.groups.size())
            g = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(visited));
}

#define KEYTREE_SIZES RangeMultiplier(10)->Range(1000, 1000000)
BENCHMARK(BM_TreeAdd)->KEYTREE_SIZES;
BENCHMARK(BM_MapAdd)->KEYTREE_SIZES;
BENCHMARK(BM_TreeLookup)->KEYTREE_SIZES;
BENCHMARK(BM_MapLookup)->KEYTREE_SIZES;
BENCHMARK(BM_TreeDelete)->KEYTREE_SIZES;
BENCHMARK(BM_MapDelete)->KEYTREE_SIZES;
BENCHMARK(BM_TreeStep)->KEYTREE_SIZES;
BENCHMARK(BM_MapStep)->KEYTREE_SIZES;
BENCHMARK(BM_TreePrefixWalk)->KEYTREE_SIZES;
BENCHMARK(BM_MapPrefixWalk)->KEYTREE_SIZES;

}  // namespace

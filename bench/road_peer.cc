// The std::map peer of the key tree and the --wrap dispatch between it and
// lib/keytree. Both sides pay the same dispatch (one switch test per call).
//
// The peer is written as a careful engineer would write it: keyed on the 9
// key bytes packed big-endian into one unsigned __int128 (one compare per map
// node), and keeping its own map position in the element's node words, so a
// delete is one erase at that position and a step one increment from it.
// Like the key tree it marks a node that is in it with a word mixing the
// node's address, the peer and a set-up epoch, so a copied or stray record is
// refused without following anything it holds.

#include "road_peer.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <type_traits>
#include <unordered_map>

#include "patricia.h"

namespace road {

TreeKind g_tree = TreeKind::kKeytree;
bool g_counting = false;
TreeCounters g_counters;
CallLog *g_log = nullptr;

uint32_t CallLog::number(const patnode *n)
{
    if (n == nullptr)
        return kNoRecord;
    const auto [it, fresh] = numbers.try_emplace(n, records);
    if (fresh)
        ++records;
    return it->second;
}

namespace {

using u128 = unsigned __int128;
using Map = std::map<u128, patnode *>;

constexpr uint16_t kKeyBytes = 9;
constexpr unsigned kKeyBits = kKeyBytes * 8;
constexpr uint64_t kEpochSpread = 0x9E3779B97F4A7C15u;

static_assert(sizeof(Map::iterator) <= sizeof(patnode::pn_child), "the map position fits the node's links");

struct Peer {
    Map map;
    uint32_t epoch = 0;
};
Peer g_peer;

const uint8_t *key_bytes(const patnode *n) { return reinterpret_cast<const uint8_t *>(n + 1); }

u128 pack(const uint8_t *k)
{
    u128 v = 0;
    for (uint16_t i = 0; i < kKeyBytes; ++i)
        v = (v << 8) | k[i];
    return v;
}

uintptr_t mark(const patnode *n)
{
    return reinterpret_cast<uintptr_t>(n) ^ reinterpret_cast<uintptr_t>(&g_peer) ^
           static_cast<uintptr_t>(g_peer.epoch * kEpochSpread);
}

bool in_peer(const patnode *n) { return n->pn_self == mark(n); }

Map::iterator position(const patnode *n)
{
    Map::iterator it;
    std::memcpy(static_cast<void *>(&it), n->pn_child, sizeof it);
    return it;
}

void keep_position(patnode *n, Map::iterator it)
{
    std::memcpy(n->pn_child, static_cast<const void *>(&it), sizeof it);
    n->pn_self = mark(n);
}

// Whether a and b agree in their first bits bits (bits at most 72).
bool same_prefix(u128 a, u128 b, unsigned bits) { return bits == 0 || ((a ^ b) >> (kKeyBits - bits)) == 0; }

patnode *node_at(Map::iterator it) { return it == g_peer.map.end() ? nullptr : it->second; }

patroot *peer_root_init(patroot *root, uint16_t key_bytes, uint8_t key_offset)
{
    if (root == nullptr || key_bytes != kKeyBytes || key_offset != 0)
        return nullptr;
    g_peer.map.clear();
    ++g_peer.epoch;
    std::memset(root, 0, sizeof *root);
    return root;
}

int peer_add(patnode *node)
{
    if (node == nullptr)
        return 0;
    const auto [it, added] = g_peer.map.try_emplace(pack(key_bytes(node)), node);
    if (!added)
        return 0;
    keep_position(node, it);
    return 1;
}

int peer_delete(patnode *node)
{
    if (node == nullptr || !in_peer(node))
        return 0;
    g_peer.map.erase(position(node));
    std::memset(node, 0, sizeof *node);
    return 1;
}

patnode *peer_lookup(const void *key)
{
    if (key == nullptr)
        return nullptr;
    return node_at(g_peer.map.find(pack(static_cast<const uint8_t *>(key))));
}

// The node after node: one increment from its position when it is in the
// peer, else the first key greater than its key.
patnode *peer_next(const patnode *node)
{
    if (node == nullptr)
        return node_at(g_peer.map.begin());
    if (in_peer(node))
        return node_at(std::next(position(node)));
    return node_at(g_peer.map.upper_bound(pack(key_bytes(node))));
}

patnode *peer_subtree_match(uint16_t prefix_len, const void *key)
{
    if (key == nullptr)
        return nullptr;
    const unsigned bits = prefix_len < kKeyBits ? prefix_len : kKeyBits;
    const u128 k = pack(static_cast<const uint8_t *>(key));
    const u128 low = bits == 0 ? 0 : (k >> (kKeyBits - bits)) << (kKeyBits - bits);
    patnode *first = node_at(g_peer.map.lower_bound(low));
    return first != nullptr && same_prefix(pack(key_bytes(first)), k, bits) ? first : nullptr;
}

patnode *peer_subtree_next(const patnode *node, uint16_t prefix_len)
{
    if (node == nullptr)
        return nullptr;
    const unsigned bits = prefix_len < kKeyBits ? prefix_len : kKeyBits;
    patnode *next = peer_next(node);
    return next != nullptr && same_prefix(pack(key_bytes(next)), pack(key_bytes(node)), bits) ? next : nullptr;
}

}  // namespace
}  // namespace road

using road::g_counters;
using road::g_counting;
using road::g_tree;
using road::TreeKind;

extern "C" {

// lib/keytree's functions, which the linker names __real_* under --wrap.
patroot *__real_patricia_root_init(patroot *root, int flags, uint16_t key_bytes, uint8_t key_offset);
int __real_patricia_add(patroot *root, patnode *node);
int __real_patricia_delete(patroot *root, patnode *node);
patnode *__real_patricia_lookup(patroot *root, const void *key);
patnode *__real_patricia_find_next(patroot *root, patnode *node);
patnode *__real_patricia_subtree_match(patroot *root, uint16_t prefix_len, const void *key);
patnode *__real_patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len);
int __real_patricia_visit_unordered(patroot *root, uint32_t read_offset, patricia_visit_fn fn, void *arg);

}  // extern "C"

namespace {

using road::Op;

// Appends one call to the log: out of the way of the calls, which only test
// whether a log is kept (an add's key is its node's).
[[gnu::noinline, gnu::cold]] void log_call(Op op, uint16_t prefix, const void *key, const patnode *node,
                                           bool answers_node, const patnode *answer, uint32_t result)
{
    road::Call c{op, prefix, {}, road::g_log->number(node), road::kNoRecord};
    if (op == Op::kAdd)
        key = node + 1;
    if (key != nullptr)
        std::memcpy(c.key, key, sizeof c.key);
    c.result = answers_node ? road::g_log->number(answer) : result;
    road::g_log->calls.push_back(c);
}

// Hands a call's result on, logging the call when a log is kept.
template <class R>
[[gnu::always_inline]] inline R noted(Op op, uint16_t prefix, const void *key, const patnode *node, R result)
{
    if (road::g_log != nullptr) [[unlikely]] {
        if constexpr (std::is_pointer_v<R>)
            log_call(op, prefix, key, node, true, result, 0);
        else
            log_call(op, prefix, key, node, false, nullptr, static_cast<uint32_t>(result));
    }
    return result;
}

// What a logged unordered visit hands to the library's function: it notes
// the node at which the function stopped the visit.
struct LoggedVisit {
    patricia_visit_fn fn;
    void *arg;
    const patnode *stopped;
};
int logged_visit(patnode *node, void *visit)
{
    auto *v = static_cast<LoggedVisit *>(visit);
    const int r = v->fn(node, v->arg);
    if (r != 0)
        v->stopped = node;
    return r;
}

patnode *active_lookup(patroot *root, const void *key)
{
    return g_tree == TreeKind::kMap ? road::peer_lookup(key) : __real_patricia_lookup(root, key);
}

// Counts a step from node: a plain step when node is the tree's node for its
// key, a re-descent otherwise.
void count_step(patroot *root, patnode *node)
{
    if (!g_counting)
        return;
    if (node == nullptr)
        ++g_counters.firsts;
    else if (active_lookup(root, node + 1) == node)
        ++g_counters.steps;
    else
        ++g_counters.re_descents;
}

}  // namespace

extern "C" {

patroot *__wrap_patricia_root_init(patroot *root, int flags, uint16_t key_bytes, uint8_t key_offset)
{
    patroot *r = g_tree == TreeKind::kMap ? road::peer_root_init(root, key_bytes, key_offset)
                                          : __real_patricia_root_init(root, flags, key_bytes, key_offset);
    return noted(Op::kInit, 0, nullptr, nullptr, r != nullptr ? 1 : 0) != 0 ? r : nullptr;
}

int __wrap_patricia_add(patroot *root, patnode *node)
{
    if (g_counting)
        ++g_counters.adds;
    return noted(Op::kAdd, 0, nullptr, node,
                 g_tree == TreeKind::kMap ? road::peer_add(node) : __real_patricia_add(root, node));
}

int __wrap_patricia_delete(patroot *root, patnode *node)
{
    if (g_counting)
        ++g_counters.deletes;
    if (road::g_log != nullptr) [[unlikely]]  // noted before the call, which zeroes the node
        log_call(Op::kDelete, 0, nullptr, node, false, nullptr, 1);
    const int r = g_tree == TreeKind::kMap ? road::peer_delete(node) : __real_patricia_delete(root, node);
    if (road::g_log != nullptr) [[unlikely]]
        road::g_log->calls.back().result = static_cast<uint32_t>(r);
    return r;
}

patnode *__wrap_patricia_lookup(patroot *root, const void *key)
{
    if (g_counting)
        ++g_counters.lookups;
    return noted(Op::kLookup, 0, key, nullptr, active_lookup(root, key));
}

patnode *__wrap_patricia_find_next(patroot *root, patnode *node)
{
    count_step(root, node);
    return noted(Op::kFindNext, 0, nullptr, node,
                 g_tree == TreeKind::kMap ? road::peer_next(node) : __real_patricia_find_next(root, node));
}

patnode *__wrap_patricia_subtree_match(patroot *root, uint16_t prefix_len, const void *key)
{
    if (g_counting)
        ++g_counters.matches;
    return noted(Op::kMatch, prefix_len, key, nullptr,
                 g_tree == TreeKind::kMap ? road::peer_subtree_match(prefix_len, key)
                                          : __real_patricia_subtree_match(root, prefix_len, key));
}

patnode *__wrap_patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len)
{
    count_step(root, node);
    return noted(Op::kSubtreeNext, prefix_len, nullptr, node,
                 g_tree == TreeKind::kMap ? road::peer_subtree_next(node, prefix_len)
                                          : __real_patricia_subtree_next(root, node, prefix_len));
}

// The peer keeps no table of its nodes: it answers as a tree that cannot
// visit that way, and the sweep walks it in key order.
int __wrap_patricia_visit_unordered(patroot *root, uint32_t read_offset, patricia_visit_fn fn, void *arg)
{
    if (g_tree == TreeKind::kMap)
        return noted(Op::kVisit, static_cast<uint16_t>(read_offset), nullptr, nullptr, -1);
    if (road::g_log == nullptr)
        return __real_patricia_visit_unordered(root, read_offset, fn, arg);
    LoggedVisit v{fn, arg, nullptr};
    const int r = __real_patricia_visit_unordered(root, read_offset, logged_visit, &v);
    road::g_log->calls.push_back(road::Call{Op::kVisit, static_cast<uint16_t>(read_offset), {}, road::kNoRecord,
                                            road::g_log->number(v.stopped)});
    return r;
}

}  // extern "C"

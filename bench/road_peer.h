// Which key tree the library's key-tree calls reach in the road benchmark,
// and what those calls are counted as. The executable is linked with
// --wrap for every patricia_* function, so the library's calls land in
// __wrap_* functions (road_peer.cc) that dispatch on `tree` to lib/keytree
// (__real_*) or to a std::map peer.
#ifndef TARVO_BENCH_ROAD_PEER_H
#define TARVO_BENCH_ROAD_PEER_H

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "patricia.h"

namespace road {

enum class TreeKind { kKeytree, kMap };

// Key-tree calls the library made while counting was on. A descent is a call
// that searches from the top of the tree: lookup, add, delete,
// subtree_match, find_next(null), and a find_next or subtree_next from a node
// that is not in the tree (such a step searches by the node's key).
struct TreeCounters {
    uint64_t lookups = 0;
    uint64_t adds = 0;
    uint64_t deletes = 0;
    uint64_t matches = 0;      // subtree_match
    uint64_t firsts = 0;       // find_next(null)
    uint64_t steps = 0;        // find_next / subtree_next from a node in the tree
    uint64_t re_descents = 0;  // find_next / subtree_next from a node not in the tree

    uint64_t descents() const { return lookups + adds + deletes + matches + firsts + re_descents; }
};

// The tree the next patricia_root_init sets up and every later call uses.
extern TreeKind g_tree;
// Whether the wrappers count (off while timing: counting asks the tree
// whether a step's node is in it, which costs a lookup).
extern bool g_counting;
extern TreeCounters g_counters;

// One key-tree call as the library made it, for a replay (keytree_replay.cc):
// the records it names by the order in which the calls first named them.
enum class Op : uint8_t { kInit, kAdd, kDelete, kLookup, kFindNext, kMatch, kSubtreeNext, kVisit };
constexpr uint32_t kNoRecord = UINT32_MAX;
struct Call {
    Op op;
    uint16_t prefix;      // kMatch, kSubtreeNext; kVisit: the read offset
    uint8_t key[9];       // kAdd (the record's key), kLookup, kMatch
    uint32_t record;      // the record handed in, or kNoRecord
    uint32_t result;      // the record answered (kNoRecord for none); kAdd, kDelete: the int;
                          // kVisit: the record at which the visit stopped, or kNoRecord
};
struct CallLog {
    std::vector<Call> calls;
    std::unordered_map<const patnode *, uint32_t> numbers;  // the road's records while recording
    uint32_t records = 0;
    uint32_t number(const patnode *n);  // a record's number, given at its first call
};
// While set, every wrapped call is appended to it.
extern CallLog *g_log;

}  // namespace road

#endif

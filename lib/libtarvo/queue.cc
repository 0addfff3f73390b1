// The request queue: the keyed store of all outstanding requests (a key tree
// over the 9-byte key, with asq_count beside it): add, overwrite, remove,
// the walks, the lookups and the counts. The other files walk and change the
// queue only through the functions here. The store takes keys as the
// elements carry them: the tags in key bytes 5 to 8 are issued and claimed
// in tags.cc, and queueing.cc decides under which key an element enters.

#include <cstddef>
#include <cstring>

#include "internal.h"

// A host's key tree need not offer the unordered visit: this declaration
// makes the reference weak.
// NOLINTNEXTLINE(readability-redundant-declaration): it adds the weak attribute
extern "C" int patricia_visit_unordered(patroot *root, uint32_t read_offset, patricia_visit_fn fn, void *arg)
    __attribute__((weak));

using tarvo::g_state;
using tarvo::kTraceLifecycle;
using tarvo::kTraceRequest;

namespace {

constexpr uint16_t kKeyBytes = ASQ_KEY_LEN;
constexpr uint8_t kKeyOffset = 0;

asq_elm *as_elm(patnode *node) { return reinterpret_cast<asq_elm *>(node); }

// The queue's key tree. Start-up sets it up; a host that uses the queue
// before starting the library gets it set up on first use, the same way.
patroot *tree() {
    if (!g_state.tree_ready) tq_tree_init();
    return &g_state.root;
}

// Above this many queued elements the count is not checked: a walk of the
// whole tree after every change would make a debug build with a daemon's
// queue quadratic. The tests' queues are far smaller.
[[maybe_unused]] constexpr int32_t kMaxCountedQueue = 1024;

// True when asq_count is the number of elements the key tree holds: checked
// after every change of a queue of up to kMaxCountedQueue elements in a
// debug build. The walk stops one past the count, so a count that fell
// behind the tree fails as well.
[[maybe_unused]] bool count_is_tree_size() {
    if (g_state.asq_count > kMaxCountedQueue) return true;
    int32_t held = 0;
    for (patnode *n = patricia_find_next(tree(), nullptr); n != nullptr && held <= g_state.asq_count;
         n = patricia_find_next(tree(), n))
        held++;
    return held == g_state.asq_count;
}

}  // namespace

namespace tarvo {
LibState g_state;
}

bool tq_is_queued(asq_elm *elm) {
    return patricia_lookup(tree(), elm->asq_key) == &elm->asq_node;
}

patroot *tq_tree_init(void) {
    patroot *root = patricia_root_init(&g_state.root, 0, kKeyBytes, kKeyOffset);
    g_state.tree_ready = root != nullptr;
    return root;
}

asq_elm *asq_first(void) { return as_elm(patricia_find_next(tree(), nullptr)); }

asq_elm *asq_next(asq_elm *elm) {
    return as_elm(patricia_find_next(tree(), elm ? &elm->asq_node : nullptr));
}

asq_elm *asq_lookup(const uint8_t *key) { return as_elm(patricia_lookup(tree(), key)); }

asq_elm *tq_subtree_first(const uint8_t *key, uint16_t prefix_len) {
    return as_elm(patricia_subtree_match(tree(), prefix_len, key));
}

asq_elm *tq_subtree_next(asq_elm *elm, uint16_t prefix_len) {
    return as_elm(patricia_subtree_next(tree(), &elm->asq_node, prefix_len));
}

namespace {

// What tq_visit_start_times hands through the key tree's visit.
struct StartTimeVisit {
    int (*fn)(const asq_elm *, void *);
    void *arg;
};

int visit_start_time(patnode *node, void *visit) {
    const auto *v = static_cast<const StartTimeVisit *>(visit);
    return v->fn(as_elm(node), v->arg);
}

}  // namespace

int tq_visit_start_times(int (*fn)(const asq_elm *, void *), void *arg) {
    if (patricia_visit_unordered == nullptr) return -1;
    StartTimeVisit v{fn, arg};
    return patricia_visit_unordered(tree(), offsetof(asq_elm, start_time), visit_start_time, &v);
}

asq_elm *tq_queue_overwrite(asq_elm *queued, const asq_elm *elm) {
    queued->ifIndex = elm->ifIndex;
    queued->idx = elm->idx;
    queued->entry = elm->entry;
    std::memmove(queued->req_data, elm->req_data, sizeof queued->req_data);
    queued->oevs = elm->oevs;
    queued->start_time = elm->start_time;
    queued->state = elm->state;
    TQ_TRACE(kTraceRequest, "overwrite request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p",
             elm->ifd, elm->ifIndex, elm->idx, tq_vp(elm));
    return queued;
}

bool tq_queue_add(asq_elm *elm) {
    if (patricia_add(tree(), &elm->asq_node)) {
        g_state.asq_count++;
        g_state.asq_adds++;
        TQ_ASSERT(count_is_tree_size());
        TQ_TRACE(kTraceRequest, "added request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p",
                 elm->ifd, elm->ifIndex, elm->idx, tq_vp(elm));
        return true;
    }
    return false;
}

// The key tree deletes only a node it holds itself, so a record copied from a
// queued element (which carries the original's key and linkage) is refused
// without a lookup of the library's own: removing an element is the exact
// lookup of its stored key, done by the key tree's delete.
extern "C" TARVO_API void asq_remove(asq_elm *elm) {
    if (!patricia_delete(tree(), elm ? &elm->asq_node : nullptr)) {
        TQ_TRACE(kTraceLifecycle, "%s: patricia %s failure", "asq_remove", "delete");
        return;
    }
    g_state.asq_count--;
    TQ_ASSERT(count_is_tree_size());
}

// cppcheck-suppress constParameter ; the exported signature is fixed
extern "C" TARVO_API int asq_get_oevs_match_count(void *oevs) {
    int count = 0;
    TQ_QUEUE_FOR_EACH_SAFE(asq, next) {
        if (asq->oevs == oevs) count++;
    }
    return count;
}

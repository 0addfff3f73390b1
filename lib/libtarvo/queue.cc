// The request queue: the keyed store of all outstanding requests (a key tree
// over the 9-byte key, with asq_count beside it): add, overwrite, remove,
// the walks, the lookups and the counts. The other files walk and change the
// queue only through the store: the functions here and, for the hot path, the
// inline ones of internal.h's queue section. The store takes keys as the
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

using tarvo::kTraceRequest;

namespace {

// What tq_visit_start_times hands through the key tree's visit.
struct StartTimeVisit {
    int (*fn)(const asq_elm *, void *);
    void *arg;
};

int visit_start_time(patnode *node, void *visit) {
    const auto *v = static_cast<const StartTimeVisit *>(visit);
    return v->fn(tq_as_elm(node), v->arg);
}

}  // namespace

int tq_visit_start_times(int (*fn)(const asq_elm *, void *), void *arg) {
    if (patricia_visit_unordered == nullptr) return -1;
    StartTimeVisit v{fn, arg};
    return patricia_visit_unordered(tq_tree(), offsetof(asq_elm, start_time), visit_start_time, &v);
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

extern "C" TARVO_API void asq_remove(asq_elm *elm) { tq_queue_remove(elm); }

// cppcheck-suppress constParameter ; the exported signature is fixed
extern "C" TARVO_API int asq_get_oevs_match_count(void *oevs) {
    int count = 0;
    TQ_QUEUE_FOR_EACH_SAFE(asq, next) {
        if (asq->oevs == oevs) count++;
    }
    return count;
}

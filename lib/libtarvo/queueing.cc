// Queueing an element under its tag, the slow path: what the add or
// overwrite of an element (asq_update, whose inline body is in fast_paths.h)
// does when the key tree refuses the add, issuing a fresh tag where another
// element holds that key. Tags come from tags.cc; the store is queue.cc.

#include "internal.h"

using tarvo::kTraceRequest;

// asq_update adds first and looks up only when the key tree refuses: the
// refusal is either elm itself, already queued (the overwrite then changes
// nothing), or another element holding elm's key, from which elm was copied;
// elm then gets a tag of its own. An element already queued that is handed
// in again with another kind or index stays where it is (a key never changes
// while its node is in the tree) and is treated as the queued element itself.
asq_elm *tq_update_refused(asq_elm *elm) {
    for (;;) {
        const asq_elm *queued = asq_lookup(elm->asq_key);
        if (queued == elm) return tq_queue_overwrite(elm, elm);
        if (queued == nullptr) {
            // Refused with no equal key present: a host's key tree may
            // refuse for reasons of its own.
            TQ_TRACE(kTraceRequest, "%s: patricia %s failure", "asq_update", "add");
            return elm;
        }
        tq_tag_issue(elm);
        if (tq_queue_add(elm)) return elm;
    }
}

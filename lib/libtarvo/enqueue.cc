// The two exported calls that queue an element: asq_update (add, or
// overwrite the element queued under its key) and start_async_stat_timer
// (mark, stamp, queue and arm the sweep). Both run the inline bodies that
// the request entry points run in place (fast_paths.h).

#include "fast_paths.h"

// Adds elm, or overwrites the element already queued under its key
// (queueing.cc says how a refused add ends); null when given null.
asq_elm *asq_update(asq_elm *elm) {
    if (elm == nullptr) return nullptr;
    return tq_update(elm);
}

extern "C" {

// Marks the element waiting unless it is dispatched, stamps its start time if
// it has none, queues it and arms the sweep timer if it is not armed. A null
// element is refused with null and changes nothing.
TARVO_API asq_elm *start_async_stat_timer(evContext ctx, asq_elm *elm) {
    if (elm == nullptr) return nullptr;
    return tq_start_timer(ctx, elm);
}

}  // extern "C"

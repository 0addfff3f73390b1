// Tags: the 32-bit handles that name queued elements in key bytes 5 to 8 and
// in the element field of the statistics requests and replies, issued from a
// counter, claimed by the element that carries one, and checked against the
// queue once the counter has wrapped.
//
// Those fields are 32 bits wide, too narrow for an address on a 64-bit
// machine. The library therefore names an element there by a tag that it
// issues, never 0, and finds the element again by its key (kind, index, tag)
// in the key tree, so a reply never reaches an element through its tag alone:
// a tag that names no queued element simply finds nothing.
//
// The element keeps its tag in its own key bytes 5 to 8 from the moment it is
// issued one; until the element is queued those bytes are not in the tree and
// the library may write them. An element's tag is
//  - while its tag bytes are 0 (a new record): a fresh one from the counter,
//    written with the element's kind and index into its key bytes;
//  - otherwise the tag its bytes hold, so that one request forms the same key
//    from its dedup test through its send to its queueing, and a queued
//    element keeps its stored key when it is handed in again;
//  - unless another queued element of the same kind and index holds that
//    tag: the record was copied whole from a queued element (or holds stale
//    bytes) and is not the element the tree holds under that key, so it gets
//    a fresh tag of its own.
// Tags grow with each issue, so within an interface group key order is
// arrival order. Once the counter has wrapped, a candidate that another
// queued element of the same kind and index already carries is skipped; so
// is every candidate after an element kept bytes the counter had not reached
// (they did not come from it). The counter and its two flags are part of the
// library state.
//
// Where a tag is claimed, and so where an exported function may issue one:
// asq_check_requests (the key it tests is the element's own), the request
// entry points on their asynchronous roads (the dedup test, whose tag the send
// carries), start_async_stat_timer (the queueing) and
// async_stats_pending_queue_update (each copy it queues).

#include "internal.h"

using tarvo::g_state;

namespace {

// True when tag may name elm in its interface group: no other queued element
// of the same kind and index carries it.
bool tag_is_free_for(const asq_elm *elm, uint32_t tag) {
    uint8_t key[ASQ_KEY_LEN];
    asq_form_key_from_index(key, elm->ifd, elm->idx, tag);
    const asq_elm *found = asq_lookup(key);
    return found == nullptr || found == elm;
}

// A fresh tag once the counter has wrapped, or an element kept tag bytes the
// counter had not reached: each candidate is checked against the queue.
uint32_t issue_checked(asq_elm *elm) {
    TQ_ASSERT(!tq_is_queued(elm));  // a queued element's key never changes
    uint32_t tag;
    do {
        tag = g_state.tag_next++;
        if (tag == 0) {  // the counter's first issue, or its first after a wrap
            tag = g_state.tag_next++;
        }
        if (g_state.tag_next == 0) g_state.tags_wrapped = true;
    } while ((g_state.tags_wrapped || g_state.tags_foreign) && !tag_is_free_for(elm, tag));
    asq_form_key_from_index(elm->asq_key, elm->ifd, elm->idx, tag);
    return tag;
}

// A fresh tag: the next count where it is free without a check (as the
// inline fast path, tq_tag_fresh), else a checked one.
uint32_t issue(asq_elm *elm) {
    if (tq_tag_next_is_free()) [[likely]]
        return tq_tag_take_next(elm);
    return issue_checked(elm);
}

}  // namespace

uint32_t tq_tag_issue(asq_elm *elm) { return issue(elm); }

uint32_t tq_tag_claim_kept(asq_elm *elm, uint32_t tag) {
    if (tag_is_free_for(elm, tag)) {
        tq_tag_note_kept(tag);
        return tag;
    }
    // Another element holds (kind, index, tag). elm may still be queued under
    // its stored key with another kind or index since; then it keeps it.
    if (tq_is_queued(elm)) {
        tq_tag_note_kept(tag);
        return tag;
    }
    return issue(elm);
}

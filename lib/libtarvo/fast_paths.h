// The inline bodies of queueing an element that the request entry points
// run in place (through request_skeleton.h) and the two exported queueing
// calls run as well (enqueue.cc): a request's tag, the add or overwrite and
// the first arming of the sweep. Each falls back on an out-of-line slow path
// declared in internal.h (tags.cc, queue.cc, queueing.cc, expiry.cc); those
// files do not include this one, so the slow paths sit below the fast ones.
#ifndef LIBTARVO_FAST_PATHS_H
#define LIBTARVO_FAST_PATHS_H

#include <cstring>

#include "internal.h"

// ---- tags ------------------------------------------------------------------

// A fresh tag for elm: the next count where that needs no check.
inline uint32_t tq_tag_fresh(asq_elm *elm) {
    if (tq_tag_next_is_free()) [[likely]]
        return tq_tag_take_next(elm);
    return tq_tag_issue(elm);
}
// The tag of an element about to be tested or sent: the one it carries,
// unless it has none or another queued element of its kind and index holds
// it. A request claims its tag once, in its dedup test, and carries it, with
// the key, to its send and its queueing.
inline uint32_t tq_tag_claim(asq_elm *elm) {
    const uint32_t tag = tq_key_tag(elm->asq_key);
    if (tag == 0) return tq_tag_fresh(elm);
    return tq_tag_claim_kept(elm, tag);
}
// tq_tag_claim that also sets key_written when it wrote elm's key bytes
// whole from its kind, index and the next count: they are then the key its
// queueing would form (tq_update), and a request that changes none of the
// three before it queues elm need not form it again.
inline uint32_t tq_tag_claim_noting(asq_elm *elm, bool &key_written) {
    const uint32_t tag = tq_key_tag(elm->asq_key);
    if (tag != 0) return tq_tag_claim_kept(elm, tag);
    if (!tq_tag_next_is_free()) [[unlikely]]
        return tq_tag_issue(elm);
    key_written = true;
    return tq_tag_take_next(elm);
}
// The tag of an element about to be queued: the one it carries, or a fresh
// one when it has none (the add itself finds a tag another element holds).
inline uint32_t tq_tag_adopt(asq_elm *elm) {
    const uint32_t tag = tq_key_tag(elm->asq_key);
    if (tag == 0) return tq_tag_fresh(elm);
    tq_tag_note_kept(tag);
    return tag;
}

// ---- queueing --------------------------------------------------------------

// asq_update's body for an element known to be there, inlined where a
// request queues its element: it adds first and looks up only when the key
// tree refuses (queueing.cc says why). key_written: elm's key bytes were
// written from its kind, index and a fresh count since either last changed
// (tq_tag_claim_noting); adopting that tag and forming the key would find
// the same bytes, so the add follows the trace at once (a debug build
// checks them: tq_key_is_formed, elm's key bytes are its kind and index).
inline bool tq_key_is_formed(const asq_elm *elm) {
    uint8_t key[ASQ_KEY_LEN];
    asq_form_key(key, elm);
    return std::memcmp(key, elm->asq_key, ASQ_KEY_LEN) == 0;
}
inline asq_elm *tq_update(asq_elm *elm, bool key_written = false) {
    TQ_TRACE(tarvo::kTraceRequest, "Updating request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p",
             elm->ifd, elm->ifIndex, elm->idx, tq_vp(elm));

    TQ_ASSERT(!key_written || tq_key_is_formed(elm));
    if (!key_written) {
        const uint32_t tag = tq_tag_adopt(elm);
        uint8_t key[ASQ_KEY_LEN];
        asq_form_key_from_index(key, elm->ifd, elm->idx, tag);
        if (std::memcmp(key, elm->asq_key, ASQ_KEY_LEN) != 0) {
            if (tq_is_queued(elm)) return tq_queue_overwrite(elm, elm);
            std::memcpy(elm->asq_key, key, ASQ_KEY_LEN);
        }
    }
    if (tq_queue_add(elm)) [[likely]]
        return elm;
    return tq_update_refused(elm);
}

// ---- the sweep's first arming ----------------------------------------------

// start_async_stat_timer's body for an element known to be there, inlined
// where a request queues its element.
// key_written as tq_update's.
inline asq_elm *tq_start_timer(evContext ctx, asq_elm *elm, bool key_written = false) {
    if (elm->state != ASQ_STATE_DISPATCHED) elm->state = ASQ_STATE_WAITING;
    if (elm->start_time.tv_sec == 0 && elm->start_time.tv_usec == 0)
        elm->start_time = snmp_system_time_up();
    asq_elm *result = tq_update(elm, key_written);
    if (async_timer_active == 0) [[unlikely]]
        tq_arm_first_sweep(ctx);
    return result;
}

#endif

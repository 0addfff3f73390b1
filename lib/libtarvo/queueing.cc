// Queueing an element under its tag: the dedup test of a request's interface
// group (asq_check_requests), which claims the tag the request's send
// carries, and the add or overwrite of an element (asq_update), which adopts
// the tag its key bytes hold and issues a fresh one where another element
// holds that key. Tags come from tags.cc; the store is queue.cc.

#include <cstdio>
#include <cstring>

#include "internal.h"

using tarvo::kTraceLifecycle;
using tarvo::kTraceRequest;

namespace {

constexpr uint16_t kKeyBytes = ASQ_KEY_LEN;
constexpr uint16_t kKeyBits = ASQ_EXACT_PREFIX_BITS;

// Answers 0 when a dispatched element sharing key's first prefix_len bits
// already wants what elm wants (the request rides on its fetch), else 1.
// The key dump is formatted only while flag 7 is set.
int check_requests(const asq_elm *elm, const uint8_t *key, uint16_t prefix_len) {
    if (prefix_len > kKeyBits) prefix_len = kKeyBits;

    if (daemon_trace_flag_is_set(ppt_get_trace_file(), kTraceLifecycle) != 0) {
        char hex[2 * kKeyBytes + 1] = "";
        const size_t key_bytes = prefix_len / 8u;
        for (size_t i = 0; i < key_bytes; i++) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
        TQ_TRACE(kTraceLifecycle, "checking request key: %s", hex);
    }

    const uint32_t wants = elm->wantsflag;
    TQ_PREFIX_FOR_EACH_SAFE(asq, next, key, prefix_len) {
        TQ_TRACE(kTraceLifecycle, "asq: %p asq->wantsflag: 0x%x", tq_vp(asq), asq->wantsflag);
        if ((asq->wantsflag & wants) != 0 && asq->state == ASQ_STATE_DISPATCHED) {
            TQ_TRACE(kTraceRequest,
                     "Request already being served ifd: %d, ifIndex:%d, idx: %u, entry: %p",
                     asq->ifd, asq->ifIndex, asq->idx, tq_vp(asq));
            return 0;
        }
    }
    return 1;
}

}  // namespace

// Claims elm's tag before it forms the key: the key is elm's own, the one it
// is queued under, and a longer prefix than 40 bits tests and traces its tag.
extern "C" TARVO_API int asq_check_requests(asq_elm *elm, uint16_t prefix_len) {
    if (elm == nullptr) return 1;
    tq_tag_claim(elm);
    uint8_t key[kKeyBytes];
    asq_form_key(key, elm);
    return check_requests(elm, key, prefix_len);
}

int tq_check_group_requests(asq_elm *elm, uint32_t *tag) {
    *tag = tq_tag_claim(elm);
    uint8_t key[kKeyBytes];
    asq_form_key_from_index(key, elm->ifd, elm->idx, *tag);
    return check_requests(elm, key, ASQ_IFGROUP_PREFIX_BITS);
}

// Adds first and looks up only when the key tree refuses: the refusal is
// either elm itself, already queued (the overwrite then changes nothing), or
// another element holding elm's key, from which elm was copied; elm then
// gets a tag of its own. An element already queued that is handed in again
// with another kind or index stays where it is (a key never changes while
// its node is in the tree) and is treated as the queued element itself.
asq_elm *asq_update(asq_elm *elm) {
    if (elm == nullptr) return nullptr;
    TQ_TRACE(kTraceRequest, "Updating request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p",
             elm->ifd, elm->ifIndex, elm->idx, tq_vp(elm));

    const uint32_t tag = tq_tag_adopt(elm);
    uint8_t key[kKeyBytes];
    asq_form_key_from_index(key, elm->ifd, elm->idx, tag);
    if (std::memcmp(key, elm->asq_key, kKeyBytes) != 0) {
        if (tq_is_queued(elm)) return tq_queue_overwrite(elm, elm);
        std::memcpy(elm->asq_key, key, kKeyBytes);
    }

    for (;;) {
        if (tq_queue_add(elm)) return elm;
        const asq_elm *queued = asq_lookup(elm->asq_key);
        if (queued == elm) return tq_queue_overwrite(elm, elm);
        if (queued == nullptr) {
            // Refused with no equal key present: a host's key tree may
            // refuse for reasons of its own.
            TQ_TRACE(kTraceRequest, "%s: patricia %s failure", "asq_update", "add");
            return elm;
        }
        tq_tag_issue(elm);
    }
}

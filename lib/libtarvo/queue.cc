// The request queue: element keys and their tags, and the keyed store of all
// outstanding requests (a key tree over the 9-byte key, with asq_count beside
// it). The request, reply, expiry and bulk files walk and change the queue
// only through the functions here.

#include <cstdio>
#include <cstring>

#include "internal.h"

using tarvo::g_state;
using tarvo::kTraceLifecycle;
using tarvo::kTraceRequest;

namespace {

constexpr uint16_t kKeyBytes = ASQ_KEY_LEN;
constexpr uint8_t kKeyOffset = 0;
constexpr uint16_t kKeyBits = ASQ_EXACT_PREFIX_BITS;
constexpr int kTagOffset = 5;

asq_elm *as_elm(patnode *node) { return reinterpret_cast<asq_elm *>(node); }

uint32_t get_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Tags.
//
// Key bytes 5 to 8 and the element field of the statistics messages and
// contexts are 32 bits wide, too narrow for an address on a 64-bit machine.
// The library therefore names an element there by a 32-bit tag that it
// issues, never 0, and finds the element again by its key (kind, index, tag)
// in the key tree, so a reply never reaches an element through its tag alone:
// a tag that names no queued element simply finds nothing.
//
// An element's tag is
//  - while it is queued: the tag of its stored key (the tree holds it under
//    that key, so handing it in again keeps its key);
//  - else, if it was the last element issued a tag: that tag, so that one
//    request forms the same key from its dedup test through its send to its
//    queueing;
//  - else a fresh one from a counter. A record copied whole from a queued
//    element is not the element the tree holds under the copied key, so it
//    gets a fresh tag of its own.
// Tags grow with each issue, so within an interface group key order is
// arrival order. A candidate that another queued element of the same kind and
// index already carries (possible only after the counter wraps) is skipped.
struct TagState {
    uint32_t next = 1;
    const asq_elm *last_elm = nullptr;
    uint32_t last_tag = 0;
};

TagState g_tags;

// The queue's key tree. Start-up sets it up; a host that uses the queue
// before starting the library gets it set up on first use, the same way.
patroot *tree() {
    if (!g_state.tree_ready) asq_tree_init();
    return &g_state.root;
}

// True when the key tree holds elm itself under its stored key.
bool elm_is_queued(asq_elm *elm) {
    return patricia_lookup(tree(), elm->asq_key) == &elm->asq_node;
}

// True when tag may name elm in its interface group: no other queued element
// of the same kind and index carries it.
bool tag_is_free_for(asq_elm *elm, uint32_t tag) {
    uint8_t key[kKeyBytes];
    asq_form_key_from_index(key, elm->ifd, elm->idx, tag);
    patnode *found = patricia_lookup(tree(), key);
    return found == nullptr || found == &elm->asq_node;
}

uint32_t issue_tag(asq_elm *elm) {
    uint32_t tag;
    do {
        tag = g_tags.next++;
        if (g_tags.next == 0) g_tags.next = 1;
    } while (tag == 0 || !tag_is_free_for(elm, tag));
    g_tags.last_elm = elm;
    g_tags.last_tag = tag;
    return tag;
}

}  // namespace

namespace tarvo {
LibState g_state;
}

namespace {

// The tag of elm, and through queued whether the tree holds elm itself.
uint32_t elm_tag(asq_elm *elm, bool *queued) {
    *queued = elm_is_queued(elm);
    if (*queued) return get_be32(elm->asq_key + kTagOffset);
    if (elm == g_tags.last_elm && tag_is_free_for(elm, g_tags.last_tag)) return g_tags.last_tag;
    return issue_tag(elm);
}

}  // namespace

uint32_t asq_elm_tag(asq_elm *elm) {
    bool queued;
    return elm_tag(elm, &queued);
}

patroot *asq_tree_init(void) {
    patroot *root = patricia_root_init(&g_state.root, 0, kKeyBytes, kKeyOffset);
    g_state.tree_ready = root != nullptr;
    return root;
}

// Writes kind, index (most significant byte first) and tag (most significant
// byte first) into the 9 bytes of key.
void asq_form_key_from_index(uint8_t *key, uint8_t kind, uint32_t idx, uint32_t tag) {
    std::memset(key, 0, kKeyBytes);
    key[0] = kind;
    put_be32(key + 1, idx);
    put_be32(key + kTagOffset, tag);
}

void asq_form_key(uint8_t *key, asq_elm *elm) {
    asq_form_key_from_index(key, elm->ifd, elm->idx, asq_elm_tag(elm));
}

asq_elm *asq_first(void) { return as_elm(patricia_find_next(tree(), nullptr)); }

asq_elm *asq_next(asq_elm *elm) {
    return as_elm(patricia_find_next(tree(), elm ? &elm->asq_node : nullptr));
}

asq_elm *asq_lookup(const uint8_t *key) { return as_elm(patricia_lookup(tree(), key)); }

asq_elm *asq_subtree_first(const uint8_t *key, uint16_t prefix_len) {
    return as_elm(patricia_subtree_match(tree(), prefix_len, key));
}

asq_elm *asq_subtree_next(asq_elm *elm, uint16_t prefix_len) {
    return as_elm(patricia_subtree_next(tree(), &elm->asq_node, prefix_len));
}

// An element already queued that is handed in again with another kind or
// index forms a key under which nothing is queued; it stays where it is (a
// key never changes while its node is in the tree) and is treated as the
// queued element itself.
asq_elm *asq_update(asq_elm *elm) {
    if (elm == nullptr) return nullptr;

    bool elm_queued;
    uint8_t key[kKeyBytes];
    asq_form_key_from_index(key, elm->ifd, elm->idx, elm_tag(elm, &elm_queued));
    TARVO_TRACE(kTraceRequest, "Updating request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p",
                elm->ifd, elm->ifIndex, elm->idx, asq_vp(elm));

    asq_elm *queued = elm_queued ? elm : asq_lookup(key);

    if (queued == nullptr) {
        std::memcpy(elm->asq_key, key, kKeyBytes);
        if (!patricia_add(tree(), &elm->asq_node)) {
            TARVO_TRACE(kTraceRequest, "%s: patricia %s failure", "asq_update", "add");
            return elm;
        }
        g_state.asq_count++;
        TARVO_TRACE(kTraceRequest, "added request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p",
                    elm->ifd, elm->ifIndex, elm->idx, asq_vp(elm));
        return elm;
    }

    queued->ifIndex = elm->ifIndex;
    queued->idx = elm->idx;
    queued->entry = elm->entry;
    std::memmove(queued->req_data, elm->req_data, sizeof queued->req_data);
    queued->oevs = elm->oevs;
    queued->start_time = elm->start_time;
    queued->state = elm->state;
    TARVO_TRACE(kTraceRequest, "overwrite request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p",
                elm->ifd, elm->ifIndex, elm->idx, asq_vp(elm));
    return queued;
}

extern "C" TARVO_API void asq_remove(asq_elm *elm) {
    if (!patricia_delete(tree(), elm ? &elm->asq_node : nullptr)) {
        TARVO_TRACE(kTraceLifecycle, "%s: patricia %s failure", "asq_remove", "delete");
        return;
    }
    g_state.asq_count--;
}

// Removes what the exact lookup of elm's stored key finds, as every caller in
// the library does, but only when that is elm itself: a record copied from a
// queued element carries the original's key and must not take it out.
void asq_remove_queued(asq_elm *elm) {
    asq_elm *found = asq_lookup(elm->asq_key);
    asq_remove(found == elm ? found : nullptr);
}

extern "C" TARVO_API int asq_check_requests(asq_elm *elm, uint16_t prefix_len) {
    if (elm == nullptr) return 1;
    if (prefix_len > kKeyBits) prefix_len = kKeyBits;

    uint8_t key[kKeyBytes];
    asq_form_key(key, elm);

    char hex[2 * kKeyBytes + 1] = "";
    const int key_bytes = prefix_len / 8;
    for (int i = 0; i < key_bytes; i++) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
    TARVO_TRACE(kTraceLifecycle, "checking request key: %s", hex);

    const uint32_t wants = elm->wantsflag;
    for (asq_elm *asq = asq_subtree_first(key, prefix_len); asq != nullptr;
         asq = asq_subtree_next(asq, prefix_len)) {
        TARVO_TRACE(kTraceLifecycle, "asq: %p asq->wantsflag: 0x%x", asq_vp(asq), asq->wantsflag);
        if ((asq->wantsflag & wants) != 0 && asq->state == ASQ_STATE_DISPATCHED) {
            TARVO_TRACE(kTraceRequest,
                        "Request already being served ifd: %d, ifIndex:%d, idx: %u, entry: %p",
                        asq->ifd, asq->ifIndex, asq->idx, asq_vp(asq));
            return 0;
        }
    }
    return 1;
}

extern "C" TARVO_API int asq_get_oevs_match_count(void *oevs) {
    int count = 0;
    for (asq_elm *asq = asq_first(); asq != nullptr; asq = asq_next(asq)) {
        if (asq->oevs == oevs) count++;
    }
    return count;
}

namespace {

// Asks the host's validation hook about elm; a stale element is traced and
// not served.
asq_elm *validate_reply_elm(asq_elm *elm, uint32_t idx, uint8_t who, uint8_t req_code,
                            rts_iflsm *reply) {
    if (validate_cb_fn == nullptr) return elm;
    uint32_t idx_copy = idx;
    if (validate_cb_fn(&idx_copy, who, req_code, elm, reply) != 0) return elm;
    TARVO_TRACE(kTraceRequest, "stale async request resp-ifl:%d ifIndex: %d idx: %u entry: %p",
                static_cast<int>(idx), elm->ifIndex, elm->idx, asq_vp(elm));
    return nullptr;
}

}  // namespace

asq_elm *asq_lookup_reply_elm(uint32_t *idx, uint8_t who, uint8_t req_code, uint32_t tag,
                              rts_iflsm *reply) {
    const uint32_t index = *idx;
    if (tag == 0) {
        TARVO_TRACE(kTraceRequest, "NULL elm returning");
        return nullptr;
    }

    uint8_t key[kKeyBytes];
    asq_form_key_from_index(key, ASQ_KIND_IFL, index, tag);
    asq_elm *elm = asq_lookup(key);
    if (elm != nullptr) return validate_reply_elm(elm, index, who, req_code, reply);

    // The tagged request is gone (expired, cleared or never issued): serve the
    // interface group through its first member.
    asq_form_key_from_index(key, ASQ_KIND_IFL, index, 0);
    asq_elm *asq = asq_subtree_first(key, ASQ_IFGROUP_PREFIX_BITS);
    const void *tag_ptr = reinterpret_cast<const void *>(static_cast<uintptr_t>(tag));
    TARVO_TRACE(kTraceRequest, "elm: %p entry missing in patricia tree using asq: %p ifIndex:%d, idx: %d",
                tag_ptr, asq_vp(asq), asq ? asq->ifIndex : 0, static_cast<int>(index));
    if (asq == nullptr) return nullptr;
    return validate_reply_elm(asq, index, who, req_code, reply);
}

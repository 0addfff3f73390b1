// The request queue: element keys and the keyed store of all outstanding
// requests (a key tree over the 9-byte key, with asq_count beside it). The
// request, reply, expiry and bulk files walk and change the queue only
// through the functions here; the tags in key bytes 5 to 8 are issued and
// claimed in tags.cc.

#include <cstddef>
#include <cstdio>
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
constexpr uint16_t kKeyBits = ASQ_EXACT_PREFIX_BITS;
constexpr int kTagOffset = 5;

asq_elm *as_elm(patnode *node) { return reinterpret_cast<asq_elm *>(node); }

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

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

// Writes kind, index (most significant byte first) and tag (most significant
// byte first) into the 9 bytes of key.
void asq_form_key_from_index(uint8_t *key, uint8_t kind, uint32_t idx, uint32_t tag) {
    std::memset(key, 0, kKeyBytes);
    key[0] = kind;
    put_be32(key + 1, idx);
    put_be32(key + kTagOffset, tag);
}

// The key of elm from its kind, its index and the tag its key bytes carry.
// Writes nothing into elm: a caller that may hold a new record claims its
// tag first (tq_tag_claim).
void asq_form_key(uint8_t *key, const asq_elm *elm) {
    asq_form_key_from_index(key, elm->ifd, elm->idx, tq_key_tag(elm->asq_key));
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

namespace {

// Copies the request's own fields from elm onto the element queued for it.
asq_elm *overwrite(asq_elm *queued, const asq_elm *elm) {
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

}  // namespace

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

    tq_tag_adopt(elm);
    uint8_t key[kKeyBytes];
    asq_form_key(key, elm);
    if (std::memcmp(key, elm->asq_key, kKeyBytes) != 0) {
        if (tq_is_queued(elm)) return overwrite(elm, elm);
        std::memcpy(elm->asq_key, key, kKeyBytes);
    }

    for (;;) {
        if (patricia_add(tree(), &elm->asq_node)) {
            g_state.asq_count++;
            g_state.asq_adds++;
            TQ_ASSERT(count_is_tree_size());
            TQ_TRACE(kTraceRequest, "added request in Queue ifd: %d ifIndex:%d, idx: %u, entry: %p",
                     elm->ifd, elm->ifIndex, elm->idx, tq_vp(elm));
            return elm;
        }
        asq_elm *queued = asq_lookup(elm->asq_key);
        if (queued == elm) return overwrite(elm, elm);
        if (queued == nullptr) {
            // Refused with no equal key present: a host's key tree may
            // refuse for reasons of its own.
            TQ_TRACE(kTraceRequest, "%s: patricia %s failure", "asq_update", "add");
            return elm;
        }
        tq_tag_issue(elm);
    }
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

namespace {

int check_requests(asq_elm *elm, const uint8_t *key, uint16_t prefix_len) {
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
    asq_form_key(key, elm);
    return check_requests(elm, key, ASQ_IFGROUP_PREFIX_BITS);
}

// cppcheck-suppress constParameter ; the exported signature is fixed
extern "C" TARVO_API int asq_get_oevs_match_count(void *oevs) {
    int count = 0;
    TQ_QUEUE_FOR_EACH_SAFE(asq, next) {
        if (asq->oevs == oevs) count++;
    }
    return count;
}

namespace {

// Asks the hook of kind k about elm; a stale element is traced and not
// served.
asq_elm *validated(const tarvo::Kind &k, asq_elm *elm, uint32_t idx, uint8_t who, uint8_t req_code,
                   void *reply) {
    const tarvo::AnyCb hook = k.hook();
    if (hook == nullptr || k.call(hook, idx, who, req_code, elm, reply) != 0) return elm;
    k.trace_stale_reply(idx, elm);
    return nullptr;
}

}  // namespace

asq_elm *tq_lookup_reply(const tarvo::Kind &k, uint32_t idx, uint8_t who, uint8_t req_code,
                         uint32_t tag, void *reply) {
    if (tag == 0) {
        TQ_TRACE(kTraceRequest, "NULL elm returning");
        return nullptr;
    }

    uint8_t key[kKeyBytes];
    asq_form_key_from_index(key, k.ifd, idx, tag);
    if (asq_elm *elm = asq_lookup(key)) return validated(k, elm, idx, who, req_code, reply);

    // The tagged request is gone (expired, cleared or never issued): serve the
    // interface group through its first member.
    asq_form_key_from_index(key, k.ifd, idx, 0);
    asq_elm *first = tq_subtree_first(key, ASQ_IFGROUP_PREFIX_BITS);
    k.trace_missing(tag, first, idx);
    if (first == nullptr) return nullptr;
    return validated(k, first, idx, who, req_code, reply);
}

asq_elm *asq_lookup_reply_elm(uint32_t *idx, uint8_t who, uint8_t req_code, uint32_t tag,
                              rts_iflsm *reply) {
    return tq_lookup_reply(tarvo::kIfl, *idx, who, req_code, tag, reply);
}

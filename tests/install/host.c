/*
 * A host of an installed libtarvo: a plain C11 program built only from the
 * installed headers, library, pkg-config file or CMake package. It provides
 * the platform the library leaves undefined (a small sorted-list key tree
 * among it), starts the library with a forwarding-engine session, sends one
 * request, answers it through the reply callback the session was given, and
 * shuts down. It checks what a daemon sees.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libtarvo/async_stats.h>
#include <libtarvo/platform/trace.h>

/* Stubs every service the library calls and drives one statistics request through it from start to
   shutdown. The stubs mostly ignore their arguments and return fixed values, and a few count calls
   or keep what main needs later: the session configuration and the tag of the sent request. Main
   initialises the queue, submits an element for index 42, then plays the reply back using that
   saved callback and tag, so the request must come before the reply. Counters such as created,
   saved, resumed and live are file-wide and are not reset, so the checks in main depend on its
   order of calls. */
static int failures;
/* A failed check is counted and the run goes on, so one run can report several failures. The
   condition is evaluated exactly once in every build, unlike assert under NDEBUG, which matters
   because main puts the library calls themselves inside it. */
#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                               \
        }                                                                             \
    } while (0)

/* ---- tracing and logging ------------------------------------------------ */

struct trace_file {
    /* Standard C has no empty struct, so the type needs a member; only its address is handed out. */
    int unused;
};
static struct trace_file the_trace_file;
static int traces;

trace_file *ppt_get_trace_file(void) { return &the_trace_file; }
void daemon_trace(trace_file *tf, uint32_t flag, int zero, const char *fmt, ...) {
    (void)tf;
    (void)flag;
    (void)zero;
    (void)fmt;
    traces++;
}
int daemon_trace_flag_is_set(trace_file *tf, uint32_t flag) {
    (void)tf;
    (void)flag;
    /* No flag is reported as set, yet main requires traces to end above zero, so at least one
       trace has to arrive without depending on this answer. */
    return 0;
}
void logging(int priority, const char *fmt, ...) {
    (void)priority;
    (void)fmt;
}
void logging_event(int priority, const char *tag, int zero, const char *fmt, ...) {
    (void)priority;
    (void)tag;
    (void)zero;
    (void)fmt;
}

/* ---- host services ------------------------------------------------------ */

static int saved, resumed, live;
snmp_timeval min_wait_time = {0, 0};
snmp_timeval max_wait_time = {1, 0};
uint32_t null_ifl_idx = 0;

snmp_timeval snmp_system_time_up(void) {
    /* The clock stands still at 100, so two readings never differ. */
    snmp_timeval t = {100, 0};
    return t;
}
int snmp_save_stats(uint32_t kind, int32_t *ifIndex, snmp_timeval *start, snmp_timeval *now) {
    (void)kind;
    (void)start;
    (void)now;
    /* 7 is the interface index main passes with its request, while 42 is the separate index used
       towards the forwarding engine; mixing them up fails here. */
    CHECK(*ifIndex == 7);
    saved++;
    return 0;
}
int snmpEntry_continue_oev(void *oevs, void *elm) {
    (void)elm;
    CHECK(oevs != NULL);
    resumed++;
    return 0;
}
int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff) {
    (void)start;
    (void)now;
    (void)diff;
    return 0;
}
int is_full_iflstats_supported(void) { return 1; }
void *lmld_malloc(int a, int b, int c, size_t size, const char *file, int line) {
    (void)a;
    (void)b;
    (void)c;
    (void)file;
    (void)line;
    /* Counts blocks handed out; lmld_free takes one off for each block returned, and main expects
       zero after shutdown. The memory is zeroed, which main relies on when it fills in just four
       fields of its element. */
    live++;
    return calloc(1, size);
}
void lmld_free(void *block, int how) {
    CHECK(how == 1);
    free(block);
    live--;
}

/* ---- key tree: a sorted list linked through pn_leaf_parent ------------- */

static const unsigned char *key_of(patroot *root, patnode *n) {
    /* The key lies in the memory directly behind the node, shifted by the root's offset: with
       offset 4 it starts four bytes after the end of the patnode. A node must therefore be
       embedded in a larger block that holds the key. */
    return (const unsigned char *)(n + 1) + root->pr_key_offset;
}
static patnode *head(patroot *root) { return (patnode *)root->pr_top; }
/* Compares the leading bits of two keys, whole bytes first and then the top bits of the next one.
   For 12 bits, whole is 1 and rest is 4, so one byte is compared and the next is masked with 0xf0.
   Zero bits match any key. */
static int prefix_equal(const unsigned char *a, const unsigned char *b, unsigned bits) {
    unsigned whole = bits / 8, rest = bits % 8;
    if (memcmp(a, b, whole) != 0) return 0;
    /* Returning here also avoids reading a[whole], which would lie past the end when the prefix
       covers the entire key. */
    if (rest == 0) return 1;
    unsigned char mask = (unsigned char)(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}
/* Finds the smallest key strictly greater than the given one, or NULL. The given key need not be
   in the list. */
static patnode *first_after(patroot *root, const unsigned char *key) {
    patnode *n = head(root);
    while (n != NULL && memcmp(key_of(root, n), key, root->pr_key_bytes) <= 0) n = n->pn_leaf_parent;
    return n;
}
patroot *patricia_root_init(patroot *root, int flags, uint16_t key_bytes, uint8_t key_offset) {
    (void)flags;
    if (root == NULL || key_bytes == 0) return NULL;
    /* Clearing the root empties the tree without releasing nodes, and has to come before the key
       size and offset are stored. */
    memset(root, 0, sizeof *root);
    root->pr_key_bytes = key_bytes;
    root->pr_key_offset = key_offset;
    return root;
}
int patricia_add(patroot *root, patnode *node) {
    if (node == NULL) return 0;
    /* Walks the address of each link rather than the nodes, so inserting at the head, in the
       middle or at the end is the same two assignments. */
    patnode **at = (patnode **)&root->pr_top;
    while (*at != NULL) {
        int c = memcmp(key_of(root, *at), key_of(root, node), root->pr_key_bytes);
        /* Keys are unique: a duplicate returns 0 and leaves both the list and the new node
           untouched. */
        if (c == 0) return 0;
        /* The first larger key marks the spot: adding 20 to 10 and 30 stops at the link to 30.
           This ascending order is what first_after and the subtree walk depend on. */
        if (c > 0) break;
        at = &(*at)->pn_leaf_parent;
    }
    node->pn_leaf_parent = *at;
    *at = node;
    return 1;
}
/* Matches by node address, not by key, so a different node with an equal key is not removed. The
   node is only unlinked, never freed; a null or unlisted node gives 0. */
int patricia_delete(patroot *root, patnode *node) {
    for (patnode **at = (patnode **)&root->pr_top; node != NULL && *at != NULL;
         at = &(*at)->pn_leaf_parent) {
        if (*at == node) {
            *at = node->pn_leaf_parent;
            return 1;
        }
    }
    return 0;
}
patnode *patricia_lookup(patroot *root, const void *key) {
    for (patnode *n = head(root); n != NULL; n = n->pn_leaf_parent)
        if (memcmp(key_of(root, n), key, root->pr_key_bytes) == 0) return n;
    return NULL;
}
patnode *patricia_find_next(patroot *root, patnode *node) {
    /* A null node starts the walk at the smallest key. Otherwise the successor is found by key
       rather than through the node's own link. */
    return node == NULL ? head(root) : first_after(root, key_of(root, node));
}
/* Because the list ascends, the first match is the smallest key with that prefix, where a walk
   with patricia_subtree_next begins. */
patnode *patricia_subtree_match(patroot *root, uint16_t prefix_len, const void *key) {
    for (patnode *n = head(root); n != NULL; n = n->pn_leaf_parent)
        if (prefix_equal(key_of(root, n), key, prefix_len)) return n;
    return NULL;
}
patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len) {
    patnode *n = first_after(root, key_of(root, node));
    /* Keys sharing a prefix sit next to each other in sorted order, so if the immediate successor
       does not share it, no later key does. Unlike patricia_find_next, this needs a non-null node. */
    return n != NULL && prefix_equal(key_of(root, n), key_of(root, node), prefix_len) ? n : NULL;
}

/* ---- statistics sources: the forwarding engine takes requests ---------- */

static libstats_session_cfg session_cfg;
/* Only the address of the_session is used, as a session token to compare against. */
static int the_session, created, connected, disconnected;
static rtslib_handle the_handle;
static uint32_t sent_tag;

rtslib_handle *rtslib_open(int kind) {
    CHECK(kind == 7);
    return &the_handle;
}
int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_iflsm_reply_fn fn) {
    (void)h;
    (void)zero;
    (void)fn;
    return 1;
}
int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_ifdsm_reply_fn fn) {
    (void)h;
    (void)zero;
    (void)fn;
    return 1;
}
int __rtslib_iflsm_get_by_index(rtslib_handle *h, uint32_t *idx, uint8_t who, uint8_t req,
                                rts_iflsm **out) {
    (void)h;
    (void)idx;
    (void)who;
    (void)req;
    (void)out;
    /* The other statistics sources here also answer 5 and leave their outputs alone; only the
       subtype request returns 0 and records a tag, so that is the route main's request has to
       take. */
    return 5;
}
int rtslib_ifdsm_get_by_index(rtslib_handle *h, uint32_t idx, uint8_t who, uint8_t req,
                              rts_ifdsm **out) {
    (void)h;
    (void)idx;
    (void)who;
    (void)req;
    (void)out;
    return 5;
}
int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *name,
                                           uint8_t who, uint8_t req, uint32_t elm_tag) {
    (void)h;
    (void)idx;
    (void)name;
    (void)who;
    (void)req;
    (void)elm_tag;
    return 5;
}
int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t pass, uint32_t idx,
                                           const char *name, uint8_t who, uint8_t req,
                                           uint32_t elm_tag) {
    (void)h;
    (void)pass;
    (void)idx;
    (void)name;
    (void)who;
    (void)req;
    (void)elm_tag;
    return 5;
}
void rtslib_msg_free(rtslib_handle *h, void *msg) {
    (void)h;
    (void)msg;
}
libstats_session *libstats_create(libstats_session_cfg *cfg) {
    /* Copied by value so that main can still read the callbacks after this call, whatever becomes
       of the caller's structure. */
    session_cfg = *cfg;
    created++;
    return (libstats_session *)&the_session;
}
int libstats_connect(libstats_session *s) {
    CHECK(s == (libstats_session *)&the_session);
    connected++;
    return 0;
}
int libstats_disconnect(libstats_session *s) {
    CHECK(s == (libstats_session *)&the_session);
    disconnected++;
    return 0;
}
int libstats_rtslib_async_iflsm_get_by_index(libstats_session *s, uint32_t pass, uint32_t *idx,
                                             uint8_t who, uint8_t req, int zero, uint32_t tag) {
    (void)s;
    (void)pass;
    (void)idx;
    (void)who;
    (void)req;
    (void)zero;
    (void)tag;
    return 5;
}
int libstats_rtslib_async_iflsm_get_by_index_subtype(libstats_session *s, uint32_t pass,
                                                     uint32_t *idx, uint8_t who, uint8_t req,
                                                     uint32_t tag, uint8_t subtype) {
    (void)pass;
    (void)who;
    (void)subtype;
    CHECK(s == (libstats_session *)&the_session);
    /* The tag must be non-zero, and sent_tag starts at zero, so a recorded tag can be told from
       none. */
    CHECK(*idx == 42 && req == 4 && tag != 0);
    sent_tag = tag;
    return 0;
}
int libstats_async_iflsetsm_get_by_index(libstats_session *s, uint32_t pass, uint32_t tag,
                                         uint32_t *idx, int zero, uint32_t pass2, uint8_t who,
                                         uint8_t req) {
    (void)s;
    (void)pass;
    (void)tag;
    (void)idx;
    (void)zero;
    (void)pass2;
    (void)who;
    (void)req;
    return 5;
}

/* ---- event library: timers are armed, never fired here ------------------ */

static int armings;
struct timespec evNowTime(void) {
    struct timespec t = {50, 0};
    return t;
}
struct timespec evConsTime(time_t sec, long nsec) {
    struct timespec t;
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}
struct timespec evAddTime(struct timespec a, struct timespec b) {
    struct timespec t;
    t.tv_sec = a.tv_sec + b.tv_sec;
    t.tv_nsec = a.tv_nsec + b.tv_nsec;
    return t;
}
int evSetTimer(evContext ctx, evTimerFunc fn, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id) {
    (void)ctx;
    (void)fn;
    (void)uap;
    (void)due;
    (void)inter;
    /* The address merely serves as a non-null timer token; main uses the same one for its event
       context. */
    id->opaque = &armings;
    armings++;
    return 0;
}

/* ---- the daemon ----------------------------------------------------------- */

static int stats_calls;
static int32_t host_stats_cb(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm,
                             rts_iflsm *reply) {
    (void)who;
    (void)req;
    (void)elm;
    /* The index must be the one requested, and the record must be present because main delivers
       one. */
    CHECK(*idx == 42 && reply != NULL);
    stats_calls++;
    return 0;
}

int main(void) {
    evContext ctx = {&armings};
    int oevs = 0;
    rts_iflsm *record = NULL;

    /* The cookie call and queue initialisation come first; the next checks expect them to have
       opened exactly one session and connected it once. */
    CHECK(stats_register_kernel_async_ifls_cookie(NULL) == 0);
    CHECK(stats_queue_init(ctx) == 0);
    CHECK(created == 1 && connected == 1);
    CHECK(sess_cfg == (libstats_session *)&the_session && async_stat_cookie == &the_handle);
    CHECK(session_cfg.sc_ev_ctx.opaque == ctx.opaque);
    CHECK(session_cfg.sc_status_cb == pfed_session_status_cb);
    CHECK(is_async_stats_supported() == 1);

    /* Allocated through the host's own allocator so that the element enters the live count. Main
       never frees it, so the final count reaches zero only if the library does. */
    asq_elm *elm = lmld_malloc(2, 0, 1, sizeof *elm, __FILE__, __LINE__);
    /* The address of oevs acts as the requester's identity: it is matched in the queue count and
       must come back non-null on resumption. */
    elm->oevs = &oevs;
    elm->stats_cb = host_stats_cb;
    elm->complete_fn = default_stats_complete_fn;
    elm->timeout_fn = default_timeout_cb_fn;
    CHECK(rtslib_async_stats(sess_cfg, NULL, 0, ctx, "ge-0/0/0.0", 7, 42, 3, 0x1, &record, elm,
                             0) == 0);
    /* Nothing is answered on the spot: record stays NULL, one timer is armed and, as the next
       check shows, one element waits in the queue. */
    CHECK(record == NULL && armings == 1);
    CHECK(asq_get_oevs_match_count(&oevs) == 1);

    /* The forwarding engine answers through the callback it was given. */
    libstats_ifl_ctx pctx;
    rts_iflsm reply;
    memset(&pctx, 0, sizeof pctx);
    memset(&reply, 0, sizeof reply);
    pctx.index = 42;
    /* Copies the tag into the leading bytes of elm, which is how the reply names the waiting
       element; without it the reply could not be tied to the request. */
    memcpy(pctx.elm, &sent_tag, sizeof sent_tag);
    reply.index = 42;
    reply.req_code = 4;
    reply.who = 3;
    /* Called through the saved configuration rather than by function name, so the check covers the
       callback the library really registered. The final 0 is the error id. */
    session_cfg.sc_ifl_cb(NULL, &pctx, &reply, 0);
    /* One reply must give exactly one statistics callback, one save and one resumption, and then
       leave the queue empty for this requester. */
    CHECK(stats_calls == 1 && saved == 1 && resumed == 1);
    CHECK(asq_get_oevs_match_count(&oevs) == 0);

    CHECK(stats_queue_close() == 0);
    CHECK(disconnected == 1);
    /* Meaningful only after the queue is closed, since until then the library may still hold
       blocks. */
    CHECK(live == 0);
    CHECK(traces > 0);

    printf("install host: %s\n", failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}

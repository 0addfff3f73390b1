/*
 * A daemon-like host of libtarvo.so.1: a plain C11 program that uses only the
 * public header and the exported names, and provides the whole platform the
 * library leaves undefined, as the SNMP daemon does: tracing and logging, the
 * host services, a small key tree (a sorted list), the routing-socket (kernel)
 * and forwarding-engine statistics libraries, and an event library on a
 * virtual clock.
 *
 * main() drives the library as a daemon would: it registers its kernel
 * handles, starts the library, runs requests of all three kinds and answers
 * them through the callbacks the library handed out, clears and moves queued
 * requests, lets one request expire, and shuts down. It checks only what a
 * host sees (results, calls made on it, trace lines, which request is
 * resumed and freed) and exits 0 only when every check held; each failed
 * check is printed.
 *
 * The program is built in-tree against the library target and, by the
 * install test, against an installed prefix through pkg-config and through
 * find_package(tarvo).
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libtarvo/async_stats.h>
#include <libtarvo/platform/trace.h>

/* ======================================================================== */
/* Checks                                                                     */
/* ======================================================================== */

static int failures;
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

/* A platform call the scenario never expects: reported as a failed check. */
static void unexpected(const char *call) {
    fprintf(stderr, "unexpected call: %s\n", call);
    failures++;
}

/* ======================================================================== */
/* Tracing and logging: every line kept, so the scenario can look for it      */
/* ======================================================================== */

enum { TRACE_LINES = 1024,
       TRACE_LINE_LEN = 320 };
#define TRACE_FLAG_REQUEST 4u
#define TRACE_FLAG_LIFECYCLE 7u

struct trace_file {
    char lines[TRACE_LINES][TRACE_LINE_LEN];
    int count;
};
static struct trace_file the_trace_file;
static int log_lines;

trace_file *ppt_get_trace_file(void) { return &the_trace_file; }

void daemon_trace(trace_file *tf, uint32_t flag, int zero, const char *fmt, ...) {
    CHECK(tf == &the_trace_file);
    CHECK(flag == TRACE_FLAG_REQUEST || flag == TRACE_FLAG_LIFECYCLE);
    CHECK(zero == 0);
    if (tf != &the_trace_file || tf->count >= TRACE_LINES) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tf->lines[tf->count++], TRACE_LINE_LEN, fmt, ap);
    va_end(ap);
}

/* Both flags are on, so the request traces are formatted too. */
int daemon_trace_flag_is_set(trace_file *tf, uint32_t flag) {
    CHECK(tf == &the_trace_file);
    return flag == TRACE_FLAG_REQUEST || flag == TRACE_FLAG_LIFECYCLE;
}

/* Nothing in the scenario goes wrong, so any system-log line is a failure. */
void logging(int priority, const char *fmt, ...) {
    fprintf(stderr, "unexpected log line (priority %d): %s\n", priority, fmt);
    log_lines++;
}
void logging_event(int priority, const char *tag, int zero, const char *fmt, ...) {
    (void)zero;
    fprintf(stderr, "unexpected log event (priority %d, %s): %s\n", priority, tag, fmt);
    log_lines++;
}

/* The number of trace lines, since line `from`, that equal the formatted text. */
static int traced_since(int from, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static int traced_since(int from, const char *fmt, ...) {
    char want[TRACE_LINE_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(want, sizeof want, fmt, ap);
    va_end(ap);
    int n = 0;
    for (int i = from; i < the_trace_file.count; i++)
        if (strcmp(the_trace_file.lines[i], want) == 0) n++;
    return n;
}
#define TRACED(...) traced_since(0, __VA_ARGS__)

/* ======================================================================== */
/* Host services: clock, statistics store, SNMP requests, allocator           */
/* ======================================================================== */

/* The SNMP requests the daemon suspends; the index is the request's id. */
enum request_id {
    REQ_IFL_A,
    REQ_IFL_B, /* two requesters of one logical interface */
    REQ_IFD_A,
    REQ_IFD_B, /* two requesters of one physical interface */
    REQ_IFL_C,
    REQ_SET_C, /* an interface set riding on a logical interface */
    REQ_SET_D, /* an interface set sent on its own */
    REQ_SYNC,  /* a synchronous fetch */
    REQ_CLR_A,
    REQ_CLR_B,
    REQ_CLR_C,  /* cleared while queued */
    REQ_CURSOR, /* the walk's current interface, kept after its reply */
    REQ_MOVE_A,
    REQ_MOVE_B, /* moved on to the next interface */
    REQ_NEXT,   /* the next interface's own request */
    REQ_EXPIRE, /* never answered */
    REQUESTS
};

/* What the daemon knows of one request: its callbacks, resumption and records. */
struct snmp_request {
    int resumed;     /* snmpEntry_continue_oev calls */
    int records;     /* element records made for it (its own and copies) */
    int frees;       /* element records of it returned to the allocator */
    int stats_calls; /* statistics callbacks, either kind */
    int with_reply;  /* ... of them with a reply record */
    uint8_t last_who;
    uint32_t last_idx;
    uint64_t last_octets;
};
static struct snmp_request requests[REQUESTS];

/* The daemon's element record: the library's element, then its own field. */
struct host_elm {
    asq_elm elm;
    int request; /* enum request_id */
};

static struct host_elm *as_host(asq_elm *elm) { return (struct host_elm *)elm; }
static int request_of(asq_elm *elm) {
    int r = as_host(elm)->request;
    CHECK(r >= 0 && r < REQUESTS);
    return r >= 0 && r < REQUESTS ? r : 0;
}

static snmp_timeval uptime = {1000, 0};
snmp_timeval min_wait_time = {0, 0};
snmp_timeval max_wait_time = {1, 0};
uint32_t null_ifl_idx = 0;

snmp_timeval snmp_system_time_up(void) { return uptime; }

/* Statistics recorded, by the SNMP ifIndex they were recorded for. */
enum { SAVES = 64 };
static struct {
    uint32_t kind;
    int32_t ifIndex;
} saves[SAVES];
static int save_count;

int snmp_save_stats(uint32_t kind, int32_t *ifIndex, snmp_timeval *start, snmp_timeval *now) {
    CHECK(ifIndex != NULL && start != NULL && now != NULL);
    if (ifIndex != NULL && save_count < SAVES) {
        saves[save_count].kind = kind;
        saves[save_count].ifIndex = *ifIndex;
        save_count++;
    }
    return 0;
}
static int saved(uint32_t kind, int32_t ifIndex) {
    int n = 0;
    for (int i = 0; i < save_count; i++) n += saves[i].kind == kind && saves[i].ifIndex == ifIndex;
    return n;
}

/* oevs is the suspended request; the element must be one of that request's. */
int snmpEntry_continue_oev(void *oevs, void *elm) {
    struct snmp_request *req = oevs;
    CHECK(req >= requests && req < requests + REQUESTS);
    CHECK(elm != NULL && &requests[request_of(elm)] == req);
    if (req >= requests && req < requests + REQUESTS) req->resumed++;
    return 0;
}

int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff) {
    diff->tv_sec = now->tv_sec - start->tv_sec;
    diff->tv_usec = now->tv_usec - start->tv_usec;
    if (diff->tv_usec < 0) {
        diff->tv_usec += 1000000;
        diff->tv_sec--;
    }
    return diff->tv_sec >= max_wait_time.tv_sec; /* report what took a second or more */
}

int is_full_iflstats_supported(void) { return 1; }

/* The allocator keeps its live blocks, so a double or foreign free is seen;
 * an element block is counted against the request it belongs to. */
enum { BLOCKS = 64 };
static struct {
    void *block;
    size_t size;
} live[BLOCKS];
static int live_count;
static struct {
    int kind, zero, one;
    size_t size;
    int has_origin;
} last_alloc;
static int allocs;

void *lmld_malloc(int kind, int zero, int one, size_t size, const char *file, int line) {
    last_alloc.kind = kind;
    last_alloc.zero = zero;
    last_alloc.one = one;
    last_alloc.size = size;
    last_alloc.has_origin = file != NULL && file[0] != '\0' && line > 0;
    allocs++;
    if (live_count == BLOCKS) return NULL;
    void *block = calloc(1, size);
    if (block != NULL) {
        live[live_count].block = block;
        live[live_count].size = size;
        live_count++;
    }
    return block;
}

void lmld_free(void *block, int how) {
    CHECK(how == 1);
    for (int i = 0; i < live_count; i++) {
        if (live[i].block != block) continue;
        if (live[i].size == sizeof(struct host_elm)) requests[request_of(block)].frees++;
        live[i] = live[--live_count];
        free(block);
        return;
    }
    unexpected("lmld_free of a block that is not live");
}

/* A new element for request r, filled as the daemon fills it. */
static asq_elm *new_element(int r) {
    struct host_elm *h = lmld_malloc(2, 0, 1, sizeof *h, __FILE__, __LINE__);
    if (h == NULL) abort();
    h->request = r;
    requests[r].records++;
    return &h->elm;
}

/* ======================================================================== */
/* Key tree: a sorted list linked through the node's first field              */
/* ======================================================================== */

static const unsigned char *key_of(const patroot *root, const patnode *n) {
    return (const unsigned char *)(n + 1) + root->pr_key_offset;
}
static patnode *head(const patroot *root) { return (patnode *)root->pr_top; }

/* Whether a and b agree in their first bits bits (at most the whole key). */
static int prefix_equal(const patroot *root, const unsigned char *a, const unsigned char *b,
                        unsigned bits) {
    if (bits > 8u * root->pr_key_bytes) bits = 8u * root->pr_key_bytes;
    unsigned whole = bits / 8, rest = bits % 8;
    if (memcmp(a, b, whole) != 0) return 0;
    if (rest == 0) return 1;
    unsigned char mask = (unsigned char)(0xffu << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

/* The first node whose key is greater than key. */
static patnode *first_after(const patroot *root, const unsigned char *key) {
    patnode *n = head(root);
    while (n != NULL && memcmp(key_of(root, n), key, root->pr_key_bytes) <= 0) n = n->pn_leaf_parent;
    return n;
}

patroot *patricia_root_init(patroot *root, int flags, uint16_t key_bytes, uint8_t key_offset) {
    (void)flags;
    if (root == NULL || key_bytes == 0 || key_bytes > 256) return NULL;
    memset(root, 0, sizeof *root);
    root->pr_key_bytes = key_bytes;
    root->pr_key_offset = key_offset;
    return root;
}

int patricia_add(patroot *root, patnode *node) {
    if (root == NULL || node == NULL) return 0;
    patnode **at = (patnode **)&root->pr_top;
    while (*at != NULL) {
        int c = memcmp(key_of(root, *at), key_of(root, node), root->pr_key_bytes);
        if (c == 0) return 0;
        if (c > 0) break;
        at = &(*at)->pn_leaf_parent;
    }
    node->pn_leaf_parent = *at;
    *at = node;
    return 1;
}

int patricia_delete(patroot *root, patnode *node) {
    if (root == NULL || node == NULL) return 0;
    for (patnode **at = (patnode **)&root->pr_top; *at != NULL; at = &(*at)->pn_leaf_parent) {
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
    return node == NULL ? head(root) : first_after(root, key_of(root, node));
}

patnode *patricia_subtree_match(patroot *root, uint16_t prefix_len, const void *key) {
    for (patnode *n = head(root); n != NULL; n = n->pn_leaf_parent)
        if (prefix_equal(root, key_of(root, n), key, prefix_len)) return n;
    return NULL;
}

patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_len) {
    patnode *n = first_after(root, key_of(root, node));
    return n != NULL && prefix_equal(root, key_of(root, n), key_of(root, node), prefix_len) ? n
                                                                                            : NULL;
}

/* ======================================================================== */
/* Routing-socket library: the kernel                                         */
/* ======================================================================== */

#define RTSLIB_OPEN_KIND 7
#define REQ_CODE 4

/* A kernel handle: the record the library sees, its registration words and
 * the reply handlers registered on it. */
struct kernel_handle {
    rtslib_handle h;
    rtslib_reg_words words;
    rtslib_iflsm_reply_fn ifl_fn;
    rtslib_ifdsm_reply_fn ifd_fn;
    int registrations;
};
enum { KH_IFL,
       KH_IFD,
       KH_OPENED,
       KERNEL_HANDLES };
static struct kernel_handle kernel_handles[KERNEL_HANDLES];
static int opens;

/* The kernel handle behind h; null (a failed check) for a handle it never gave. */
static struct kernel_handle *kernel_handle(rtslib_handle *h) {
    for (int i = 0; i < KERNEL_HANDLES; i++)
        if (h == &kernel_handles[i].h) return &kernel_handles[i];
    unexpected("a routing-socket call on an unknown handle");
    return NULL;
}

static void kernel_handles_init(void) {
    for (int i = 0; i < KERNEL_HANDLES; i++) {
        kernel_handles[i].h.rh_priv = &kernel_handles[i];
        kernel_handles[i].h.rh_reg = &kernel_handles[i].words;
    }
    /* The logical-interface handle already delivers its replies. */
    kernel_handles[KH_IFL].words.ifl_async_registered = 1;
}

rtslib_handle *rtslib_open(int kind) {
    CHECK(kind == RTSLIB_OPEN_KIND);
    opens++;
    return &kernel_handles[KH_OPENED].h;
}

int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_iflsm_reply_fn fn) {
    struct kernel_handle *kh = kernel_handle(h);
    if (kh == NULL || zero != 0 || fn == NULL) return EINVAL;
    kh->ifl_fn = fn;
    kh->words.ifl_async_registered = 1;
    kh->registrations++;
    return 0;
}

int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_ifdsm_reply_fn fn) {
    struct kernel_handle *kh = kernel_handle(h);
    if (kh == NULL || zero != 0 || fn == NULL) return EINVAL;
    kh->ifd_fn = fn;
    kh->words.ifd_async_registered = 1;
    kh->registrations++;
    return 0;
}

static int sync_fetches;

/* The record stored through out belongs to the caller (freed with free()). */
int __rtslib_iflsm_get_by_index(rtslib_handle *h, uint32_t *idx, uint8_t who, uint8_t req,
                                rts_iflsm **out) {
    if (kernel_handle(h) == NULL || idx == NULL || out == NULL) return EINVAL;
    CHECK(req == REQ_CODE);
    rts_iflsm *rec = calloc(1, sizeof *rec);
    if (rec == NULL) return ENOMEM;
    rec->index = *idx;
    rec->who = who;
    rec->req_code = req;
    rec->in_octets = 5000;
    *out = rec;
    sync_fetches++;
    return 0;
}

int rtslib_ifdsm_get_by_index(rtslib_handle *h, uint32_t idx, uint8_t who, uint8_t req,
                              rts_ifdsm **out) {
    (void)h, (void)idx, (void)who, (void)req, (void)out;
    unexpected("rtslib_ifdsm_get_by_index");
    return EINVAL;
}

int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *name,
                                           uint8_t who, uint8_t req, uint32_t elm_tag) {
    (void)h, (void)idx, (void)name, (void)who, (void)req, (void)elm_tag;
    unexpected("async_rtslib_iflsm_get_by_index_kernel"); /* the forwarding engine serves them */
    return EINVAL;
}

/* Kernel requests sent, answered later by kernel_answer_ifd. */
enum { SENT = 32 };
struct sent_request {
    uint32_t idx;
    uint8_t who;
    uint32_t tag;
};
static struct sent_request kernel_sent[SENT];
static int kernel_sent_count;
static rts_ifdsm *message_in_flight;
static int messages_delivered, messages_freed;

int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t pass, uint32_t idx,
                                           const char *name, uint8_t who, uint8_t req,
                                           uint32_t elm_tag) {
    (void)pass;
    struct kernel_handle *kh = kernel_handle(h);
    if (kh == NULL || kh->ifd_fn == NULL || name == NULL || req != REQ_CODE || elm_tag == 0 ||
        kernel_sent_count == SENT)
        return EINVAL;
    kernel_sent[kernel_sent_count].idx = idx;
    kernel_sent[kernel_sent_count].who = who;
    kernel_sent[kernel_sent_count].tag = elm_tag;
    kernel_sent_count++;
    return 0;
}

/* A reply message may be freed once, on the handle it arrived on. */
void rtslib_msg_free(rtslib_handle *h, void *msg) {
    if (h != &kernel_handles[KH_IFD].h || msg == NULL || msg != message_in_flight) {
        unexpected("rtslib_msg_free of a message not delivered on that handle");
        return;
    }
    free(msg);
    message_in_flight = NULL;
    messages_freed++;
}

/* The kernel answers request r through the handler registered on its handle. */
static void kernel_answer_ifd(const struct sent_request *r, uint64_t octets) {
    struct kernel_handle *kh = &kernel_handles[KH_IFD];
    rts_ifdsm *msg = calloc(1, sizeof *msg);
    if (msg == NULL || kh->ifd_fn == NULL) abort();
    msg->index = (uint16_t)r->idx;
    msg->who = r->who;
    msg->req_code = REQ_CODE;
    msg->in_octets = octets;
    msg->elm = r->tag;
    message_in_flight = msg;
    messages_delivered++;
    kh->ifd_fn(&kh->h, NULL, msg);
}

/* ======================================================================== */
/* Forwarding-engine statistics library                                       */
/* ======================================================================== */

struct libstats_session {
    libstats_session_cfg cfg; /* what the session keeps of its configuration */
    int created, connected, disconnected;
};
static struct libstats_session the_session;

enum { FE_IFL,
       FE_IFLSET };
struct fe_request {
    int kind;
    struct sent_request r;
};
static struct fe_request fe_sent[SENT];
static int fe_sent_count;

libstats_session *libstats_create(libstats_session_cfg *cfg) {
    CHECK(cfg != NULL);
    if (cfg == NULL || cfg->sc_ifl_cb == NULL || cfg->sc_iflset_cb == NULL) return NULL;
    the_session.cfg = *cfg;
    the_session.created++;
    return &the_session;
}

int libstats_connect(libstats_session *s) {
    if (s != &the_session || !s->created) return EINVAL;
    s->connected++;
    return 0;
}

int libstats_disconnect(libstats_session *s) {
    if (s != &the_session || !s->connected) return EINVAL;
    s->disconnected++;
    return 0;
}

int libstats_rtslib_async_iflsm_get_by_index(libstats_session *s, uint32_t pass, uint32_t *idx,
                                             uint8_t who, uint8_t req, int zero, uint32_t tag) {
    (void)s, (void)pass, (void)idx, (void)who, (void)req, (void)zero, (void)tag;
    unexpected("libstats_rtslib_async_iflsm_get_by_index");
    return EINVAL;
}

static int fe_send(libstats_session *s, int kind, const uint32_t *idx, uint8_t who,
                   uint8_t req, uint32_t tag) {
    if (s != &the_session || !s->connected || idx == NULL || req != REQ_CODE || tag == 0 ||
        fe_sent_count == SENT)
        return EINVAL;
    fe_sent[fe_sent_count].kind = kind;
    fe_sent[fe_sent_count].r.idx = *idx;
    fe_sent[fe_sent_count].r.who = who;
    fe_sent[fe_sent_count].r.tag = tag;
    fe_sent_count++;
    return 0;
}

int libstats_rtslib_async_iflsm_get_by_index_subtype(libstats_session *s, uint32_t pass,
                                                     uint32_t *idx, uint8_t who, uint8_t req,
                                                     uint32_t tag, uint8_t subtype) {
    (void)pass, (void)subtype;
    return fe_send(s, FE_IFL, idx, who, req, tag);
}

int libstats_async_iflsetsm_get_by_index(libstats_session *s, uint32_t pass, uint32_t tag,
                                         uint32_t *idx, int zero, uint32_t pass2, uint8_t who,
                                         uint8_t req) {
    (void)pass, (void)pass2;
    if (zero != 0) return EINVAL;
    return fe_send(s, FE_IFLSET, idx, who, req, tag);
}

/* The number of forwarding-engine requests of kind for idx. */
static int fe_sent_for(int kind, uint32_t idx) {
    int n = 0;
    for (int i = 0; i < fe_sent_count; i++) n += fe_sent[i].kind == kind && fe_sent[i].r.idx == idx;
    return n;
}
/* The latest forwarding-engine request of kind for idx. */
static const struct fe_request *fe_last(int kind, uint32_t idx) {
    for (int i = fe_sent_count - 1; i >= 0; i--)
        if (fe_sent[i].kind == kind && fe_sent[i].r.idx == idx) return &fe_sent[i];
    fprintf(stderr, "no forwarding-engine request of kind %d for %u\n", kind, (unsigned)idx);
    failures++;
    return NULL;
}

/* The forwarding engine answers a request through the reply callback of the
 * session's configuration, with the request's tag in the context. */
static void fe_answer(const struct fe_request *q, uint64_t octets) {
    if (q == NULL) return;
    rts_iflsm reply;
    memset(&reply, 0, sizeof reply);
    reply.index = q->r.idx;
    reply.who = q->r.who;
    reply.req_code = REQ_CODE;
    reply.in_octets = octets;
    reply.elm = q->r.tag;
    if (q->kind == FE_IFL) {
        libstats_ifl_ctx ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.index = q->r.idx;
        memcpy(ctx.elm, &q->r.tag, sizeof ctx.elm);
        the_session.cfg.sc_ifl_cb(NULL, &ctx, &reply, 0);
    } else {
        libstats_iflset_ctx ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.index = q->r.idx;
        memcpy(ctx.elm, &q->r.tag, sizeof ctx.elm);
        the_session.cfg.sc_iflset_cb(NULL, &ctx, &reply, 0);
    }
}

/* ======================================================================== */
/* Event library: one-shot timers on a virtual clock                          */
/* ======================================================================== */

static struct {
    int running;
} the_loop;
static const evContext loop_ctx = {&the_loop};
static struct timespec ev_now = {500, 0};

enum { TIMERS = 8 };
static struct {
    int armed;
    evTimerFunc fn;
    void *uap;
    struct timespec due;
} timers[TIMERS];
static int armings;
static struct timespec last_due;

struct timespec evNowTime(void) {
    return ev_now;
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
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec++;
    }
    return t;
}

/* Refuses another context than the daemon's loop, as the real library does. */
int evSetTimer(evContext ctx, evTimerFunc fn, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id) {
    CHECK(inter.tv_sec == 0 && inter.tv_nsec == 0);
    if (ctx.opaque != &the_loop || fn == NULL) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < TIMERS; i++) {
        if (timers[i].armed) continue;
        timers[i].armed = 1;
        timers[i].fn = fn;
        timers[i].uap = uap;
        timers[i].due = due;
        if (id != NULL) id->opaque = &timers[i];
        armings++;
        last_due = due;
        return 0;
    }
    errno = ENOMEM;
    return -1;
}

static int timers_armed(void) {
    int n = 0;
    for (int i = 0; i < TIMERS; i++) n += timers[i].armed;
    return n;
}

/* Runs the loop for seconds of virtual time, a second at a time: both clocks
 * advance, and each timer that falls due is called once. */
static void run_loop_for(int seconds) {
    for (int s = 0; s < seconds; s++) {
        ev_now.tv_sec++;
        uptime.tv_sec++;
        for (int i = 0; i < TIMERS; i++) {
            if (!timers[i].armed || timers[i].due.tv_sec > ev_now.tv_sec) continue;
            timers[i].armed = 0;
            timers[i].fn(loop_ctx, timers[i].uap, timers[i].due, evConsTime(0, 0));
        }
    }
}

/* ======================================================================== */
/* The daemon's own callbacks                                                 */
/* ======================================================================== */

static void note_stats(asq_elm *elm, uint32_t idx, uint8_t who, uint8_t req, uint64_t octets,
                       int with_reply) {
    CHECK(req == REQ_CODE);
    struct snmp_request *q = &requests[request_of(elm)];
    q->stats_calls++;
    q->with_reply += with_reply;
    q->last_who = who;
    q->last_idx = idx;
    q->last_octets = octets;
}

static int32_t host_stats_cb(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm,
                             rts_iflsm *reply) {
    note_stats(elm, *idx, who, req, reply != NULL ? reply->in_octets : 0, reply != NULL);
    return 0;
}

static int32_t host_ifd_stats_cb(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm,
                                 rts_ifdsm *reply) {
    note_stats(elm, idx, who, req, reply != NULL ? reply->in_octets : 0, reply != NULL);
    return 0;
}

/* Validation: an element is current while it belongs to a known request. */
static int32_t host_validate(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm,
                             rts_iflsm *reply) {
    (void)idx, (void)who, (void)req, (void)reply;
    int r = as_host(elm)->request;
    return r >= 0 && r < REQUESTS;
}
static int32_t host_validate_ifd(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm,
                                 rts_ifdsm *reply) {
    (void)reply;
    return host_validate(&idx, who, req, elm, NULL);
}

/* Completion of the walk's current interface: its request is resumed, and the
 * daemon keeps the record as the walk's cursor (it frees it itself). */
static int32_t keep_cursor_complete_fn(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm,
                                       rts_iflsm *reply) {
    (void)idx, (void)who, (void)req, (void)reply;
    snmpEntry_continue_oev(elm->oevs, elm);
    return 0;
}

/* The update function of a move: the copy is the moved request's new record. */
static int updates;
static asq_elm *update_cur, *update_new;
static int32_t next_ifIndex_seen;
static int host_update(asq_elm *cur, asq_elm *moved, asq_elm *new_req) {
    CHECK(cur == update_cur && new_req == update_new);
    requests[request_of(moved)].records++;
    next_ifIndex_seen = moved->ifIndex;
    updates++;
    return 0;
}

/* Match and action of the queue walk: count what is still queued. */
static int match_any(asq_elm *elm, asq_elm *ref) {
    (void)elm, (void)ref;
    return 1;
}
static int count_action(asq_elm *elm, void *arg) {
    (void)elm;
    return ++*(int *)arg;
}

/* A request's element with the daemon's callbacks and default completion. */
static asq_elm *request_element(int r) {
    asq_elm *elm = new_element(r);
    elm->oevs = &requests[r];
    elm->entry = &requests[r];
    elm->stats_cb = host_stats_cb;
    elm->complete_fn = default_stats_complete_fn;
    elm->ifd_stats_cb = host_ifd_stats_cb;
    elm->ifd_complete_fn = default_ifd_stats_complete_fn;
    elm->timeout_fn = default_timeout_cb_fn;
    return elm;
}

#define WHO_ASYNC 3
#define WHO_SYNC 1
#define FLAGS 0x1u

/* What a request's record-out word holds before the call: it must be cleared. */
static rts_iflsm not_cleared;
static rts_ifdsm not_cleared_ifd;

static int32_t ask_ifl(int r, const char *name, int32_t ifIndex, uint32_t idx, int32_t who) {
    rts_iflsm *rec = &not_cleared;
    int32_t rc = rtslib_async_stats(sess_cfg, &kernel_handles[KH_IFL].h, 0, loop_ctx, name,
                                    ifIndex, idx, who, FLAGS, &rec, request_element(r), 0);
    CHECK(rec == NULL);
    return rc;
}

static int32_t ask_ifd(int r, const char *name, int32_t ifIndex, uint32_t idx) {
    rts_ifdsm *rec = &not_cleared_ifd;
    int32_t rc = rtslib_async_ifd_stats(0, 0, &kernel_handles[KH_IFD].h, 0, loop_ctx, name,
                                        ifIndex, idx, WHO_ASYNC, FLAGS, &rec, request_element(r));
    CHECK(rec == NULL);
    return rc;
}

static int32_t ask_iflset(int r, int32_t ifIndex, uint32_t idx) {
    rts_iflsm *rec = &not_cleared;
    int32_t rc = rtslib_async_iflset_stats(sess_cfg, 0, 0, loop_ctx, 0, ifIndex, idx, WHO_ASYNC,
                                           FLAGS, &rec, request_element(r));
    CHECK(rec == NULL);
    return rc;
}

static int queued(int r) { return asq_get_oevs_match_count(&requests[r]); }

/* Request r is finished: resumed once, and every record of it freed once. */
static int finished(int r) {
    return requests[r].resumed == 1 && requests[r].records > 0 &&
           requests[r].frees == requests[r].records && queued(r) == 0;
}

/* ======================================================================== */
/* The scenario                                                               */
/* ======================================================================== */

int main(void) {
    kernel_handles_init();

    /* 1. Register the kernel handles: the logical-interface one already
     *    delivers its replies, the physical-interface one is registered. */
    CHECK(stats_register_kernel_async_ifls_cookie(&kernel_handles[KH_IFL].h) == 0);
    CHECK(kernel_handles[KH_IFL].registrations == 0);
    CHECK(stats_register_kernel_async_ifds_cookie(&kernel_handles[KH_IFD].h) == 0);
    CHECK(kernel_handles[KH_IFD].registrations == 1);
    CHECK(kernel_handles[KH_IFD].ifd_fn == async_ifds_kernel_cb);
    CHECK(stats_get_kernel_async_ifls_cookie() == &kernel_handles[KH_IFL].h);
    CHECK(stats_get_kernel_async_ifds_cookie() == &kernel_handles[KH_IFD].h);
    CHECK(TRACED("rtslib_async_ifl_stat_cookie: %p\n", (void *)&kernel_handles[KH_IFL].h) == 1);
    CHECK(TRACED("rtslib_async_ifd_stat_cookie: %p\n", (void *)&kernel_handles[KH_IFD].h) == 1);
    validate_cb_fn = host_validate;
    validate_ifds_cb_fn = host_validate_ifd;

    /* 2. Start the library: a forwarding-engine session serving full
     *    statistics, created from the daemon's context and the callbacks. */
    CHECK(stats_queue_init(loop_ctx) == 0);
    CHECK(the_session.created == 1 && the_session.connected == 1 && opens == 1);
    CHECK(the_session.cfg.sc_ev_ctx.opaque == loop_ctx.opaque);
    CHECK(the_session.cfg.sc_status_cb == pfed_session_status_cb);
    CHECK(the_session.cfg.sc_ifl_cb == libwsnmp_stats_async_cb);
    CHECK(the_session.cfg.sc_iflset_cb == libwsnmp_stats_async_iflset_cb);
    CHECK(sess_cfg == &the_session && async_stat_cookie == &kernel_handles[KH_OPENED].h);
    CHECK(is_async_stats_supported() == 1);
    CHECK(TRACED("libstats session create: PASSED\n") == 1);
    CHECK(TRACED("rtslib_open succeeded for async_stat_cookie") == 1);
    CHECK(TRACED("libstats connect: PASSED\n") == 1);
    the_session.cfg.sc_status_cb(&the_session, LIBSTATS_STATUS_CONNECTED);
    CHECK(TRACED("Connected to PFED\n") == 1);

    /* 3. Logical interface 42: two requesters, one fetch from the forwarding
     *    engine; its reply serves both, the statistics callback runs once. */
    CHECK(ask_ifl(REQ_IFL_A, "ge-0/0/0.0", 501, 42, WHO_ASYNC) == 0);
    CHECK(ask_ifl(REQ_IFL_B, "ge-0/0/0.0", 501, 42, WHO_ASYNC) == 0);
    CHECK(fe_sent_for(FE_IFL, 42) == 1);
    CHECK(queued(REQ_IFL_A) == 1 && queued(REQ_IFL_B) == 1);
    CHECK(armings == 1 && last_due.tv_sec == ev_now.tv_sec + 10 && async_timer_active == 1);
    fe_answer(fe_last(FE_IFL, 42), 1000);
    CHECK(requests[REQ_IFL_A].stats_calls == 1 && requests[REQ_IFL_A].with_reply == 1);
    CHECK(requests[REQ_IFL_A].last_octets == 1000 && requests[REQ_IFL_A].last_idx == 42);
    CHECK(requests[REQ_IFL_B].stats_calls == 0);
    CHECK(saved(3, 501) == 1);
    CHECK(finished(REQ_IFL_A) && finished(REQ_IFL_B));
    CHECK(TRACED("END Callback ITERATION") == 1);

    /* 4. Physical interface 7: two requesters, one kernel request; the reply
     *    comes through the handler the registration was given and its message
     *    is freed once. */
    CHECK(ask_ifd(REQ_IFD_A, "ge-0/0/0", 101, 7) == 0);
    CHECK(ask_ifd(REQ_IFD_B, "ge-0/0/0", 101, 7) == 0);
    CHECK(kernel_sent_count == 1 && kernel_sent[0].idx == 7 && kernel_sent[0].who == WHO_ASYNC);
    CHECK(queued(REQ_IFD_A) == 1 && queued(REQ_IFD_B) == 1);
    if (kernel_sent_count > 0) kernel_answer_ifd(&kernel_sent[0], 2000);
    CHECK(messages_delivered == 1 && messages_freed == 1);
    CHECK(requests[REQ_IFD_A].stats_calls == 1 && requests[REQ_IFD_A].last_octets == 2000);
    CHECK(requests[REQ_IFD_A].last_idx == 7 && requests[REQ_IFD_B].stats_calls == 0);
    CHECK(saved(1, 101) == 1);
    CHECK(finished(REQ_IFD_A) && finished(REQ_IFD_B));

    /* 5. Interface sets: one rides on logical interface 43 and is served by
     *    its reply; another is sent on its own and answered through the
     *    interface-set callback, which sees who 2 and the set's index. */
    CHECK(ask_ifl(REQ_IFL_C, "ae1.0", 502, 43, WHO_ASYNC) == 0);
    CHECK(ask_iflset(REQ_SET_C, 601, 43) == 0);
    CHECK(fe_sent_for(FE_IFL, 43) == 1 && fe_sent_for(FE_IFLSET, 43) == 0);
    CHECK(ask_iflset(REQ_SET_D, 602, 44) == 0);
    CHECK(fe_sent_for(FE_IFLSET, 44) == 1);
    fe_answer(fe_last(FE_IFL, 43), 3000);
    CHECK(requests[REQ_IFL_C].stats_calls == 1 && requests[REQ_IFL_C].last_octets == 3000);
    CHECK(saved(4, 502) == 1); /* an "ae" name is kind 4 */
    CHECK(finished(REQ_IFL_C) && finished(REQ_SET_C));
    fe_answer(fe_last(FE_IFLSET, 44), 4000);
    CHECK(requests[REQ_SET_D].stats_calls == 1 && requests[REQ_SET_D].last_octets == 4000);
    CHECK(requests[REQ_SET_D].last_who == 2 && requests[REQ_SET_D].last_idx == 44);
    CHECK(finished(REQ_SET_D));

    /* 6. A synchronous fetch (who 1): the kernel answers at once, nothing is
     *    sent or queued, and element and record stay with the daemon. */
    {
        int fe_before = fe_sent_count;
        rts_iflsm *rec = NULL;
        asq_elm *elm = request_element(REQ_SYNC);
        CHECK(rtslib_async_stats(sess_cfg, &kernel_handles[KH_IFL].h, 0, loop_ctx, "ge-0/0/2.0",
                                 503, 45, WHO_SYNC, FLAGS, &rec, elm, 0) == 0);
        CHECK(sync_fetches == 1 && fe_sent_count == fe_before);
        CHECK(rec != NULL && rec->index == 45);
        CHECK(requests[REQ_SYNC].stats_calls == 1 && requests[REQ_SYNC].with_reply == 1);
        CHECK(requests[REQ_SYNC].last_octets == 5000 && saved(3, 503) == 1);
        CHECK(queued(REQ_SYNC) == 0 && requests[REQ_SYNC].resumed == 0);
        CHECK(requests[REQ_SYNC].frees == 0);
        lmld_free(elm, 1);
        free(rec);
        requests[REQ_SYNC].resumed++; /* never suspended: the daemon answers it at once */
    }

    /* 7. Clear the queue: two requesters of logical interface 46 and one of
     *    physical interface 8 are retired through their timeout functions; a
     *    late reply then finds nothing to serve. */
    {
        CHECK(ask_ifl(REQ_CLR_A, "ge-0/0/3.0", 504, 46, WHO_ASYNC) == 0);
        CHECK(ask_ifl(REQ_CLR_B, "ge-0/0/3.0", 504, 46, WHO_ASYNC) == 0);
        CHECK(ask_ifd(REQ_CLR_C, "ge-0/0/3", 102, 8) == 0);
        int mark = the_trace_file.count;
        async_stat_clear_pending_requests(loop_ctx);
        CHECK(finished(REQ_CLR_A) && finished(REQ_CLR_B) && finished(REQ_CLR_C));
        CHECK(requests[REQ_CLR_A].stats_calls == 1 && requests[REQ_CLR_A].with_reply == 0);
        CHECK(requests[REQ_CLR_A].last_who == 2 && requests[REQ_CLR_C].last_who == 0);
        CHECK(saved(3, 504) == 0 && saved(1, 102) == 0);
        CHECK(traced_since(mark, "%s: Orignal Asq_Count: %d after cleanup Asq_Count: %d",
                           "async_stat_clear_pending_requests", 3, 0) == 1);
        int left = 0;
        CHECK(for_matching_asq_elements_do(NULL, 0, match_any, count_action, &left) == 0);
        CHECK(left == 0);
        fe_answer(fe_last(FE_IFL, 46), 6000);
        CHECK(requests[REQ_CLR_A].resumed == 1 && requests[REQ_CLR_A].stats_calls == 1);
    }

    /* 8. Move queued requests on: the walk's cursor on logical interface 47
     *    was served; two later requesters of 47 are moved to interface 48,
     *    whose own request is outstanding, as copies that its reply serves. */
    {
        asq_elm *cursor = request_element(REQ_CURSOR);
        cursor->complete_fn = keep_cursor_complete_fn;
        rts_iflsm *rec = NULL;
        CHECK(rtslib_async_stats(sess_cfg, &kernel_handles[KH_IFL].h, 0, loop_ctx, "ge-0/0/4.0",
                                 505, 47, WHO_ASYNC, FLAGS, &rec, cursor, 0) == 0);
        fe_answer(fe_last(FE_IFL, 47), 7000);
        CHECK(requests[REQ_CURSOR].resumed == 1 && queued(REQ_CURSOR) == 0);

        CHECK(ask_ifl(REQ_MOVE_A, "ge-0/0/4.0", 505, 47, WHO_ASYNC) == 0);
        CHECK(ask_ifl(REQ_MOVE_B, "ge-0/0/4.0", 505, 47, WHO_ASYNC) == 0);
        asq_elm *next = request_element(REQ_NEXT);
        CHECK(rtslib_async_stats(sess_cfg, &kernel_handles[KH_IFL].h, 0, loop_ctx, "ge-0/0/5.0",
                                 506, 48, WHO_ASYNC, FLAGS, &rec, next, 0) == 0);
        CHECK(fe_sent_for(FE_IFL, 48) == 1);

        int allocs_before = allocs;
        update_cur = cursor;
        update_new = next;
        async_stats_pending_queue_update(cursor, next, sizeof(struct host_elm), 506, 48, 0, 1,
                                         host_update);
        CHECK(allocs == allocs_before + 2 && updates == 2 && next_ifIndex_seen == 506);
        CHECK(last_alloc.kind == 2 && last_alloc.zero == 0 && last_alloc.one == 1);
        CHECK(last_alloc.size == sizeof(struct host_elm) && last_alloc.has_origin);
        CHECK(requests[REQ_MOVE_A].frees == 1 && requests[REQ_MOVE_B].frees == 1);
        CHECK(queued(REQ_MOVE_A) == 1 && queued(REQ_MOVE_B) == 1);
        CHECK(requests[REQ_MOVE_A].resumed == 0 && requests[REQ_MOVE_B].resumed == 0);

        fe_answer(fe_last(FE_IFL, 48), 8000);
        CHECK(requests[REQ_NEXT].stats_calls == 1 && requests[REQ_NEXT].last_octets == 8000);
        CHECK(saved(3, 506) == 1);
        CHECK(finished(REQ_NEXT) && finished(REQ_MOVE_A) && finished(REQ_MOVE_B));
        CHECK(requests[REQ_MOVE_A].records == 2 && requests[REQ_MOVE_B].records == 2);
        lmld_free(cursor, 1);
        CHECK(finished(REQ_CURSOR));
    }

    /* 9. Expiry: a request that is never answered is retired by the sweep
     *    timer armed in step 3, through default_timeout_cb_fn. */
    {
        CHECK(ask_ifl(REQ_EXPIRE, "ge-0/0/6.0", 507, 49, WHO_ASYNC) == 0);
        CHECK(armings == 1 && timers_armed() == 1 && async_timer_active == 1);
        run_loop_for(9);
        CHECK(queued(REQ_EXPIRE) == 1 && requests[REQ_EXPIRE].resumed == 0);
        int mark = the_trace_file.count;
        run_loop_for(1);
        CHECK(traced_since(mark, "%s: start asq_count: %d", "async_stat_timer_handler", 1) == 1);
        CHECK(traced_since(mark, "%s: after timer processing asq_count: %d",
                           "async_stat_timer_handler", 0) == 1);
        CHECK(finished(REQ_EXPIRE));
        CHECK(saved(3, 507) == 1); /* it was dispatched */
        CHECK(requests[REQ_EXPIRE].stats_calls == 1 && requests[REQ_EXPIRE].with_reply == 0);
        CHECK(requests[REQ_EXPIRE].last_who == 2);
        CHECK(async_timer_active == 0 && timers_armed() == 0 && armings == 1);
        run_loop_for(10);
        CHECK(armings == 1);
    }

    /* 10. Shut down; every request was resumed once and every record freed. */
    CHECK(stats_queue_close() == 0);
    CHECK(the_session.disconnected == 1);
    CHECK(TRACED("libstats disconnect: PASSED\n") == 1);
    for (int r = 0; r < REQUESTS; r++) {
        if (!finished(r)) {
            fprintf(stderr, "request %d: resumed %d, records %d, freed %d, queued %d\n", r,
                    requests[r].resumed, requests[r].records, requests[r].frees, queued(r));
            failures++;
        }
    }
    CHECK(live_count == 0);
    CHECK(messages_delivered == messages_freed);
    CHECK(log_lines == 0);
    CHECK(the_trace_file.count < TRACE_LINES);

    if (getenv("C_HOST_TRACES") != NULL) /* the library's trace lines, for a reader */
        for (int i = 0; i < the_trace_file.count; i++) printf("%s\n", the_trace_file.lines[i]);
    printf("c_host: %s (%d failed checks)\n", failures == 0 ? "passed" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}

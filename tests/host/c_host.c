/*
 * A C host of libtarvo.so.1: a plain C11 program that links the shared
 * library, provides the platform itself (as the daemon does) and drives
 * requests to the forwarding engine, their replies (through the kernel and
 * the forwarding-engine intakes), and one request that expires. It checks
 * only what a host sees: results, calls made on it, and that each element is
 * freed once.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "async_stats.h"
#include "platform/trace.h"

static int failures;
#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                   \
        }                                                                 \
    } while (0)

/* ---- tracing and logging: counted, the last line kept ------------------ */

static char last_trace[512];
static int traces;
struct trace_file {
    int unused;
};
static struct trace_file the_trace_file;

trace_file *ppt_get_trace_file(void) { return &the_trace_file; }

void daemon_trace(trace_file *tf, uint32_t flag, int zero, const char *fmt, ...) {
    va_list ap;
    (void)tf;
    (void)flag;
    (void)zero;
    va_start(ap, fmt);
    vsnprintf(last_trace, sizeof last_trace, fmt, ap);
    va_end(ap);
    traces++;
}

int daemon_trace_flag_is_set(trace_file *tf, uint32_t flag) {
    (void)tf;
    return flag == 4;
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

static snmp_timeval uptime = {100, 0};
static int saved, resumed, frees, live;
snmp_timeval min_wait_time = {0, 0};
snmp_timeval max_wait_time = {1, 0};
uint32_t null_ifl_idx = 0;

snmp_timeval snmp_system_time_up(void) { return uptime; }
int snmp_save_stats(uint32_t kind, int32_t *ifIndex, snmp_timeval *start, snmp_timeval *now) {
    (void)kind;
    (void)ifIndex;
    (void)start;
    (void)now;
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
    live++;
    return calloc(1, size);
}
void lmld_free(void *block, int how) {
    CHECK(how == 1);
    free(block);
    live--;
    frees++;
}

/* ---- statistics sources: the forwarding engine takes requests ---------- */

static uint32_t sent_tag;
static int sent;

rtslib_handle *rtslib_open(int kind) {
    (void)kind;
    return NULL;
}
int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_iflsm_reply_fn fn) {
    (void)h;
    (void)zero;
    (void)fn;
    return 0;
}
int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_ifdsm_reply_fn fn) {
    (void)h;
    (void)zero;
    (void)fn;
    return 0;
}
int __rtslib_iflsm_get_by_index(rtslib_handle *h, uint32_t *idx, uint8_t who, uint8_t req,
                                rts_iflsm **out) {
    (void)h;
    (void)idx;
    (void)who;
    (void)req;
    (void)out;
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
    return 45;
}
static int msgs_freed;
void rtslib_msg_free(rtslib_handle *h, void *msg) {
    (void)h;
    (void)msg;
    msgs_freed++;
}
libstats_session *libstats_create(libstats_session_cfg *cfg) {
    (void)cfg;
    return NULL;
}
int libstats_connect(libstats_session *s) {
    (void)s;
    return 0;
}
int libstats_disconnect(libstats_session *s) {
    (void)s;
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
    (void)s;
    (void)pass;
    (void)who;
    (void)subtype;
    CHECK(*idx == 42 || *idx == 43);
    CHECK(req == 4);
    sent_tag = tag;
    sent++;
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

/* ---- event library: one timer, fired by hand ---------------------------- */

static struct timespec ev_now = {50, 0};
static evTimerFunc timer_fn;
static evContext timer_ctx;
static struct timespec timer_due;
static int armings;

struct timespec evNowTime(void) { return ev_now; }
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
    (void)uap;
    (void)inter;
    timer_fn = fn;
    timer_ctx = ctx;
    timer_due = due;
    id->opaque = &timer_fn;
    armings++;
    return 0;
}

/* ---- the host's own callbacks ------------------------------------------- */

static int stats_calls;
static int32_t host_stats_cb(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm,
                             rts_iflsm *reply) {
    (void)who;
    (void)req;
    (void)elm;
    (void)reply;
    CHECK(*idx == 42);
    stats_calls++;
    return 0;
}

static asq_elm *new_request(int *oevs) {
    asq_elm *elm = lmld_malloc(2, 0, 1, sizeof *elm, __FILE__, __LINE__);
    elm->oevs = oevs;
    elm->stats_cb = host_stats_cb;
    elm->complete_fn = default_stats_complete_fn;
    elm->timeout_fn = default_timeout_cb_fn;
    return elm;
}

int main(void) {
    rts_iflsm *record = NULL;
    evContext ctx = {&armings};
    int oevs[3];

    /* A request answered through the kernel intake. */
    asq_elm *a = new_request(&oevs[0]);
    CHECK(rtslib_async_stats(NULL, NULL, 0, ctx, "ge-0/0/0.0", 7, 42, 3, 0x1, &record, a, 0) == 0);
    CHECK(sent == 1 && sent_tag != 0);
    CHECK(record == NULL);
    CHECK(asq_get_oevs_match_count(&oevs[0]) == 1);
    CHECK(armings == 1 && timer_due.tv_sec == 60);

    rts_iflsm msg;
    memset(&msg, 0, sizeof msg);
    msg.index = 42;
    msg.who = 3;
    msg.req_code = 4;
    msg.elm = sent_tag;
    async_ifls_kernel_cb(NULL, NULL, &msg);
    CHECK(stats_calls == 1 && saved == 1 && resumed == 1 && frees == 1 && msgs_freed == 1);
    CHECK(asq_get_oevs_match_count(&oevs[0]) == 0);

    /* A request answered by the forwarding engine without a record. */
    asq_elm *b = new_request(&oevs[1]);
    CHECK(rtslib_async_stats(NULL, NULL, 0, ctx, "ae1.0", 8, 42, 3, 0x1, &record, b, 0) == 0);
    libstats_ifl_ctx pctx;
    memset(&pctx, 0, sizeof pctx);
    pctx.index = 42;
    memcpy(pctx.elm, &sent_tag, sizeof sent_tag);
    libwsnmp_stats_async_cb(NULL, &pctx, NULL, 0);
    CHECK(stats_calls == 2 && resumed == 2 && frees == 2);

    /* A request that is never answered expires. */
    asq_elm *c = new_request(&oevs[2]);
    CHECK(rtslib_async_stats(NULL, NULL, 0, ctx, "ge-0/0/1.0", 9, 43, 3, 0x1, &record, c, 0) == 0);
    uptime.tv_sec += 10;
    ev_now = timer_due;
    timer_fn(timer_ctx, NULL, timer_due, evConsTime(0, 0));
    CHECK(resumed == 3 && frees == 3);
    CHECK(asq_get_oevs_match_count(&oevs[2]) == 0);
    CHECK(async_timer_active == 0);
    CHECK(live == 0);

    printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
    return failures == 0 ? 0 : 1;
}

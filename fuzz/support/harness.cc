// The fuzz harness and its reference model (see harness.h).

#include "harness.h"

#include <cstring>

namespace fz {

namespace {

// Tells requester elements from other blocks. The spare element in step_move() is zeroed and lacks
// this mark, so on_free() passes over it.
constexpr uint32_t kMagic = 0x7a7a0001;
constexpr int kIdWord = 0;     // req_data word holding the request id
constexpr int kMagicWord = 1;  // req_data word holding kMagic
constexpr int kCbWord = 2;     // req_data word holding the callbacks' behaviour

// Behaviour bits of the harness's statistics callbacks.
constexpr uint32_t kCbClearsCollect = 1u << 0;  // clears MIB_STATS_COLLECT
// If the library lent its own index instead of a copy, the next callback of the same reply would
// see 0xdeadbeef and fail the index check.
constexpr uint32_t kCbScribblesIdx = 1u << 1;   // writes into its index copy

// Compared with whole elapsed seconds, so a request 9.9 s old counts as 9 and is still young.
constexpr int32_t kExpiryAgeSec = 10;

// Indices a request draws from: small ones that collide often, a physical
// index wider than 16 bits, the null index and the extremes.
constexpr uint32_t kIndices[] = {1, 2, 3, 0x10002, 70001, 0, 0xffffffffu, 0x10001};
// Half of the entries are 0, so sends succeed about as often as they fail.
constexpr int32_t kAsyncAnswers[] = {0, 0, 0, 0, -20000, -20001, 45, 5};
constexpr int32_t kSyncAnswers[] = {0, 0, 0, 7};
const char *const kNames[] = {nullptr, "ae0", "ge-0/0/0.0", "a"};

rtslib_handle g_ifl_kernel{};
rtslib_handle g_ifd_kernel{};
rtslib_handle g_reply_handle{};

// What the current step expects of the callbacks it triggers.
struct ReplyScene {
    bool active = false;
    uint8_t group_kind = 0;
    uint32_t idx = 0;
    uint8_t who = 0;
    uint8_t req_code = 0;
    bool rejected = false;  // a validation hook called the served element stale
};

// The model learns what happened from the callbacks and platform hooks, which change a request's
// status and note endings. Each step then compares those notes with what it predicted from the
// state before the call.
struct Model {
    // An id is the position in this vector, so entries are appended and not erased while an input
    // runs. Appending may move the entries: don't use a Req reference after a push_back.
    std::vector<Req> reqs;
    std::vector<uint32_t> ended_in_step;  // ids ended during the current step
    ReplyScene reply;
    bool timer_ever_failed = false;
    // The sweep in progress: its now and the outstanding ids it started with.
    snmp_timeval sweep_now{};
    std::vector<uint32_t> sweep_start_ids;
    std::vector<uint32_t> sweep_validated_stale;
};

Model g_model;

Req &req_by_id(uint32_t id) {
    FZ_CHECK(id < g_model.reqs.size(), "unknown request id %u", id);
    return g_model.reqs[id];
}

// The request an element belongs to; the element must be live and one of the
// harness's.
Req &req_of(const void *p) {
    FZ_CHECK(p != nullptr, "a callback was given a null element");
    // Liveness has to be settled before req_data is read, because a freed block is poisoned.
    FZ_CHECK(is_live(p), "a callback was given an element that is not live");
    const auto *elm = static_cast<const asq_elm *>(p);
    FZ_CHECK(elm->req_data[kMagicWord] == kMagic, "an element that no requester made");
    Req &r = req_by_id(elm->req_data[kIdWord]);
    // Catches a copy that still carries the id of the element it was made from.
    FZ_CHECK(r.elm == elm, "element %u moved", r.id);
    return r;
}

// A made-up value that nothing may follow as a pointer. Request 3 gets 0x100003, which lets
// on_resume() check that context and element belong together.
void *oevs_of(uint32_t id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(0x100000 + id)); }

int32_t age_sec(const snmp_timeval &now, const snmp_timeval &start) {
    int32_t sec = static_cast<int32_t>(static_cast<uint32_t>(now.tv_sec) -
                                       static_cast<uint32_t>(start.tv_sec));
    // Rounds down when the microseconds have not caught up. From {1000, 500000} to {1010, 0} the
    // seconds differ by 10, but the age is 9, so the request is not yet due to expire.
    if (now.tv_usec - start.tv_usec < 0) sec--;
    return sec;
}

// ---- the callbacks a requester installs ------------------------------------

void stats_behaviour(asq_elm *elm, uint32_t *idx) {
    const uint32_t b = elm->req_data[kCbWord];
    if ((b & kCbClearsCollect) != 0) elm->wantsflag &= ~MIB_STATS_COLLECT;
    if (idx != nullptr && (b & kCbScribblesIdx) != 0) *idx = 0xdeadbeef;
}

// A statistics callback runs on an element still in the requester's call or
// still outstanding; in a reply it sees the reply's index, who and code.
void check_stats_call(Req &r, uint32_t idx, uint8_t who, uint8_t req_code, bool ifd) {
    FZ_CHECK(r.status == Status::kInCall || r.status == Status::kOutstanding,
             "statistics callback on request %u after it ended", r.id);
    const ReplyScene &s = g_model.reply;
    // The scene describes a reply to a queued request. A callback made inside the requester's own
    // call, or by a sweep or clean-up, has no reply to be compared with.
    if (!s.active || r.status != Status::kOutstanding) return;
    FZ_CHECK(r.group_kind == s.group_kind && r.group_idx == s.idx,
             "a reply called back request %u of another interface", r.id);
    // Physical-interface callbacks see the index reduced by the mask, so the expected value is
    // reduced in the same way.
    FZ_CHECK(idx == (ifd ? (s.idx & tarvo::kIfdIndexMask) : s.idx),
             "a reply callback saw index %u, not %u", idx, s.idx);
    FZ_CHECK(who == s.who && req_code == s.req_code, "a reply callback saw who %u code %u", who,
             req_code);
}

int32_t h_stats(uint32_t *idx, uint8_t who, uint8_t req_code, asq_elm *elm, rts_iflsm *) {
    Req &r = req_of(elm);
    FZ_CHECK(idx != nullptr, "statistics callback without an index");
    check_stats_call(r, *idx, who, req_code, false);
    // Must follow the check, since it may overwrite the index that the check compares.
    stats_behaviour(elm, idx);
    return 0;
}

int32_t h_ifd_stats(uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *elm, rts_ifdsm *) {
    Req &r = req_of(elm);
    check_stats_call(r, idx, who, req_code, true);
    stats_behaviour(elm, nullptr);
    return 0;
}

// Completion and timeout functions run once, on an element that has left the
// queue; the requester's own ones free it themselves.
void check_final_call(Req &r, const char *what) {
    // The status is still outstanding here because only the free that follows marks the request as
    // ended. A second completion for the same element would already fail in req_of(), its block
    // being no longer live.
    FZ_CHECK(r.status == Status::kOutstanding, "%s of request %u that is not outstanding", what,
             r.id);
    FZ_CHECK(!tq_is_queued(r.elm), "%s of request %u while it is still queued", what, r.id);
}

int32_t h_complete(uint32_t *idx, uint8_t who, uint8_t req_code, asq_elm *elm, rts_iflsm *) {
    Req &r = req_of(elm);
    check_final_call(r, "completion");
    // Completion belongs to replies alone. The timeout function has no such check, because both a
    // sweep and the clean-up may call it.
    FZ_CHECK(g_model.reply.active, "completion outside a reply");
    check_stats_call(r, *idx, who, req_code, false);
    // Goes through lmld_free to on_free(), which marks the request ended and lists it for
    // end_reply(). Neither r nor this function has to record that.
    free_elm(elm);
    return 0;
}

int32_t h_ifd_complete(uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *elm, rts_ifdsm *) {
    Req &r = req_of(elm);
    check_final_call(r, "completion");
    FZ_CHECK(g_model.reply.active, "completion outside a reply");
    check_stats_call(r, idx, who, req_code, true);
    free_elm(elm);
    return 0;
}

void h_timeout(evContext ctx, void *uap, struct timespec, struct timespec) {
    Req &r = req_of(uap);
    check_final_call(r, "timeout");
    FZ_CHECK(evlib::from_context(ctx) == platform().loop, "timeout with an unknown context");
    free_elm(r.elm);
}

int32_t h_validate(uint32_t *idx, uint8_t, uint8_t, asq_elm *elm, rts_iflsm *) {
    Req &r = req_of(elm);
    FZ_CHECK(idx != nullptr, "validation without an index");
    FZ_CHECK(r.status == Status::kOutstanding, "validation of request %u that is not outstanding",
             r.id);
    auto &q = platform().validate_answers;
    const int32_t answer = q.empty() ? 1 : q.front();
    if (!q.empty()) q.pop_front();
    // Only noted during a reply, where it makes end_reply() expect that no request ended.
    if (answer == 0 && g_model.reply.active) g_model.reply.rejected = true;
    return answer;
}

int32_t h_validate_ifds(uint32_t idx, uint8_t who, uint8_t code, asq_elm *elm, rts_ifdsm *) {
    // The index comes by value here, so a local copy gives the shared hook an address to take.
    // Both hooks draw from the same queue of answers.
    uint32_t copy = idx;
    return h_validate(&copy, who, code, elm, nullptr);
}

// ---- what the platform reports ------------------------------------------------

void on_free(asq_elm *elm) {
    if (elm->req_data[kMagicWord] != kMagic) return;  // a block of another kind
    Req &r = req_by_id(elm->req_data[kIdWord]);
    // A copy still bearing the original's id is not that request's element, so freeing it must not
    // end the request.
    if (r.elm != elm) return;
    // The element already belongs to the requester, so this free is not an ending caused by the
    // library and stays out of ended_in_step.
    if (r.status == Status::kRequester) {  // the requester frees its own element
        r.status = Status::kEnded;
        return;
    }
    // The library may free only an element it had accepted. One freed during its own request call,
    // or for the second time, is reported here.
    FZ_CHECK(r.status == Status::kOutstanding, "request %u freed while %s", r.id,
             r.status == Status::kEnded ? "already freed" : "in its request call");
    FZ_CHECK(!tq_is_queued(elm), "request %u freed while still queued", r.id);
    r.status = Status::kEnded;
    g_model.ended_in_step.push_back(r.id);
}

void on_resume(void *oevs, void *elm) {
    Req &r = req_of(elm);
    FZ_CHECK(oevs == oevs_of(r.id), "request %u resumed with another request's context", r.id);
    FZ_CHECK(r.status == Status::kOutstanding, "request %u resumed while not outstanding", r.id);
    // The count is kept for the request's whole life, so a second resume is caught even in a later
    // step.
    FZ_CHECK(++r.resumes == 1, "request %u resumed twice", r.id);
}

void on_sweep_start() {
    // Taken once at the start, so that every age in the sweep is measured against the same moment.
    g_model.sweep_now = platform().uptime;
    g_model.sweep_start_ids.clear();
    for (const Req &r : g_model.reqs)
        if (r.status == Status::kOutstanding) g_model.sweep_start_ids.push_back(r.id);
}

// A sweep ends every element it started with that was 10 seconds old or
// older, and (with the clean-up switch on) may end younger members of their
// interface groups with them; it leaves every other element queued.
void on_sweep_end() {
    // Two passes are needed: the groups with an old member must all be known before a younger
    // request that ended can be judged. With the clean-up switch on, a 3 s old request may end
    // beside a 12 s old one of its group, but not alone.
    std::set<std::pair<uint8_t, uint32_t>> expired_groups;
    for (uint32_t id : g_model.sweep_start_ids) {
        const Req &r = req_by_id(id);
        if (age_sec(g_model.sweep_now, r.start) >= kExpiryAgeSec) {
            FZ_CHECK(r.status == Status::kEnded, "request %u, %d s old, survived a sweep", id,
                     age_sec(g_model.sweep_now, r.start));
            expired_groups.insert({r.group_kind, r.group_idx});
        }
    }
    for (uint32_t id : g_model.sweep_start_ids) {
        const Req &r = req_by_id(id);
        if (r.status != Status::kEnded || age_sec(g_model.sweep_now, r.start) >= kExpiryAgeSec)
            continue;
        FZ_CHECK(cleanup_pend_asp_reqs_on_timeout != 0 &&
                     expired_groups.count({r.group_kind, r.group_idx}) != 0,
                 "request %u, %d s old, was expired", id, age_sec(g_model.sweep_now, r.start));
    }
}

// ---- requests -------------------------------------------------------------------

// Fills a new element for request id with callbacks drawn from in.
asq_elm *make_elm(Bytes &in, uint32_t id) {
    asq_elm *elm = alloc_elm();
    elm->req_data[kIdWord] = id;
    elm->req_data[kMagicWord] = kMagic;
    // One byte sets up all the callbacks. For example 0x31 clears the collect flag in its callback
    // (0x01), installs the statistics callbacks (0x08 is off), uses the harness's own completion
    // functions (0x10) and, as 0x31 >> 5 is 1, gets ignore_timeout_cb_fn.
    const uint8_t cfg = in.u8();
    elm->req_data[kCbWord] = cfg & (kCbClearsCollect | kCbScribblesIdx);
    elm->oevs = oevs_of(id);
    if ((cfg & 0x04) != 0) elm->wantsflag |= MIB_STATS_COLLECT;
    if ((cfg & 0x08) == 0) {
        elm->stats_cb = h_stats;
        elm->ifd_stats_cb = h_ifd_stats;
    }
    const bool own_complete = (cfg & 0x10) != 0;
    elm->complete_fn = own_complete ? h_complete : default_stats_complete_fn;
    elm->ifd_complete_fn = own_complete ? h_ifd_complete : default_ifd_stats_complete_fn;
    switch ((cfg >> 5) % 3) {
        case 0: elm->timeout_fn = default_timeout_cb_fn; break;
        case 1: elm->timeout_fn = ignore_timeout_cb_fn; break;
        default: elm->timeout_fn = h_timeout; break;
    }
    return elm;
}

// Calls the entry point of r's kind; returns its result.
int32_t call_request(Req &r, Bytes &in, uint32_t idx) {
    // The byte is shared out among several arguments. For 0xb6, who is 2, flags is 1, the name is
    // entry 3 ("a"), and the last argument of the first kind of call is 2.
    const uint8_t who_b = in.u8();
    const int32_t who = who_b % 4;
    const uint32_t flags = (who_b >> 2) & 0x3;
    const char *name = kNames[(who_b >> 4) % 4];
    const evContext ctx = context();
    // Not a real session: the doubles ignore it, and a library that followed the pointer would
    // crash.
    auto *sess = reinterpret_cast<libstats_session *>(0x5e55);
    rtslib_handle rts{};
    // Marks the time during which the library may call back but not free the element. The start
    // time is set again for a repeated request too, so its age begins anew.
    r.status = Status::kInCall;
    r.start = platform().uptime;
    int32_t rc = 0;
    switch (r.kind) {
        case Kind::kIfl: {
            rts_iflsm *out = nullptr;
            rc = rtslib_async_stats(sess, &rts, 1, ctx, name, 500, idx, who, flags, &out, r.elm,
                                    who_b >> 6);
            FZ_CHECK(out == nullptr, "a record came back where none was fetched");
            break;
        }
        case Kind::kIfl2: {
            rts_iflsm *out = nullptr;
            rc = rtslib_async_stats_2(sess, &rts, 1, ctx, name, 500, idx, who, flags, &out, r.elm);
            FZ_CHECK(out == nullptr, "a record came back where none was fetched");
            break;
        }
        case Kind::kIflset: {
            rts_iflsm *out = nullptr;
            rc = rtslib_async_iflset_stats(sess, 0, 1, ctx, 2, 500, idx, who, flags, &out, r.elm);
            FZ_CHECK(out == nullptr, "a record came back for an interface set");
            break;
        }
        case Kind::kIfd: {
            rts_ifdsm *out = nullptr;
            rc = rtslib_async_ifd_stats(0, 1, &rts, 0, ctx, name, 500, idx,
                                        static_cast<uint8_t>(who), flags, &out, r.elm);
            FZ_CHECK(out == nullptr, "a record came back where none was fetched");
            break;
        }
    }
    return rc;
}

// Scripts the sources' answers for one request.
void script_answers(Bytes &in, bool async_ok) {
    Platform &p = platform();
    // Answers that the previous request did not use must not carry over into this one.
    p.async_answers.clear();
    p.sync_answers.clear();
    const uint8_t a = in.u8();
    p.async_answers.push_back(async_ok ? 0 : kAsyncAnswers[a % 8]);
    // Uses other bits than the line above, so the two answers vary apart. For 0x1c the
    // asynchronous entry is number 4 (-20000) and the synchronous one number 3 (7).
    p.sync_answers.push_back(kSyncAnswers[(a >> 3) % 4]);
}

// Judges a request call by what the requester saw: queued when it returned 0
// without a synchronous fetch; otherwise the element is the requester's.
void judge_request(Req &r, int32_t rc, int fetches_before, int sends_before) {
    Platform &p = platform();
    const bool queued = rc == 0 && p.sync_fetches == fetches_before;
    // Learned even when the send failed. If nothing was sent, the request keeps the tag it had.
    if (p.async_sends != sends_before) r.tag = p.last_sent_tag;
    FZ_CHECK(r.status == Status::kInCall, "request %u ended inside its own call", r.id);
    if (queued) {
        r.status = Status::kOutstanding;
        return;
    }
    FZ_CHECK(rc != 0 || p.sync_fetches != fetches_before, "request %u lost", r.id);
    // Has to be set before the free: on_free() would report an element freed while still in its
    // call.
    r.status = Status::kRequester;
    free_elm(r.elm);  // the requester's record, back with it
}

uint32_t pick_index(Bytes &in) {
    const uint8_t b = in.u8();
    // The top bit asks for any 32-bit index; otherwise the byte picks from the table, so 0x0b
    // gives entry 3, which is 0x10002.
    return (b & 0x80) != 0 ? in.u32() : kIndices[b % 8];
}

// ---- replies ----------------------------------------------------------------------

// A reply's target: the index and tag of a request drawn from in (often a
// real one), or random ones.
void pick_target(Bytes &in, uint32_t &idx, uint32_t &tag) {
    const uint8_t b = in.u8();
    // With both top bits set, or no request to aim at, index and tag are made up. Otherwise a past
    // request is used, which may have ended already; that is how late replies arise.
    if ((b & 0xc0) == 0xc0 || g_model.reqs.empty()) {
        idx = pick_index(in);
        tag = (b & 0x20) != 0 ? 0 : in.u32();
        return;
    }
    const Req &r = g_model.reqs[in.u8() % g_model.reqs.size()];
    idx = r.group_idx;
    tag = r.tag;
    // Bits 0x30 choose the tag for a real target: both set borrow another request's, 0x20 alone
    // draws a random one, and the other two cases keep the right one.
    if ((b & 0x30) == 0x30) {  // the tag of another request
        tag = g_model.reqs[in.u8() % g_model.reqs.size()].tag;
    } else if ((b & 0x30) == 0x20) {
        tag = in.u32();
    }
}

// The outstanding requests of one interface group.
std::set<uint32_t> group_members(uint8_t kind, uint32_t idx) {
    // Callers need this set from before the reply, because the requests served drop out of it as
    // they end.
    std::set<uint32_t> out;
    for (const Req &r : g_model.reqs)
        if (r.status == Status::kOutstanding && r.group_kind == kind && r.group_idx == idx)
            out.insert(r.id);
    return out;
}

// A reply that reaches the library's lookup with (kind, idx, tag) serves the
// whole interface group, unless its tag is 0, nothing is queued there or the
// validation hook calls the served element stale.
void begin_reply(uint8_t kind, uint32_t idx, uint8_t who, uint8_t code) {
    g_model.ended_in_step.clear();
    g_model.reply = ReplyScene{true, kind, idx, who, code, false};
}

void end_reply(bool reaches_lookup, uint32_t tag, const std::set<uint32_t> &group) {
    const ReplyScene s = g_model.reply;
    // Switched off before judging, so that callbacks in later steps are not compared with this
    // reply. The copy above keeps its outcome.
    g_model.reply.active = false;
    std::set<uint32_t> ended(g_model.ended_in_step.begin(), g_model.ended_in_step.end());
    FZ_CHECK(ended.size() == g_model.ended_in_step.size(), "a request ended twice in one reply");
    const bool serves = reaches_lookup && tag != 0 && !group.empty() && !s.rejected;
    if (serves) {
        // The sets must be equal, not merely overlap. If requests 2 and 5 wait on the same
        // interface, a reply tagged for 5 has to end both of them.
        FZ_CHECK(ended == group, "a reply served %zu of the %zu requests of its interface",
                 ended.size(), group.size());
    } else {
        FZ_CHECK(ended.empty(), "a dropped reply ended %zu requests", ended.size());
    }
}

void reply_ifl_kernel(Bytes &in, uint32_t idx, uint32_t tag, uint8_t who, uint8_t code) {
    auto *msg = new rts_iflsm{};
    msg->index = idx;
    msg->elm = tag;
    msg->who = who;
    msg->req_code = code;
    msg->error = static_cast<int16_t>(in.u16());
    const auto group = group_members(0, idx);
    begin_reply(0, idx, who, code);
    expect_message(msg);
    async_ifls_kernel_cb(&g_reply_handle, nullptr, msg);
    // Comes before the delete below: the double of the library's free only counts, so the message
    // is still the harness's to release.
    check_message_freed(msg);
    end_reply(true, tag, group);
    delete msg;
}

void reply_ifd_kernel(Bytes &in, uint32_t idx, uint32_t tag, uint8_t who, uint8_t code) {
    auto *msg = new rts_ifdsm{};
    // The message field has 16 bits, so index 0x10002 arrives as 2. The expected group and scene
    // are therefore taken from msg->index and not from idx.
    msg->index = static_cast<uint16_t>(idx);
    msg->elm = tag;
    msg->who = who;
    msg->req_code = code;
    msg->error = static_cast<int16_t>(in.u16());
    const auto group = group_members(1, msg->index);
    begin_reply(1, msg->index, who, code);
    expect_message(msg);
    async_ifds_kernel_cb(&g_reply_handle, nullptr, msg);
    check_message_freed(msg);
    end_reply(true, tag, group);
    delete msg;
}

// A forwarding-engine reply, logical interface or interface set.
void reply_pfed(Bytes &in, bool iflset, uint32_t idx, uint32_t tag, uint8_t who, uint8_t code) {
    const uint8_t m = in.u8();
    // Needs both low bits, so only about a quarter of the inputs come without a context and the
    // normal path gets most of the runs.
    const bool null_ctx = (m & 0x01) != 0 && (m & 0x02) != 0;
    const bool null_rec = (m & 0x04) != 0;
    const bool no_credits = (m & 0x18) == 0x18;
    const int32_t err_id = (m & 0x20) != 0 ? static_cast<int32_t>(in.u32()) : 0;
    // The record may name another interface than the context, which tests which of the two the
    // handler goes by.
    const uint32_t rec_idx = (m & 0x40) != 0 ? pick_index(in) : idx;

    rts_iflsm rec{};
    rec.index = rec_idx;
    rec.who = who;
    rec.req_code = code;
    rec.elm = (m & 0x80) != 0 ? in.u32() : tag;
    rts_iflsm *reply = null_rec ? nullptr : &rec;

    // The ctx records are allocated to their exact size so that a read past
    // them is caught.
    auto *ifl_ctx = new libstats_ifl_ctx{};
    auto *set_ctx = new libstats_iflset_ctx{};
    ifl_ctx->index = idx;
    set_ctx->index = idx;
    ifl_ctx->flags = set_ctx->flags = no_credits ? LIBSTATS_CTX_NO_CREDITS : (in.u8() & 0x7u);
    std::memcpy(ifl_ctx->elm, &tag, sizeof tag);
    std::memcpy(set_ctx->elm, &tag, sizeof tag);

    // What the lookup will see.
    bool reaches = true;
    // The prediction mirrors the handler's choices and is made before the call, as the call may
    // rewrite rec.
    uint32_t l_idx = 0, l_tag = 0;
    uint8_t l_who = who, l_code = code;
    if (null_ctx) {
        // Without a context, index and tag can come only from the record; if that is missing too,
        // nothing can be looked up. This case is tried before the no-credits one, since the flag
        // sits in the context.
        reaches = reply != nullptr;
        l_idx = rec.index;
        l_tag = rec.elm;
    } else if (no_credits) {
        reaches = false;
    } else {
        l_tag = tag;
        // With no record, or for an interface set, the context's index counts and who and code are
        // fixed values. An ordinary record keeps its own index, but the tag still comes from the
        // context.
        if (reply == nullptr || iflset) {
            l_idx = idx;
            l_who = 2;
            l_code = tarvo::kReqCode;
        } else {
            l_idx = rec.index;
        }
    }
    const auto group = group_members(0, l_idx);
    begin_reply(0, l_idx, l_who, l_code);
    if (iflset) {
        libwsnmp_stats_async_iflset_cb(nullptr, null_ctx ? nullptr : set_ctx, reply, err_id);
    } else {
        libwsnmp_stats_async_cb(nullptr, null_ctx ? nullptr : ifl_ctx, reply, err_id);
    }
    end_reply(reaches, l_tag, group);
    // The handler changes the record in place, so its final fields can be read from rec after the
    // call.
    if (iflset && !null_ctx && !no_credits && reply != nullptr) {
        FZ_CHECK(rec.index == idx && rec.who == 2 && rec.req_code == tarvo::kReqCode,
                 "an interface-set record was not forced to its context");
    }
    delete ifl_ctx;
    delete set_ctx;
}

void step_reply(Bytes &in) {
    const uint8_t src = in.u8();
    uint32_t idx = 0, tag = 0;
    pick_target(in, idx, tag);
    const uint8_t wb = in.u8();
    const uint8_t who = (wb & 0x80) != 0 ? in.u8() : static_cast<uint8_t>(wb % 4);
    const uint8_t code = (wb & 0x40) != 0 ? in.u8() : tarvo::kReqCode;
    // For src 0x12 the low two bits choose the interface-set reply and 0x10 sends it twice. The
    // second one shares index, tag, who and code, but draws its remaining fields from further
    // input.
    const int times = (src & 0x10) != 0 ? 2 : 1;  // a duplicate comes right after
    for (int i = 0; i < times; i++) {
        switch (src % 4) {
            case 0: reply_ifl_kernel(in, idx, tag, who, code); break;
            case 1: reply_pfed(in, false, idx, tag, who, code); break;
            case 2: reply_pfed(in, true, idx, tag, who, code); break;
            default: reply_ifd_kernel(in, idx, tag, who, code); break;
        }
        // Checked after each copy, so that damage from the first reply is not blamed on its
        // duplicate.
        check_queue();
    }
}

// ---- other steps ---------------------------------------------------------------------

void step_rerequest(Bytes &in) {
    std::vector<uint32_t> out;
    for (const Req &r : g_model.reqs)
        if (r.status == Status::kOutstanding) out.push_back(r.id);
    if (out.empty()) return;
    Req &r = req_by_id(out[in.u8() % out.size()]);
    // Asked again with the same kind and index: it stays queued once, under
    // the key it was queued with.
    Kind kind = r.kind;
    // A physical request must stay physical because its interface group has another kind. The
    // other three share group kind 0 and may stand in for each other without changing the group.
    if (kind != Kind::kIfd) kind = static_cast<Kind>(in.u8() % 3);
    r.kind = kind;
    script_answers(in, false);
    g_model.ended_in_step.clear();
    const int sends = platform().async_sends;
    call_request(r, in, r.group_idx);
    if (platform().async_sends != sends) r.tag = platform().last_sent_tag;
    FZ_CHECK(g_model.ended_in_step.empty(), "a request asked again ended an element");
    // Undoes the in-call mark set by call_request(). The result of the call is not looked at:
    // whether the new send worked or failed, the element must still be in the queue.
    r.status = Status::kOutstanding;
}

void step_clock(Bytes &in) {
    const uint8_t b = in.u8();
    Platform &p = platform();
    // Moves only the host's uptime, by which ages are measured. No timer fires here; the requests
    // merely look older to the next sweep.
    p.uptime.tv_sec += b % 16;
    p.uptime.tv_usec += static_cast<int32_t>(in.u8()) * 4000;
    if (p.uptime.tv_usec >= 1000000) {
        p.uptime.tv_usec -= 1000000;
        p.uptime.tv_sec++;
    }
}

void step_sweep(Bytes &in) {
    g_model.ended_in_step.clear();
    // Moves only the event clock. Whether the sweep it may set off expires anything depends on the
    // uptime that step_clock() has built up.
    advance_ev(in.u8() % 16);
}

void step_switch(Bytes &in) {
    const uint8_t b = in.u8();
    // The top bit says on or off and the remainder by 11 picks the switch: 0x8b is 139, which
    // leaves 7, so it turns request tracing on.
    const bool on = (b & 0x80) != 0;
    Platform &p = platform();
    switch (b % 11) {
        // The lowest bit is forced so that the switch is never 0 when it is meant to be on.
        case 0: call_stats_cb_for_pend_asp_reqs = on ? in.u8() | 1 : 0; break;
        case 1: cleanup_pend_asp_reqs_on_timeout = on ? 1 : 0; break;
        case 2: validate_cb_fn = on ? h_validate : nullptr; break;
        case 3: validate_ifds_cb_fn = on ? h_validate_ifds : nullptr; break;
        case 4: p.full_iflstats = on ? 1 : 0; break;
        case 5:
            FZ_CHECK(stats_register_kernel_async_ifls_cookie(on ? &g_ifl_kernel : nullptr) == 0,
                     "kernel registration failed");
            break;
        case 6:
            FZ_CHECK(stats_register_kernel_async_ifds_cookie(on ? &g_ifd_kernel : nullptr) == 0,
                     "kernel registration failed");
            break;
        case 7: p.trace_request_flag = on; break;
        case 8: p.wait_too_long_answer = on ? 1 : 0; break;
        case 9:
            p.fail_set_timers = on ? 1 : 0;
            // Stays set for the rest of the input, even after the switch is turned off, because
            // requests may by then be queued without an armed timer and check_queue() could not
            // tell.
            if (on) g_model.timer_ever_failed = true;
            break;
        default: null_ifl_idx = on ? kIndices[in.u8() % 8] : 0; break;
    }
}

// ---- bulk operations ----------------------------------------------------------------

std::vector<uint32_t> outstanding_ids() {
    std::vector<uint32_t> out;
    for (const Req &r : g_model.reqs)
        if (r.status == Status::kOutstanding) out.push_back(r.id);
    return out;
}

// What one for_matching_asq_elements_do call selects: elements whose id bit
// is set in the mask, within the walk's scope (the reference's key, taken
// before the call, in its first prefix bits).
struct MatchScene {
    uint32_t mask = 0;
    bool whole = true;
    // A copy, because the action may free the reference element while the walk is still going on.
    uint8_t ref_key[ASQ_KEY_LEN] = {};
    uint16_t prefix = 0;
    std::vector<uint32_t> accepted;
    int32_t last_action = 0;
};
MatchScene g_match;

bool shares_prefix(const uint8_t *a, const uint8_t *b, uint16_t bits) {
    // One of the tried prefixes, 200, is there to go past the key's length; it has to count as an
    // exact match and not read beyond the key.
    if (bits > ASQ_EXACT_PREFIX_BITS) bits = ASQ_EXACT_PREFIX_BITS;
    for (uint16_t i = 0; i < bits; i++) {
        // Bits count from the top of each byte. A prefix of 39 compares four whole bytes and the
        // upper seven bits of the fifth, while 40 takes in that last bit as well.
        const int mask = 0x80 >> (i % 8);
        if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
    }
    return true;
}

int h_match(asq_elm *elm, asq_elm *) {
    Req &r = req_of(elm);  // the reference is not read: an action may have freed it
    FZ_CHECK(r.status == Status::kOutstanding && tq_is_queued(elm),
             "match on request %u that is not queued", r.id);
    FZ_CHECK(g_match.whole || shares_prefix(elm->asq_key, g_match.ref_key, g_match.prefix),
             "match on request %u outside the walk's prefix", r.id);
    // Ids 32 apart share a mask bit, so requests 1 and 33 are accepted or refused together.
    const bool yes = ((g_match.mask >> (r.id % 32)) & 1) != 0;
    if (yes) g_match.accepted.push_back(r.id);
    return yes ? 1 : 0;
}

int h_action(asq_elm *elm, void *arg) {
    Req &r = req_of(elm);
    FZ_CHECK(arg == &g_match, "action without its argument");
    check_final_call(r, "action");
    // One more than the id, so that even request 0 gives a result other than 0, the value that
    // stands for no action having run.
    g_match.last_action = static_cast<int32_t>(r.id) + 1;
    free_elm(elm);
    return g_match.last_action;
}

void step_matching(Bytes &in) {
    const auto out = outstanding_ids();
    const uint8_t b = in.u8();
    g_match = MatchScene{};
    g_match.mask = in.u32();
    asq_elm *ref = nullptr;
    if ((b & 1) != 0 && !out.empty()) {
        ref = req_by_id(out[in.u8() % out.size()]).elm;
        std::memcpy(g_match.ref_key, ref->asq_key, ASQ_KEY_LEN);
    }
    static constexpr uint16_t kPrefixes[] = {0, 8, 40, 72, 39, 200};
    g_match.prefix = kPrefixes[(b >> 1) % 6];
    // Without a reference, or with a prefix of 0 bits, every queued element is in scope and
    // h_match() skips the key comparison.
    g_match.whole = ref == nullptr || g_match.prefix == 0;
    const bool with_action = (b & 0x80) != 0;
    g_model.ended_in_step.clear();
    const int rc = for_matching_asq_elements_do(ref, g_match.prefix, h_match,
                                                with_action ? h_action : nullptr, &g_match);
    // The walk must hand back the result of its last action. When no action ran, last_action still
    // holds 0, and that is what is expected.
    FZ_CHECK(rc == g_match.last_action, "for_matching_asq_elements_do gave %d, the last action %d",
             rc, g_match.last_action);
    std::set<uint32_t> accepted(g_match.accepted.begin(), g_match.accepted.end());
    FZ_CHECK(accepted.size() == g_match.accepted.size(), "an element was matched twice");
    if (with_action) {
        std::set<uint32_t> ended(g_model.ended_in_step.begin(), g_model.ended_in_step.end());
        FZ_CHECK(ended == accepted, "the action got %zu of %zu matched elements", ended.size(),
                 accepted.size());
        return;
    }
    FZ_CHECK(g_model.ended_in_step.empty(), "elements ended without an action");
    for (uint32_t id : accepted) {  // taken out and handed to nobody: the requester's again
        Req &r = req_by_id(id);
        FZ_CHECK(!tq_is_queued(r.elm), "matched request %u is still queued", id);
        r.status = Status::kRequester;
        free_elm(r.elm);
    }
}

void step_clear(Bytes &in) {
    if ((in.u8() & 7) != 0) return;  // now and then: it empties the queue
    // The list is made before the call, because afterwards none of these requests would count as
    // outstanding.
    const auto out = outstanding_ids();
    g_model.ended_in_step.clear();
    async_stat_clear_pending_requests(context());
    for (uint32_t id : out)  // every element has a timeout function, which frees it
        FZ_CHECK(req_by_id(id).status == Status::kEnded, "request %u survived the clean-up", id);
}

// The move's update function: a copy for the next interface becomes a
// request of its own; an element updated in place stays where it is.
struct MoveScene {
    asq_elm *cur = nullptr;
    asq_elm *new_req = nullptr;
    uint8_t kind = 0;
    uint32_t idx = 0;
};
MoveScene g_move;

int h_update(asq_elm *cur, asq_elm *moved, asq_elm *new_req) {
    FZ_CHECK(cur == g_move.cur, "update function given another current element");
    FZ_CHECK(is_live(moved) && moved->req_data[kMagicWord] == kMagic,
             "update function given an element no requester made");
    Req &old = req_by_id(moved->req_data[kIdWord]);
    // The id leads back to the original. If that is this very element, it was changed where it
    // stands; otherwise moved is a copy that still carries the original's req_data.
    if (old.elm == moved) {  // updated in place
        FZ_CHECK(new_req == nullptr && old.status == Status::kOutstanding,
                 "in-place update of request %u", old.id);
        return 0;
    }
    FZ_CHECK(new_req == g_move.new_req, "update function given another new request");
    FZ_CHECK(old.status == Status::kOutstanding && !tq_is_queued(old.elm),
             "request %u moved while queued or ended", old.id);
    FZ_CHECK(moved->idx == g_move.idx && moved->ifd == g_move.kind, "a copy for another interface");
    const auto id = static_cast<uint32_t>(g_model.reqs.size());
    // The copy needs an id and context of its own before anything looks it up, or req_of() would
    // report it as an element that moved.
    moved->req_data[kIdWord] = id;
    moved->oevs = oevs_of(id);
    // This may move the vector's entries, so old must not be used after it. The new request's age
    // starts from the present uptime.
    g_model.reqs.push_back(Req{id, g_move.kind != 0 ? Kind::kIfd : Kind::kIfl, g_move.kind,
                               g_move.idx, moved, Status::kOutstanding, 0, platform().uptime, 0});
    return 0;
}

void step_move(Bytes &in) {
    const auto out = outstanding_ids();
    if (out.empty()) return;
    const uint8_t b = in.u8();
    g_move = MoveScene{};
    g_move.cur = req_by_id(out[in.u8() % out.size()]).elm;
    asq_elm *fresh = nullptr;
    if ((b & 3) == 1) {
        fresh = alloc_elm();  // a new request's element, not queued
        fresh->wantsflag = ASQ_WANTS_FETCH_OUTSTANDING;
        fresh->ifIndex = static_cast<int32_t>(in.u8());
        fresh->stats_cb = h_stats;
        fresh->ifd_stats_cb = h_ifd_stats;
        g_move.new_req = fresh;
    } else if ((b & 3) == 2) {
        // May pick the current element itself, so the case where both arguments are the same
        // element is covered.
        g_move.new_req = req_by_id(out[in.u8() % out.size()]).elm;
    }
    const uint32_t ifl_idx = pick_index(in);
    const uint32_t ifd_idx = (b & 4) != 0 ? pick_index(in) : 0;
    // A physical index other than 0 decides the target; otherwise the logical index is used. An
    // index drawn as 0 therefore has the same effect as not drawing one.
    g_move.kind = ifd_idx != 0 ? 1 : 0;
    g_move.idx = ifd_idx != 0 ? ifd_idx : ifl_idx;
    const uint32_t size = (b & 8) != 0 ? 8 : sizeof(asq_elm);  // a short size counts as the record
    g_model.ended_in_step.clear();
    async_stats_pending_queue_update(g_move.cur, g_move.new_req, size, 600 + (b >> 4), ifl_idx,
                                     ifd_idx, (b >> 4) & 1, h_update);
    for (uint32_t id : g_model.ended_in_step) {
        FZ_CHECK(req_by_id(id).elm != g_move.cur, "the current element was moved");
    }
    // The spare element was not handed over and remains the harness's. Without this free, end()
    // would report it as leaked, and a library that had already freed it is caught here.
    if (fresh != nullptr) lmld_free(fresh, 1);
}

void step_validate(Bytes &in) {
    const uint8_t b = in.u8();
    // The lowest bit is used first: 5 adds 1, 0, 1, 0, so the second validation calls its element
    // stale. The answers are added behind any that are still waiting.
    for (int i = 0; i < 4; i++) platform().validate_answers.push_back((b >> i) & 1);
}

}  // namespace

void begin() {
    // First, because it clears the hooks, the library's settings and the platform's values, all of
    // which are filled in below.
    reset();
    g_model = Model{};
    null_ifl_idx = 0;
    Platform &p = platform();
    p.obs.on_free = on_free;
    p.obs.on_resume = on_resume;
    p.obs.on_sweep_start = on_sweep_start;
    p.obs.on_sweep_end = on_sweep_end;
    p.full_iflstats = 1;
    tarvo::g_state.rtslib_async_ifl_stat_cookie = &g_ifl_kernel;
    tarvo::g_state.rtslib_async_ifd_stat_cookie = &g_ifd_kernel;
}

void end() {
    check_queue();
    // What is still queued goes back to its requesters.
    for (Req &r : g_model.reqs) {
        if (r.status != Status::kOutstanding) continue;
        // Unlinked before it is freed, since the queue would otherwise still lead to a poisoned
        // block.
        asq_remove(r.elm);
        r.status = Status::kRequester;
        free_elm(r.elm);
    }
    FZ_CHECK(tarvo::g_state.asq_count == 0, "asq_count %d after the queue was emptied",
             tarvo::g_state.asq_count);
    // Has to come before the reset, which would free leftover blocks without a word.
    FZ_CHECK(platform().live.empty(), "%zu blocks leaked", platform().live.size());
    null_ifl_idx = 0;
    reset();
}

size_t request_count() { return g_model.reqs.size(); }

void step_request(Bytes &in, bool async_ok) {
    const auto id = static_cast<uint32_t>(g_model.reqs.size());
    const auto kind = static_cast<Kind>(in.u8() % kKinds);
    const uint32_t idx = pick_index(in);
    asq_elm *elm = make_elm(in, id);
    // Recorded before the call, because callbacks made during it look the request up by its id.
    g_model.reqs.push_back(Req{id, kind, static_cast<uint8_t>(kind == Kind::kIfd ? 1 : 0), idx,
                               elm, Status::kInCall, 0, {}, 0});
    Req &r = g_model.reqs.back();
    script_answers(in, async_ok);
    const int fetches = platform().sync_fetches;
    const int sends = platform().async_sends;
    g_model.ended_in_step.clear();
    const int32_t rc = call_request(r, in, idx);
    judge_request(g_model.reqs[id], rc, fetches, sends);
    check_queue();
}

void step(Bytes &in, uint32_t steps) {
    static constexpr StepSet kOrder[] = {kStepRequest,   kStepReply,    kStepClock,
                                         kStepSweep,     kStepSwitch,   kStepValidate,
                                         kStepRerequest, kStepMatching, kStepClear,
                                         kStepMove};
    // The kept order is that of kOrder. With only replies, switches and validation allowed, a byte
    // of 4 leaves 1 and picks the switch step. At least one known step must be in the mask, or the
    // remainder below would divide by zero.
    std::vector<StepSet> allowed;
    for (StepSet s : kOrder)
        if ((steps & s) != 0) allowed.push_back(s);
    switch (allowed[in.u8() % allowed.size()]) {
        case kStepRequest: step_request(in); break;
        case kStepReply: step_reply(in); break;
        case kStepClock: step_clock(in); break;
        case kStepSweep: step_sweep(in); break;
        case kStepSwitch: step_switch(in); break;
        case kStepValidate: step_validate(in); break;
        case kStepRerequest: step_rerequest(in); break;
        case kStepMatching: step_matching(in); break;
        case kStepClear: step_clear(in); break;
        case kStepMove: step_move(in); break;
        default: break;
    }
    check_queue();
}

// The queue holds exactly the outstanding requests, each once, and asq_count
// is its size; while requests are queued a sweep is armed (unless arming was
// made to fail).
void check_queue() {
    std::set<uint32_t> seen;
    int32_t walked = 0;
    for (asq_elm *e = asq_first(); e != nullptr; e = asq_next(e)) {
        // This also proves that each queued element is live, so a freed one left in the queue is
        // found here.
        Req &r = req_of(e);
        FZ_CHECK(r.status == Status::kOutstanding, "request %u is queued but not outstanding",
                 r.id);
        FZ_CHECK(seen.insert(r.id).second, "request %u is queued twice", r.id);
        FZ_CHECK(++walked < 1000000, "the queue walk does not end");
    }
    FZ_CHECK(walked == tarvo::g_state.asq_count, "asq_count %d, the queue holds %d",
             tarvo::g_state.asq_count, walked);
    for (const Req &r : g_model.reqs) {
        // The other direction: the walk shows that what is queued is outstanding, and this shows
        // that nothing outstanding is missing from the queue.
        FZ_CHECK(r.status != Status::kOutstanding || seen.count(r.id) != 0,
                 "request %u is outstanding but not queued", r.id);
    }
    if (walked != 0 && !g_model.timer_ever_failed && !platform().in_sweep) {
        FZ_CHECK(evlib::pending(platform().loop) != 0, "requests are queued with no sweep armed");
    }
}

}  // namespace fz

// The logical-interface statistics request, in its two forms. A request
// fills the element and takes one of three roads: a synchronous fetch from
// the kernel, completed before it returns; riding on the fetch of a
// dispatched member of its interface group; or a new asynchronous fetch from
// the forwarding engine (when it serves full statistics) or from the kernel.
// What stays outstanding is queued through start_async_stat_timer; the reply
// (replies.cc) or expiry (expiry.cc) finishes it later.

#include "internal.h"

using tarvo::g_state;
using tarvo::kReqCode;
using tarvo::kTraceRequest;

namespace {

// Answers of an asynchronous source that ask for a synchronous fetch instead.
constexpr int32_t kFallbackCodes[] = {-20001, -20000, 45};
constexpr int32_t kWhoSynchronous = 1;
constexpr uint32_t kStatsKindIfl = 3;
constexpr uint32_t kStatsKindIflAe = 4;
// The name the source-line traces of the first form give.
constexpr char kFn[] = "rtslib_async_stats_internal";

bool is_fallback(int32_t rc) {
    for (int32_t code : kFallbackCodes)
        if (rc == code) return true;
    return false;
}

// The first form (rtslib_async_stats_internal) and the second
// (rtslib_async_stats_2) differ in a few steps; everything else is shared.
enum class Form { kFirst, kSecond };

struct IflRequest {
    libstats_session *sess;
    rtslib_handle *rts;
    uint32_t pass;
    evContext ctx;
    const char *name;
    int32_t ifIndex;
    uint32_t idx;
    int32_t who;
    uint32_t flags;
    rts_iflsm **rec_out;
    asq_elm *elm;
    uint8_t subtype;
};

// The synchronous kernel fetch; its record goes through the record-out word.
int32_t fetch_sync(const IflRequest &r) {
    uint32_t idx = r.idx;
    return __rtslib_iflsm_get_by_index(r.rts, &idx, static_cast<uint8_t>(r.who), kReqCode,
                                       r.rec_out);
}

// Sends the asynchronous fetch to the forwarding engine or the kernel and
// returns the source's answer. The element travels as its tag.
int32_t send_async(Form form, const IflRequest &r, int full, uint32_t tag) {
    const uint8_t who = static_cast<uint8_t>(r.who);
    uint32_t idx = r.idx;
    int32_t rc;
    if (full != 0) {
        if (form == Form::kSecond) {
            return libstats_rtslib_async_iflsm_get_by_index(r.sess, r.pass, &idx, who, kReqCode, 0,
                                                            tag);
        }
        rc = libstats_rtslib_async_iflsm_get_by_index_subtype(r.sess, r.pass, &idx, who, kReqCode,
                                                              tag, r.subtype);
        TQ_TRACE(kTraceRequest, "%s:%d >> libstats async return code: %u", kFn, __LINE__,
                 static_cast<unsigned int>(rc));
        TQ_TRACE(kTraceRequest, "%s:%d >> libstats async return code: %u ", kFn, __LINE__,
                 static_cast<unsigned int>(rc));
        return rc;
    }
    rc = async_rtslib_iflsm_get_by_index_kernel(g_state.rtslib_async_ifl_stat_cookie, &idx, r.name,
                                                who, kReqCode, tag);
    if (form == Form::kFirst) {
        TQ_TRACE(kTraceRequest, "%s:%d >> kernel async return code: %u ", kFn, __LINE__,
                 static_cast<unsigned int>(rc));
    }
    return rc;
}

int32_t ifl_request(Form form, const IflRequest &r) {
    asq_elm *elm = r.elm;
    if (elm == nullptr || r.rec_out == nullptr) {
        TQ_TRACE(kTraceRequest, "Invalid params");
        return EINVAL;
    }

    elm->ifd = ASQ_KIND_IFL;
    elm->ifIndex = r.ifIndex;
    elm->idx = r.idx;
    elm->start_time = snmp_system_time_up();
    *r.rec_out = nullptr;

    if (r.idx == null_ifl_idx) {
        TQ_TRACE(kTraceRequest, form == Form::kFirst ? "Invalid ifl index 0" : "Invalid ifl index 0 ");
        return EINVAL;
    }

    const int full = is_full_iflstats_supported();
    const int async_stats = (full != 0 || g_state.rtslib_async_ifl_stat_cookie != nullptr) ? 1 : 0;
    elm->wantsflag |= ASQ_WANTS_FETCH_OUTSTANDING | r.flags;

    const int tracing = daemon_trace_flag_is_set(ppt_get_trace_file(), kTraceRequest);
    const char *name = tq_name_or_dashes(r.name);
    if (tracing != 0) {
        if (form == Form::kFirst) {
            TQ_TRACE(kTraceRequest,
                     ">> request ifl stats for %s, ifIndex: %d iflindex: %d who: %d subtype: %u async_stats: %d elm: %p now:%ld.%06ld",
                     name, r.ifIndex, static_cast<int>(r.idx), r.who, r.subtype, async_stats,
                     tq_vp(elm), static_cast<long>(elm->start_time.tv_sec),
                     static_cast<long>(elm->start_time.tv_usec));
        } else {
            TQ_TRACE(kTraceRequest,
                     ">> request ifl stats for %s, ifIndex: %d iflindex: %d async_stats: %d who: %d elm: %p now:%ld.%06ld",
                     name, r.ifIndex, static_cast<int>(r.idx), async_stats, r.who, tq_vp(elm),
                     static_cast<long>(elm->start_time.tv_sec),
                     static_cast<long>(elm->start_time.tv_usec));
        }
    }

    int32_t result;
    uint32_t tag = 0;
    if (async_stats == 0 || r.who == kWhoSynchronous) {
        result = fetch_sync(r);
        elm->wantsflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
        elm->syncflag |= r.flags;
    } else if (tq_check_group_requests(elm, &tag) == 0) {
        result = 0;  // rides on the dispatched member's fetch
    } else {
        const int32_t rc = send_async(form, r, full, tag);
        if (is_fallback(rc)) {
            elm->wantsflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
            result = fetch_sync(r);
            elm->syncflag |= r.flags;
            if (form == Form::kFirst) {
                TQ_TRACE(kTraceRequest, "%s:%d >> kernel sync return code: %u ", kFn, __LINE__,
                         static_cast<unsigned int>(result));
            }
        } else if (rc != 0) {
            result = rc;
            elm->wantsflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
            elm->syncflag |= r.flags;
            if (form == Form::kFirst) {
                TQ_TRACE(kTraceRequest, "%s:%d >> stats fetch error code: %u ", kFn, __LINE__,
                         static_cast<unsigned int>(rc));
            }
        } else {
            elm->state = ASQ_STATE_DISPATCHED;
            result = 0;
        }
    }

    if (form == Form::kFirst) {
        elm->stats_kind = tq_name_is_ae(r.name) ? kStatsKindIflAe : kStatsKindIfl;
    }

    if ((elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) != 0) {
        if (form == Form::kSecond) {
            elm->state = ASQ_STATE_DISPATCHED;
        } else if (elm->state != ASQ_STATE_DISPATCHED) {
            elm->state = ASQ_STATE_WAITING;
        }
        start_async_stat_timer(r.ctx, elm);
        TQ_TRACE(kTraceRequest, "  << dispatched ifl stats async for %s, ifindex: %d rc: %d, who: %d, elm: %p",
                 name, r.ifIndex, result, r.who, tq_vp(elm));
        return result;
    }

    // Completed without an outstanding fetch: the element stays the
    // requester's, and the record (if any) is the requester's too.
    if (form == Form::kSecond) elm->syncflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
    snmp_timeval now = snmp_system_time_up();
    if (result == 0) {
        int32_t ifIndex = r.ifIndex;
        snmp_save_stats(elm->stats_kind, &ifIndex, &elm->start_time, &now);
    }
    if (form == Form::kFirst) {
        if (elm->stats_cb != nullptr) {
            uint32_t idx = r.idx;
            elm->stats_cb(&idx, static_cast<uint8_t>(r.who), kReqCode, elm, *r.rec_out);
        }
        elm->syncflag &= ~ASQ_WANTS_FETCH_OUTSTANDING;
    }
    if (tracing != 0) tq_trace_kernel_response_time(r.name, &elm->start_time, &now);
    return result;
}

}  // namespace

extern "C" {

TARVO_API int32_t rtslib_async_stats(libstats_session *sess, rtslib_handle *rts, uint32_t pass,
                                     evContext ctx, const char *name, int32_t ifIndex,
                                     uint32_t idx, int32_t who, uint32_t flags,
                                     rts_iflsm **rec_out, asq_elm *elm, uint8_t subtype) {
    return rtslib_async_stats_internal(sess, rts, pass, ctx, name, ifIndex, idx, who, flags,
                                       rec_out, elm, subtype);
}

TARVO_API int32_t rtslib_async_stats_internal(libstats_session *sess, rtslib_handle *rts,
                                              uint32_t pass, evContext ctx, const char *name,
                                              int32_t ifIndex, uint32_t idx, int32_t who,
                                              uint32_t flags, rts_iflsm **rec_out, asq_elm *elm,
                                              uint8_t subtype) {
    return ifl_request(Form::kFirst, IflRequest{sess, rts, pass, ctx, name, ifIndex, idx, who,
                                                flags, rec_out, elm, subtype});
}

TARVO_API int32_t rtslib_async_stats_2(libstats_session *sess, rtslib_handle *rts, uint32_t pass,
                                       evContext ctx, const char *name, int32_t ifIndex,
                                       uint32_t idx, int32_t who, uint32_t flags,
                                       rts_iflsm **rec_out, asq_elm *elm) {
    return ifl_request(Form::kSecond, IflRequest{sess, rts, pass, ctx, name, ifIndex, idx, who,
                                                 flags, rec_out, elm, 0});
}

}  // extern "C"

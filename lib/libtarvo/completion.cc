// The completion functions the library offers for elements. A reply handler
// calls an element's completion function once, after the element has left
// the queue; these resume the suspended SNMP request unless the element is
// still collecting statistics of its own (MIB_STATS_COLLECT), and free it.

#include "internal.h"

using tarvo::kTraceRequest;

extern "C" {

TARVO_API int32_t default_stats_complete_fn(uint32_t *, uint8_t, uint8_t, asq_elm *elm,
                                            rts_iflsm *) {
    if (!tq_insist_elm(elm, __LINE__)) return 0;
    TQ_TRACE(kTraceRequest, "%s completed on ifIndex:%d idx:%u entry: %p wantsflag: 0x%0x",
             "default_stats_complete_fn", elm->ifIndex, elm->idx, elm->entry, elm->wantsflag);
    if ((elm->wantsflag & MIB_STATS_COLLECT) == 0) {
        snmpEntry_continue_oev(elm->oevs, elm);
    } else {
        TQ_TRACE(kTraceRequest,
                 "%s completed on ifIndex:%d iflidx:%u entry: %p non async path oevs %p",
                 "default_stats_complete_fn", elm->ifIndex, elm->idx, elm->entry, elm->oevs);
    }
    lmld_free(elm, 1);
    return 0;
}

// As default_stats_complete_fn; the collecting case is traced only while a
// fetch is still outstanding for the element.
TARVO_API int32_t default_ifd_stats_complete_fn(uint32_t, uint8_t, uint8_t, asq_elm *elm,
                                                rts_ifdsm *) {
    if (!tq_insist_elm(elm, __LINE__)) return 0;
    TQ_TRACE(kTraceRequest,
             "%s completed on ifIndex:%d ifdidx:%u elm %p elm-entry: %p elm-oevs: %p wantsflag 0x%x",
             "default_ifd_stats_complete_fn", elm->ifIndex, elm->idx, tq_vp(elm), elm->entry,
             elm->oevs, elm->wantsflag);
    if ((elm->wantsflag & MIB_STATS_COLLECT) == 0) {
        snmpEntry_continue_oev(elm->oevs, elm);
    } else if ((elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) != 0) {
        TQ_TRACE(kTraceRequest,
                 "%s completed on ifIndex:%d ifdidx:%u elm %p elm-entry: %p or legitimate async request not tied with snmp request oevs %p",
                 "default_ifd_stats_complete_fn", elm->ifIndex, elm->idx, tq_vp(elm), elm->entry,
                 elm->oevs);
    }
    lmld_free(elm, 1);
    return 0;
}

}  // extern "C"

// The IF-MIB counter columns of tarvo-agentx.
//
// For every GET or GETNEXT varbind of a counter column the handler picks the
// instance (the ifIndex, which is the Linux ifindex), makes a request record
// and an element (from lmld_malloc) whose oevs points at that record, and
// asks libtarvo for the interface's statistics: as a physical interface
// (rtslib_async_ifd_stats) for a link, as a logical interface
// (rtslib_async_stats) for a VLAN (or macvlan) sub-interface. A request left
// outstanding is delegated; the element's statistics callback copies the
// counters of the reply into the record, and snmpEntry_continue_oev answers
// the delegated varbind from it and frees it. A request the library completed
// before returning (a synchronous fetch, or a failure) is answered at once
// and its element freed here.
#include "ifmib.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "rtnl_source.h"

namespace agentx {
namespace {

constexpr uint32_t kRequesterFlags = 0x1;   // the one kind of statistics this host asks for
constexpr long kLinkListMillis = 1000;      // how long a dump of the interfaces is reused
constexpr uint8_t kSubtype = 0;

// Which counter of an interface a column shows.
enum class Counter { InOctets, InPackets, InErrors, OutOctets, OutPackets, OutErrors };
constexpr size_t kCounters = 6;

struct Column {
    const char *name;
    oid table[10];        // the table entry's OID
    size_t table_len;
    oid subid;            // the column
    u_char type;          // ASN_COUNTER (low 32 bits) or ASN_COUNTER64
    Counter counter;
    bool on_sub_interfaces; // a logical-interface reply carries this counter
};

#define IF_ENTRY {1, 3, 6, 1, 2, 1, 2, 2, 1}, 9
#define IFX_ENTRY {1, 3, 6, 1, 2, 1, 31, 1, 1, 1}, 10

const Column kColumns[] = {
    {"ifInOctets", IF_ENTRY, 10, ASN_COUNTER, Counter::InOctets, true},
    {"ifInUcastPkts", IF_ENTRY, 11, ASN_COUNTER, Counter::InPackets, true},
    {"ifInErrors", IF_ENTRY, 14, ASN_COUNTER, Counter::InErrors, true},
    {"ifOutOctets", IF_ENTRY, 16, ASN_COUNTER, Counter::OutOctets, true},
    {"ifOutUcastPkts", IF_ENTRY, 17, ASN_COUNTER, Counter::OutPackets, true},
    {"ifOutErrors", IF_ENTRY, 20, ASN_COUNTER, Counter::OutErrors, false},
    {"ifHCInOctets", IFX_ENTRY, 6, ASN_COUNTER64, Counter::InOctets, true},
    {"ifHCInUcastPkts", IFX_ENTRY, 7, ASN_COUNTER64, Counter::InPackets, true},
    {"ifHCOutOctets", IFX_ENTRY, 10, ASN_COUNTER64, Counter::OutOctets, true},
    {"ifHCOutUcastPkts", IFX_ENTRY, 11, ASN_COUNTER64, Counter::OutPackets, true},
};

#undef IF_ENTRY
#undef IFX_ENTRY

// One delegated varbind: what to answer it with, once the counters came.
struct DelegatedRequest {
    netsnmp_delegated_cache *dc;
    const Column *column;
    int mode;                    // MODE_GET or MODE_GETNEXT
    bool have_counters = false;
    int error = 0;               // errno-style reason when there are no counters
    uint64_t counters[kCounters] = {}; // indexed by Counter
};

IfmibConfig g_cfg;
IfmibCounters g_counters;
std::vector<LinkInfo> g_links;
timespec g_links_taken{};
bool g_links_valid = false;

timespec mono_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// The interfaces in ifindex order, from a dump less than kLinkListMillis old.
const std::vector<LinkInfo> &links() {
    const timespec now = mono_now();
    const long age_ms = static_cast<long>(now.tv_sec - g_links_taken.tv_sec) * 1000 +
                        (now.tv_nsec - g_links_taken.tv_nsec) / 1000000;
    if (!g_links_valid || age_ms >= kLinkListMillis) {
        g_links_valid = rtnl_list_links(g_cfg.kernel, g_links);
        g_links_taken = now;
    }
    return g_links;
}

bool serves(const Column &c, const LinkInfo &l) { return c.on_sub_interfaces || !l.sub_interface; }

const LinkInfo *find_link(const Column &c, uint32_t ifindex) {
    for (const LinkInfo &l : links())
        if (l.ifindex == ifindex) return serves(c, l) ? &l : nullptr;
    return nullptr;
}

// The first interface after ifindex (0: the first of all) the column serves.
const LinkInfo *next_link(const Column &c, uint32_t after) {
    for (const LinkInfo &l : links())
        if (l.ifindex > after && serves(c, l)) return &l;
    return nullptr;
}

size_t cidx(Counter c) { return static_cast<size_t>(c); }

// ---- the element's callbacks ------------------------------------------------------

DelegatedRequest *record_of(asq_elm *elm) { return static_cast<DelegatedRequest *>(elm->oevs); }

// Keeps a reply's counters (in Counter order) or its error in the element's
// request record.
void store_counters(asq_elm *elm, int16_t error, const std::array<uint64_t, kCounters> &c) {
    DelegatedRequest *r = record_of(elm);
    if (error != 0) {
        r->error = error;
        return;
    }
    std::copy(c.begin(), c.end(), r->counters);
    r->have_counters = true;
}

// The statistics callbacks: a null reply (an expired request) leaves the
// record without counters.
int32_t ifd_stats_copy(uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *elm, rts_ifdsm *reply) {
    (void)idx, (void)who, (void)req_code;
    if (reply)
        store_counters(elm, reply->error, {reply->in_octets, reply->in_packets, reply->in_errors,
                                           reply->out_octets, reply->out_packets, reply->out_errors});
    return 0;
}

// A logical-interface reply has one error counter, the inbound one.
int32_t ifl_stats_copy(uint32_t *idx, uint8_t who, uint8_t req_code, asq_elm *elm, rts_iflsm *reply) {
    (void)idx, (void)who, (void)req_code;
    if (reply)
        store_counters(elm, reply->error, {reply->in_octets, reply->in_packets, reply->errors,
                                           reply->out_octets, reply->out_packets, 0});
    return 0;
}

// Sets the value of request from r: the column's counter, or, without
// counters, noSuchInstance (GET of a vanished interface) or genErr.
void set_answer(netsnmp_agent_request_info *reqinfo, netsnmp_request_info *request,
                const DelegatedRequest *r) {
    if (r->have_counters) {
        const uint64_t v = r->counters[cidx(r->column->counter)];
        if (r->column->type == ASN_COUNTER64) {
            counter64 c64;
            c64.high = static_cast<u_long>(v >> 32);
            c64.low = static_cast<u_long>(v & 0xffffffffu);
            snmp_set_var_typed_value(request->requestvb, ASN_COUNTER64, &c64, sizeof c64);
        } else {
            const u_long low = static_cast<u_long>(v & 0xffffffffu);
            snmp_set_var_typed_value(request->requestvb, ASN_COUNTER, &low, sizeof low);
        }
        g_counters.answered++;
        return;
    }
    const bool gone = r->error == ENODEV || r->error == ENXIO;
    netsnmp_set_request_error(reqinfo, request,
                              r->mode == MODE_GET && gone ? SNMP_NOSUCHINSTANCE : SNMP_ERR_GENERR);
    g_counters.answered_error++;
}

// Answers the delegated varbind of r and frees r.
void answer(DelegatedRequest *r) {
    netsnmp_delegated_cache *dc = netsnmp_handler_check_cache(r->dc);
    if (!dc) {
        // The agent gave the SNMP request up (its session went away).
        g_counters.dropped++;
        netsnmp_free_delegated_cache(r->dc);
        delete r;
        return;
    }
    set_answer(dc->reqinfo, dc->requests, r);
    dc->requests->delegated = 0;
    netsnmp_free_delegated_cache(dc);
    delete r;
}

// ---- asking the library ---------------------------------------------------------

// Asks the library for link's statistics for request. A request left
// outstanding is delegated, to be answered by the reply or the sweep; one the
// library completed before returning is answered at once.
void start_fetch(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                 netsnmp_agent_request_info *reqinfo, netsnmp_request_info *request,
                 const Column &col, const LinkInfo &link) {
    auto *elm = static_cast<asq_elm *>(lmld_malloc(2, 0, 1, sizeof(asq_elm), __FILE__, __LINE__));
    if (!elm) {
        netsnmp_set_request_error(reqinfo, request, SNMP_ERR_RESOURCEUNAVAILABLE);
        return;
    }
    auto *r = new DelegatedRequest{nullptr, &col, reqinfo->mode};
    g_counters.requests++;
    elm->oevs = r;
    elm->timeout_fn = default_timeout_cb_fn;
    const int32_t ifIndex = static_cast<int32_t>(link.ifindex);
    int32_t rc;
    if (link.sub_interface) {
        g_counters.requests_ifl++;
        elm->stats_cb = ifl_stats_copy;
        elm->complete_fn = default_stats_complete_fn;
        rts_iflsm *rec = nullptr;
        rc = rtslib_async_stats(nullptr, g_cfg.kernel, 0, g_cfg.ev, link.name.c_str(), ifIndex,
                                link.ifindex, g_cfg.who, kRequesterFlags, &rec, elm, kSubtype);
        rtslib_msg_free(g_cfg.kernel, rec); // a synchronous fetch's record is ours
    } else {
        g_counters.requests_ifd++;
        elm->ifd_stats_cb = ifd_stats_copy;
        elm->ifd_complete_fn = default_ifd_stats_complete_fn;
        rts_ifdsm *rec = nullptr;
        rc = rtslib_async_ifd_stats(0, 0, g_cfg.kernel, 0, g_cfg.ev, link.name.c_str(), ifIndex,
                                    link.ifindex, g_cfg.who, kRequesterFlags, &rec, elm);
        rtslib_msg_free(g_cfg.kernel, rec);
    }
    if (elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) {
        // Queued: nothing can answer it before this handler returns.
        r->dc = netsnmp_create_delegated_cache(handler, reginfo, reqinfo, request, r);
        request->delegated = 1;
        g_counters.delegated++;
        return;
    }
    // Completed before returning: the element is still ours.
    if (!r->have_counters && r->error == 0) r->error = rc != 0 ? rc : EPROTO;
    lmld_free(elm, 1);
    set_answer(reqinfo, request, r);
    delete r;
}

// The instance a request names in col: its ifIndex when the OID is the
// column's OID and exactly one more sub-identifier.
bool instance_of(const Column &col, const netsnmp_variable_list *vb, uint32_t *ifindex) {
    const size_t base = col.table_len + 1;
    if (vb->name_length != base + 1) return false;
    if (snmp_oid_compare(vb->name, col.table_len, col.table, col.table_len) != 0 ||
        vb->name[col.table_len] != col.subid)
        return false;
    if (vb->name[base] == 0 || vb->name[base] > 0xffffffffu) return false;
    *ifindex = static_cast<uint32_t>(vb->name[base]);
    return true;
}

// For GETNEXT: the interface whose instance follows the request's OID in col,
// or null when the OID lies at or past the column's last instance.
const LinkInfo *next_instance(const Column &col, const netsnmp_variable_list *vb) {
    oid base[MAX_OID_LEN];
    std::memcpy(base, col.table, col.table_len * sizeof(oid));
    base[col.table_len] = col.subid;
    const size_t base_len = col.table_len + 1;
    if (snmp_oid_compare(vb->name, vb->name_length, base, base_len) <= 0) return next_link(col, 0);
    if (snmp_oid_ncompare(vb->name, vb->name_length, base, base_len, base_len) != 0) return nullptr;
    if (vb->name_length == base_len) return next_link(col, 0);
    const oid after = vb->name[base_len];
    if (after > 0xffffffffu) return nullptr;
    return next_link(col, static_cast<uint32_t>(after));
}

int column_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                   netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    const Column &col = *static_cast<const Column *>(reginfo->my_reg_void);
    for (netsnmp_request_info *req = requests; req; req = req->next) {
        if (req->processed) continue;
        netsnmp_variable_list *vb = req->requestvb;
        switch (reqinfo->mode) {
        case MODE_GET: {
            uint32_t ifindex = 0;
            const LinkInfo *link = instance_of(col, vb, &ifindex) ? find_link(col, ifindex) : nullptr;
            if (!link) {
                netsnmp_set_request_error(reqinfo, req, SNMP_NOSUCHINSTANCE);
                continue;
            }
            start_fetch(handler, reginfo, reqinfo, req, col, *link);
            break;
        }
        case MODE_GETNEXT: {
            const LinkInfo *link = next_instance(col, vb);
            if (!link) continue; // left unanswered: the agent goes on to the next registration
            oid name[MAX_OID_LEN];
            std::memcpy(name, col.table, col.table_len * sizeof(oid));
            name[col.table_len] = col.subid;
            name[col.table_len + 1] = link->ifindex;
            snmp_set_var_objid(vb, name, col.table_len + 2);
            start_fetch(handler, reginfo, reqinfo, req, col, *link);
            break;
        }
        default:
            netsnmp_set_request_error(reqinfo, req, SNMP_ERR_GENERR);
            break;
        }
    }
    return SNMP_ERR_NOERROR;
}

} // namespace

bool ifmib_register(const IfmibConfig &cfg) {
    g_cfg = cfg;
    bool ok = true;
    for (const Column &col : kColumns) {
        oid root[MAX_OID_LEN];
        std::memcpy(root, col.table, col.table_len * sizeof(oid));
        root[col.table_len] = col.subid;
        netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
            col.name, column_handler, root, col.table_len + 1, HANDLER_CAN_RONLY);
        if (!reg) {
            ok = false;
            continue;
        }
        reg->my_reg_void = const_cast<Column *>(&col);
        if (netsnmp_register_handler(reg) != MIB_REGISTERED_OK) ok = false;
    }
    return ok;
}

const IfmibCounters &ifmib_counters() { return g_counters; }

} // namespace agentx

extern "C" {

// Resumes a suspended SNMP request: oevs is the delegated-request record the
// handler made; elm is freed by the caller right after.
int snmpEntry_continue_oev(void *oevs, void *elm) {
    (void)elm;
    if (!oevs) return 0;
    agentx::answer(static_cast<agentx::DelegatedRequest *>(oevs));
    return 0;
}

} // extern "C"

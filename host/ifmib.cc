// The IF-MIB counter columns of tarvo-agentx.
//
// The master agent keeps its own interface MIB for the descriptive columns;
// the subagent registers every counter column over it (a column's OID is more
// specific than the table's, so the master hands these to the subagent).
//
// For every GET or GETNEXT varbind of a counter column the handler finds the
// row (the ifIndex, which is the Linux ifindex) by binary search in the
// interface list, sorted by ifindex, makes a request record and an element
// (from lmld_malloc) whose oevs points at that record, and asks libtarvo for
// the interface's statistics: as a physical interface
// (rtslib_async_ifd_stats) for a link, as a logical interface
// (rtslib_async_stats) for a VLAN (or macvlan) sub-interface. A request left
// outstanding is delegated; the element's statistics callback copies the
// counters of the reply into the record, and snmpEntry_continue_oev answers
// the delegated varbind from it and frees it. A request the library completed
// before returning (a synchronous fetch, or a failure) is answered at once
// and its element freed here.
//
// An interface may vanish between the list and the kernel's answer: a GET is
// then answered noSuchInstance, and a GETNEXT moves on to the next row.
#include "ifmib.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "rtnl_source.h"

namespace agentx {
namespace {

constexpr uint32_t kRequesterFlags = 0x1;       // the one kind of statistics this host asks for
constexpr int64_t kLinkListMillis = 1000;       // how long a dump of the interfaces is reused
constexpr int64_t kDumpRetryFirstMillis = 100;  // a failed dump is retried after this, doubling
constexpr int64_t kDumpRetryMaxMillis = 5000;
constexpr uint8_t kSubtype = 0;

struct Column {
    const char *name;
    oid table[10];  // the table entry's OID
    size_t table_len;
    oid subid;    // the column
    u_char type;  // ASN_COUNTER (low 32 bits) or ASN_COUNTER64
    uint64_t LinkCounters::*counter;
};

#define IF_ENTRY {1, 3, 6, 1, 2, 1, 2, 2, 1}, 9
#define IFX_ENTRY {1, 3, 6, 1, 2, 1, 31, 1, 1, 1}, 10
using LC = LinkCounters;

// Every counter column of ifTable and ifXTable.
const Column kColumns[] = {
    {"ifInOctets", IF_ENTRY, 10, ASN_COUNTER, &LC::in_octets},
    {"ifInUcastPkts", IF_ENTRY, 11, ASN_COUNTER, &LC::in_ucast},
    {"ifInNUcastPkts", IF_ENTRY, 12, ASN_COUNTER, &LC::in_mcast},  // multicast and broadcast
    {"ifInDiscards", IF_ENTRY, 13, ASN_COUNTER, &LC::in_discards},
    {"ifInErrors", IF_ENTRY, 14, ASN_COUNTER, &LC::in_errors},
    {"ifInUnknownProtos", IF_ENTRY, 15, ASN_COUNTER, &LC::in_unknown},
    {"ifOutOctets", IF_ENTRY, 16, ASN_COUNTER, &LC::out_octets},
    {"ifOutUcastPkts", IF_ENTRY, 17, ASN_COUNTER, &LC::out_ucast},
    {"ifOutNUcastPkts", IF_ENTRY, 18, ASN_COUNTER, &LC::out_mcast},  // Linux keeps neither
    {"ifOutDiscards", IF_ENTRY, 19, ASN_COUNTER, &LC::out_discards},
    {"ifOutErrors", IF_ENTRY, 20, ASN_COUNTER, &LC::out_errors},
    {"ifInMulticastPkts", IFX_ENTRY, 2, ASN_COUNTER, &LC::in_mcast},
    {"ifInBroadcastPkts", IFX_ENTRY, 3, ASN_COUNTER, &LC::in_bcast},
    {"ifOutMulticastPkts", IFX_ENTRY, 4, ASN_COUNTER, &LC::out_mcast},
    {"ifOutBroadcastPkts", IFX_ENTRY, 5, ASN_COUNTER, &LC::out_bcast},
    {"ifHCInOctets", IFX_ENTRY, 6, ASN_COUNTER64, &LC::in_octets},
    {"ifHCInUcastPkts", IFX_ENTRY, 7, ASN_COUNTER64, &LC::in_ucast},
    {"ifHCInMulticastPkts", IFX_ENTRY, 8, ASN_COUNTER64, &LC::in_mcast},
    {"ifHCInBroadcastPkts", IFX_ENTRY, 9, ASN_COUNTER64, &LC::in_bcast},
    {"ifHCOutOctets", IFX_ENTRY, 10, ASN_COUNTER64, &LC::out_octets},
    {"ifHCOutUcastPkts", IFX_ENTRY, 11, ASN_COUNTER64, &LC::out_ucast},
    {"ifHCOutMulticastPkts", IFX_ENTRY, 12, ASN_COUNTER64, &LC::out_mcast},
    {"ifHCOutBroadcastPkts", IFX_ENTRY, 13, ASN_COUNTER64, &LC::out_bcast},
};

#undef IF_ENTRY
#undef IFX_ENTRY

// What the library's answer to one request was.
enum class Outcome {
    None,      // no answer (the request expired, or the library answered nothing)
    Counters,  // the interface's counters
    Vanished,  // the statistics source knows no such interface (any more)
    Failed,    // any other failure
};

// One varbind's request: what to answer it with, once the library answered.
struct DelegatedRequest {
    netsnmp_delegated_cache *dc = nullptr;  // set once delegated
    const Column *column = nullptr;
    int mode = MODE_GET;   // MODE_GET or MODE_GETNEXT
    uint32_t ifindex = 0;  // the row asked for
    Outcome outcome = Outcome::None;
    int32_t library_result = 0;  // what the request entry point returned
    LinkCounters counters{};
};

IfmibConfig g_cfg;
IfmibCounters g_counters;
std::vector<DelegatedRequest *> g_deferred;  // GETNEXTs to move on

// The interface list: renewed once it is older than kLinkListMillis or known
// to be stale; a failed dump keeps the last list and is retried with a
// back-off.
struct LinkList {
    std::vector<LinkInfo> links;
    bool valid = false;
    bool stale = false;
    int64_t taken_ms = 0;
    int64_t retry_ms = 0;    // no dump before this
    int64_t backoff_ms = 0;  // the wait after the last failed dump
};
LinkList g_list;

int64_t mono_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The interfaces sorted by ifindex; null while no dump has succeeded.
const std::vector<LinkInfo> *links() {
    const int64_t now = mono_ms();
    const bool due = !g_list.valid || g_list.stale || now - g_list.taken_ms >= kLinkListMillis;
    if (due && now >= g_list.retry_ms) {
        if (rtnl_list_links(g_cfg.kernel, g_list.links)) {
            g_list.valid = true;
            g_list.stale = false;
            g_list.taken_ms = now;
            g_list.backoff_ms = 0;
            g_list.retry_ms = 0;
        } else {
            g_list.backoff_ms = g_list.backoff_ms == 0 ? kDumpRetryFirstMillis
                                                       : std::min(2 * g_list.backoff_ms, kDumpRetryMaxMillis);
            g_list.retry_ms = now + g_list.backoff_ms;
        }
    }
    return g_list.valid ? &g_list.links : nullptr;
}

const LinkInfo *find_link(const std::vector<LinkInfo> &l, uint32_t ifindex) {
    auto it = std::lower_bound(l.begin(), l.end(), ifindex,
                               [](const LinkInfo &a, uint32_t i) { return a.ifindex < i; });
    return it != l.end() && it->ifindex == ifindex ? &*it : nullptr;
}

// The first interface after ifindex (0: the first of all).
const LinkInfo *next_link(const std::vector<LinkInfo> &l, uint32_t after) {
    auto it = std::upper_bound(l.begin(), l.end(), after,
                               [](uint32_t i, const LinkInfo &a) { return i < a.ifindex; });
    return it != l.end() ? &*it : nullptr;
}

// ---- the element's callbacks ------------------------------------------------------

DelegatedRequest *record_of(asq_elm *elm) { return static_cast<DelegatedRequest *>(elm->oevs); }

// Keeps what a reply of the source said in the element's request record.
void store_reply(asq_elm *elm, int16_t error, const void *reply) {
    DelegatedRequest *r = record_of(elm);
    const LinkCounters *c = rtnl_message_counters(reply);
    if (error == 0 && c) {
        r->counters = *c;
        r->outcome = Outcome::Counters;
    } else {
        r->outcome = error == kRtnlNoSuchLink ? Outcome::Vanished : Outcome::Failed;
    }
}

// The statistics callbacks: a null reply (an expired request) leaves the
// record without an answer.
int32_t ifd_stats_copy(uint32_t idx, uint8_t who, uint8_t req_code, asq_elm *elm, rts_ifdsm *reply) {
    (void)idx, (void)who, (void)req_code;
    if (reply) store_reply(elm, reply->error, reply);
    return 0;
}

int32_t ifl_stats_copy(uint32_t *idx, uint8_t who, uint8_t req_code, asq_elm *elm, rts_iflsm *reply) {
    (void)idx, (void)who, (void)req_code;
    if (reply) store_reply(elm, reply->error, reply);
    return 0;
}

// Sets the value of request from r: the column's counter, noSuchInstance for
// a GET of a vanished interface, else genErr.
void set_answer(netsnmp_agent_request_info *reqinfo, netsnmp_request_info *request,
                const DelegatedRequest *r) {
    if (r->outcome == Outcome::Counters) {
        const uint64_t v = r->counters.*(r->column->counter);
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
    netsnmp_set_request_error(reqinfo, request,
                              r->outcome == Outcome::Vanished && r->mode == MODE_GET ? SNMP_NOSUCHINSTANCE
                                                                                     : SNMP_ERR_GENERR);
    g_counters.answered_error++;
}

// ---- asking the library ---------------------------------------------------------

// Asks the library for link's statistics for r. True when the request is left
// outstanding (the reply or the sweep answers it); false when the library
// completed it before returning, with r->outcome set.
bool start_fetch(DelegatedRequest *r, const LinkInfo &link) {
    r->ifindex = link.ifindex;
    r->outcome = Outcome::None;
    auto *elm = static_cast<asq_elm *>(lmld_malloc(2, 0, 1, sizeof(asq_elm), __FILE__, __LINE__));
    if (!elm) {
        r->outcome = Outcome::Failed;
        return false;
    }
    g_counters.requests++;
    elm->oevs = r;
    elm->timeout_fn = default_timeout_cb_fn;
    const int32_t ifIndex = static_cast<int32_t>(link.ifindex);
    if (link.sub_interface || link.ifd_index == 0) {
        g_counters.requests_ifl++;
        elm->stats_cb = ifl_stats_copy;
        elm->complete_fn = default_stats_complete_fn;
        rts_iflsm *rec = nullptr;
        r->library_result = rtslib_async_stats(nullptr, g_cfg.kernel, 0, g_cfg.ev, link.name.c_str(), ifIndex,
                                               link.ifindex, g_cfg.who, kRequesterFlags, &rec, elm, kSubtype);
        rtslib_msg_free(g_cfg.kernel, rec);  // a synchronous fetch's record is ours
    } else {
        g_counters.requests_ifd++;
        elm->ifd_stats_cb = ifd_stats_copy;
        elm->ifd_complete_fn = default_ifd_stats_complete_fn;
        rts_ifdsm *rec = nullptr;
        r->library_result = rtslib_async_ifd_stats(0, 0, g_cfg.kernel, 0, g_cfg.ev, link.name.c_str(), ifIndex,
                                                   link.ifd_index, g_cfg.who, kRequesterFlags, &rec, elm);
        rtslib_msg_free(g_cfg.kernel, rec);
    }
    if (elm->wantsflag & ASQ_WANTS_FETCH_OUTSTANDING) return true;  // queued: the reply answers it
    // Completed before returning: the element is still ours. Without a reply,
    // the library's result says why.
    if (r->outcome == Outcome::None)
        r->outcome = r->library_result == kRtnlNoSuchLink ? Outcome::Vanished : Outcome::Failed;
    lmld_free(elm, 1);
    return false;
}

// The OID of col's instance for ifindex, in vb.
void set_instance(const Column &col, netsnmp_variable_list *vb, uint32_t ifindex) {
    oid name[MAX_OID_LEN];
    std::memcpy(name, col.table, col.table_len * sizeof(oid));
    name[col.table_len] = col.subid;
    name[col.table_len + 1] = ifindex;
    snmp_set_var_objid(vb, name, col.table_len + 2);
}

// Runs r's request from link on until it is outstanding or answered. A
// GETNEXT whose interface vanished moves on to the next interface; past the
// last it is left unanswered, so that the agent goes on to what follows the
// column. True when the request is outstanding.
bool run_request(DelegatedRequest *r, const LinkInfo *link, netsnmp_agent_request_info *reqinfo,
                 netsnmp_request_info *request) {
    for (;;) {
        if (start_fetch(r, *link)) return true;
        if (r->outcome != Outcome::Vanished || r->mode != MODE_GETNEXT) break;
        g_counters.moved_on++;
        g_list.stale = true;
        const std::vector<LinkInfo> *l = links();
        link = l ? next_link(*l, r->ifindex) : nullptr;
        if (!link) return false;  // left unanswered
        set_instance(*r->column, request->requestvb, link->ifindex);
    }
    set_answer(reqinfo, request, r);
    return false;
}

// Finishes a delegated request: answers its varbind, or hands a GETNEXT whose
// interface vanished to the main loop to move it on (the library is not
// entered again from its own reply).
void finish(DelegatedRequest *r) {
    netsnmp_delegated_cache *dc = netsnmp_handler_check_cache(r->dc);
    if (!dc) {
        // The agent gave the SNMP request up (its session went away).
        g_counters.dropped++;
        netsnmp_free_delegated_cache(r->dc);
        delete r;
        return;
    }
    if (r->outcome == Outcome::Vanished && r->mode == MODE_GETNEXT) {
        g_deferred.push_back(r);
        return;
    }
    set_answer(dc->reqinfo, dc->requests, r);
    dc->requests->delegated = 0;
    netsnmp_free_delegated_cache(dc);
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
const LinkInfo *next_instance(const std::vector<LinkInfo> &l, const Column &col,
                              const netsnmp_variable_list *vb) {
    oid base[MAX_OID_LEN];
    std::memcpy(base, col.table, col.table_len * sizeof(oid));
    base[col.table_len] = col.subid;
    const size_t base_len = col.table_len + 1;
    if (snmp_oid_compare(vb->name, vb->name_length, base, base_len) <= 0) return next_link(l, 0);
    if (snmp_oid_ncompare(vb->name, vb->name_length, base, base_len, base_len) != 0) return nullptr;
    if (vb->name_length == base_len) return next_link(l, 0);
    const oid after = vb->name[base_len];
    if (after > 0xffffffffu) return nullptr;
    return next_link(l, static_cast<uint32_t>(after));
}

int column_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                   netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    const Column &col = *static_cast<const Column *>(reginfo->my_reg_void);
    for (netsnmp_request_info *req = requests; req; req = req->next) {
        if (req->processed) continue;
        if (reqinfo->mode != MODE_GET && reqinfo->mode != MODE_GETNEXT) {
            netsnmp_set_request_error(reqinfo, req, SNMP_ERR_GENERR);
            continue;
        }
        const std::vector<LinkInfo> *l = links();
        if (!l) {
            // No interface list yet: the kernel refused every dump so far.
            netsnmp_set_request_error(reqinfo, req, SNMP_ERR_GENERR);
            continue;
        }
        netsnmp_variable_list *vb = req->requestvb;
        const LinkInfo *link = nullptr;
        if (reqinfo->mode == MODE_GET) {
            uint32_t ifindex = 0;
            link = instance_of(col, vb, &ifindex) ? find_link(*l, ifindex) : nullptr;
            if (!link) {
                netsnmp_set_request_error(reqinfo, req, SNMP_NOSUCHINSTANCE);
                continue;
            }
        } else {
            link = next_instance(*l, col, vb);
            if (!link) continue;  // left unanswered: the agent goes on to the next registration
            set_instance(col, vb, link->ifindex);
        }
        auto *r = new DelegatedRequest;
        r->column = &col;
        r->mode = reqinfo->mode;
        if (run_request(r, link, reqinfo, req)) {
            r->dc = netsnmp_create_delegated_cache(handler, reginfo, reqinfo, req, r);
            req->delegated = 1;
            g_counters.delegated++;
        } else {
            delete r;
        }
    }
    return SNMP_ERR_NOERROR;
}

}  // namespace

int ifmib_register(const IfmibConfig &cfg) {
    g_cfg = cfg;
    bool ok = true;
    int made = 0;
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
        else made++;
    }
    return ok ? made : -1;
}

void ifmib_run_deferred() {
    while (!g_deferred.empty()) {
        std::vector<DelegatedRequest *> batch;
        batch.swap(g_deferred);
        for (DelegatedRequest *r : batch) {
            netsnmp_delegated_cache *dc = netsnmp_handler_check_cache(r->dc);
            if (!dc) {
                g_counters.dropped++;
                netsnmp_free_delegated_cache(r->dc);
                delete r;
                continue;
            }
            g_counters.moved_on++;
            g_list.stale = true;
            const std::vector<LinkInfo> *l = links();
            const LinkInfo *link = l ? next_link(*l, r->ifindex) : nullptr;
            if (link) {
                set_instance(*r->column, dc->requests->requestvb, link->ifindex);
                if (run_request(r, link, dc->reqinfo, dc->requests)) continue;  // outstanding again
            }
            // Answered, or past the last interface and left unanswered.
            dc->requests->delegated = 0;
            netsnmp_free_delegated_cache(dc);
            delete r;
        }
    }
}

const IfmibCounters &ifmib_counters() { return g_counters; }

}  // namespace agentx

extern "C" {

// Resumes a suspended SNMP request: oevs is the request record the handler
// made; elm is freed by the caller right after.
int snmpEntry_continue_oev(void *oevs, void *elm) {
    (void)elm;
    if (!oevs) return 0;
    agentx::finish(static_cast<agentx::DelegatedRequest *>(oevs));
    return 0;
}

}  // extern "C"

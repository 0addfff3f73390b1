// The IF-MIB objects of tarvo-agentx: ifNumber, ifTable, ifXTable and
// ifTableLastChange, every object the stock agent's interface MIB serves on
// Linux, for every interface the kernel lists.
//
// Each table is registered whole, at its entry's OID (more specific than a
// master's own table registration, so these win over a master's interface
// MIB where it has one), so that the master hands all the varbinds of one
// request that fall in a table to the subagent in one AgentX PDU, whatever
// their columns. The handler finds the column in the table's list and the
// row (the ifIndex, which is the Linux ifindex) by binary search in the
// interface list, sorted by ifindex.
//
// Descriptive columns are answered from the interface list, renewed from the
// kernel at least every second. For every counter varbind the handler makes a
// request record and an element (from lmld_malloc) whose oevs points at that
// record, and asks libtarvo for the interface's statistics: as a physical
// interface (rtslib_async_ifd_stats) for a link, as a logical interface
// (rtslib_async_stats) for a VLAN (or macvlan) sub-interface. The varbinds of
// one PDU for one interface share one kernel fetch (the library's riders). A
// request left outstanding is delegated; the element's statistics callback
// copies the counters of the reply into the record, and
// snmpEntry_continue_oev answers the delegated varbind from it and frees it.
// A request the library completed before returning (a synchronous fetch, or
// a failure) is answered at once and its element freed here.
//
// An interface may vanish between the list and the kernel's answer: a GET is
// then answered noSuchInstance, and a GETNEXT moves on to the next row, past
// the column's last row to the next column's first.
#include "ifmib.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <linux/if_arp.h>
#include <vector>

#include "rtnl_source.h"

namespace agentx {
namespace {

constexpr uint32_t kRequesterFlags = 0x1;       // the one kind of statistics this host asks for
constexpr int64_t kLinkListMillis = 1000;       // how long a dump of the interfaces is reused
constexpr int64_t kDumpRetryFirstMillis = 100;  // a failed dump is retried after this, doubling
constexpr int64_t kDumpRetryMaxMillis = 5000;
constexpr uint8_t kSubtype = 0;
constexpr uint32_t kLoopbackMbps = 10;  // what the stock agent gives loopback, which has no speed
constexpr uint64_t kGauge32Max = 0xffffffffu;
constexpr long kTrue = 1;  // TruthValue, and up(1) of the status columns
constexpr long kFalse = 2;

// The descriptive values, computed from the interface list.
enum class Info {
    None,  // a counter column
    Index,
    Descr,
    Type,
    Mtu,
    Speed,
    PhysAddress,
    AdminStatus,
    OperStatus,
    LastChange,
    OutQLen,
    Specific,
    Name,
    HighSpeed,
    Promiscuous,
    Connector,
    Alias,
    Discontinuity,
};

struct Column {
    const char *name;
    oid subid;
    u_char type;                      // the value's ASN type (ASN_COUNTER: the counter's low 32 bits)
    uint64_t LinkCounters::*counter;  // a counter column's counter; null for the others
    Info info;                        // a descriptive column's value
};

struct Table {
    const char *name;
    oid entry[10];  // the table entry's OID
    size_t entry_len;
    const Column *columns;  // by rising sub-identifier
    size_t ncolumns;
};

using LC = LinkCounters;
#define COUNTER(name, subid, type, member) \
    { name, subid, type, &LC::member, Info::None }
#define INFO(name, subid, type, info) \
    { name, subid, type, nullptr, Info::info }

const Column kIfColumns[] = {
    INFO("ifIndex", 1, ASN_INTEGER, Index),
    INFO("ifDescr", 2, ASN_OCTET_STR, Descr),
    INFO("ifType", 3, ASN_INTEGER, Type),
    INFO("ifMtu", 4, ASN_INTEGER, Mtu),
    INFO("ifSpeed", 5, ASN_GAUGE, Speed),
    INFO("ifPhysAddress", 6, ASN_OCTET_STR, PhysAddress),
    INFO("ifAdminStatus", 7, ASN_INTEGER, AdminStatus),
    INFO("ifOperStatus", 8, ASN_INTEGER, OperStatus),
    INFO("ifLastChange", 9, ASN_TIMETICKS, LastChange),
    COUNTER("ifInOctets", 10, ASN_COUNTER, in_octets),
    COUNTER("ifInUcastPkts", 11, ASN_COUNTER, in_ucast),
    COUNTER("ifInNUcastPkts", 12, ASN_COUNTER, in_mcast),  // multicast and broadcast
    COUNTER("ifInDiscards", 13, ASN_COUNTER, in_discards),
    COUNTER("ifInErrors", 14, ASN_COUNTER, in_errors),
    COUNTER("ifInUnknownProtos", 15, ASN_COUNTER, in_unknown),
    COUNTER("ifOutOctets", 16, ASN_COUNTER, out_octets),
    COUNTER("ifOutUcastPkts", 17, ASN_COUNTER, out_ucast),
    COUNTER("ifOutNUcastPkts", 18, ASN_COUNTER, out_mcast),  // Linux keeps neither
    COUNTER("ifOutDiscards", 19, ASN_COUNTER, out_discards),
    COUNTER("ifOutErrors", 20, ASN_COUNTER, out_errors),
    INFO("ifOutQLen", 21, ASN_GAUGE, OutQLen),
    INFO("ifSpecific", 22, ASN_OBJECT_ID, Specific),
};

// ifLinkUpDownTrapEnable (14) is left out: no trap is sent.
const Column kIfXColumns[] = {
    INFO("ifName", 1, ASN_OCTET_STR, Name),
    COUNTER("ifInMulticastPkts", 2, ASN_COUNTER, in_mcast),
    COUNTER("ifInBroadcastPkts", 3, ASN_COUNTER, in_bcast),
    COUNTER("ifOutMulticastPkts", 4, ASN_COUNTER, out_mcast),
    COUNTER("ifOutBroadcastPkts", 5, ASN_COUNTER, out_bcast),
    COUNTER("ifHCInOctets", 6, ASN_COUNTER64, in_octets),
    COUNTER("ifHCInUcastPkts", 7, ASN_COUNTER64, in_ucast),
    COUNTER("ifHCInMulticastPkts", 8, ASN_COUNTER64, in_mcast),
    COUNTER("ifHCInBroadcastPkts", 9, ASN_COUNTER64, in_bcast),
    COUNTER("ifHCOutOctets", 10, ASN_COUNTER64, out_octets),
    COUNTER("ifHCOutUcastPkts", 11, ASN_COUNTER64, out_ucast),
    COUNTER("ifHCOutMulticastPkts", 12, ASN_COUNTER64, out_mcast),
    COUNTER("ifHCOutBroadcastPkts", 13, ASN_COUNTER64, out_bcast),
    INFO("ifHighSpeed", 15, ASN_GAUGE, HighSpeed),
    INFO("ifPromiscuousMode", 16, ASN_INTEGER, Promiscuous),
    INFO("ifConnectorPresent", 17, ASN_INTEGER, Connector),
    INFO("ifAlias", 18, ASN_OCTET_STR, Alias),
    INFO("ifCounterDiscontinuityTime", 19, ASN_TIMETICKS, Discontinuity),
};

#undef COUNTER
#undef INFO

const Table kTables[] = {
    {"ifTable", {1, 3, 6, 1, 2, 1, 2, 2, 1}, 9, kIfColumns, std::size(kIfColumns)},
    {"ifXTable", {1, 3, 6, 1, 2, 1, 31, 1, 1, 1}, 10, kIfXColumns, std::size(kIfXColumns)},
};

// The two scalars, registered as instances.
enum class Scalar { Number,
                    TableLastChange };
struct ScalarReg {
    const char *name;
    oid instance[11];
    size_t len;
    Scalar which;
};
const ScalarReg kScalars[] = {
    {"ifNumber", {1, 3, 6, 1, 2, 1, 2, 1, 0}, 9, Scalar::Number},
    {"ifTableLastChange", {1, 3, 6, 1, 2, 1, 31, 1, 5, 0}, 10, Scalar::TableLastChange},
};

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
    const Table *table = nullptr;
    size_t col = 0;        // the column, an index into table->columns
    int mode = MODE_GET;   // MODE_GET or MODE_GETNEXT
    uint32_t ifindex = 0;  // the row asked for
    Outcome outcome = Outcome::None;
    int32_t library_result = 0;  // what the request entry point returned
    LinkCounters counters{};
};

// One row: the interface as the kernel lists it, and what the agent keeps
// about it across dumps (in agent up-time, hundredths of a second).
struct Row {
    LinkInfo link;
    u_long last_change = 0;   // its operational status last changed (0: before the start)
    u_long created = 0;       // it appeared (0: it was there at the start)
    int64_t speed_mbps = -1;  // asked of the kernel once per dump (-1: not yet)
};

IfmibConfig g_cfg;
IfmibCounters g_counters;
std::vector<DelegatedRequest *> g_deferred;  // GETNEXTs to move on

// The interface list: renewed once it is older than kLinkListMillis or known
// to be stale; a failed dump keeps the last list and is retried with a
// back-off.
struct LinkList {
    std::vector<Row> rows;
    bool valid = false;
    bool stale = false;
    int64_t taken_ms = 0;
    int64_t retry_ms = 0;      // no dump before this
    int64_t backoff_ms = 0;    // the wait after the last failed dump
    u_long table_changed = 0;  // a row last appeared or went (0: none since the start)
    std::vector<LinkInfo> scratch;
};
LinkList g_list;

int64_t mono_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool oper_up(const LinkInfo &l) { return (l.flags & IFF_RUNNING) != 0; }

// Takes a new dump: rows keep what the agent knew of their interface; a row
// that appears, goes or changes its operational status is stamped now.
void take_dump(std::vector<LinkInfo> &links) {
    const u_long now = g_list.valid ? netsnmp_get_agent_uptime() : 0;
    std::vector<Row> rows;
    rows.reserve(links.size());
    size_t kept = 0;
    auto old = g_list.rows.begin();
    for (LinkInfo &l : links) {
        while (old != g_list.rows.end() && old->link.ifindex < l.ifindex) ++old;
        Row r;
        if (old != g_list.rows.end() && old->link.ifindex == l.ifindex) {
            r.last_change = oper_up(old->link) != oper_up(l) ? now : old->last_change;
            r.created = old->created;
            kept++;
        } else {
            r.last_change = r.created = now;
            if (g_list.valid) g_list.table_changed = now;
        }
        r.link = std::move(l);
        rows.push_back(std::move(r));
    }
    if (kept != g_list.rows.size()) g_list.table_changed = now;  // some went
    g_list.rows = std::move(rows);
}

// The rows sorted by ifindex; null while no dump has succeeded.
std::vector<Row> *links() {
    const int64_t now = mono_ms();
    const bool due = !g_list.valid || g_list.stale || now - g_list.taken_ms >= kLinkListMillis;
    if (due && now >= g_list.retry_ms) {
        if (rtnl_list_links(g_cfg.kernel, g_list.scratch)) {
            take_dump(g_list.scratch);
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
    return g_list.valid ? &g_list.rows : nullptr;
}

Row *find_row(std::vector<Row> &rows, uint32_t ifindex) {
    auto it = std::lower_bound(rows.begin(), rows.end(), ifindex,
                               [](const Row &a, uint32_t i) { return a.link.ifindex < i; });
    return it != rows.end() && it->link.ifindex == ifindex ? &*it : nullptr;
}

// The first row after ifindex (0: the first of all).
Row *next_row(std::vector<Row> &rows, uint32_t after) {
    auto it = std::upper_bound(rows.begin(), rows.end(), after,
                               [](uint32_t i, const Row &a) { return i < a.link.ifindex; });
    return it != rows.end() ? &*it : nullptr;
}

// The instance that follows (col, after) in table t: the next row of the
// column, else the first row of a later column. False past the table's end.
bool next_in_table(const Table &t, std::vector<Row> &rows, size_t col, uint32_t after, size_t *out_col,
                   Row **out_row) {
    for (; col < t.ncolumns; col++, after = 0) {
        if (Row *r = next_row(rows, after)) {
            *out_col = col;
            *out_row = r;
            return true;
        }
    }
    return false;
}

// ---- the descriptive values -------------------------------------------------

// IANAifType of a link from its ARPHRD type, as the stock agent maps it.
long if_type(const LinkInfo &l) {
    switch (l.arp_type) {
    case ARPHRD_ETHER:
        return 6;  // ethernetCsmacd
    case ARPHRD_LOOPBACK:
        return 24;  // softwareLoopback
    case ARPHRD_PPP:
        return 23;
    case ARPHRD_SLIP:
        return 28;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
        return 131;  // tunnel
    case ARPHRD_IEEE80211:
        return 71;
    case ARPHRD_INFINIBAND:
        return 199;
    default:
        return 1;  // other
    }
}

uint64_t speed_mbps(Row &r) {
    if (r.speed_mbps < 0)
        r.speed_mbps = static_cast<int64_t>((r.link.flags & IFF_LOOPBACK)
                                                ? kLoopbackMbps
                                                : rtnl_link_speed_mbps(g_cfg.kernel, r.link.name));
    return static_cast<uint64_t>(r.speed_mbps);
}

void set_integer(netsnmp_variable_list *vb, u_char type, long v) {
    snmp_set_var_typed_value(vb, type, &v, sizeof v);
}
void set_unsigned(netsnmp_variable_list *vb, u_char type, uint64_t v) {
    const u_long u = static_cast<u_long>(std::min(v, kGauge32Max));
    snmp_set_var_typed_value(vb, type, &u, sizeof u);
}
void set_string(netsnmp_variable_list *vb, const std::string &s) {
    snmp_set_var_typed_value(vb, ASN_OCTET_STR, s.data(), s.size());
}

// Sets vb to column col's descriptive value for row r.
void set_info(const Column &col, Row &r, netsnmp_variable_list *vb) {
    const LinkInfo &l = r.link;
    switch (col.info) {
    case Info::Index:
        return set_integer(vb, ASN_INTEGER, static_cast<long>(l.ifindex));
    case Info::Descr:
    case Info::Name:
        return set_string(vb, l.name);
    case Info::Type:
        return set_integer(vb, ASN_INTEGER, if_type(l));
    case Info::Mtu:
        return set_integer(vb, ASN_INTEGER, static_cast<long>(l.mtu));
    case Info::Speed:
        return set_unsigned(vb, ASN_GAUGE, speed_mbps(r) * 1000000);
    case Info::HighSpeed:
        return set_unsigned(vb, ASN_GAUGE, speed_mbps(r));
    case Info::PhysAddress: {
        // An address of zeros (loopback's) is none.
        const bool none = std::all_of(l.address.begin(), l.address.end(), [](char c) { return c == 0; });
        return set_string(vb, none ? std::string() : l.address);
    }
    case Info::AdminStatus:
        return set_integer(vb, ASN_INTEGER, (l.flags & IFF_UP) ? kTrue : kFalse);
    case Info::OperStatus:
        return set_integer(vb, ASN_INTEGER, oper_up(l) ? kTrue : kFalse);
    case Info::LastChange:
        return set_unsigned(vb, ASN_TIMETICKS, r.last_change);
    case Info::Discontinuity:
        return set_unsigned(vb, ASN_TIMETICKS, r.created);
    case Info::OutQLen:
        return set_unsigned(vb, ASN_GAUGE, 0);
    case Info::Specific: {
        static const oid kZeroDotZero[] = {0, 0};
        snmp_set_var_typed_value(vb, ASN_OBJECT_ID, kZeroDotZero, sizeof kZeroDotZero);
        return;
    }
    case Info::Promiscuous:
        return set_integer(vb, ASN_INTEGER, (l.flags & IFF_PROMISC) ? kTrue : kFalse);
    case Info::Connector:
        return set_integer(vb, ASN_INTEGER, (l.flags & IFF_LOOPBACK) ? kFalse : kTrue);
    case Info::Alias:
        return set_string(vb, l.alias);
    case Info::None:
        break;
    }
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
        const Column &col = r->table->columns[r->col];
        const uint64_t v = r->counters.*(col.counter);
        if (col.type == ASN_COUNTER64) {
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

// The OID of column col's instance for ifindex in table t, in vb.
void set_instance(const Table &t, size_t col, netsnmp_variable_list *vb, uint32_t ifindex) {
    oid name[MAX_OID_LEN];
    std::memcpy(name, t.entry, t.entry_len * sizeof(oid));
    name[t.entry_len] = t.columns[col].subid;
    name[t.entry_len + 1] = ifindex;
    snmp_set_var_objid(vb, name, t.entry_len + 2);
}

// Runs r's request from row on until it is outstanding or answered: a
// descriptive column is answered from the list, a counter asked of the
// library. A GETNEXT whose interface vanished moves on to the next instance;
// past the table's last it is left unanswered, so that the agent goes on to
// what follows the table. True when the request is outstanding.
bool run_request(DelegatedRequest *r, Row *row, netsnmp_agent_request_info *reqinfo,
                 netsnmp_request_info *request) {
    for (;;) {
        const Column &col = r->table->columns[r->col];
        if (!col.counter) {
            set_info(col, *row, request->requestvb);
            return false;
        }
        if (start_fetch(r, row->link)) return true;
        if (r->outcome != Outcome::Vanished || r->mode != MODE_GETNEXT) break;
        g_counters.moved_on++;
        g_list.stale = true;
        std::vector<Row> *l = links();
        if (!l || !next_in_table(*r->table, *l, r->col, r->ifindex, &r->col, &row)) return false;  // left unanswered
        set_instance(*r->table, r->col, request->requestvb, row->link.ifindex);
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

// The column of t with sub-identifier subid (t.ncolumns when none), and the
// first column at or after it.
size_t column_at_or_after(const Table &t, oid subid) {
    size_t c = 0;
    while (c < t.ncolumns && t.columns[c].subid < subid) c++;
    return c;
}

// For GET: the column and row a varbind names exactly; false when none.
bool exact_instance(const Table &t, std::vector<Row> &rows, const netsnmp_variable_list *vb, size_t *col,
                    Row **row) {
    if (vb->name_length != t.entry_len + 2 ||
        snmp_oid_ncompare(vb->name, vb->name_length, t.entry, t.entry_len, t.entry_len) != 0)
        return false;
    const size_t c = column_at_or_after(t, vb->name[t.entry_len]);
    if (c == t.ncolumns || t.columns[c].subid != vb->name[t.entry_len]) return false;
    const oid index = vb->name[t.entry_len + 1];
    if (index == 0 || index > 0xffffffffu) return false;
    *row = find_row(rows, static_cast<uint32_t>(index));
    *col = c;
    return *row != nullptr;
}

// For GETNEXT: the instance of t that follows the varbind's OID; false when
// the OID lies at or past the table's last instance.
bool following_instance(const Table &t, std::vector<Row> &rows, const netsnmp_variable_list *vb, size_t *col,
                        Row **row) {
    if (snmp_oid_compare(vb->name, vb->name_length, t.entry, t.entry_len) <= 0)
        return next_in_table(t, rows, 0, 0, col, row);
    if (snmp_oid_ncompare(vb->name, vb->name_length, t.entry, t.entry_len, t.entry_len) != 0) return false;
    if (vb->name_length == t.entry_len) return next_in_table(t, rows, 0, 0, col, row);
    const oid subid = vb->name[t.entry_len];
    const size_t c = column_at_or_after(t, subid);
    if (c == t.ncolumns) return false;
    if (t.columns[c].subid != subid || vb->name_length == t.entry_len + 1)
        return next_in_table(t, rows, c, 0, col, row);
    const oid after = vb->name[t.entry_len + 1];
    if (after > 0xffffffffu) return next_in_table(t, rows, c + 1, 0, col, row);
    return next_in_table(t, rows, c, static_cast<uint32_t>(after), col, row);
}

int table_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                  netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    const Table &t = *static_cast<const Table *>(reginfo->my_reg_void);
    for (netsnmp_request_info *req = requests; req; req = req->next) {
        if (req->processed) continue;
        if (reqinfo->mode != MODE_GET && reqinfo->mode != MODE_GETNEXT) {
            netsnmp_set_request_error(reqinfo, req, SNMP_ERR_GENERR);
            continue;
        }
        std::vector<Row> *l = links();
        if (!l) {
            // No interface list yet: the kernel refused every dump so far.
            netsnmp_set_request_error(reqinfo, req, SNMP_ERR_GENERR);
            continue;
        }
        netsnmp_variable_list *vb = req->requestvb;
        size_t col = 0;
        Row *row = nullptr;
        if (reqinfo->mode == MODE_GET) {
            if (!exact_instance(t, *l, vb, &col, &row)) {
                netsnmp_set_request_error(reqinfo, req, SNMP_NOSUCHINSTANCE);
                continue;
            }
        } else {
            if (!following_instance(t, *l, vb, &col, &row)) continue;  // left unanswered: the agent goes on
            set_instance(t, col, vb, row->link.ifindex);
        }
        if (!t.columns[col].counter) {
            set_info(t.columns[col], *row, vb);
            continue;
        }
        auto *r = new DelegatedRequest;
        r->table = &t;
        r->col = col;
        r->mode = reqinfo->mode;
        if (run_request(r, row, reqinfo, req)) {
            r->dc = netsnmp_create_delegated_cache(handler, reginfo, reqinfo, req, r);
            req->delegated = 1;
            g_counters.delegated++;
        } else {
            delete r;
        }
    }
    return SNMP_ERR_NOERROR;
}

// ifNumber and ifTableLastChange (the instance helper leaves only GETs of the
// instance).
int scalar_handler(netsnmp_mib_handler *, netsnmp_handler_registration *reginfo,
                   netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    const ScalarReg &s = *static_cast<const ScalarReg *>(reginfo->my_reg_void);
    for (netsnmp_request_info *req = requests; req; req = req->next) {
        if (req->processed) continue;
        const std::vector<Row> *l = links();
        if (reqinfo->mode != MODE_GET || !l) {
            netsnmp_set_request_error(reqinfo, req, SNMP_ERR_GENERR);
            continue;
        }
        if (s.which == Scalar::Number) set_integer(req->requestvb, ASN_INTEGER, static_cast<long>(l->size()));
        else set_unsigned(req->requestvb, ASN_TIMETICKS, g_list.table_changed);
    }
    return SNMP_ERR_NOERROR;
}

}  // namespace

int ifmib_register(const IfmibConfig &cfg) {
    g_cfg = cfg;
    bool ok = true;
    int made = 0;
    for (const Table &t : kTables) {
        netsnmp_handler_registration *reg =
            netsnmp_create_handler_registration(t.name, table_handler, t.entry, t.entry_len, HANDLER_CAN_RONLY);
        if (!reg) {
            ok = false;
            continue;
        }
        reg->my_reg_void = const_cast<Table *>(&t);
        if (netsnmp_register_handler(reg) != MIB_REGISTERED_OK) ok = false;
        else made++;
    }
    for (const ScalarReg &s : kScalars) {
        netsnmp_handler_registration *reg =
            netsnmp_create_handler_registration(s.name, scalar_handler, s.instance, s.len, HANDLER_CAN_RONLY);
        if (!reg) {
            ok = false;
            continue;
        }
        reg->my_reg_void = const_cast<ScalarReg *>(&s);
        if (netsnmp_register_read_only_instance(reg) != MIB_REGISTERED_OK) ok = false;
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
            std::vector<Row> *l = links();
            Row *row = nullptr;
            if (l && next_in_table(*r->table, *l, r->col, r->ifindex, &r->col, &row)) {
                set_instance(*r->table, r->col, dc->requests->requestvb, row->link.ifindex);
                if (run_request(r, row, dc->reqinfo, dc->requests)) continue;  // outstanding again
            }
            // Answered, or past the table's last instance and left unanswered.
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

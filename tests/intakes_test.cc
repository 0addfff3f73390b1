// The reply intakes side by side: the two forwarding-engine callbacks
// (logical interfaces and interface sets) and the two kernel handlers
// (logical and physical interfaces) meet the same faults of their sources the
// same way, each with its own texts.

#include <gmock/gmock.h>

#include "ifd_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using rec::fmt;
using rec::ptr;

// One forwarding-engine intake: its name in the texts, what its
// transfer-credits texts call the index, and how a context naming tag for
// idx reaches it.
struct PfedIntake {
    const char *name;
    const char *what;
    void (*deliver)(uint32_t idx, uint32_t tag, uint32_t flags, rts_iflsm *record, int32_t err_id);
};

// Hands callback cb a context of its own kind naming tag for idx.
template <class Ctx, void (*cb)(void *, Ctx *, rts_iflsm *, int32_t)>
void deliver_pfed(uint32_t idx, uint32_t tag, uint32_t flags, rts_iflsm *record, int32_t err_id) {
    Ctx c{};
    c.flags = flags;
    c.index = idx;
    std::memcpy(c.elm, &tag, sizeof tag);
    cb(nullptr, &c, record, err_id);
}

const PfedIntake kPfedIntakes[] = {
    {"libwsnmp_stats_async_cb", "ifl", deliver_pfed<libstats_ifl_ctx, libwsnmp_stats_async_cb>},
    {"libwsnmp_stats_async_iflset_cb", "iflset",
     deliver_pfed<libstats_iflset_ctx, libwsnmp_stats_async_iflset_cb>},
};

// One kernel intake: its kind, its validation hook and statistics callback,
// its texts, and how a message naming tag for idx reaches it.
struct KernelIntake {
    const char *name;
    uint8_t kind;
    const char *null_what;   // "iflstats" or "ifdstats"
    const char *stale_what;  // "resp-ifl" or "resp-ifd"
    const char *validate;    // the recording hook's journal name
    void (*install_rejecting_hook)();
    void *(*deliver)(rtslib_handle *h, uint32_t idx, uint32_t tag);  // the message it gave
    void (*deliver_null)(rtslib_handle *h);
};

rts_iflsm g_ifl_msg;
rts_ifdsm g_ifd_msg;

const KernelIntake kKernelIntakes[] = {
    {"async_ifls_kernel_cb", ASQ_KIND_IFL, "iflstats", "resp-ifl", "validate",
     [] {
         validate_cb_fn = rec::cb::validate;
         rec::platform().validate_answer = 0;
     },
     [](rtslib_handle *h, uint32_t idx, uint32_t tag) -> void * {
         g_ifl_msg = rts_iflsm{};
         g_ifl_msg.index = idx;
         g_ifl_msg.elm = tag;
         g_ifl_msg.who = 3;
         g_ifl_msg.req_code = 4;
         async_ifls_kernel_cb(h, nullptr, &g_ifl_msg);
         return &g_ifl_msg;
     },
     [](rtslib_handle *h) { async_ifls_kernel_cb(h, nullptr, nullptr); }},
    {"async_ifds_kernel_cb", ASQ_KIND_IFD, "ifdstats", "resp-ifd", "validate_ifds",
     [] {
         validate_ifds_cb_fn = rec::cb::validate_ifds;
         rec::platform().validate_ifds_answer = 0;
     },
     [](rtslib_handle *h, uint32_t idx, uint32_t tag) -> void * {
         g_ifd_msg = rts_ifdsm{};
         g_ifd_msg.index = static_cast<uint16_t>(idx);
         g_ifd_msg.elm = tag;
         g_ifd_msg.who = 3;
         g_ifd_msg.req_code = 4;
         async_ifds_kernel_cb(h, nullptr, &g_ifd_msg);
         return &g_ifd_msg;
     },
     [](rtslib_handle *h) { async_ifds_kernel_cb(h, nullptr, nullptr); }},
};

class IntakeTest : public rec::IfdTest {
protected:
    // Queues a requester of kind for idx 42, as a request leaves it.
    rec::Req waiting(uint8_t kind, int32_t state, int n) {
        rec::Req r = kind == ASQ_KIND_IFL ? rec::Req{requester(n, ASQ_WANTS_FETCH_OUTSTANDING), n}
                                          : ifd_requester(n, ASQ_WANTS_FETCH_OUTSTANDING);
        r->ifd = kind;
        r->idx = 42;
        r->ifIndex = 542;
        r->state = state;
        EXPECT_EQ(start_async_stat_timer(ctx(), r), r.elm);
        return r;
    }
};

// PFED out of transfer credits: the kind's trace and event, with the
// record's index (0 without a record), and nothing served; a given record is
// left as it came.
TEST_F(IntakeTest, OutOfTransferCreditsServesNothingOnEitherForwardingEngineIntake) {
    for (const PfedIntake &in : kPfedIntakes) {
        SCOPED_TRACE(in.name);
        rec::Req e = waiting(ASQ_KIND_IFL, ASQ_STATE_DISPATCHED, 0);
        rts_iflsm r = foreign_record();
        for (rts_iflsm *record : {&r, static_cast<rts_iflsm *>(nullptr)}) {
            p.journal.clear();
            in.deliver(42, tag_of(e), LIBSTATS_CTX_NO_CREDITS, record, 0);
            const unsigned idx = record != nullptr ? 9999 : 0;
            EXPECT_THAT(p.journal,
                        ElementsAre(fmt("T7 PFED ran out of transfer credits with PFE.Failed to get stats. "
                                        "%s index: %u returning from: %s\n",
                                        in.what, idx, in.name),
                                    fmt("E4 SNMP_EVLIB_FAILURE SNMP_EVLIB_FAILURE: PFED ran out of transfer "
                                        "credits with PFE.Failed to get stats. %s index: %u\n",
                                        in.what, idx)));
            EXPECT_THAT(queue(), ElementsAre(e));
        }
        EXPECT_EQ(r.index, 9999u);
        EXPECT_EQ(r.who, 7);
        rec::free_queued_elements();
    }
}

// PFED answered without a record (and with an error id, which is only
// traced): every requester is served with the substitute record, all zero
// but the context's index, who 2 and request code 4.
TEST_F(IntakeTest, MissingRecordIsReplacedByTheSubstituteOnEitherForwardingEngineIntake) {
    static rts_iflsm seen;
    const asq_stats_cb_fn seeing = [](uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm,
                                      rts_iflsm *r) -> int32_t {
        seen = *r;
        rec::note(rec::cb::line("substitute_cb", *idx, who, req, elm));
        return 0;
    };
    for (const PfedIntake &in : kPfedIntakes) {
        SCOPED_TRACE(in.name);
        rec::Req e = waiting(ASQ_KIND_IFL, ASQ_STATE_DISPATCHED, 0);
        rec::Req f = waiting(ASQ_KIND_IFL, ASQ_STATE_WAITING, 1);
        e->stats_cb = seeing;
        f->stats_cb = seeing;
        seen = foreign_record();
        p.journal.clear();
        in.deliver(42, tag_of(e), 0, nullptr, 17);
        EXPECT_EQ(p.journal.front(), fmt("T7 Recieved err_id=17 iflsm=(nil) in %s\n", in.name));
        EXPECT_THAT(outcome(), ElementsAre(rec::cb::line("substitute_cb", 42, 2, 4, e), resumed(f),
                                           resumed(e)));
        const rts_iflsm want = substitute_for(42);
        EXPECT_EQ(std::memcmp(&seen, &want, sizeof want), 0);
        EXPECT_THAT(queue(), IsEmpty());
    }
}

// A null kernel message is traced, and nothing else happens: nothing is
// served and nothing is freed.
TEST_F(IntakeTest, NullKernelMessageIsTracedOnlyOnEitherKernelIntake) {
    for (const KernelIntake &in : kKernelIntakes) {
        SCOPED_TRACE(in.name);
        rec::Req e = waiting(in.kind, ASQ_STATE_DISPATCHED, 0);
        p.journal.clear();
        in.deliver_null(&kernel);
        EXPECT_THAT(p.journal, ElementsAre(fmt("T7 %s: NULL response received for %s request",
                                               in.name, in.null_what)));
        EXPECT_THAT(queue(), ElementsAre(e));
        rec::free_queued_elements();
    }
}

// The hook calls the named element stale: it is traced, nothing is called
// or served, every requester of the interface stays queued, and the message
// is still freed.
TEST_F(IntakeTest, StaleElementIsNotServedAndTheMessageIsStillFreedOnEitherKernelIntake) {
    for (const KernelIntake &in : kKernelIntakes) {
        SCOPED_TRACE(in.name);
        in.install_rejecting_hook();
        rec::Req e = waiting(in.kind, ASQ_STATE_DISPATCHED, 0);
        rec::Req f = waiting(in.kind, ASQ_STATE_WAITING, 1);
        p.journal.clear();
        void *msg = in.deliver(&kernel, 42, tag_of(e));
        EXPECT_THAT(outcome(), ElementsAre(rec::cb::line(in.validate, 42, 3, 4, e, msg)));
        EXPECT_EQ(rec::traces_at(4).back(), fmt("stale async request %s:42 ifIndex: 542 idx: 42 entry: %p",
                                                in.stale_what, static_cast<void *>(e.elm)));
        EXPECT_THAT(queue(), ElementsAre(e, f));
        EXPECT_EQ(p.journal.back(), "rtslib_msg_free(" + ptr(&kernel) + ", " + ptr(msg) + ")");
        rec::free_queued_elements();
        validate_cb_fn = nullptr;
        validate_ifds_cb_fn = nullptr;
    }
}

}  // namespace

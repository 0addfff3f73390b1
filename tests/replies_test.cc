// Replies, for what the fan-out, the reply lookup and serving do alike for
// both kinds of object (replies.cc is written once over tarvo::Kind): each
// case runs for logical interfaces and for physical interfaces, through the
// kind's kernel intake. What only one kind does is in replies_ifl_test.cc
// and replies_ifd_test.cc.

#include <gmock/gmock.h>

#include "ifd_fixture.h"
#include "queue_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

using rec::ptr;
using rec::Req;

// A statistics callback of each kind other than the requesters' own.
int32_t other_stats(uint32_t *idx, uint8_t who, uint8_t req, asq_elm *elm, rts_iflsm *reply) {
    rec::note(rec::cb::line("other_cb", *idx, who, req, elm, reply));
    return 0;
}
int32_t other_ifd_stats(uint32_t idx, uint8_t who, uint8_t req, asq_elm *elm, rts_ifdsm *reply) {
    rec::note(rec::cb::line("other_cb", idx, who, req, elm, reply));
    return 0;
}

// The kind a case runs for.
struct KindCase {
    const char *name;
    uint8_t kind;
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

class ReplyTest : public rec::IfdTest, public ::testing::WithParamInterface<KindCase> {
protected:
    bool ifd() const { return GetParam().kind == ASQ_KIND_IFD; }

    // Queues an element of the case's kind (or of kind) for idx, as a
    // request would, with the recording statistics callback and the default
    // completion function.
    Req waiting(uint32_t idx, int32_t state, int n, int kind = -1) {
        const bool as_ifd = kind < 0 ? ifd() : kind == ASQ_KIND_IFD;
        Req r = as_ifd ? ifd_requester(n, ASQ_WANTS_FETCH_OUTSTANDING)
                       : Req{requester(n, ASQ_WANTS_FETCH_OUTSTANDING), n};
        r->ifd = as_ifd ? ASQ_KIND_IFD : ASQ_KIND_IFL;
        r->idx = idx;
        r->ifIndex = 600 + static_cast<int32_t>(idx);
        r->state = state;
        EXPECT_EQ(start_async_stat_timer(ctx(), r), r);
        return r;
    }

    // A kernel reply of the case's kind for idx naming tag.
    void kernel_reply(uint16_t idx, uint32_t tag) {
        p.journal.clear();
        p.traces.clear();
        if (ifd()) {
            ifd_msg = ifd_reply_for(idx, tag);
            async_ifds_kernel_cb(&ifd_kernel, nullptr, &ifd_msg);
        } else {
            ifl_msg = reply_for(idx, tag);
            async_ifls_kernel_cb(&kernel, nullptr, &ifl_msg);
        }
    }

    // The statistics callback's line for elm with the last reply.
    std::string cb_line(const asq_elm *elm, uint32_t idx = 42) const {
        if (ifd()) return rec::cb::line("ifd_stats_cb", idx, 3, 4, elm, &ifd_msg);
        return rec::cb::line("stats_cb", idx, 3, 4, elm, &ifl_msg);
    }
    std::string freed() {
        if (ifd()) return "rtslib_msg_free(" + ptr(&ifd_kernel) + ", " + ptr(&ifd_msg) + ")";
        return "rtslib_msg_free(" + ptr(&kernel) + ", " + ptr(&ifl_msg) + ")";
    }
    // The kernel intake's trace of a message for idx 42 with no handle
    // registered.
    std::string received() const {
        return ifd() ? "T7 async_ifds_kernel_cb:received async ifds reply from kernel. idx: 42 "
                       "error: 0 async_mode: 0"
                     : "T7 async_ifls_kernel_cb:received async ifls reply from kernel. idx: 42 "
                       "error: 0 async_mode: 0";
    }
    static std::string tag_ptr(uint32_t tag) {
        return ptr(reinterpret_cast<const void *>(static_cast<uintptr_t>(tag)));
    }

    // Gives elm the kind's other statistics callback, and its line.
    void use_other_cb(asq_elm *elm) const {
        if (ifd())
            elm->ifd_stats_cb = other_ifd_stats;
        else
            elm->stats_cb = other_stats;
    }
    std::string other_cb_line(const asq_elm *elm, uint32_t idx = 42) const {
        if (ifd()) return rec::cb::line("other_cb", idx, 3, 4, elm, &ifd_msg);
        return rec::cb::line("other_cb", idx, 3, 4, elm, &ifl_msg);
    }
    // The kind's validation hook, and its line for elm with the last reply.
    void use_hook() const {
        if (ifd())
            validate_ifds_cb_fn = rec::cb::validate_ifds;
        else
            validate_cb_fn = rec::cb::validate;
    }
    std::string hook_line(const asq_elm *elm) const {
        if (ifd()) return "validate_ifds(42, 3, 4, " + ptr(elm) + ", " + ptr(&ifd_msg) + ")";
        return rec::cb::line("validate", 42, 3, 4, elm, &ifl_msg);
    }

    // The fan-out's trace name and its restart trace: the first element left,
    // its successor, and (physical interfaces) the served element and
    // whether its run is done.
    std::string fan_out_name() const {
        return ifd() ? "libwsnmp_ifd_stats_async_cb" : "libwsnmp_stats_async_cb";
    }
    std::string restart(const asq_elm *first, const asq_elm *next, const asq_elm *served,
                        bool done) const {
        std::string line = "T4 " + fan_out_name() + ": entry: " + ptr(first) + " next:" + ptr(next);
        if (ifd()) line += " elm " + ptr(served) + " elm_proc_done " + (done ? "1" : "0");
        return line;
    }
    // The trace of a reply whose tag names no queued element: the group's
    // first element (or null) serves instead.
    std::string missing(uint32_t tag, const asq_elm *first) const {
        return "T4 elm: " + tag_ptr(tag) + " entry missing in patricia tree using asq: " +
               ptr(first) + " ifIndex:" + (first != nullptr ? "642" : "0") +
               (ifd() ? ", ifdidx: 42" : ", idx: 42");
    }

    rts_iflsm ifl_msg{};
    rts_ifdsm ifd_msg{};
};

TEST_P(ReplyTest, SharedCallbackFollowersAreFinishedInKeyOrderBeforeTheServedElement) {
    Req a = waiting(42, ASQ_STATE_WAITING, 0);
    Req e = waiting(42, ASQ_STATE_DISPATCHED, 1);
    Req f = waiting(42, ASQ_STATE_WAITING, 2);
    kernel_reply(42, tag_of(e));
    EXPECT_THAT(outcome(), ElementsAre(cb_line(e), resumed(a), resumed(f), resumed(e)));
    EXPECT_THAT(rec::journal_matching("T4 serving"),
                ElementsAre(HasSubstr(ptr(a)), HasSubstr(ptr(f)), HasSubstr(ptr(e))));
}

TEST_P(ReplyTest, NullTagIsDroppedAndTheMessageFreed) {
    Req e = waiting(42, ASQ_STATE_DISPATCHED, 0);
    kernel_reply(42, 0);
    if (ifd())
        EXPECT_THAT(p.journal, ElementsAre(received(), "T4 libwsnmp_ifd_stats_async_cb enter: elm (nil) ",
                                           "T4 NULL elm returning", freed()));
    else
        EXPECT_THAT(p.journal, ElementsAre(received(), "T4 NULL elm returning", freed()));
    EXPECT_THAT(queue(), ElementsAre(e));
}

TEST_P(ReplyTest, ServedElementWithoutCompletionFunctionLeavesTheQueueUnfreed) {
    Req e = waiting(42, ASQ_STATE_DISPATCHED, 0);
    if (ifd()) {
        e->ifd_complete_fn = nullptr;
        ifd_msg = ifd_reply_for(42, tag_of(e));
        EXPECT_EQ(asq_serve_ifd_elm(42, 3, 4, e, &ifd_msg), 0);
    } else {
        e->complete_fn = nullptr;
        ifl_msg = reply_for(42, tag_of(e));
        uint32_t idx = 42;
        EXPECT_EQ(asq_serve_elm(&idx, 3, 4, e, &ifl_msg), 0);
    }
    EXPECT_THAT(queue(), IsEmpty());
    EXPECT_EQ(tarvo::g_state.asq_count, 0);
    lmld_free(e, 1);
}

// An interface group is the first 40 key bits: the kind and the index. A
// reply serves its own group and nothing of the groups beside it in key
// order: the index that differs from it in the last bit, on either side,
// and the other kind with the same index. The same holds when the tagged
// element is gone and the group is served through its first member.
TEST_P(ReplyTest, ReplyServesItsInterfaceGroupAndNoNeighbour) {
    for (const rec::GroupBoundary &b : rec::kGroupBoundaries) {
        if (b.kind != GetParam().kind) continue;
        const auto idx = static_cast<uint16_t>(b.idx);
        for (const bool gone : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "index " << b.idx << (gone ? ", tag gone" : ""));
            const uint8_t other_kind = ifd() ? ASQ_KIND_IFL : ASQ_KIND_IFD;
            Req before = waiting(b.neighbour, ASQ_STATE_DISPATCHED, 0);
            Req other = waiting(idx, ASQ_STATE_DISPATCHED, 1, other_kind);
            Req a = waiting(idx, ASQ_STATE_DISPATCHED, 2);
            Req f = waiting(idx, ASQ_STATE_WAITING, 3);
            uint32_t tag = tag_of(a);
            if (gone) {  // the tag names no queued element: the group's first serves
                asq_remove(a);
                lmld_free(a, 1);
                tag = tag_of(f) + 1000;
            }

            kernel_reply(idx, tag);

            if (gone)
                EXPECT_THAT(outcome(), ElementsAre(cb_line(f, idx), resumed(f)));
            else
                EXPECT_THAT(outcome(),
                            ElementsAre(cb_line(a, idx), resumed(f), resumed(a)));
            EXPECT_THAT(queue(), UnorderedElementsAre(before, other));
            EXPECT_EQ(before->state, ASQ_STATE_DISPATCHED);
            EXPECT_EQ(other->state, ASQ_STATE_DISPATCHED);
            rec::free_queued_elements();
        }
    }
}

// A run of another callback at the front of the group is led by its first
// element, whose callback runs once for the run, and is served first; then
// the served element's run. The walk restarts from the front of what is left
// after each run.
TEST_P(ReplyTest, GroupWithAnotherCallbackIsLedByItsFirstElement) {
    Req a = waiting(42, ASQ_STATE_WAITING, 0);
    use_other_cb(a);
    Req e = waiting(42, ASQ_STATE_DISPATCHED, 1);
    Req f = waiting(42, ASQ_STATE_WAITING, 2);
    kernel_reply(42, tag_of(e));
    EXPECT_THAT(outcome(), ElementsAre(cb_line(e), other_cb_line(a), resumed(a), resumed(f),
                                       resumed(e)));
    EXPECT_THAT(rec::journal_matching("T4 " + fan_out_name() + ": entry:"),
                ElementsAre(restart(e, f, e, false), restart(e, nullptr, e, true)));
    EXPECT_THAT(queue(), IsEmpty());
}

// A reply whose tagged element is gone (freed: AddressSanitizer reports any
// read of it) serves the interface group through its first member, which the
// hook is asked about; once nothing is queued for the index the reply is
// dropped, and so is one whose tag was never issued. The message is freed
// each time, and the next interface stays queued.
TEST_P(ReplyTest, ReplyNamingAGoneElementServesTheGroupThroughItsFirstMember) {
    use_hook();
    Req gone = waiting(42, ASQ_STATE_DISPATCHED, 0);
    const uint32_t tag = tag_of(gone);
    asq_remove(gone);
    lmld_free(gone, 1);
    Req m = waiting(42, ASQ_STATE_WAITING, 1);
    Req other = waiting(42, ASQ_STATE_WAITING, 2);
    Req neighbour = waiting(43, ASQ_STATE_DISPATCHED, 3);

    kernel_reply(42, tag);
    EXPECT_THAT(rec::journal_matching("T4 elm: "), ElementsAre(missing(tag, m)));
    EXPECT_THAT(outcome(), ElementsAre(hook_line(m), cb_line(m), resumed(other), resumed(m)));
    EXPECT_THAT(rec::journal_matching("rtslib_msg_free"), ElementsAre(freed()));

    for (const uint32_t dropped : {tag, 0x7777u}) {
        kernel_reply(42, dropped);
        EXPECT_THAT(rec::journal_matching("T4 elm: "), ElementsAre(missing(dropped, nullptr)));
        EXPECT_THAT(outcome(), IsEmpty());
        EXPECT_THAT(rec::journal_matching("rtslib_msg_free"), ElementsAre(freed()));
    }
    EXPECT_THAT(queue(), ElementsAre(neighbour));
    EXPECT_EQ(neighbour->state, ASQ_STATE_DISPATCHED);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplyTest,
                         ::testing::Values(KindCase{"LogicalInterface", ASQ_KIND_IFL},
                                           KindCase{"PhysicalInterface", ASQ_KIND_IFD}),
                         [](const ::testing::TestParamInfo<KindCase> &info) { return info.param.name; });

}  // namespace

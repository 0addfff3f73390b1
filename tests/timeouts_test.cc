// The timeout functions offered to elements: ending the SNMP request, the
// leak report, the statistics callback of ignore_timeout_cb_fn, the null
// check.

#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>

#include "recording_platform.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using rec::fmt;
using rec::ptr;

// Only its address matters: make() stores it in each element, and the tests expect that same
// address as the first argument of snmpEntry_continue_oev.
int g_oevs;

// Builds an element, hands it to a timeout function through call(), then compares the recorded
// journal with the expected lines. The helpers differ only in how much of the journal they filter
// out.
class TimeoutsTest : public rec::PlatformTest {
protected:
    // The default wants flag leads to the resume path; passing MIB_STATS_COLLECT instead leads to
    // the leak report. Callbacks are left for the test to set. The timeout function frees the
    // element, so a test must not read its fields after call().
    asq_elm *make(uint8_t kind, uint32_t idx, uint32_t wants = ASQ_WANTS_FETCH_OUTSTANDING) {
        asq_elm *elm = rec::new_elm();
        elm->ifd = kind;
        elm->idx = idx;
        elm->ifIndex = 31;
        elm->entry = &entry;
        elm->oevs = &g_oevs;
        elm->wantsflag = wants;
        return elm;
    }

    // The journal from the first line this test cares about, without the
    // allocator's own lines of setting up.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const std::string &l : p.journal)
            if (l.rfind("lmld_malloc", 0) != 0) out.push_back(l);
        return out;
    }

    // The same without the trace lines and the leak report.
    std::vector<std::string> untraced_calls() {
        std::vector<std::string> out;
        for (const std::string &l : calls())
            if (l[0] != 'T' && l[0] != 'E') out.push_back(l);
        return out;
    }

    void call(asq_timeout_fn fn, asq_elm *elm) {
        // Drops what setting up the element recorded, so expectations cover the timeout function
        // alone. p.logs is not cleared here, so tests that call this in a loop clear it
        // themselves.
        p.journal.clear();
        fn(evContext{}, elm, timespec{510, 0}, timespec{0, 0});
    }

    int entry = 0;
};

TEST_F(TimeoutsTest, DefaultResumesAndFreesWithoutStatisticsCallback) {
    asq_elm *elm = make(0, 12);
    // Set only to show that it is not used: the exact list below has no line for it.
    elm->stats_cb = rec::cb::stats;
    // The addresses are turned into text before the call, because the element is freed during it.
    const std::string a = ptr(elm), e = ptr(&entry);
    call(default_timeout_cb_fn, elm);
    EXPECT_THAT(calls(),
                ElementsAre("T4 default_timeout_cb_fn timeout on ifIndex:31 ifd:0 idx:12 entry: " + e,
                            "snmpEntry_continue_oev(" + ptr(&g_oevs) + ", " + a + ")",
                            "T4  default timeout on ifIndex:31 ifdidx:12 entry: " + e +
                                " free tmp_elm " + a,
                            "lmld_free(" + a + ", 1)"));
}

// Both functions must skip the resume while the bit is set, yet still write the report and free
// the element.
TEST_F(TimeoutsTest, CollectBitStillSetReportsAPossibleLeakInsteadOfResuming) {
    struct Case {
        asq_timeout_fn fn;
        const char *name;
    } cases[] = {{default_timeout_cb_fn, "default_timeout_cb_fn"},
                 {ignore_timeout_cb_fn, "ignore_timeout_cb_fn"}};
    for (const Case &c : cases) {
        asq_elm *elm = make(1, 70000, MIB_STATS_COLLECT);
        // A negative value shows that the report prints this field as unsigned 32-bit: -2 becomes
        // 4294967296 - 2 = 4294967294.
        elm->ifIndex = -2;
        const std::string a = ptr(elm);
        call(c.fn, elm);
        EXPECT_THAT(rec::journal_matching("snmpEntry_continue_oev"), IsEmpty()) << c.name;
        // The colon after the name selects the leak trace and leaves out the "timeout on" trace,
        // which starts with the same name.
        EXPECT_THAT(rec::journal_matching("T4 " + std::string(c.name) + ": "),
                    ElementsAre("T4 " + std::string(c.name) + ": MIB_STATS_COLLECT not cleared for elm: " +
                                a + " possible ASP leak"));
        EXPECT_THAT(p.logs,
                    ElementsAre(rec::LogLine{
                        4, "SNMP_SUBAGENT_ASYNC_REQUEST_MSG",
                        "SNMP_SUBAGENT_ASYNC_REQUEST_MSG: Async request timed-out, but "
                        "MIB_STATS_COLLECT flag not cleared, possible memory leak in ASP list (elm: " +
                            a + "), (interface-index: 70000), (interface-snmp-index: 4294967294)"}));
        EXPECT_EQ(calls().back(), "lmld_free(" + a + ", 1)");
        // The next round again expects exactly one log line.
        p.logs.clear();
    }
}

TEST_F(TimeoutsTest, IgnoreCallsTheStatisticsCallbackOfItsKindWithWhoZero) {
    p.validate_answer = 0;  // never consulted
    validate_cb_fn = rec::cb::validate;
    validate_ifds_cb_fn = rec::cb::validate_ifds;

    // Both callbacks are set, so the journal shows that the kind picks between them. The collect
    // bit is still set too: the callback runs all the same, but no resume follows.
    asq_elm *ifl = make(0, 12, MIB_STATS_COLLECT);
    ifl->stats_cb = rec::cb::stats;
    ifl->ifd_stats_cb = rec::cb::ifd_stats;
    call(ignore_timeout_cb_fn, ifl);
    EXPECT_THAT(untraced_calls(), ElementsAre(rec::cb::line("stats_cb", 12, 0, 4, ifl),
                                              "lmld_free(" + ptr(ifl) + ", 1)"));

    asq_elm *ifd = make(1, 70000);
    ifd->stats_cb = rec::cb::stats;
    ifd->ifd_stats_cb = rec::cb::ifd_stats;
    const std::string b = ptr(ifd);
    call(ignore_timeout_cb_fn, ifd);
    // The callback gets the index cut to 16 bits: 70000 - 65536 = 4464. With the default wants
    // flag the resume follows the callback, and the free comes last.
    EXPECT_THAT(untraced_calls(), ElementsAre(rec::cb::line("ifd_stats_cb", 4464, 0, 4, ifd),
                                              "snmpEntry_continue_oev(" + ptr(&g_oevs) + ", " + b + ")",
                                              "lmld_free(" + b + ", 1)"));
    EXPECT_THAT(rec::journal_matching("validate"), IsEmpty());
}

// ignore_timeout_cb_fn's two traces, around the callback and the resume, with
// the whole index.
TEST_F(TimeoutsTest, IgnoreTracesTheTimeoutAndTheFree) {
    asq_elm *ifd = make(1, 70000);
    ifd->ifd_stats_cb = rec::cb::ifd_stats;
    const std::string b = ptr(ifd), e = ptr(&entry);
    call(ignore_timeout_cb_fn, ifd);
    // The order matters: the callback and the resume both take the element, so the free has to
    // come after them. The traces print 70000 while the callback receives 4464.
    EXPECT_THAT(calls(),
                ElementsAre("T4 ignore_timeout_cb_fn timeout on ifIndex:31 idx:70000 entry: " + e,
                            rec::cb::line("ifd_stats_cb", 4464, 0, 4, ifd),
                            "snmpEntry_continue_oev(" + ptr(&g_oevs) + ", " + b + ")",
                            "T4  ignore timeout on ifIndex:31 ifdidx:70000 entry: " + e +
                                " free tmp_elm " + b,
                            "lmld_free(" + b + ", 1)"));
}

TEST_F(TimeoutsTest, IgnoreWithoutACallbackOfItsKindOnlyResumesAndFrees) {
    for (uint8_t kind : {ASQ_KIND_IFL, ASQ_KIND_IFD}) {
        SCOPED_TRACE(kind);
        asq_elm *elm = make(kind, 12);
        if (kind == ASQ_KIND_IFL) {  // only the other kind's callback
            elm->ifd_stats_cb = rec::cb::ifd_stats;
        } else {
            elm->stats_cb = rec::cb::stats;
        }
        const std::string a = ptr(elm);
        // The counter keeps running across both rounds, so each round checks for an increase of
        // one rather than a fixed total.
        const int frees = p.frees;
        call(ignore_timeout_cb_fn, elm);
        EXPECT_THAT(rec::journal_matching("ifd_stats_cb"), IsEmpty());
        EXPECT_THAT(rec::journal_matching("stats_cb"), IsEmpty());
        EXPECT_THAT(rec::journal_matching("snmpEntry_continue_oev"),
                    ElementsAre("snmpEntry_continue_oev(" + ptr(&g_oevs) + ", " + a + ")"));
        EXPECT_EQ(calls().back(), "lmld_free(" + a + ", 1)");
        EXPECT_EQ(p.frees, frees + 1);
    }
}

TEST_F(TimeoutsTest, NullElementLogsTheFailedCheckAndDoesNothingElse) {
    for (asq_timeout_fn fn : {default_timeout_cb_fn, ignore_timeout_cb_fn}) {
        p.logs.clear();
        // The expected message ends with the strerror text of this value, so errno has to be set
        // before the call.
        errno = ENOENT;
        call(fn, nullptr);
        // An assert, not an expect, because the lines below index p.logs[0] and must not run on an
        // empty list.
        ASSERT_EQ(p.logs.size(), 1u);
        EXPECT_EQ(p.logs[0].priority, 0);
        EXPECT_EQ(p.logs[0].tag, "");
        // The number after the file name is matched as any digits, so edits that shift lines in
        // the source do not break the test.
        EXPECT_THAT(p.logs[0].text,
                    ::testing::MatchesRegex("src/varno/lib/libtarvo/async_stats:[0-9]+: insist 'elm != "
                                            "NULL' failed: " +
                                            std::string(std::strerror(ENOENT))));
        // The log line is the sole journal entry, which rules out a trace, a callback, a resume or
        // a free after the failed check.
        EXPECT_THAT(calls(), ElementsAre(::testing::StartsWith("L0 ")));
        EXPECT_EQ(p.frees, 0);
    }
}

}  // namespace

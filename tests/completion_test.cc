// The default completion functions: resume unless MIB_STATS_COLLECT is set,
// then free; the null check.

#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>

#include "recording_platform.h"

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

using rec::ptr;

// One row picks a completion function and a flag word, and says which journal lines to expect
// besides the completion trace and the free, which the test demands in every row.
struct CompletionCase {
    const char *name;
    bool physical;
    // Bit 0x40000000 decides whether a row expects a resume. The rows with it set expect none,
    // whatever bit 0x80000000 holds.
    uint32_t wants;
    bool resumed;
    const char *second_trace;  // with %E element, %N entry, %O oevs; null for none
};

class CompletionTest : public rec::PlatformTest,
                       public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, ResumesUnlessCollectingAndFreesTheElement) {
    const CompletionCase &c = GetParam();
    int oevs = 0, entry = 0;
    asq_elm *elm = rec::new_elm();
    elm->ifIndex = 8;
    // 70000 does not fit in 16 bits. An index cut to 16 bits would show up in the trace as 70000 -
    // 65536 = 4464.
    elm->idx = 70000;
    elm->entry = &entry;
    elm->oevs = &oevs;
    elm->wantsflag = c.wants;
    // The addresses are turned into text before the call because the completion function frees the
    // element, so elm must not be read afterwards.
    const std::string e = ptr(elm), n = ptr(&entry), o = ptr(&oevs);
    // Drops anything logged while the element was built, since the comparison at the end covers
    // the whole journal.
    p.journal.clear();
    // The physical form gets 4464 as its first argument while the trace must show 70000, so the
    // traced index has to come from the element.
    int32_t rc = c.physical ? default_ifd_stats_complete_fn(4464, 2, 4, elm, nullptr)
                            : default_stats_complete_fn(nullptr, 2, 4, elm, nullptr);
    EXPECT_EQ(rc, 0);

    std::vector<std::string> want;
    if (c.physical)
        want.push_back("T4 default_ifd_stats_complete_fn completed on ifIndex:8 ifdidx:70000 elm " + e +
                       " elm-entry: " + n + " elm-oevs: " + o + rec::fmt(" wantsflag 0x%x", c.wants));
    else
        want.push_back("T4 default_stats_complete_fn completed on ifIndex:8 idx:70000 entry: " + n +
                       rec::fmt(" wantsflag: 0x%x", c.wants));
    // The position in the list is part of the check. The resume call takes the element's address,
    // so it must come before the free.
    if (c.resumed) want.push_back("snmpEntry_continue_oev(" + o + ", " + e + ")");
    if (c.second_trace != nullptr) {
        std::string l = c.second_trace;
        // Each placeholder is two characters long and is replaced until none is left. The text put
        // in must not contain the placeholder itself, or the inner loop would not end.
        for (auto [k, v] : {std::pair<std::string, std::string>{"%E", e}, {"%N", n}, {"%O", o}})
            for (size_t at; (at = l.find(k)) != std::string::npos;) l.replace(at, 2, v);
        want.push_back(l);
    }
    want.push_back("lmld_free(" + e + ", 1)");
    EXPECT_EQ(p.journal, want);
}

// The last two rows differ in bit 0x80000000 alone: with it the physical function adds a second
// trace, without it there is none. The logical function's collecting row expects a second trace
// although that bit is clear.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionTest,
    ::testing::Values(
        CompletionCase{"IflNotCollecting", false, 0x80000001, true, nullptr},
        CompletionCase{"IflCollecting", false, 0x40000001, false,
                       "T4 default_stats_complete_fn completed on ifIndex:8 iflidx:70000 entry: %N "
                       "non async path oevs %O"},
        CompletionCase{"IfdNotCollecting", true, 0x00000001, true, nullptr},
        CompletionCase{"IfdCollectingWithFetchOutstanding", true, 0xc0000000, false,
                       "T4 default_ifd_stats_complete_fn completed on ifIndex:8 ifdidx:70000 elm %E "
                       "elm-entry: %N or legitimate async request not tied with snmp request oevs %O"},
        CompletionCase{"IfdCollectingWithoutFetch", true, 0x40000000, false, nullptr}),
    [](const ::testing::TestParamInfo<CompletionCase> &info) { return info.param.name; });

using CompletionNullTest = rec::PlatformTest;

TEST_F(CompletionNullTest, NullElementLogsTheFailedCheckAndReturnsZero) {
    // The logged message ends with the text for errno, so a known value set beforehand makes that
    // ending predictable.
    errno = EBADF;
    EXPECT_EQ(default_stats_complete_fn(nullptr, 0, 4, nullptr, nullptr), 0);
    EXPECT_EQ(default_ifd_stats_complete_fn(1, 0, 4, nullptr, nullptr), 0);
    // This text becomes part of a regular expression below, so it must hold no characters that are
    // special there.
    const std::string tail = ": insist 'elm != NULL' failed: " + std::string(std::strerror(EBADF));
    // Exactly two entries means that neither call went on to resume or free anything. It is an
    // ASSERT because the next lines index the journal.
    ASSERT_EQ(p.journal.size(), 2u);
    EXPECT_THAT(p.journal[0], MatchesRegex("L0 src/varno/lib/libtarvo/async_stats:[0-9]+" + tail));
    EXPECT_THAT(p.journal[1], MatchesRegex("L0 src/varno/lib/libtarvo/async_stats:[0-9]+" + tail));
    EXPECT_NE(p.journal[0], p.journal[1]) << "each check names its own line";
}

}  // namespace

// Start-up, shutdown, the kernel-handle registrations, the capability test
// and the session's status callback, as the daemon sees them: results, the
// calls made on the platform in order, the exact trace lines, and what
// start-up leaves behind.

#include <string>
#include <vector>

#include "recording_platform.h"

using rec::ptr;

namespace {

// The test binary is linked with the key tree's set-up wrapped, so a test can
// make it fail and see its arguments in the journal.
int g_fail_root_inits = 0;

}  // namespace

extern "C" patroot *__real_patricia_root_init(patroot *root, int flags, uint16_t key_bytes,
                                              uint8_t key_offset);
// The linker's --wrap option routes the library's set-up calls here. The call is noted before the
// failure is decided, so a set-up that is made to fail still shows in the journal.
extern "C" patroot *__wrap_patricia_root_init(patroot *root, int flags, uint16_t key_bytes,
                                              uint8_t key_offset) {
    // The queue's own root is written by name, so the expected journal lines do not depend on its
    // address; another root shows as a pointer.
    rec::note(rec::fmt("patricia_root_init(%s, %d, %u, %u)",
                       root == &tarvo::g_state.root ? "queue root" : ptr(root).c_str(), flags,
                       key_bytes, key_offset));
    // Each failure uses up one count: with the counter at 1, the next set-up answers null and the
    // one after it reaches the real function.
    if (g_fail_root_inits > 0) {
        g_fail_root_inits--;
        return nullptr;
    }
    return __real_patricia_root_init(root, flags, key_bytes, key_offset);
}

namespace {

// In the journal a trace line is its level, such as T7, a space and the text. Some texts end in a
// newline and some do not, and the comparisons are exact, so the newline belongs to the
// expectation.
const std::string kIfdSync = "T7 stats_queue_init: Kernel ifd stats in sync mode preferred\n";
const std::string kIflSync = "T7 stats_queue_init: Kernel ifl stats in sync mode preferred\n";
const std::string kRootInit = "patricia_root_init(queue root, 0, 9, 0)";
const std::string kAskFull = "is_full_iflstats_supported()";

class LifecycleTest : public rec::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        g_fail_root_inits = 0;
        // Cleared last, so that a test's journal holds only what the test itself caused and can be
        // compared as a whole.
        p.journal.clear();
        p.traces.clear();
    }

    evContext ctx() const { return evlib::context(p.loop); }

    // A made-up address, good only for comparing and passing along; nothing may dereference it.
    libstats_session *const session = reinterpret_cast<libstats_session *>(0x5e55);
    rtslib_handle opened{};    // what rtslib_open hands out
    rtslib_reg_words words{};  // the kernel handle's registration words
    // Points at the words above, so a test that sets a word there changes what a registration of
    // this handle sees.
    rtslib_handle kernel{nullptr, &words};
    rtslib_handle bare{};  // a handle without registration words

    // Full logical-interface statistics with every session step succeeding.
    void pfed_serves() {
        p.full_iflstats = 1;
        p.create_answer = session;
        p.open_answer = &opened;
    }

    // Both registrations trace the stored handle by its cookie name; a null value is the trace of
    // a forgotten handle.
    std::string cookie_trace(const char *name, const void *value) const {
        return std::string("T7 ") + name + ": " + ptr(value) + "\n";
    }
};

TEST_F(LifecycleTest, WithoutPfedAndHandlesTracesBothSyncLinesFirstAndMakesNoSession) {
    EXPECT_EQ(stats_queue_init(ctx()), 0);
    // Support for full statistics is asked about twice: once before the tree's set-up, to choose
    // the logical-interface line, and once after it, to decide on the session.
    EXPECT_EQ(p.journal,
              (std::vector<std::string>{kIfdSync, kAskFull, kIflSync, kRootInit, kAskFull}));
    EXPECT_EQ(sess_cfg, nullptr);
    EXPECT_EQ(async_stat_cookie, nullptr);
}

TEST_F(LifecycleTest, SyncLinesFollowTheRegisteredHandlesAndPfedSupport) {
    struct Case {
        bool ifd_handle, ifl_handle;
        int full;
        std::vector<std::string> first;  // the journal up to the key tree's set-up
    };
    // The ifd line depends on the ifd handle alone. The ifl line needs both its handle and full
    // support to be absent, and support is asked about even when the ifl handle is there, as the
    // last two rows show.
    const std::vector<Case> cases = {
        {false, false, 1, {kIfdSync, kAskFull, kRootInit}},
        {true, false, 0, {kAskFull, kIflSync, kRootInit}},
        {false, true, 0, {kIfdSync, kAskFull, kRootInit}},
        {true, true, 0, {kAskFull, kRootInit}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ifd_handle << c.ifl_handle << c.full);
        // The handles are written straight into the state, so no registration call or cookie trace
        // gets into the journal.
        tarvo::g_state.rtslib_async_ifd_stat_cookie = c.ifd_handle ? &kernel : nullptr;
        tarvo::g_state.rtslib_async_ifl_stat_cookie = c.ifl_handle ? &kernel : nullptr;
        p.full_iflstats = c.full;
        p.create_answer = session;
        p.open_answer = &opened;
        p.created_session = nullptr;
        p.journal.clear();
        EXPECT_EQ(stats_queue_init(ctx()), 0);
        // Must be an ASSERT: with a journal shorter than the expected start, the iterator range
        // below would run past its end.
        ASSERT_GE(p.journal.size(), c.first.size());
        EXPECT_EQ(std::vector<std::string>(p.journal.begin(), p.journal.begin() + c.first.size()),
                  c.first);
    }
}

TEST_F(LifecycleTest, WithPfedCreatesTheSessionOpensTheHandleAndConnects) {
    pfed_serves();
    EXPECT_EQ(stats_queue_init(ctx()), 0);
    // The order matters as much as the calls: create, then open, then connect, each followed by
    // its own trace before the next step begins.
    EXPECT_EQ(p.journal, (std::vector<std::string>{
                             kIfdSync, kAskFull, kRootInit, kAskFull, "libstats_create()",
                             "T7 libstats session create: PASSED\n", "rtslib_open(7)",
                             "T7 rtslib_open succeeded for async_stat_cookie",
                             "libstats_connect(" + ptr(session) + ")",
                             "T7 libstats connect: PASSED\n"}));
    EXPECT_EQ(sess_cfg, session);
    EXPECT_EQ(async_stat_cookie, &opened);

    // The configuration carries the event context and the three callbacks.
    EXPECT_EQ(p.last_cfg.sc_ev_ctx.opaque, ctx().opaque);
    EXPECT_EQ(p.last_cfg.sc_status_cb, &pfed_session_status_cb);
    EXPECT_EQ(p.last_cfg.sc_ifl_cb, &libwsnmp_stats_async_cb);
    EXPECT_EQ(p.last_cfg.sc_iflset_cb, &libwsnmp_stats_async_iflset_cb);
}

TEST_F(LifecycleTest, AFailedSessionStepAnswers22AndUndoesNothing) {
    struct Case {
        const char *failing;
        std::string last_trace;
        bool session_kept, handle_kept;
    };
    // The two flags say what the steps before the failure leave stored: a failed open keeps the
    // session, and a failed connect keeps the session and the handle.
    const std::vector<Case> cases = {
        {"libstats_create", "T7 libstats session create: FAILED\n", false, false},
        {"rtslib_open", "T7 rtslib_open failed for async_stat_cookie", true, false},
        {"libstats_connect", "T7 libstats connect: FAILED\n", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        // All cases share one fixture, so each starts from a reset; otherwise a session or handle
        // kept by one case could pass for the result of another.
        rec::reset();
        p.journal.clear();
        pfed_serves();
        const std::string failing = c.failing;
        if (failing == "libstats_create") p.create_answer = nullptr;
        if (failing == "rtslib_open") p.open_answer = nullptr;
        // A nonzero answer makes the connect fail; the two steps before it fail by answering null
        // instead.
        if (failing == "libstats_connect") p.answers["libstats_connect"] = {1};

        EXPECT_EQ(stats_queue_init(ctx()), 22);
        // The failing step's trace is the last entry, which shows that start-up stops there and
        // tries no later step.
        EXPECT_EQ(p.journal.back(), c.last_trace);
        EXPECT_EQ(sess_cfg, c.session_kept ? session : nullptr);
        EXPECT_EQ(async_stat_cookie, c.handle_kept ? &opened : nullptr);
        EXPECT_TRUE(rec::journal_matching("libstats_disconnect").empty());
        // The key tree stays set up: the queue takes requests.
        asq_elm *elm = rec::new_elm();
        EXPECT_EQ(asq_update(elm), elm);
        rec::free_queued_elements();
    }
}

TEST_F(LifecycleTest, KeyTreeFailureForgetsBothHandlesAndAnswers12) {
    // With their words set, both handles are adopted without a registration call, so the set-up
    // below needs no answers from the platform for them.
    words.ifd_async_registered = 1;
    words.ifl_async_registered = 1;
    ASSERT_EQ(stats_register_kernel_async_ifds_cookie(&kernel), 0);
    ASSERT_EQ(stats_register_kernel_async_ifls_cookie(&kernel), 0);
    pfed_serves();
    p.journal.clear();
    // Exactly one failure: the set-up made by the next start-up.
    g_fail_root_inits = 1;

    EXPECT_EQ(stats_queue_init(ctx()), 12);
    // No sync lines appear, because both handles are still stored when start-up looks at them.
    // After the failed set-up they are cleared, ifd first, and the journal ends: the session steps
    // are not reached although pfed_serves() would let them succeed.
    EXPECT_EQ(p.journal, (std::vector<std::string>{
                             kAskFull, kRootInit,
                             cookie_trace("rtslib_async_ifd_stat_cookie", nullptr),
                             cookie_trace("rtslib_async_ifl_stat_cookie", nullptr)}));
    EXPECT_EQ(stats_get_kernel_async_ifds_cookie(), nullptr);
    EXPECT_EQ(stats_get_kernel_async_ifls_cookie(), nullptr);
    EXPECT_EQ(sess_cfg, nullptr);
    EXPECT_EQ(async_stat_cookie, nullptr);
}

TEST_F(LifecycleTest, RequestsQueuedBeforeStartUpSurviveIt) {
    asq_elm *elm = rec::new_elm();
    elm->idx = 42;
    // Queueing before start-up sets the key tree up on first use, so that set-up's journal entry
    // is cleared below.
    ASSERT_EQ(asq_update(elm), elm);
    p.journal.clear();

    EXPECT_EQ(stats_queue_init(ctx()), 0);
    // Start-up must not set the tree up a second time: a set-up empties the root, and the element
    // queued above would be lost from it.
    EXPECT_TRUE(rec::journal_matching("patricia_root_init").empty());
    EXPECT_EQ(rec::queued_elements(), std::vector<asq_elm *>{elm});
    EXPECT_EQ(tarvo::g_state.asq_count, 1);
    rec::free_queued_elements();
}

TEST_F(LifecycleTest, CloseOnlyDisconnectsAndAnswersZeroWhateverTheDisconnectSays) {
    pfed_serves();
    ASSERT_EQ(stats_queue_init(ctx()), 0);
    // The second pass closes again with the same stored session, which works because closing
    // clears neither the session nor the handle. The disconnect's 3 shows up in the trace only,
    // not in the result.
    for (int disconnect : {0, 3}) {
        p.journal.clear();
        p.answers["libstats_disconnect"] = {disconnect};
        EXPECT_EQ(stats_queue_close(), 0);
        EXPECT_EQ(p.journal, (std::vector<std::string>{
                                 "libstats_disconnect(" + ptr(session) + ")",
                                 disconnect == 0 ? "T7 libstats disconnect: PASSED\n"
                                                 : "T7 libstats disconnect: FAILED\n"}));
        EXPECT_EQ(sess_cfg, session);
        EXPECT_EQ(async_stat_cookie, &opened);
    }
}

TEST_F(LifecycleTest, CloseWithoutASessionTracesTheFailedDisconnectAndAnswersZero) {
    EXPECT_EQ(stats_queue_close(), 0);
    // The middle entry is absent when a disconnect with a session is answered with 3, so it
    // belongs to the null session. The close still makes the call rather than skipping it.
    EXPECT_EQ(p.journal,
              (std::vector<std::string>{"libstats_disconnect(" + ptr(nullptr) + ")",
                                        "libstats_disconnect refused",
                                        "T7 libstats disconnect: FAILED\n"}));
}

// The two registrations differ only in their kind; one table covers both.
struct Kind {
    const char *name;
    int (*reg)(rtslib_handle *);
    rtslib_handle *(*get)(void);
    // Pointers to members, so one test body can set the word of its own kind or of the other kind
    // through words.*k.word.
    uint32_t rtslib_reg_words::*word;
    uint32_t rtslib_reg_words::*other_word;
    // Serves both as the name in the expected journal line and as the key under which a test sets
    // the platform's answer.
    const char *register_fn;
    void *handler;
};

const Kind kKinds[] = {
    {"rtslib_async_ifd_stat_cookie", stats_register_kernel_async_ifds_cookie,
     stats_get_kernel_async_ifds_cookie, &rtslib_reg_words::ifd_async_registered,
     &rtslib_reg_words::ifl_async_registered, "rtslib_ifdsm_async_kernel_register",
     reinterpret_cast<void *>(async_ifds_kernel_cb)},
    {"rtslib_async_ifl_stat_cookie", stats_register_kernel_async_ifls_cookie,
     stats_get_kernel_async_ifls_cookie, &rtslib_reg_words::ifl_async_registered,
     &rtslib_reg_words::ifd_async_registered, "rtslib_iflsm_async_kernel_register",
     reinterpret_cast<void *>(async_ifls_kernel_cb)},
};

class RegistrationTest : public LifecycleTest, public testing::WithParamInterface<Kind> {
protected:
    std::string register_call(const rtslib_handle *h) const {
        return std::string(GetParam().register_fn) + "(" + ptr(h) + ", 0, " +
               ptr(GetParam().handler) + ")";
    }
};

TEST_P(RegistrationTest, NullHandleForgetsTheStoredOneAndAnswersZero) {
    const Kind &k = GetParam();
    words.*k.word = 1;
    ASSERT_EQ(k.reg(&kernel), 0);
    p.journal.clear();
    EXPECT_EQ(k.reg(nullptr), 0);
    EXPECT_EQ(k.get(), nullptr);
    // Only the trace is expected: the platform is not asked to undo anything when a handle is
    // forgotten.
    EXPECT_EQ(p.journal, std::vector<std::string>{cookie_trace(k.name, nullptr)});
}

TEST_P(RegistrationTest, HandleWhoseWordIsSetIsAdoptedWithoutARegistration) {
    const Kind &k = GetParam();
    // Any nonzero value counts as registered. 0x100 has an empty low byte, so a check of that byte
    // or of bit 0 alone would miss it.
    words.*k.word = 0x100;
    EXPECT_EQ(k.reg(&kernel), 0);
    EXPECT_EQ(k.get(), &kernel);
    EXPECT_EQ(p.journal, std::vector<std::string>{cookie_trace(k.name, &kernel)});
}

TEST_P(RegistrationTest, HandleWithoutItsWordIsRegisteredWithTheReplyHandler) {
    const Kind &k = GetParam();
    words.*k.other_word = 1;  // the other kind's word does not count
    // The first handle has words but not its own kind's word; the second has no words at all, and
    // its null pointer must be taken as not registered. The second also replaces the first as the
    // stored handle.
    for (rtslib_handle *h : {&kernel, &bare}) {
        p.journal.clear();
        EXPECT_EQ(k.reg(h), 0);
        EXPECT_EQ(k.get(), h);
        EXPECT_EQ(p.journal,
                  (std::vector<std::string>{register_call(h), cookie_trace(k.name, h)}));
    }
}

TEST_P(RegistrationTest, RefusedRegistrationIsReturnedAndLeavesNoHandle) {
    const Kind &k = GetParam();
    // A handle is stored first, so the null expected below proves that a refusal clears the
    // earlier handle and does not merely fail to store the new one.
    ASSERT_EQ(k.reg(&bare), 0);
    p.journal.clear();
    p.answers[k.register_fn] = {5};
    EXPECT_EQ(k.reg(&kernel), 5);
    EXPECT_EQ(k.get(), nullptr);
    EXPECT_EQ(p.journal,
              (std::vector<std::string>{register_call(&kernel), cookie_trace(k.name, nullptr)}));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, RegistrationTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind> &info) {
                             // Test names must be unique within the suite, so they come from the
                             // one part of the cookie names that differs.
                             return std::string(info.param.name).find("ifd") != std::string::npos
                                        ? std::string("Ifd")
                                        : std::string("Ifl");
                         });

TEST_F(LifecycleTest, AsyncSupportComesFromPfedOrTheLogicalInterfaceHandle) {
    struct Case {
        int full;
        rtslib_handle *ifl, *ifd;
        int expected;
    };
    // An ifd handle alone gives no support. The last row expects exactly 1, so the platform's 7
    // must not come through as the result.
    const std::vector<Case> cases = {
        {1, nullptr, nullptr, 1},
        {0, &kernel, nullptr, 1},
        {0, nullptr, &kernel, 0},
        {0, nullptr, nullptr, 0},
        {7, &kernel, nullptr, 1},
    };
    for (const Case &c : cases) {
        p.full_iflstats = c.full;
        tarvo::g_state.rtslib_async_ifl_stat_cookie = c.ifl;
        tarvo::g_state.rtslib_async_ifd_stat_cookie = c.ifd;
        EXPECT_EQ(is_async_stats_supported(), c.expected) << c.full << " " << c.ifl;
    }
}

TEST_F(LifecycleTest, SessionStatusTracesConnectAndDisconnectOnly) {
    // Only 5 and 6 leave a trace, connected and disconnected in that order; the values next to
    // them, zero and a negative one are passed over silently.
    for (int status : {5, 6, 0, 4, 7, -1}) pfed_session_status_cb(session, status);
    EXPECT_EQ(p.journal, (std::vector<std::string>{"T4 Connected to PFED\n",
                                                   "T4 Disconnected from PFED\n"}));
    // The callback is given a session but must not store it; storing is left to start-up.
    EXPECT_EQ(sess_cfg, nullptr);
}

}  // namespace

// The event loop as its users see it: which timers fire, in what order, at
// what clock time, and what the C calls return.
#include "evloop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Negative values work too: division truncates toward zero, so ms(-5) hands cons_time 0 seconds
// and -5,000,000 nanoseconds, and ms(1500) hands it 1 second and 500,000,000.
timespec ms(long long millis) {
    return evlib::cons_time(static_cast<time_t>(millis / 1000),
                            static_cast<long>(millis % 1000) * 1'000'000L);
}

bool same(timespec a, timespec b) { return evlib::compare(a, b) == 0; }

std::string str(timespec t) {
    return std::to_string(t.tv_sec) + "s+" + std::to_string(t.tv_nsec) + "ns";
}

// The message part is evaluated when the check fails, and it then evaluates both arguments a
// second time, so they should have no side effects.
#define EXPECT_TIME(actual, expected)    \
    EXPECT_PRED2(same, actual, expected) \
        << str(actual) << " vs " << str(expected)

// Starting at 100 s rather than zero leaves room for due times before the start, such as 99.995 s,
// that are still positive.
const timespec kStart = ms(100'000);
// Given as a timer's interval, zero makes it fire once: the order tests find nothing pending
// afterwards.
const timespec kZero{};

// A handler's view of its own call, copied out so that the test can compare it after the loop has
// returned.
struct Fired {
    int tag;
    timespec due;
    timespec now;           // evNowTime() inside the handler
    evlib::Loop *ctx_loop;  // the loop the handler's context names
};

// A loop on a virtual clock at kStart, and a log of the handlers that ran.
class EvlibTest : public ::testing::Test {
protected:
    // The state behind one timer. Its address travels through the C call as uap and comes back to
    // record, so it must stay in place until the timer has fired.
    struct Arm {
        EvlibTest *test;
        int tag;
        std::function<void()> then;  // runs inside the handler, after logging
    };

    // Has the plain function signature that evSetTimer takes, so it finds its fixture through uap
    // instead of capturing it.
    static void record(evContext ctx, void *uap, timespec due, timespec) {
        auto *arm = static_cast<Arm *>(uap);
        arm->test->fired.push_back(
            {arm->tag, due, evNowTime(), evlib::from_context(ctx)});
        // Runs after the entry is logged, so the log shows this handler before anything its action
        // causes. The action may call arm, which appends to arms while this element is in use; a
        // deque keeps references valid then.
        if (arm->then) arm->then();
    }

    // Arms tag through the C call, at `due`.
    void arm(int tag, timespec due, std::function<void()> then = {}) {
        // The entry must be in the deque before the timer is set, because its final address is
        // what the loop is given.
        arms.push_back({this, tag, std::move(then)});
        // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
        // with the timer missing.
        ASSERT_EQ(evSetTimer(evlib::context(loop.get()), record, &arms.back(),
                             due, kZero, nullptr),
                  0);
    }

    std::vector<int> tags() const {
        std::vector<int> out;
        for (const Fired &f : fired) out.push_back(f.tag);
        return out;
    }

    // Creating a loop also makes it the current one, which is why evNowTime reads this clock until
    // a test creates another loop or switches.
    evlib::UniqueLoop loop{evlib::create_virtual(kStart)};
    std::deque<Arm> arms;  // stable addresses for the handlers' uap
    std::vector<Fired> fired;
};

// ---- Firing order ------------------------------------------------------------

struct OrderCase {
    const char *name;
    std::vector<std::pair<int, long long>> arms;  // (tag, due in ms after start)
    std::vector<int> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class FireOrder : public EvlibTest,
                  public ::testing::WithParamInterface<OrderCase> {};

TEST_P(FireOrder, FiresInDueThenArmingOrderWithClockAtEachDueTime) {
    // The list order is the arming order, which decides between timers with equal due times.
    for (auto [tag, offset] : GetParam().arms)
        arm(tag, evlib::add_time(kStart, ms(offset)));

    // 60 s lies well past the largest offset, 300 ms, so every timer fires. The clock still ends
    // at the full 160 s and not at the last due time.
    EXPECT_EQ(evlib::advance(loop.get(), ms(60'000)), GetParam().expected.size());

    EXPECT_EQ(tags(), GetParam().expected);
    for (const Fired &f : fired) {
        // A timer armed for a time already past fires at the start time.
        EXPECT_TIME(f.now, std::max(f.due, kStart, [](timespec a, timespec b) {
                        return evlib::compare(a, b) < 0;
                    }));
        EXPECT_EQ(f.ctx_loop, loop.get());
    }
    EXPECT_EQ(evlib::pending(loop.get()), 0u);
    EXPECT_TIME(evlib::now(loop.get()), evlib::add_time(kStart, ms(60'000)));
}

// Tags are numbered by expected firing position. In the last row the arming order is 2, 1, 3, 0
// and the offsets are 1, 0, 1 and -5 ms: 0 comes first as the earliest, then 1, and the tie at 1
// ms goes to 2, armed before 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, FireOrder,
    ::testing::Values(
        OrderCase{"DueOrder", {{3, 300}, {1, 100}, {2, 200}}, {1, 2, 3}},
        OrderCase{"EqualDueInArmingOrder",
                  {{1, 100}, {2, 100}, {0, 50}, {3, 100}},
                  {0, 1, 2, 3}},
        OrderCase{"MillisecondApartAndAlreadyDue",
                  {{2, 1}, {1, 0}, {3, 1}, {0, -5}},
                  {0, 1, 2, 3}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Turns -------------------------------------------------------------------

// Timer 1's handler arms 3 (due now) and 4 (due in the past) while 2, due
// with 1, is still to fire in the same turn.
class ArmFromHandler : public EvlibTest {
protected:
    void SetUp() override {
        const timespec now = evlib::now(loop.get());
        // now is captured by value because the handler runs after SetUp has returned.
        arm(1, now, [this, now] {
            arm(3, now);
            arm(4, evlib::add_time(now, ms(-1'000)));
        });
        arm(2, now);
    }
};

TEST_F(ArmFromHandler, FiresInALaterTurnEvenWhenAlreadyDue) {
    EXPECT_EQ(evlib::run_due(loop.get()), 2u);
    EXPECT_EQ(tags(), (std::vector<int>{1, 2}));
    EXPECT_EQ(evlib::pending(loop.get()), 2u);

    // Timer 4 was armed after 3 but is due a second earlier, so it goes first: due time outranks
    // arming order within the new turn too.
    EXPECT_EQ(evlib::run_due(loop.get()), 2u);
    EXPECT_EQ(tags(), (std::vector<int>{1, 2, 4, 3}));
    EXPECT_EQ(evlib::run_due(loop.get()), 0u);
}

TEST_F(ArmFromHandler, AdvanceRunsTheLaterTurnsToo) {
    // The clock does not move, yet advance keeps taking turns until nothing is due, so its count
    // covers both turns that run_due needed two calls for.
    EXPECT_EQ(evlib::advance(loop.get(), kZero), 4u);
    EXPECT_EQ(tags(), (std::vector<int>{1, 2, 4, 3}));
}

// ---- The virtual clock -------------------------------------------------------

TEST_F(EvlibTest, VirtualClockMovesOnlyWhenAdvanced) {
    arm(1, evlib::add_time(kStart, ms(3'000)));
    arm(2, evlib::add_time(kStart, ms(5'000)));
    arm(3, evlib::add_time(kStart, ms(6'000)));

    EXPECT_EQ(evlib::run_due(loop.get()), 0u);
    EXPECT_TIME(evNowTime(), kStart);
    EXPECT_TIME(evlib::now(loop.get()), kStart);

    // The target is inclusive: the timer due at exactly 5 s fires and the one at 6 s stays
    // pending.
    EXPECT_EQ(evlib::advance(loop.get(), ms(5'000)), 2u);
    EXPECT_EQ(tags(), (std::vector<int>{1, 2}));
    EXPECT_TIME(fired[0].now, evlib::add_time(kStart, ms(3'000)));
    EXPECT_TIME(fired[1].now, evlib::add_time(kStart, ms(5'000)));
    EXPECT_TIME(evNowTime(), evlib::add_time(kStart, ms(5'000)));
    EXPECT_EQ(evlib::pending(loop.get()), 1u);
    // An ASSERT, because the result is empty when no timer is pending and the next line
    // dereferences it.
    ASSERT_TRUE(evlib::next_due(loop.get()));
    EXPECT_TIME(*evlib::next_due(loop.get()), evlib::add_time(kStart, ms(6'000)));

    // Never backwards.
    EXPECT_EQ(evlib::advance_to(loop.get(), kStart), 0u);
    EXPECT_TIME(evNowTime(), evlib::add_time(kStart, ms(5'000)));
}

TEST_F(EvlibTest, RunOnVirtualClockJumpsBetweenDueTimes) {
    // tag is captured by value, as each handler runs after this loop has ended. The second one
    // asks the running loop to stop from inside its own turn.
    for (int tag = 1; tag <= 3; ++tag)
        arm(tag, evlib::add_time(kStart, ms(tag * 1'000)),
            [this, tag] { if (tag == 2) evlib::stop(loop.get()); });
    const timespec deadline = evlib::add_time(kStart, ms(10'000));

    // A stopped run leaves the clock at the last due time it reached, 102 s, instead of moving it
    // on to the deadline at 110 s.
    EXPECT_EQ(evlib::run(loop.get(), deadline), 2u);  // stopped by tag 2
    EXPECT_TIME(evNowTime(), evlib::add_time(kStart, ms(2'000)));

    // The earlier stop does not carry over. This run fires timer 3 at 103 s and, with nothing
    // left, takes the clock to the deadline.
    EXPECT_EQ(evlib::run(loop.get(), deadline), 1u);
    EXPECT_TIME(evNowTime(), deadline);

    arm(4, evlib::add_time(deadline, ms(7'000)));
    // With no deadline the clock ends at the last timer's due time, 110 s + 7 s = 117 s.
    EXPECT_EQ(evlib::run(loop.get()), 1u);  // until no timers remain
    EXPECT_EQ(tags(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TIME(evNowTime(), evlib::add_time(deadline, ms(7'000)));
    EXPECT_FALSE(evlib::next_due(loop.get()));
}

TEST_F(EvlibTest, EvNowTimeReadsTheCurrentLoop) {
    // The two clocks start at 500 s and 100 s, so a reading tells which loop it came from.
    evlib::UniqueLoop other{evlib::create_virtual(ms(500'000))};
    EXPECT_EQ(evlib::current(), other.get());  // created last
    EXPECT_TIME(evNowTime(), ms(500'000));

    evlib::make_current(loop.get());
    EXPECT_TIME(evNowTime(), kStart);

    // While other fires a turn its clock is the one read.
    std::vector<timespec> seen;
    // A lambda without captures converts to the plain function pointer that the C call needs, so
    // the results go out through uap.
    static auto note = [](evContext, void *uap, timespec, timespec) {
        static_cast<std::vector<timespec> *>(uap)->push_back(evNowTime());
    };
    ASSERT_EQ(evSetTimer(evlib::context(other.get()), note, &seen,
                         ms(500'000), kZero, nullptr),
              0);
    // Firing makes other current for the length of the turn and then restores the earlier choice,
    // as the last check here confirms.
    EXPECT_EQ(evlib::run_due(other.get()), 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TIME(seen[0], ms(500'000));
    EXPECT_EQ(evlib::current(), loop.get());
}

// ---- The real clock ----------------------------------------------------------

TEST(EvlibMonotonic, RunSleepsUntilDueAndFires) {
    evlib::UniqueLoop loop{evlib::create_monotonic()};
    // Reads the new loop's clock, since creating it made it the current one.
    const timespec due = evlib::add_time(evNowTime(), ms(20));
    timespec seen{};
    static auto note = [](evContext, void *uap, timespec, timespec) {
        *static_cast<timespec *>(uap) = evNowTime();
    };
    ASSERT_EQ(evSetTimer(evlib::context(loop.get()), note, &seen, due, kZero,
                         nullptr),
              0);
    // Not due yet, unless this machine was slower than the timer is long.
    const size_t early = evlib::run_due(loop.get());
    // The clock is read after run_due has returned. If it is still short of the due time, it was
    // during that call as well, so nothing may have fired.
    if (evlib::compare(evNowTime(), due) < 0) {
        EXPECT_EQ(early, 0u);
    }

    // The sum is one whichever of the two calls fired the timer, so a slow machine does not fail
    // the test.
    EXPECT_EQ(early + evlib::run(loop.get()), 1u);
    EXPECT_TRUE(evlib::compare(seen, due) >= 0) << str(seen) << " before " << str(due);
    EXPECT_EQ(evlib::pending(loop.get()), 0u);
    // Only a virtual clock can be moved by hand; on the real one the request is reported as a
    // logic_error.
    EXPECT_THROW(evlib::advance(loop.get(), ms(1)), std::logic_error);
}

// ---- evSetTimer results --------------------------------------------------------

void noop(evContext, void *, timespec, timespec) {}

// The context is held as a function because the fixture's loop does not exist yet when the table
// of cases is built.
struct FailureCase {
    const char *name;
    evContext (*ctx)(evlib::Loop *);
    evTimerFunc func;
    timespec due;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

evContext own(evlib::Loop *loop) { return evlib::context(loop); }
evContext null_ctx(evlib::Loop *) { return evContext{nullptr}; }
evContext never_issued(evlib::Loop *) {
    // A non-null value that no loop handed out, to set this case apart from the null context.
    return evContext{reinterpret_cast<void *>(std::uintptr_t{0x5eed5eed})};
}
evContext destroyed(evlib::Loop *) {
    evlib::Loop *gone = evlib::create_virtual(kStart);
    // The context must be taken while the loop still exists. What is returned is deliberately
    // stale, and evSetTimer has to recognise that.
    const evContext ctx = evlib::context(gone);
    evlib::destroy(gone);
    return ctx;
}

class SetTimerFailure : public EvlibTest,
                        public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SetTimerFailure, ReturnsMinusOneWithEinvalAndArmsNothing) {
    const FailureCase &c = GetParam();
    // The id starts out holding its own address, a value easy to recognise, so any write to it by
    // the failing call would show.
    evTimerID id{&id};
    // Cleared first so that EINVAL below can come only from the calls under test and not from
    // earlier work.
    errno = 0;
    EXPECT_EQ(evSetTimer(c.ctx(loop.get()), c.func, nullptr, c.due, kZero, &id),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(id.opaque, &id);  // untouched
    EXPECT_EQ(evlib::pending(loop.get()), 0u);
}

// Each row spoils one argument and keeps the others valid, so the failure has a single cause. In
// the last row tv_nsec is one above the largest normalised value, 999,999,999; its early second is
// no error in itself, since past due times are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetTimerFailure,
    ::testing::Values(
        FailureCase{"NullHandler", own, nullptr, kStart},
        FailureCase{"NullContext", null_ctx, noop, kStart},
        FailureCase{"NeverIssuedContext", never_issued, noop, kStart},
        FailureCase{"DestroyedLoopContext", destroyed, noop, kStart},
        FailureCase{"DueNotNormalised", own, noop,
                    timespec{1, evlib::kNanosPerSecond}}),
    [](const auto &info) { return std::string(info.param.name); });

// All three calls share a handler and a due time, yet each arms a timer of its own. Passing null
// for the id gives up the id, not the timer.
TEST_F(EvlibTest, SetTimerSuccessStoresDistinctIds) {
    evTimerID first{}, second{};
    const evContext ctx = evlib::context(loop.get());
    EXPECT_EQ(evSetTimer(ctx, noop, nullptr, kStart, kZero, &first), 0);
    EXPECT_EQ(evSetTimer(ctx, noop, nullptr, kStart, kZero, &second), 0);
    EXPECT_EQ(evSetTimer(ctx, noop, nullptr, kStart, kZero, nullptr), 0);
    EXPECT_NE(first.opaque, nullptr);
    EXPECT_NE(first.opaque, second.opaque);
    EXPECT_EQ(evlib::pending(loop.get()), 3u);
    EXPECT_EQ(evlib::from_context(ctx), loop.get());
}

// The core arms without the C call, for wrappers that provide their own.
TEST_F(EvlibTest, CoreSetTimerReportsErrorWithoutTouchingErrno) {
    errno = 0;
    // The error comes back inside the result, which converts to false, so errno keeps the 0 set
    // above.
    const evlib::SetTimerResult bad =
        evlib::set_timer(loop.get(), nullptr, nullptr, kStart, kZero);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error, EINVAL);
    EXPECT_EQ(errno, 0);

    const evlib::SetTimerResult good =
        evlib::set_timer(evlib::context(loop.get()), noop, nullptr, kStart, kZero);
    EXPECT_TRUE(good);
    EXPECT_NE(good.id.seq, 0u);
    EXPECT_EQ(evlib::run_due(loop.get()), 1u);
}

// ---- Time values ---------------------------------------------------------------

struct AddCase {
    const char *name;
    timespec a, b, sum;
};

void PrintTo(const AddCase &c, std::ostream *os) { *os << c.name; }

class AddTime : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddTime, SumIsNormalised) {
    const AddCase &c = GetParam();
    // Adds in both orders, since the result must not depend on which operand carries the odd
    // nanoseconds.
    EXPECT_TIME(evAddTime(c.a, c.b), c.sum);
    EXPECT_TIME(evAddTime(c.b, c.a), c.sum);
}

// Seconds are carried or borrowed until the nanoseconds lie in range. 2,100,000,000 ns becomes 2 s
// and 100,000,000 ns, and still fits a signed 32-bit long; 5 s and -1 ns borrows a second and
// becomes 4 s and 999,999,999 ns.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddTime,
    ::testing::Values(
        AddCase{"CarriesASecond", {1, 500'000'000}, {2, 600'000'000}, {4, 100'000'000}},
        AddCase{"CarriesToExactlyOneSecond", {0, 999'999'999}, {0, 1}, {1, 0}},
        AddCase{"WholeSeconds", {7, 0}, {0, 0}, {7, 0}},
        // tv_nsec is a long: 32 bits on 32-bit targets.
        AddCase{"OverlongNanoseconds", {0, 2'100'000'000}, {0, 0}, {2, 100'000'000}},
        AddCase{"NegativeNanoseconds", {5, -1}, {0, 0}, {4, 999'999'999}},
        AddCase{"NegativeSeconds", {3, 200'000'000}, {-1, 0}, {2, 200'000'000}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConsTime, MakesTheNormalisedValue) {
    EXPECT_TIME(evConsTime(3, 250), (timespec{3, 250}));
    // 1,500,000,000 ns holds one whole second, which takes 3 s to 4 s and leaves 500,000,000 ns.
    EXPECT_TIME(evConsTime(3, 1'500'000'000), (timespec{4, 500'000'000}));
}

// ---- Many timers -----------------------------------------------------------------

TEST_F(EvlibTest, HundredThousandTimersFireInDueThenArmingOrder) {
    constexpr int kTimers = 100'000;
    std::vector<long long> due_ms(kTimers);
    // A fixed seed gives the same due times on every run, so a failure can be repeated.
    std::uint32_t x = 12345;
    for (long long &d : due_ms) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, which this generator relies on. The
        // low 8 bits are dropped below because they repeat with short periods.
        x = x * 1'664'525u + 1'013'904'223u;
        // 100,000 timers over 5,000 possible values put about 20 on each millisecond, so arming
        // order matters throughout.
        d = (x >> 8) % 5'000;  // plenty of equal due times
    }
    std::vector<int> order;
    order.reserve(kTimers);
    static auto note = [](evContext, void *uap, timespec, timespec) {
        auto *slot = static_cast<std::pair<std::vector<int> *, int> *>(uap);
        slot->first->push_back(slot->second);
    };
    // Sized in full up front, because the loop keeps pointers to the elements and growing the
    // vector would move them.
    std::vector<std::pair<std::vector<int> *, int>> slots(kTimers);
    for (int i = 0; i < kTimers; ++i) {
        slots[i] = {&order, i};
        ASSERT_EQ(evSetTimer(evlib::context(loop.get()), note, &slots[i],
                             evlib::add_time(kStart, ms(due_ms[i])), kZero,
                             nullptr),
                  0);
    }

    std::vector<int> expected(kTimers);
    std::iota(expected.begin(), expected.end(), 0);
    // The indices start in arming order and a stable sort leaves ties as they were, which gives
    // exactly the order the loop must follow.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int a, int b) { return due_ms[a] < due_ms[b]; });

    // The largest due time is 4,999 ms after the start, so one advance of 5,000 ms reaches every
    // timer.
    EXPECT_EQ(evlib::advance(loop.get(), ms(5'000)),
              static_cast<std::size_t>(kTimers));
    EXPECT_EQ(order, expected);
}

}  // namespace

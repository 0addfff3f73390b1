// The event loop: timers in a binary min-heap, driven in turns.
#include "evloop.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace evlib {

namespace {

struct Timer {
    timespec due;
    std::uint64_t seq;  // arming order; breaks ties between equal due times
    evTimerFunc func;
    void *uap;
    timespec inter;
};

// Heap order for std::push_heap/pop_heap: "a fires after b", which puts the
// earliest (due, seq) at the front.
bool fires_after(const Timer &a, const Timer &b) {
    auto c = compare(a.due, b.due);
    return c > 0 || (c == 0 && a.seq > b.seq);
}

timespec monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

void sleep_until(timespec when) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) ==
           EINTR) {
    }
}

}  // namespace

struct Loop {
    std::uintptr_t id = 0;
    bool virtual_clock = false;
    timespec virtual_now{};
    std::vector<Timer> heap;
    // The turn in progress: the timers it collected and how many it fired.
    std::vector<Timer> batch;
    std::size_t batch_fired = 0;
    std::uint64_t next_seq = 1;
    bool in_turn = false;
    bool stop_requested = false;
};

namespace {

// Live loops by id. Contexts carry the id rather than the pointer, so a
// context that outlives its loop names nothing instead of a reused address.
std::unordered_map<std::uintptr_t, Loop *> &registry() {
    static std::unordered_map<std::uintptr_t, Loop *> loops;
    return loops;
}
std::uintptr_t last_loop_id = 0;
Loop *current_loop = nullptr;

Loop *register_loop(Loop *loop) {
    loop->id = ++last_loop_id;
    registry().emplace(loop->id, loop);
    current_loop = loop;
    return loop;
}

// Makes loop current for the length of a turn, so evNowTime in its handlers
// reads its clock. Puts the previous loop back afterwards unless a handler
// chose another current loop meanwhile, or the previous one was destroyed.
class CurrentDuringTurn {
public:
    explicit CurrentDuringTurn(Loop *loop)
        : loop_(loop), previous_(current_loop ? current_loop->id : 0) {
        current_loop = loop;
    }
    ~CurrentDuringTurn() {
        if (current_loop != loop_) return;
        auto it = registry().find(previous_);
        current_loop = it == registry().end() ? loop_ : it->second;
    }
    CurrentDuringTurn(const CurrentDuringTurn &) = delete;
    CurrentDuringTurn &operator=(const CurrentDuringTurn &) = delete;

private:
    Loop *loop_;
    std::uintptr_t previous_;
};

// One turn at time `at`: takes every timer due by then out of the heap first,
// then fires them in (due, seq) order. Timers the handlers arm go into the
// heap and so wait for a later turn, whatever their due time.
std::size_t turn(Loop *loop, timespec at) {
    loop->batch.clear();
    loop->batch_fired = 0;
    auto &heap = loop->heap;
    while (!heap.empty() && compare(heap.front().due, at) <= 0) {
        std::pop_heap(heap.begin(), heap.end(), fires_after);
        loop->batch.push_back(heap.back());
        heap.pop_back();
    }
    if (loop->batch.empty()) return 0;

    const evContext ctx = context(loop);
    CurrentDuringTurn scope(loop);
    loop->in_turn = true;
    while (loop->batch_fired < loop->batch.size()) {
        const Timer t = loop->batch[loop->batch_fired++];
        t.func(ctx, t.uap, t.due, t.inter);
    }
    loop->in_turn = false;
    const std::size_t fired = loop->batch.size();
    loop->batch.clear();
    loop->batch_fired = 0;
    return fired;
}

// Waits for `when` between turns: a virtual clock jumps there, a real one
// sleeps. Never moves a clock backwards.
void wait_until(Loop *loop, timespec when) {
    if (loop->virtual_clock) {
        if (compare(when, loop->virtual_now) > 0) loop->virtual_now = when;
    } else {
        sleep_until(when);
    }
}

}  // namespace

// ---- Time values -----------------------------------------------------------

timespec normalise(timespec t) {
    t.tv_sec += static_cast<time_t>(t.tv_nsec / kNanosPerSecond);
    t.tv_nsec %= kNanosPerSecond;
    if (t.tv_nsec < 0) {
        t.tv_nsec += kNanosPerSecond;
        t.tv_sec -= 1;
    }
    return t;
}

timespec cons_time(time_t sec, long nsec) {
    timespec t{};
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return normalise(t);
}

timespec add_time(timespec a, timespec b) {
    a = normalise(a);
    b = normalise(b);
    timespec sum{};
    sum.tv_sec = a.tv_sec + b.tv_sec;
    sum.tv_nsec = a.tv_nsec + b.tv_nsec;
    return normalise(sum);
}

std::strong_ordering compare(timespec a, timespec b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec <=> b.tv_sec;
    return a.tv_nsec <=> b.tv_nsec;
}

bool is_normalised(timespec t) {
    return t.tv_nsec >= 0 && t.tv_nsec < kNanosPerSecond;
}

// ---- Loops -----------------------------------------------------------------

Loop *create_virtual(timespec start) {
    auto *loop = new Loop;
    loop->virtual_clock = true;
    loop->virtual_now = normalise(start);
    return register_loop(loop);
}

Loop *create_monotonic() { return register_loop(new Loop); }

void destroy(Loop *loop) {
    if (!loop) return;
    registry().erase(loop->id);
    if (current_loop == loop) current_loop = nullptr;
    delete loop;
}

bool is_virtual(const Loop *loop) { return loop->virtual_clock; }

evContext context(const Loop *loop) {
    evContext ctx{};
    ctx.opaque = reinterpret_cast<void *>(loop->id);
    return ctx;
}

Loop *from_context(evContext ctx) {
    auto it = registry().find(reinterpret_cast<std::uintptr_t>(ctx.opaque));
    return it == registry().end() ? nullptr : it->second;
}

Loop *current() { return current_loop; }

void make_current(Loop *loop) { current_loop = loop; }

timespec now(const Loop *loop) {
    return loop->virtual_clock ? loop->virtual_now : monotonic_now();
}

// ---- Timers ----------------------------------------------------------------

SetTimerResult set_timer(Loop *loop, evTimerFunc func, void *uap, timespec due,
                         timespec inter) {
    SetTimerResult result;
    if (!loop || !func || !is_normalised(due) || !is_normalised(inter)) {
        result.error = EINVAL;
        return result;
    }
    result.id.seq = loop->next_seq++;
    loop->heap.push_back(Timer{due, result.id.seq, func, uap, inter});
    std::push_heap(loop->heap.begin(), loop->heap.end(), fires_after);
    return result;
}

SetTimerResult set_timer(evContext ctx, evTimerFunc func, void *uap,
                         timespec due, timespec inter) {
    return set_timer(from_context(ctx), func, uap, due, inter);
}

std::size_t pending(const Loop *loop) {
    return loop->heap.size() + (loop->batch.size() - loop->batch_fired);
}

std::optional<timespec> next_due(const Loop *loop) {
    std::optional<timespec> earliest;
    if (!loop->heap.empty()) earliest = loop->heap.front().due;
    if (loop->batch_fired < loop->batch.size()) {
        // The rest of the turn in progress is in due order.
        const timespec t = loop->batch[loop->batch_fired].due;
        if (!earliest || compare(t, *earliest) < 0) earliest = t;
    }
    return earliest;
}

// ---- Driving a loop ----------------------------------------------------------

std::size_t run_due(Loop *loop) {
    if (loop->in_turn) return 0;
    return turn(loop, now(loop));
}

std::size_t advance_to(Loop *loop, timespec to) {
    if (!loop->virtual_clock)
        throw std::logic_error("evlib::advance_to needs a virtual clock");
    if (loop->in_turn) return 0;
    to = normalise(to);
    std::size_t fired = 0;
    while (!loop->heap.empty() && compare(loop->heap.front().due, to) <= 0) {
        wait_until(loop, loop->heap.front().due);
        fired += turn(loop, loop->virtual_now);
    }
    wait_until(loop, to);
    return fired;
}

std::size_t advance(Loop *loop, timespec by) {
    if (!loop->virtual_clock)
        throw std::logic_error("evlib::advance needs a virtual clock");
    return advance_to(loop, add_time(loop->virtual_now, by));
}

std::size_t run(Loop *loop, std::optional<timespec> deadline) {
    if (loop->in_turn) return 0;
    if (deadline) deadline = normalise(*deadline);
    loop->stop_requested = false;
    std::size_t fired = 0;
    while (!loop->stop_requested) {
        const bool idle = loop->heap.empty();
        if (deadline &&
            (idle || compare(loop->heap.front().due, *deadline) > 0)) {
            wait_until(loop, *deadline);
            break;
        }
        if (idle) break;
        wait_until(loop, loop->heap.front().due);
        fired += turn(loop, now(loop));
    }
    loop->stop_requested = false;
    return fired;
}

void stop(Loop *loop) { loop->stop_requested = true; }

}  // namespace evlib

// tarvo-sim: the one world (world.h) and what every file of the simulator
// uses of it: its clock, the misuse hook and the activity marker.
#include <cstdarg>
#include <cstdio>

#include "world.h"

namespace sim {

namespace {
World g_world;  // NOLINT(cert-err58-cpp): built before main; a failed allocation there ends the run
constexpr int kMaxViolationsPrinted = 10;
}  // namespace

World &world() { return g_world; }

timespec from_ns(int64_t ns) {
    timespec t{};
    t.tv_sec = time_t(ns / 1'000'000'000);
    t.tv_nsec = long(ns % 1'000'000'000);
    return t;
}

int64_t now_ns() { return to_ns(evlib::now(world().loop)); }

void violation(const char *fmt, ...) {  // NOLINT(cert-dcl50-cpp): printf-style, checked by its format attribute
    Stats &st = world().st;
    if (st.violations++ < kMaxViolationsPrinted) {
        va_list ap;
        va_start(ap, fmt);
        std::fputs("tarvo-sim: platform misuse: ", stderr);
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
        va_end(ap);
    }
}

Activity::Activity(End what) : saved(world().activity) { world().activity = int(what); }
Activity::~Activity() { world().activity = saved; }

}  // namespace sim

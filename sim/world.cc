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

snmp_timeval uptime_at(int64_t t_ns) {
    const int64_t ns = world().cfg.uptime_start_s * 1'000'000'000 + t_ns;
    snmp_timeval t{};
    t.tv_sec = int32_t(uint32_t(uint64_t(ns / 1'000'000'000)));
    t.tv_usec = int32_t(ns % 1'000'000'000 / 1000);
    return t;
}

snmp_timeval uptime_now() {
    const World &w = world();
    int64_t t = now_ns() - w.start_ns;
    if (t >= kClockJumpAtNs) t += w.clock_jump_ns;
    return uptime_at(t);
}

Activity::Activity(End what) : saved(world().activity) { world().activity = int(what); }
Activity::~Activity() { world().activity = saved; }

}  // namespace sim

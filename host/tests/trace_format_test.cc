// Tests of the trace lines' formatter: every text it takes comes out as the
// C library's vsnprintf makes it; texts it does not take are refused.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "../trace_format.h"

namespace {

int g_failures = 0;

// Formats with both and compares; fmt must be one the formatter takes.
// NOLINTNEXTLINE(cert-dcl50-cpp): it hands its arguments on as vsnprintf takes them
__attribute__((format(printf, 2, 3))) void same(size_t size, const char *fmt, ...) {
    char want[256], got[256];
    va_list ap, aq;
    va_start(ap, fmt);
    va_copy(aq, ap);
    const int n = std::vsnprintf(want, sizeof want, fmt, ap);
    va_end(ap);
    const size_t cut = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size;
    const bool simple = agentx::trace_simple_format(fmt);
    const size_t len = simple ? agentx::trace_format(got, size, fmt, aq) : 0;
    va_end(aq);
    if (!simple || len != cut || std::memcmp(want, got, cut) != 0) {
        std::fprintf(stderr, "FAIL \"%s\": want \"%.*s\", got \"%.*s\"%s\n", fmt, static_cast<int>(cut), want,
                     static_cast<int>(len), got, simple ? "" : " (refused)");
        g_failures++;
    }
}

void refused(const char *fmt) {
    if (agentx::trace_simple_format(fmt)) {
        std::fprintf(stderr, "FAIL \"%s\" should go to vsnprintf\n", fmt);
        g_failures++;
    }
}

}  // namespace

int main() {
    int x = 0;
    void *null = nullptr;
    const char *volatile no_text = nullptr;  // a null the optimiser cannot see
    same(200, "plain text\n");
    same(200, "%d %d %d %i", 0, -1, INT_MIN, INT_MAX);
    same(200, "%u %u %x %X %0x %02x %02x", 0u, UINT_MAX, 0xdeadbeefu, 0xabcu, 7u, 5u, 0x1ffu);
    same(200, "%ld %ld %06ld %06ld %06ld %lu", LONG_MIN, LONG_MAX, 42L, -42L, 1234567L, ULONG_MAX);
    same(200, "%lld %llu %zu %zd", LLONG_MIN, ULLONG_MAX, static_cast<size_t>(12345), static_cast<ssize_t>(-3));
    same(200, "%hd %hu %hhd %hhu %hd", static_cast<short>(-5), static_cast<unsigned short>(65535),
         static_cast<signed char>(-3), static_cast<unsigned char>(200), static_cast<short>(32767));
    same(200, "%p %p", static_cast<void *>(&x), null);
    same(200, "[%s] [%s] [%8s] [%2s] %c %%", "lo", no_text, "vA0", "vA0.100", 'z');
    same(200, "async_stat_timer_handler: deleting expired stats entry ifd:%d ifIndex:%d elm: %p at %ld.%06ld\n", 1,
         70000, static_cast<void *>(&x), 12L, 5L);
    same(10, "cut %s here", "short of room");  // cut to the room given
    same(3, "%d", 123456);
    refused("%-5d");
    refused("%.3s");
    refused("%*d");
    refused("%f");
    refused("%5p");
    refused("%");
    if (g_failures) {
        std::fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    std::printf("all passed\n");
    return 0;
}

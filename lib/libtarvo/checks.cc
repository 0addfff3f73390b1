// The library's two kinds of check: the null-element check of the callbacks
// the library offers, which logs and returns, and the assertion that stops
// the process (see TQ_CHECK and TQ_ASSERT in internal.h).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

constexpr int kInsistPriority = 0;

}  // namespace

void tq_insist_failed(int line) {
    logging(kInsistPriority, "%s:%d: insist '%s' failed: %s", tarvo::kSourcePath, line,
            "elm != NULL", std::strerror(errno));
}

// Writes the message and stops the process; nothing runs after it.
void tq_assert_failed(const char *expr, const char *file, unsigned int line, const char *function) {
    std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
                 file, line, function, expr);
    std::fflush(stderr);
    std::abort();
}

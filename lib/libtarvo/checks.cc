// The library's two kinds of check: the null-element check of the callbacks
// the library offers, which logs and returns, and the assertion that stops
// the process (TQ_CHECK and TQ_ASSERT, with tq_assert_failed, in internal.h).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

constexpr int kInsistPriority = 0;

}  // namespace

bool tq_insist_elm(const void *elm, int line) {
    if (elm != nullptr) return true;
    logging(kInsistPriority, "%s:%d: insist '%s' failed: %s", tarvo::kSourcePath, line,
            "elm != NULL", std::strerror(errno));
    return false;
}

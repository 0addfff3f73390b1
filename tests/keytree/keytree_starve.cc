// The allocation wrappers behind keytree_starve.h.
#include "keytree_starve.h"

#include <cstdlib>

namespace keytree_test {
bool g_starving = false;
}

namespace {
constexpr std::size_t kStarvedBytes = 40 * 1024;  // above the tables' first sizes, below their growth
}

extern "C" void *__real_calloc(std::size_t n, std::size_t size);
extern "C" void *__real_realloc(void *p, std::size_t size);

extern "C" void *__wrap_calloc(std::size_t n, std::size_t size) {
    // calloc is judged by its whole block: 1024 elements of 40 bytes make 40960 and are refused.
    if (keytree_test::g_starving && n * size >= kStarvedBytes)
        return nullptr;
    return __real_calloc(n, size);
}

extern "C" void *__wrap_realloc(void *p, std::size_t size) {
    // Refusing without calling the real function leaves the caller's old block allocated and
    // unchanged, as a failed realloc does.
    if (keytree_test::g_starving && size >= kStarvedBytes)
        return nullptr;
    return __real_realloc(p, size);
}

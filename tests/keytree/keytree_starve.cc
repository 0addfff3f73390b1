// The allocation wrappers behind keytree_starve.h.
#include "keytree_starve.h"

#include <cstdlib>

namespace keytree_test {
bool g_starving = false;
// One byte past the first size: with 8-byte pointers, 8192 bytes still succeed and 8193 are
// refused.
std::size_t g_starved_from = kFirstTableBytes + 1;
std::size_t g_refused = 0;
}  // namespace keytree_test

// The linker's --wrap binds these names to the C library's own functions, so the wrappers below do
// not call themselves.
extern "C" void *__real_calloc(std::size_t n, std::size_t size);
extern "C" void *__real_realloc(void *p, std::size_t size);

extern "C" void *__wrap_calloc(std::size_t n, std::size_t size) {
    if (keytree_test::g_starving && n * size >= keytree_test::g_starved_from) {
        ++keytree_test::g_refused;
        return nullptr;
    }
    return __real_calloc(n, size);
}

extern "C" void *__wrap_realloc(void *p, std::size_t size) {
    if (keytree_test::g_starving && size >= keytree_test::g_starved_from) {
        ++keytree_test::g_refused;
        // The old block at p stays valid and the caller's, as after a genuine failure.
        return nullptr;
    }
    return __real_realloc(p, size);
}

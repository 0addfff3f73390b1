// Starving the key tree's tables: the test binary is linked with
// --wrap=calloc and --wrap=realloc, and while a Starve is on every
// allocation of 40 KiB or more fails: the tree's tables get their first
// sizes and cannot grow (the tests' own allocations stay smaller).
#ifndef TARVO_TESTS_KEYTREE_STARVE_H
#define TARVO_TESTS_KEYTREE_STARVE_H

#include <cstddef>

namespace keytree_test {

extern bool g_starving;

struct Starve {
    bool on = false;
    Starve() = default;
    ~Starve() { g_starving = false; }
    Starve(const Starve &) = delete;
    Starve &operator=(const Starve &) = delete;
    void set(bool v) {
        on = v;
        g_starving = v;
    }
};

}  // namespace keytree_test

#endif

// Starving the key tree's table: the test binary is linked with
// --wrap=calloc and --wrap=realloc (the key tree takes its memory through
// them; the tests' own allocations go through operator new). While a Starve
// is on, every such allocation larger than the table's first size fails
// (the table's first growth and every one after it, and the scratch of a
// sorted settle of more groups than that), or, with refuse_all, every one
// (a set-up then gets no table at all).
#ifndef TARVO_TESTS_KEYTREE_STARVE_H
#define TARVO_TESTS_KEYTREE_STARVE_H

#include <cstddef>

namespace keytree_test {

extern bool g_starving;
extern std::size_t g_starved_from;  // allocations of this many bytes or more fail
extern std::size_t g_refused;       // allocations refused so far

// The table's first size in bytes: 1024 bucket pointers.
constexpr std::size_t kFirstTableBytes = 1024 * sizeof(void *);

struct Starve {
    bool on = false;
    Starve() = default;
    ~Starve() { g_starving = false; }
    Starve(const Starve &) = delete;
    Starve &operator=(const Starve &) = delete;
    void set(bool v) {
        on = v;
        g_starving = v;
        g_starved_from = kFirstTableBytes + 1;
    }
    void refuse_all() {
        set(true);
        g_starved_from = 1;
    }
};

}  // namespace keytree_test

#endif

// The host tests' one check: a failed condition is printed with its place
// and counted, and the test's main turns the count into its exit status.
#ifndef TARVO_HOST_TESTS_CHECK_H
#define TARVO_HOST_TESTS_CHECK_H

#include <cstdio>

inline int g_failures = 0;

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            g_failures++;                                                                 \
        }                                                                                 \
    } while (0)

#endif

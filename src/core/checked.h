// Checks of internal invariants that cost too much on the hot path: compiled
// in by sanitizer and fuzz builds (QUORVEL_CHECKED), out of release builds.
#pragma once

#ifdef QUORVEL_CHECKED
#include <cstdio>
#include <cstdlib>
#define QUORVEL_ASSERT(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: internal check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
#else
#define QUORVEL_ASSERT(condition) ((void)0)
#endif

// Checks that abort with a message, so that libFuzzer records the input.
#pragma once

#include <cstdio>
#include <cstdlib>

// Evaluates a condition once and, if it is false, prints its source text and place to stderr and
// aborts, whether or not NDEBUG is defined; the do-while wrapper makes each macro one statement,
// usable in an unbraced if-else.
#define FUZZ_CHECK(cond)                                                               \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

// The arguments after the condition are a printf format and its values. They are evaluated only on
// failure, and at least the format must be given.
#define FUZZ_CHECK_MSG(cond, ...)                                                      \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                         \
            std::fprintf(stderr, "\n");                                                \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

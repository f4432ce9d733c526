#pragma once
// The check macro of the native tests: reports and counts, never aborts, so
// that one run shows every failed check.
#include <cstdio>

inline int failures = 0;

#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s:%d: CHECK(%s)\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                            \
        }                                                                          \
    } while (0)

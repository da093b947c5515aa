#pragma once
// What the fuzz targets share: a check that stops the run with the input
// saved (libFuzzer treats an abort as a crash and writes the input out).

#include <cstdio>
#include <cstdlib>

#define ZORVA_FUZZ_CHECK(condition)                                                                 \
    do {                                                                                            \
        if (!(condition)) {                                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);    \
            std::abort();                                                                           \
        }                                                                                           \
    } while (0)

// A wrong result found by a fuzz target: said on standard error, then an
// abort, which libFuzzer reports as a crash and saves the input of.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_FAIL_IF(condition)                                                                    \
  do {                                                                                             \
    if (condition) {                                                                               \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #condition);    \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

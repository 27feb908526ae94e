// The check of the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// A broken expectation is a finding: it stops the run as a crash does, so
// that the fuzzer keeps the input.
inline void expect(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz expectation broken: %s\n", what);
    std::abort();
}

}  // namespace fuzz

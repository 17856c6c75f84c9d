// SPDX-License-Identifier: MIT
// random_programs_fuzz.cpp - libFuzzer target: the fuzzer's bytes are a random task program,
// run and checked as the seeded ones are; a broken invariant aborts with its description.
#include "random_program.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rp::Report report = rp::Run(data, size);
    if (!report.failure.empty()) {
        std::fprintf(stderr, "random program broke an invariant: %s\n", report.failure.c_str());
        std::abort();
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// demo_traces.cpp - writes the traces of the demonstration on scripted ticks, the reference run
// and the run with ticks at scheduler entries 7 and 8, into the directory given, so that the
// traces of different builds can be compared byte for byte.
#include "harness.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    harness::Reset(); // every idle hook call delivers one tick
    std::string reference = harness::RunKernel();
    harness::Reset();
    harness::TickAtEntries({7, 8}); // task 2 times out before G is posted
    std::string otherBranch = harness::RunKernel();

    std::ofstream(dir + "/reference_run.trace", std::ios::binary) << reference;
    std::ofstream(dir + "/early_ticks_run.trace", std::ios::binary) << otherBranch;
    return 0;
}

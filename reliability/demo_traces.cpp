// SPDX-License-Identifier: MIT
// demo_traces.cpp - writes the traces of the demonstration on scripted ticks, the reference run
// and the run with ticks at scheduler entries 7 and 8, into the directory given, so that the
// traces of different builds can be compared byte for byte. The directory must exist.
#include "harness.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <utility>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    struct stat info;
    if (dir.empty() || stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "demo_traces: '%s' is not a directory\n", argv[1]);
        return 1;
    }

    harness::Reset(); // every idle hook call delivers one tick
    std::string reference = harness::RunKernel();
    harness::Reset();
    harness::TickAtEntries({7, 8}); // task 2 times out before G is posted
    std::string otherBranch = harness::RunKernel();

    for (const auto& [name, text] : {std::pair{"/reference_run.trace", &reference},
                                     std::pair{"/early_ticks_run.trace", &otherBranch}}) {
        std::ofstream file(dir + name, std::ios::binary);
        file << *text;
        file.close();
        if (!file) {
            std::fprintf(stderr, "demo_traces: cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
    }
    return 0;
}

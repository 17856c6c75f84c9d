// SPDX-License-Identifier: MIT
// random_program_traces.cpp - writes the trace of each seeded random task program, as the kernel
// it is linked with writes it (text or compact), to a file of its own, for the test that decodes
// the compact traces and compares them with the text ones.
#include "random_program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The first bytes of a compact trace.
static const char COMPACT_MAGIC[] = "\x7F"
                                    "CKT";

// random_program_traces FIRST LAST DIR: the programs of seeds FIRST to LAST, each trace in
// DIR/SEED.trace. Exit status 0, or 2 on a bad command line or a file that cannot be written.
int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FIRST LAST DIR\n", argv[0]);
        return 2;
    }
    const unsigned long first = std::strtoul(argv[1], nullptr, 10);
    const unsigned long last = std::strtoul(argv[2], nullptr, 10);
    if (first == 0 || last < first) {
        std::fprintf(stderr, "%s: seeds from %s to %s\n", argv[0], argv[1], argv[2]);
        return 2;
    }
    // The checker reads text; here the trace is only kept, in whichever form the kernel writes.
    rp::checking = false;
    // The kernel begins a compact stream with its magic once it sees a stream it has not written
    // to; each program's stream here may be a new FILE at the old one's address, so a compact
    // trace without the magic gets the first program's.
    std::string magic;
    for (unsigned long seed = first; seed <= last; seed++) {
        const std::vector<uint8_t> bytes = rp::Generate(static_cast<uint32_t>(seed));
        std::string trace = rp::Run(bytes.data(), bytes.size()).trace;
        if (seed == first && trace.compare(0, sizeof COMPACT_MAGIC - 1, COMPACT_MAGIC) == 0)
            magic = COMPACT_MAGIC;
        if (!magic.empty() && trace.compare(0, magic.size(), magic) != 0)
            trace.insert(0, magic);
        const std::string path = std::string(argv[3]) + "/" + std::to_string(seed) + ".trace";
        FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr || std::fwrite(trace.data(), 1, trace.size(), out) != trace.size() ||
            std::fclose(out) != 0) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 2;
        }
    }
    return 0;
}

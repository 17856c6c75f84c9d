// SPDX-License-Identifier: MIT
// trace_write_faults_test.cpp - a failed trace write at every point of two scripted
// demonstration runs: the program finishes both runs, says so on standard error, exits with
// status 1, and leaves exactly what was written before the failure, also when the failure came
// in the first run and the second run had more to write.
#include "host_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace host_runner;

namespace
{

TEST(TraceWriteFaults, EveryWriteOfTwoRunsFailsCleanly)
{
    std::string dir = NewDirectory();
    Outcome full = RunHostMain(dir, "aq"); // two runs
    ASSERT_EQ(full.status, 0) << full.err;
    ASSERT_EQ(full.err, "");
    ASSERT_GT(full.offsets.size(), 100u);
    ASSERT_EQ(full.offsets.back(), static_cast<long>(full.trace.size()) -
                                       static_cast<long>(std::strlen("\n\n --- END OF FILE ---")));

    const std::string message =
        std::string("coopkernel: cannot write debug_result.c: ") + std::strerror(EIO) + "\n";
    for (size_t n = 1; n <= full.offsets.size(); n++) {
        SCOPED_TRACE(testing::Message() << "write " << n << " of " << full.offsets.size());
        // Every child takes the same failure path; a sample of them looks for leaks on it.
        bool leakCheck = n % 64 == 1 || n == full.offsets.size();
        Outcome o = RunHostMain(dir, "aq", static_cast<unsigned>(n), leakCheck);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, message);
        EXPECT_EQ(o.out, CONSOLE_RUN + CONSOLE_RUN); // the runs themselves go on to their end
        // Everything before the failed write, nothing from it or after it.
        EXPECT_EQ(o.trace, full.trace.substr(0, static_cast<size_t>(full.offsets[n - 1])));
        if (testing::Test::HasFailure())
            break;
    }
    std::printf("%zu trace writes failed one at a time\n", full.offsets.size());
    Remove(dir);
}

} // namespace

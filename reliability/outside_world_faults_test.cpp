// outside_world_faults_test.cpp - the program against its surroundings: standard input closed or
// carrying bytes of every value, a trace file that cannot be opened, and a second start in the
// same directory. (A trace on a full device and input that ends early are covered with the
// host program's own tests.)
#include "host_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace host_runner;

namespace
{

const std::string HEADER = "\n --- START OF FILE ---";
const std::string FOOTER = "\n\n --- END OF FILE ---";
const std::string RUN_ENTRY = "\n ON_EXECUTE_ENTRY: OS_Execute() \n";

// Every byte but q starts one more run; q ends the program; so does the end of input.
TEST(OutsideWorld, InputOfEveryByteValueRunsOncePerByteUntilQ)
{
    std::string ascending;
    std::string descendingWithoutQ;
    for (int b = 0; b < 256; b++) {
        ascending += static_cast<char>(b);
        if (255 - b != 'q')
            descendingWithoutQ += static_cast<char>(255 - b);
    }
    const struct {
        const char* name;
        std::string input;
        size_t runs;
    } cases[] = {
        {"0 to 255: the bytes before q, then q", ascending, 1 + 'q'},
        {"255 down to 0 without q, then the end", descendingWithoutQ, 1 + 255},
    };
    std::string dir = NewDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = RunHostMain(dir, c.input);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(Count(o.out, CONSOLE_RUN), c.runs);
        EXPECT_EQ(o.out.size(), c.runs * CONSOLE_RUN.size());
        EXPECT_EQ(Count(o.trace, RUN_ENTRY), c.runs);
        EXPECT_EQ(o.trace.substr(0, HEADER.size()), HEADER);
        EXPECT_EQ(o.trace.substr(o.trace.size() - FOOTER.size()), FOOTER);
    }
    Remove(dir);
}

TEST(OutsideWorld, ClosedStandardInputEndsAfterOneRun)
{
    std::string dir = NewDirectory();
    Outcome o = RunProgram(COOPKERNEL_PROGRAM, dir, "", Input::CLOSED);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, CONSOLE_RUN);
    EXPECT_EQ(Count(o.trace, RUN_ENTRY), 1u);
    EXPECT_EQ(o.trace.substr(o.trace.size() - std::min(o.trace.size(), FOOTER.size())), FOOTER);
    Remove(dir);
}

TEST(OutsideWorld, ATraceThatCannotBeOpenedEndsAtOnceWithStatusOne)
{
    const struct {
        const char* name;
        void (*setup)(void);
    } cases[] = {
        {"the current directory was removed",
         [] {
             if (mkdir("gone", 0700) != 0 || chdir("gone") != 0 || rmdir("../gone") != 0)
                 _exit(125);
         }},
        {"the name is a link into a missing directory",
         [] {
             if (symlink("missing/debug_result.c", "debug_result.c") != 0)
                 _exit(125);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = NewDirectory();
        Outcome o = RunProgram(COOPKERNEL_PROGRAM, dir, "q", Input::FILE, c.setup);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, " DEBUG FILE ERROR \n");
        EXPECT_EQ(o.out, "");
        Remove(dir);
    }
}

TEST(OutsideWorld, ASecondStartInTheSameDirectoryReplacesTheTrace)
{
    std::string dir = NewDirectory();
    Outcome first = RunProgram(COOPKERNEL_PROGRAM, dir, "ab");
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(Count(first.trace, RUN_ENTRY), 3u);
    Outcome second = RunProgram(COOPKERNEL_PROGRAM, dir, "q");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(Count(second.trace, RUN_ENTRY), 1u);
    EXPECT_EQ(Count(second.trace, HEADER), 1u);
    EXPECT_EQ(second.trace.substr(second.trace.size() - FOOTER.size()), FOOTER);
    Remove(dir);
}

} // namespace

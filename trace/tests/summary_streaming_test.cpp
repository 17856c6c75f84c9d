// SPDX-License-Identifier: MIT
// summary_streaming_test.cpp - the summary of a trace too long to hold: the first reading that
// counts the runs from their first lines, and the summary that goes out as it is made after a
// head naming that count, also when damage stops the second reading early.
#include "demo_traces.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using ctrace_test::FreshDir;
using ctrace_test::RunTool;
using ctrace_test::WriteFile;

namespace
{

std::size_t Count(const std::string& text)
{
    std::istringstream in(text);
    return ctrace::CountRuns(in);
}

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

const std::string kEntry = "\n ON_EXECUTE_ENTRY: OS_Execute() ";
const std::string kHead = " --- START OF FILE ---\nDec 25 2026 05:00:00\n\n Start OS ... ";
const std::string kFooter = "\n\n --- END OF FILE ---";

TEST(CountRuns, CountsRunStartsUpToTheFooter)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t runs;
    };
    const std::string app = "\n an application's line";
    const std::string pad(1 << 20, 'y');
    const Case cases[] = {
        {"no run", kHead + kFooter, 0},
        {"three runs", kHead + kEntry + app + kEntry + kEntry + app + kFooter, 3},
        {"CR LF and no blank at the end", kHead + "\r\n ON_EXECUTE_ENTRY: OS_Execute()\r" + kFooter,
         1},
        {"none after the footer", kHead + kEntry + kFooter + kEntry + kEntry, 1},
        {"cut off, no footer", kHead + kEntry + app + kEntry, 2},
        {"not a whole line",
         kHead + "\n x ON_EXECUTE_ENTRY: OS_Execute()" + "\n ON_EXECUTE_ENTRY: OS_Execute() 7" +
             kFooter,
         0},
        // The reading goes by blocks of 1 MiB: a first line that one cuts still counts, and a
        // long line that ends as one is none.
        {"across a block",
         kHead + "\n" + pad.substr(0, (1 << 20) - kHead.size() - 20) + kEntry + kFooter, 1},
        {"the end of a long line", kHead + "\n" + pad + kEntry.substr(1) + kFooter, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Count(c.text), c.runs) << c.name;
}

class LongSummary : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir = new std::string(FreshDir());
        // Enough runs that the summary's text passes what is held (1 MiB).
        text = new std::string(ctrace_test::DemoTrace("reference", std::string(kRuns - 1, 'a')));
    }
    static void TearDownTestSuite()
    {
        std::filesystem::remove_all(*dir);
        delete dir;
        delete text;
    }
    static constexpr std::size_t kRuns = 1500;
    static std::string* dir;
    static std::string* text;
};
std::string* LongSummary::dir;
std::string* LongSummary::text;

TEST_F(LongSummary, GoesOutRunByRunAsTheHeldSummaryWould)
{
    ASSERT_EQ(Occurrences(*text, kEntry + "\n"), kRuns);
    const std::string path = WriteFile(*dir, "long.c", *text);
    const auto file = RunTool("summary '" + path + "'");
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_GT(file.out.size(), std::size_t{1} << 20);
    EXPECT_EQ(file.out.substr(0, file.out.find(", program built")),
              "coopkernel trace " + path + ": 1500 runs");
    EXPECT_EQ(Occurrences(file.out, "\nRun "), kRuns);
    EXPECT_NE(file.out.find("\nRun 1500, lines "), std::string::npos);
    // Standard input is held whole: the same text but for the name in the first line.
    const auto held = RunTool("summary -", "", path);
    ASSERT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(file.out.substr(file.out.find('\n')), held.out.substr(held.out.find('\n')));
}

TEST_F(LongSummary, DamageAfterTheHeadNamesBothCounts)
{
    // Run 1200's result line garbled: reading stops there, with 1200 runs read.
    std::size_t at = 0;
    for (std::size_t run = 0; run < 1200; ++run)
        at = text->find(kEntry + "\n", at + 1);
    at = text->find(" OS terminated", at);
    ASSERT_NE(at, std::string::npos);
    std::string damaged = *text;
    damaged.replace(at, 3, " XX");
    const std::string path = WriteFile(*dir, "damaged.c", damaged);
    const auto r = RunTool("summary '" + path + "'");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.substr(0, r.out.find(", program built")),
              "coopkernel trace " + path + ": 1500 runs");
    EXPECT_EQ(Occurrences(r.out, "\nRun "), 1200u);
    EXPECT_NE(r.err.find("coopkernel-trace: the summary's first line counts the 1500 runs that "
                         "begin in the file; 1200 were read\n"),
              std::string::npos)
        << r.err;
}

} // namespace

// SPDX-License-Identifier: MIT
// summary_streaming_test.cpp - the summary of a trace too long to hold: its body kept aside as it
// is made and written after the head, once the reading is over, in either form, also when damage
// stops the reading early.
#include "demo_traces.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using ctrace_test::FreshDir;
using ctrace_test::RunTool;
using ctrace_test::WriteFile;

namespace
{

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
    // Standard input, copied aside first: the same text but for the name in the first line.
    const auto piped = RunTool("summary -", "", path);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(file.out.substr(file.out.find('\n')), piped.out.substr(piped.out.find('\n')));
}

TEST_F(LongSummary, DamageNamesTheRunsReadInTheHead)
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
              "coopkernel trace " + path + ": 1200 runs");
    EXPECT_EQ(Occurrences(r.out, "\nRun "), 1200u);
    EXPECT_NE(r.err.find(": garbled line \" XX terminated ... quit: q\""), std::string::npos)
        << r.err;
}

TEST_F(LongSummary, JsonGoesOutAsOneDocumentNamingTheFooterBeforeTheRuns)
{
    const std::string path = WriteFile(*dir, "json.c", *text);
    const auto r = RunTool("summary --json '" + path + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(r.out.size(), std::size_t{1} << 20);
    EXPECT_EQ(r.out.rfind("{\n \"file\": \"" + path + "\",\n \"built\": \"", 0), 0u);
    const std::size_t footer =
        r.out.find("\",\n \"footer\": true,\n \"runs\": [\n  {\n   \"number\": 1,\n");
    EXPECT_LT(footer, path.size() + 100);
    EXPECT_EQ(Occurrences(r.out, "\n  {\n   \"number\": "), kRuns);
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "  }\n ]\n}\n");
}

} // namespace

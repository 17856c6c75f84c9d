// SPDX-License-Identifier: MIT
// test_directories_test.cpp - the folders that the program runner makes for tests: under TMPDIR
// or nowhere (the test fails, nothing is written elsewhere), removed only when they are its, and
// its children's files limited in size.
#include "host_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace host_runner;

namespace
{

bool IsDirectory(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Sets TMPDIR for one test and puts the old value back afterwards.
class WithTmpdir
{
  public:
    explicit WithTmpdir(const std::string& value)
    {
        const char* old = std::getenv("TMPDIR");
        had = old != nullptr;
        if (had)
            before = old;
        setenv("TMPDIR", value.c_str(), 1);
    }
    ~WithTmpdir()
    {
        if (had)
            setenv("TMPDIR", before.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

  private:
    bool had = false;
    std::string before;
};

// A folder of the test's own to point TMPDIR into, with a plain file in it.
std::string Base(void)
{
    std::string base = NewDirectory();
    std::ofstream(base + "/plain") << "a file, not a folder";
    return base;
}

TEST(TestDirectories, ATmpdirThatCannotBeUsedFailsTheTestAndWritesNothing)
{
    std::string base = Base();
    const struct {
        const char* name;
        std::string tmpdir;
        std::string says;
    } cases[] = {
        {"a folder below a plain file", base + "/plain/tmp",
         "cannot make a test directory " + base +
             "/plain/tmp/coopkernel-test-XXXXXX: Not a directory"},
        {"a folder that does not exist", base + "/missing",
         "cannot make a test directory " + base +
             "/missing/coopkernel-test-XXXXXX: No such file or directory"},
        {"a relative path", "relative-tmp", "TMPDIR is not an absolute path: 'relative-tmp'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string said;
        {
            WithTmpdir tmpdir(c.tmpdir);
            try {
                std::string made = NewDirectory();
                ADD_FAILURE() << "made " << made;
                Remove(made);
            } catch (const std::runtime_error& e) {
                said = e.what();
            }
        }
        EXPECT_EQ(said, c.says);
    }
    EXPECT_FALSE(IsDirectory("relative-tmp")) << "made in the current folder";
    EXPECT_FALSE(IsDirectory(base + "/missing"));
    Remove(base);
}

TEST(TestDirectories, AUsableTmpdirGetsANewFolderThatRemoveTakesAway)
{
    std::string base = Base();
    std::string made;
    {
        WithTmpdir tmpdir(base);
        made = NewDirectory();
    }
    EXPECT_EQ(made.substr(0, base.size() + 17), base + "/coopkernel-test-");
    EXPECT_EQ(made.size(), base.size() + 23);
    EXPECT_TRUE(IsDirectory(made));
    Remove(made);
    EXPECT_FALSE(IsDirectory(made));
    Remove(base);
}

TEST(TestDirectories, RemoveLeavesAloneWhatNewDirectoryDidNotMake)
{
    std::string base = Base();
    std::filesystem::create_directory(base + "/other");
    std::filesystem::create_directory(base + "/coopkernel-test-");
    // Only paths whose removal would stay inside base, should the check be broken.
    for (const std::string& path : {std::string(""), base + "/other", base + "/coopkernel-test-",
                                    std::string("coopkernel-test-x")}) {
        SCOPED_TRACE("'" + path + "'");
        Remove(path);
    }
    EXPECT_TRUE(IsDirectory(base + "/other"));
    EXPECT_TRUE(IsDirectory(base + "/coopkernel-test-"));
    Remove(base);
    EXPECT_FALSE(IsDirectory(base));
}

TEST(TestDirectories, AChildIsStartedOnlyInAFolderOfNewDirectorys)
{
    std::string base = Base();
    std::filesystem::create_directory(base + "/other");
    // Only folders where a child would stay inside base, or not start, should the check be broken.
    for (const std::string& dir :
         {base + "/other", base + "/plain", std::string("coopkernel-test-x")}) {
        SCOPED_TRACE("'" + dir + "'");
        std::string said;
        try {
            RunHostMain(dir, "q");
        } catch (const std::runtime_error& e) {
            said = e.what();
        }
        EXPECT_EQ(said, "host_runner: '" + dir + "' is not a directory of NewDirectory's");
    }
    EXPECT_FALSE(std::filesystem::exists(base + "/other/.input"));
    Remove(base);
}

// A child that writes without end is stopped at the runner's file size limit.
TEST(TestDirectories, AChildsFilesStopAtTheSizeLimit)
{
    std::string dir = NewDirectory();
    Outcome o = RunProgram("/bin/sh", dir, "", Input::FILE, nullptr,
                           {"-c", "exec head -c 67108865 /dev/zero > big"});
    struct stat info;
    ASSERT_EQ(stat((dir + "/big").c_str(), &info), 0);
    Remove(dir);
    EXPECT_TRUE(o.killed);
    EXPECT_EQ(o.status, 128 + SIGXFSZ);
    EXPECT_EQ(info.st_size, 64L << 20);
}

} // namespace

#include "platform/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

// TMPDIR for one test, restored afterwards.
class Directory : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        m_hadTmp = old != nullptr;
        if (m_hadTmp) m_oldTmp = old;
        m_tmp = fs::temp_directory_path() / ("directory-test." + std::to_string(::getpid()));
        fs::create_directories(m_tmp);
        ::setenv("TMPDIR", m_tmp.c_str(), 1);
    }
    void TearDown() override {
        if (m_hadTmp)
            ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(m_tmp);
    }
    std::string m_tmp;
    std::string m_oldTmp;
    bool m_hadTmp = false;
};

TEST_F(Directory, TemporaryDirectoriesArePrivateAndDistinctUnderTmpdir) {
    std::string a, b, error;
    ASSERT_TRUE(MakeTemporaryDirectory("demo.", &a, &error)) << error;
    ASSERT_TRUE(MakeTemporaryDirectory("demo.", &b, &error)) << error;
    EXPECT_NE(a, b);
    for (const std::string& dir : {a, b}) {
        EXPECT_EQ(fs::path(dir).parent_path(), fs::path(m_tmp)) << dir;
        EXPECT_EQ(fs::path(dir).filename().string().size(), std::string("demo.XXXXXX").size()) << dir;
        EXPECT_EQ(fs::path(dir).filename().string().rfind("demo.", 0), 0u) << dir;
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }

    ::setenv("TMPDIR", (m_tmp + "/missing").c_str(), 1);
    EXPECT_FALSE(MakeTemporaryDirectory("demo.", &a, &error));
    EXPECT_EQ(error.rfind("cannot create a directory " + m_tmp + "/missing/demo.XXXXXX: ", 0), 0u) << error;
}

TEST_F(Directory, ListsEntriesSortedAndRemovesAFlatFolder) {
    const std::string dir = m_tmp + "/flat";
    fs::create_directory(dir);
    for (const char* name : {"b", "a", ".hidden", "c.log"}) std::ofstream(dir + "/" + name) << name;
    EXPECT_EQ(ListDirectory(dir), (std::vector<std::string>{".hidden", "a", "b", "c.log"}));
    EXPECT_TRUE(ListDirectory(m_tmp + "/missing").empty());

    std::string error;
    EXPECT_TRUE(RemoveFlatDirectory(dir, &error)) << error;
    EXPECT_FALSE(fs::exists(dir));
}

// A subfolder is not descended into: the removal fails on the folder itself,
// naming it, and what remains is still there.
TEST_F(Directory, RemovingAFolderWithASubfolderFails) {
    const std::string dir = m_tmp + "/nested";
    fs::create_directories(dir + "/sub");
    std::ofstream(dir + "/sub/kept") << "x";
    std::string error;
    EXPECT_FALSE(RemoveFlatDirectory(dir, &error));
    EXPECT_EQ(error.rfind("cannot remove " + dir, 0), 0u) << error;
    EXPECT_TRUE(fs::exists(dir + "/sub/kept"));
}

TEST(ProcessFolder, IsTheFolderOfTheRunningProgram) {
    EXPECT_EQ(fs::path(ExecutableDirectory()), fs::canonical(HALVORN_BIN_DIR));
}

}  // namespace

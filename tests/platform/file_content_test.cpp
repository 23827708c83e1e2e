#include "platform/file_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/directory.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

class FileContent : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeTemporaryDirectory("file-content.", &m_dir, &error)) << error;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    static void Put(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Get(const std::string& path) {
        std::string text, error;
        EXPECT_EQ(ReadFileText(path, &text, &error), ReadResult::Ok) << error;
        return text;
    }
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    std::string m_dir;
};

// Binary content, larger than one read, comes back byte for byte; a file of
// exactly the limit is still read.
TEST_F(FileContent, ReadsWholeFilesUpToTheLimit) {
    std::string text(200000, 'x');
    text[5] = '\0';
    text[70000] = '\n';
    Put(Path("big"), text);
    EXPECT_EQ(Get(Path("big")), text);

    std::string read, error;
    EXPECT_EQ(ReadFileText(Path("big"), &read, &error, text.size()), ReadResult::Ok) << error;
    EXPECT_EQ(read, text);
    Put(Path("empty"), "");
    EXPECT_EQ(ReadFileText(Path("empty"), &read, &error, 0), ReadResult::Ok) << error;
    EXPECT_EQ(read, "");
}

// Whatever is not a regular file within the limit is refused at once, without
// waiting for a FIFO's writer or reading a device, and *text is left alone.
TEST_F(FileContent, RefusesAnythingButARegularFileWithinTheLimit) {
    Put(Path("ten"), "0123456789");
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    fs::create_directory(Path("dir"));
    struct Case {
        std::string path;
        size_t limit;
        ReadResult result;
        std::string reason;
    };
    const Case cases[] = {
        {Path("missing"), SIZE_MAX, ReadResult::NotFound, "No such file or directory"},
        {Path("missing/below"), SIZE_MAX, ReadResult::NotFound, "No such file or directory"},
        {Path("ten/below"), SIZE_MAX, ReadResult::Failed, "Not a directory"},
        {Path("dir"), SIZE_MAX, ReadResult::Failed, "not a regular file"},
        {Path("fifo"), SIZE_MAX, ReadResult::Failed, "not a regular file"},
        {"/dev/zero", SIZE_MAX, ReadResult::Failed, "not a regular file"},
        {Path("ten"), 9, ReadResult::Failed, "larger than 9 bytes"},
    };
    for (const Case& c : cases) {
        std::string text = "untouched", error;
        EXPECT_EQ(ReadFileText(c.path, &text, &error, c.limit), c.result) << c.path;
        EXPECT_EQ(error, "cannot read " + c.path + ": " + c.reason);
        EXPECT_EQ(text, "untouched") << c.path;
    }
}

TEST_F(FileContent, FileExistsSeesAnyEntryEvenADanglingLink) {
    Put(Path("file"), "x");
    ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
    EXPECT_TRUE(FileExists(Path("file")));
    EXPECT_TRUE(FileExists(Path("dangling")));
    EXPECT_TRUE(FileExists(m_dir));
    EXPECT_FALSE(FileExists(Path("missing")));
}

// A new file gets mode 0644 whatever the umask, an existing one keeps its
// mode, and no temporary file is left beside it.
TEST_F(FileContent, AtomicWriteCreatesOrReplacesKeepingTheMode) {
    const mode_t old = ::umask(077);
    std::string error;
    EXPECT_TRUE(WriteFileAtomically(Path("new"), "fresh", &error)) << error;
    ::umask(old);
    EXPECT_EQ(Get(Path("new")), "fresh");
    EXPECT_EQ(Mode(Path("new")), 0644u);

    Put(Path("private"), "a much longer old content");
    ASSERT_EQ(::chmod(Path("private").c_str(), 0600), 0);
    EXPECT_TRUE(WriteFileAtomically(Path("private"), "short", &error)) << error;
    EXPECT_EQ(Get(Path("private")), "short");
    EXPECT_EQ(Mode(Path("private")), 0600u);
    EXPECT_TRUE(WriteFileAtomically(Path("private"), "", &error)) << error;
    EXPECT_EQ(Get(Path("private")), "");

    EXPECT_EQ(ListDirectory(m_dir), (std::vector<std::string>{"new", "private"}));
}

// The link stays a link and the file it names gets the new content, even
// when the link is relative and lives in another folder.
TEST_F(FileContent, AtomicWriteFollowsASymbolicLink) {
    fs::create_directory(Path("real"));
    fs::create_directory(Path("links"));
    Put(Path("real/target"), "old");
    ASSERT_EQ(::symlink("../real/target", Path("links/link").c_str()), 0);
    std::string error;
    EXPECT_TRUE(WriteFileAtomically(Path("links/link"), "new", &error)) << error;
    EXPECT_TRUE(fs::is_symlink(Path("links/link")));
    EXPECT_EQ(Get(Path("real/target")), "new");
    EXPECT_EQ(ListDirectory(Path("links")), std::vector<std::string>{"link"});
    EXPECT_EQ(ListDirectory(Path("real")), std::vector<std::string>{"target"});
}

TEST_F(FileContent, FailedAtomicWriteLeavesTheOldFile) {
    std::string error;
    EXPECT_FALSE(WriteFileAtomically(Path("no/such/file"), "x", &error));
    EXPECT_EQ(error, "cannot write " + Path("no/such/file") + ": No such file or directory");

    // The new file cannot take the place of a folder: the temporary file goes.
    fs::create_directory(Path("folder"));
    EXPECT_FALSE(WriteFileAtomically(Path("folder"), "x", &error));
    EXPECT_EQ(error, "cannot replace " + Path("folder") + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(Path("folder")));
    EXPECT_EQ(ListDirectory(m_dir), std::vector<std::string>{"folder"});

    // A folder that cannot take the temporary file (root writes anyway).
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    fs::create_directory(Path("locked"));
    Put(Path("locked/file"), "old");
    ASSERT_EQ(::chmod(Path("locked").c_str(), 0500), 0);
    EXPECT_FALSE(WriteFileAtomically(Path("locked/file"), "new", &error));
    EXPECT_EQ(error, "cannot write " + Path("locked/file") + ": Permission denied");
    ASSERT_EQ(::chmod(Path("locked").c_str(), 0700), 0);
    EXPECT_EQ(Get(Path("locked/file")), "old");
    EXPECT_EQ(ListDirectory(Path("locked")), std::vector<std::string>{"file"});
}

}  // namespace

// Pseudo-terminal pairs: raw both ways, close-on-exec, more slave
// descriptors, the hang-up when the master closes, and the slave's link.
#include "platform/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using platform::PtyPair;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/pty_test_XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// Everything that arrives within 2 s (real time), until want bytes came.
std::string ReadSome(int fd, size_t want) {
    std::string out;
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) break;
        uint8_t buffer[256];
        long n = platform::PtyRead(fd, buffer, sizeof(buffer));
        if (n < 0) break;
        out.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
    return out;
}

long Write(int fd, const std::string& text) {
    return platform::PtyWrite(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 1000);
}

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool NonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(PtyPair, BytesPassBothWaysUnchanged) {
    PtyPair pair;
    std::string error;
    ASSERT_TRUE(platform::OpenPtyPair(&pair, &error)) << error;
    EXPECT_EQ(pair.slavePath.rfind("/dev/pts/", 0), 0u) << pair.slavePath;
    for (int fd : {pair.master, pair.slave}) {
        EXPECT_TRUE(CloseOnExec(fd));
        EXPECT_TRUE(NonBlocking(fd));
    }
    // Raw: CR, LF, control characters and 8-bit bytes are not translated, nothing echoes.
    const std::string bytes("AT\r\n\x03\x11\x13\x7f\xff\x00Z", 11);
    EXPECT_EQ(Write(pair.master, bytes), static_cast<long>(bytes.size()));
    EXPECT_EQ(ReadSome(pair.slave, bytes.size()), bytes);
    EXPECT_EQ(Write(pair.slave, bytes), static_cast<long>(bytes.size()));
    EXPECT_EQ(ReadSome(pair.master, bytes.size()), bytes);
    uint8_t byte;
    EXPECT_EQ(platform::PtyRead(pair.master, &byte, 1), 0);  // no echo of what the master wrote
    termios t{};
    ASSERT_EQ(::tcgetattr(pair.slave, &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    platform::ClosePtyPair(&pair);
    EXPECT_EQ(pair.master, platform::kInvalidNativeHandle);
    EXPECT_EQ(pair.slave, platform::kInvalidNativeHandle);
}

TEST(PtyPair, APairInUseIsNotOverwritten) {
    PtyPair pair;
    ASSERT_TRUE(platform::OpenPtyPair(&pair));
    const int master = pair.master;
    std::string error;
    EXPECT_FALSE(platform::OpenPtyPair(&pair, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(pair.master, master);
    platform::ClosePtyPair(&pair);
    EXPECT_FALSE(platform::OpenPtyPair(nullptr, &error));
}

TEST(PtyPair, EachSlaveOpenIsANewDescriptor) {
    PtyPair pair;
    ASSERT_TRUE(platform::OpenPtyPair(&pair));
    std::string error;
    int a = platform::OpenPtySlave(pair.slavePath, false, &error);
    int b = platform::OpenPtySlave(pair.slavePath, true, &error);
    ASSERT_GE(a, 0) << error;
    ASSERT_GE(b, 0) << error;
    EXPECT_NE(a, b);
    EXPECT_NE(a, pair.slave);
    EXPECT_TRUE(CloseOnExec(a));
    EXPECT_FALSE(NonBlocking(a));
    EXPECT_TRUE(NonBlocking(b));
    EXPECT_TRUE(::isatty(a));
    EXPECT_EQ(Write(pair.master, "ping"), 4);
    EXPECT_EQ(ReadSome(b, 4), "ping");
    EXPECT_EQ(Write(a, "pong"), 4);
    EXPECT_EQ(ReadSome(pair.master, 4), "pong");
    platform::ClosePtyHandle(&a);
    platform::ClosePtyHandle(&b);
    EXPECT_EQ(a, platform::kInvalidNativeHandle);
    platform::ClosePtyHandle(&a);  // closing a closed handle does nothing
    // The held slave keeps the master free of hang-ups while nobody else has the slave.
    pollfd p{pair.master, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    platform::ClosePtyPair(&pair);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(platform::SetPtyRaw(null));
    platform::ClosePtyHandle(&null);
}

TEST(PtyPair, ClosingTheMasterHangsUpTheSlave) {
    PtyPair pair;
    ASSERT_TRUE(platform::OpenPtyPair(&pair));
    std::string error;
    int user = platform::OpenPtySlave(pair.slavePath, true, &error);
    ASSERT_GE(user, 0) << error;
    const std::string path = pair.slavePath;
    platform::ClosePtyPair(&pair);
    EXPECT_EQ(pair.slavePath, path);  // kept, so its link can still be removed
    pollfd p{user, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
    uint8_t byte;
    EXPECT_EQ(platform::PtyRead(user, &byte, 1), -1);
    EXPECT_EQ(platform::PtyWrite(user, &byte, 1, 100), -1);
    // Nobody can open the slave of a master that is gone.
    int again = platform::OpenPtySlave(path, true, &error);
    EXPECT_EQ(again, platform::kInvalidNativeHandle);
    EXPECT_NE(error.find("cannot open " + path), std::string::npos) << error;
    platform::ClosePtyHandle(&again);
    platform::ClosePtyHandle(&user);
}

TEST(PtyPair, AFullLineEndsTheWriteAtItsTimeOut) {
    PtyPair pair;
    ASSERT_TRUE(platform::OpenPtyPair(&pair));
    std::string block(64 * 1024, 'x');
    long n = platform::PtyWrite(pair.master, reinterpret_cast<const uint8_t*>(block.data()), block.size(), 50);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<long>(block.size()));  // nobody reads the slave
    platform::ClosePtyPair(&pair);
}

TEST(PtyLink, MadeReplacedAndRemovedOnlyWhenOurs) {
    TempDir dir;
    const std::string link = dir.path + "/modem";
    PtyPair first, second;
    ASSERT_TRUE(platform::OpenPtyPair(&first));
    ASSERT_TRUE(platform::OpenPtyPair(&second));
    std::string error;
    ASSERT_TRUE(platform::MakePtyLink(link, first.slavePath, &error)) << error;
    int fd = platform::OpenPtySlave(link, true, &error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(Write(first.master, "1"), 1);
    EXPECT_EQ(ReadSome(fd, 1), "1");
    platform::ClosePtyHandle(&fd);
    // Remade behind the same link.
    ASSERT_TRUE(platform::MakePtyLink(link, second.slavePath, &error)) << error;
    char target[128] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), second.slavePath);
    // Not ours any more: stays.
    EXPECT_FALSE(platform::RemovePtyLink(link, first.slavePath));
    struct stat st{};
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(platform::RemovePtyLink(link, second.slavePath));
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
    EXPECT_FALSE(platform::RemovePtyLink(link, second.slavePath));
    // Only the new link is left behind in the folder.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir.path + "')\"").c_str()), 0);
    platform::ClosePtyPair(&first);
    platform::ClosePtyPair(&second);
}

TEST(PtyLink, AFileThatIsNotALinkIsLeftAlone) {
    TempDir dir;
    const std::string path = dir.path + "/plain";
    std::ofstream(path) << "keep";
    std::string error;
    EXPECT_FALSE(platform::MakePtyLink(path, "/dev/pts/0", &error));
    EXPECT_EQ(error, path + " exists and is not a symbolic link; not replaced");
    EXPECT_FALSE(platform::RemovePtyLink(path, "/dev/pts/0"));
    std::ifstream in(path);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    EXPECT_FALSE(platform::MakePtyLink(dir.path + "/missing/link", "/dev/pts/0", &error));
    EXPECT_NE(error.find("cannot make the link " + dir.path + "/missing/link"), std::string::npos) << error;
}

}  // namespace

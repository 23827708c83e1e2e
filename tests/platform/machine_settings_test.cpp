// The machine settings file: read whole and bounded, only when it is a
// regular file, and never replaced when it could not be read.
#include "platform/machine_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/temp_log.h"

namespace {

class MachineSettingsTest : public ::testing::Test {
protected:
    void Use(const std::string& path) { ::setenv("LUMOX_MACHINE_CONFIG", path.c_str(), 1); }
    void TearDown() override { ::unsetenv("LUMOX_MACHINE_CONFIG"); }
    testing_support::TempLog temp;
};

// A FIFO (nobody writing), an endless device, a folder or a file far larger
// than settings are: none is read (no wait, no growing read); each is named
// with the reason, and a write leaves it as it was.
TEST_F(MachineSettingsTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    const std::string fifo = temp.Directory() + "/fifo.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = temp.Directory() + "/large.conf";
    {
        std::ofstream out(large);
        out << "[Software\\Brennic Software\\Lumox]\nSimulatorPort=9601\n";
        out << std::string(1u << 20, ';') << "\n";
    }
    struct Case {
        std::string path;
        std::string reason;
    };
    for (const Case& c : {Case{fifo, "not a regular file"}, Case{"/dev/zero", "not a regular file"},
                          Case{temp.Directory(), "not a regular file"}, Case{large, "larger than 1048576 bytes"}}) {
        SCOPED_TRACE(c.path);
        Use(c.path);
        platform::MachineKey key;
        EXPECT_FALSE(key.Open("Software\\Brennic Software\\Lumox"));
        EXPECT_TRUE(platform::MachineSubkeys("Software").empty());
        EXPECT_EQ(platform::MachineSettingsProblem(), "cannot read " + c.path + ": " + c.reason);
        std::string error;
        EXPECT_FALSE(platform::WriteMachineValues("Software\\Brennic Software\\Lumox", {{"SimulatorPort", "1"}}, &error));
        EXPECT_EQ(error, "cannot read " + c.path + ": " + c.reason);
    }
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A file of its own size is read, and a missing one is no problem.
    Use(temp.Directory() + "/small.conf");
    EXPECT_EQ(platform::MachineSettingsProblem(), "");
    std::ofstream(temp.Directory() + "/small.conf") << "[Software\\Brennic Software\\Lumox]\nSimulatorPort=9601\n";
    platform::MachineKey key;
    ASSERT_TRUE(key.Open("Software\\Brennic Software\\Lumox"));
    uint32_t port = 0;
    EXPECT_TRUE(key.ReadNumber("SimulatorPort", &port));
    EXPECT_EQ(port, 9601u);
}

// The file is replaced through a symbolic link: the link stays a link.
TEST_F(MachineSettingsTest, AWriteThroughALinkReplacesTheFileItNames) {
    const std::string real = temp.Directory() + "/real.conf";
    const std::string link = temp.Directory() + "/link.conf";
    std::ofstream(real) << "[A]\nX=1\n";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    Use(link);
    std::string error;
    ASSERT_TRUE(platform::WriteMachineValues("A", {{"X", "2"}}, &error)) << error;
    struct stat st{};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testing_support::ReadFileText(real), "[A]\nX=2\n");
}

}  // namespace

// The COM port mapping that `halvorn config port` writes: the entry set or
// replaced in its section, every other line kept, and read back by the
// driver's side as the device of that port.
#include "host/machine_ports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/serial_port.h"
#include "tests/support/temp_log.h"

namespace hostcli {
namespace {

// Machine settings of the test's own for the scope of a test.
class MachinePortsTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("LUMOX_MACHINE_CONFIG", path.c_str(), 1); }
    void TearDown() override { ::unsetenv("LUMOX_MACHINE_CONFIG"); }
    bool Set(uint32_t port, const std::string& device) { return SetPortMapping(port, device, &error, &duplicates); }

    testing_support::TempLog temp;
    const std::string path = temp.Directory() + "/lumox.conf";
    std::string error;
    std::string duplicates;
};

TEST_F(MachinePortsTest, EntryIsSetOrReplacedAndOtherLinesStay) {
    std::ofstream(path) << "; machine settings\n[Software\\Brennic Software\\Lumox]\nEnableTCPSimulation=1\n"
                           "[software\\brennic software\\lumox\\ports]\ncom7=/dev/old\n";
    ASSERT_TRUE(Set(7, "/dev/ttyUSB0")) << error;
    ASSERT_TRUE(Set(3, "/tmp/plc.link")) << error;
    EXPECT_EQ(duplicates, "");
    EXPECT_EQ(testing_support::ReadFileText(path),
              "; machine settings\n[Software\\Brennic Software\\Lumox]\nEnableTCPSimulation=1\n"
              "[software\\brennic software\\lumox\\ports]\nCOM7=/dev/ttyUSB0\nCOM3=/tmp/plc.link\n");
    EXPECT_EQ(platform::SerialDevicePath(7), "/dev/ttyUSB0");
    EXPECT_EQ(platform::SerialDevicePath(3), "/tmp/plc.link");

    // A new file gets the section; a device path of several lines is refused.
    std::remove(path.c_str());
    ASSERT_TRUE(Set(1, "/dev/ttyS4")) << error;
    EXPECT_EQ(testing_support::ReadFileText(path), "[Software\\Brennic Software\\Lumox\\Ports]\nCOM1=/dev/ttyS4\n");
    EXPECT_FALSE(Set(1, "/dev/x\n[evil]"));
    ::setenv("LUMOX_MACHINE_CONFIG", (temp.Directory() + "/no/such/dir.conf").c_str(), 1);
    EXPECT_FALSE(Set(1, "/dev/x"));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// A section or an entry written twice: the entry the driver reads (the last)
// is the one changed, and the duplicates are named.
TEST_F(MachinePortsTest, DuplicatesAreChangedWhereTheDriverReadsThem) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
        const char* duplicates;
    };
    const Case cases[] = {
        {"entry twice", "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/a\nCOM7=/dev/b\n",
         "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/a\nCOM7=/dev/new\n", "COM7 2 times"},
        {"section twice, entry in both",
         "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/a\n[Other]\nX=1\n"
         "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/b\n",
         "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/a\n[Other]\nX=1\n"
         "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/new\n",
         "[Software\\Brennic Software\\Lumox\\Ports] 2 times, COM7 2 times"},
        {"section twice, entry in the first",
         "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/a\n[Software\\Brennic Software\\Lumox\\Ports]\nCOM3=/dev/c\n",
         "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=/dev/new\n[Software\\Brennic Software\\Lumox\\Ports]\nCOM3=/dev/c\n",
         "[Software\\Brennic Software\\Lumox\\Ports] 2 times"},
        {"section twice, no entry",
         "[Software\\Brennic Software\\Lumox\\Ports]\nCOM1=/dev/a\n\n[Software\\Brennic Software\\Lumox\\Ports]\nCOM3=/dev/c\n",
         "[Software\\Brennic Software\\Lumox\\Ports]\nCOM1=/dev/a\n\n[Software\\Brennic Software\\Lumox\\Ports]\nCOM3=/dev/c\n"
         "COM7=/dev/new\n",
         "[Software\\Brennic Software\\Lumox\\Ports] 2 times"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path) << c.before;
        ASSERT_TRUE(Set(7, "/dev/new")) << error;
        EXPECT_EQ(testing_support::ReadFileText(path), c.after);
        EXPECT_EQ(duplicates, c.duplicates);
        EXPECT_EQ(platform::SerialDevicePath(7), "/dev/new");
    }
}

TEST(MachinePorts, ComPortNames) {
    uint32_t port = 0;
    EXPECT_TRUE(ParseComPort("COM1", &port));
    EXPECT_EQ(port, 1u);
    EXPECT_TRUE(ParseComPort("com12", &port));
    EXPECT_EQ(port, 12u);
    for (const char* bad : {"COM", "COM0", "COM256", "COMX", "LPT1", "COM-1", "COM 1"}) EXPECT_FALSE(ParseComPort(bad, &port)) << bad;
}

}  // namespace
}  // namespace hostcli

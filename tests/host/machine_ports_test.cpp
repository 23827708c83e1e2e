// The COM port mapping that `halvorn config port` writes: the entry set or
// replaced in its section, every other line kept, and read back by the
// driver's side as the device of that port.
#include "host/machine_ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/serial_port.h"
#include "tests/support/temp_log.h"

namespace hostcli {
namespace {

TEST(MachinePorts, EntryIsSetOrReplacedAndOtherLinesStay) {
    testing_support::TempLog temp;
    const std::string path = temp.Directory() + "/lumox.conf";
    std::ofstream(path) << "; machine settings\n[Software\\Brennic Software\\Lumox]\nEnableTCPSimulation=1\n"
                           "[software\\brennic software\\lumox\\ports]\ncom7=/dev/old\n";
    std::string error;
    ASSERT_TRUE(SetPortMapping(path, 7, "/dev/ttyUSB0", &error)) << error;
    ASSERT_TRUE(SetPortMapping(path, 3, "/tmp/plc.link", &error)) << error;
    EXPECT_EQ(testing_support::ReadFileText(path),
              "; machine settings\n[Software\\Brennic Software\\Lumox]\nEnableTCPSimulation=1\n"
              "[software\\brennic software\\lumox\\ports]\nCOM7=/dev/ttyUSB0\nCOM3=/tmp/plc.link\n");
    ::setenv("LUMOX_MACHINE_CONFIG", path.c_str(), 1);
    EXPECT_EQ(platform::SerialDevicePath(7), "/dev/ttyUSB0");
    EXPECT_EQ(platform::SerialDevicePath(3), "/tmp/plc.link");
    ::unsetenv("LUMOX_MACHINE_CONFIG");

    // A new file gets the section; a device path of several lines is refused.
    const std::string fresh = temp.Directory() + "/new.conf";
    ASSERT_TRUE(SetPortMapping(fresh, 1, "/dev/ttyS4", &error)) << error;
    EXPECT_EQ(testing_support::ReadFileText(fresh), "[Software\\Brennic Software\\Lumox\\Ports]\nCOM1=/dev/ttyS4\n");
    EXPECT_FALSE(SetPortMapping(fresh, 1, "/dev/x\n[evil]", &error));
    EXPECT_FALSE(SetPortMapping(temp.Directory() + "/no/such/dir.conf", 1, "/dev/x", &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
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

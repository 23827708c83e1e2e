// The system device catalog's modems: the telephony line devices of the
// machine settings, with the dialog's name for an unnamed one.
#include "dialogs/device_catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class ModemCatalog : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/device_catalog_test_XXXXXX";
        m_dir = ::mkdtemp(pattern);
        m_path = m_dir + "/machine.conf";
        std::ofstream(m_path) << "[Software\\Brennic Software\\Lumox\\Modems\\1001]\nName=Desk modem\n"
                                 "Device=/dev/ttyUSB0\nBaud=19200\nInit=AT&F\nMedia=voice\n"
                                 "[Software\\Brennic Software\\Lumox\\Modems\\1002]\nDevice=/dev/ttyS1\n";
        ::setenv("LUMOX_MACHINE_CONFIG", m_path.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("LUMOX_MACHINE_CONFIG");
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    std::string Text() const {
        std::ifstream in(m_path);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    dialogs::IDeviceCatalog& catalog = dialogs::SystemDeviceCatalog();
    std::string m_dir;
    std::string m_path;
};

TEST_F(ModemCatalog, ListsTheLineDevicesInFileOrder) {
    std::vector<dialogs::ModemDevice> modems = catalog.Modems();
    ASSERT_EQ(modems.size(), 2u);
    EXPECT_EQ(modems[0].permanentId, 1001u);
    EXPECT_EQ(modems[0].name, "Desk modem");
    EXPECT_EQ(modems[1].permanentId, 1002u);
    EXPECT_EQ(modems[1].name, "No Name");
}

TEST_F(ModemCatalog, ReadsAndWritesAnEntryKeepingNameAndMedia) {
    dialogs::ModemSettingsEntry entry;
    ASSERT_TRUE(catalog.ReadModemSettings(1001, &entry));
    EXPECT_EQ(entry.device, "/dev/ttyUSB0");
    EXPECT_EQ(entry.baud, 19200u);
    EXPECT_EQ(entry.init, "AT&F");
    ASSERT_TRUE(catalog.ReadModemSettings(1002, &entry));
    EXPECT_EQ(entry.baud, 9600u);
    EXPECT_EQ(entry.init, "ATZ");
    EXPECT_FALSE(catalog.ReadModemSettings(1003, &entry));

    entry.device = "/dev/ttyACM0";
    entry.baud = 2400;
    entry.init = "ATE0";
    std::string error;
    ASSERT_TRUE(catalog.WriteModemSettings(1001, entry, &error)) << error;
    ASSERT_TRUE(catalog.WriteModemSettings(1005, entry, &error)) << error;  // a new section
    dialogs::ModemSettingsEntry back;
    ASSERT_TRUE(catalog.ReadModemSettings(1001, &back));
    EXPECT_EQ(back.device, "/dev/ttyACM0");
    EXPECT_EQ(back.baud, 2400u);
    EXPECT_EQ(back.init, "ATE0");
    const std::string text = Text();
    EXPECT_NE(text.find("Name=Desk modem"), std::string::npos) << text;
    EXPECT_NE(text.find("Media=voice"), std::string::npos) << text;
    std::vector<dialogs::ModemDevice> modems = catalog.Modems();
    ASSERT_EQ(modems.size(), 3u);
    EXPECT_EQ(modems[2].permanentId, 1005u);
    EXPECT_EQ(modems[2].name, "No Name");
}

}  // namespace

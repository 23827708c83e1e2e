// The telephony stand-in: the modem sections of the machine settings and the
// error names.
#include "platform/telephony.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using platform::LineDeviceEntry;

// Owns a fresh directory for its lifetime and deletes it with all its contents at the end, so
// files a test leaves inside need no cleanup of their own.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/telephony_test_XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// Machine settings of their own for one test.
class MachineConfig {
public:
    explicit MachineConfig(const std::string& text) : m_path(m_dir.path + "/machine.conf") {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the variable below points the reader at it.
        std::ofstream(m_path) << text;
        ::setenv("LUMOX_MACHINE_CONFIG", m_path.c_str(), 1);
    }
    // Also covers tests that redirect the variable themselves. The directory goes afterwards, when
    // the members are destroyed.
    ~MachineConfig() { ::unsetenv("LUMOX_MACHINE_CONFIG"); }
    // Reads the file created by the constructor, wherever the environment variable points by now.
    std::string Text() const {
        std::ifstream in(m_path);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    const std::string& Directory() const { return m_dir.path; }

private:
    // Must stay declared before m_path: members are initialized in declaration order, and m_path
    // is built from this directory's path.
    TempDir m_dir;
    std::string m_path;
};

TEST(LineDevices, SectionsInFileOrderWithTheirDefaults) {
    MachineConfig config(
        "[Software\\Brennic Software\\Lumox]\nSimulatorPort=9601\n"
        "[Software\\Brennic Software\\Lumox\\Modems\\2002]\nName=Second\nDevice=/dev/ttyUSB1\nBaud=19200\n"
        "Init=AT&F E0\nMedia=Voice\nGuardMs=250\n"
        "[Software\\Brennic Software\\Lumox\\Modems\\abc]\nName=skipped\n"
        "[Software\\Brennic Software\\Lumox\\Modems\\0]\nName=skipped\n"
        "[Software\\Brennic Software\\Lumox\\Modems\\4294967296]\nName=skipped\n"
        "[Software\\Brennic Software\\Lumox\\Modems\\1001]\nDevice=/dev/ttyS0\nBaud=0\nInit=\nMedia=data\n"
        "[Software\\Brennic Software\\Lumox\\Modems\\4294967295]\n");
    std::vector<LineDeviceEntry> lines = platform::ReadLineDevices();
    // Seven sections give three lines. The general settings section is no modem, "abc" is no
    // number, 0 is not accepted as an id, and 4294967296 is one past the largest 32-bit value,
    // while 4294967295 still fits.
    ASSERT_EQ(lines.size(), 3u);
    // 2002 stays ahead of 1001: the order is that of the file, not of the ids.
    EXPECT_EQ(lines[0].permanentLineId, 2002u);
    EXPECT_EQ(lines[0].name, "Second");
    EXPECT_EQ(lines[0].device, "/dev/ttyUSB1");
    EXPECT_EQ(lines[0].baud, 19200u);
    EXPECT_EQ(lines[0].init, "AT&F E0");
    // Media=Voice turns the flag off. Lowercase "data" in the second section and no Media key at
    // all in the third both leave it on.
    EXPECT_FALSE(lines[0].dataModem);
    EXPECT_EQ(lines[0].guardMs, 250u);
    EXPECT_EQ(lines[1].permanentLineId, 1001u);
    EXPECT_EQ(lines[1].guardMs, 1000u);
    EXPECT_EQ(lines[1].name, "");
    EXPECT_EQ(lines[1].baud, 9600u);   // 0 is no rate
    EXPECT_EQ(lines[1].init, "ATZ");  // an empty init string is the default one
    EXPECT_TRUE(lines[1].dataModem);
    // A section without any keys still counts as a device, with an empty device path.
    EXPECT_EQ(lines[2].permanentLineId, 4294967295u);
    EXPECT_EQ(lines[2].device, "");
    EXPECT_TRUE(lines[2].dataModem);
}

TEST(LineDevices, NoFileNoModems) {
    MachineConfig config("");
    ::setenv("LUMOX_MACHINE_CONFIG", "/nonexistent/machine.conf", 1);
    EXPECT_TRUE(platform::ReadLineDevices().empty());
}

TEST(LineDevices, WrittenSectionsKeepTheRestOfTheFile) {
    MachineConfig config(
        "; comment\n[Software\\Brennic Software\\Lumox\\Modems\\7]\nName=Old\nDevice=/dev/a\nExtra=1\n");
    // Baud, init, media and guard time all differ from the reader's defaults, so reading them back
    // shows that they really came from the file.
    LineDeviceEntry entry;
    entry.permanentLineId = 7;
    entry.name = "New";
    entry.device = "/dev/b";
    entry.baud = 2400;
    entry.init = "ATE0";
    entry.dataModem = false;
    entry.guardMs = 40;
    std::string error;
    ASSERT_TRUE(platform::WriteLineDevice(entry, &error)) << error;
    LineDeviceEntry added;
    // Only the id is set, so the init string and media mode checked below come from defaults.
    added.permanentLineId = 8;
    ASSERT_TRUE(platform::WriteLineDevice(added, &error)) << error;
    std::vector<LineDeviceEntry> lines = platform::ReadLineDevices();
    // Two and not three: id 7 was updated in its existing section, and id 8 got a new one after
    // it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].name, "New");
    EXPECT_EQ(lines[0].device, "/dev/b");
    EXPECT_EQ(lines[0].baud, 2400u);
    EXPECT_EQ(lines[0].init, "ATE0");
    EXPECT_FALSE(lines[0].dataModem);
    EXPECT_EQ(lines[0].guardMs, 40u);
    EXPECT_EQ(lines[1].permanentLineId, 8u);
    EXPECT_EQ(lines[1].init, "ATZ");
    EXPECT_TRUE(lines[1].dataModem);
    // The comment and the unknown key have no place in LineDeviceEntry, so only the raw text can
    // show that they survived the rewrite.
    const std::string text = config.Text();
    EXPECT_THAT(text, ::testing::HasSubstr("; comment"));
    EXPECT_THAT(text, ::testing::HasSubstr("Extra=1"));

    // An entry whose id was never set is refused, with a message.
    LineDeviceEntry none;
    EXPECT_FALSE(platform::WriteLineDevice(none, &error));
    EXPECT_FALSE(error.empty());
    ::setenv("LUMOX_MACHINE_CONFIG", (config.Directory() + "/missing/dir/machine.conf").c_str(), 1);
    // Without this, the message of the refused entry would satisfy the last check.
    error.clear();
    // The same entry was written successfully above, so the failure comes from the path: missing
    // parent directories are not created.
    EXPECT_FALSE(platform::WriteLineDevice(entry, &error));
    EXPECT_FALSE(error.empty());
}

TEST(LineErrorName, TheCodesOfTheFacility) {
    struct Case {
        int32_t code;
        const char* name;
    };
    // Codes with the top bit set don't fit a positive int32_t, hence the casts: 0x80000032 becomes
    // -2147483598.
    const Case cases[] = {
        {0, "OK"},
        {platform::kLineErrBadDeviceId, "LINEERR_BADDEVICEID"},
        {platform::kLineErrCallUnavail, "LINEERR_CALLUNAVAIL"},
        {platform::kLineErrIncompatibleApiVersion, "LINEERR_INCOMPATIBLEAPIVERSION"},
        {platform::kLineErrInUse, "LINEERR_INUSE"},
        {platform::kLineErrInvalAddress, "LINEERR_INVALADDRESS"},
        {platform::kLineErrInvalAppHandle, "LINEERR_INVALAPPHANDLE"},
        {platform::kLineErrInvalCallHandle, "LINEERR_INVALCALLHANDLE"},
        {platform::kLineErrInvalCallState, "LINEERR_INVALCALLSTATE"},
        {platform::kLineErrInvalDeviceClass, "LINEERR_INVALDEVICECLASS"},
        {platform::kLineErrInvalLineHandle, "LINEERR_INVALLINEHANDLE"},
        {platform::kLineErrInvalMediaMode, "LINEERR_INVALMEDIAMODE"},
        {static_cast<int32_t>(0x80000032u), "LINEERR_INVALPARAM"},
        {platform::kLineErrInvalPointer, "LINEERR_INVALPOINTER"},
        {static_cast<int32_t>(0x80000042u), "LINEERR_NODEVICE"},
        {platform::kLineErrNoMem, "LINEERR_NOMEM"},
        {platform::kLineErrOperationFailed, "LINEERR_OPERATIONFAILED"},
        {platform::kLineErrOperationUnavail, "LINEERR_OPERATIONUNAVAIL"},
        {static_cast<int32_t>(0x8000004Bu), "LINEERR_RESOURCEUNAVAIL"},
        {platform::kLineErrUninitialized, "LINEERR_UNINITIALIZED"},
    };
    for (const Case& c : cases) {
        const char* name = platform::LineErrorName(c.code);
        ASSERT_NE(name, nullptr) << std::hex << c.code;
        EXPECT_STREQ(name, c.name);
    }
    // Unknown codes give a null pointer, not a placeholder text, so callers must check before
    // printing. The casts also give the list the single element type it needs.
    for (int32_t other : {1, -1, static_cast<int32_t>(0x80000001u), static_cast<int32_t>(0x80000056u)})
        EXPECT_EQ(platform::LineErrorName(other), nullptr) << std::hex << other;
}

}  // namespace

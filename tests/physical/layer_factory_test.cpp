// CreatePhysicalLayer: IO.Type spellings, the configuration dump first, and the
// failures of types this build does not carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "physical/layer_factory.h"
#include "tests/support/scripted_layer.h"
#include "tests/support/temp_log.h"

using namespace testing_support;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

TEST(LayerFactory, ParsesWholeWordsAndFirstLettersInAnyCase) {
    struct Case {
        const char* text;
        InterfaceType type;
    };
    const Case cases[] = {
        {"None", InterfaceType::None},     {"n", InterfaceType::None},         {"NONE", InterfaceType::None},
        {"s", InterfaceType::Serial},      {"SERIAL", InterfaceType::Serial},  {"Serial", InterfaceType::Serial},
        {"m", InterfaceType::Modem},       {"modem", InterfaceType::Modem},    {"E", InterfaceType::Ethernet},
        {"ethernet", InterfaceType::Ethernet}, {"r", InterfaceType::RAS},      {"Ras", InterfaceType::RAS},
        {"X", InterfaceType::Unknown},     {"", InterfaceType::Unknown},       {"Se", InterfaceType::Unknown},
        {"Serial ", InterfaceType::Unknown}, {"Nonesuch", InterfaceType::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseInterfaceType(c.text, InterfaceSpelling::WordOrLetter), c.type);
        // The framing and the pages take the whole word only.
        const bool letter = std::string_view(c.text).size() == 1;
        EXPECT_EQ(ParseInterfaceType(c.text, InterfaceSpelling::Word), letter ? InterfaceType::Unknown : c.type);
    }
}

TEST(LayerFactory, CreationResults) {
    struct Case {
        const char* type;  // null: key missing
        HRESULT expected;
        const char* line;  // LUMOX line expected, or null
    };
    const Case cases[] = {
        {nullptr, IO_E_INTERFACE_NONE, nullptr},
        {"n", IO_E_INTERFACE_NONE, nullptr},
        {"X", E_FAIL, "Unknown I/O interface type 'X'!"},
        {"%s%n", E_FAIL, "Unknown I/O interface type '%s%n'!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(missing)");
        TempLog log;
        CConfigData config(log.Globals());
        if (c.type) config.SetString("IO.Type", c.type);
        RefPtr<RecordingHost> host = RecordingHost::Create(log.Globals());
        log.Mark();
        IIOInterface* out = reinterpret_cast<IIOInterface*>(0x1);
        EXPECT_EQ(CreatePhysicalLayer(host.Get(), config, log.Globals(), &out), c.expected);
        EXPECT_EQ(out, nullptr);
        std::vector<LogEntry> entries = log.Entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0].category, "DRIVER");  // the configuration dump comes first
        EXPECT_THAT(entries[0].message, HasSubstr("Current configuration"));
        if (c.line) {
            EXPECT_THAT(log.MessagesIn("LUMOX"), Contains(std::string(c.line)));
        }
        EXPECT_TRUE(host->Events().empty());
    }
    TempLog log;
    CConfigData config(log.Globals());
    EXPECT_EQ(CreatePhysicalLayer(nullptr, config, log.Globals(), nullptr), E_POINTER);
}

}  // namespace

// The FINS page: the address list commands, validation of the address
// fields, loading and saving the Fins.* keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fins/fins_page.h"
#include "tests/dialogs/page_fixture.h"

using ::testing::ElementsAre;
using P = CFINSPropertyPage;

namespace dialogs_test {
namespace {

class FinsPageTest : public PageTest {
protected:
    void Load(std::vector<std::string> addresses) {
        config.SetNumber("Fins.AddressListSize", static_cast<uint32_t>(addresses.size()));
        for (size_t i = 0; i < addresses.size(); ++i)
            config.SetString(("Fins.AddressList." + std::to_string(i)).c_str(), addresses[i].c_str());
    }
    void TypePlc(const char* network, const char* node, const char* unit) {
        Type(page, P::IDC_PLC_NETWORK, network);
        Type(page, P::IDC_PLC_NODE, node);
        Type(page, P::IDC_PLC_UNIT, unit);
    }
    std::vector<std::string>& Items() { return C(page, P::IDC_ADDRESS_LIST).items; }
    void Select(int index) { Pick(page, P::IDC_ADDRESS_LIST, index); }
    void Press(int id) { page.OnCommand(id, dialogs::Notify::Clicked); }

    P page{config};
};

TEST_F(FinsPageTest, AddingToAnEmptyListShowsAndSavesTheEntry) {
    Show(page);
    TypePlc("1", "2", "0");
    Press(P::IDC_ADD);
    EXPECT_THAT(Items(), ElementsAre(" 000        001.002.00"));
    EXPECT_EQ(C(page, P::IDC_ADDRESS_LIST).selection, 0);
    EXPECT_TRUE(C(page, P::IDC_REMOVE).enabled);
    page.OnKillActive();
    page.OnOK();
    EXPECT_EQ(config.GetString("Fins.AddressList.0"), "001.002.00");
    EXPECT_EQ(config.GetNumber("Fins.AddressListSize", 99), 1u);
}

TEST_F(FinsPageTest, EnterInAPlcFieldAddsTheTypedAddressAndElsewhereLeavesItToTheSheet) {
    Show(page);
    TypePlc("1", "2", "3");
    EXPECT_TRUE(page.OnEnter(P::IDC_PLC_UNIT));
    EXPECT_THAT(Items(), ElementsAre(" 000        001.002.03"));
    for (int id : {P::IDC_SOURCE_NODE, P::IDC_ADDRESS_LIST, P::IDC_PLC_TYPE}) EXPECT_FALSE(page.OnEnter(id)) << id;
    // A refused field adds nothing, and the sheet stays open on it.
    TypePlc("1", "127", "0");
    EXPECT_TRUE(page.OnEnter(P::IDC_PLC_NETWORK));
    EXPECT_EQ(Items().size(), 1u);
    EXPECT_EQ(ui.focus, P::IDC_PLC_NODE);
    // A full list takes nothing more, and Enter still does not close the sheet.
    Load(std::vector<std::string>(256, "0.1.0"));
    P full(config);
    Show(full);
    EXPECT_TRUE(full.OnEnter(P::IDC_PLC_NODE));
    EXPECT_EQ(C(full, P::IDC_ADDRESS_LIST).items.size(), 256u);
}

TEST_F(FinsPageTest, RemovingRenumbersAndLeavesTheOldLastKey) {
    Load({"0.1.0", "0.2.0", "0.3.0"});
    Show(page);
    EXPECT_THAT(Items(), ElementsAre(" 000        0.1.0", " 001        0.2.0", " 002        0.3.0"));
    Select(0);
    Press(P::IDC_REMOVE);
    EXPECT_THAT(Items(), ElementsAre(" 000        0.2.0", " 001        0.3.0"));
    // The entry now at the removed place is selected and shown.
    EXPECT_EQ(C(page, P::IDC_ADDRESS_LIST).selection, 0);
    EXPECT_EQ(C(page, P::IDC_PLC_NODE).text, "2");
    page.OnOK();
    EXPECT_EQ(config.GetNumber("Fins.AddressListSize", 0), 2u);
    EXPECT_EQ(config.GetString("Fins.AddressList.0"), "0.2.0");
    EXPECT_EQ(config.GetString("Fins.AddressList.1"), "0.3.0");
    EXPECT_EQ(config.GetString("Fins.AddressList.2"), "0.3.0");
}

TEST_F(FinsPageTest, RemovingTheLastEntrySelectsTheNewLastAndEmptyingClearsTheFields) {
    Load({"0.1.0", "0.2.0"});
    Show(page);
    Select(1);
    Press(P::IDC_REMOVE);
    EXPECT_EQ(C(page, P::IDC_ADDRESS_LIST).selection, 0);
    EXPECT_EQ(C(page, P::IDC_PLC_NODE).text, "1");
    Press(P::IDC_REMOVE);
    EXPECT_TRUE(Items().empty());
    EXPECT_FALSE(C(page, P::IDC_REMOVE).enabled);
    EXPECT_EQ(C(page, P::IDC_PLC_NODE).text, "0");
    // Nothing selected: Update and Remove do nothing.
    Press(P::IDC_REMOVE);
    Press(P::IDC_UPDATE);
    EXPECT_TRUE(Items().empty());
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(FinsPageTest, UpdateRewritesTheSelectedEntryInPlace) {
    Load({"0.1.0", "0.2.0"});
    Show(page);
    Select(0);
    TypePlc("3", "4", "5");
    Press(P::IDC_UPDATE);
    EXPECT_THAT(Items(), ElementsAre(" 000        003.004.05", " 001        0.2.0"));
    EXPECT_EQ(C(page, P::IDC_ADDRESS_LIST).selection, 0);
}

TEST_F(FinsPageTest, TheListHoldsAtMost256Entries) {
    Show(page);
    TypePlc("0", "1", "0");
    for (int i = 0; i < 255; ++i) Press(P::IDC_ADD);
    EXPECT_TRUE(C(page, P::IDC_ADD).enabled);
    Press(P::IDC_ADD);
    EXPECT_EQ(Items().size(), 256u);
    EXPECT_EQ(Items().back(), " 255        000.001.00");
    EXPECT_FALSE(C(page, P::IDC_ADD).enabled);
    Press(P::IDC_ADD);  // a stray call adds nothing either
    EXPECT_EQ(Items().size(), 256u);
    Select(17);
    Press(P::IDC_REMOVE);
    EXPECT_TRUE(C(page, P::IDC_ADD).enabled);
    EXPECT_EQ(Items()[17], " 017        000.001.00");
    EXPECT_EQ(Items().back(), " 254        000.001.00");
}

TEST_F(FinsPageTest, AFullStoredListCannotGrow) {
    Load(std::vector<std::string>(300, "0.1.0"));
    Show(page);
    EXPECT_EQ(Items().size(), 256u);
    EXPECT_FALSE(C(page, P::IDC_ADD).enabled);
}

struct FieldCase {
    int id;
    const char* text;
    const char* message;
};

class FinsFieldTest : public FinsPageTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FinsFieldTest, ARefusedFieldStopsTheCommandWithTheStandardMessage) {
    const FieldCase& c = GetParam();
    Show(page);
    TypePlc("1", "2", "3");
    Type(page, c.id, c.text);
    Press(P::IDC_ADD);
    EXPECT_THAT(ui.messages, ElementsAre(c.message));
    EXPECT_EQ(ui.focus, c.id);
    EXPECT_TRUE(Items().empty());
    EXPECT_FALSE(page.OnKillActive());
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, FinsFieldTest,
    ::testing::Values(FieldCase{P::IDC_PLC_NODE, "127", "Enter an integer between 0 and 126."},
                      FieldCase{P::IDC_PLC_NETWORK, "128", "Enter an integer between 0 and 127."},
                      FieldCase{P::IDC_PLC_UNIT, "32", "Enter an integer between 0 and 31."},
                      FieldCase{P::IDC_SOURCE_NETWORK, "200", "Enter an integer between 0 and 127."},
                      FieldCase{P::IDC_SOURCE_NODE, "4294967296", "Enter an integer between 0 and 126."},
                      FieldCase{P::IDC_SOURCE_UNIT, "", "Enter an unsigned integer."},
                      FieldCase{P::IDC_PLC_NODE, "-1", "Enter an unsigned integer."}));

TEST_F(FinsPageTest, FieldsBeforeTheRefusedOneKeepTheirNewValues) {
    Show(page);
    Type(page, P::IDC_SOURCE_NETWORK, "5");
    Type(page, P::IDC_SOURCE_NODE, "500");
    EXPECT_FALSE(page.OnKillActive());
    Type(page, P::IDC_SOURCE_NODE, "7");
    ASSERT_TRUE(page.OnKillActive());
    page.OnOK();
    EXPECT_EQ(config.GetNumber("Fins.LocalNetworkAddress", 0), 5u);
    EXPECT_EQ(config.GetNumber("Fins.LocalNodeAddress", 0), 7u);
}

TEST_F(FinsPageTest, SelectingAnEntryShowsItsAddress) {
    Load({"1.2.3", "10.20.30"});
    Show(page);
    Select(1);
    EXPECT_EQ(C(page, P::IDC_PLC_NETWORK).text, "10");
    EXPECT_EQ(C(page, P::IDC_PLC_NODE).text, "20");
    EXPECT_EQ(C(page, P::IDC_PLC_UNIT).text, "30");
}

TEST_F(FinsPageTest, AStoreWithoutFinsKeysGivesAnEmptyCsCjPage) {
    Show(page);
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(C(page, P::IDC_PLC_TYPE).text, "CS/CJ");
    for (int id : {P::IDC_SOURCE_NETWORK, P::IDC_SOURCE_NODE, P::IDC_SOURCE_UNIT}) EXPECT_EQ(C(page, id).text, "0");
    EXPECT_FALSE(C(page, P::IDC_REMOVE).enabled);
}

TEST_F(FinsPageTest, PlcTypeLoadsAndSaves) {
    for (auto [stored, shown, saved] : {std::tuple{1u, "CV", 1u}, {2u, "CS/CJ", 0u}, {0u, "CS/CJ", 0u}}) {
        CConfigData store(log.Globals());
        store.SetNumber("Fins.PlcType", stored);
        P fins(store);
        Show(fins);
        EXPECT_EQ(C(fins, P::IDC_PLC_TYPE).text, shown) << stored;
        fins.OnOK();
        EXPECT_EQ(store.GetNumber("Fins.PlcType", 9), saved) << stored;
    }
    Show(page);
    Pick(page, P::IDC_PLC_TYPE, 1);
    page.OnKillActive();
    page.OnOK();
    EXPECT_EQ(config.GetNumber("Fins.PlcType", 0), 1u);
}

TEST_F(FinsPageTest, TheTemplateHasTheStatedControls) {
    EXPECT_EQ(page.Title(), "FINS");
    EXPECT_EQ(page.TemplateId(), 101u);
    EXPECT_EQ(C(page, P::IDC_ADD).caption, "Add");
    EXPECT_EQ(C(page, P::IDC_UPDATE).caption, "Update");
    EXPECT_EQ(C(page, P::IDC_REMOVE).caption, "Remove");
    EXPECT_EQ(C(page, P::IDC_PLC_FRAME).caption, "FINS addresses (PLC):");
    EXPECT_EQ(C(page, P::IDC_SOURCE_FRAME).caption, "Source addresses (PC):");
    EXPECT_EQ(C(page, dialogs::LabelOf(P::IDC_PLC_TYPE)).caption, "PLC Type");
    EXPECT_THAT(C(page, P::IDC_PLC_TYPE).items, ElementsAre("CS/CJ", "CV"));
    EXPECT_TRUE(C(page, P::IDC_ADDRESS_LIST).sorted);
    EXPECT_EQ(P::EntryText(7, "001.002.00"), " 007        001.002.00");
}

}  // namespace
}  // namespace dialogs_test

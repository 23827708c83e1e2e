// The Setup, Serial, Ethernet, Modem and RAS pages: load defaults and
// conversions, enabling by IO.Type and by the controls, immediate reactions,
// validation, the OFFLINE confirmation, the local address and modem lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "dialogs/general_pages.h"
#include "dialogs/property_sheet.h"
#include "fins/fins_settings.h"
#include "tests/dialogs/page_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace dialogs;

namespace dialogs_test {
namespace {

// The pages read the schema as the driver module has it, with the FINS part
// (its transport among them).
class FinsSchemaEnvironment : public ::testing::Environment {
public:
    void SetUp() override { UseFinsSettings(); }
};
const ::testing::Environment* const kFinsSchema = ::testing::AddGlobalTestEnvironment(new FinsSchemaEnvironment);

// --- Setup -------------------------------------------------------------------------------

class SetupPageTest : public PageTest {
protected:
    CSetupPage page{config};
};

TEST_F(SetupPageTest, AStoreMissingEveryKeyLoadsThePageDefaults) {
    Show(page);
    EXPECT_EQ(C(page, CSetupPage::IDC_TYPE).text, "None");
    EXPECT_EQ(C(page, CSetupPage::IDC_TIMEOUT).text, "0");
    EXPECT_EQ(C(page, CSetupPage::IDC_MODE).text, "Automatic (managed by the driver)");
    EXPECT_EQ(C(page, CSetupPage::IDC_RECOVER_PERIOD).text, "60");
    EXPECT_EQ(C(page, CSetupPage::IDC_GIVEUP_TRIES).text, "1");
    EXPECT_EQ(C(page, CSetupPage::IDC_INACTIVITY_PERIOD).text, "0");
    EXPECT_FALSE(C(page, CSetupPage::IDC_START_OFFLINE).checked);
    EXPECT_FALSE(C(page, CSetupPage::IDC_DEBUG).visible);
    // Leaving the page writes every key with the item texts and numbers.
    ASSERT_TRUE(page.OnKillActive());
    EXPECT_EQ(config.GetString("IO.Type"), "None");
    EXPECT_EQ(config.GetNumber("IO.RecoverPeriodSec", 0), 60u);
    EXPECT_EQ(config.GetNumber("IO.ConnectionMode", 9), 0u);
}

TEST_F(SetupPageTest, TheTypeLoadsIgnoringCase) {
    for (auto [stored, shown] : {std::pair{"serial", "Serial"}, {"RAS", "RAS"}, {"ethernet", "Ethernet"}, {"Bogus", "None"}}) {
        CConfigData store(log.Globals());
        store.SetString("IO.Type", stored);
        CSetupPage setup(store);
        Show(setup);
        EXPECT_EQ(C(setup, CSetupPage::IDC_TYPE).text, shown) << stored;
    }
}

TEST_F(SetupPageTest, ConnectionControlsFollowModeRetryAndGiveUp) {
    struct Case {
        uint32_t mode;
        bool retry, giveUp;
        bool retryCheck, seconds, giveUpCheck, tries;
    };
    for (const Case& c : {Case{0, false, false, true, false, false, false}, Case{0, true, false, true, true, true, false},
                          Case{0, true, true, true, true, true, true}, Case{1, true, true, false, false, false, false},
                          Case{7, true, true, true, true, true, true}}) {
        CConfigData store(log.Globals());
        store.SetNumber("IO.ConnectionMode", c.mode);
        store.SetBool("IO.RecoverEnable", c.retry);
        store.SetBool("IO.GiveUpEnable", c.giveUp);
        CSetupPage setup(store);
        Show(setup);
        SCOPED_TRACE(testing::Message() << c.mode << c.retry << c.giveUp);
        EXPECT_EQ(C(setup, CSetupPage::IDC_RECOVER_ENABLE).enabled, c.retryCheck);
        EXPECT_EQ(C(setup, CSetupPage::IDC_RECOVER_PERIOD).enabled, c.seconds);
        EXPECT_EQ(C(setup, UnitLabelOf(CSetupPage::IDC_RECOVER_PERIOD)).enabled, c.seconds);
        EXPECT_EQ(C(setup, CSetupPage::IDC_GIVEUP_ENABLE).enabled, c.giveUpCheck);
        EXPECT_EQ(C(setup, CSetupPage::IDC_GIVEUP_TRIES).enabled, c.tries);
    }
}

TEST_F(SetupPageTest, ClicksSaveAtOnceAndReenable) {
    Show(page);
    EXPECT_FALSE(C(page, CSetupPage::IDC_LOG_FILENAME).enabled);
    Type(page, CSetupPage::IDC_TIMEOUT, "1500");
    Click(page, CSetupPage::IDC_LOG_ENABLE);
    EXPECT_TRUE(C(page, CSetupPage::IDC_LOG_FILENAME).enabled);
    EXPECT_EQ(config.GetBool("IO.Log.Enable"), 1);
    EXPECT_EQ(config.GetNumber("IO.TimeoutMs", 0), 1500u);
    Click(page, CSetupPage::IDC_INACTIVITY_ENABLE);
    EXPECT_TRUE(C(page, CSetupPage::IDC_INACTIVITY_PERIOD).enabled);
    Pick(page, CSetupPage::IDC_MODE, 1);
    EXPECT_EQ(config.GetNumber("IO.ConnectionMode", 0), 1u);
    EXPECT_FALSE(C(page, CSetupPage::IDC_RECOVER_ENABLE).enabled);
}

TEST_F(SetupPageTest, AnsweringNoToStartOfflineClearsTheBox) {
    Show(page);
    ui.answerYes = false;
    Click(page, CSetupPage::IDC_START_OFFLINE);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_THAT(ui.messages[0], HasSubstr("start OFFLINE"));
    EXPECT_EQ(config.GetBool("IO.StartOffline"), 0);
    EXPECT_FALSE(C(page, CSetupPage::IDC_START_OFFLINE).checked);

    ui.answerYes = true;
    Click(page, CSetupPage::IDC_START_OFFLINE);
    EXPECT_EQ(config.GetBool("IO.StartOffline"), 1);
    EXPECT_TRUE(C(page, CSetupPage::IDC_START_OFFLINE).checked);
    // Clearing the box asks nothing.
    Click(page, CSetupPage::IDC_START_OFFLINE);
    EXPECT_EQ(ui.messages.size(), 2u);
}

class LocaleTest : public SetupPageTest {
protected:
    void SetUp() override {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* v = std::getenv(name);
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (auto& [name, value] : saved) {
            if (value) setenv(name, value->c_str(), 1);
            else unsetenv(name);
        }
    }
    std::string Question() {
        ui.messages.clear();
        C(page, CSetupPage::IDC_START_OFFLINE).checked = false;
        Click(page, CSetupPage::IDC_START_OFFLINE);
        return ui.messages.empty() ? "" : ui.messages[0];
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST_F(LocaleTest, TheOfflineQuestionFollowsTheUsersLanguage) {
    Show(page);
    const std::string english = Question();
    EXPECT_EQ(english,
              "You configured the driver to start OFFLINE. This means the driver will not perform any I/O unless you "
              "explicitly set it ONLINE (write 1 to tag N1=-1; N2=0; N3=0; N4=4).\n\nAre you sure you want the driver "
              "to start OFFLINE?");
    setenv("LANG", "pt_BR.UTF-8", 1);
    const std::string portuguese = Question();
    EXPECT_THAT(portuguese, HasSubstr("Tem certeza de que deseja que o driver inicie OFFLINE?"));
    EXPECT_THAT(portuguese, HasSubstr("N1=-1; N2=0; N3=0; N4=4"));
    // LC_MESSAGES comes before LANG, LC_ALL before both.
    setenv("LC_MESSAGES", "en_US.UTF-8", 1);
    EXPECT_EQ(Question(), english);
    setenv("LC_ALL", "pt_BR", 1);
    EXPECT_EQ(Question(), portuguese);
}

TEST_F(SetupPageTest, MalformedNumbersAreRefusedAndNothingIsSaved) {
    Show(page);
    for (auto [text, message] : {std::pair{"abc", "Enter an unsigned integer."}, {"12x", "Enter an unsigned integer."},
                                 {"4294967296", "Enter an integer between 0 and 4294967295."}}) {
        ui.messages.clear();
        Type(page, CSetupPage::IDC_TIMEOUT, text);
        EXPECT_FALSE(page.OnKillActive()) << text;
        EXPECT_THAT(ui.messages, ElementsAre(message));
        EXPECT_EQ(ui.focus, CSetupPage::IDC_TIMEOUT);
        EXPECT_FALSE(config.Contains("IO.TimeoutMs"));
    }
    Type(page, CSetupPage::IDC_TIMEOUT, " 4294967295 ");
    EXPECT_TRUE(page.OnKillActive());
    EXPECT_EQ(config.GetNumber("IO.TimeoutMs", 0), 4294967295u);
}

// --- Serial ------------------------------------------------------------------------------

class SerialPageTest : public PageTest {
protected:
    void SetUp() override { config.SetString("IO.Type", "Serial"); }
    CSerialPage page{config, devices};
};

TEST_F(SerialPageTest, PortTextStoresTheNumberAfterCom) {
    for (auto [typed, stored] : {std::pair{"com7", 7u}, {"COM12", 12u}, {"7", 3u}, {"", 3u}, {"Port1", 3u}, {"COM", 0u}}) {
        config.SetNumber("IO.Serial.Port", 3);
        CSerialPage serial(config, devices);
        Show(serial);
        EXPECT_EQ(C(serial, CSerialPage::IDC_PORT).text, "COM3");
        Type(serial, CSerialPage::IDC_PORT, typed);
        ASSERT_TRUE(serial.OnKillActive());
        EXPECT_EQ(config.GetNumber("IO.Serial.Port", 0), stored) << typed;
    }
}

TEST_F(SerialPageTest, ComboConversions) {
    config.SetNumber("IO.Serial.Port", 0);
    config.SetNumber("IO.Serial.Baudrate", 19200);
    config.SetNumber("IO.Serial.DataBits", 5);
    config.SetNumber("IO.Serial.Parity", 1);
    config.SetNumber("IO.Serial.StopBits", 2);
    config.SetBool("IO.Serial.RTS", 2);
    Show(page);
    EXPECT_EQ(C(page, CSerialPage::IDC_PORT).text, "");
    EXPECT_THAT(C(page, CSerialPage::IDC_PORT).items, ElementsAre("COM1", "COM2", "COM3", "COM4", "COM7"));
    EXPECT_EQ(C(page, CSerialPage::IDC_BAUDRATE).text, "19200");
    EXPECT_EQ(C(page, CSerialPage::IDC_DATABITS).selection, -1);
    EXPECT_EQ(C(page, CSerialPage::IDC_PARITY).text, "Odd");
    EXPECT_EQ(C(page, CSerialPage::IDC_STOPBITS).text, "2 stop bits");
    EXPECT_EQ(C(page, CSerialPage::IDC_RTS).text, "Toggle");
    EXPECT_EQ(C(page, CSerialPage::IDC_DTR).text, "OFF");

    Pick(page, CSerialPage::IDC_PARITY, 1);  // "Even"
    Type(page, CSerialPage::IDC_BAUDRATE, "fast");
    ASSERT_TRUE(page.OnKillActive());
    EXPECT_EQ(config.GetNumber("IO.Serial.Parity", 9), 2u);
    EXPECT_EQ(config.GetNumber("IO.Serial.Baudrate", 9), 0u);
    EXPECT_EQ(config.GetNumber("IO.Serial.DataBits", 0), 5u);  // no selection: not written
    EXPECT_EQ(config.GetNumber("IO.Serial.Port", 9), 0u);       // nothing typed: unchanged
}

TEST_F(SerialPageTest, DelayRangesAreChecked) {
    Show(page);
    for (auto [id, text, ok] : {std::tuple{CSerialPage::IDC_INTERBYTE, "100001", false}, {CSerialPage::IDC_INTERBYTE, "100000", true},
                                {CSerialPage::IDC_INTERFRAME, "10001", false}, {CSerialPage::IDC_INTERFRAME, "10000", true}}) {
        ui.messages.clear();
        Type(page, id, text);
        EXPECT_EQ(page.OnKillActive(), ok) << id << " " << text;
        if (!ok) {
            EXPECT_THAT(ui.messages, ElementsAre(id == CSerialPage::IDC_INTERBYTE ? "Enter an integer between 0 and 100000."
                                                                                 : "Enter an integer between 0 and 10000."));
            Type(page, id, "0");
        }
    }
}

TEST_F(SerialPageTest, EnablingFollowsTypeRtsAndCts) {
    struct Case {
        const char* type;
        uint32_t rts;
        bool waitCts;
        bool port, wait, ctsTimeout, delays, interbyte;
    };
    for (const Case& c : {Case{"Serial", 2, true, true, true, true, false, true}, Case{"Serial", 2, false, true, true, false, true, true},
                          Case{"Serial", 1, true, true, false, false, false, true}, Case{"Modem", 2, true, false, false, false, false, true},
                          Case{"RAS", 2, true, false, false, false, false, false}}) {
        CConfigData store(log.Globals());
        store.SetString("IO.Type", c.type);
        store.SetBool("IO.Serial.RTS", static_cast<int32_t>(c.rts));
        store.SetBool("IO.Serial.WaitCTS", c.waitCts);
        CSerialPage serial(store, devices);
        Show(serial);
        SCOPED_TRACE(testing::Message() << c.type << c.rts << c.waitCts);
        EXPECT_EQ(C(serial, CSerialPage::IDC_PORT).enabled, c.port);
        EXPECT_EQ(C(serial, LabelOf(CSerialPage::IDC_PORT)).enabled, c.port);
        EXPECT_EQ(C(serial, CSerialPage::IDC_HANDSHAKING_FRAME).enabled, c.port);
        EXPECT_EQ(C(serial, CSerialPage::IDC_WAIT_CTS).enabled, c.wait);
        EXPECT_EQ(C(serial, CSerialPage::IDC_CTS_TIMEOUT).enabled, c.ctsTimeout);
        EXPECT_EQ(C(serial, CSerialPage::IDC_DELAY_BEFORE).enabled, c.delays);
        EXPECT_EQ(C(serial, UnitLabelOf(CSerialPage::IDC_DELAY_AFTER)).enabled, c.delays);
        EXPECT_EQ(C(serial, CSerialPage::IDC_INTERBYTE).enabled, c.interbyte);
        EXPECT_TRUE(C(serial, CSerialPage::IDC_INTERFRAME).enabled);
        EXPECT_TRUE(C(serial, CSerialPage::IDC_ECHO).enabled);
    }
}

TEST_F(SerialPageTest, RtsAndWaitForCtsReactAtOnce) {
    Show(page);
    EXPECT_FALSE(C(page, CSerialPage::IDC_WAIT_CTS).enabled);
    Pick(page, CSerialPage::IDC_RTS, 2);
    EXPECT_EQ(config.GetNumber("IO.Serial.RTS", 0), 2u);
    EXPECT_TRUE(C(page, CSerialPage::IDC_WAIT_CTS).enabled);
    Click(page, CSerialPage::IDC_WAIT_CTS);
    EXPECT_TRUE(C(page, CSerialPage::IDC_CTS_TIMEOUT).enabled);
    EXPECT_FALSE(C(page, CSerialPage::IDC_DELAY_BEFORE).enabled);
}

// --- Ethernet ----------------------------------------------------------------------------

class EthernetPageTest : public PageTest {
protected:
    void SetUp() override { config.SetString("IO.Type", "Ethernet"); }
    Control& LocalIp() { return C(page, CEthernetPage::IDC_LOCAL_IP); }
    CEthernetPage page{config, devices};
};

TEST_F(EthernetPageTest, TransportLoadsIgnoringCaseAndSavesShortNames) {
    for (auto [stored, shown, saved] : {std::tuple{"udp", "UDP/IP", "UDP"}, {"TCP", "TCP/IP", "TCP"}, {"", "TCP/IP", "TCP"},
                                        {"FINS/TCP", "FINS/TCP", "FINS/TCP"}, {"fins/tcp", "FINS/TCP", "FINS/TCP"},
                                        {"SCTP", "TCP/IP", "TCP"}}) {
        SCOPED_TRACE(stored);
        CConfigData store(log.Globals());
        if (*stored) store.SetString("IO.Ethernet.Transport", stored);
        CEthernetPage ethernet(store, devices);
        Show(ethernet);
        EXPECT_EQ(C(ethernet, CEthernetPage::IDC_TRANSPORT).text, shown);
        ASSERT_TRUE(ethernet.OnKillActive());
        EXPECT_EQ(store.GetString("IO.Ethernet.Transport"), saved);
    }
    // The driver's third transport is offered and stored as it is named.
    Show(page);
    EXPECT_THAT(C(page, CEthernetPage::IDC_TRANSPORT).items, ElementsAre("TCP/IP", "UDP/IP", "FINS/TCP"));
    Pick(page, CEthernetPage::IDC_TRANSPORT, 2);
    ASSERT_TRUE(page.OnKillActive());
    EXPECT_EQ(config.GetString("IO.Ethernet.Transport"), "FINS/TCP");
}

TEST_F(EthernetPageTest, PortsOutsideTheirRangeAndMalformedAddressesAreRefused) {
    const struct {
        int id;
        const char* text;
        const char* message;  // null: accepted
    } cases[] = {
        {CEthernetPage::IDC_MAIN_PORT, "65535", nullptr},
        {CEthernetPage::IDC_MAIN_PORT, "70000", "Enter an integer between 0 and 65535."},
        {CEthernetPage::IDC_MAIN_LOCAL_PORT, "65536", "Enter an integer between 0 and 65535."},
        {CEthernetPage::IDC_BACKUP_PORT, "99999", "Enter an integer between 0 and 65535."},
        {CEthernetPage::IDC_BACKUP_LOCAL_PORT, "70000", "Enter an integer between 0 and 65535."},
        {CEthernetPage::IDC_LISTEN_PORT, "70000", "Enter an integer between 0 and 65535."},
        {CEthernetPage::IDC_MAIN_IP, "192.168.1.50", nullptr},
        {CEthernetPage::IDC_MAIN_IP, "255.255.255.255", nullptr},
        {CEthernetPage::IDC_MAIN_IP, "plc-7.example.com", nullptr},
        {CEthernetPage::IDC_MAIN_IP, "fe80::1", nullptr},
        {CEthernetPage::IDC_MAIN_IP, "", nullptr},
        {CEthernetPage::IDC_MAIN_IP, "999.1.1.1", "Enter an IP address (four numbers between 0 and 255) or a host name."},
        {CEthernetPage::IDC_MAIN_IP, "10.0.0", "Enter an IP address (four numbers between 0 and 255) or a host name."},
        {CEthernetPage::IDC_MAIN_IP, "1.2.3.4.5", "Enter an IP address (four numbers between 0 and 255) or a host name."},
        {CEthernetPage::IDC_MAIN_IP, "1..3.4", "Enter an IP address (four numbers between 0 and 255) or a host name."},
        {CEthernetPage::IDC_BACKUP_IP, "10.0.0.256", "Enter an IP address (four numbers between 0 and 255) or a host name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.text);
        CConfigData store(log.Globals());
        store.SetString("IO.Type", "Ethernet");
        store.SetString("IO.Ethernet.MainIP", "10.1.1.1");
        CEthernetPage ethernet(store, devices);
        FakeUi view;
        ethernet.AttachUi(&view);
        ethernet.OnSetActive();
        Type(ethernet, c.id, c.text);
        if (c.message == nullptr) {
            EXPECT_TRUE(ethernet.OnKillActive());
            EXPECT_TRUE(view.messages.empty());
            continue;
        }
        EXPECT_FALSE(ethernet.OnKillActive());
        EXPECT_THAT(view.messages, ElementsAre(c.message));
        EXPECT_EQ(view.focus, c.id);
        EXPECT_EQ(store.GetString("IO.Ethernet.MainIP"), "10.1.1.1");  // nothing saved
    }
}

TEST_F(EthernetPageTest, PageDefaultsAndTheLocalAddressList) {
    Show(page);
    EXPECT_EQ(C(page, CEthernetPage::IDC_PING_TIMEOUT).text, "4000");
    EXPECT_EQ(C(page, CEthernetPage::IDC_PING_TRIES).text, "1");
    EXPECT_THAT(LocalIp().items, ElementsAre("(All Interfaces)", "192.168.0.10", "10.0.0.5"));
    EXPECT_EQ(LocalIp().text, "(All Interfaces)");
    EXPECT_FALSE(C(page, CEthernetPage::IDC_LOCAL_IP_ENABLE).checked);
}

TEST_F(EthernetPageTest, ClearingLocalIpStoresNoAddress) {
    config.SetBool("IO.Ethernet.AcceptConnection", 1);
    config.SetString("IO.Ethernet.ListenIP", "10.0.0.5");
    Show(page);
    EXPECT_TRUE(C(page, CEthernetPage::IDC_LOCAL_IP_ENABLE).checked);
    EXPECT_EQ(LocalIp().text, "10.0.0.5");
    Click(page, CEthernetPage::IDC_LOCAL_IP_ENABLE);
    EXPECT_EQ(config.GetString("IO.Ethernet.ListenIP", "x"), "");
    EXPECT_FALSE(LocalIp().enabled);
    // "(All Interfaces)" in any case stores no address either.
    Click(page, CEthernetPage::IDC_LOCAL_IP_ENABLE);
    Type(page, CEthernetPage::IDC_LOCAL_IP, "(all interfaces)");
    ASSERT_TRUE(page.OnKillActive());
    EXPECT_EQ(config.GetString("IO.Ethernet.ListenIP", "x"), "");
}

TEST_F(EthernetPageTest, UseIpv6RefillsTheLocalAddressList) {
    struct Case {
        std::string shown;  // text before the click
        int selection;      // -1: typed
        std::string after;
    };
    for (const Case& c : {Case{"10.0.0.5", 2, "fe80::1"}, Case{"192.168.0.10", 1, "fe80::1"}, Case{"(All Interfaces)", 0, "(All Interfaces)"},
                          Case{"172.16.1.1", -1, "172.16.1.1"}}) {
        CConfigData store(log.Globals());
        store.SetString("IO.Type", "Ethernet");
        CEthernetPage ethernet(store, devices);
        Show(ethernet);
        Control& combo = C(ethernet, CEthernetPage::IDC_LOCAL_IP);
        combo.text = c.shown;
        combo.selection = c.selection;
        Click(ethernet, CEthernetPage::IDC_USE_IPV6);
        EXPECT_THAT(combo.items, ElementsAre("(All Interfaces)", "fe80::1"));
        EXPECT_EQ(combo.text, c.after) << c.shown;
        EXPECT_EQ(store.GetBool("IO.Ethernet.UseIPv6"), 1);
    }
    // Back to IPv4: an address that is in both lists stays.
    Show(page);
    devices.v6.push_back("10.0.0.5");
    LocalIp().text = "10.0.0.5";
    Click(page, CEthernetPage::IDC_USE_IPV6);
    EXPECT_EQ(LocalIp().text, "10.0.0.5");
}

TEST_F(EthernetPageTest, EnablingFollowsListenBackupAndPing) {
    struct Case {
        const char* type;
        bool listen, backup, ping;
        bool transport, listenPort, mainIp, backupIp, pingTimeout;
    };
    for (const Case& c : {Case{"Ethernet", false, false, false, true, false, true, false, false},
                          Case{"RAS", false, true, true, true, false, true, true, true},
                          Case{"Ethernet", true, true, true, true, true, false, false, false},
                          Case{"Serial", false, true, true, false, false, false, false, false}}) {
        CConfigData store(log.Globals());
        store.SetString("IO.Type", c.type);
        store.SetBool("IO.Ethernet.AcceptConnection", c.listen);
        store.SetBool("IO.Ethernet.BackupEnable", c.backup);
        store.SetBool("IO.Ethernet.PingEnable", c.ping);
        CEthernetPage ethernet(store, devices);
        Show(ethernet);
        SCOPED_TRACE(testing::Message() << c.type << c.listen << c.backup << c.ping);
        EXPECT_EQ(C(ethernet, CEthernetPage::IDC_TRANSPORT).enabled, c.transport);
        EXPECT_EQ(C(ethernet, CEthernetPage::IDC_USE_IPV6).enabled, c.transport);
        EXPECT_EQ(C(ethernet, CEthernetPage::IDC_LISTEN_PORT).enabled, c.listenPort);
        EXPECT_EQ(C(ethernet, CEthernetPage::IDC_LOCAL_IP).enabled, false);
        EXPECT_EQ(C(ethernet, CEthernetPage::IDC_MAIN_IP).enabled, c.mainIp);
        EXPECT_EQ(C(ethernet, CEthernetPage::IDC_BACKUP_ENABLE).enabled, c.mainIp);
        EXPECT_EQ(C(ethernet, CEthernetPage::IDC_BACKUP_IP).enabled, c.backupIp);
        EXPECT_EQ(C(ethernet, LabelOf(CEthernetPage::IDC_PING_TIMEOUT)).enabled, c.pingTimeout);
        EXPECT_TRUE(C(ethernet, CEthernetPage::IDC_ECHO).enabled);
    }
}

// --- Modem -------------------------------------------------------------------------------

class ModemPageTest : public PageTest {
protected:
    void SetUp() override { config.SetString("IO.Type", "Modem"); }
    Control& List() { return C(page, CModemPage::IDC_MODEM); }
    CModemPage page{config, devices, log.Globals()};
};

TEST_F(ModemPageTest, TheDefaultModemNeedsNoEnumerationUntilTheListOpens) {
    Show(page);
    EXPECT_THAT(List().items, ElementsAre("(default modem)"));
    EXPECT_EQ(List().selection, 0);
    EXPECT_EQ(devices.modemListings, 0);
    page.OnCommand(CModemPage::IDC_MODEM, Notify::DropDown);
    EXPECT_THAT(List().items, ElementsAre("(default modem)", "Modem A", "Modem B"));
    EXPECT_EQ(List().selection, 0);
    EXPECT_EQ(ui.waits, 1);
    page.OnCommand(CModemPage::IDC_MODEM, Notify::DropDown);
    EXPECT_EQ(devices.modemListings, 1);  // once only
    Pick(page, CModemPage::IDC_MODEM, 2);
    ASSERT_TRUE(page.OnKillActive());
    EXPECT_EQ(config.GetNumber("IO.TAPI.ModemID", 0), 22u);
}

TEST_F(ModemPageTest, AStoredModemIsListedAndSelectedAtOnce) {
    config.SetNumber("IO.TAPI.ModemID", 11);
    Show(page);
    EXPECT_EQ(List().text, "Modem A");
    // A stored modem that is not installed selects nothing and is kept.
    config.SetNumber("IO.TAPI.ModemID", 99);
    CModemPage other(config, devices, log.Globals());
    Show(other);
    EXPECT_EQ(C(other, CModemPage::IDC_MODEM).selection, -1);
    ASSERT_TRUE(other.OnKillActive());
    EXPECT_EQ(config.GetNumber("IO.TAPI.ModemID", 0), 99u);
}

TEST_F(ModemPageTest, ModemSettingsEditTheModemsEntry) {
    config.SetNumber("IO.TAPI.ModemID", 22);
    Show(page);
    ui.modemEdit = {"/dev/ttyACM0", 57600, "ATE0"};
    page.OnCommand(CModemPage::IDC_MODEM_SETTINGS, Notify::Clicked);
    EXPECT_EQ(ui.editedModem, "Modem B");
    EXPECT_EQ(ui.shownEntry.device, "/dev/ttyUSB1");
    EXPECT_EQ(devices.entries[22].device, "/dev/ttyACM0");
    EXPECT_EQ(devices.entries[22].baud, 57600u);
    EXPECT_TRUE(ui.messages.empty());
    // The default modem is the first one.
    Pick(page, CModemPage::IDC_MODEM, 0);
    page.OnCommand(CModemPage::IDC_MODEM_SETTINGS, Notify::Clicked);
    EXPECT_EQ(ui.editedModem, "Modem A");
}

TEST_F(ModemPageTest, AnEntryThatCannotBeWrittenIsReported) {
    devices.writable = false;
    Show(page);
    log.Mark();
    page.OnCommand(CModemPage::IDC_MODEM_SETTINGS, Notify::Clicked);
    EXPECT_THAT(ui.messages, ElementsAre("Failed to open modem settings dialog!"));
    EXPECT_THAT(log.MessagesIn("TAPI"), ElementsAre(HasSubstr("lineConfigDialog(0) failed (lRet = ")));
    // Cancelled: nothing written, nothing said.
    ui.messages.clear();
    ui.confirmModemSettings = false;
    page.OnCommand(CModemPage::IDC_MODEM_SETTINGS, Notify::Clicked);
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ModemPageTest, NoModemMeansNoSettingsDialog) {
    devices.modems.clear();
    Show(page);
    page.OnCommand(CModemPage::IDC_MODEM_SETTINGS, Notify::Clicked);
    EXPECT_THAT(ui.messages, ElementsAre("Failed to open modem settings dialog!"));
    EXPECT_TRUE(ui.editedModem.empty());
}

// --- RAS and the sheet -------------------------------------------------------------------

TEST_F(PageTest, RasAndModemControlsNeedTheirType) {
    for (const char* type : {"RAS", "Modem", "Ethernet"}) {
        config.SetString("IO.Type", type);
        CRASPage ras(config);
        CModemPage modem(config, devices, log.Globals());
        Show(ras);
        Show(modem);
        EXPECT_EQ(C(ras, CRASPage::IDC_AT_COMMAND).enabled, std::string(type) == "RAS");
        EXPECT_EQ(C(ras, CRASPage::IDC_COMMAND_TIMEOUT).enabled, std::string(type) == "RAS");
        EXPECT_EQ(C(modem, CModemPage::IDC_MODEM_SETTINGS).enabled, std::string(type) == "Modem");
        EXPECT_EQ(C(modem, CModemPage::IDC_PHONE_NUMBER).enabled, std::string(type) == "Modem");
    }
}

TEST_F(PageTest, PagesSeeEachOthersEditsWhenShownAgain) {
    CSetupPage setup(config);
    CSerialPage serial(config, devices);
    CRASPage ras(config);
    CPropertySheet sheet("caption", {&setup, &serial, &ras});
    sheet.AttachUi(&ui);
    sheet.Start();
    ASSERT_TRUE(sheet.SetActivePage(1));
    EXPECT_FALSE(C(serial, CSerialPage::IDC_PORT).enabled);
    ASSERT_TRUE(sheet.SetActivePage(0));
    Pick(setup, CSetupPage::IDC_TYPE, 1);  // "Serial", saved when the page is left
    ASSERT_TRUE(sheet.SetActivePage(1));
    EXPECT_TRUE(C(serial, CSerialPage::IDC_PORT).enabled);
    // A refused field keeps its page.
    Type(serial, CSerialPage::IDC_INTERFRAME, "x");
    EXPECT_FALSE(sheet.SetActivePage(2));
    EXPECT_FALSE(sheet.Ok());
    EXPECT_EQ(sheet.ActiveIndex(), 1);
    EXPECT_FALSE(ras.Initialized());
    Type(serial, CSerialPage::IDC_INTERFRAME, "5");
    EXPECT_TRUE(sheet.Ok());
    EXPECT_EQ(config.GetNumber("IO.Serial.InterframeDelayMs", 0), 5u);
}

TEST_F(PageTest, LabelsAndItemsAreAsStated) {
    CSetupPage setup(config);
    CSerialPage serial(config, devices);
    CEthernetPage ethernet(config, devices);
    CModemPage modem(config, devices, log.Globals());
    CRASPage ras(config);
    EXPECT_EQ(setup.Title() + serial.Title() + ethernet.Title() + modem.Title() + ras.Title(), "SetupSerialEthernetModemRAS");
    EXPECT_THAT(C(setup, CSetupPage::IDC_TYPE).items, ElementsAre("None", "Serial", "Ethernet", "Modem", "RAS"));
    EXPECT_EQ(C(setup, CSetupPage::IDC_INACTIVITY_ENABLE).caption, "Disconnect if non-responsive for");
    EXPECT_THAT(C(serial, CSerialPage::IDC_BAUDRATE).items,
                ElementsAre("1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"));
    EXPECT_THAT(C(serial, CSerialPage::IDC_STOPBITS).items, ElementsAre("1 stop bit", "1,5 stop bits", "2 stop bits"));
    EXPECT_EQ(C(serial, LabelOf(CSerialPage::IDC_INTERFRAME)).caption, "Inter-frame delay (miliseconds):");
    EXPECT_EQ(C(ethernet, CEthernetPage::IDC_SHARE_LISTEN).caption, "Share listen port with other drivers/processes");
    EXPECT_EQ(C(ethernet, CEthernetPage::IDC_CONNECT_FRAME).caption, "Connect to");
    EXPECT_EQ(C(modem, CModemPage::IDC_MODEM_SETTINGS).caption, "Modem settings...");
    EXPECT_EQ(C(ras, CRASPage::IDC_NOTE).caption, "Other socket settings should be configured in the \"Ethernet\" tab!");
}

}  // namespace
}  // namespace dialogs_test

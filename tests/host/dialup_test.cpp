// The dial-up pieces of the halvorn command: the parameters of modem and RAS
// targets as the typed settings write them, the modem list, and how a dial is
// followed to its result from the layer's log lines and the modem tags.
#include "host/dialup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/commands.h"

namespace hostcli {
namespace {

// The three helpers below build the typed values a settings entry holds. The type counts as much
// as the number, because the comparisons are made on rendered lines: Number(2) becomes u32:2,
// while Flag(true) becomes i32:1.
HValueRef Text(const char* s) {
    HValueRef v = HValueRef::Create();
    hvSetStr(v.Get(), s);
    return v;
}
HValueRef Number(uint32_t n) {
    HValueRef v = HValueRef::Create();
    hvSetU32(v.Get(), n);
    return v;
}
HValueRef Flag(bool on) {
    HValueRef v = HValueRef::Create();
    hvSetI32(v.Get(), on ? 1 : 0);
    return v;
}

// name -> "NAME = LITERAL" of the parameters a target sets.
std::map<std::string, std::string> Lines(const std::vector<SettingsEntry>& set) {
    // Keyed by name, so the order in which TargetParameters returns its entries does not matter to
    // the tests. Looking up a name that was not set with [] gives an empty string, which shows up
    // as a failed comparison; absence itself has to be tested with count().
    std::map<std::string, std::string> lines;
    for (const SettingsEntry& e : set) lines[e.name] = RenderSettingsLine(e);
    return lines;
}

// Both targets are worked out from the same constant settings, so the RAS half does not build on
// the modem half. Each expectation therefore shows either something the target itself sets or
// something taken over from current.
TEST(DialUpTargets, ModemAndRasKeysHaveTheSchemaTypesAndKeepWhatTheTargetDoesNotName) {
    // A slave modem configuration with a RAS time-out of its own, on a UDP target before.
    const std::vector<SettingsEntry> current = {
        {"IO.TAPI.AcceptIncoming", Flag(true)},     {"IO.TAPI.ModemID", Number(2)},
        {"IO.RAS.CommandTimeoutSec", Number(30)},   {"IO.Ethernet.Transport", Text("UDP")},
        {"Fins.AddressListSize", Number(1)},        {"Fins.AddressList.0", Text("0.5.0")},
    };
    Target modem;
    std::string error;
    // The host part of the URL is the modem ID and the path is the number, with %20 decoded to a
    // blank. The ID 7 has to replace the 2 in current.
    ASSERT_TRUE(ParseTarget("modem://7/555%200199", &modem, &error)) << error;
    auto m = Lines(TargetParameters(current, modem, ""));
    EXPECT_EQ(m["IO.Type"], "IO.Type = str:'Modem'");
    EXPECT_EQ(m["IO.TAPI.ModemID"], "IO.TAPI.ModemID = u32:7");
    EXPECT_EQ(m["IO.TAPI.PhoneNumber"], "IO.TAPI.PhoneNumber = str:'555 0199'");
    // The URL says nothing about incoming calls, so the slave setting from current has to appear
    // again in the result.
    EXPECT_EQ(m["IO.TAPI.AcceptIncoming"], "IO.TAPI.AcceptIncoming = i32:1");
    // The name is left out of the result because current already has a destination. In the fresh
    // settings further down there is none, and the entry is written as 0.0.0.
    EXPECT_EQ(m.count("Fins.AddressList.0"), 0u) << "the destination list stays";

    Target ras;
    // The brackets keep the colons of the IPv6 address apart from the one before the port: the
    // host is fd00::5, the port 4001, and the path is the AT command.
    ASSERT_TRUE(ParseTarget("ras://[fd00::5]:4001/ATD5550199", &ras, &error)) << error;
    auto r = Lines(TargetParameters(current, ras, ""));
    EXPECT_EQ(r["IO.Type"], "IO.Type = str:'RAS'");
    // The current settings say UDP, so this value must come from the RAS target and not be taken
    // over. The address form likewise decides UseIPv6 two checks on.
    EXPECT_EQ(r["IO.Ethernet.Transport"], "IO.Ethernet.Transport = str:'TCP'");
    EXPECT_EQ(r["IO.Ethernet.MainIP"], "IO.Ethernet.MainIP = str:'fd00::5'");
    EXPECT_EQ(r["IO.Ethernet.MainPort"], "IO.Ethernet.MainPort = u32:4001");
    EXPECT_EQ(r["IO.Ethernet.UseIPv6"], "IO.Ethernet.UseIPv6 = i32:1");
    EXPECT_EQ(r["IO.RAS.ATCommand"], "IO.RAS.ATCommand = str:'ATD5550199'");
    EXPECT_EQ(r["IO.RAS.CommandTimeoutSec"], "IO.RAS.CommandTimeoutSec = u32:30");

    // A time-out of 0 (or none) would fail every exchange at once: it becomes 10 s.
    for (const std::vector<SettingsEntry>& before :
         {std::vector<SettingsEntry>{}, std::vector<SettingsEntry>{{"IO.RAS.CommandTimeoutSec", Number(0)}}}) {
        // Neither starting point has a destination list, so besides the time-out the first address
        // has to be filled in as well.
        auto fresh = Lines(TargetParameters(before, ras, ""));
        EXPECT_EQ(fresh["IO.RAS.CommandTimeoutSec"], "IO.RAS.CommandTimeoutSec = u32:10");
        EXPECT_EQ(fresh["Fins.AddressList.0"], "Fins.AddressList.0 = str:'0.0.0'");
    }
}

TEST(DialUpTargets, DecodingRefusesControlCharactersButNotOtherBytes) {
    std::string out, error;
    // %41 gives the letter A, so the text starts with AT. The bytes C3 and A9 are above the ASCII
    // range and pass unchanged, and lower-case hexadecimal digits are accepted.
    EXPECT_TRUE(DecodeUrlText("%41T%c3%a9%7e", "x", &out, &error)) << error;
    EXPECT_EQ(out, "AT\xC3\xA9~");
    // The encoded text holds printable characters only; the refused 0x7F exists only after
    // decoding, so the check has to look at the decoded bytes. The second argument is the wording
    // the error message starts with.
    EXPECT_FALSE(DecodeUrlText("AT%7F", "the AT command", &out, &error));
    EXPECT_NE(error.find("the AT command holds the control character 0x7F"), std::string::npos) << error;
    // This check takes text that is not URL-encoded. A tab is refused, while the blank, commas,
    // star and hash sign of the next line are ordinary dialling text.
    EXPECT_FALSE(CheckCommandText("555\t1", "the phone number", &error));
    EXPECT_TRUE(CheckCommandText("555 0199,,*70#", "the phone number", &error));
}

TEST(ModemList, AlignsColumnsAndWritesJsonObjects) {
    platform::LineDeviceEntry a;
    a.permanentLineId = 3;
    a.name = "Line \"A\"";
    a.device = "/dev/ttyUSB0";
    platform::LineDeviceEntry b;
    // The second entry is given no name: the table shows No Name in its place, while the JSON form
    // writes null, so a program can tell a missing name from a modem that is really called that.
    b.permanentLineId = 12;
    b.device = "/tmp/link";
    b.dataModem = false;
    // Each column is as wide as its longest cell plus two blanks. The name with its quotes has 8
    // characters, so DEVICE starts 10 after NAME; /dev/ttyUSB0 has 12, so MEDIA starts 14 after
    // DEVICE. The quotes are escaped in the JSON form only.
    EXPECT_EQ(ModemListText({a, b}, false),
              "ID  NAME      DEVICE        MEDIA\n"
              "3   Line \"A\"  /dev/ttyUSB0  data\n"
              "12  No Name   /tmp/link     voice\n");
    EXPECT_EQ(ModemListText({a, b}, true),
              "{\"id\":3,\"name\":\"Line \\\"A\\\"\",\"device\":\"/dev/ttyUSB0\",\"media\":\"data\"}\n"
              "{\"id\":12,\"name\":null,\"device\":\"/tmp/link\",\"media\":\"voice\"}\n");
    EXPECT_NE(ModemLookupProblem(5, {a, b}, "m.conf").find("no modem has the ID 5 in m.conf (its modems: 3, 12"),
              std::string::npos);
    // An empty text means there is no problem. The ID 0 on the next line is accepted although the
    // only modem listed is 12, so 0 is not looked up as an ID; it fails only when the list is
    // empty.
    EXPECT_EQ(ModemLookupProblem(12, {a, b}, "m.conf"), "");
    EXPECT_EQ(ModemLookupProblem(0, {b}, "m.conf"), "");
    EXPECT_NE(ModemLookupProblem(0, {}, "m.conf").find("no modems are configured in m.conf"), std::string::npos);
}

// One step of a dial: a log line, or a turn's reading of the modem tags.
struct Step {
    const char* log;  // null: a reading
    // This field and those below matter to readings only; a log step hands the watch nothing but
    // its text.
    bool connected = false;
    uint32_t state = 0;
    const char* status = "";
    int times = 1;    // a reading repeated, turn after turn
};
Step Log(const char* text) { return {text}; }
Step Reading(bool connected, uint32_t state, const char* status, int times = 1) {
    // The null text is what marks the step as a reading; the loop in the test chooses between
    // OnLogLine and OnReading by it.
    return {nullptr, connected, state, status, times};
}
// Enough turns for a call that ended without an error to be given up on.
constexpr int kGiveUp = DialWatch::kReasonTurns + 1;

// Each case replays a dial in the order the watch would see it, with log lines and tag readings
// mixed as they may arrive. The log can show states that came and went between two readings, and a
// reading can see the end before its reason is logged, so both sources are needed.
TEST(DialWatch, FollowsADialToItsResult) {
    using R = DialWatch::Result;
    struct Case {
        const char* name;
        const char* before;  // the status before the dial was asked for
        std::vector<Step> steps;
        R result;            // after the last step
        // Compared only when the expected result is Failed; in the other cases it is left empty
        // and not looked at.
        const char* reason;
        bool followPresentCall = true;  // the dial named no number
    };
    // A known error ends the dial at the first reading that shows the call over, but a status
    // still saying Disconnecting keeps it pending even at state 0. Without an error the watch
    // waits for a late reason: kGiveUp - 1 such readings are still Pending, and one more gives
    // Failed. An error that was already the status before the dial does not count until a new call
    // has started.
    const Case cases[] = {
        {"connects", "Modem initialized OK!",
         {Reading(false, 0, "Modem initialized OK!"), Log("TAPI\tMakeCall '5550199'"),
          Log("TAPI\tModemStatus: 'Connecting...'"), Reading(false, 1, "Connecting..."),
          Log("TAPI\tModemStatus: 'Connected!'"), Reading(true, 2, "Connected!")},
         R::Connected, ""},
        {"the layer has not dialled yet", "Modem initialized OK!",
         {Reading(false, 0, "Modem initialized OK!"), Log("TAPI\tMakeCall '5550199'"),
          Reading(false, 0, "Modem initialized OK!")},
         R::Pending, ""},
        {"a busy line between two readings", "Disconnected OK!",
         {Log("TAPI\tModemStatus: 'Connecting...'"), Log("TAPI\tModemStatus: 'Error: busy!'"),
          Log("TAPI\tModemStatus: 'Disconnecting...'"), Log("TAPI\tModemStatus: 'Disconnected OK!'"),
          Reading(false, 0, "Disconnected OK!")},
         R::Failed, "Error: busy!"},
        {"hanging up after the error is not yet the end", "Modem initialized OK!",
         {Log("TAPI\tModemStatus: 'Connecting...'"), Log("TAPI\tModemStatus: 'Error: no answer!'"),
          Reading(false, 3, "Disconnecting..."), Reading(false, 0, "Disconnecting...")},
         R::Pending, ""},
        {"an earlier call's error is not this call's", "Modem error at dial!",
         {Reading(false, 0, "Modem error at dial!"), Reading(false, 0, "Modem error at dial!")}, R::Pending, ""},
        {"the earlier error, then this call's", "Modem error at dial!",
         {Reading(false, 0, "Modem error at dial!"), Log("TAPI\tModemStatus: 'Connecting...'"),
          Log("TAPI\tModemStatus: 'Error: no dial tone!'"), Reading(false, 0, "Error: no dial tone!")},
         R::Failed, "Error: no dial tone!"},
        {"the dial fails at once", "Modem initialized OK!",
         {Log("TAPI\tMakeCall:  lineMakeCall failed (LINEERR_INVALADDRESS)"),
          Log("TAPI\tModemStatus: 'Modem error at dial!'"), Reading(false, 0, "Modem error at dial!")},
         R::Failed, "MakeCall:  lineMakeCall failed (LINEERR_INVALADDRESS)"},
        {"the line is not open", "Modem error at initialization!",
         {Log("TAPI\tMakeCall:  line not yet open!"), Reading(false, 0, "Modem error at initialization!")},
         R::Failed, "MakeCall:  line not yet open!"},
        {"a call in course is the one followed", "Connecting...",
         {Log("TAPI\tMakeCall:  connection in course!"), Reading(false, 1, "Connecting..."),
          Reading(true, 2, "Connected!")},
         R::Connected, ""},
        {"a call in course is not the number asked for", "Connected!",
         {Reading(true, 2, "Connected!"), Log("TAPI\tMakeCall:  connection in course!"),
          Reading(true, 2, "Connected!")},
         R::Failed, "a call is already in course, the number was not dialled (hang up first)", false},
        {"the number asked for, before the layer's turn", "Connected!", {Reading(true, 2, "Connected!")}, R::Pending,
         "", false},
        {"the number asked for connects", "Disconnected OK!",
         {Log("TAPI\tModemStatus: 'Connecting...'"), Log("TAPI\tModemStatus: 'Connected!'"),
          Reading(true, 2, "Connected!")},
         R::Connected, "", false},
        {"readings alone, without log lines", "Modem initialized OK!",
         {Reading(false, 1, "Connecting..."), Reading(false, 0, "Error: busy!")}, R::Failed, "Error: busy!"},
        {"connected and gone again before a reading", "Modem initialized OK!",
         {Log("TAPI\tModemStatus: 'Connecting...'"), Log("TAPI\tModemStatus: 'Connected!'"),
          Log("TAPI\tModemStatus: 'Disconnecting...'"), Log("TAPI\tModemStatus: 'Disconnected OK!'"),
          Reading(false, 0, "Disconnected OK!", kGiveUp)},
         R::Failed, "the call was connected and ended again"},
        {"ended without an error status", "Modem initialized OK!",
         {Reading(false, 1, "Connecting..."), Reading(false, 0, "Disconnected OK!", kGiveUp)}, R::Failed,
         "the call was not connected"},
        // The error status is stored before it is logged; the reading may see the end first.
        {"the reason is logged after the end was read", "Modem initialized OK!",
         {Log("TAPI\tModemStatus: 'Connecting...'"), Reading(false, 0, "Disconnected OK!", 3),
          Log("TAPI\tModemStatus: 'Error: busy!'"), Reading(false, 0, "Disconnected OK!")},
         R::Failed, "Error: busy!"},
        {"the end is not given up on at once", "Modem initialized OK!",
         {Reading(false, 1, "Connecting..."), Reading(false, 0, "Disconnected OK!", kGiveUp - 1)}, R::Pending, ""},
    };
    for (const Case& c : cases) {
        // A watch gathers what it has seen of one dial, so each case needs a new one.
        DialWatch watch(c.before, c.followPresentCall);
        // Only readings give a result, and the last one wins. A case therefore has to end with a
        // reading, or its final log lines would have no effect on what is compared.
        R result = R::Pending;
        for (const Step& s : c.steps) {
            if (s.log) watch.OnLogLine(s.log);
            // The test on s.log belongs to the loop condition because a log step also has times at
            // 1 and would otherwise be passed on as a reading with a null-state tag set.
            for (int k = 0; !s.log && k < s.times; ++k) result = watch.OnReading(s.connected, s.state, s.status);
        }
        EXPECT_EQ(result, c.result) << c.name;
        if (c.result == R::Failed) {
            // The reason is taken from the log line without its leading TAPI and tab, or from the
            // text between the quotes of a ModemStatus line. Where a MakeCall failure and a status
            // error both appear, the MakeCall line is the one expected, since it came first and
            // says more.
            EXPECT_EQ(watch.Reason(), c.reason) << c.name;
        }
    }
}

}  // namespace
}  // namespace hostcli

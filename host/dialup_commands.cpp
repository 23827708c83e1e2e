// The dial-up commands: dial, hangup (in exec or on their own) and modems.
#include <ostream>
#include <utility>

#include "config/settings.h"
#include "host/dialup.h"
#include "host/runner.h"
#include "host/driver_host.h"
#include "host/settings_file.h"
#include "host/tag_notation.h"
#include "host/value_literal.h"
#include "host/value_output.h"
#include "platform/clock.h"
#include "platform/file_content.h"
#include "platform/interrupt.h"
#include "platform/machine_settings.h"
#include "platform/telephony.h"
#include "platform/text.h"
#include "runtime/layer_tags.h"

namespace hostcli {

namespace {

// The seconds a dial waits for its result by default: the modem's own bound
// for the answer to its dial command is 60 s.
constexpr uint32_t kDialWaitSec = 75;
constexpr uint32_t kDialTurnMs = 50;

// A tag of the modem layer by its numbers (the name IO.TAPI.PhoneNumber is the
// configuration parameter's; the numbers reach the running layer).
TagSpec ModemTag(uint16_t item, const char* name) {
    TagSpec tag;
    tag.kind = TagSpec::Kind::Numeric;
    tag.n[0] = -1;
    tag.n[1] = 0;
    tag.n[2] = static_cast<int16_t>(layer_tags::kModemGroup);
    tag.n[3] = static_cast<int16_t>(item);
    tag.text = name;
    return tag;
}

// The PreparedReads of a dial, given back when it ends.
struct PreparedModemReads {
    DriverHost::PreparedRead connected, connecting, status, layer;
    ~PreparedModemReads() {
        DriverHost::ReleasePrepared(&connected);
        DriverHost::ReleasePrepared(&connecting);
        DriverHost::ReleasePrepared(&status);
        DriverHost::ReleasePrepared(&layer);
    }
};

// IO.PhysicalLayerStatus of a layer that reports its connection.
constexpr uint32_t kLayerConnected = 2;

// The log tap of a dial, closed on every way out.
class LogTap {
public:
    explicit LogTap(DriverHost& host) : m_host(host) { m_host.TapLog(true); }
    ~LogTap() { m_host.TapLog(false); }
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

private:
    DriverHost& m_host;
};

// The first element or scalar a single-tag read returned.
HVALUE ReadResult(const DriverHost::PreparedRead& prepared, const HValueRef& value) {
    return ShownValue(value.Get(), prepared.service == IO_SERVICE_READ_VALUE);
}

}  // namespace

bool Runner::ReadModemStatus(const DriverHost::PreparedRead& prepared, std::string* status) {
    HValueRef value;
    Outcome o = m_host.ReadPrepared(prepared, &value);
    const char* text = nullptr;
    if (o.Ok() && hvGetStr(ReadResult(prepared, value), &text) && text) {
        *status = text;
        return true;
    }
    if (o.Ok()) o.error = "the modem status is not a text";
    // Only a modem layer answers the modem tags; other layers and none give a bare E_FAIL.
    if (o.error.empty() && o.reason.empty() && o.status.empty() && o.hr == E_FAIL)
        o.reason = "no modem answers (the driver needs IO.Type 'Modem' and must be ONLINE)";
    m_out << ErrorLine(prepared.tagSpec.text, o) << '\n';
    return false;
}

namespace {

// The arguments of dial: [NUMBER] [--wait SECONDS].
struct DialArgs {
    bool haveNumber = false;
    std::string number;
    uint32_t waitSec = kDialWaitSec;
};

DialArgs ParseDialArgs(const std::vector<std::string>& words) {
    const char* const usage = "usage: dial [NUMBER] [--wait SECONDS]";
    DialArgs a;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--wait") {
            if (i + 1 >= words.size() || !ParseUnsigned(words[i + 1], 86400, &a.waitSec) || a.waitSec == 0)
                throw UsageError("--wait needs a number of seconds, 1 to 86400");
            ++i;
        } else if (!a.haveNumber && !words[i].empty() && words[i][0] != '-') {
            a.number = words[i];
            a.haveNumber = true;
            // exec keeps the quotes of a quoted word: '555 0100'.
            if (a.number[0] == '\'') {
                size_t used = 0;
                std::string why;
                if (!UnquoteText(words[i], &a.number, &used, &why) || used != words[i].size()) throw UsageError(usage);
            }
        } else {
            throw UsageError(usage);
        }
    }
    std::string error;
    if (a.haveNumber && a.number.empty()) throw UsageError("the phone number is empty");
    if (a.haveNumber && !CheckCommandText(a.number, "the phone number", &error)) throw UsageError(error);
    return a;
}

}  // namespace

bool Runner::DoDial(const std::vector<std::string>& words) {
    const DialArgs args = ParseDialArgs(words);
    const bool haveNumber = args.haveNumber;
    const std::string& number = args.number;
    const uint32_t waitSec = args.waitSec;
    PreparedModemReads reads;
    const TagSpec statusTag = ModemTag(layer_tags::kModemStatus, "IO.TAPI.ModemStatus");
    TagSpec layerTag;
    layerTag.kind = TagSpec::Kind::Name;
    layerTag.name = layerTag.text = "IO.PhysicalLayerStatus";
    for (auto [tag, prepared] : {std::pair{statusTag, &reads.status},
                                 std::pair{ModemTag(layer_tags::kModemIsConnected, "IO.TAPI.IsModemConnected"), &reads.connected},
                                 std::pair{ModemTag(layer_tags::kModemIsConnecting, "IO.TAPI.IsModemConnecting"), &reads.connecting}}) {
        Outcome o = m_host.PrepareRead(tag, 0, prepared);
        if (!o.Ok()) {
            m_out << ErrorLine(tag.text, o) << '\n';
            return false;
        }
    }
    std::string status;
    if (!ReadModemStatus(reads.status, &status)) return false;
    DialWatch watch(status, !haveNumber);
    LogTap tap(m_host);
    if (haveNumber) {
        HValueRef text = HValueRef::Create();
        hvSetStr(text.Get(), number.c_str());
        Outcome o = m_host.WriteValue(ModemTag(layer_tags::kModemPhoneNumber, "IO.TAPI.PhoneNumber"), text.Get());
        if (!o.Ok()) {
            m_out << ErrorLine("IO.TAPI.PhoneNumber", o) << '\n';
            return false;
        }
    }
    HValueRef one = HValueRef::Create();
    hvSetI32(one.Get(), 1);
    Outcome o = m_host.WriteValue(ModemTag(layer_tags::kModemDial, "IO.TAPI.Dial"), one.Get());
    if (!o.Ok()) {
        m_out << ErrorLine("IO.TAPI.Dial", o) << '\n';
        return false;
    }
    // The layer thread dials on its next turn; its result arrives as status changes.
    const uint64_t deadline = platform::CurrentClock().NowMs() + uint64_t{waitSec} * 1000;
    for (;;) {
        for (const std::string& line : m_host.TakeTappedLog()) watch.OnLogLine(line);
        uint32_t connected = 0;
        uint32_t state = 0;
        for (auto [prepared, field] : {std::pair{&reads.connected, &connected}, std::pair{&reads.connecting, &state}}) {
            HValueRef value;
            o = m_host.ReadPrepared(*prepared, &value);
            if (o.Ok() && !hvGetU32(ReadResult(*prepared, value), field)) o.error = "the value is not a number";
            if (!o.Ok()) {
                m_out << ErrorLine(prepared->tagSpec.text, o) << '\n';
                return false;
            }
        }
        if (!ReadModemStatus(reads.status, &status)) return false;
        DialWatch::Result result = watch.OnReading(connected != 0, state, status);
        if (result == DialWatch::Result::Connected) {
            // The driver takes the call up on its layer's next turn; requests wait for that.
            o = m_host.PrepareRead(layerTag, 0, &reads.layer);
            if (!o.Ok()) {
                m_out << ErrorLine(layerTag.text, o) << '\n';
                return false;
            }
            for (;;) {
                HValueRef value;
                uint32_t layerStatus = 0;
                o = m_host.ReadPrepared(reads.layer, &value);
                if (o.Ok() && !hvGetU32(ReadResult(reads.layer, value), &layerStatus)) o.error = "the value is not a number";
                if (!o.Ok()) {
                    m_out << ErrorLine(layerTag.text, o) << '\n';
                    return false;
                }
                if (layerStatus == kLayerConnected) {
                    m_out << status << '\n';
                    return true;
                }
                if (platform::CurrentClock().NowMs() >= deadline) {
                    m_out << "ERROR dial: the modem connected, but the driver did not take the call up within " << waitSec
                          << " s (IO.PhysicalLayerStatus " << layerStatus << ")\n";
                    return false;
                }
                if (platform::InterruptEvent().Wait(kDialTurnMs)) return false;
            }
        }
        if (result == DialWatch::Result::Failed) {
            m_out << "ERROR dial: " << watch.Reason();
            if (status != watch.Reason()) m_out << " (modem status: " << status << ")";
            m_out << '\n';
            return false;
        }
        if (platform::CurrentClock().NowMs() >= deadline) {
            m_out << "ERROR dial: no result within " << waitSec << " s (modem status: " << status << ")\n";
            return false;
        }
        if (platform::InterruptEvent().Wait(kDialTurnMs)) return false;  // Ctrl-C: the caller ends the session
    }
}

bool Runner::DoHangup(const std::vector<std::string>& words) {
    if (words.size() != 1) throw UsageError("hangup takes no arguments");
    DriverHost::PreparedRead prepared;
    Outcome o = m_host.PrepareRead(ModemTag(layer_tags::kModemStatus, "IO.TAPI.ModemStatus"), 0, &prepared);
    if (!o.Ok()) {
        m_out << ErrorLine("IO.TAPI.ModemStatus", o) << '\n';
        return false;
    }
    // The status read first tells a missing modem layer from a refused hang-up.
    std::string status;
    bool ok = ReadModemStatus(prepared, &status);
    if (ok) {
        HValueRef one = HValueRef::Create();
        hvSetI32(one.Get(), 1);
        o = m_host.WriteValue(ModemTag(layer_tags::kModemHangUp, "IO.TAPI.HangUp"), one.Get());
        if (!o.Ok()) m_out << ErrorLine("IO.TAPI.HangUp", o) << '\n';
        ok = o.Ok() && ReadModemStatus(prepared, &status);
    }
    DriverHost::ReleasePrepared(&prepared);
    if (ok) m_out << status << '\n';
    return ok;
}

int Runner::Dialup(const std::string& command, const std::vector<std::string>& args) {
    std::vector<std::string> words = {command};
    words.insert(words.end(), args.begin(), args.end());
    // The command line is checked before anything is loaded.
    RefuseUnknownRequestOptions(words);
    if (command == "hangup" && !args.empty()) throw UsageError("hangup takes no arguments");
    if (command == "dial") ParseDialArgs(words);
    if (int status = OpenHost(); status != kExitOk) return status;
    // What the driver would only find out at its start is said before it.
    int at = FindEntry(m_host.Parameters(), "IO.Type");
    const char* type = nullptr;
    if (at < 0 || !hvGetStr(m_host.Parameters()[at].value.Get(), &type) || type == nullptr ||
        ParseInterfaceType(type, InterfaceSpelling::WordOrLetter) != InterfaceType::Modem) {
        Fail(command + " needs IO.Type 'Modem'" + (type ? std::string(" (it is '") + type + "')" : std::string()) +
             "; point the driver at a modem with: halvorn --settings " + m_options.settings +
             " config target modem://ID/NUMBER");
        return Finish(kExitFailed);
    }
    uint32_t modemId = 0;
    at = FindEntry(m_host.Parameters(), "IO.TAPI.ModemID");
    if (at >= 0 && !hvGetU32(m_host.Parameters()[at].value.Get(), &modemId)) modemId = 0;
    const std::vector<platform::LineDeviceEntry> modems = platform::ReadLineDevices();
    std::string problem = ModemLookupProblem(modemId, modems, platform::MachineSettingsPath());
    if (!problem.empty()) {
        Fail("cannot " + command + ": " + problem);
        return Finish(kExitFailed);
    }
    Outcome o = m_host.Start();
    if (!o.Ok()) {
        m_out << ErrorLine("start", o) << '\n';
        // A line that does not open is mostly a device that is missing or in use.
        for (const platform::LineDeviceEntry& m : modems) {
            if (modemId != 0 && m.permanentLineId != modemId) continue;
            m_err << "halvorn: note: modem " << m.permanentLineId << " is the device '" << m.device << "' (Device= in "
                  << platform::MachineSettingsPath() << "); is it there and not in use?\n";
            break;
        }
        return Finish(kExitFailed);
    }
    return RequestAndFinish(words);
}

int Runner::Modems(const std::vector<std::string>& args) {
    RefuseUnknownOptions(args, 0, "modems", {"--json"});
    bool json = false;
    for (const std::string& a : args) {
        if (a == "--json") json = true;
        else throw UsageError("usage: modems [--json]");
    }
    const std::string path = platform::MachineSettingsPath();
    std::vector<platform::LineDeviceEntry> modems = platform::ReadLineDevices();
    const std::string problem = platform::MachineSettingsProblem();
    if (!problem.empty()) {
        m_err << "halvorn: " << problem << '\n';
        return kExitFailed;
    }
    if (modems.empty()) {
        m_err << "halvorn: no modems are configured in " << path
              << (platform::FileExists(path) ? "" : " (the file does not exist)") << "; add a section [" << platform::kModemsKey
              << "\\ID] with the modem's Device= (see 'halvorn modems --help')\n";
        return kExitOk;
    }
    m_out << ModemListText(modems, json);
    return kExitOk;
}

}  // namespace hostcli

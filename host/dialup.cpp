#include "host/dialup.h"

#include <algorithm>
#include <cstdio>

#include "config/config_data.h"
#include "config/settings.h"
#include "host/value_output.h"
#include "runtime/globals.h"

namespace hostcli {
namespace {

// Gives -1 for a character that is no hexadecimal digit, which keeps it apart from the digit 0.
// DecodeUrlText uses the same -1 for an escape cut off by the end of the text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The parameter is unsigned on purpose: as a signed char, a UTF-8 byte from 0x80 up would be
// negative, count as below 0x20 and be refused.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string ControlMessage(const char* what, unsigned char c) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", c);
    return std::string(what) + " holds the control character " + code + " (the modem would take it as part of its command)";
}

// The keys of typed settings S, changed by change, as the store writes them:
// the current parameters are loaded into a configuration store, read as S,
// changed and written back, so every value has the schema's type.
template <class S, class Change>
std::vector<SettingsEntry> TypedParameters(const std::vector<SettingsEntry>& current, Change change) {
    RefPtr<CIOGlobals> globals = RefPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr));
    HValueRef value = BuildSettingsValue(current);
    std::vector<SettingsEntry> out;
    // An empty list is the only sign that the store could not be set up.
    if (!globals || !value.Get()) return out;
    CConfigData config(globals.Get(), value.Get());
    S settings = S::Read(config);
    change(settings);
    settings.Write(config);
    // Reads each key back from the store instead of from settings, which gives the value in its
    // stored type; a key the store holds no value for is left out.
    S::Fields(settings, [&](const char* key, const auto&) {
        HValueRef stored = HValueRef::Adopt(config.GetValue(key));
        if (stored.Get()) out.push_back({key, std::move(stored)});
    });
    return out;
}

}  // namespace

bool DecodeUrlText(std::string_view text, const char* what, std::string* out, std::string* error) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // "%2F" gives 2 and 15, so 2 * 16 + 15 = 47, a slash. In "%4" at the end of the text
            // the second digit is missing, low stays -1 and the text is refused.
            int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                *error = "bad escape '" + std::string(text.substr(i, 3)) + "' in " + what +
                         " (write %XX with two hexadecimal digits, e.g. %20 for a blank)";
                return false;
            }
            c = static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        }
        decoded += c;
    }
    // Checked after decoding, because "%0D" is three printable characters until then. *out is
    // assigned only past this check, so refused text leaves the caller's string as it was.
    if (!CheckCommandText(decoded, what, error)) return false;
    *out = std::move(decoded);
    return true;
}

bool CheckCommandText(std::string_view text, const char* what, std::string* error) {
    for (char c : text) {
        if (IsControl(static_cast<unsigned char>(c))) {
            *error = ControlMessage(what, static_cast<unsigned char>(c));
            return false;
        }
    }
    return true;
}

std::vector<SettingsEntry> ModemTargetParameters(const std::vector<SettingsEntry>& current, uint32_t modemId,
                                                 const std::string& phoneNumber) {
    return TypedParameters<ModemSettings>(current, [&](ModemSettings& s) {
        s.modemId = modemId;
        s.phoneNumber = phoneNumber;
    });
}

std::vector<SettingsEntry> RasTargetParameters(const std::vector<SettingsEntry>& current,
                                               const std::string& atCommand) {
    return TypedParameters<RasSettings>(current, [&](RasSettings& s) {
        s.atCommand = atCommand;
        if (s.commandTimeoutSec == 0) s.commandTimeoutSec = kDefaultRasTimeoutSec;
    });
}

std::string ModemListText(const std::vector<platform::LineDeviceEntry>& modems, bool json) {
    std::string out;
    if (json) {
        for (const platform::LineDeviceEntry& m : modems) {
            Json line;
            line["id"] = m.permanentLineId;
            line["name"] = m.name.empty() ? Json(nullptr) : Json(m.name);
            line["device"] = m.device;
            line["media"] = m.dataModem ? "data" : "voice";
            out += JsonText(line) + "\n";
        }
        return out;
    }
    struct Row {
        std::string id, name, device, media;
    };
    std::vector<Row> rows = {{"ID", "NAME", "DEVICE", "MEDIA"}};
    for (const platform::LineDeviceEntry& m : modems)
        rows.push_back({std::to_string(m.permanentLineId), m.name.empty() ? "No Name" : m.name,
                        m.device.empty() ? "-" : m.device, m.dataModem ? "data" : "voice"});
    size_t w[3] = {0, 0, 0};
    for (const Row& r : rows) {
        w[0] = std::max(w[0], r.id.size());
        w[1] = std::max(w[1], r.name.size());
        w[2] = std::max(w[2], r.device.size());
    }
    auto pad = [](const std::string& s, size_t width) { return s + std::string(width - s.size() + 2, ' '); };
    for (const Row& r : rows) out += pad(r.id, w[0]) + pad(r.name, w[1]) + pad(r.device, w[2]) + r.media + "\n";
    return out;
}

std::string ModemLookupProblem(uint32_t modemId, const std::vector<platform::LineDeviceEntry>& modems,
                               const std::string& path) {
    if (modems.empty())
        return "no modems are configured in " + path + " (add a section as 'halvorn modems --help' shows)";
    // ID 0 takes the first modem, and the list is known not to be empty here.
    if (modemId == 0) return "";
    for (const platform::LineDeviceEntry& m : modems)
        if (m.permanentLineId == modemId) return "";
    std::string ids;
    for (const platform::LineDeviceEntry& m : modems) ids += (ids.empty() ? "" : ", ") + std::to_string(m.permanentLineId);
    return "no modem has the ID " + std::to_string(modemId) + " in " + path + " (its modems: " + ids +
           "; 0 takes the first)";
}

bool IsModemErrorStatus(std::string_view status) {
    return status.substr(0, 6) == "Error:" || status == "Modem error at dial!" ||
           status == "Modem error at initialization!";
}

void DialWatch::NoteStatus(const std::string& status) {
    if (IsModemErrorStatus(status)) {
        // Keeps the first error, as later ones may only follow from it.
        if (m_error.empty()) m_error = status;
        m_started = true;
    } else if (status == "Connecting..." || status == "Ringing...") {
        m_started = true;
    } else if (status == "Connected!") {
        m_started = true;
        m_wasConnected = true;
    }
}

void DialWatch::OnLogLine(const std::string& line) {
    size_t tab = line.find('\t');
    std::string_view text = tab == std::string::npos ? std::string_view(line) : std::string_view(line).substr(tab + 1);
    constexpr std::string_view kStatus = "ModemStatus: '";
    constexpr std::string_view kMakeCall = "MakeCall:  ";
    size_t at = text.find(kStatus);
    if (at != std::string_view::npos) {
        std::string_view rest = text.substr(at + kStatus.size());
        // Searches from the end, so a quote inside the status text stays part of it. Without a
        // closing quote the rest of the line is taken.
        size_t quote = rest.rfind('\'');
        // From now on OnReading may trust the status tag even when its text equals the one seen
        // before the dial.
        m_fresh = true;
        NoteStatus(std::string(rest.substr(0, quote)));
        return;
    }
    at = text.find(kMakeCall);
    if (at == std::string_view::npos) return;
    std::string_view what = text.substr(at + kMakeCall.size());
    // A call in course (the driver's own dial, or a connection) is followed
    // unless another number was asked for.
    if (what.rfind("connection in course", 0) == 0) {
        if (m_followPresent) {
            m_started = true;
        } else if (m_refusal.empty()) {
            m_refusal = "a call is already in course, the number was not dialled (hang up first)";
        }
        return;
    }
    if (m_refusal.empty()) m_refusal = std::string(text.substr(at));
}

DialWatch::Result DialWatch::OnReading(bool connected, uint32_t connectionState, const std::string& status) {
    // Comes before the connected test: after a refusal, a connection shown by the tags belongs to
    // another call.
    if (!m_refusal.empty()) {
        m_reason = m_refusal;
        return Result::Failed;
    }
    // A new number counts as connected only through this call's own status changes.
    if (connected && (m_followPresent || m_fresh)) return Result::Connected;
    if (connected) return Result::Pending;
    // If the tag showed "Error: busy!" before the dial and still does, it is ignored until the log
    // reports a change.
    if (m_fresh || status != m_before) NoteStatus(status);
    if (connectionState == 1) m_started = true;
    // The status text can still show movement while the connection state is already 0, so both
    // must be at rest before the call counts as ended.
    bool moving = status == "Connecting..." || status == "Ringing..." || status == "Disconnecting...";
    if (!m_started || connectionState != 0 || moving) return Result::Pending;
    // Without an error, the first 10 ended readings stay Pending and the eleventh fails. A known
    // error skips the wait, since the reason is already there.
    if (m_error.empty() && ++m_endedTurns <= kReasonTurns) return Result::Pending;
    if (!m_error.empty()) m_reason = m_error;
    else if (m_wasConnected) m_reason = "the call was connected and ended again";
    else m_reason = "the call was not connected";
    return Result::Failed;
}

}  // namespace hostcli

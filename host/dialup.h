// Dial-up pieces of the halvorn command: the text of the modem:// and ras://
// targets, their parameters (written through the typed settings), the modem
// list of the machine settings, and following a dial to its result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/settings_file.h"
#include "platform/telephony.h"

namespace hostcli {

// Decodes the %XX escapes of a URL part into *out. Refuses a '%' that two
// hexadecimal digits do not follow and, after decoding, control characters:
// a CR or LF would end the modem's command line early and start another.
// what names the part in the message ("the phone number").
bool DecodeUrlText(std::string_view text, const char* what, std::string* out, std::string* error);

// Refuses control characters in text given as it is (a dial command's number).
bool CheckCommandText(std::string_view text, const char* what, std::string* error);

// The modem keys (ModemSettings) of a modem target: the others keep their
// value in current, the modem and the number are replaced.
std::vector<SettingsEntry> ModemTargetParameters(const std::vector<SettingsEntry>& current, uint32_t modemId,
                                                 const std::string& phoneNumber);
// The RAS keys (RasSettings) of a RAS target: the AT command, and a command
// time-out of 10 s when none (0) is set, since 0 fails every exchange at once.
std::vector<SettingsEntry> RasTargetParameters(const std::vector<SettingsEntry>& current,
                                               const std::string& atCommand);
inline constexpr uint32_t kDefaultRasTimeoutSec = 10;

// The modem list: a header line and one aligned line per modem (ID, name,
// device, media), or with json one JSON object a line.
std::string ModemListText(const std::vector<platform::LineDeviceEntry>& modems, bool json);
// What is wrong when a modem target's ID finds no modem among modems (ID 0:
// none at all); empty when the driver will find one. path names the file.
std::string ModemLookupProblem(uint32_t modemId, const std::vector<platform::LineDeviceEntry>& modems,
                               const std::string& path);

// Follows one dial of the modem layer to its result, from the lines the
// driver logs (its modem status changes and its refusals to dial) and, each
// turn, the modem tags. A status the tag already showed before the dial counts
// only once the layer logged a change, so an earlier call's error is not taken
// for this call's.
class DialWatch {
public:
    enum class Result { Pending, Connected, Failed };
    // The layer stores a status before it logs it: a call seen ended without
    // an error is given this many more turns for the log to tell why.
    static constexpr int kReasonTurns = 10;

    // followPresentCall: a call already in course is the one to report (a dial
    // without a number of its own); otherwise the layer's refusal to dial ends it.
    DialWatch(std::string statusBefore, bool followPresentCall)
        : m_before(std::move(statusBefore)), m_followPresent(followPresentCall) {}

    // A line the driver logged, "CATEGORY\tTEXT".
    void OnLogLine(const std::string& line);
    // One turn's IO.TAPI.IsModemConnected, IO.TAPI.IsModemConnecting and IO.TAPI.ModemStatus.
    Result OnReading(bool connected, uint32_t connectionState, const std::string& status);
    // Why the dial failed: the modem's error status, or the layer's refusal to dial.
    const std::string& Reason() const { return m_reason; }

private:
    void NoteStatus(const std::string& status);

    std::string m_before;
    bool m_followPresent;
    bool m_fresh = false;      // the layer logged a status change since the dial was asked for
    bool m_started = false;    // the call was seen dialling (or failing)
    bool m_wasConnected = false;
    int m_endedTurns = 0;      // readings that saw the call ended without an error
    std::string m_error;       // the first error status of this call
    std::string m_refusal;     // the layer would not dial
    std::string m_reason;
};

// Whether a modem status text reports a failure ("Error: busy!", "Modem error at dial!").
bool IsModemErrorStatus(std::string_view status);

}  // namespace hostcli

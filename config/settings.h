// Typed settings, read from and written to a configuration store through the
// settings schema (config/settings_schema.h): each struct names its keys once
// (Fields), and Read / Write / Check follow the schema's row of each key for
// its type, its fallback and its range.
//  - Read(config): a missing or unreadable key gives the driver's fallback;
//    Read(config, SettingsReader::Page) gives the page's load default instead.
//  - Write(config): every field, stored as the schema's type.
//  - Check(config, &message): false when a stored value lies outside its
//    key's range (the message names key, value and range); such a value is
//    refused, never cut to fit.
// The structs are plain values; the store's own lock covers each read and write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_data.h"
#include "config/settings_schema.h"

enum class SettingsReader { Driver, Page };

// The physical interface IO.Type names.
enum class InterfaceType { None, Serial, Modem, Ethernet, RAS, Unknown };

// How a reader takes IO.Type, ignoring letter case: the layer factory accepts
// the whole word or its first letter alone ("s" is Serial); the framing and
// the pages accept the whole word only.
enum class InterfaceSpelling { WordOrLetter, Word };

// The interface an IO.Type text names, Unknown for any other text.
InterfaceType ParseInterfaceType(std::string_view text, InterfaceSpelling spelling);

namespace settings_detail {

void ReadField(const CConfigData& config, const char* key, SettingsReader reader, uint32_t& field);
void ReadField(const CConfigData& config, const char* key, SettingsReader reader, bool& field);
void ReadField(const CConfigData& config, const char* key, SettingsReader reader, std::string& field);
void WriteField(CConfigData& config, const char* key, uint32_t field);
void WriteField(CConfigData& config, const char* key, bool field);
void WriteField(CConfigData& config, const char* key, const std::string& field);
bool CheckField(const CConfigData& config, const char* key, std::string* message);

// Read / Write / Check for a struct S with a static Fields(self, visit).
template <class S>
struct Typed {
    static S Read(const CConfigData& config, SettingsReader reader = SettingsReader::Driver) {
        S s{};
        S::Fields(s, [&](const char* key, auto& field) { ReadField(config, key, reader, field); });
        return s;
    }
    void Write(CConfigData& config) const {
        S::Fields(static_cast<const S&>(*this), [&](const char* key, const auto& field) { WriteField(config, key, field); });
    }
    static bool Check(const CConfigData& config, std::string* message) {
        bool ok = true;
        S s{};
        S::Fields(s, [&](const char* key, auto&) { ok = ok && CheckField(config, key, message); });
        return ok;
    }
};

}  // namespace settings_detail

// The Setup page's keys: interface type, connection management and log.
struct SetupSettings : settings_detail::Typed<SetupSettings> {
    std::string type;  // IO.Type: "Serial", "Modem", "Ethernet", "RAS", "None" (see ParseInterfaceType)
    uint32_t timeoutMs = 0;
    bool startOffline = false;
    uint32_t connectionMode = 0;  // 0 automatic, any other value manual
    bool recoverEnable = false;
    uint32_t recoverPeriodSec = 0;
    bool giveUpEnable = false;
    uint32_t giveUpTries = 0;
    bool inactivityEnable = false;
    uint32_t inactivityPeriodSec = 0;
    bool logEnable = false;
    std::string logFilename;
    uint32_t logMaxSizeMB = 0;  // 0: no size bound
    bool debug = false;

    template <class Self, class Visit>
    static void Fields(Self& s, Visit&& v) {
        v("IO.Type", s.type);
        v("IO.TimeoutMs", s.timeoutMs);
        v("IO.StartOffline", s.startOffline);
        v("IO.ConnectionMode", s.connectionMode);
        v("IO.RecoverEnable", s.recoverEnable);
        v("IO.RecoverPeriodSec", s.recoverPeriodSec);
        v("IO.GiveUpEnable", s.giveUpEnable);
        v("IO.GiveUpTries", s.giveUpTries);
        v("IO.InactivityEnable", s.inactivityEnable);
        v("IO.InactivityPeriodSec", s.inactivityPeriodSec);
        v("IO.Log.Enable", s.logEnable);
        v("IO.Log.Filename", s.logFilename);
        v("IO.Log.MaxSizeMB", s.logMaxSizeMB);
        v("IO.Debug", s.debug);
    }
};

// The serial port. The codes are those of the system's line settings.
struct SerialSettings : settings_detail::Typed<SerialSettings> {
    uint32_t port = 0;      // 1 = COM1
    uint32_t baudrate = 0;
    uint32_t dataBits = 0;  // 7 or 8
    uint32_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
    uint32_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint32_t rts = 0;       // 0 off, 1 on, 2 toggle
    uint32_t dtr = 0;       // 0 off, 1 on
    uint32_t delayBeforeMs = 0;
    uint32_t delayAfterMs = 0;
    uint32_t ctsTimeoutMs = 0;
    bool waitCts = false;
    uint32_t interbyteDelayUs = 0;
    uint32_t interframeDelayMs = 0;
    bool supressEcho = false;

    template <class Self, class Visit>
    static void Fields(Self& s, Visit&& v) {
        v("IO.Serial.Port", s.port);
        v("IO.Serial.Baudrate", s.baudrate);
        v("IO.Serial.DataBits", s.dataBits);
        v("IO.Serial.StopBits", s.stopBits);
        v("IO.Serial.Parity", s.parity);
        v("IO.Serial.RTS", s.rts);
        v("IO.Serial.DTR", s.dtr);
        v("IO.Serial.DelayBeforeMs", s.delayBeforeMs);
        v("IO.Serial.DelayAfterMs", s.delayAfterMs);
        v("IO.Serial.CTSTimeoutMs", s.ctsTimeoutMs);
        v("IO.Serial.WaitCTS", s.waitCts);
        v("IO.Serial.InterbyteDelayUs", s.interbyteDelayUs);
        v("IO.Serial.InterframeDelayMs", s.interframeDelayMs);
        v("IO.Serial.SupressEcho", s.supressEcho);
    }
};

// The modem's own keys; its data stream also uses the serial delays and echo
// suppression (SerialSettings).
struct ModemSettings : settings_detail::Typed<ModemSettings> {
    uint32_t modemId = 0;  // 0 = the first usable modem
    bool acceptIncoming = false;
    std::string phoneNumber;

    template <class Self, class Visit>
    static void Fields(Self& s, Visit&& v) {
        v("IO.TAPI.ModemID", s.modemId);
        v("IO.TAPI.AcceptIncoming", s.acceptIncoming);
        v("IO.TAPI.PhoneNumber", s.phoneNumber);
    }
};

// The RAS device's keys; its socket uses EthernetSettings.
struct RasSettings : settings_detail::Typed<RasSettings> {
    std::string atCommand;
    uint32_t commandTimeoutSec = 0;

    template <class Self, class Visit>
    static void Fields(Self& s, Visit&& v) {
        v("IO.RAS.ATCommand", s.atCommand);
        v("IO.RAS.CommandTimeoutSec", s.commandTimeoutSec);
    }
};

struct EthernetSettings : settings_detail::Typed<EthernetSettings> {
    std::string mainIP;
    uint32_t mainPort = 0;
    bool mainLocalPortEnable = false;
    uint32_t mainLocalPort = 0;
    bool backupEnable = false;
    std::string backupIP;
    uint32_t backupPort = 0;
    bool backupLocalPortEnable = false;
    uint32_t backupLocalPort = 0;
    bool pingEnable = false;
    uint32_t pingTimeoutMs = 0;
    uint32_t pingTries = 0;
    std::string transport;  // "UDP" (any letter case) or TCP
    bool acceptConnection = false;
    uint32_t listenPort = 0;
    std::string listenIP;
    bool shareListenPort = false;
    bool supressEcho = false;
    bool useIPv6 = false;
    bool udpBroadcastMode = false;

    // The transport is UDP when IO.Ethernet.Transport says "UDP" in any letter case, otherwise TCP.
    bool IsUdp() const;

    template <class Self, class Visit>
    static void Fields(Self& s, Visit&& v) {
        v("IO.Ethernet.MainIP", s.mainIP);
        v("IO.Ethernet.MainPort", s.mainPort);
        v("IO.Ethernet.MainLocalPortEnable", s.mainLocalPortEnable);
        v("IO.Ethernet.MainLocalPort", s.mainLocalPort);
        v("IO.Ethernet.BackupEnable", s.backupEnable);
        v("IO.Ethernet.BackupIP", s.backupIP);
        v("IO.Ethernet.BackupPort", s.backupPort);
        v("IO.Ethernet.BackupLocalPortEnable", s.backupLocalPortEnable);
        v("IO.Ethernet.BackupLocalPort", s.backupLocalPort);
        v("IO.Ethernet.PingEnable", s.pingEnable);
        v("IO.Ethernet.PingTimeoutMs", s.pingTimeoutMs);
        v("IO.Ethernet.PingTries", s.pingTries);
        v("IO.Ethernet.Transport", s.transport);
        v("IO.Ethernet.AcceptConnection", s.acceptConnection);
        v("IO.Ethernet.ListenPort", s.listenPort);
        v("IO.Ethernet.ListenIP", s.listenIP);
        v("IO.Ethernet.ShareListenPort", s.shareListenPort);
        v("IO.Ethernet.SupressEcho", s.supressEcho);
        v("IO.Ethernet.UseIPv6", s.useIPv6);
        v("IO.Ethernet.UDP.BroadcastMode", s.udpBroadcastMode);
    }
};

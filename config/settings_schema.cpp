// The settings schema (see settings_schema.h).
#include "config/settings_schema.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/text.h"
#include "resources/string_ids.h"
#include "resources/strings.h"

namespace {

using enum SettingType;
using enum SettingPage;

constexpr auto& N = SettingNumber;
constexpr auto& T = SettingText;
constexpr SettingValue kFalse = N(0);
constexpr SettingValue kTrue = N(1);
constexpr SettingValue kEmpty = T("");
constexpr auto& Range = SettingRangeOf;

// Ports the driver keeps in 16 bits.
constexpr SettingRange kPort = Range(0, 0xFFFF);
// COM port numbers: COM1 is 1, and there is no COM0.
constexpr SettingRange kComPort = Range(1, 0xFFFF);
// IO.TimeoutMs: a request ends within a minute (CPhysicalLayer::kMaxTimeoutMs).
constexpr SettingRange kTimeout = Range(0, 60000);

constexpr SettingChoice kTypeChoices[] = {
    {0, "None", "no interface: the driver stays OFFLINE"},
    {0, "Serial", "serial port"},
    {0, "Modem", "dial-up modem"},
    {0, "Ethernet", "Ethernet (TCP/IP or UDP/IP)"},
    {0, "RAS", "device reached through a TCP socket and dialled with an AT command"},
};
constexpr SettingChoice kConnectionModeChoices[] = {
    {0, "automatic", "automatic: the driver manages the connection"},
    {1, "manual", "manual: the application manages the connection"},
};
constexpr SettingChoice kDataBitsChoices[] = {
    {7, nullptr, "7 data bits"},
    {8, nullptr, "8 data bits"},
};
constexpr SettingChoice kStopBitsChoices[] = {
    {0, nullptr, "1 stop bit"},
    {1, nullptr, "1.5 stop bits"},
    {2, nullptr, "2 stop bits"},
};
constexpr SettingChoice kParityChoices[] = {
    {0, "None", "none"}, {1, "Odd", "odd"}, {2, "Even", "even"}, {3, "Mark", "mark"}, {4, "Space", "space"},
};
constexpr SettingChoice kRtsChoices[] = {
    {0, "OFF", "OFF: always off"},
    {1, "ON", "ON: always on"},
    {2, "Toggle", "Toggle: on while transmitting"},
};
constexpr SettingChoice kDtrChoices[] = {
    {0, "OFF", "OFF"},
    {1, "ON", "ON"},
};
// In the order of the framework's parameter tags; keys without a tag sit
// beside their neighbours.
constexpr SettingRow kRows[] = {
    // General keys.
    {.name = "IO.Type", .type = Text, .fallback = T("None"),
     .helpId = IDS_HELP_TYPE, .choices = kTypeChoices, .page = Setup, .parameterTag = true},
    {.name = "IO.TimeoutMs", .type = U32, .initial = N(2000), .fallback = N(1000),
     .pageDefault = N(0), .helpId = IDS_HELP_TIMEOUT_MS, .range = kTimeout, .page = Setup, .parameterTag = true},
    {.name = "IO.StartOffline", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_START_OFFLINE,
     .page = Setup, .parameterTag = true},
    {.name = "IO.ConnectionMode", .type = U32, .fallback = N(0), .helpId = IDS_HELP_CONNECTION_MODE,
     .choices = kConnectionModeChoices, .page = Setup, .parameterTag = true},
    {.name = "IO.RecoverEnable", .type = Bool, .initial = kTrue, .fallback = kFalse,
     .helpId = IDS_HELP_RECOVER_ENABLE, .page = Setup, .parameterTag = true},
    {.name = "IO.RecoverPeriodSec", .type = U32, .initial = N(20), .fallback = N(30), .pageDefault = N(60),
     .helpId = IDS_HELP_RECOVER_PERIOD, .page = Setup, .parameterTag = true},
    {.name = "IO.GiveUpEnable", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_GIVEUP_ENABLE,
     .page = Setup, .parameterTag = true},
    {.name = "IO.GiveUpTries", .type = U32, .fallback = N(3), .pageDefault = N(1), .helpId = IDS_HELP_GIVEUP_TRIES,
     .page = Setup, .parameterTag = true},
    {.name = "IO.InactivityEnable", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_INACTIVITY_ENABLE,
     .page = Setup, .parameterTag = true},
    {.name = "IO.InactivityPeriodSec", .type = U32, .fallback = N(10), .pageDefault = N(0),
     .helpId = IDS_HELP_INACTIVITY_PERIOD, .page = Setup, .parameterTag = true},
    {.name = "IO.Log.Enable", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_LOG_ENABLE, .page = Setup,
     .parameterTag = true},
    {.name = "IO.Log.Filename", .type = Text, .fallback = kEmpty,
     .helpId = IDS_HELP_LOG_FILENAME, .page = Setup, .parameterTag = true},
    {.name = "IO.Log.MaxSizeMB", .type = U32, .fallback = N(0), .helpId = IDS_HELP_LOG_MAX_SIZE,
     .range = Range(0, 4096)},
    {.name = "IO.Debug", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_DEBUG, .page = Setup},

    // Serial port (the modem layer reads the delays and the echo suppression too).
    {.name = "IO.Serial.Port", .type = U32, .initial = N(1), .fallback = N(1), .pageDefault = N(0),
     .helpId = IDS_HELP_SERIAL_PORT, .range = kComPort, .page = Serial, .parameterTag = true},
    {.name = "IO.Serial.Baudrate", .type = U32, .initial = N(9600), .fallback = N(9600),
     .pageDefault = N(0), .helpId = IDS_HELP_SERIAL_BAUDRATE, .page = Serial, .parameterTag = true},
    {.name = "IO.Serial.DataBits", .type = U32, .initial = N(8), .fallback = N(8),
     .pageDefault = N(0), .helpId = IDS_HELP_SERIAL_DATABITS, .range = Range(7, 8), .choices = kDataBitsChoices,
     .page = Serial, .parameterTag = true},
    {.name = "IO.Serial.StopBits", .type = U32, .initial = N(0), .fallback = N(0),
     .helpId = IDS_HELP_SERIAL_STOPBITS, .range = Range(0, 2), .choices = kStopBitsChoices, .page = Serial,
     .parameterTag = true},
    {.name = "IO.Serial.Parity", .type = U32, .initial = N(0), .fallback = N(0),
     .helpId = IDS_HELP_SERIAL_PARITY, .range = Range(0, 4), .choices = kParityChoices, .page = Serial,
     .parameterTag = true},
    // The parameter tags of RTS and DTR have always announced I32.
    {.name = "IO.Serial.RTS", .type = U32, .fallback = N(0), .helpId = IDS_HELP_SERIAL_RTS,
     .choices = kRtsChoices, .page = Serial, .parameterTag = true, .tagType = HV_I32},
    {.name = "IO.Serial.DTR", .type = U32, .fallback = N(0), .helpId = IDS_HELP_SERIAL_DTR,
     .choices = kDtrChoices, .page = Serial, .parameterTag = true, .tagType = HV_I32},
    {.name = "IO.Serial.DelayBeforeMs", .type = U32, .fallback = N(0), .helpId = IDS_HELP_SERIAL_DELAY_BEFORE,
     .page = Serial, .parameterTag = true},
    {.name = "IO.Serial.DelayAfterMs", .type = U32, .fallback = N(0), .helpId = IDS_HELP_SERIAL_DELAY_AFTER,
     .page = Serial, .parameterTag = true},
    {.name = "IO.Serial.CTSTimeoutMs", .type = U32, .fallback = N(0), .helpId = IDS_HELP_SERIAL_CTS_TIMEOUT,
     .page = Serial, .parameterTag = true},
    {.name = "IO.Serial.WaitCTS", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_SERIAL_WAIT_CTS,
     .page = Serial, .parameterTag = true},
    {.name = "IO.Serial.InterbyteDelayUs", .type = U32, .fallback = N(0), .helpId = IDS_HELP_SERIAL_INTERBYTE,
     .range = Range(0, 100000), .page = Serial, .parameterTag = true},
    {.name = "IO.Serial.InterframeDelayMs", .type = U32, .fallback = N(0), .helpId = IDS_HELP_SERIAL_INTERFRAME,
     .range = Range(0, 10000), .page = Serial, .parameterTag = true},
    {.name = "IO.Serial.SupressEcho", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_SERIAL_SUPRESS_ECHO,
     .page = Serial, .parameterTag = true},

    // Modem.
    {.name = "IO.TAPI.AcceptIncoming", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_TAPI_ACCEPT_INCOMING,
     .page = Modem, .parameterTag = true},
    {.name = "IO.TAPI.PhoneNumber", .type = Text, .fallback = kEmpty, .helpId = IDS_HELP_TAPI_PHONE_NUMBER,
     .page = Modem, .parameterTag = true},
    {.name = "IO.TAPI.ModemID", .type = U32, .fallback = N(0), .helpId = IDS_HELP_TAPI_MODEM_ID, .page = Modem,
     .parameterTag = true},

    // Ethernet (the RAS layer reads them too).
    {.name = "IO.Ethernet.MainIP", .type = Text, .fallback = kEmpty, .helpId = IDS_HELP_ETH_MAIN_IP,
     .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.MainPort", .type = U32, .fallback = N(0),
     .helpId = IDS_HELP_ETH_MAIN_PORT, .range = kPort, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.MainLocalPortEnable", .type = Bool, .fallback = kFalse,
     .helpId = IDS_HELP_ETH_MAIN_LOCAL_PORT_ENABLE, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.MainLocalPort", .type = U32, .fallback = N(0), .helpId = IDS_HELP_ETH_MAIN_LOCAL_PORT,
     .range = kPort, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.BackupEnable", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_ETH_BACKUP_ENABLE,
     .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.BackupIP", .type = Text, .fallback = kEmpty, .helpId = IDS_HELP_ETH_BACKUP_IP,
     .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.BackupPort", .type = U32, .fallback = N(0), .helpId = IDS_HELP_ETH_BACKUP_PORT,
     .range = kPort, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.BackupLocalPortEnable", .type = Bool, .fallback = kFalse,
     .helpId = IDS_HELP_ETH_BACKUP_LOCAL_PORT_ENABLE, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.BackupLocalPort", .type = U32, .fallback = N(0),
     .helpId = IDS_HELP_ETH_BACKUP_LOCAL_PORT, .range = kPort, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.PingEnable", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_ETH_PING_ENABLE,
     .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.PingTimeoutMs", .type = U32, .fallback = N(0), .pageDefault = N(4000),
     .helpId = IDS_HELP_ETH_PING_TIMEOUT, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.PingTries", .type = U32, .fallback = N(0), .pageDefault = N(1),
     .helpId = IDS_HELP_ETH_PING_TRIES, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.Transport", .type = Text, .fallback = T("TCP"),
     .helpId = IDS_HELP_ETH_TRANSPORT, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.AcceptConnection", .type = Bool, .fallback = kFalse,
     .helpId = IDS_HELP_ETH_ACCEPT_CONNECTION, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.ListenPort", .type = U32, .fallback = N(0), .helpId = IDS_HELP_ETH_LISTEN_PORT,
     .range = kPort, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.ListenIP", .type = Text, .fallback = kEmpty, .helpId = IDS_HELP_ETH_LISTEN_IP,
     .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.ShareListenPort", .type = Bool, .fallback = kFalse,
     .helpId = IDS_HELP_ETH_SHARE_LISTEN_PORT, .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.SupressEcho", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_ETH_SUPRESS_ECHO,
     .page = Ethernet, .parameterTag = true},
    {.name = "IO.Ethernet.UseIPv6", .type = Bool, .fallback = kFalse, .helpId = IDS_HELP_ETH_USE_IPV6,
     .page = Ethernet},
    {.name = "IO.Ethernet.UDP.BroadcastMode", .type = Bool, .fallback = kFalse,
     .helpId = IDS_HELP_ETH_UDP_BROADCAST},

    // RAS.
    {.name = "IO.RAS.ATCommand", .type = Text, .fallback = kEmpty, .helpId = IDS_HELP_RAS_AT_COMMAND, .page = Ras,
     .parameterTag = true},
    {.name = "IO.RAS.CommandTimeoutSec", .type = U32, .fallback = N(0), .helpId = IDS_HELP_RAS_COMMAND_TIMEOUT,
     .page = Ras, .parameterTag = true},
};

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The framework's rows with the driver's defaults and choices, then the driver's rows.
struct JoinedSchema {
    const DriverSettings* driver;
    std::vector<SettingRow> rows;
};

std::vector<SettingRow> Join(const DriverSettings& driver) {
    std::vector<SettingRow> rows(std::begin(kRows), std::end(kRows));
    for (SettingRow& row : rows) {
        for (const DriverSettingDefault& value : driver.defaults)
            if (platform::EqualsNoCase(value.name, row.name)) row.driverDefault = value.value;
        for (const DriverSettingChoices& choices : driver.choices)
            if (platform::EqualsNoCase(choices.name, row.name)) row.choices = choices.choices;
    }
    rows.insert(rows.end(), driver.rows.begin(), driver.rows.end());
    return rows;
}

std::atomic<const JoinedSchema*> g_joined{nullptr};

}  // namespace

void UseDriverSettings(const DriverSettings& driver) {
    static std::once_flag once;
    std::call_once(once, [&] {
        static const JoinedSchema joined{&driver, Join(driver)};
        g_joined.store(&joined, std::memory_order_release);
    });
}

const DriverSettings* JoinedDriverSettings() {
    const JoinedSchema* joined = g_joined.load(std::memory_order_acquire);
    return joined != nullptr ? joined->driver : nullptr;
}

std::span<const SettingRow> SettingRows() {
    const JoinedSchema* joined = g_joined.load(std::memory_order_acquire);
    if (joined == nullptr) return kRows;
    return joined->rows;
}

const SettingRow* FindSetting(std::string_view name) {
    for (const SettingRow& row : SettingRows()) {
        if (row.indexed) {
            if (platform::StartsWithNoCase(name, row.name) && AllDigits(name.substr(std::string_view(row.name).size())))
                return &row;
        } else if (platform::EqualsNoCase(name, row.name)) {
            return &row;
        }
    }
    return nullptr;
}

const SettingRow& SettingOf(std::string_view name) {
    const SettingRow* row = FindSetting(name);
    if (row == nullptr) {
        // A key named in the code but missing from the table is a programming error.
        std::fprintf(stderr, "settings schema: no row for %.*s\n", static_cast<int>(name.size()), name.data());
        std::abort();
    }
    return *row;
}

const char* SettingHelp(const SettingRow& row) {
    const char* text = row.helpId != 0 ? ResourceString(row.helpId) : nullptr;
    return text != nullptr ? text : "";
}

const char* SettingTypeName(SettingType type) {
    switch (type) {
    case Text: return "text";
    case U32: return "u32";
    case Bool: return "bool";
    }
    return "";
}

const char* SettingPageName(SettingPage page) {
    switch (page) {
    case None: return "";
    case Driver: {
        const DriverSettings* driver = JoinedDriverSettings();
        return driver != nullptr ? driver->name : "Driver";
    }
    case Setup: return "Setup";
    case Serial: return "Serial";
    case Ethernet: return "Ethernet";
    case Modem: return "Modem";
    case Ras: return "RAS";
    }
    return "";
}

uint32_t SettingHostType(SettingType type) {
    switch (type) {
    case Text: return HV_STR;
    case U32: return HV_U32;
    case Bool: return HV_I32;
    }
    return HV_NULL;
}

uint32_t SettingTagType(const SettingRow& row) { return row.tagType != 0 ? row.tagType : SettingHostType(row.type); }

const SettingValue& PageDefault(const SettingRow& row) { return row.pageDefault.present ? row.pageDefault : row.fallback; }

const SettingRange& PageRange(const SettingRow& row) { return row.pageRange.present ? row.pageRange : row.range; }

bool CheckSettingValue(std::string_view name, HVALUE value, std::string* message) {
    const SettingRow* row = FindSetting(name);
    if (row == nullptr || !row->range.present || value == nullptr) return true;
    double number = 0;
    if (!hvGetR64(value, &number) || std::isnan(number)) return true;
    if (number >= row->range.min && number <= row->range.max) return true;
    if (message != nullptr) {
        char text[160];
        std::snprintf(text, sizeof text, " = %.15g is out of range (%u to %u)", number,
                      static_cast<unsigned>(row->range.min), static_cast<unsigned>(row->range.max));
        *message = std::string(name) + text;
    }
    return false;
}

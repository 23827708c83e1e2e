// The settings schema: one row per configuration key of the driver, the one
// place that states a key's type, the value a new configuration gets (the
// framework's initial value, then the driver's default), what its readers
// use when it is missing (the runtime fallback, and the page's load default
// where that differs), its help text, the range of values it accepts, its
// choices and the page that edits it. The framework's parameter tags, the
// initial configuration, the typed settings structs (config/settings.h), the
// CLI and the pages read it; SettingRows() iterates it for documentation.
// The framework's rows are here; the driver built on it contributes its own
// rows, its defaults and the choices of framework keys whose values it
// defines (DriverSettings), joined once by UseDriverSettings. The tables are
// constant; every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "halvorn/hvalue.h"
#include "platform/system_defaults.h"

// Default log file of a new configuration (per system).
using platform::kDefaultLogFilename;

// How a key is stored: numbers as U32, booleans as I32 0 or 1, texts as text.
enum class SettingType : uint8_t { Text, U32, Bool };

// The configuration page that edits a key.
// Driver: the page the driver adds (named after the driver).
enum class SettingPage : uint8_t { None, Driver, Setup, Serial, Ethernet, Modem, Ras };

// A constant value of a row: absent, a number (numbers and booleans) or a text.
struct SettingValue {
    bool present = false;
    uint32_t number = 0;
    const char* text = nullptr;
};

// An inclusive range of numbers; absent: every u32 is accepted.
struct SettingRange {
    bool present = false;
    uint32_t min = 0;
    uint32_t max = 0;
};

// Values of the tables' rows.
constexpr SettingValue SettingNumber(uint32_t number) { return {true, number, nullptr}; }
constexpr SettingValue SettingText(const char* text) { return {true, 0, text}; }
constexpr SettingRange SettingRangeOf(uint32_t min, uint32_t max) { return {true, min, max}; }

// One accepted value and what it means (texts: text; numbers: number, and in
// text a name a person may give instead, as the help text lists it, or null).
struct SettingChoice {
    uint32_t number;
    const char* text;
    const char* meaning;
};

struct SettingRow {
    const char* name = nullptr;   // indexed rows: the prefix, the key is name + decimal index
    SettingType type = SettingType::U32;
    SettingValue initial = {};        // written by the framework's initial configuration
    SettingValue driverDefault = {};  // written by the driver's defaults, after the initial values
    SettingValue fallback = {};       // what the driver's readers use when the key is missing
    SettingValue pageDefault = {};    // what the page shows when the key is missing (absent: fallback)
    uint32_t helpId = 0;              // help text (string resource), 0 none
    SettingRange range = {};          // numbers outside are refused: the driver cannot use them
    SettingRange pageRange = {};      // the page's own, narrower check (absent: range)
    std::span<const SettingChoice> choices = {};  // the accepted values where they are a list
    SettingPage page = SettingPage::None;
    bool parameterTag = false;        // offered as a framework parameter tag (N3 = 0, N4 = 5)
    uint32_t tagType = 0;             // type the parameter tag announces, 0: the stored type
    bool indexed = false;             // a family of keys: name + "0", name + "1", ...
};

// A framework key's value in a new configuration, written by the driver over
// the framework's initial value.
struct DriverSettingDefault {
    const char* name;
    SettingValue value;
};

// The values of a framework key that the driver gives their meaning.
struct DriverSettingChoices {
    const char* name;
    std::span<const SettingChoice> choices;
};

// What a driver adds to the framework's schema.
struct DriverSettings {
    const char* name;    // "FINS": the driver's page and its defaults in the documentation
    const char* source;  // the file that holds the driver's rows, for the documentation
    std::span<const SettingRow> rows;  // its own keys, after the framework's
    std::span<const DriverSettingDefault> defaults;
    std::span<const DriverSettingChoices> choices;
};

// Joins the driver's part to the framework's rows; the first driver handed
// over stays for the life of the process (later calls change nothing). Until
// then the schema holds the framework's rows alone.
void UseDriverSettings(const DriverSettings& driver);

// The driver joined to the schema, or null.
const DriverSettings* JoinedDriverSettings();

// Every row, in table order (the parameter tags follow this order): the
// framework's rows with the driver's defaults and choices, then the driver's.
std::span<const SettingRow> SettingRows();

// The row of a key (case-insensitive; an indexed family matches its prefix
// followed by decimal digits), or null for a key the driver does not know.
const SettingRow* FindSetting(std::string_view name);

// The row of a key the code names itself; such a key is always in the table.
const SettingRow& SettingOf(std::string_view name);

// The row's help text, or "" when it has none.
const char* SettingHelp(const SettingRow& row);

// Names for documentation: "text", "u32", "bool"; the driver's name (its
// page), "Setup", "Serial", "Ethernet", "Modem", "RAS", or "" for a key no
// page edits.
const char* SettingTypeName(SettingType type);
const char* SettingPageName(SettingPage page);

// The host value type a key is stored as (HV_STR, HV_U32, HV_I32).
uint32_t SettingHostType(SettingType type);

// The host value type a key's parameter tag announces.
uint32_t SettingTagType(const SettingRow& row);

// The value the page loads for a missing key: the page default, else the fallback.
const SettingValue& PageDefault(const SettingRow& row);

// The range a page checks: the page range, else the range.
const SettingRange& PageRange(const SettingRow& row);

// Checks a value about to be stored under a key against the key's range.
// True for keys without a range, for unknown keys and for values that are not
// numbers (they read as the fallback); otherwise false with a message such as
// "IO.Ethernet.MainPort = 70000 is out of range (0 to 65535)".
bool CheckSettingValue(std::string_view name, HVALUE value, std::string* message);

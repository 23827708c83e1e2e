// The settings file: the driver's settings value kept as text.
//
//   # comment lines and blank lines are ignored
//   IO.Type = str:'Ethernet'
//   IO.TimeoutMs = u32:1000      # a comment may follow a value
//   'odd name' = i32:1           # names with blanks, '=', '#' or quotes are quoted
//
// Each line holds one parameter, NAME = LITERAL (value_literal.h), so every value
// keeps its type. Loading builds the "Generic Config Data v1.00" array the
// driver's configuration store reads; saving renders a settings value back,
// keeping the comment block at the top of the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/hvalue.h"
#include "runtime/refcount.h"

namespace hostcli {

inline constexpr const char* kSettingsHeader = "Generic Config Data v1.00";

struct SettingsEntry {
    std::string name;
    HValueRef value;
};

struct SettingsDocument {
    std::vector<std::string> leadingComments;  // lines kept above the parameters
    std::vector<SettingsEntry> entries;        // in file (or settings value) order
};

// Settings files larger than this are refused unread (the help text states it).
inline constexpr size_t kMaxSettingsFileBytes = 4u << 20;

// Parses the file text in time linear in its length; errors read
// "DISPLAY:LINE: message". Names must be unique (ignoring letter case, as the
// configuration store compares them). When stop is given and returns true,
// parsing ends with an error.
bool ParseSettingsText(std::string_view text, const std::string& displayName, SettingsDocument* doc,
                       std::string* error, bool (*stop)() = nullptr);

// Renders the document; the default comment block is used when it has none.
std::string RenderSettingsText(const SettingsDocument& doc);

// The settings value (array of values: header text, then name/value pairs).
HValueRef BuildSettingsValue(const std::vector<SettingsEntry>& entries);

// The parameters held by a settings value. false when it is not a settings
// value (null, not an array of values, or another header). Pairs whose name is
// not a text are skipped, as the configuration store skips them.
bool ReadSettingsValue(HVALUE settings, std::vector<SettingsEntry>* entries);

// Case-insensitive name comparison and search, as the configuration store does for ASCII names.
bool SameName(std::string_view a, std::string_view b);
int CompareNames(std::string_view a, std::string_view b);
// Index of the entry named name, or -1.
int FindEntry(const std::vector<SettingsEntry>& entries, std::string_view name);

// The literal of one line "NAME = LITERAL" (names quoted when needed).
std::string RenderSettingsLine(const SettingsEntry& entry);

// The help text of the file format (for --help and the default comment block).
const char* SettingsFormatHelp();

}  // namespace hostcli

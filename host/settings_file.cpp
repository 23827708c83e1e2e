#include "host/settings_file.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "host/value_literal.h"
#include "platform/text.h"

namespace hostcli {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Serves both directions: FormatName quotes a name holding any other character, and
// ParseSettingsText ends an unquoted name at the first one. A change here alters what is written
// as well as what can be read back.
bool IsBareNameChar(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '=' && c != '#' && c != '\'' && c != '"' && c != '\\';
}

// An empty name is quoted too, since the parser rejects an unquoted name of length zero.
std::string FormatName(const std::string& name) {
    bool bare = !name.empty();
    for (char c : name) bare = bare && IsBareNameChar(c);
    return bare ? name : QuoteText(name);
}

// Dropping '\r' lets lines ending in CRLF parse like those ending in LF alone.
std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

size_t SkipSpace(std::string_view s, size_t pos) {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    return pos;
}

// The key under which a name is unique: ASCII letters in upper case.
std::string NameKey(std::string_view name) {
    std::string key(name);
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

const char* const kDefaultComments[] = {
    "# Halvorn settings: the driver's configuration, one parameter a line.",
    "#   NAME = TYPE:VALUE   types: null i8 u8 i16 u16 i32 u32 r32 r64 str time hv",
    "#   str:'text' (escapes \\\\ \\' \\n \\r \\t \\xHH), time:2026-01-31T12:00:00.000Z (UTC),",
    "#   hv:HEX (any other value, in the host value library's serialized form).",
    "# Change it with 'halvorn --settings FILE config set KEY VALUE' or by hand.",
};

}  // namespace

int CompareNames(std::string_view a, std::string_view b) { return platform::CompareNoCase(a, b); }

bool SameName(std::string_view a, std::string_view b) { return platform::EqualsNoCase(a, b); }

int FindEntry(const std::vector<SettingsEntry>& entries, std::string_view name) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (SameName(entries[i].name, name)) return static_cast<int>(i);
    return -1;
}

std::string RenderSettingsLine(const SettingsEntry& entry) {
    return FormatName(entry.name) + " = " + FormatValueLiteral(entry.value.Get());
}

bool ParseSettingsText(std::string_view text, const std::string& displayName, SettingsDocument* doc,
                       std::string* error, bool (*stop)()) {
    SettingsDocument result;
    std::unordered_map<std::string, size_t> firstLine;  // name key -> line
    bool inHeader = true;
    size_t lineNo = 0;
    size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;  // a UTF-8 byte order mark
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++lineNo;
        auto fail = [&](const std::string& message) {
            *error = displayName + ":" + std::to_string(lineNo) + ": " + message;
            return false;
        };
        if (stop != nullptr && lineNo % 1024 == 0 && stop()) return fail("reading was interrupted");
        std::string_view line = TrimRight(raw);
        size_t start = SkipSpace(line, 0);
        if (start == line.size() || line[start] == '#') {
            if (inHeader) result.leadingComments.emplace_back(line);
            continue;
        }
        if (line.find('\0') != std::string_view::npos) return fail("line holds a NUL character");
        inHeader = false;

        std::string name;
        size_t cursor = start;
        if (line[cursor] == '\'') {
            size_t used = 0;
            std::string why;
            if (!UnquoteText(line.substr(cursor), &name, &used, &why)) return fail("bad parameter name: " + why);
            cursor += used;
        } else {
            while (cursor < line.size() && IsBareNameChar(line[cursor])) ++cursor;
            name = std::string(line.substr(start, cursor - start));
            if (name.empty()) return fail("expected a parameter name before '='");
        }
        cursor = SkipSpace(line, cursor);
        if (cursor >= line.size() || line[cursor] != '=')
            return fail("expected '=' after the parameter name '" + name + "'");
        cursor = SkipSpace(line, cursor + 1);

        HValueRef value;
        size_t used = 0;
        std::string why;
        if (!ParseValueLiteral(line.substr(cursor), &value, &used, &why)) {
            // A value written bare (MainIP = 127.0.0.1) lacks its type.
            std::string_view bare = TrimRight(line.substr(cursor, line.find('#', cursor) - cursor));
            // u64:3 is a literal of an unknown type, C:\x a bare path.
            const size_t colon = bare.find(':');
            const bool typedWord = colon != std::string_view::npos && colon > 1 &&
                                   std::all_of(bare.begin(), bare.begin() + static_cast<long>(colon),
                                               [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
            if (why.rfind("unknown type", 0) == 0 && !bare.empty() && !typedWord) {
                bool digits = bare.find_first_not_of("0123456789") == std::string_view::npos;
                why += "; a line is NAME = TYPE:VALUE, e.g. " + FormatName(name) + " = " +
                       (digits ? "u32:" + std::string(bare) : "str:" + QuoteText(bare));
            }
            return fail(why);
        }
        cursor = SkipSpace(line, cursor + used);
        if (cursor < line.size() && line[cursor] != '#')
            return fail("unexpected text after the value: '" + std::string(line.substr(cursor)) + "'");

        auto [first, added] = firstLine.try_emplace(NameKey(name), lineNo);
        if (!added) return fail("parameter '" + name + "' is already set on line " + std::to_string(first->second));
        result.entries.push_back({std::move(name), std::move(value)});
    }
    // Trailing blank lines of a file without parameters are not part of its header.
    while (!result.leadingComments.empty() && SkipSpace(result.leadingComments.back(), 0) ==
                                                  result.leadingComments.back().size())
        result.leadingComments.pop_back();
    *doc = std::move(result);
    return true;
}

std::string RenderSettingsText(const SettingsDocument& doc) {
    std::string out;
    if (doc.leadingComments.empty()) {
        for (const char* line : kDefaultComments) {
            out += line;
            out += '\n';
        }
        out += '\n';
    } else {
        for (const std::string& line : doc.leadingComments) {
            out += line;
            out += '\n';
        }
        // The parser strips trailing blank lines from the header, so one separator is put back
        // here and the gap does not grow each time the file is read and rewritten.
        if (SkipSpace(doc.leadingComments.back(), 0) != doc.leadingComments.back().size()) out += '\n';
    }
    for (const SettingsEntry& e : doc.entries) {
        out += RenderSettingsLine(e);
        out += '\n';
    }
    return out;
}

// Element 0 is the header; entry k has its name at 2k+1 and its value at 2k+2, so two entries give
// five elements. A failed step returns an empty reference instead of a partly filled array.
HValueRef BuildSettingsValue(const std::vector<SettingsEntry>& entries) {
    HValueRef blob = HValueRef::Create();
    if (!blob.Get()) return {};
    uint32_t count = static_cast<uint32_t>(2 * entries.size() + 1);
    if (!hvSetType(blob.Get(), HV_ARRAY | HV_VALUE, count) || !hvSetElemStr(blob.Get(), 0, kSettingsHeader))
        return {};
    for (size_t k = 0; k < entries.size(); ++k) {
        uint32_t p = static_cast<uint32_t>(2 * k + 1);
        if (!hvSetElemStr(blob.Get(), p, entries[k].name.c_str())) return {};
        if (!hvSetElem(blob.Get(), p + 1, entries[k].value.Get())) return {};
    }
    return blob;
}

// *entries is cleared first, but a failed copy midway also returns false with some entries already
// stored, so the list counts only after true.
bool ReadSettingsValue(HVALUE settings, std::vector<SettingsEntry>* entries) {
    entries->clear();
    if (!settings || hvGetType(settings) != (HV_ARRAY | HV_VALUE)) return false;
    uint32_t count = hvGetArraySize(settings);
    std::unordered_map<std::string, size_t> index;  // name key -> entry
    const char* header = nullptr;
    if (count == 0 || !hvGetElemStr(settings, 0, &header) || header == nullptr ||
        std::string_view(header) != kSettingsHeader)
        return false;
    // The bound asks for a whole pair: of 4 elements only 1 and 2 are read, and the lone name at 3
    // is ignored.
    for (uint32_t i = 1; i + 1 < count; i += 2) {
        const char* name = nullptr;
        if (!hvGetElemStr(settings, i, &name) || name == nullptr) continue;
        HValueRef element;
        if (!hvGetElem(settings, i + 1, element.Put()) || !element.Get()) continue;
        // A copy, so later changes of the settings value do not reach the entry.
        HValueRef copy = HValueRef::Adopt(hvDuplicate(element.Get()));
        if (!copy.Get()) return false;
        // entries->size() is the index the new entry is about to get. A repeated name replaces the
        // value in place, keeping the first position and spelling.
        auto [at, added] = index.try_emplace(NameKey(name), entries->size());
        if (added)
            entries->push_back({name, std::move(copy)});
        else
            (*entries)[at->second].value = std::move(copy);
    }
    return true;
}

// The text restates rules kept by the parser and IsBareNameChar, so it has to change together with
// them.
const char* SettingsFormatHelp() {
    return "Settings file format (one parameter a line, '#' starts a comment):\n"
           "  NAME = TYPE:VALUE\n"
           "  null                       no value\n"
           "  i8: u8: i16: u16: i32: u32:  integers, decimal or 0x hexadecimal (u32:1000)\n"
           "  r32: r64:                  floats (r64:0.25), written so they read back exactly\n"
           "  str:'TEXT'                 text in single quotes; escapes \\\\ \\' \\n \\r \\t \\xHH\n"
           "                             (str:'/var/log/plc/FINS_%DATE%.log')\n"
           "  time:YYYY-MM-DDTHH:MM:SS.mmmZ  a time (UTC)\n"
           "  hv:HEX                     any other value (arrays, lists) in serialized form\n"
           "  Booleans are i32:0 and i32:1. Names are compared ignoring letter case; a name\n"
           "  with blanks, '=', '#' or quotes is written in quotes ('odd name' = u32:1).\n"
           "  The file must be a regular file of at most 4 MiB.\n";
}

}  // namespace hostcli

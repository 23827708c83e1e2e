#include "config/settings_doc.h"

#include <string_view>

#include "config/settings_schema.h"

namespace {

// Table cells hold no line breaks and no unescaped column bars.
void AppendCell(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '|') out += "\\|";
        else if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
}

void AppendValue(std::string& out, const SettingRow& row, const SettingValue& value) {
    if (!value.present) return;
    if (row.type == SettingType::Text) {
        if (!value.text || !*value.text) {
            out += "(empty)";
            return;
        }
        out += '`';
        AppendCell(out, value.text);
        out += '`';
    } else if (row.type == SettingType::Bool) {
        out += value.number ? "true" : "false";
    } else {
        out += std::to_string(value.number);
    }
}

void AppendRange(std::string& out, const SettingRange& range) {
    out += std::to_string(range.min);
    out += "–";
    out += std::to_string(range.max);
}

}  // namespace

std::string RenderSettingsMarkdown() {
    const DriverSettings* driver = JoinedDriverSettings();
    const std::string name = driver != nullptr ? driver->name : "Driver";
    std::string sources = "`config/settings_schema.cpp`";
    if (driver != nullptr) sources += std::string(", the ") + driver->name + " rows in `" + driver->source + "`";
    std::string family = "`Name.0`, `Name.1`";
    for (const SettingRow& row : SettingRows())
        if (row.indexed) {
            family = std::string("`") + row.name + "0`, `" + row.name + "1`";
            break;
        }
    std::string out =
        "# Settings\n\n"
        "Every configuration key of the driver, generated from the settings schema\n"
        "(" + sources + ") by `build/bin/settings_doc > docs/settings.md`; a test\n"
        "keeps this file in step with the schema. Keys are compared without regard to case.\n\n"
        "- *Initial*: the value a new configuration gets from the framework; *" + name + " default*:\n"
        "  the value the " + name + " driver writes on top of it (both when the host's settings value\n"
        "  is empty).\n"
        "- *Fallback*: what the driver uses when the key is missing; the page's own default\n"
        "  follows it where it differs.\n"
        "- *Range*: numbers outside are refused when written (`halvorn config set`, the\n"
        "  parameter tags); a page range is the page's narrower check.\n"
        "- Types: `u32` a number, `bool` 0 or 1 (stored as I32), `text`. Indexed keys form a\n"
        "  family: " + family + ", ...\n\n"
        "| Key | Type | Initial | " + name + " default | Fallback | Range | Page | Meaning |\n"
        "|---|---|---|---|---|---|---|---|\n";
    for (const SettingRow& row : SettingRows()) {
        out += "| `";
        AppendCell(out, row.name);
        if (row.indexed) out += "N";
        out += "` | ";
        out += SettingTypeName(row.type);
        out += " | ";
        AppendValue(out, row, row.initial);
        out += " | ";
        AppendValue(out, row, row.driverDefault);
        out += " | ";
        AppendValue(out, row, row.fallback);
        if (row.pageDefault.present) {
            out += " (page: ";
            AppendValue(out, row, row.pageDefault);
            out += ")";
        }
        out += " | ";
        if (row.range.present) AppendRange(out, row.range);
        if (row.pageRange.present) {
            out += row.range.present ? " (page: " : "page: ";
            AppendRange(out, row.pageRange);
            if (row.range.present) out += ")";
        }
        out += " | ";
        out += SettingPageName(row.page);
        out += " | ";
        const std::string_view help = SettingHelp(row);
        AppendCell(out, help);
        // Sentences follow the help text, which does not always end in a full stop.
        const bool closed = help.empty() || help.back() == '.';
        if (!closed && (!row.choices.empty() || row.parameterTag)) out += '.';
        if (!row.choices.empty()) {
            out += " Choices:";
            bool first = true;
            for (const SettingChoice& choice : row.choices) {
                out += first ? " " : "; ";
                first = false;
                if (row.type == SettingType::Text) {
                    out += '`';
                    AppendCell(out, choice.text ? choice.text : "");
                    out += '`';
                } else {
                    out += std::to_string(choice.number);
                }
                if (choice.meaning && *choice.meaning) {
                    out += " ";
                    AppendCell(out, choice.meaning);
                }
            }
            out += ".";
        }
        if (row.parameterTag) out += " Framework parameter tag.";
        out += " |\n";
    }
    return out;
}

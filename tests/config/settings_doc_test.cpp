// docs/settings.md is the schema rendered: a key added to the schema without
// regenerating the file fails here, with the command that regenerates it.
#include "config/settings_doc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/settings_schema.h"

TEST(SettingsDoc, TheCommittedReferenceIsTheSchemaRendered) {
    std::ifstream file(std::string(HALVORN_SOURCE_DIR) + "/docs/settings.md", std::ios::binary);
    ASSERT_TRUE(file) << "docs/settings.md is missing";
    std::stringstream committed;
    committed << file.rdbuf();
    EXPECT_TRUE(committed.str() == RenderSettingsMarkdown())
        << "docs/settings.md is out of date: run build/bin/settings_doc > docs/settings.md";
}

TEST(SettingsDoc, EveryKeyHasOneRowAndCellsKeepTheTableIntact) {
    const std::string text = RenderSettingsMarkdown();
    for (const SettingRow& row : SettingRows()) {
        const std::string cell = std::string("| `") + row.name + (row.indexed ? "N" : "") + "` |";
        EXPECT_NE(text.find(cell), std::string::npos) << row.name;
    }
    // Every table line has the eight columns: no cell text breaks a line or adds a bar.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '|') continue;
        size_t bars = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '|' && (i == 0 || line[i - 1] != '\\')) ++bars;
        }
        EXPECT_EQ(bars, 9u) << line;
    }
}

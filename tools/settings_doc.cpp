// Prints docs/settings.md: the settings reference rendered from the schema.
#include <cstdio>
#include <string>

#include "config/settings_doc.h"
#include "fins/fins_settings.h"

int main() {
    UseFinsSettings();
    const std::string text = RenderSettingsMarkdown();
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}

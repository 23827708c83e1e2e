// Renders the settings schema as the Markdown reference in docs/settings.md:
// one table row per key with its type, values, range, page and help text.
#pragma once

#include <string>

std::string RenderSettingsMarkdown();

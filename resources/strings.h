// The module's string table: parameter and tag help texts, folder names and
// messages, looked up by resource number.
#pragma once

#include <cstdint>

#include "resources/string_ids.h"

// The text of a resource number, or nullptr when the table has none.
const char* ResourceString(uint32_t id);
// The text in a language; the English text where that language has none.
const char* ResourceString(uint32_t id, UiLanguage language);
// The user's interface language: Brazilian Portuguese when LC_ALL, else
// LC_MESSAGES, else LANG starts with "pt_BR"; English otherwise.
UiLanguage UserUiLanguage();

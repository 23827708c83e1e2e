// The module's string table: parameter and tag help texts, folder names and
// messages, looked up by resource number.
#pragma once

#include <cstdint>

// The text of a resource number, or nullptr when the table has none.
const char* ResourceString(uint32_t id);

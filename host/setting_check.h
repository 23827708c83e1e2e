// The settings schema applied to what a person gives halvorn: a key of
// `config set` or of a hand-edited settings file, and its value. Each check
// says what was wrong and what the key takes ("a number from 0 to 60000",
// "one of None, Odd, Even, Mark, Space or 0 to 4").
#pragma once

#include <string>
#include <string_view>

#include "config/settings_schema.h"
#include "halvorn/hvalue.h"
#include "runtime/refcount.h"

namespace hostcli {

// A FINS address NET.NODE.UNIT: three numbers 0 to 255 of at most three digits.
bool IsFinsAddress(std::string_view text);

// The known key a key unknown to the schema is a slip of, or "".
std::string ClosestKey(std::string_view key);
// "'IO.TimoutMs' is no key of the driver (did you mean 'IO.TimeoutMs'?); ...".
std::string UnknownKeyMessage(std::string_view key);

// What a key takes, for messages: "a number from 0 to 60000",
// "one of 'None', 'Serial', ...", "0 or 1 (also false or true)", "a text".
std::string ExpectedValueText(const SettingRow& row);

// A value for row's key from text as a person types it: a number, or for a key with
// named choices one of the names (any letter case: Even stores 2, ethernet
// 'Ethernet'), a boolean as 0/1, false/true, off/on, no/yes, a text as it is.
// The value is checked as SettingValueProblem does.
bool ParseSettingText(const SettingRow& row, std::string_view text, HValueRef* out,
                      std::string* error);

// What is wrong with value as the value of row's key, then "; it takes ..." ("" when nothing): a type the key
// does not take, a number outside its range or choices, a text that is none
// of its choices or not in its form (Fins.AddressList.N: NET.NODE.UNIT).
std::string SettingValueProblem(const SettingRow& row, HVALUE value);

}  // namespace hostcli

// Typed value literals of the settings file and the command line.
//
//   null                       the null value
//   i8:-5 u8:7 i16:… u16:… i32:… u32:…   integers (decimal, or 0x hexadecimal)
//   r32:1.5 r64:0.1            floats, written in the shortest form that reads back exactly
//   str:'C:\\Logs\\x.log'      text in single quotes; escapes \\ \' \n \r \t \xHH
//   time:2026-12-18T14:49:35.250Z   a host time (UTC, milliseconds optional)
//   hv:0a1b…                   any other value: hex of the host value library's serialized form
//
// FormatValueLiteral and ParseValueLiteral round-trip type and content exactly
// (quality and timestamp of scalars are not kept).
#pragma once

#include <string>
#include <string_view>

#include "halvorn/hvalue.h"
#include "runtime/refcount.h"

namespace hostcli {

enum class LiteralType { Null, I8, U8, I16, U16, I32, U32, R32, R64, Str, Time, Hv, Bool };

// The type named by word ("u32", "str", ...). "bool" (stored as i32 0 or 1) is
// accepted only when allowBool is set: it is a command-line convenience, not a stored type.
bool ParseLiteralType(std::string_view word, bool allowBool, LiteralType* type);
const char* LiteralTypeName(LiteralType type);

// The literal of a value, e.g. "u32:1000" or "str:'Ethernet'".
std::string FormatValueLiteral(HVALUE value);

// Parses a literal at the start of text. *consumed receives the characters
// used, so a caller can look at what follows. On failure, *error says why.
bool ParseValueLiteral(std::string_view text, HValueRef* out, size_t* consumed, std::string* error);

// Parses a whole text as a literal (nothing may follow).
bool ParseWholeLiteral(std::string_view text, HValueRef* out, std::string* error);

// A value of the given type from plain text: "1000" as u32, "Serial" as str
// (taken as it is, no quotes or escapes), "true"/"1"/"on" as bool.
bool ParsePlainValue(LiteralType type, std::string_view text, HValueRef* out, std::string* error);

// YYYY-MM-DDTHH:MM:SS.mmmZ of seconds since 1970-01-01 (UTC) and milliseconds (0 to 999).
std::string UtcTimeText(uint64_t seconds, unsigned milliseconds);

// A yes-or-no word in any letter case: 0/1, false/true, off/on, no/yes; *on
// the one it names. false for any other word.
bool ParseBooleanWord(std::string_view text, bool* on);

// The literal type whose value type code is typeCode (scalars and texts), or false.
bool LiteralTypeOfCode(unsigned typeCode, LiteralType* type);

// A value from text as a person types it on the command line: a typed literal
// ("u32:5", "str:'a b'"), or a plain word read as hint (when hint is a scalar
// type), else as i32/u32 for integers, r64 for decimals, str otherwise.
bool ParseLooseValue(std::string_view text, unsigned hintTypeCode, HValueRef* out, std::string* error);

// Text quoting shared with the settings file: '...' with the escapes above.
std::string QuoteText(std::string_view text);
// Parses a quoted text at the start of in; *consumed includes both quotes.
bool UnquoteText(std::string_view in, std::string* text, size_t* consumed, std::string* error);

}  // namespace hostcli

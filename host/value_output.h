// How halvorn prints values and failures.
//
//   plain   values as write takes them: 1234, -70000, 2.5, text as it is, a block
//           space-separated ("1234 0 0 0"), a time as 2026-12-18T14:49:35.250Z;
//           decimals in their shortest form of at most 15 significant digits
//   --json  one JSON object a line: tag, numbers, type, value, quality, timestamp,
//           error, hr
//   --raw   the driver's own rendering ("array(1;HVAL) {1234}")
//
// A failure reads "ERROR TAG: REASON (hr=80004005 E_FAIL)", REASON taken from
// the lines the driver logged for that request.
#pragma once

#include <string>
#include <vector>

#include "halvorn/hresult.h"
#include "halvorn/hvalue.h"

#include <nlohmann/json.hpp>

namespace hostcli {

enum class OutputForm { Plain, Json, Raw };

// The value as write takes it back.
std::string PlainValueText(HVALUE value);

// halvorn's JSON: objects keep their members in the order they were added.
using Json = nlohmann::ordered_json;

// The value as JSON (numbers, strings, arrays; null for what JSON cannot hold).
Json JsonValue(HVALUE value);
// The text of one JSON value, always valid JSON: a byte that is not part of
// UTF-8 (a Latin-1 text of the PLC) becomes U+FFFD.
std::string JsonText(const Json& json);

// The value a one-tag read stands for: the element of a one-element array of
// values, otherwise the value itself. Adds no reference.
HVALUE ShownValue(HVALUE value, bool singleTag);

// "U16", "array(U16)" (all elements of one type), "array(VALUE)", ...
std::string ShownTypeName(HVALUE value);

// "2026-12-18T14:49:35.250Z" of seconds since 1970 (UTC).
std::string UtcTimestampText(double seconds);
// "14:49:35.250" in local time.
std::string LocalClockText(double seconds);

// "E_FAIL", "IO_E_TIMEOUT", "system error 111", "unknown".
std::string ResultName(HRESULT hr);
// What a result code means, for failures the driver logged no reason for.
std::string ResultMeaning(HRESULT hr);
// "80004005".
std::string HexResult(HRESULT hr);

// The reason of a failed request from the driver's log lines of that request
// ("CATEGORY\tTEXT" each): the lines that tell of a failure, oldest first,
// joined with "; ". Empty when none does.
std::string ReasonFromLog(const std::vector<std::string>& lines);

}  // namespace hostcli

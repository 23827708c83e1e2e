// Plain reasons for a failed request: what halvorn puts beside the driver's
// own words, from the settings and the lines the driver logged, so a person
// sees the cause (the driver's log keeps its texts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/hvalue.h"
#include "host/settings_file.h"

namespace hostcli {

// reason with every "end-code [XXXXh]" followed by what the code means:
// "end-code [1103h] (parameter error: address range error ...)".
std::string WithEndCodeMeanings(std::string_view reason);

// Where the settings point the driver: "127.0.0.1:9600 (UDP)", "COM7 (/dev/ttyUSB0)".
std::string TargetText(const std::vector<SettingsEntry>& settings);

// What else a person needs to know of a failure the driver gave reason for,
// or "": a refused port told apart from a silent peer, the address and the
// time-out of a time-out, manual connection mode, and while the link
// recovers when the next try is due (lastAttemptMs: when the last connection
// attempt began on the injectable clock, 0 when none was seen; nowMs: now).
// entry: the address-list entry the request went to (its tag's N1).
std::string ExplainFailure(std::string_view reason, const std::vector<SettingsEntry>& settings, uint64_t lastAttemptMs,
                           uint64_t nowMs, uint32_t entry = 0);

// Whether the tag numbers address the controller's status (PLC.Status, N2 502).
bool IsControllerStatusTag(int16_t n1, int16_t n2);

// PLC.Status's four numbers (run status, mode, fatal and non-fatal error
// words) as a person reads them: "RUN mode, running; no fatal error; non-fatal
// error flags 0040h (bit 6) [1 4 0 64]". "" when value is not four numbers.
std::string ControllerStatusText(HVALUE value);

}  // namespace hostcli

// Names and version numbers of the driver and of the Lumox framework inside it.
#pragma once

#include <cstdint>

namespace halvorn {

// What drvGetDriverName returns and the log's "Driver name:" line shows.
inline constexpr const char kDriverName[] = "Halvorn v2.0.2 (LumoxLib v2.0.37)";
// The driver's title (configuration dialog caption).
inline constexpr const char kDriverShortName[] = "Halvorn v2.0.2";
// The framework version as text.
inline constexpr const char kFrameworkVersion[] = "2.0.37";
// The framework's version line written at the top of every log file.
inline constexpr const char kFrameworkVersionLine[] = "LumoxLib version 2.0.37 of Aug 29 2014 09:39:58";

inline constexpr uint32_t kFrameworkMajor = 2;
inline constexpr uint32_t kFrameworkMinor = 0;
inline constexpr uint32_t kFrameworkBuild = 37;

// Short form: major in bits 8-15, minor in bits 0-7 (512).
inline constexpr int32_t kFrameworkVersionShort =
    static_cast<int32_t>((kFrameworkMajor << 8) | kFrameworkMinor);
// Full form: major in bits 24-31, minor in bits 16-23, build in bits 0-15 (0x2000025).
inline constexpr int32_t kFrameworkVersionFull =
    static_cast<int32_t>((kFrameworkMajor << 24) | (kFrameworkMinor << 16) | kFrameworkBuild);

// drvGetCaps.
inline constexpr int32_t kDriverCaps = 63;

static_assert(kFrameworkVersionShort == 512);
static_assert(kFrameworkVersionFull == 0x2000025);

}  // namespace halvorn

// The framework's special tags (N1 = -1, N2 = 0): the table of 71 entries
// (its parameter entries are the settings schema's keys that offer a tag,
// config/settings_schema.h), built once, its two lookup maps (by case-insensitive name and by (N3, N4), built
// once under one process-wide lock, later entries replacing earlier ones), the
// validation helpers and the import tree the host browses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "halvorn/driver.h"
#include "halvorn/hresult.h"
#include "halvorn/lumox.h"
#include "runtime/layer_tags.h"

// Groups of the table (folders of the import tree, in this order).
enum SpecialTagGroup : uint32_t {
    SpecialTagGroup_General = 1,
    SpecialTagGroup_Modem = 2,
    SpecialTagGroup_Ethernet = 3,
    SpecialTagGroup_Parameters = 4,
    SpecialTagGroup_Statistics = 5
};

// Table flags (not the host's access flags, see SpecialTagAccess).
constexpr uint32_t kSpecialTagReadable = 0x1;
constexpr uint32_t kSpecialTagWritable = 0x2;
constexpr uint32_t kSpecialTagAnyBlockSize = 0x4;

// N4 of the framework tags (N3 = 0).
enum FrameworkTagNumber : int16_t {
    FrameworkTag_LumoxEvent = 1,
    FrameworkTag_PhysicalLayerStatus = layer_tags::kLayerStatus,  // answered by the layer
    FrameworkTag_SetConfigurationParameters = 3,
    FrameworkTag_WorkOnline = 4,
    FrameworkTag_Parameter = 5,
    FrameworkTag_StatsFirst = 1000,
    FrameworkTag_StatsTotalBytesSent = 1000,
    FrameworkTag_StatsTotalBytesRecv = 1001,
    FrameworkTag_StatsTotalTimeConnected = 1002,
    FrameworkTag_StatsTotalTimeDisconnected = 1003,
    FrameworkTag_StatsTotalConnectionCount = 1004,
    FrameworkTag_StatsPartialBytesSent = 1100,
    FrameworkTag_StatsPartialBytesRecv = 1101,
    FrameworkTag_StatsPartialTimeConnected = 1102,
    FrameworkTag_StatsPartialTimeDisconnected = 1103,
    FrameworkTag_StatsLast = 1103
};

struct SpecialTagElement {
    const char* name;
    uint32_t descriptionId;  // string resource number
};

struct SpecialTag {
    uint32_t group;            // SpecialTagGroup
    const char* displayName;   // shown in the import tree
    const char* tagName;       // the string parameter that addresses the tag
    uint32_t descriptionId;    // string resource number, 0 = no description
    uint32_t type;             // host value type code
    uint32_t flags;            // kSpecialTag* bits
    uint16_t blockSize;        // 0 single value, else the number of elements
    int16_t n1, n2, n3, n4;
    std::span<const SpecialTagElement> elements;  // block tags only
};

// The table, in its stated order (built on first use, constant afterwards).
std::span<const SpecialTag> SpecialTagTable();

// Lookup maps; null when there is no such entry. Names compare case-insensitively.
const SpecialTag* FindSpecialTagByName(const char* name);
const SpecialTag* FindSpecialTagByNumber(int16_t n3, int16_t n4);

// The host's access flags of an entry: bit 0 not readable, bit 1 not writable.
uint32_t SpecialTagAccess(const SpecialTag& tag);

// Validation by string parameter: fills N1..N4, block size, type and access of d
// (0), or E_FAIL when the name is none of the table's (d unchanged).
HRESULT SpecialTagLookupByName(const wchar_t* stringParam, TagDefinition* d);

// Validation of a numeric framework tag (N1 = -1): 0 or E_FAIL; d unchanged.
HRESULT SpecialTagNumericCheck(const TagDefinition& d);

// Adds the "Lumox" folder with its five groups to the host's import callback.
// E_POINTER for a null callback, otherwise 0 (items the host refuses are skipped).
HRESULT ImportSpecialTags(IIOImportCallback* callback);

// True when the name is IO.Log.Enable, IO.Log.Filename or IO.Log.MaxSizeMB (any letter case).
bool IsLogSettingName(const char* name);

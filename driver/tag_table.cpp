// The framework's special tag table, its lookups and the import tree.
#include "driver/tag_table.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/config_data.h"
#include "config/settings_schema.h"
#include "diagnostics/value_text.h"
#include "platform/text.h"
#include "halvorn/hvalue.h"
#include "platform/sync.h"
#include "resources/string_ids.h"
#include "resources/strings.h"
#include "runtime/refcount.h"

namespace {

constexpr uint32_t R = kSpecialTagReadable;
constexpr uint32_t W = kSpecialTagWritable;
constexpr uint32_t RW = kSpecialTagReadable | kSpecialTagWritable;

constexpr SpecialTagElement kEventElements[] = {
    {"EventType", IDS_ELEM_EVENT_TYPE},
    {"EventSource", IDS_ELEM_EVENT_SOURCE},
    {"ErrorNumber", IDS_ELEM_ERROR_NUMBER},
    {"EventDescription", IDS_ELEM_EVENT_DESCRIPTION},
};

constexpr SpecialTag General(const char* name, uint32_t description, uint32_t type, uint32_t flags,
                             uint16_t blockSize, int16_t n4,
                             std::span<const SpecialTagElement> elements = {}) {
    return {SpecialTagGroup_General, name, name, description, type, flags, blockSize, -1, 0, 0, n4, elements};
}
constexpr SpecialTag Modem(const char* name, uint32_t description, uint32_t type, uint32_t flags, int16_t n4) {
    return {SpecialTagGroup_Modem, name, name, description, type, flags, 0, -1, 0, layer_tags::kModemGroup, n4, {}};
}
constexpr SpecialTag Ethernet(const char* name, uint32_t description, uint32_t type, uint32_t flags, int16_t n4) {
    return {SpecialTagGroup_Ethernet, name, name, description, type, flags, 0, -1, 0, layer_tags::kEthernetGroup, n4, {}};
}
constexpr SpecialTag Statistic(const char* name, uint32_t type, int16_t n4) {
    return {SpecialTagGroup_Statistics, name, name, 0, type, R, 0, -1, 0, 0, n4, {}};
}

// The general, modem and Ethernet groups; the parameters follow from the
// settings schema, then the statistics.
constexpr SpecialTag kLeadingTags[] = {
    General("IO.LumoxEvent", IDS_TAG_LUMOX_EVENT, HV_VALUE, R, 4, FrameworkTag_LumoxEvent, kEventElements),
    General("IO.PhysicalLayerStatus", IDS_TAG_PHYSICAL_LAYER_STATUS, HV_I32, R, 0,
            FrameworkTag_PhysicalLayerStatus),
    General("IO.SetConfigurationParameters", IDS_TAG_SET_CONFIGURATION_PARAMETERS, HV_VALUE,
            W | kSpecialTagAnyBlockSize, 0, FrameworkTag_SetConfigurationParameters),
    General("IO.WorkOnline", IDS_TAG_WORK_ONLINE, HV_I32, RW, 0, FrameworkTag_WorkOnline),

    Modem("IO.TAPI.PhoneNumber", IDS_TAG_TAPI_PHONE_NUMBER, HV_STR, RW, layer_tags::kModemPhoneNumber),
    Modem("IO.TAPI.Dial", IDS_TAG_TAPI_DIAL, HV_VALUE, W, layer_tags::kModemDial),
    Modem("IO.TAPI.ModemStatus", IDS_TAG_TAPI_MODEM_STATUS, HV_STR, R, layer_tags::kModemStatus),
    Modem("IO.TAPI.IsModemConnected", IDS_TAG_TAPI_IS_MODEM_CONNECTED, HV_U16, R, layer_tags::kModemIsConnected),
    Modem("IO.TAPI.HangUp", IDS_TAG_TAPI_HANG_UP, HV_VALUE, W, layer_tags::kModemHangUp),
    Modem("IO.TAPI.ConnectionBaudRate", IDS_TAG_TAPI_CONNECTION_BAUD_RATE, HV_U32, R,
          layer_tags::kModemConnectionBaudRate),
    Modem("IO.TAPI.IsModemConnecting", IDS_TAG_TAPI_IS_MODEM_CONNECTING, HV_U16, R, layer_tags::kModemIsConnecting),

    Ethernet("IO.Ethernet.IPSelect", IDS_TAG_ETH_IP_SELECT, HV_I32, RW, layer_tags::kEthernetIPSelect),
    Ethernet("IO.Ethernet.IPSwitch", IDS_TAG_ETH_IP_SWITCH, HV_VALUE, W, layer_tags::kEthernetIPSwitch),
};

constexpr SpecialTag kStatisticsTags[] = {
    Statistic("IO.Stats.Total.BytesSent", HV_U32, FrameworkTag_StatsTotalBytesSent),
    Statistic("IO.Stats.Total.BytesRecv", HV_U32, FrameworkTag_StatsTotalBytesRecv),
    Statistic("IO.Stats.Total.TimeConnectedSeconds", HV_R64, FrameworkTag_StatsTotalTimeConnected),
    Statistic("IO.Stats.Total.TimeDisconnectedSeconds", HV_R64, FrameworkTag_StatsTotalTimeDisconnected),
    Statistic("IO.Stats.Total.ConnectionCount", HV_U32, FrameworkTag_StatsTotalConnectionCount),
    Statistic("IO.Stats.Partial.BytesSent", HV_U32, FrameworkTag_StatsPartialBytesSent),
    Statistic("IO.Stats.Partial.BytesRecv", HV_U32, FrameworkTag_StatsPartialBytesRecv),
    Statistic("IO.Stats.Partial.TimeConnectedSeconds", HV_R64, FrameworkTag_StatsPartialTimeConnected),
    Statistic("IO.Stats.Partial.TimeDisconnectedSeconds", HV_R64, FrameworkTag_StatsPartialTimeDisconnected),
};

// One parameter entry per schema row that offers a tag, the key's help text as description.
const std::vector<SpecialTag>& Table() {
    static const std::vector<SpecialTag> table = [] {
        std::vector<SpecialTag> built(std::begin(kLeadingTags), std::end(kLeadingTags));
        for (const SettingRow& row : SettingRows()) {
            if (!row.parameterTag) continue;
            built.push_back({SpecialTagGroup_Parameters, row.name, row.name, row.helpId, SettingTagType(row), RW, 0,
                             -1, 0, 0, FrameworkTag_Parameter, {}});
        }
        built.insert(built.end(), std::begin(kStatisticsTags), std::end(kStatisticsTags));
        return built;
    }();
    return table;
}

struct Maps {
    std::map<std::string, const SpecialTag*, CConfigData::NameLess> byName;
    std::map<std::pair<int16_t, int16_t>, const SpecialTag*> byNumber;
};

platform::CriticalSection& MapLock() {
    static platform::CriticalSection lock;
    return lock;
}

// Built on first use, in table order: a later entry replaces an earlier key.
// Callers hold MapLock().
const Maps& BuiltMaps() {
    static const Maps maps = [] {
        Maps built;
        for (const SpecialTag& tag : Table()) {
            built.byName[tag.tagName] = &tag;
            built.byNumber[{tag.n3, tag.n4}] = &tag;
        }
        return built;
    }();
    return maps;
}

const char* TextOr(uint32_t id, const char* fallback) {
    const char* text = id != 0 ? ResourceString(id) : nullptr;
    return text != nullptr ? text : fallback;
}

// Adds one item; for folders and block tags the child callback it returns
// (null when the host refused the item or gave no child).
RefPtr<IIOImportCallback> AddItem(IIOImportCallback* callback, uint32_t kind, const char* name,
                                  const char* description, const char* tagString, uint32_t access,
                                  uint32_t blockSizeOrIndex, bool wantChild) {
    ImportItem item{};
    item.size = sizeof(ImportItem);
    item.kind = kind;
    item.name = name;
    item.description = description;
    item.tagString = tagString;
    item.access = access;
    item.blockSizeOrIndex = blockSizeOrIndex;
    RefPtr<IIOImportCallback> child;
    HRESULT hr = callback->AddItem(&item, wantChild ? child.Put() : nullptr, 0);
    if (FAILED(hr)) child.Reset();
    return child;
}

struct Folder {
    uint32_t group;
    uint32_t nameId;
    const char* fallbackName;
    uint32_t descriptionId;
};

constexpr Folder kFolders[] = {
    {SpecialTagGroup_General, IDS_FOLDER_GENERAL, "General", IDS_FOLDER_GENERAL_DESC},
    {SpecialTagGroup_Modem, IDS_FOLDER_MODEM, "Modem", IDS_FOLDER_MODEM_DESC},
    {SpecialTagGroup_Ethernet, IDS_FOLDER_ETHERNET, "Ethernet", IDS_FOLDER_ETHERNET_DESC},
    {SpecialTagGroup_Parameters, IDS_FOLDER_PARAMETERS, "Parameters", IDS_FOLDER_PARAMETERS_DESC},
    {SpecialTagGroup_Statistics, IDS_FOLDER_STATISTICS, "Statistics", 0},
};

void ImportGroup(IIOImportCallback* folder, uint32_t group) {
    for (const SpecialTag& tag : Table()) {
        if (tag.group != group) continue;
        const char* description = TextOr(tag.descriptionId, "");
        uint32_t access = SpecialTagAccess(tag);
        if (tag.blockSize == 0) {
            AddItem(folder, IMPORT_KIND_TAG, tag.displayName, description, tag.tagName, access, 0, false);
            continue;
        }
        RefPtr<IIOImportCallback> block = AddItem(folder, IMPORT_KIND_BLOCK, tag.displayName, description,
                                                  tag.tagName, access, tag.blockSize, true);
        if (!block) continue;
        for (size_t i = 0; i < tag.elements.size(); ++i) {
            const SpecialTagElement& element = tag.elements[i];
            AddItem(block.Get(), IMPORT_KIND_ELEMENT, element.name, TextOr(element.descriptionId, ""), nullptr,
                    0, static_cast<uint32_t>(i), false);
        }
    }
}

}  // namespace

std::span<const SpecialTag> SpecialTagTable() { return Table(); }

const SpecialTag* FindSpecialTagByName(const char* name) {
    if (name == nullptr) return nullptr;
    platform::Lock lock(MapLock());
    const Maps& maps = BuiltMaps();
    auto it = maps.byName.find(name);
    return it == maps.byName.end() ? nullptr : it->second;
}

const SpecialTag* FindSpecialTagByNumber(int16_t n3, int16_t n4) {
    platform::Lock lock(MapLock());
    const Maps& maps = BuiltMaps();
    auto it = maps.byNumber.find({n3, n4});
    return it == maps.byNumber.end() ? nullptr : it->second;
}

uint32_t SpecialTagAccess(const SpecialTag& tag) {
    uint32_t access = 0;
    if (!(tag.flags & kSpecialTagReadable)) access |= TAG_ACCESS_NOT_READABLE;
    if (!(tag.flags & kSpecialTagWritable)) access |= TAG_ACCESS_NOT_WRITABLE;
    return access;
}

HRESULT SpecialTagLookupByName(const wchar_t* stringParam, TagDefinition* d) {
    if (stringParam == nullptr || d == nullptr) return E_FAIL;
    std::string name = platform::WideToUtf8(stringParam);
    const SpecialTag* tag = FindSpecialTagByName(name.c_str());
    if (tag == nullptr) return E_FAIL;
    d->type = static_cast<uint8_t>(tag->type);
    d->blockSize = tag->blockSize;
    d->n1 = tag->n1;
    d->n2 = tag->n2;
    d->n3 = tag->n3;
    d->n4 = tag->n4;
    d->access = SpecialTagAccess(*tag);
    return S_OK;
}

HRESULT SpecialTagNumericCheck(const TagDefinition& d) {
    // The record is packed: copy the fields out before use.
    int16_t n1 = d.n1, n2 = d.n2, n3 = d.n3, n4 = d.n4;
    uint16_t blockSize = d.blockSize;
    if (n1 != -1 || n2 != 0) return E_FAIL;
    const SpecialTag* tag = FindSpecialTagByNumber(n3, n4);
    if (tag == nullptr) return E_FAIL;
    if (tag->flags & kSpecialTagAnyBlockSize) return S_OK;
    return ((blockSize == 0) == (tag->blockSize == 0)) ? S_OK : E_FAIL;
}

HRESULT ImportSpecialTags(IIOImportCallback* callback) {
    if (callback == nullptr) return E_POINTER;
    RefPtr<IIOImportCallback> root = AddItem(callback, IMPORT_KIND_FOLDER, TextOr(IDS_FOLDER_LUMOX, "Lumox"),
                                             TextOr(IDS_FOLDER_LUMOX_DESC, ""), nullptr, 0, 0, true);
    if (!root) return S_OK;
    for (const Folder& f : kFolders) {
        RefPtr<IIOImportCallback> folder = AddItem(root.Get(), IMPORT_KIND_FOLDER, TextOr(f.nameId, f.fallbackName),
                                                   TextOr(f.descriptionId, ""), nullptr, 0, 0, true);
        if (folder) ImportGroup(folder.Get(), f.group);
    }
    return S_OK;
}

bool IsLogSettingName(const char* name) {
    if (name == nullptr) return false;
    return platform::EqualsNoCase(name, "IO.Log.Enable") || platform::EqualsNoCase(name, "IO.Log.Filename") ||
           platform::EqualsNoCase(name, "IO.Log.MaxSizeMB");
}

#include "host/driver_host.h"

#include <algorithm>
#include <cstring>

#include <string_view>
#include <utility>

#include "diagnostics/value_text.h"
#include "fins/fins_tables.h"
#include "fins/fins_tag.h"
#include "halvorn/fins.h"
#include "host/explain.h"
#include "host/value_literal.h"
#include "host/value_output.h"
#include "platform/clock.h"
#include "platform/file_content.h"
#include "platform/interrupt.h"
#include "platform/shared_library.h"
#include "platform/text.h"

namespace hostcli {
namespace {

template <class F>
bool Resolve(void* lib, const char* name, F* out, std::string* error, const std::string& path) {
    // Only the name is checked, not the signature: F must match the driver's export exactly, or
    // the call through the pointer is undefined.
    void* p = platform::SharedLibrarySymbol(lib, name);
    if (!p) {
        *error = "the driver " + path + " has no entry point '" + name + "'";
        return false;
    }
    *out = reinterpret_cast<F>(p);
    return true;
}

// The byte image of a value, used to tell whether the driver changed it. It is empty for a null
// value or when the size written differs from the size announced.
std::vector<unsigned char> Serialized(HVALUE v) {
    uint32_t size = v ? hvGetSerializedSize(v) : 0;
    std::vector<unsigned char> bytes(size);
    if (size != 0 && hvSerialize(v, bytes.data(), size) != size) bytes.clear();
    return bytes;
}

// The host's import callback: every item becomes one outline line; folders
// and block tags get a child callback one level deeper.
class ImportCollector final : public CInterfaceImpl<IIOImportCallback> {
public:
    // Parent and child collectors append to the same vector, so the result is one flat list in the
    // order of the calls, with depth giving the nesting. The vector must outlive every collector.
    ImportCollector(std::vector<BrowseItem>* items, int depth) : m_items(items), m_depth(depth) {}

    HRESULT HALVORN_COMCALL AddItem(const ImportItem* item, IIOImportCallback** child, uint32_t) override {
        if (!item) return E_POINTER;
        if (child) *child = nullptr;
        BrowseItem line;
        line.depth = m_depth;
        line.kind = item->kind;
        line.name = item->name ? item->name : "";
        line.description = item->description ? item->description : "";
        line.tagString = item->tagString ? item->tagString : "";
        line.access = item->access;
        line.blockSizeOrIndex = item->blockSizeOrIndex;
        m_items->push_back(std::move(line));
        if (child) *child = new ImportCollector(m_items, m_depth + 1);
        return S_OK;
    }

private:
    std::vector<BrowseItem>* m_items;
    int m_depth;
};

bool IsScalarType(unsigned type) { return (type >= HV_I8 && type <= HV_STR) || type == HV_TIME; }

// What a protocol tag takes, so that a value it cannot hold is refused with
// the reason before anything is sent: "ABC" goes to a text tag, "-5" is
// refused for an unsigned word, a bit takes 0 or 1, the clock a time.
struct ValueForm {
    unsigned type = HV_NULL;   // the type a plain word is read as (HV_NULL: any)
    bool bit = false;          // a bit of a bit area: 0 or 1
    const char* readOnly = nullptr;  // what the tag is, when it cannot be written
    uint32_t maxChars = 0;     // a text tag: the characters it holds
};

ValueForm ProtocolValueForm(const TagDefinition& def, bool cv) {
    ValueForm form;
    if (def.n1 == -1 || def.n2 < 0) return form;
    const fins::N2Fields n2 = fins::DecodeN2(static_cast<uint16_t>(def.n2));
    if (n2.commandType == static_cast<unsigned>(fins::CommandType::Controller)) {
        if (n2.area == fins::kControllerClock) form.type = HV_TIME;
        if (n2.area == fins::kControllerModel) form.readOnly = "the controller's model and version";
        if (n2.area == fins::kControllerStatus) form.readOnly = "the controller's status";
        return form;
    }
    switch (n2.dataType) {
        case 0: case 2: form.type = HV_U16; break;
        case 1: form.type = HV_I16; break;
        case 3: form.type = HV_I32; break;
        case 4: case 5: form.type = HV_U32; break;
        case 6: form.type = HV_R32; break;
        case 7:
            form.type = HV_STR;
            // What a write pads to (N4 characters; one word for 2 or less).
            form.maxChars = static_cast<uint16_t>(def.n4) > 2 ? static_cast<uint16_t>(def.n4) : 2;
            break;
        default: break;
    }
    if (n2.commandType == static_cast<unsigned>(fins::CommandType::MemoryArea) && n2.area < fins::AreaCount(cv) &&
        fins::IsBitArea(fins::AreaAt(cv, n2.area).code))
        form.bit = true;
    return form;
}

// A value of texts[k] for the tag's form, or false with the reason.
bool ParseWriteValue(const ValueForm& form, unsigned hint, const std::string& text,
                     HValueRef* value, std::string* why) {
    if (form.bit) {
        bool on = false;
        if (ParseBooleanWord(text, &on)) {
            *value = HValueRef::Create();
            hvSetU16(value->Get(), on ? 1 : 0);
            return true;
        }
        *why = "a bit takes 0 or 1 (also false or true), not '" + text + "'";
        return false;
    }
    if (!ParseLooseValue(text, hint, value, why)) {
        if (hint == HV_TIME)
            *why = "a time (UTC) is expected, e.g. 2024-05-17T10:30:00Z; " + *why;
        return false;
    }
    const unsigned type = hvGetType(value->Get());
    const bool number = hint != HV_NULL && hint != HV_STR && hint != HV_TIME;
    if (number && (type == HV_STR || type == HV_TIME)) {
        LiteralType literal{};
        LiteralTypeOfCode(hint, &literal);
        *why = std::string("a ") + LiteralTypeName(literal) + " number is expected, not " +
               (type == HV_STR ? "a text" : "a time") + " (" + text + ")";
        return false;
    }
    const char* chars = nullptr;
    if (form.maxChars != 0 && type == HV_STR && hvGetStr(value->Get(), &chars) && chars != nullptr &&
        std::strlen(chars) > form.maxChars) {
        *why = "the text has " + std::to_string(std::strlen(chars)) + " characters and the tag holds " +
               std::to_string(form.maxChars) + " (give it a longer :strN)";
        return false;
    }
    return true;
}

// The value written for k texts: one value as it is, several as an array
// (typed when all have one scalar type, else an array of values).
HValueRef MakeWriteValue(const std::vector<HValueRef>& items, bool forceArray) {
    // items must not be empty; Write checks that before. forceArray keeps a single value in an
    // array of one for the block services.
    if (items.size() == 1 && !forceArray) return items[0];
    unsigned common = hvGetType(items[0].Get());
    // One differing type is enough to fall back to HV_VALUE elements: two words and a text become
    // an array of three values, not an array of words.
    for (const HValueRef& v : items)
        if (hvGetType(v.Get()) != common) common = HV_VALUE;
    if (!IsScalarType(common)) common = HV_VALUE;
    HValueRef array = HValueRef::Create();
    // An empty reference tells the caller that the array could not be built.
    if (!array.Get() || !hvSetType(array.Get(), HV_ARRAY | common, static_cast<uint32_t>(items.size()))) return {};
    for (size_t i = 0; i < items.size(); ++i)
        if (!hvSetElem(array.Get(), static_cast<uint32_t>(i), items[i].Get())) return {};
    return array;
}

}  // namespace

namespace {

// The lines of a connection's progress: the connection manager's steps, the
// socket's connect, the RAS device's AT exchange, the modem's status.
bool IsProgressLine(const char* category, const char* text) {
    static const char* const kSteps[] = {"CONNECTING...",   "CONNECTED!",          "CONNECTION FAILED!",
                                         "RECONNECTING...", "RECONNECTED!",        "RECONNECTION FAILED!",
                                         "CONNECTION LOST!", "CONNECTED AUTOMATICALLY!", "ABORTED!"};
    const std::string_view c(category), t(text);
    if (c == "LUMOX") {
        for (const char* step : kSteps)
            if (t == step) return true;
        return false;
    }
    if (c == "SOCKET") return t.rfind("connecting socket", 0) == 0 || t.rfind("socket connected", 0) == 0;
    if (c == "RAS") return true;
    if (c == "TAPI") return t.find("ModemStatus") != std::string_view::npos || t.find("MakeCall") != std::string_view::npos;
    return false;
}

}  // namespace

void LogCapture::OnLogLine(const char* category, const char* text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lines.size() >= kMaxLines) m_lines.erase(m_lines.begin());
    // The log's own trouble: the user set a log file and gets none.
    if (text && (std::strncmp(text, "Cannot open the log file ", 25) == 0 ||
                 std::strncmp(text, "Cannot rename the log file ", 27) == 0) &&
        std::find(m_notices.begin(), m_notices.end(), text) == m_notices.end())
        m_notices.emplace_back(text);
    std::string line = std::string(category ? category : "") + '\t' + (text ? text : "");
    if (text != nullptr && (std::strcmp(text, "CONNECTING...") == 0 || std::strcmp(text, "RECONNECTING...") == 0))
        m_lastAttemptMs = platform::CurrentClock().NowMs();
    if (m_progress && category != nullptr && text != nullptr && IsProgressLine(category, text)) m_progress(text);
    if (m_tapping) {
        if (m_tapped.size() >= kMaxLines) m_tapped.erase(m_tapped.begin());
        m_tapped.push_back(line);
    }
    m_lines.push_back(std::move(line));
}


void LogCapture::SetProgress(std::function<void(const std::string&)> progress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress = std::move(progress);
}

uint64_t LogCapture::LastAttemptMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastAttemptMs;
}

std::vector<std::string> LogCapture::Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_lines, {});
}

void LogCapture::SetTap(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tapping = on;
    // Switching off discards what was not taken, so the next tap starts empty.
    if (!on) m_tapped.clear();
}

std::vector<std::string> LogCapture::TakeNotices() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_notices, {});
}

std::vector<std::string> LogCapture::TakeTapped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_tapped, {});
}

const char* AccessText(uint32_t accessFlags) {
    // Only the two access bits count. Both set means neither readable nor writable, shown as "-".
    switch (accessFlags & 3u) {
        case 0: return "rw";
        case TAG_ACCESS_NOT_WRITABLE: return "r";
        case TAG_ACCESS_NOT_READABLE: return "w";
        default: return "-";
    }
}

bool DriverModule::Load(const std::string& modulePath, std::string* error) {
    // Set first, because Resolve names the path in its messages.
    path = modulePath;
    std::string why;
    library = platform::LoadSharedLibrary(modulePath, &why);
    if (library == nullptr) {
        *error = "cannot load the driver " + modulePath + ": " + why;
        return false;
    }
    // The chain stops at the first entry point that is not found, and error names that one. The
    // pointers after it are not set.
    return Resolve(library, "drvGetDriverName", &GetDriverName, error, path) &&
           Resolve(library, "drvGetCaps", &GetCaps, error, path) &&
           Resolve(library, "drvSetSettingsHandle", &SetSettingsHandle, error, path) &&
           Resolve(library, "drvDriverDialog", &DriverDialog, error, path) &&
           Resolve(library, "drvStartComm", &StartComm, error, path) &&
           Resolve(library, "drvStopComm", &StopComm, error, path) &&
           Resolve(library, "drvIO", &IO, error, path) &&
           Resolve(library, "drvGetStatus", &GetStatus, error, path) &&
           Resolve(library, "drvSetStatus", &SetStatus, error, path) &&
           Resolve(library, "drvGetDriverObject", &GetDriverObject, error, path) &&
           Resolve(library, "drvCreateDriverInstance", &CreateDriverInstance, error, path) &&
           Resolve(library, "LumoxLibGetVersion", &LumoxLibGetVersion, error, path) &&
           Resolve(library, "LumoxLibGetVersionFull", &LumoxLibGetVersionFull, error, path);
}

DriverHost::~DriverHost() {
    // Communication ends before the interfaces and the instance are let go, as Stop calls through
    // m_instance.
    if (m_started) Stop();
    // These two are further references to the instance; while they are held, clearing m_instance
    // would not end it.
    m_parseTag = nullptr;
    m_importTags = nullptr;
    // The instance ends (and with it the driver's threads) while the process is whole.
    if (m_instance) m_instance->SetSettingsHandle(nullptr);
    m_instance = nullptr;
    // The driver lets go of our settings value before we release it.
    if (m_module.SetSettingsHandle && m_settings.Get()) m_module.SetSettingsHandle(nullptr);
}

bool DriverHost::Open(const std::string& modulePath, const std::string& settingsPath, bool createNew,
                      bool overwrite, std::string* error) {
    m_settingsPath = settingsPath;
    std::string text;
    std::string why;
    // The size limit keeps a wrong path to a huge file from being read whole.
    platform::ReadResult r = platform::ReadFileText(settingsPath, &text, &why, kMaxSettingsFileBytes);
    if (createNew) {
        // Something there that cannot be read (a device, a FIFO, a file too large) is not replaced.
        if (r == platform::ReadResult::Failed) {
            *error = why;
            return false;
        }
        if (r == platform::ReadResult::Ok && !overwrite) {
            *error = settingsPath + " already exists (add --force to replace it with the driver's defaults)";
            return false;
        }
        // The old text is kept even when it is to be replaced, so SaveIfChanged can skip the write
        // if the defaults render to the same text.
        m_fileExists = r == platform::ReadResult::Ok;
        m_fileText = r == platform::ReadResult::Ok ? text : "";
        // An empty value: the driver writes its initial configuration into it.
        m_settings = HValueRef::Create();
    } else {
        if (r == platform::ReadResult::NotFound) {
            *error = why + " (create it with: halvorn --settings " + settingsPath + " config init)";
            return false;
        }
        if (r != platform::ReadResult::Ok) {
            *error = why;
            return false;
        }
        // The interrupt check is passed along so that Ctrl-C can end the parsing of a long file.
        if (!ParseSettingsText(text, settingsPath, &m_document, error, platform::InterruptRequested)) return false;
        m_fileExists = true;
        m_fileText = text;
        m_settings = BuildSettingsValue(m_document.entries);
        // Taken before the driver sees the value, so that defaults and migrated parameters show up
        // as a difference in SaveIfChanged.
        m_loadedSerialized = Serialized(m_settings.Get());
    }
    if (!m_settings.Get()) {
        *error = "out of memory building the settings value";
        return false;
    }
    if (!m_module.Load(modulePath, error)) return false;
    // Defaults, migration and save-back happen through the flat entry point.
    m_module.SetSettingsHandle(m_settings.Get());
    // Stops here if the driver left nothing readable, before an instance is created on such
    // settings.
    if (!RefreshEntries(error)) return false;
    IIODriverInstance* instance = nullptr;
    // The capture is handed over as the host object, so it must exist before the instance does;
    // Start and Conclude rely on it too.
    m_capture = RefPtr<LogCapture>::Adopt(new LogCapture());
    IUnknown* hostObject = m_capture.Get();
    if (m_module.CreateDriverInstance(hostObject, reinterpret_cast<void**>(&instance)) < 0 || !instance) {
        *error = "the driver " + modulePath + " could not create a driver instance";
        return false;
    }
    m_instance = RefPtr<IIODriverInstance>::Adopt(instance);
    // Both interfaces are optional: Validate and Browse answer E_NOINTERFACE without them, and
    // opening still succeeds.
    m_parseTag = QueryAs<IIOParseTag>(m_instance.Get());
    m_importTags = QueryAs<IIOImportTags>(m_instance.Get());
    return HandSettings(error);
}

bool DriverHost::HandSettings(std::string* error) {
    // The value goes to the module's flat entry point and to the instance, which are set
    // separately. The entries are read afterwards because the driver may have added or changed
    // parameters.
    m_module.SetSettingsHandle(m_settings.Get());
    if (m_instance) m_instance->SetSettingsHandle(m_settings.Get());
    return RefreshEntries(error);
}

bool DriverHost::RefreshEntries(std::string* error) {
    if (!ReadSettingsValue(m_settings.Get(), &m_entries)) {
        *error = "the driver left no configuration in the settings value; " + m_settingsPath + " is not changed";
        return false;
    }
    return true;
}

bool DriverHost::SaveIfChanged(bool* written, std::string* error) {
    *written = false;
    // Reads the value again first, since the driver may have changed it since the last call.
    if (!RefreshEntries(error)) return false;
    SettingsDocument doc;
    // The leading comments of the loaded file are carried over; the parameter lines are rendered
    // anew from the driver's values.
    doc.leadingComments = m_document.leadingComments;
    doc.entries = m_entries;
    std::string text = RenderSettingsText(doc);
    if (m_fileExists) {
        // No write is needed if the file would get the same text, or if the value is still byte
        // for byte what was loaded.
        if (text == m_fileText || Serialized(m_settings.Get()) == m_loadedSerialized) return true;
        // The same parameters in another spelling of the file (comments, spacing) are left alone.
        bool same = m_document.entries.size() == m_entries.size();
        // Compares rendered lines in order, so a different spacing in the file does not count, but
        // a changed value, name or position does.
        for (size_t i = 0; same && i < m_entries.size(); ++i)
            same = RenderSettingsLine(m_document.entries[i]) == RenderSettingsLine(m_entries[i]);
        if (same) return true;
    }
    // Written atomically, so a failure part way does not leave half a settings file.
    if (!platform::WriteFileAtomically(m_settingsPath, text, error)) return false;
    m_fileText = text;
    m_fileExists = true;
    *written = true;
    return true;
}

bool DriverHost::ChangeParameters(const std::vector<SettingsEntry>& set, const std::vector<std::string>& remove,
                                  std::string* error) {
    // Works on a copy, so m_entries and the settings value stay as they are if the new value
    // cannot be built.
    std::vector<SettingsEntry> entries = m_entries;
    // Removal comes first, so a name in both lists ends up set, with the spelling given in set. A
    // name that is not there is skipped.
    for (const std::string& name : remove) {
        int i = FindEntry(entries, name);
        if (i >= 0) entries.erase(entries.begin() + i);
    }
    for (const SettingsEntry& e : set) {
        int i = FindEntry(entries, e.name);
        if (i >= 0) {
            entries[i].value = e.value;  // the name keeps its first spelling, as in the store
            continue;
        }
        // Inserted where the store's name order puts it.
        size_t at = 0;
        while (at < entries.size() && CompareNames(entries[at].name, e.name) < 0) ++at;
        entries.insert(entries.begin() + static_cast<long>(at), e);
    }
    HValueRef blob = BuildSettingsValue(entries);
    if (!blob.Get()) {
        *error = "out of memory building the settings value";
        return false;
    }
    m_settings = std::move(blob);
    // The entries are read back from the driver's view, so m_entries can differ from the list
    // built here.
    return HandSettings(error);
}

Outcome DriverHost::Start() {
    Outcome out;
    m_capture->Take();  // what came before has nothing to do with this run
    out.hr = m_instance->StartComm(0, 0, 0, 0);
    if (SUCCEEDED(out.hr)) {
        m_started = true;
        platform::SetInterruptAction([this] { GoOfflineNow(); });
        return out;  // the start's lines stay for the first request
    }
    Conclude(&out);
    return out;
}

Outcome DriverHost::Dialog() {
    Outcome out;
    m_capture->Take();
    out.hr = m_instance->DriverDialog(nullptr);
    Conclude(&out);
    return out;
}

void DriverHost::Conclude(Outcome* outcome) {
    std::vector<std::string> lines = m_capture->Take();
    if (outcome->Ok()) return;
    if (platform::InterruptRequested()) {
        // What the driver logged is the cancelled wait, not a fault of the request.
        outcome->status.clear();
        outcome->reason = "interrupted, the driver was taken offline";
        return;
    }
    std::string logged = ReasonFromLog(lines);
    if (outcome->reason.empty()) outcome->reason = logged;
    else if (!logged.empty()) outcome->reason += "; " + logged;
    outcome->explanation = ExplainFailure(outcome->status + " " + outcome->reason, m_entries, m_capture->LastAttemptMs(),
                                          platform::CurrentClock().NowMs(), m_requestEntry);
}

HRESULT DriverHost::Stop() {
    m_capture->SetProgress(nullptr);  // the stop's own lines are no progress
    // Start and stop never overlap another call of them: an interrupt's GoOfflineNow ends first.
    platform::SetInterruptAction(nullptr);
    HRESULT hr = m_instance->StopComm(0, 0, 0, 0);
    m_started = false;
    return hr;
}

// The cookie is a reference the driver handed out during validation. It is cleared before the
// release, so a second call on the same definition does nothing.
void DriverHost::ReleaseCookie(TagDefinition* definition) {
    void* cookie = definition->cookie;
    definition->cookie = nullptr;
    if (cookie) static_cast<IUnknown*>(cookie)->Release();
}

bool DriverHost::IsCvPlc() const {
    uint32_t plcType = 0;
    int p = FindEntry(m_entries, "Fins.PlcType");
    return p >= 0 && hvGetU32(m_entries[p].value.Get(), &plcType) && fins::IsCvPlcType(plcType);
}

Outcome DriverHost::CheckDestination(const TagSpec& tag) const {
    Outcome out;
    if (tag.kind != TagSpec::Kind::Friendly) return out;
    uint32_t size = 0;
    int i = FindEntry(m_entries, "Fins.AddressListSize");
    if (i < 0 || !hvGetU32(m_entries[i].value.Get(), &size) || size == 0) {
        out.error = "no FINS destination is configured (Fins.AddressListSize is 0); set one with: halvorn --settings " +
                    m_settingsPath + " config target udp://HOST:PORT";
        return out;
    }
    // The CV table has EM words of banks 0 to 7 only; its later indexes are other areas.
    if (IsCvPlc()) {
        int area = tag.n[1] % 100;
        if ((area >= 25 && area <= 29) || area >= 32)
            out.error = "a CV PLC (Fins.PlcType 1) has EM words of banks 0 to 7 only, and no EM bits";
    }
    return out;
}

Outcome DriverHost::Validate(const TagSpec& tag, TagDefinition* definition) {
    Outcome out = CheckDestination(tag);
    if (!out.error.empty()) return out;
    TagDefinition def;
    // Zeroing matters for the cookie: ReleaseCookie after a failed validation must find null
    // unless the driver set one.
    std::memset(&def, 0, sizeof def);
    // Asks for no particular type; the driver may put a more exact one in the definition, which
    // Write then uses as its hint.
    def.type = HV_VALUE;
    def.blockSize = tag.hasBlock ? tag.blockSize : 0;
    def.n1 = tag.n[0];
    def.n2 = tag.n[1];
    def.n3 = tag.n[2];
    def.n4 = tag.n[3];
    if (!m_parseTag) {
        out.hr = E_NOINTERFACE;
        return out;
    }
    // Kept in a local variable because the driver gets a pointer into it. An empty name is passed
    // as null.
    std::wstring param = tag.kind == TagSpec::Kind::Name ? platform::Utf8ToWide(tag.name.c_str()) : std::wstring();
    out.hr = m_parseTag->Validate(nullptr, param.empty() ? nullptr : param.c_str(), &def);
    if (FAILED(out.hr)) {
        ReleaseCookie(&def);
        // Names the driver does not know are left to a validation it does not implement.
        if (out.hr == E_NOTIMPL && tag.kind == TagSpec::Kind::Name) out.reason = "the driver has no tag of that name";
        Conclude(&out);
    }
    *definition = def;
    return out;
}

HRESULT DriverHost::Call(uint16_t service, uint16_t count, uint16_t index, uint16_t blockSize,
                         const TagDefinition& definition, const wchar_t* stringParam, uint32_t flags, HVALUE value,
                         HVALUE status) {
    IORequest request;
    std::memset(&request, 0, sizeof request);
    request.version = IO_REQUEST_VERSION_CURRENT;
    request.service = service;
    request.count = count;
    request.index = index;
    request.blockSize = blockSize;
    request.n1 = definition.n1;
    request.n2 = definition.n2;
    request.n3 = definition.n3;
    request.n4 = definition.n4;
    request.value = value;
    request.status = status;
    request.flags = flags;
    request.cookie = definition.cookie;
    request.tagName = nullptr;
    request.stringParam = stringParam;
    return m_instance->IO(&request, value);
}

Outcome DriverHost::Execute(const TagSpec& tag, uint16_t service, uint16_t count, uint16_t index,
                            uint16_t blockSize, const TagDefinition& definition, HVALUE value) {
    Outcome out;
    HValueRef status = HValueRef::Create();
    std::wstring param = tag.kind == TagSpec::Kind::Name ? platform::Utf8ToWide(tag.name.c_str()) : std::wstring();
    m_requestEntry = definition.n1 >= 0 ? static_cast<uint32_t>(definition.n1) : 0;
    out.hr = Call(service, count, index, blockSize, definition, param.empty() ? nullptr : param.c_str(),
                  IO_REQUEST_FLAG_VALIDATED, value, status.Get());
    if (status.Get() && hvGetType(status.Get()) == HV_STR) {
        const char* text = nullptr;
        if (hvGetStr(status.Get(), &text) && text) out.status = text;
    }
    Conclude(&out);
    return out;
}

void DriverHost::GoOfflineNow() {
    // IO.WorkOnline (-1.0.0.4) := 0, validated by the driver itself.
    TagDefinition workOnline;
    std::memset(&workOnline, 0, sizeof workOnline);
    workOnline.type = HV_VALUE;
    workOnline.n1 = -1;
    workOnline.n4 = 4;
    HValueRef zero = HValueRef::Create();
    hvSetI32(zero.Get(), 0);
    HValueRef status = HValueRef::Create();
    Call(IO_SERVICE_WRITE_VALUE, 1, 0, 1, workOnline, nullptr, 0, zero.Get(), status.Get());
}

Outcome DriverHost::PrepareRead(const TagSpec& tag, uint32_t count, PreparedRead* prepared) {
    TagSpec tagSpec = tag;
    Outcome out;
    // The request holds counts and block sizes in 16 bits, so a larger count would be cut: 65537
    // would become 1.
    if (count > 65535) {
        out.error = "COUNT must be 1 to 65535";
        return out;
    }
    // A count on a single tag reads it as a block of that many elements.
    if (!tagSpec.hasBlock && count > 1) {
        tagSpec.hasBlock = true;
        tagSpec.blockSize = static_cast<uint16_t>(count);
    }
    TagDefinition def;
    out = Validate(tagSpec, &def);
    if (!out.Ok()) return out;
    // Taken from the definition, not from the tag, because the driver may have changed the size
    // while validating.
    uint16_t block = def.blockSize;
    uint16_t service = IO_SERVICE_READ_VALUE;
    uint16_t n = 1;
    uint16_t index = 0;
    // A block of 10 read with count 4 becomes an element read from index 0. With count 0 or 10 and
    // no index it is a whole block read below.
    if (tagSpec.hasIndex || (block > 0 && count > 0 && count != block)) {
        index = tagSpec.hasIndex ? tagSpec.index : 0;
        n = static_cast<uint16_t>(count > 0 ? count : 1);
        // With a block of 10, index 8 and count 4 give 8 + 4 = 12 and are refused, while index 6
        // gives 10 and just fits.
        if (block == 0 || uint32_t{index} + n > block) {
            ReleaseCookie(&def);
            out.error = "elements " + std::to_string(index) + " to " + std::to_string(index + n - 1) +
                        " are outside the block of " + std::to_string(block);
            return out;
        }
        service = IO_SERVICE_READ_BLOCK_ELEMENT;
    } else if (block > 0) {
        service = IO_SERVICE_READ_BLOCK;
        n = block;
    }
    // Frees the cookie of an earlier use of the same object. It happens only once the new read is
    // known to be good, so a failed call leaves the old one usable.
    ReleasePrepared(prepared);
    prepared->tagSpec = std::move(tagSpec);
    // The cookie moves along with the definition; from here ReleasePrepared has to free it.
    prepared->definition = def;
    prepared->service = service;
    prepared->count = n;
    prepared->index = index;
    prepared->blockSize = block > 0 ? block : 1;
    return out;
}

// Can be called again and again on one prepared read without a new validation, each time with a
// fresh value. The cookie is left alone.
Outcome DriverHost::ReadPrepared(const PreparedRead& prepared, HValueRef* value) {
    *value = HValueRef::Create();
    return Execute(prepared.tagSpec, prepared.service, prepared.count, prepared.index, prepared.blockSize,
                   prepared.definition, value->Get());
}

void DriverHost::ReleasePrepared(PreparedRead* prepared) { ReleaseCookie(&prepared->definition); }

Outcome DriverHost::Read(const TagSpec& tag, uint32_t count, HValueRef* value) {
    PreparedRead prepared;
    Outcome out = PrepareRead(tag, count, &prepared);
    if (!out.Ok()) return out;
    out = ReadPrepared(prepared, value);
    // Released whether the read worked or not. A failed PrepareRead has handed nothing over, so
    // the return above needs no release.
    ReleasePrepared(&prepared);
    return out;
}

Outcome DriverHost::Write(const TagSpec& tag, const std::vector<std::string>& texts) {
    Outcome out;
    if (texts.empty() || texts.size() > 65535) {
        out.error = "write needs 1 to 65535 values";
        return out;
    }
    TagSpec tagSpec = tag;
    uint16_t k = static_cast<uint16_t>(texts.size());
    if (!tagSpec.hasBlock && k > 1) {
        tagSpec.hasBlock = true;
        tagSpec.blockSize = k;
    }
    TagDefinition def;
    out = Validate(tagSpec, &def);
    if (!out.Ok()) return out;
    std::vector<HValueRef> items;
    if (def.access & TAG_ACCESS_NOT_WRITABLE) {
        ReleaseCookie(&def);
        out.error = "read only: the driver validates " + tag.text + " without write access (see 'halvorn browse')";
        return out;
    }
    const ValueForm form = ProtocolValueForm(def, IsCvPlc());
    if (form.readOnly != nullptr) {
        ReleaseCookie(&def);
        out.error = std::string("read only: ") + form.readOnly + " (of the controller's data only PLC.Clock is written)";
        return out;
    }
    unsigned hint = IsScalarType(def.type) ? def.type : form.type;
    for (const std::string& t : texts) {
        HValueRef v;
        std::string why;
        if (!ParseWriteValue(form, hint, t, &v, &why)) {
            ReleaseCookie(&def);
            out.error = why;
            return out;
        }
        items.push_back(std::move(v));
    }
    uint16_t block = def.blockSize;
    uint16_t service = IO_SERVICE_WRITE_VALUE;
    uint16_t index = 0;
    if (tagSpec.hasIndex || (block > 0 && k != block)) {
        index = tagSpec.hasIndex ? tagSpec.index : 0;
        if (block == 0 || uint32_t{index} + k > block) {
            ReleaseCookie(&def);
            out.error = std::to_string(k) + " values from element " + std::to_string(index) +
                        " do not fit the block of " + std::to_string(block);
            return out;
        }
        service = IO_SERVICE_WRITE_BLOCK_ELEMENT;
    } else if (block > 0 || k > 1) {
        // A single tag written with several values (a tag that takes any block size).
        service = IO_SERVICE_WRITE_BLOCK;
        if (block == 0) block = k;
    }
    HValueRef value = MakeWriteValue(items, service != IO_SERVICE_WRITE_VALUE);
    if (!value.Get()) {
        ReleaseCookie(&def);
        out.error = "out of memory building the value";
        return out;
    }
    out = Execute(tagSpec, service, k, index, block > 0 ? block : 1, def, value.Get());
    ReleaseCookie(&def);
    return out;
}

Outcome DriverHost::WriteValue(const TagSpec& tag, HVALUE value) {
    TagDefinition def;
    Outcome out = Validate(tag, &def);
    if (!out.Ok()) return out;
    // Writes the caller's value as it is, without parsing or hint, as a single value even if the
    // tag has a block.
    out = Execute(tag, IO_SERVICE_WRITE_VALUE, 1, 0, 1, def, value);
    ReleaseCookie(&def);
    return out;
}

Outcome DriverHost::GetStatus(const std::string& name, HValueRef* value) {
    Outcome out;
    *value = HValueRef::Create();
    out.hr = m_instance->GetStatus(name.c_str(), value->Get());
    Conclude(&out);
    return out;
}

Outcome DriverHost::SetStatus(const std::string& name, const std::string& valueText) {
    Outcome out;
    HValueRef value;
    // There is no tag definition to give a hint, so the text alone decides the type. Text that
    // cannot be parsed returns before the driver is called.
    if (!ParseLooseValue(valueText, HV_NULL, &value, &out.error)) return out;
    out.hr = m_instance->SetStatus(name.c_str(), value.Get());
    Conclude(&out);
    return out;
}

Outcome DriverHost::Browse(std::vector<BrowseItem>* items) {
    Outcome out;
    // Cleared first, so after a failure the list holds only what this browse delivered.
    items->clear();
    if (!m_importTags) {
        out.hr = E_NOINTERFACE;
        return out;
    }
    // The root collector writes at depth 0, and the items of a folder there get depth 1 through
    // its child. The local reference keeps the root alive during the import.
    RefPtr<IIOImportCallback> root = RefPtr<IIOImportCallback>::Adopt(new ImportCollector(items, 0));
    out.hr = m_importTags->ImportTags(root.Get());
    Conclude(&out);
    return out;
}

}  // namespace hostcli

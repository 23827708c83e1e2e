// The host side of one run of the halvorn command: the driver module loaded
// with dlopen, the settings value kept in the settings file, and the module's
// singleton driver instance through which every request goes.
//
// The settings value is handed over with drvSetSettingsHandle, so the driver
// fills, migrates and saves it as it does for any host; the file is written
// back (atomically) only when the value's parameters changed. Requests go to
// one instance of our own (drvCreateDriverInstance) configured with the same
// value: its IIODriverInstance gives the result codes that the flat drvIO
// would reduce to 1 or -1, tags are validated through its IIOParseTag first
// and browsed through its IIOImportTags, and releasing it at the end of the
// run ends the driver's threads while the program is still whole.
//
// The instance's host object listens to its log (IIOLogListener), whatever
// the user's log settings: the lines logged since the previous request give a
// failed request its reason.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "halvorn/driver.h"
#include "halvorn/lumox.h"
#include "host/settings_file.h"
#include "host/tag_notation.h"
#include "runtime/refcount.h"

namespace hostcli {

// The entry points of the module, resolved with dlsym.
struct DriverModule {
    void* library = nullptr;  // stays loaded for the life of the process
    std::string path;
    PFN_drvGetDriverName GetDriverName = nullptr;
    PFN_drvGetCaps GetCaps = nullptr;
    PFN_drvSetSettingsHandle SetSettingsHandle = nullptr;
    PFN_drvDriverDialog DriverDialog = nullptr;
    PFN_drvStartComm StartComm = nullptr;
    PFN_drvStopComm StopComm = nullptr;
    PFN_drvIO IO = nullptr;
    PFN_drvGetStatus GetStatus = nullptr;
    PFN_drvSetStatus SetStatus = nullptr;
    PFN_drvGetDriverObject GetDriverObject = nullptr;
    PFN_drvCreateDriverInstance CreateDriverInstance = nullptr;
    PFN_LumoxLibGetVersion LumoxLibGetVersion = nullptr;
    PFN_LumoxLibGetVersion LumoxLibGetVersionFull = nullptr;

    bool Load(const std::string& modulePath, std::string* error);
};

// The outcome of one request. error is set when the host refused it before
// asking the driver (bad value, wrong count, no destination configured).
struct Outcome {
    HRESULT hr = S_OK;
    std::string error;
    std::string status;  // status text the driver stored (framework tags), may be empty
    std::string reason;  // of a failure: from the driver's log lines of the request
    std::string explanation;  // of a failure: what the settings tell of its cause (host/explain.h)
    bool Ok() const { return error.empty() && SUCCEEDED(hr); }
};

// The host object of our driver instance: it keeps the lines the instance
// logs (at most kMaxLines, the newest) until the next Take.
class LogCapture final : public CInterfaceImpl<IIOLogListener> {
public:
    static constexpr size_t kMaxLines = 256;
    void HALVORN_COMCALL OnLogLine(const char* category, const char* text) override;
    // The lines since the last Take, each "CATEGORY\tTEXT"; forgets them.
    std::vector<std::string> Take();
    // While tapped, every line is also kept (at most kMaxLines, the newest)
    // for TakeTapped, whatever Take does meanwhile.
    void SetTap(bool on);
    std::vector<std::string> TakeTapped();
    // What the driver says about its own log (a file it cannot open), each
    // once, since the last TakeNotices.
    std::vector<std::string> TakeNotices();
    // Hands the lines that tell how a connection, a dial or a RAS device's
    // answer progresses to progress (on the driver's thread), or none.
    void SetProgress(std::function<void(const std::string&)> progress);
    // When the last connection attempt began ("CONNECTING...", "RECONNECTING..."),
    // on the injectable clock; 0 before one.
    uint64_t LastAttemptMs();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    bool m_tapping = false;
    std::vector<std::string> m_tapped;
    std::vector<std::string> m_notices;
    uint64_t m_lastAttemptMs = 0;
    std::function<void(const std::string&)> m_progress;
};

// One line of the import tree.
struct BrowseItem {
    int depth = 0;
    uint32_t kind = 0;
    std::string name;
    std::string description;
    std::string tagString;
    uint32_t access = 0;
    uint32_t blockSizeOrIndex = 0;
};

class DriverHost {
public:
    DriverHost() = default;
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // Reads the settings file (refusing a damaged one before anything else),
    // loads the module and hands the settings over. With createNew the file
    // must not exist (unless overwrite) and the driver's defaults fill an empty value.
    bool Open(const std::string& modulePath, const std::string& settingsPath, bool createNew, bool overwrite,
              std::string* error);

    // Writes the file back when the driver's value differs from what was read.
    // *written tells whether the file was replaced.
    bool SaveIfChanged(bool* written, std::string* error);

    // The parameters the driver keeps in the settings value now.
    const std::vector<SettingsEntry>& Parameters() const { return m_entries; }

    // Replaces (or adds, or removes with a null value) parameters and hands the
    // new value to the driver again, so what is stored is the driver's form.
    bool ChangeParameters(const std::vector<SettingsEntry>& set, const std::vector<std::string>& remove,
                          std::string* error);

    Outcome Start();
    HRESULT Stop();
    // The configuration dialog of our instance; OK saves into the settings
    // value. A failure carries the reason the driver logged (none: cancelled).
    Outcome Dialog();
    bool Started() const { return m_started; }

    // Validates the tag (numbers or name) through IIOParseTag. The caller
    // releases definition->cookie when it is set (ReleaseCookie).
    Outcome Validate(const TagSpec& tag, TagDefinition* definition);
    static void ReleaseCookie(TagDefinition* definition);

    // A read validated once and repeated (poll): the host keeps the validated
    // numbers and cookie, as a SCADA host does between requests.
    struct PreparedRead {
        TagSpec tagSpec;
        TagDefinition definition{};
        uint16_t service = 0;
        uint16_t count = 0;
        uint16_t index = 0;
        uint16_t blockSize = 0;
    };
    // count: 0 when none was given. ReleasePrepared gives back the cookie.
    Outcome PrepareRead(const TagSpec& tag, uint32_t count, PreparedRead* prepared);
    Outcome ReadPrepared(const PreparedRead& prepared, HValueRef* value);
    static void ReleasePrepared(PreparedRead* prepared);

    Outcome Read(const TagSpec& tag, uint32_t count, HValueRef* value);
    Outcome Write(const TagSpec& tag, const std::vector<std::string>& values);
    // Writes value, as it is, to a single tag.
    Outcome WriteValue(const TagSpec& tag, HVALUE value);
    // Keeps the lines the driver logs from now on (TakeTappedLog) until TapLog(false).
    void TapLog(bool on) { m_capture->SetTap(on); }
    // Progress lines of connecting, dialling and RAS (LogCapture::SetProgress).
    void SetProgress(std::function<void(const std::string&)> progress) { m_capture->SetProgress(std::move(progress)); }
    std::vector<std::string> TakeTappedLog() { return m_capture->TakeTapped(); }
    // The driver's notices about its log file since the last call (see LogCapture).
    std::vector<std::string> TakeLogNotices() { return m_capture->TakeNotices(); }
    Outcome GetStatus(const std::string& name, HValueRef* value);
    Outcome SetStatus(const std::string& name, const std::string& valueText);
    Outcome Browse(std::vector<BrowseItem>* items);

    const DriverModule& Module() const { return m_module; }
    const std::string& SettingsPath() const { return m_settingsPath; }

private:
    bool HandSettings(std::string* error);
    bool RefreshEntries(std::string* error);
    Outcome CheckDestination(const TagSpec& tag) const;
    // Whether Fins.PlcType names a CV PLC.
    bool IsCvPlc() const;
    // Gives a failed outcome the reason the driver logged since the last request.
    void Conclude(Outcome* outcome);
    // One IORequest to the instance; status receives the driver's status text.
    HRESULT Call(uint16_t service, uint16_t count, uint16_t index, uint16_t blockSize, const TagDefinition& definition,
                 const wchar_t* stringParam, uint32_t flags, HVALUE value, HVALUE status);
    // The interrupt's action while started: IO.WorkOnline 0 from the interrupt's
    // thread, as a second host thread may write it; the layer stops, so a request
    // waiting for its reply (up to IO.TimeoutMs) or for the first connection ends at once.
    void GoOfflineNow();
    Outcome Execute(const TagSpec& tag, uint16_t service, uint16_t count, uint16_t index, uint16_t blockSize,
                    const TagDefinition& definition, HVALUE value);

    DriverModule m_module;
    std::string m_settingsPath;
    std::string m_fileText;  // the file as read (empty for a new one)
    bool m_fileExists = false;
    SettingsDocument m_document;
    std::vector<unsigned char> m_loadedSerialized;
    HValueRef m_settings;
    std::vector<SettingsEntry> m_entries;
    RefPtr<LogCapture> m_capture;
    RefPtr<IIODriverInstance> m_instance;
    RefPtr<IIOParseTag> m_parseTag;
    RefPtr<IIOImportTags> m_importTags;
    bool m_started = false;
    uint32_t m_requestEntry = 0;  // the address-list entry of the request in progress (its N1)
};

// Renders the access flags of a tag: "rw", "r", "w" or "-".
const char* AccessText(uint32_t accessFlags);

}  // namespace hostcli

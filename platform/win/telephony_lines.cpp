// The line devices on Windows: the system's TAPI line devices (tapi32)
// first, then the AT-command engine's modems of the registry's Modems key.
//  - One application of ours is a tapi32 application (lineInitializeExA with
//    its hidden window, so the callback runs on the initialising thread when
//    it dispatches messages) and one of the engine; device indices below the
//    system's count are its devices, the rest the engine's, shifted.
//  - A system line or call gets a handle of ours with kSystemHandle set (the
//    engine's counters stay far below it); lineMakeCall writes the call's
//    HCALL into its entry when the request completes.
//  - The system's callback arrives with the entry of the line as callback
//    instance and is handed on with the caller's instance and our handles.
//  - "comm/datamodem" of lineGetID gives the call's COM handle, which the
//    caller owns and closes.
// Threads: as platform/telephony.h; the tables are under one lock, which is
// never held while tapi32 or the engine is called.
#include <windows.h>
#include <tapi.h>

#include "platform/telephony.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/telephony_bridge.h"

namespace platform {
namespace {

constexpr uint32_t kSystemHandle = 0x80000000u;
constexpr DWORD kApiVersionAsked = 0x00020000;  // lineInitializeEx: any version up to TAPI 2.0

struct SystemApp {
    HLINEAPP app = 0;
    uint32_t systemCount = 0;
    LineApp engineApp = 0;
    LineCallback callback = nullptr;
};

struct SystemLine;

struct SystemCall {
    HCALL call = 0;  // written by tapi32 when a lineMakeCall completes
    HLINE line = 0;
};

struct SystemLine {
    HLINE line = 0;
    LineApp app = 0;
    uintptr_t instance = 0;  // the caller's callback instance
    LineCallback callback = nullptr;
};

struct Tables {
    std::mutex lock;
    uint32_t next = 0;
    std::map<LineApp, SystemApp> apps;
    std::map<LineHandle, std::unique_ptr<SystemLine>> lines;
    std::map<CallHandle, std::unique_ptr<SystemCall>> calls;
};

Tables& TheTables() {
    static Tables* tables = new Tables;  // tapi32 may call back while statics end
    return *tables;
}

uint32_t NewId(Tables& t) {
    for (;;) {
        t.next = (t.next + 1) & ~kSystemHandle;
        const uint32_t id = kSystemHandle | t.next;
        if (t.next != 0 && t.apps.count(id) == 0 && t.lines.count(id) == 0 && t.calls.count(id) == 0) return id;
    }
}

bool IsSystem(uint32_t handle) { return (handle & kSystemHandle) != 0; }

// Ours for a system call handle, made on first sight (an offered call).
CallHandle CallOf(Tables& t, HCALL call, HLINE line) {
    for (const auto& [id, entry] : t.calls)
        if (entry->call == call) return id;
    auto entry = std::make_unique<SystemCall>();
    entry->call = call;
    entry->line = line;
    const CallHandle id = NewId(t);
    t.calls[id] = std::move(entry);
    return id;
}

HCALL SystemCallOf(CallHandle call) {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.calls.find(call);
    return it == t.calls.end() ? 0 : it->second->call;
}

void CALLBACK SystemCallback(DWORD device, DWORD message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
    LineCallback callback = nullptr;
    uintptr_t callerInstance = 0;
    uint32_t ours = 0;
    {
        Tables& t = TheTables();
        std::lock_guard<std::mutex> guard(t.lock);
        SystemLine* line = nullptr;
        LineHandle lineId = 0;
        for (const auto& [id, entry] : t.lines) {
            if (reinterpret_cast<DWORD_PTR>(entry.get()) == instance) {
                line = entry.get();
                lineId = id;
            }
        }
        if (line == nullptr) return;  // a line closed meanwhile
        callback = line->callback;
        callerInstance = line->instance;
        if (message == LINE_CALLSTATE) ours = CallOf(t, static_cast<HCALL>(device), line->line);
        else if (message == LINE_CLOSE) ours = lineId;
    }
    if (callback == nullptr) return;
    if (message == LINE_CALLSTATE) callback(ours, kLineCallState, callerInstance, p1, p2, p3);
    else if (message == LINE_CLOSE) callback(ours, kLineClose, callerInstance, p1, p2, p3);
    else if (message == LINE_REPLY) callback(0, kLineReply, callerInstance, p1, p2, p3);
}

int32_t Result(LONG rc) { return static_cast<int32_t>(rc); }

// Why this thread's last LineOpen failed; the engine says its own reasons.
thread_local bool g_lastOpenSystem = false;

SystemApp* AppOf(Tables& t, LineApp app) {
    auto it = t.apps.find(app);
    return it == t.apps.end() ? nullptr : &it->second;
}

HLINE SystemLineOf(LineHandle line) {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.lines.find(line);
    return it == t.lines.end() ? 0 : it->second->line;
}

// A tapi32 structure of size bytes with its total size set, zeroed.
template <typename T>
std::vector<uint8_t> Buffer(size_t size) {
    std::vector<uint8_t> buffer(size < sizeof(T) ? sizeof(T) : size, 0);
    reinterpret_cast<T*>(buffer.data())->dwTotalSize = static_cast<DWORD>(buffer.size());
    return buffer;
}

}  // namespace

int32_t LineInitialize(LineApp* app, LineCallback callback, const char* appName, uint32_t* deviceCount) {
    if (app == nullptr || deviceCount == nullptr || callback == nullptr) return kLineErrInvalPointer;
    SystemApp entry;
    entry.callback = callback;
    uint32_t engineCount = 0;
    const int32_t engineRc = engine::LineInitialize(&entry.engineApp, callback, appName, &engineCount);
    if (engineRc != 0) return engineRc;
    LINEINITIALIZEEXPARAMS params{};
    params.dwTotalSize = sizeof(params);
    params.dwOptions = LINEINITIALIZEEXOPTION_USEHIDDENWINDOW;
    // Wine's telephony service answers success and leaves the count as it
    // found it: it starts at 0.
    DWORD devices = 0;
    DWORD version = kApiVersionAsked;
    HLINEAPP system = 0;
    const LONG rc = lineInitializeExA(&system, GetModuleHandleW(nullptr), SystemCallback, appName, &devices, &version,
                                      &params);
    // No telephony service is no system device: the engine's modems remain.
    if (rc == 0) {
        entry.app = system;
        entry.systemCount = devices;
    }
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    const LineApp id = NewId(t);
    t.apps[id] = entry;
    *app = id;
    *deviceCount = entry.systemCount + engineCount;
    return 0;
}

int32_t LineShutdown(LineApp app) {
    SystemApp entry;
    std::vector<LineHandle> lines;
    {
        Tables& t = TheTables();
        std::lock_guard<std::mutex> guard(t.lock);
        SystemApp* found = AppOf(t, app);
        if (found == nullptr) return kLineErrInvalAppHandle;
        entry = *found;
        for (const auto& [id, line] : t.lines)
            if (line->app == app) lines.push_back(id);
    }
    for (LineHandle line : lines) LineClose(line);
    LONG rc = 0;
    if (entry.app != 0) rc = lineShutdown(entry.app);
    const int32_t engineRc = engine::LineShutdown(entry.engineApp);
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    t.apps.erase(app);
    return rc != 0 ? Result(rc) : engineRc;
}

namespace {

// The system's device index or the engine's, for one of ours.
struct DeviceOf {
    bool system = false;
    HLINEAPP app = 0;
    LineApp engineApp = 0;
    uint32_t index = 0;
    bool found = false;
};

DeviceOf Locate(LineApp app, uint32_t device) {
    DeviceOf d;
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    SystemApp* entry = AppOf(t, app);
    if (entry == nullptr) return d;
    d.found = true;
    d.app = entry->app;
    d.engineApp = entry->engineApp;
    d.system = device < entry->systemCount;
    d.index = d.system ? device : device - entry->systemCount;
    return d;
}

}  // namespace

int32_t LineNegotiateAPIVersion(LineApp app, uint32_t device, uint32_t lowVersion, uint32_t highVersion,
                                uint32_t* version) {
    const DeviceOf d = Locate(app, device);
    if (!d.found) return kLineErrInvalAppHandle;
    if (!d.system) return engine::LineNegotiateAPIVersion(d.engineApp, d.index, lowVersion, highVersion, version);
    if (version == nullptr) return kLineErrInvalPointer;
    DWORD negotiated = 0;
    LINEEXTENSIONID extension{};
    const LONG rc = lineNegotiateAPIVersion(d.app, d.index, lowVersion, highVersion, &negotiated, &extension);
    if (rc == 0) *version = negotiated;
    return Result(rc);
}

namespace {

// The capabilities of a system line device.
int32_t SystemDevCaps(HLINEAPP app, uint32_t index, uint32_t version, LineDevCaps* caps) {
    std::vector<uint8_t> buffer = Buffer<LINEDEVCAPS>(1264);
    auto* info = reinterpret_cast<LINEDEVCAPS*>(buffer.data());
    LONG rc = lineGetDevCapsA(app, index, version, 0, info);
    if (rc == 0 && info->dwNeededSize > info->dwTotalSize) {
        buffer = Buffer<LINEDEVCAPS>(info->dwNeededSize);
        info = reinterpret_cast<LINEDEVCAPS*>(buffer.data());
        rc = lineGetDevCapsA(app, index, version, 0, info);
    }
    if (rc != 0) return Result(rc);
    *caps = LineDevCaps{};
    caps->permanentLineId = info->dwPermanentLineID;
    caps->stringFormat = info->dwStringFormat;
    caps->mediaModes = info->dwMediaModes;
    const size_t offset = info->dwLineNameOffset, size = info->dwLineNameSize;
    if (size != 0 && offset <= buffer.size() && size <= buffer.size() - offset) {
        const char* name = reinterpret_cast<const char*>(buffer.data() + offset);
        caps->lineName.assign(name, strnlen(name, size));
    }
    return 0;
}

}  // namespace

int32_t LineGetDevCaps(LineApp app, uint32_t device, uint32_t version, LineDevCaps* caps) {
    const DeviceOf d = Locate(app, device);
    if (!d.found) return kLineErrInvalAppHandle;
    if (!d.system) return engine::LineGetDevCaps(d.engineApp, d.index, version, caps);
    if (caps == nullptr) return kLineErrInvalPointer;
    return SystemDevCaps(d.app, d.index, version, caps);
}

int32_t LineOpen(LineApp app, uint32_t device, LineHandle* line, uint32_t version, uint32_t privileges,
                 uint32_t mediaModes, uintptr_t callbackInstance) {
    const DeviceOf d = Locate(app, device);
    g_lastOpenSystem = d.found && d.system;
    if (!d.found) return kLineErrInvalAppHandle;
    if (!d.system)
        return engine::LineOpen(d.engineApp, d.index, line, version, privileges, mediaModes, callbackInstance);
    if (line == nullptr) return kLineErrInvalPointer;
    auto entry = std::make_unique<SystemLine>();
    entry->app = app;
    entry->instance = callbackInstance;
    SystemLine* raw = entry.get();
    LineHandle id = 0;
    {
        Tables& t = TheTables();
        std::lock_guard<std::mutex> guard(t.lock);
        entry->callback = t.apps[app].callback;
        id = NewId(t);
        t.lines[id] = std::move(entry);
    }
    HLINE opened = 0;
    const LONG rc = lineOpenA(d.app, d.index, &opened, version, 0, reinterpret_cast<DWORD_PTR>(raw), privileges,
                              mediaModes, nullptr);
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (rc != 0) {
        t.lines.erase(id);
        return Result(rc);
    }
    raw->line = opened;
    *line = id;
    return 0;
}

std::string LineOpenErrorText() { return g_lastOpenSystem ? std::string() : engine::LineOpenErrorText(); }

int32_t LineSetStatusMessages(LineHandle line, uint32_t lineStates, uint32_t addressStates) {
    if (!IsSystem(line)) return engine::LineSetStatusMessages(line, lineStates, addressStates);
    const HLINE system = SystemLineOf(line);
    if (system == 0) return kLineErrInvalLineHandle;
    return Result(lineSetStatusMessages(system, lineStates, addressStates));
}

int32_t LineGetAddressStatus(LineHandle line, uint32_t addressId, LineAddressStatus* status) {
    if (!IsSystem(line)) return engine::LineGetAddressStatus(line, addressId, status);
    const HLINE system = SystemLineOf(line);
    if (system == 0) return kLineErrInvalLineHandle;
    if (status == nullptr) return kLineErrInvalPointer;
    std::vector<uint8_t> buffer = Buffer<LINEADDRESSSTATUS>(sizeof(LINEADDRESSSTATUS) + 64);
    auto* info = reinterpret_cast<LINEADDRESSSTATUS*>(buffer.data());
    const LONG rc = lineGetAddressStatusA(system, addressId, info);
    if (rc != 0) return Result(rc);
    status->numInUse = info->dwNumInUse;
    status->numActiveCalls = info->dwNumActiveCalls;
    return 0;
}

int32_t LineClose(LineHandle line) {
    if (!IsSystem(line)) return engine::LineClose(line);
    const HLINE system = SystemLineOf(line);
    if (system == 0) return kLineErrInvalLineHandle;
    const LONG rc = lineClose(system);
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    t.lines.erase(line);
    for (auto it = t.calls.begin(); it != t.calls.end();) {
        if (it->second->line == system) it = t.calls.erase(it);
        else ++it;
    }
    return Result(rc);
}

int32_t LineMakeCall(LineHandle line, CallHandle* call, const char* number, uint32_t countryCode,
                     const LineCallParams* params) {
    if (!IsSystem(line)) return engine::LineMakeCall(line, call, number, countryCode, params);
    const HLINE system = SystemLineOf(line);
    if (system == 0) return kLineErrInvalLineHandle;
    if (call == nullptr || number == nullptr) return kLineErrInvalPointer;
    // The call parameters as the layer asks for them (1136 bytes, the
    // displayable address at 0x70 and empty).
    std::vector<uint8_t> buffer = Buffer<LINECALLPARAMS>(1136);
    auto* p = reinterpret_cast<LINECALLPARAMS*>(buffer.data());
    const LineCallParams wanted = params ? *params : LineCallParams{};
    p->dwMediaMode = wanted.mediaMode;
    p->dwCallParamFlags = wanted.callParamFlags;
    p->dwAddressMode = wanted.addressMode;
    p->dwAddressID = wanted.addressId;
    p->dwDisplayableAddressOffset = 0x70;
    SystemCall* raw = nullptr;
    CallHandle id = 0;
    {
        Tables& t = TheTables();
        std::lock_guard<std::mutex> guard(t.lock);
        auto entry = std::make_unique<SystemCall>();
        entry->line = system;
        raw = entry.get();
        id = NewId(t);
        t.calls[id] = std::move(entry);
    }
    // tapi32 writes the HCALL when the request completes: into the entry, which stays.
    const LONG rc = lineMakeCallA(system, &raw->call, number, countryCode, p);
    if (rc < 0) {
        Tables& t = TheTables();
        std::lock_guard<std::mutex> guard(t.lock);
        t.calls.erase(id);
        return Result(rc);
    }
    *call = id;
    return Result(rc);
}

int32_t LineAccept(CallHandle call) {
    if (!IsSystem(call)) return engine::LineAccept(call);
    const HCALL system = SystemCallOf(call);
    return system == 0 ? kLineErrInvalCallHandle : Result(lineAccept(system, nullptr, 0));
}

int32_t LineAnswer(CallHandle call) {
    if (!IsSystem(call)) return engine::LineAnswer(call);
    const HCALL system = SystemCallOf(call);
    return system == 0 ? kLineErrInvalCallHandle : Result(lineAnswer(system, nullptr, 0));
}

int32_t LineDrop(CallHandle call) {
    if (!IsSystem(call)) return engine::LineDrop(call);
    const HCALL system = SystemCallOf(call);
    return system == 0 ? kLineErrInvalCallHandle : Result(lineDrop(system, nullptr, 0));
}

int32_t LineDeallocateCall(CallHandle call) {
    if (!IsSystem(call)) return engine::LineDeallocateCall(call);
    const HCALL system = SystemCallOf(call);
    if (system == 0) return kLineErrInvalCallHandle;
    const LONG rc = lineDeallocateCall(system);
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    t.calls.erase(call);
    return Result(rc);
}

int32_t LineGetCommHandle(CallHandle call, NativeHandle* handle) {
    if (!IsSystem(call)) return engine::LineGetCommHandle(call, handle);
    const HCALL system = SystemCallOf(call);
    if (system == 0) return kLineErrInvalCallHandle;
    if (handle == nullptr) return kLineErrInvalPointer;
    // A handle, then the device's name: 1048 bytes hold both.
    std::vector<uint8_t> buffer = Buffer<VARSTRING>(1048);
    auto* info = reinterpret_cast<VARSTRING*>(buffer.data());
    const LONG rc = lineGetIDA(0, 0, system, LINECALLSELECT_CALL, info, "comm/datamodem");
    if (rc != 0) return Result(rc);
    if (info->dwStringSize < sizeof(HANDLE) || info->dwStringOffset > buffer.size() ||
        sizeof(HANDLE) > buffer.size() - info->dwStringOffset)
        return kLineErrOperationFailed;
    HANDLE comm = nullptr;
    std::memcpy(&comm, buffer.data() + info->dwStringOffset, sizeof(comm));
    *handle = comm;
    return 0;
}

int32_t LineGetCallInfo(CallHandle call, LineCallInfo* info) {
    if (!IsSystem(call)) return engine::LineGetCallInfo(call, info);
    const HCALL system = SystemCallOf(call);
    if (system == 0) return kLineErrInvalCallHandle;
    if (info == nullptr) return kLineErrInvalPointer;
    std::vector<uint8_t> buffer = Buffer<LINECALLINFO>(1320);
    auto* details = reinterpret_cast<LINECALLINFO*>(buffer.data());
    const LONG rc = lineGetCallInfoA(system, details);
    if (rc != 0) return Result(rc);
    info->rate = details->dwRate;
    std::vector<uint8_t> statusBuffer = Buffer<LINECALLSTATUS>(sizeof(LINECALLSTATUS) + 64);
    auto* status = reinterpret_cast<LINECALLSTATUS*>(statusBuffer.data());
    info->callState = lineGetCallStatus(system, status) == 0 ? status->dwCallState : 0;
    return 0;
}

int32_t LineConfigDialog(uint32_t permanentLineId, uintptr_t parentWindow) {
    LINEINITIALIZEEXPARAMS params{};
    params.dwTotalSize = sizeof(params);
    params.dwOptions = LINEINITIALIZEEXOPTION_USEHIDDENWINDOW;
    DWORD devices = 0;  // see LineInitialize
    DWORD version = kApiVersionAsked;
    HLINEAPP app = 0;
    LONG rc = lineInitializeExA(&app, GetModuleHandleW(nullptr), SystemCallback, "TapiComm", &devices, &version, &params);
    if (rc != 0) return Result(rc);
    rc = kLineErrBadDeviceId;
    for (DWORD i = 0; i < devices; ++i) {
        DWORD negotiated = 0;
        LINEEXTENSIONID extension{};
        LineDevCaps caps;
        if (lineNegotiateAPIVersion(app, i, 0x00010003, 0x00010004, &negotiated, &extension) != 0 ||
            SystemDevCaps(app, i, negotiated, &caps) != 0 || caps.permanentLineId != permanentLineId)
            continue;
        rc = lineConfigDialogA(i, reinterpret_cast<HWND>(parentWindow), "comm/datamodem");
        break;
    }
    lineShutdown(app);
    return Result(rc);
}

}  // namespace platform

#include "physical/tapi.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/thread.h"

// ---------------------------------------------------------------- the platform's line functions

int32_t LineApi::Initialize(platform::LineApp* app, platform::LineCallback callback, const char* appName,
                            uint32_t* deviceCount) {
    return platform::LineInitialize(app, callback, appName, deviceCount);
}
int32_t LineApi::Shutdown(platform::LineApp app) { return platform::LineShutdown(app); }
int32_t LineApi::NegotiateAPIVersion(platform::LineApp app, uint32_t device, uint32_t low, uint32_t high,
                                     uint32_t* version) {
    return platform::LineNegotiateAPIVersion(app, device, low, high, version);
}
int32_t LineApi::GetDevCaps(platform::LineApp app, uint32_t device, uint32_t version, platform::LineDevCaps* caps) {
    return platform::LineGetDevCaps(app, device, version, caps);
}
int32_t LineApi::Open(platform::LineApp app, uint32_t device, platform::LineHandle* line, uint32_t version,
                      uint32_t privileges, uint32_t mediaModes, uintptr_t instance) {
    return platform::LineOpen(app, device, line, version, privileges, mediaModes, instance);
}
std::string LineApi::OpenErrorText() { return platform::LineOpenErrorText(); }
int32_t LineApi::SetStatusMessages(platform::LineHandle line, uint32_t lineStates, uint32_t addressStates) {
    return platform::LineSetStatusMessages(line, lineStates, addressStates);
}
int32_t LineApi::GetAddressStatus(platform::LineHandle line, uint32_t addressId,
                                  platform::LineAddressStatus* status) {
    return platform::LineGetAddressStatus(line, addressId, status);
}
int32_t LineApi::Close(platform::LineHandle line) { return platform::LineClose(line); }
int32_t LineApi::MakeCall(platform::LineHandle line, platform::CallHandle* call, const char* number,
                          uint32_t countryCode, const platform::LineCallParams* params) {
    return platform::LineMakeCall(line, call, number, countryCode, params);
}
int32_t LineApi::Accept(platform::CallHandle call) { return platform::LineAccept(call); }
int32_t LineApi::Answer(platform::CallHandle call) { return platform::LineAnswer(call); }
int32_t LineApi::Drop(platform::CallHandle call) { return platform::LineDrop(call); }
int32_t LineApi::DeallocateCall(platform::CallHandle call) { return platform::LineDeallocateCall(call); }
int32_t LineApi::GetCommHandle(platform::CallHandle call, platform::NativeHandle* handle) {
    return platform::LineGetCommHandle(call, handle);
}
int32_t LineApi::GetCallInfo(platform::CallHandle call, platform::LineCallInfo* info) {
    return platform::LineGetCallInfo(call, info);
}

LineApi& PlatformLineApi() {
    static LineApi lines;
    return lines;
}

// ---------------------------------------------------------------- texts

std::string LineResultName(int32_t result) {
    if (const char* name = platform::LineErrorName(result)) return name;
    char text[16];
    std::snprintf(text, sizeof(text), "ID=%Xh", static_cast<unsigned>(result));
    return text;
}

const char* ModemStatusText(uint16_t status) {
    static const char* const kTexts[] = {
        "No status!",       "Modem initialized OK!", "Modem error at initialization!", "Modem error at dial!",
        "Connecting...",    "Connected!",            "Disconnecting...",               "Disconnected OK!",
        "Error: no dial tone!", "Error: busy!",      "Error: no answer!",              "Error: unknown!",
        "Ringing...",
    };
    return status < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[status] : "Unknown status!";
}

namespace {

constexpr const char* kAppName = "TapiComm";
constexpr uint32_t kAllLineStates = 0xBFFFFF;
constexpr uint32_t kAllAddressStates = 0x1FF;
constexpr uint32_t kCallParamsIdle = 2;
constexpr size_t kMaxUnclaimedReplies = 64;

// Every CTapi, so a notification finds the object its instance value names.
// The lock is held while the object handles it: no object goes away meanwhile.
std::recursive_mutex& RegistryLock() {
    static std::recursive_mutex lock;
    return lock;
}
std::set<const void*>& Registry() {
    static std::set<const void*> objects;
    return objects;
}

}  // namespace

// ---------------------------------------------------------------- CTapi

CTapi::CTapi(CIOGlobals* globals, SPhysicalLayerSpy* owner, LineApi* lines,
             std::unique_ptr<platform::SerialDevice> device)
    : CSerialPort(globals, owner, std::move(device)), m_lines(lines ? *lines : PlatformLineApi()) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    Registry().insert(this);
}

CTapi::~CTapi() {
    {
        std::lock_guard<std::recursive_mutex> guard(RegistryLock());
        Registry().erase(this);
    }
    // A line left open by an owner that did not close it: its application ends.
    if (m_app != 0) m_lines.Shutdown(m_app);
}

void CTapi::SetError(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_tapiError = n < 0 ? std::string() : std::string(text);
}

void CTapi::SetModemStatus(uint16_t status) {
    m_modemStatus.store(status, std::memory_order_release);
    Log(LOG_TAPI, "ModemStatus: '%s'", ModemStatusText(status));
    m_changed.Set();
}

void CTapi::NextCallSerial() {
    uint32_t next = m_callSerial.load(std::memory_order_relaxed) + 1;
    if (next == 0) next = 1;
    m_callSerial.store(next, std::memory_order_release);
}

uint16_t CTapi::ConnectionState() const {
    if (IsModemConnected()) return 2;
    switch (Status()) {
        case kModemConnecting:
        case kModemRinging:
            return 1;
        case kModemDisconnecting:
            return 3;
        default:
            return 0;
    }
}

bool CTapi::ShutdownApp(const char* failureLine) {
    int32_t rc = m_lines.Shutdown(m_app);
    m_app = 0;
    if (rc < 0) {
        Log(LOG_TAPI, failureLine, LineResultName(rc).c_str());
        return false;
    }
    return true;
}

int32_t CTapi::GetListOfDevices(std::vector<std::string>* names, std::vector<uint32_t>* permanentIds) {
    names->clear();
    permanentIds->clear();
    platform::LineApp app = 0;
    uint32_t count = 0;
    int32_t rc = m_lines.Initialize(&app, &CTapi::LineCallback, kAppName, &count);
    if (rc < 0) {
        Log(LOG_TAPI, "GetListOfDevices: lineInitialize failed (%s)", LineResultName(rc).c_str());
        return rc;
    }
    uint32_t listed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t version = 0;
        rc = m_lines.NegotiateAPIVersion(app, i, kLowVersion, kHighVersion, &version);
        if (rc < 0) {
            Log(LOG_TAPI, "GetListOfDevices(%u): lineNegotiateAPIVersion failed (%s)", i, LineResultName(rc).c_str());
            continue;
        }
        platform::LineDevCaps caps;
        rc = m_lines.GetDevCaps(app, i, version, &caps);
        if (rc < 0) {
            Log(LOG_TAPI, "GetListOfDevices(%u): lineGetDevCaps failed(%s)", i, LineResultName(rc).c_str());
            continue;
        }
        if ((caps.mediaModes & platform::kMediaDataModem) == 0) continue;
        std::string name = caps.stringFormat == platform::kStringFormatAscii && !caps.lineName.empty()
                               ? caps.lineName
                               : std::string("No Name");
        Log(LOG_TAPI, "GetListOfDevices(%u):  device%u = %s", i, listed++, name.c_str());
        names->push_back(name);
        permanentIds->push_back(caps.permanentLineId);
    }
    rc = m_lines.Shutdown(app);
    if (rc < 0) {
        Log(LOG_TAPI, "GetListOfDevices:  lineShutdown failed (%s)", LineResultName(rc).c_str());
        return rc;
    }
    return 0;
}

bool CTapi::GetDevID(uint32_t permanentId, uint32_t* deviceId) {
    m_tapiError.clear();
    platform::LineApp app = 0;
    uint32_t count = 0;
    int32_t rc = m_lines.Initialize(&app, &CTapi::LineCallback, kAppName, &count);
    if (rc < 0) {
        SetError("failed to initialize line (tapi error %s)", LineResultName(rc).c_str());
        Log(LOG_TAPI, "GetDevID:  lineInitialize failed (%s)", LineResultName(rc).c_str());
        return false;
    }
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        uint32_t version = 0;
        rc = m_lines.NegotiateAPIVersion(app, i, kLowVersion, kHighVersion, &version);
        if (rc < 0) {
            SetError("failed to negotiate API version (tapi error %s)", LineResultName(rc).c_str());
            Log(LOG_TAPI, "GetDevID(%u):  lineNegotiateAPIVersion failed (%s)", i, LineResultName(rc).c_str());
            continue;
        }
        platform::LineDevCaps caps;
        rc = m_lines.GetDevCaps(app, i, version, &caps);
        if (rc < 0) {
            SetError("failed to get device capabilities (tapi error %s)", LineResultName(rc).c_str());
            Log(LOG_TAPI, "GetDevID(%u):  lineGetDevCaps failed (%s)", i, LineResultName(rc).c_str());
            continue;
        }
        if (permanentId == 0 || caps.permanentLineId == permanentId) {
            *deviceId = i;
            found = true;
            m_tapiError.clear();
            Log(LOG_TAPI, "GetDevID(%u):  success  permID=%lu  ID=%lu!", i, static_cast<unsigned long>(permanentId),
                static_cast<unsigned long>(i));
        }
    }
    if (!found) {
        SetError("device ID=%u not found", permanentId);
        Log(LOG_TAPI, "GetDevID:  couldn't find permanent ID (%lu) within %u devices!",
            static_cast<unsigned long>(permanentId), count);
    }
    rc = m_lines.Shutdown(app);
    if (rc < 0) {
        Log(LOG_TAPI, "GetDevID: lineShutdown failed (%s)", LineResultName(rc).c_str());
        return false;
    }
    return found;
}

bool CTapi::OpenLine(uint32_t permanentId, bool acceptIncoming) {
    Log(LOG_TAPI, "OpenLine(%08u%s)", permanentId, acceptIncoming ? ",AcceptIncomingCalls" : "");
    m_tapiError.clear();
    if (IsLineOpen()) {
        m_tapiError = "tried to open line twice";
        Log(LOG_TAPI, "OpenLine:  Line already Opened!");
        SetModemStatus(kModemInitError);
        return false;
    }
    if (!GetDevID(permanentId, &m_deviceId)) {
        Log(LOG_TAPI, "OpenLine:  Error in GetDeviceID!");
        SetModemStatus(kModemInitError);
        return false;
    }
    Log(LOG_TAPI, "DeviceID = %08X", m_deviceId);

    // From here on a failure ends the application first.
    auto fail = [this](const char* error, const char* line, int32_t rc) {
        std::string name = LineResultName(rc);
        SetError(error, name.c_str());
        if (line != nullptr) Log(LOG_TAPI, line, name.c_str());
        if (m_line != 0) {
            m_lines.Close(m_line);
            m_line = 0;
        }
        if (m_app != 0) ShutdownApp("OpenLine: lineShutdown failed (%s)");
        m_lineThread.store(0, std::memory_order_release);
        SetModemStatus(kModemInitError);
        return false;
    };
    uint32_t count = 0;
    // Notifications run on this thread from now on.
    m_lineThread.store(platform::CurrentThreadId(), std::memory_order_release);
    platform::EnsureMessageQueue();
    int32_t rc = m_lines.Initialize(&m_app, &CTapi::LineCallback, kAppName, &count);
    if (rc < 0)
        return fail("failed to initialize line (tapi error %s)", "OpenLine:  lineInitialize failed (%s)", rc);
    uint32_t version = 0;
    rc = m_lines.NegotiateAPIVersion(m_app, m_deviceId, kLowVersion, kHighVersion, &version);
    if (rc < 0)
        return fail("failed to negotiate API version (tapi error %s)", "OpenLine:  lineNegotiateAPIVersion failed (%s)",
                    rc);
    rc = m_lines.Open(m_app, m_deviceId, &m_line, version, platform::kCallPrivilegeOwner, platform::kMediaDataModem,
                      reinterpret_cast<uintptr_t>(this));
    if (rc < 0) {
        // The system's reason goes beside the line's error, as the serial port's does.
        const std::string reason = m_lines.OpenErrorText();
        if (!reason.empty()) {
            Log(LOG_TAPI, "OpenLine:  lineOpen failed (%s): %s", LineResultName(rc).c_str(), reason.c_str());
            return fail("failed to open line (tapi error %s)", nullptr, rc);
        }
        return fail("failed to open line (tapi error %s)", "OpenLine:  lineOpen failed (%s)", rc);
    }
    rc = m_lines.SetStatusMessages(m_line, kAllLineStates, kAllAddressStates);
    if (rc < 0)
        return fail("failed to configure status messages (tapi error %s)",
                    "OpenLine:  lineSetStatusMessages failed (%s)", rc);
    rc = m_lines.GetAddressStatus(m_line, 0, &m_addressStatus);
    if (rc < 0)
        return fail("failed to get line address status (tapi error %s)", "OpenLine:  lineGetAddressStatus failed (%s)",
                    rc);
    SetModemStatus(kModemInitialized);
    m_acceptIncoming = acceptIncoming;
    m_lineGone.store(false, std::memory_order_release);
    m_lineOpen.store(true, std::memory_order_release);
    return true;
}

bool CTapi::CloseLine() {
    Log(LOG_TAPI, "CloseLine");
    if (!IsLineOpen()) {
        Log(LOG_TAPI, "CloseLine:  line not yet open!");
        return false;
    }
    if (IsCallPresent()) {
        Log(LOG_TAPI, "CloseLine:  connection in course!");
        return false;
    }
    int32_t rc = m_lines.Close(m_line);
    m_line = 0;
    bool ok = rc >= 0;
    if (!ok) {
        Log(LOG_TAPI, "CloseLine: lineClose failed (%s)", LineResultName(rc).c_str());
    } else {
        ok = ShutdownApp("CloseLine:  lineShutdown failed (%s)");
    }
    m_addressStatus = {};
    m_acceptIncoming = false;
    m_lineGone.store(false, std::memory_order_release);
    m_lineOpen.store(false, std::memory_order_release);
    m_lineThread.store(0, std::memory_order_release);
    m_deviceId = 0;
    SetModemStatus(kModemNoStatus);
    return ok;
}

bool CTapi::MakeCall(const std::string& number) {
    Log(LOG_TAPI, "MakeCall '%s'", number.c_str());
    if (m_inMakeCall.exchange(true, std::memory_order_acq_rel)) {
        Log(LOG_TAPI, "MakeCall:  reentered!");
        return false;
    }
    const char* refusal = !IsLineOpen() ? "MakeCall:  line not yet open!"
                          : IsCallPresent() ? "MakeCall:  connection in course!"
                                            : nullptr;
    if (refusal != nullptr) {
        Log(LOG_TAPI, "%s", refusal);
        m_inMakeCall.store(false, std::memory_order_release);
        return false;
    }
    m_callParams = platform::LineCallParams{};
    m_callParams.mediaMode = platform::kMediaDataModem;
    m_callParams.callParamFlags = kCallParamsIdle;
    m_callParams.addressMode = 1;
    m_callParams.addressId = 0;
    m_call = 0;
    int32_t rc = m_lines.MakeCall(m_line, &m_call, number.c_str(), 0, &m_callParams);
    if (rc < 0) {
        Log(LOG_TAPI, "MakeCall:  lineMakeCall failed (%s)", LineResultName(rc).c_str());
        m_call = 0;
        SetModemStatus(kModemDialError);
        m_inMakeCall.store(false, std::memory_order_release);
        return false;
    }
    // The call exists from here on: its states may arrive with (or before) the
    // reply, and must find it present.
    m_callEnded = false;
    m_lineUp = false;
    m_refusing = false;
    m_disconnectMode = platform::kDisconnectUnknown;
    NextCallSerial();
    m_callPresent.store(true, std::memory_order_release);
    SetModemStatus(kModemConnecting);
    m_dialRequest = rc;
    int32_t result = WaitForReply(rc);
    bool ok = true;
    if (result != kNoReply) {
        m_dialRequest = 0;
        if (result < 0) {
            Log(LOG_TAPI, "MakeCall:  dial request failed (%s)", LineResultName(result).c_str());
            AbandonCall();
            ok = false;
        }
    }
    m_inMakeCall.store(false, std::memory_order_release);
    return ok;
}

void CTapi::AbandonCall() {
    SetModemStatus(kModemDialError);
    if (!IsCallPresent() || IsModemConnected()) return;
    if (m_call != 0) {
        int32_t rc = m_lines.DeallocateCall(m_call);
        if (rc < 0) Log(LOG_TAPI, "HangUpCall:  lineDeallocateCall failed (%s)", LineResultName(rc).c_str());
        m_call = 0;
    }
    m_callPresent.store(false, std::memory_order_release);
    m_changed.Set();
}

bool CTapi::HangUpCall() {
    Log(LOG_TAPI, "HangUpCall");
    if (m_inHangUp.exchange(true, std::memory_order_acq_rel)) {
        Log(LOG_TAPI, "HangUpCall:  reentered!");
        return false;
    }
    const char* refusal = !IsLineOpen() ? "HangUpCall:  line not open yet!"
                          : !IsCallPresent() ? "HangUpCall():  no call to hang-up!"
                                             : nullptr;
    if (refusal != nullptr) {
        Log(LOG_TAPI, "%s", refusal);
        m_inHangUp.store(false, std::memory_order_release);
        return false;
    }
    SetModemStatus(kModemDisconnecting);
    int32_t rc = 0;
    bool dropFailed = false;
    // A call the far end already ended needs no drop, only its record freed.
    if ((IsModemConnected() || m_lineUp) && !m_callEnded) {
        m_disconnectMode = platform::kDisconnectNormal;
        rc = m_lines.Drop(m_call);
        if (rc < 0) {
            Log(LOG_TAPI, "HangUpCall:  lineDrop failed (%s)", LineResultName(rc).c_str());
            dropFailed = true;
        } else {
            // A drop the line could not carry out leaves the modem possibly
            // online: the hang-up is not done.
            const int32_t result = WaitForReply(rc);
            if (result < 0) {
                Log(LOG_TAPI, "HangUpCall:  lineDrop failed (%s)", LineResultName(result).c_str());
                rc = result;
                dropFailed = true;
            } else {
                WaitUntilDisconnected();
            }
        }
    }
    if (IsOpen()) {
        Close();
        CommEvent().Set();  // the loop sees the loss on its next turn, not after its idle wait
    }
    if (m_call != 0) {
        int32_t dealloc = m_lines.DeallocateCall(m_call);
        if (dealloc < 0) {
            Log(LOG_TAPI, "HangUpCall:  lineDeallocateCall failed (%s)", LineResultName(dealloc).c_str());
            rc = dealloc;
        } else if (rc >= 0) {
            rc = dealloc;
        }
        m_call = 0;
    }
    m_callParams = platform::LineCallParams{};
    m_lineUp = false;
    m_refusing = false;
    m_dialRequest = 0;
    // The call is gone even when its end was never reported: nothing of it may
    // be taken for the next call.
    m_baudRate.store(0, std::memory_order_release);
    m_connected.store(false, std::memory_order_release);
    m_callPresent.store(false, std::memory_order_release);
    SetModemStatus(dropFailed ? kModemUnknownError : kModemDisconnected);
    m_inHangUp.store(false, std::memory_order_release);
    // The device closed the line while the call was being ended.
    if (IsLineGone() && IsLineOpen()) CloseLine();
    return rc >= 0 && !dropFailed;
}

// ---------------------------------------------------------------- notifications

void CTapi::LineCallback(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t p2,
                         uintptr_t p3) {
    (void)p3;
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    const void* key = reinterpret_cast<const void*>(instance);
    if (Registry().count(key) == 0) return;
    CTapi* self = static_cast<CTapi*>(const_cast<void*>(key));
    // A notification left in a thread's queue after its line closed is stale.
    if (self->LineThread() != platform::CurrentThreadId()) return;
    self->OnMessage(device, message, p1, p2);
}

void CTapi::OnMessage(uint32_t device, uint32_t message, uintptr_t p1, uintptr_t p2) {
    switch (message) {
        case platform::kLineCallState: {
            const uint32_t state = static_cast<uint32_t>(p1);
            if (state == platform::kCallStateOffering) {
                if (IsCallPresent()) {
                    Log(LOG_TAPI, "OnRinging:  call in course, offer ignored");
                    return;
                }
                OnRinging(device);
                return;
            }
            // States of a call that is no longer ours are stale.
            if (!IsCallPresent() || device != m_call) return;
            if (state == platform::kCallStateIdle) {
                m_callEnded = true;
                if (IsModemConnected()) OnCallDisconnected();
            } else if (state == platform::kCallStateConnected) {
                // A call being given up is not taken up: its hang-up ends it.
                if (!IsModemConnected() && !m_refusing && !m_inHangUp.load(std::memory_order_acquire))
                    OnLineConnected();
            } else if (state == platform::kCallStateDisconnected) {
                m_callEnded = true;
                m_disconnectMode = static_cast<uint32_t>(p2);
                // A refused call ends by its own hang-up: there is nothing more to report.
                if (!m_refusing) OnCallDisconnected();
            }
            m_changed.Set();
            return;
        }
        case platform::kLineClose:
            // The device went away: its call cannot outlive it. A hang-up
            // under way closes the line once it has ended, as HangUpCall does.
            m_lineGone.store(true, std::memory_order_release);
            if (IsCallPresent()) {
                m_callEnded = true;
                if (!m_inHangUp.load(std::memory_order_acquire)) HangUpCall();
            }
            if (IsLineOpen() && !IsCallPresent()) CloseLine();
            m_changed.Set();
            return;
        case platform::kLineReply: {
            const uint32_t request = static_cast<uint32_t>(p1);
            const int32_t result = static_cast<int32_t>(static_cast<uint32_t>(p2));
            // A dial whose reply came after its wait ended, failing, ends its call.
            if (m_dialRequest > 0 && request == static_cast<uint32_t>(m_dialRequest) &&
                !m_inMakeCall.load(std::memory_order_acquire)) {
                m_dialRequest = 0;
                if (result < 0) {
                    Log(LOG_TAPI, "MakeCall:  dial request failed (%s)", LineResultName(result).c_str());
                    AbandonCall();
                }
                return;
            }
            {
                platform::Lock lock(m_replyLock);
                m_replies.push_back(Reply{request, result});
                while (m_replies.size() > kMaxUnclaimedReplies) m_replies.pop_front();
            }
            m_changed.Set();
            return;
        }
        default:
            return;
    }
}

bool CTapi::OnRinging(platform::CallHandle call) {
    SetModemStatus(kModemRinging);
    Log(LOG_TAPI, "Ringing...");
    m_call = call;
    m_callEnded = false;
    m_lineUp = false;
    m_refusing = !m_acceptIncoming;
    m_disconnectMode = platform::kDisconnectUnknown;
    NextCallSerial();
    m_callPresent.store(true, std::memory_order_release);
    int32_t rc = m_lines.Accept(call);
    if (rc < 0) {
        Log(LOG_TAPI, "OnRinging:  lineAccept failed (%s)", LineResultName(rc).c_str());
        AbandonCall();
        return false;
    }
    WaitForReply(rc);
    rc = m_lines.Answer(call);
    if (rc < 0) {
        Log(LOG_TAPI, "OnRinging:  lineAnswer failed (%s)", LineResultName(rc).c_str());
        AbandonCall();
        return false;
    }
    m_lineUp = true;
    WaitForReply(rc);
    if (!m_acceptIncoming) {
        Log(LOG_TAPI, "OnRinging:  incoming call disabled, hanging up");
        if (!HangUpCall()) {
            Log(LOG_TAPI, "OnRinging error: HangUpCall failed!");
            return false;
        }
    }
    return true;
}

bool CTapi::OnLineConnected() {
    m_lineUp = true;
    // A connection whose stream cannot be taken is dropped, not left up.
    auto fail = [this] {
        if (IsOpen()) Close();
        SetModemStatus(kModemDialError);
        HangUpCall();
        return false;
    };
    platform::NativeHandle handle = platform::kInvalidNativeHandle;
    int32_t rc = m_lines.GetCommHandle(m_call, &handle);
    if (rc < 0) {
        Log(LOG_TAPI, "OnLineConnected:  lineGetID failed (%s)", LineResultName(rc).c_str());
        return fail();
    }
    if (!AdoptHandle(handle)) {
        platform::CloseNativeHandle(&handle);
        return fail();
    }
    platform::LineCallInfo info;
    rc = m_lines.GetCallInfo(m_call, &info);
    if (rc < 0) {
        Log(LOG_TAPI, "OnLineConnected:  lineGetCallInfo failed (%s)", LineResultName(rc).c_str());
        return fail();
    }
    Log(LOG_TAPI, "OnLineConnected:  baudrate = %lu", static_cast<unsigned long>(info.rate));
    m_baudRate.store(info.rate, std::memory_order_release);
    SetModemStatus(kModemConnected);
    m_connected.store(true, std::memory_order_release);
    m_changed.Set();
    // The layer's loop waits on the comm event: it sees the connection at once.
    CommEvent().Set();
    return true;
}

bool CTapi::OnCallDisconnected() {
    uint16_t status;
    switch (m_disconnectMode) {
        case platform::kDisconnectNormal: status = kModemDisconnected; break;
        case platform::kDisconnectBusy: status = kModemBusy; break;
        case platform::kDisconnectNoAnswer: status = kModemNoAnswer; break;
        case platform::kDisconnectNoDialtone: status = kModemNoDialTone; break;
        default: status = kModemUnknownError; break;
    }
    SetModemStatus(status);
    HangUpCall();
    m_baudRate.store(0, std::memory_order_release);
    m_connected.store(false, std::memory_order_release);
    m_changed.Set();
    return true;
}

// ---------------------------------------------------------------- waits

void CTapi::WaitOnce(uint32_t timeoutMs) {
    platform::Event* events[] = {&m_changed};
    if (LineThread() == platform::CurrentThreadId()) {
        uint32_t rc = platform::MsgWaitForEvents(events, 1, timeoutMs);
        if (rc == platform::kWaitObject0 + 1) platform::DispatchMessages();
    } else {
        platform::WaitForEvents(events, 1, timeoutMs);
    }
}

bool CTapi::WaitForChange(uint32_t timeoutMs) {
    platform::Event* events[] = {&m_changed};
    uint32_t rc = platform::MsgWaitForEvents(events, 1, timeoutMs);
    if (rc == platform::kWaitObject0 + 1) platform::DispatchMessages();
    return rc != platform::kWaitTimeout;
}

int32_t CTapi::WaitForReply(int32_t request) {
    if (request <= 0) return 0;
    const uint32_t start = platform::TimeGetTime();
    for (;;) {
        {
            platform::Lock lock(m_replyLock);
            for (auto it = m_replies.begin(); it != m_replies.end(); ++it) {
                if (it->request == static_cast<uint32_t>(request)) {
                    int32_t result = it->result;
                    m_replies.erase(it);
                    return result;
                }
            }
        }
        const uint32_t elapsed = platform::TimeGetTime() - start;
        if (elapsed > kReplyTimeoutMs) break;
        WaitOnce(kReplyTimeoutMs - elapsed + 1);
    }
    Log(LOG_TAPI, "WaitForReply:  time-out");
    return kNoReply;
}

void CTapi::WaitUntilDisconnected() {
    const uint32_t start = platform::TimeGetTime();
    while (IsModemConnected() && !m_callEnded) {
        const uint32_t elapsed = platform::TimeGetTime() - start;
        if (elapsed > kReplyTimeoutMs) {
            Log(LOG_TAPI, "WaitUntilDisconnected:  time-out");
            return;
        }
        WaitOnce(kReplyTimeoutMs - elapsed + 1);
    }
}

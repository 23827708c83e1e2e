// Internal to the telephony engine (platform/telephony.cpp): the system's
// part of a line worker's wait, on the modem device and the pty master of a
// call's byte stream at once, and whether the caller let go of that stream
// (platform/<system>/telephony_bridge.cpp); and the engine's line functions,
// which each system offers as platform/telephony.h's: on Linux they are all
// there is (platform/posix/telephony_lines.cpp), on Windows they follow the
// system's line devices (platform/win/telephony_lines.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "platform/native_types.h"
#include "platform/sync.h"
#include "platform/telephony.h"

namespace platform::detail {

// The readiness one wait found.
struct LineIoReady {
    bool wake = false;
    bool device = false;     // readable, hung up or failed
    bool deviceOut = false;  // room to write
    bool pty = false;
    bool ptyOut = false;
};

// Waits for the wake event (may be null), the device and the pty master as
// asked, at most timeoutMs through the injectable clock (kInfinite: no bound).
LineIoReady WaitLineIo(Event* wake, NativeHandle device, bool deviceIn, bool deviceOut, NativeHandle pty, bool ptyIn,
                       bool ptyOut, uint32_t timeoutMs);
// True when the other side of a pty master hung up (without waiting).
bool PtyPeerGone(NativeHandle master);

}  // namespace platform::detail

// The AT-command engine's side of platform/telephony.h, with the same contract
// for the modems of the machine settings.
namespace platform::engine {

int32_t LineInitialize(LineApp* app, LineCallback callback, const char* appName, uint32_t* deviceCount);
int32_t LineShutdown(LineApp app);
int32_t LineNegotiateAPIVersion(LineApp app, uint32_t device, uint32_t lowVersion, uint32_t highVersion,
                                uint32_t* version);
int32_t LineGetDevCaps(LineApp app, uint32_t device, uint32_t version, LineDevCaps* caps);
int32_t LineOpen(LineApp app, uint32_t device, LineHandle* line, uint32_t version, uint32_t privileges,
                 uint32_t mediaModes, uintptr_t callbackInstance);
std::string LineOpenErrorText();
int32_t LineSetStatusMessages(LineHandle line, uint32_t lineStates, uint32_t addressStates);
int32_t LineGetAddressStatus(LineHandle line, uint32_t addressId, LineAddressStatus* status);
int32_t LineClose(LineHandle line);
int32_t LineMakeCall(LineHandle line, CallHandle* call, const char* number, uint32_t countryCode,
                     const LineCallParams* params);
int32_t LineAccept(CallHandle call);
int32_t LineAnswer(CallHandle call);
int32_t LineDrop(CallHandle call);
int32_t LineDeallocateCall(CallHandle call);
int32_t LineGetCommHandle(CallHandle call, NativeHandle* handle);
int32_t LineGetCallInfo(CallHandle call, LineCallInfo* info);

}  // namespace platform::engine

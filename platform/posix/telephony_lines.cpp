// The line devices on Linux are the AT-command engine's modems alone.
#include "platform/telephony.h"
#include "platform/telephony_bridge.h"

namespace platform {

int32_t LineInitialize(LineApp* app, LineCallback callback, const char* appName, uint32_t* deviceCount) {
    return engine::LineInitialize(app, callback, appName, deviceCount);
}
int32_t LineShutdown(LineApp app) { return engine::LineShutdown(app); }
int32_t LineNegotiateAPIVersion(LineApp app, uint32_t device, uint32_t lowVersion, uint32_t highVersion,
                                uint32_t* version) {
    return engine::LineNegotiateAPIVersion(app, device, lowVersion, highVersion, version);
}
int32_t LineGetDevCaps(LineApp app, uint32_t device, uint32_t version, LineDevCaps* caps) {
    return engine::LineGetDevCaps(app, device, version, caps);
}
int32_t LineOpen(LineApp app, uint32_t device, LineHandle* line, uint32_t version, uint32_t privileges,
                 uint32_t mediaModes, uintptr_t callbackInstance) {
    return engine::LineOpen(app, device, line, version, privileges, mediaModes, callbackInstance);
}
std::string LineOpenErrorText() { return engine::LineOpenErrorText(); }
int32_t LineSetStatusMessages(LineHandle line, uint32_t lineStates, uint32_t addressStates) {
    return engine::LineSetStatusMessages(line, lineStates, addressStates);
}
int32_t LineGetAddressStatus(LineHandle line, uint32_t addressId, LineAddressStatus* status) {
    return engine::LineGetAddressStatus(line, addressId, status);
}
int32_t LineClose(LineHandle line) { return engine::LineClose(line); }
int32_t LineMakeCall(LineHandle line, CallHandle* call, const char* number, uint32_t countryCode,
                     const LineCallParams* params) {
    return engine::LineMakeCall(line, call, number, countryCode, params);
}
int32_t LineAccept(CallHandle call) { return engine::LineAccept(call); }
int32_t LineAnswer(CallHandle call) { return engine::LineAnswer(call); }
int32_t LineDrop(CallHandle call) { return engine::LineDrop(call); }
int32_t LineDeallocateCall(CallHandle call) { return engine::LineDeallocateCall(call); }
int32_t LineGetCommHandle(CallHandle call, NativeHandle* handle) { return engine::LineGetCommHandle(call, handle); }
int32_t LineGetCallInfo(CallHandle call, LineCallInfo* info) { return engine::LineGetCallInfo(call, info); }

// Linux has no system line devices, so none has a dialog of its own.
int32_t LineConfigDialog(uint32_t, uintptr_t) { return kLineErrBadDeviceId; }

}  // namespace platform

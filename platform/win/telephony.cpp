// The line-device calls on Windows: not available yet (the modem layer over
// TAPI comes with the serial port). Every call fails cleanly with
// LINEERR_OPERATIONUNAVAIL, so a modem configuration reports it and stays
// disconnected; the modem sections themselves are read as everywhere.
#include "platform/telephony.h"

namespace platform {

void SetLineDeviceFactory(std::unique_ptr<SerialDevice> (*)()) {}

int32_t LineInitialize(LineApp* app, LineCallback, const char*, uint32_t* deviceCount) {
    if (app) *app = 0;
    if (deviceCount) *deviceCount = 0;
    return kLineErrOperationUnavail;
}
int32_t LineShutdown(LineApp) { return kLineErrInvalAppHandle; }
int32_t LineNegotiateAPIVersion(LineApp, uint32_t, uint32_t, uint32_t, uint32_t*) { return kLineErrOperationUnavail; }
int32_t LineGetDevCaps(LineApp, uint32_t, uint32_t, LineDevCaps*) { return kLineErrOperationUnavail; }
int32_t LineOpen(LineApp, uint32_t, LineHandle* line, uint32_t, uint32_t, uint32_t, uintptr_t) {
    if (line) *line = 0;
    return kLineErrOperationUnavail;
}
int32_t LineSetStatusMessages(LineHandle, uint32_t, uint32_t) { return kLineErrInvalLineHandle; }
int32_t LineGetAddressStatus(LineHandle, uint32_t, LineAddressStatus*) { return kLineErrInvalLineHandle; }
int32_t LineClose(LineHandle) { return kLineErrInvalLineHandle; }
int32_t LineMakeCall(LineHandle, CallHandle* call, const char*, uint32_t, const LineCallParams*) {
    if (call) *call = 0;
    return kLineErrInvalLineHandle;
}
int32_t LineAccept(CallHandle) { return kLineErrInvalCallHandle; }
int32_t LineAnswer(CallHandle) { return kLineErrInvalCallHandle; }
int32_t LineDrop(CallHandle) { return kLineErrInvalCallHandle; }
int32_t LineDeallocateCall(CallHandle) { return kLineErrInvalCallHandle; }
int32_t LineGetCommHandle(CallHandle, NativeHandle* handle) {
    if (handle) *handle = kInvalidNativeHandle;
    return kLineErrInvalCallHandle;
}
int32_t LineGetCallInfo(CallHandle, LineCallInfo*) { return kLineErrInvalCallHandle; }

}  // namespace platform

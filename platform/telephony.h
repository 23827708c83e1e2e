// Telephony line devices: the stand-in for the line-device API, for Hayes
// AT-command modems on serial devices.
//  - The modems are the machine settings sections
//      [Software\Brennic Software\Lumox\Modems\<permanent line ID>]
//      Name=<text>  Device=<serial device path>  Baud=<rate, 9600>
//      Init=<init string, ATZ>  Media=data|voice (data)
//      GuardMs=<silence around the "+++" escape, 1000>
//    in file order; that order is the device index of LineInitialize's count.
//  - LineInitialize binds an application to the calling thread: every
//    notification of its lines (call states, replies, line close) is posted to
//    that thread's message queue (platform/message_queue.h) and runs the
//    callback when the thread dispatches its messages.
//  - Requests that take time (make call, accept, answer, drop) return a
//    request ID > 0 at once; their completion arrives as kLineReply with the
//    ID in p1 and 0 or an error in p2 (as uint32_t: static_cast<int32_t> it).
//    Other calls finish before they return. A dial's or an answer's reply
//    comes before the call's states: at the first result code, or once the
//    modem kept the command for 1 s without ERROR.
//  - Results: 0 success, a positive request ID, or a negative kLineErr* code.
//  - LineOpen opens the device, sends the init string and expects "OK"; a
//    failure keeps its reason for the calling thread (LineOpenErrorText).
//    LineMakeCall sends ATD<number> and maps the result codes to call states:
//    "CONNECT [rate]" connected (the rate from the text, else the port's);
//    BUSY, NO ANSWER, NO DIALTONE / NO DIAL TONE and NO CARRIER end the call
//    with the matching disconnect mode; ERROR fails the request (and the call
//    goes disconnected, mode unknown). No result within 60 s ends the dial
//    (disconnected, mode unknown). The number is a dial string only (digits,
//    blanks and * # + , . - ( ) W P T ! @ A-D, at most 64): anything else is
//    kLineErrInvalAddress. "RING" while idle offers a call; LineAnswer sends
//    ATA. LineDrop drops DTR where the device has it, else uses the "+++"
//    escape and ATH (also when the carrier stays on after the DTR drop); the
//    escape's guard times count from the last byte on the line either way.
//    A dial is aborted with a CR. A step the modem leaves unanswered (the
//    abort, the escape's OK, ATH's OK) falls back to dropping DTR and then
//    to closing the device and opening it again: the drop is replied to with
//    0 once the modem answered (or its carrier went), and fails, with the
//    line closed as if the device went away, when it does not answer the
//    init string then. The call then goes idle.
//  - LineDeallocateCall of a call that has not ended ends it first (the dial
//    is aborted, a connection hung up) without further notifications.
//  - In a call, a carrier drop (DCD where the device reports it, or the text
//    "NO CARRIER" in the data stream) disconnects the call, mode normal.
//  - A connected call's byte stream is a terminal handle (LineGetCommHandle)
//    that the caller owns, configures nothing on, and closes; it reports a
//    hang-up once the call is gone (after a carrier loss the stream stays
//    for what came before it until the caller closes it, at most 2 s).
//  - A device that goes away ends the call (disconnected, mode unknown) and
//    sends kLineClose for the line; the line then takes no more calls.
//  - Every wait is bounded (init answer, dial result, escape, hang-up), on the
//    injectable clock of platform/clock.h.
// Threads: the functions may be called from any thread; the callback runs on
// the initialising thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/native_types.h"

namespace platform {

using LineApp = uint32_t;     // 0: none
using LineHandle = uint32_t;  // 0: none
using CallHandle = uint32_t;  // 0: none

// Error codes (the line-device API's numbers); other negative values may occur.
enum : int32_t {
    kLineErrBadDeviceId = static_cast<int32_t>(0x80000002u),
    kLineErrCallUnavail = static_cast<int32_t>(0x80000005u),
    kLineErrIncompatibleApiVersion = static_cast<int32_t>(0x8000000Cu),
    kLineErrInUse = static_cast<int32_t>(0x8000000Fu),
    kLineErrInvalAddress = static_cast<int32_t>(0x80000010u),
    kLineErrInvalAppHandle = static_cast<int32_t>(0x80000014u),
    kLineErrInvalCallHandle = static_cast<int32_t>(0x80000018u),
    kLineErrInvalCallState = static_cast<int32_t>(0x8000001Cu),
    kLineErrInvalDeviceClass = static_cast<int32_t>(0x80000023u),
    kLineErrInvalLineHandle = static_cast<int32_t>(0x8000002Bu),
    kLineErrInvalMediaMode = static_cast<int32_t>(0x8000002Fu),
    kLineErrInvalParam = static_cast<int32_t>(0x80000032u),
    kLineErrInvalPointer = static_cast<int32_t>(0x80000035u),
    kLineErrNoDevice = static_cast<int32_t>(0x80000042u),
    kLineErrNoMem = static_cast<int32_t>(0x80000044u),
    kLineErrOperationFailed = static_cast<int32_t>(0x80000048u),
    kLineErrOperationUnavail = static_cast<int32_t>(0x80000049u),
    kLineErrResourceUnavail = static_cast<int32_t>(0x8000004Bu),
    kLineErrUninitialized = static_cast<int32_t>(0x80000050u),
};
// The name of an error code this facility produces ("LINEERR_INVALPARAM"),
// "OK" for 0, nullptr for any other value.
const char* LineErrorName(int32_t code);

// Media modes, privileges, string formats.
constexpr uint32_t kMediaInteractiveVoice = 0x04;
constexpr uint32_t kMediaDataModem = 0x10;
constexpr uint32_t kCallPrivilegeOwner = 4;
constexpr uint32_t kStringFormatAscii = 1;
constexpr uint32_t kStringFormatUnicode = 3;  // a name that is not plain ASCII (UTF-8)

// Callback messages (message argument).
enum : uint32_t { kLineCallState = 2, kLineClose = 3, kLineReply = 12 };
// Call states (p1 of kLineCallState; the device argument is the call handle).
enum : uint32_t {
    kCallStateIdle = 0x1,
    kCallStateOffering = 0x2,
    kCallStateDialing = 0x10,
    kCallStateProceeding = 0x200,
    kCallStateConnected = 0x100,
    kCallStateDisconnected = 0x4000,
};
// Disconnect modes (p2 of kLineCallState with kCallStateDisconnected).
enum : uint32_t {
    kDisconnectNormal = 0x1,
    kDisconnectUnknown = 0x2,
    kDisconnectBusy = 0x20,
    kDisconnectNoAnswer = 0x40,
    kDisconnectNoDialtone = 0x1000,
};

// device: the call handle (call states), the line handle (line close) or 0
// (replies); instance: the value given to LineOpen.
using LineCallback = void (*)(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t p2,
                              uintptr_t p3);

struct LineDevCaps {
    uint32_t permanentLineId = 0;
    uint32_t stringFormat = kStringFormatAscii;
    std::string lineName;  // empty when the section names none
    uint32_t mediaModes = 0;
};

struct LineAddressStatus {
    uint32_t numInUse = 0;
    uint32_t numActiveCalls = 0;
};

struct LineCallParams {
    uint32_t mediaMode = kMediaDataModem;
    uint32_t callParamFlags = 0;
    uint32_t addressMode = 1;  // address ID
    uint32_t addressId = 0;
};

struct LineCallInfo {
    uint32_t rate = 0;  // bits per second of the connection
    uint32_t callState = 0;
};

// One modem section of the machine settings.
struct LineDeviceEntry {
    uint32_t permanentLineId = 0;
    std::string name;
    std::string device;
    uint32_t baud = 9600;
    std::string init = "ATZ";
    bool dataModem = true;  // Media=data
    uint32_t guardMs = 1000;  // GuardMs=: silence before and after "+++"
};

constexpr const char* kModemsKey = "Software\\Brennic Software\\Lumox\\Modems";

// The modem sections, in file order (sections whose last component is not a
// number from 1 to 2^32-1 are skipped).
std::vector<LineDeviceEntry> ReadLineDevices();
// Writes one modem section (created when missing), keeping the rest of the
// file; false with the reason when it cannot be written.
bool WriteLineDevice(const LineDeviceEntry& entry, std::string* error);

class SerialDevice;
// The device a line opens is made by factory (tests; nullptr: the system's
// serial device, platform/serial_port.h). Set while no line opens.
void SetLineDeviceFactory(std::unique_ptr<SerialDevice> (*factory)());

int32_t LineInitialize(LineApp* app, LineCallback callback, const char* appName, uint32_t* deviceCount);
// Closes the application's open lines (dropping their calls) and ends it.
int32_t LineShutdown(LineApp app);
// Versions 0x00010003 and 0x00010004 are offered; the highest in [low, high].
int32_t LineNegotiateAPIVersion(LineApp app, uint32_t device, uint32_t lowVersion, uint32_t highVersion,
                                uint32_t* version);
int32_t LineGetDevCaps(LineApp app, uint32_t device, uint32_t version, LineDevCaps* caps);
int32_t LineOpen(LineApp app, uint32_t device, LineHandle* line, uint32_t version, uint32_t privileges,
                 uint32_t mediaModes, uintptr_t callbackInstance);
// Why the calling thread's last LineOpen failed, as the system says it
// ("cannot open /dev/ttyUSB0: No such file or directory", "no answer to the
// init string 'ATZ' within 2000 ms"); empty when it succeeded or gave none.
std::string LineOpenErrorText();
int32_t LineSetStatusMessages(LineHandle line, uint32_t lineStates, uint32_t addressStates);
int32_t LineGetAddressStatus(LineHandle line, uint32_t addressId, LineAddressStatus* status);
int32_t LineClose(LineHandle line);

// Request IDs (> 0) or errors.
int32_t LineMakeCall(LineHandle line, CallHandle* call, const char* number, uint32_t countryCode,
                     const LineCallParams* params);
int32_t LineAccept(CallHandle call);
int32_t LineAnswer(CallHandle call);
int32_t LineDrop(CallHandle call);

int32_t LineDeallocateCall(CallHandle call);
// The byte stream of a connected call ("comm/datamodem"): a new handle the
// caller owns.
int32_t LineGetCommHandle(CallHandle call, NativeHandle* handle);
int32_t LineGetCallInfo(CallHandle call, LineCallInfo* info);

// Shows the system's own configuration dialog of the line device with that
// permanent ID for "comm/datamodem", modal, owned by parentWindow (the
// system's window handle; 0: none). 0 once it was closed,
// kLineErrBadDeviceId when no system line device has the ID (the modems of
// the machine settings have no such dialog: their sections are their
// settings), or the system's error.
int32_t LineConfigDialog(uint32_t permanentLineId, uintptr_t parentWindow);

}  // namespace platform

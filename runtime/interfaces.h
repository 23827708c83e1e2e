// Framework-internal interfaces: the logger, the protocol host as the physical
// layer sees it, the physical layer as the protocol host sees it, and the
// records they exchange. Virtual functions are declared in the framework's order.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "halvorn/driver.h"
#include "halvorn/hresult.h"
#include "halvorn/hvalue.h"
#include "halvorn/lumox.h"
#include "platform/compiler.h"

class ByteBuffer;

// Index into the logger's fixed category table.
enum LogCategory : int {
    LOG_DRIVER = 0,
    LOG_FRAMES = 1,
    LOG_LUMOX = 2,
    LOG_SERIAL = 3,
    LOG_TAPI = 4,
    LOG_SOCKET = 5,
    LOG_RAS = 6,
    LOG_TX = 7,
    LOG_RX = 8,
    LOG_CACHE = 9,
    LOG_TAG = 10,
    LOG_SUPERBLOCK = 11,
    LOG_DEBUG = 12,
    LOG_QUEUE = 13,
    LOG_CATEGORY_COUNT = 14
};

// Every caller passes this as the logger's reserved argument.
constexpr int kLogReserved = 14;

// Logger option bit: dumps render printable bytes as text.
constexpr int kLogDumpAsText = 2;

struct IIOLogger : IUnknown {
    static constexpr GUID iid{0xFCCC55A3, 0xCB80, 0x45DA, {0x8D, 0xEA, 0x4F, 0xD6, 0x27, 0x7F, 0x85, 0xB3}};
    virtual void Redirect(const char* pattern) = 0;
    virtual int SetOptions(int options) = 0;
    virtual void Log(int category, int reserved, const char* format, ...)
        HALVORN_PRINTF(4, 5) = 0;
    virtual void LogV(int category, int reserved, const char* format, va_list args)
        HALVORN_PRINTF(4, 0) = 0;
    virtual void LogData(int category, int reserved, const void* data, uint32_t count) = 0;
    virtual void Close() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~IIOLogger() = default;
};

// Physical layer state.
enum LayerStatus : int32_t {
    LayerStatus_Offline = 0,
    LayerStatus_Disconnected = 1,
    LayerStatus_Connected = 2
};

struct alignas(8) StatisticsHalf {
    uint32_t bytesSent;
    uint32_t bytesReceived;
    uint64_t connectedMs;
    uint64_t disconnectedMs;
    uint32_t connections;   // counted in Total only
};

struct LayerStatistics {
    StatisticsHalf total;    // since the layer object was created
    StatisticsHalf current;  // the present connection or disconnected period
};

// Counters of one transaction (each 0 or 1 after a SendReceive).
struct RequestCounters {
    uint32_t framesSent;
    uint32_t framesNotSent;
    uint32_t replyTimeouts;
    uint32_t replyErrors;
    uint32_t reserved;       // never incremented
};

// Byte observer of a physical layer; ports and sockets report to it.
struct SPhysicalLayerSpy {
    virtual void OnBytesSent(uint32_t count) = 0;
    virtual void OnBytesReceived(uint32_t count) = 0;
    virtual void OnDataReceived(const uint8_t* data, uint32_t count) = 0;

protected:
    ~SPhysicalLayerSpy() = default;
};

// Event types and sources of IIOHost::RaiseEvent.
enum : int32_t { EventType_Information = 0, EventType_Warning = 1, EventType_Error = 2 };
enum : int32_t {
    EventSource_Driver = 0,
    EventSource_Lumox = -1,
    EventSource_Serial = -2,
    EventSource_Modem = -3,
    EventSource_Ethernet = -4,
    EventSource_RAS = -5
};

// The protocol host as the physical layer and the framework see it.
struct IIOHost : IUnknown {
    static constexpr GUID iid{0x5A2819C6, 0xE745, 0x43F1, {0xA4, 0x65, 0xC3, 0xB4, 0xEF, 0xE5, 0x1E, 0x83}};
    virtual HRESULT OnConnected() = 0;
    virtual HRESULT OnDisconnected() = 0;
    virtual HRESULT AcceptsUnsolicitedInput() = 0;
    virtual HRESULT OnBeforeSend(ByteBuffer& frame) = 0;
    virtual HRESULT OnFrameReceived(ByteBuffer& frame) = 0;
    virtual HRESULT ProcessUnsolicitedFrame(ByteBuffer& frame) = 0;
    virtual HRESULT IOReceiveBuffer(ByteBuffer& reply, ByteBuffer& request) = 0;
    virtual HRESULT RaiseEvent(int32_t type, int32_t source, int32_t number, const char* format, ...)
        HALVORN_PRINTF(5, 6) = 0;
    virtual HRESULT OnAfterSend(ByteBuffer& frame) = 0;
    virtual HRESULT ReadValue(IORequest* request, HVALUE value) = 0;
    virtual HRESULT WriteValue(IORequest* request, HVALUE value) = 0;
    virtual HRESULT ReadBlock(IORequest* request, HVALUE value) = 0;
    virtual HRESULT WriteBlock(IORequest* request, HVALUE value) = 0;
    virtual HRESULT ReadBlockElement(IORequest* request, HVALUE value) = 0;
    virtual HRESULT WriteBlockElement(IORequest* request, HVALUE value) = 0;
    virtual HRESULT MaskWriteValue(IORequest* request, HVALUE value) = 0;
    virtual HRESULT MaskWriteBlockElement(IORequest* request, HVALUE value) = 0;
    virtual HRESULT MaskWrite(IORequest* request, HVALUE value) = 0;
    virtual HRESULT IORead(IORequest* request, HVALUE value) = 0;
    virtual HRESULT IOWrite(IORequest* request, HVALUE value) = 0;
    virtual HRESULT OnBeforeStart() = 0;
    virtual HRESULT OnAfterStart(HRESULT result) = 0;
    virtual HRESULT OnAfterStop() = 0;
    virtual HRESULT OnBeforeStop() = 0;
    virtual HRESULT OnParameterChanged(const char* name) = 0;
    virtual HRESULT BeforeRequest(IORequest* request, HVALUE value) = 0;
    virtual HRESULT GetStatistic(uint32_t number, HVALUE value) = 0;

protected:
    ~IIOHost() = default;
};

// The physical layer as the protocol host sees it.
struct IIOInterface : IUnknown {
    static constexpr GUID iid{0x49AC7F78, 0x3947, 0x46C9, {0x82, 0xC2, 0x84, 0x7E, 0x74, 0xEB, 0x8F, 0x3B}};
    virtual HRESULT Stop() = 0;
    // Either buffer may be null; counters is overwritten with this request's counts.
    virtual HRESULT SendReceive(ByteBuffer* request, ByteBuffer* reply, RequestCounters* counters) = 0;
    virtual HRESULT ReadByte(uint8_t* byte) = 0;
    virtual HRESULT ReadBytes(uint8_t* buffer, uint32_t count) = 0;
    virtual HRESULT ReadTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) = 0;
    virtual HRESULT WriteTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) = 0;
    virtual HRESULT GetStatus(LayerStatus* status) = 0;
    virtual HRESULT ForceDisconnect(bool switchoverAllowed) = 0;
    virtual HRESULT GetStatistics(LayerStatistics* statistics) = 0;
    // Added after the framework's methods, so their order stays as it is.
    // Waits like ReadByte for one byte, then takes the bytes already received
    // after it up to and including the first `stop`, at most max in all; *got
    // says how many. A layer without a receive queue takes the one byte.
    virtual HRESULT ReadQueued(uint8_t* buffer, uint32_t max, uint8_t stop, uint32_t* got) {
        (void)stop;
        if (got == nullptr) return E_POINTER;
        *got = 0;
        if (max == 0) return E_INVALIDARG;
        HRESULT hr = ReadByte(buffer);
        if (SUCCEEDED(hr)) *got = 1;
        return hr;
    }
    // Appends the next whole datagram received (waited for like ReadByte),
    // so a reply is read from a datagram's start and one skipped is skipped
    // whole. E_NOTIMPL on a layer without datagrams.
    virtual HRESULT ReadDatagram(ByteBuffer* datagram) {
        (void)datagram;
        return E_NOTIMPL;
    }

protected:
    ~IIOInterface() = default;
};

// Address of a socket endpoint as IIOSocket reports it.
struct SocketAddress {
    uint32_t ipv6;           // 1 for IPv6
    uint8_t ipv4[4];         // first octet first
    uint16_t ipv6Groups[8];  // as they travel on the wire
    uint16_t port;           // host order
};

struct IIOSocket : IUnknown {
    static constexpr GUID iid{0xD391FFFE, 0x694C, 0x4EEB, {0x86, 0xC1, 0xDE, 0xF9, 0x21, 0xF2, 0x4B, 0x12}};
    virtual HRESULT GetLocalAddress(SocketAddress* address) = 0;
    virtual HRESULT GetPeerAddress(SocketAddress* address) = 0;
    virtual int32_t GetActiveIP() = 0;

protected:
    ~IIOSocket() = default;
};

// CIOHost: the protocol host of a started driver instance. It owns a copy of
// the instance's configuration, the event queue and, while ONLINE, the physical
// layer; it converts and validates requests, routes them to the framework tags,
// the layer's tags or the protocol (IORead / IOWrite), and offers the protocol
// its transport (Transact, sgetc, sgets, sgetq, DropConnection).
//
// A protocol derives from it and supplies IOReceiveBuffer, IORead and IOWrite.
// Locks: the interface lock guards only the layer pointer (held while a layer is
// created, never during a transaction); the statistics lock guards the
// accumulators; the event lock the queue. No path holds two of them at once.
// Several host threads may call IO at once; the layer thread calls RaiseEvent
// and IOReceiveBuffer.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>

#include "config/config_data.h"
#include "platform/compiler.h"
#include "platform/sync.h"
#include "runtime/byte_buffer.h"
#include "runtime/globals.h"
#include "runtime/interfaces.h"
#include "runtime/refcount.h"

class CIOFactory;

class CIOHost : public CInterfaceImpl<IIOHost>, public TIOApi<CIOGlobals> {
public:
    // At most this many events wait in the queue; older ones are dropped.
    static constexpr size_t kMaxEvents = 100;

    // Takes a copy of the factory's configuration from its settings value and
    // applies the log settings quietly. The factory must outlive the host's use.
    explicit CIOHost(CIOFactory* factory);

    // IIOHost
    HRESULT OnConnected() override;
    HRESULT OnDisconnected() override;
    HRESULT AcceptsUnsolicitedInput() override;
    HRESULT OnBeforeSend(ByteBuffer& frame) override;
    HRESULT OnFrameReceived(ByteBuffer& frame) override;
    HRESULT ProcessUnsolicitedFrame(ByteBuffer& frame) override;
    HRESULT IOReceiveBuffer(ByteBuffer& reply, ByteBuffer& request) override = 0;
    HRESULT RaiseEvent(int32_t type, int32_t source, int32_t number, const char* format, ...) override
        HALVORN_PRINTF(5, 6);
    HRESULT OnAfterSend(ByteBuffer& frame) override;
    HRESULT ReadValue(IORequest* request, HVALUE value) override;
    HRESULT WriteValue(IORequest* request, HVALUE value) override;
    HRESULT ReadBlock(IORequest* request, HVALUE value) override;
    HRESULT WriteBlock(IORequest* request, HVALUE value) override;
    HRESULT ReadBlockElement(IORequest* request, HVALUE value) override;
    HRESULT WriteBlockElement(IORequest* request, HVALUE value) override;
    HRESULT MaskWriteValue(IORequest* request, HVALUE value) override;
    HRESULT MaskWriteBlockElement(IORequest* request, HVALUE value) override;
    HRESULT MaskWrite(IORequest* request, HVALUE value) override;
    HRESULT IORead(IORequest* request, HVALUE value) override;
    HRESULT IOWrite(IORequest* request, HVALUE value) override;
    HRESULT OnBeforeStart() override;
    HRESULT OnAfterStart(HRESULT result) override;
    HRESULT OnAfterStop() override;
    HRESULT OnBeforeStop() override;
    HRESULT OnParameterChanged(const char* name) override;
    HRESULT BeforeRequest(IORequest* request, HVALUE value) override;
    // The statistics tags 1000..1103 (framework_tags.cpp).
    HRESULT GetStatistic(uint32_t number, HVALUE value) override;

    // RaiseEvent with the arguments already collected.
    HRESULT RaiseEventV(int32_t type, int32_t source, int32_t number, const char* format, va_list args)
        HALVORN_PRINTF(5, 0);

    // Request entry: converts an older record, traces, validates an unvalidated
    // tag through the factory and dispatches. request and value are not null.
    HRESULT IO(IORequest* request, HVALUE value);
    // Routes a converted, validated request by its numbers and service.
    HRESULT Dispatch(IORequest* request, HVALUE value);
    // A framework tag (N1 = -1, N2 = 0, N3 = 0), by N4 (framework_tags.cpp).
    HRESULT FrameworkTag(IORequest* request, HVALUE value);

    // Transport services of the protocol.
    HRESULT Transact(ByteBuffer& command, ByteBuffer& reply);
    HRESULT sgetc(ByteBuffer& buffer, uint8_t* byte);
    HRESULT sgets(ByteBuffer& buffer, uint32_t count);
    // The layer's ReadQueued: one byte, then what is already received after it
    // up to the first stop, into out (at most max; *got says how many).
    HRESULT sgetq(uint8_t* out, uint32_t max, uint8_t stop, uint32_t* got);
    // The layer's ReadDatagram: the next whole datagram appended to buffer.
    HRESULT sgetd(ByteBuffer& buffer);
    // Drops the connection without a switch-over; nothing while OFFLINE.
    void DropConnection();
    bool IsConnected();
    bool IsOnline();

    // 0 ONLINE, 1 OFFLINE (configured so, or no interface), negative failure.
    HRESULT GoOnline(bool force);
    // Stops and releases the layer, adding its totals to the accumulators; 0.
    HRESULT GoOffline();
    // Opens or closes the log from the configuration copy; not quiet: also dumps it.
    void ApplyLogSettings(bool quiet);

    // drvGetStatus / drvSetStatus on the configuration copy ("LOG", "LOGFILE").
    HRESULT GetStatus(const char* name, HVALUE value);
    HRESULT SetStatus(const char* name, HVALUE value);

    CConfigData& Config() { return m_config; }
    const CConfigData& Config() const { return m_config; }
    CIOFactory* Factory() const { return m_factory; }

    // The layer with one reference, taken under the interface lock (null OFFLINE).
    RefPtr<IIOInterface> Layer();
    // A copy of the accumulators, taken under the statistics lock.
    StatisticsHalf Accumulated();
    // Events waiting in the queue (tests and diagnostics).
    size_t PendingEvents();
    // Moves every queued event, oldest first, into list (hvListAppend); 0 or E_OUTOFMEMORY.
    HRESULT TakeEvents(HVALUE list);

    // The instance stops using the host (its destruction); the host forgets it.
    void DetachFactory() { m_factory = nullptr; }

protected:
    // Releases the queued events, closes the log and releases a layer still held.
    ~CIOHost() override;

    // Creates the physical layer from IO.Type (writes the configuration dump
    // first); IO_E_INTERFACE_NONE for "None". Tests replace it.
    virtual HRESULT CreateLayer(IIOInterface** layer);

    // Counters of the last transaction, filled by the layer.
    RequestCounters& Counters() { return m_counters; }

private:
    HRESULT ConvertAndRun(IORequest* request, HVALUE value);
    HRESULT InterfaceTag(IORequest* request, HVALUE value);

    CIOFactory* m_factory;

    RefPtr<IIOInterface> m_layer;
    platform::CriticalSection m_interfaceLock;
    std::atomic<bool> m_firstRequest{true};
    CConfigData m_config;
    RequestCounters m_counters{};
    platform::CriticalSection m_statisticsLock;
    StatisticsHalf m_accumulated{};
    platform::CriticalSection m_eventLock;
    std::deque<HValueRef> m_events;
};

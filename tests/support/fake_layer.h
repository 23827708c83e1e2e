// FakeLayer: a scripted physical layer (IIOInterface) for tests of the protocol
// host and the protocols above it. Everything it is asked is counted; every
// answer can be scripted. Thread-safe: host threads and test threads may use it
// at once.
//
//  - SendReceive: runs the script if set; otherwise, with a host attached, calls
//    the host's IOReceiveBuffer(reply, request) like the real layer does, else
//    succeeds. Counters are overwritten (framesSent = 1).
//  - ReadByte / ReadBytes: take bytes from the queued input; when it runs short
//    they return IO_E_TIMEOUT (what a real layer returns when bytes are late).
//    ReadDatagram takes what is left of one QueueInput call's bytes as one
//    datagram (IO_E_TIMEOUT when nothing is queued).
//  - GetStatus: answers the queued results one by one (then the steady status).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/byte_buffer.h"
#include "runtime/interfaces.h"
#include "runtime/refcount.h"

class FakeLayer : public CInterfaceImpl<IIOInterface> {
public:
    using SendReceiveScript = std::function<HRESULT(ByteBuffer* request, ByteBuffer* reply)>;
    using TagScript = std::function<HRESULT(uint16_t group, uint16_t item, IORequest* request, HVALUE value)>;

    // A new layer, count 1 held by the RefPtr.
    static RefPtr<FakeLayer> Create();

    // IIOInterface
    HRESULT Stop() override;
    HRESULT SendReceive(ByteBuffer* request, ByteBuffer* reply, RequestCounters* counters) override;
    HRESULT ReadByte(uint8_t* byte) override;
    HRESULT ReadBytes(uint8_t* buffer, uint32_t count) override;
    HRESULT ReadDatagram(ByteBuffer* datagram) override;
    HRESULT ReadTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) override;
    HRESULT WriteTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) override;
    HRESULT GetStatus(LayerStatus* status) override;
    HRESULT ForceDisconnect(bool switchoverAllowed) override;
    HRESULT GetStatistics(LayerStatistics* statistics) override;

    // Scripting.
    void AttachHost(IIOHost* host);              // borrowed; null detaches
    void SetSendReceive(SendReceiveScript script);
    void SetTagScript(TagScript script);        // ReadTag and WriteTag (default: E_NOTIMPL)
    void QueueInput(const std::vector<uint8_t>& bytes);
    void SetSteadyStatus(LayerStatus status, HRESULT result = S_OK);
    void QueueStatusResults(HRESULT result, uint32_t times);  // e.g. IO_S_CONNECTING n times
    void SetStatistics(const LayerStatistics& statistics);

    // Observations.
    uint32_t StopCalls() const;
    uint32_t SendReceiveCalls() const;
    uint32_t StatusCalls() const;
    uint32_t ReadTagCalls() const;
    uint32_t WriteTagCalls() const;
    std::vector<uint8_t> LastRequest() const;   // bytes of the last SendReceive request
    uint32_t References() const { return RefCountForTesting(); }

protected:
    FakeLayer() = default;
    // Takes n queued bytes (the lock held) into out, or drops them when out is null.
    void TakeInputLocked(uint8_t* out, size_t n);
    ~FakeLayer() override = default;

private:
    mutable std::mutex m_lock;
    IIOHost* m_host = nullptr;
    SendReceiveScript m_sendReceive;
    TagScript m_tags;
    std::deque<uint8_t> m_input;
    std::deque<size_t> m_inputSizes;  // bytes of each QueueInput call still queued
    LayerStatus m_status = LayerStatus_Connected;
    HRESULT m_statusResult = S_OK;
    std::deque<HRESULT> m_statusQueue;
    LayerStatistics m_statistics{};
    std::vector<uint8_t> m_lastRequest;
    uint32_t m_stopCalls = 0;
    uint32_t m_sendReceiveCalls = 0;
    uint32_t m_statusCalls = 0;
    uint32_t m_readTagCalls = 0;
    uint32_t m_writeTagCalls = 0;
};

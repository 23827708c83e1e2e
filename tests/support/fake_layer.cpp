#include "tests/support/fake_layer.h"

#include <algorithm>

RefPtr<FakeLayer> FakeLayer::Create() { return RefPtr<FakeLayer>::Adopt(new FakeLayer()); }

HRESULT FakeLayer::Stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_stopCalls;
    return S_OK;
}

HRESULT FakeLayer::SendReceive(ByteBuffer* request, ByteBuffer* reply, RequestCounters* counters) {
    SendReceiveScript script;
    IIOHost* host = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_sendReceiveCalls;
        m_lastRequest.clear();
        if (request) m_lastRequest.assign(request->Data(), request->Data() + request->Length());
        script = m_sendReceive;
        host = m_host;
        if (counters) *counters = RequestCounters{1, 0, 0, 0, 0};
    }
    // The script and the host run without the fake's lock: they call ReadByte.
    if (script) return script(request, reply);
    if (host && reply) {
        ByteBuffer empty;
        return host->IOReceiveBuffer(*reply, request ? *request : empty);
    }
    return S_OK;
}

void FakeLayer::TakeInputLocked(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (out) out[i] = m_input.front();
        m_input.pop_front();
        if (--m_inputSizes.front() == 0) m_inputSizes.pop_front();
    }
}

HRESULT FakeLayer::ReadByte(uint8_t* byte) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_input.empty()) return IO_E_TIMEOUT;
    TakeInputLocked(byte, 1);
    return S_OK;
}

HRESULT FakeLayer::ReadBytes(uint8_t* buffer, uint32_t count) {
    std::lock_guard<std::mutex> guard(m_lock);
    const size_t n = std::min<size_t>(count, m_input.size());
    TakeInputLocked(buffer, n);
    return n < count ? IO_E_TIMEOUT : S_OK;
}

HRESULT FakeLayer::ReadDatagram(ByteBuffer* datagram) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_inputSizes.empty()) return IO_E_TIMEOUT;
    uint8_t* out = nullptr;
    const size_t n = m_inputSizes.front();
    HRESULT hr = datagram->Reserve(static_cast<uint32_t>(n), &out);
    TakeInputLocked(out, n);
    return hr;
}

HRESULT FakeLayer::ReadTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) {
    TagScript script;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_readTagCalls;
        script = m_tags;
    }
    return script ? script(group, item, request, value) : E_NOTIMPL;
}

HRESULT FakeLayer::WriteTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) {
    TagScript script;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_writeTagCalls;
        script = m_tags;
    }
    return script ? script(group, item, request, value) : E_NOTIMPL;
}

HRESULT FakeLayer::GetStatus(LayerStatus* status) {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_statusCalls;
    if (status) *status = m_status;
    if (!m_statusQueue.empty()) {
        HRESULT hr = m_statusQueue.front();
        m_statusQueue.pop_front();
        return hr;
    }
    return m_statusResult;
}

HRESULT FakeLayer::ForceDisconnect(bool) { return S_OK; }

HRESULT FakeLayer::GetStatistics(LayerStatistics* statistics) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (statistics) *statistics = m_statistics;
    return S_OK;
}

void FakeLayer::AttachHost(IIOHost* host) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_host = host;
}

void FakeLayer::SetSendReceive(SendReceiveScript script) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_sendReceive = std::move(script);
}

void FakeLayer::SetTagScript(TagScript script) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_tags = std::move(script);
}

void FakeLayer::QueueInput(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (bytes.empty()) return;
    m_input.insert(m_input.end(), bytes.begin(), bytes.end());
    m_inputSizes.push_back(bytes.size());
}

void FakeLayer::SetSteadyStatus(LayerStatus status, HRESULT result) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_status = status;
    m_statusResult = result;
}

void FakeLayer::QueueStatusResults(HRESULT result, uint32_t times) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_statusQueue.insert(m_statusQueue.end(), times, result);
}

void FakeLayer::SetStatistics(const LayerStatistics& statistics) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_statistics = statistics;
}

uint32_t FakeLayer::StopCalls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stopCalls;
}
uint32_t FakeLayer::SendReceiveCalls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sendReceiveCalls;
}
uint32_t FakeLayer::StatusCalls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_statusCalls;
}
uint32_t FakeLayer::ReadTagCalls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_readTagCalls;
}
uint32_t FakeLayer::WriteTagCalls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_writeTagCalls;
}
std::vector<uint8_t> FakeLayer::LastRequest() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastRequest;
}

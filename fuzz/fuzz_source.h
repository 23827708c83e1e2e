// A reply source over the fuzzer's bytes: one byte per GetByte, a datagram
// per GetDatagram (a length byte, then that many bytes), a time-out when the
// input runs out, log lines discarded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fins/reply_reader.h"

class FuzzSource final : public fins::ReplySource {
public:
    FuzzSource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    HRESULT GetByte(ByteBuffer& buffer, uint8_t* byte) override {
        if (m_pos >= m_size) return IO_E_TIMEOUT;
        *byte = m_data[m_pos++];
        return buffer.Append(*byte);
    }
    HRESULT GetBytes(ByteBuffer& buffer, uint32_t count) override {
        uint8_t* out = nullptr;
        HRESULT hr = buffer.Reserve(count, &out);
        if (FAILED(hr)) return hr;
        for (uint32_t i = 0; i < count; ++i) {
            if (m_pos >= m_size) return IO_E_TIMEOUT;
            out[i] = m_data[m_pos++];
        }
        return S_OK;
    }
    HRESULT GetDatagram(ByteBuffer& buffer) override {
        if (m_pos >= m_size) return IO_E_TIMEOUT;
        const size_t wanted = m_data[m_pos];
        ++m_pos;
        const size_t length = std::min(wanted, m_size - m_pos);
        HRESULT hr = buffer.Append(m_data + m_pos, static_cast<uint32_t>(length));
        m_pos += length;
        return hr;
    }
    void LogLine(const char*) override {}

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

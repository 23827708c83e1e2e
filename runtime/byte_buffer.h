// ByteBuffer: the growable byte buffer that carries every frame and reply.
// The first 1024 bytes live inline; larger contents move to a heap block grown
// in 4096-byte steps. A failed growth empties the buffer and sets a sticky
// overflow flag (cleared only by Reset), so frame builders may test it once.
#pragma once

#include <cstdint>

#include "halvorn/hresult.h"

class ByteBuffer {
public:
    static constexpr uint32_t kInlineSize = 1024;
    static constexpr uint32_t kGrowStep = 4096;

    ByteBuffer();
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;             // copy only through CopyFrom
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Frees heap storage, back to the zeroed inline storage, flag cleared.
    void Reset();
    HRESULT EnsureCapacity(uint32_t needed);
    // Grows by n; *position receives the start of the new bytes (null on failure).
    HRESULT Reserve(uint32_t n, uint8_t** position);
    HRESULT Append(uint8_t byte);
    HRESULT Append(const void* source, uint32_t n);
    // Element for writing: grows to index + 1; a negative index or failed growth
    // sets the overflow flag and yields a scratch byte.
    uint8_t& At(int64_t index);
    // Element for reading: 0 outside [0, length).
    uint8_t Get(int64_t index) const;
    void CopyFrom(const ByteBuffer& other);

    uint32_t Length() const { return m_length; }
    uint32_t Capacity() const { return m_capacity; }
    bool Overflow() const { return m_overflow; }
    bool IsInline() const { return m_storage == m_inline; }
    const uint8_t* Data() const { return m_storage; }
    uint8_t* Data() { return m_storage; }

private:
    HRESULT Fail(HRESULT hr);

    uint32_t m_capacity;
    uint32_t m_length;
    bool m_overflow;
    uint8_t m_scratch;
    uint8_t m_inline[kInlineSize];
    uint8_t* m_storage;
};

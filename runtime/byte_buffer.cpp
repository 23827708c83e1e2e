// ByteBuffer: inline storage for ordinary frames, heap blocks in 4096-byte steps
// beyond that, and a sticky overflow flag instead of errors.
#include "runtime/byte_buffer.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The size a buffer of `length` bytes needs to grow by `n`; 0 when the sum does
// not fit the 32-bit length (a caller can never be satisfied then).
bool GrownSize(uint32_t length, uint64_t n, uint32_t* out) {
    uint64_t sum = static_cast<uint64_t>(length) + n;
    if (sum > std::numeric_limits<uint32_t>::max()) return false;
    *out = static_cast<uint32_t>(sum);
    return true;
}

}  // namespace

ByteBuffer::ByteBuffer() : m_capacity(kInlineSize), m_length(0), m_overflow(false), m_scratch(0), m_storage(m_inline) {
    std::memset(m_inline, 0, sizeof(m_inline));
}

ByteBuffer::~ByteBuffer() {
    if (m_storage != m_inline) std::free(m_storage);
}

void ByteBuffer::Reset() {
    if (m_storage != m_inline) std::free(m_storage);
    m_storage = m_inline;
    m_length = 0;
    m_capacity = kInlineSize;
    std::memset(m_inline, 0, sizeof(m_inline));
    m_overflow = false;
}

HRESULT ByteBuffer::Fail(HRESULT hr) {
    Reset();
    m_overflow = true;
    return hr;
}

HRESULT ByteBuffer::EnsureCapacity(uint32_t needed) {
    if (m_capacity >= needed) return S_OK;
    if (needed <= kInlineSize) return Fail(E_UNEXPECTED);

    uint64_t rounded = (static_cast<uint64_t>(needed) + kGrowStep - 1) / kGrowStep * kGrowStep;
    if (rounded > std::numeric_limits<uint32_t>::max()) return Fail(E_OUTOFMEMORY);
    const uint32_t newCapacity = static_cast<uint32_t>(rounded);

    if (m_storage == m_inline) {
        auto* block = static_cast<uint8_t*>(std::malloc(newCapacity));
        if (block == nullptr) return Fail(E_OUTOFMEMORY);
        std::memcpy(block, m_inline, m_length);
        // Everything past the contents is zero, including the rest of the first 1024 bytes.
        std::memset(block + m_length, 0, newCapacity - m_length);
        m_storage = block;
    } else {
        auto* block = static_cast<uint8_t*>(std::realloc(m_storage, newCapacity));
        if (block == nullptr) return Fail(E_OUTOFMEMORY);  // the old block is freed by Reset
        std::memset(block + m_capacity, 0, newCapacity - m_capacity);
        m_storage = block;
    }
    m_capacity = newCapacity;
    return S_OK;
}

HRESULT ByteBuffer::Reserve(uint32_t n, uint8_t** position) {
    if (position) *position = nullptr;
    uint32_t size = 0;
    if (!GrownSize(m_length, n, &size)) return Fail(E_OUTOFMEMORY);
    HRESULT hr = EnsureCapacity(size);
    if (FAILED(hr)) return hr;
    if (position) *position = m_storage + m_length;
    m_length = size;
    return S_OK;
}

HRESULT ByteBuffer::Append(uint8_t byte) {
    uint32_t size = 0;
    if (!GrownSize(m_length, 1, &size)) return Fail(E_OUTOFMEMORY);
    HRESULT hr = EnsureCapacity(size);
    if (FAILED(hr)) return hr;
    m_storage[m_length] = byte;
    m_length = size;
    return S_OK;
}

HRESULT ByteBuffer::Append(const void* source, uint32_t n) {
    if (source == nullptr) return E_POINTER;
    uint32_t size = 0;
    if (!GrownSize(m_length, n, &size)) return Fail(E_OUTOFMEMORY);
    // A source inside our own contents is found again after the storage moves.
    const auto* src = static_cast<const uint8_t*>(source);
    const auto at = reinterpret_cast<uintptr_t>(src);
    const auto base = reinterpret_cast<uintptr_t>(m_storage);
    const bool own = at >= base && at < base + m_length;
    const size_t offset = own ? static_cast<size_t>(at - base) : 0;
    HRESULT hr = EnsureCapacity(size);
    if (FAILED(hr)) return hr;
    if (own) src = m_storage + offset;
    if (n > 0) std::memmove(m_storage + m_length, src, n);
    m_length = size;
    return S_OK;
}

uint8_t& ByteBuffer::At(int64_t index) {
    m_scratch = 0;
    if (index < 0) {
        m_overflow = true;
        return m_scratch;
    }
    // A length of index + 1 that does not fit 32 bits is a growth that cannot succeed.
    if (index >= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
        Fail(E_OUTOFMEMORY);
        return m_scratch;
    }
    const uint32_t size = static_cast<uint32_t>(index) + 1;
    if (FAILED(EnsureCapacity(size))) return m_scratch;  // growth set the flag
    if (m_length < size) m_length = size;
    return m_storage[index];
}

uint8_t ByteBuffer::Get(int64_t index) const {
    if (index < 0 || index >= static_cast<int64_t>(m_length)) return 0;
    return m_storage[index];
}

void ByteBuffer::CopyFrom(const ByteBuffer& other) {
    if (&other == this) return;  // copying a buffer onto itself keeps it as it is
    Reset();
    if (other.m_length > 0) Append(other.m_storage, other.m_length);
}

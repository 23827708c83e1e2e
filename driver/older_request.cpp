#include "driver/older_request.h"

#include <cstddef>
#include <cstring>

namespace {

template <class T>
T ReadAt(const uint8_t* record, size_t offset) {
    T field;
    std::memcpy(&field, record + offset, sizeof(T));
    return field;
}

// The masks of a packing are zero (a service without masks).
template <class Layout>
bool MasksZero(const uint8_t* record) {
    return ReadAt<uint32_t>(record, offsetof(Layout, andMask)) == 0 &&
           ReadAt<uint32_t>(record, offsetof(Layout, orMask)) == 0;
}

uint32_t Low32(HVALUE value) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)); }

template <class Layout>
void CopyFields(const uint8_t* record, uint16_t version, IORequest* current) {
    current->andMask = ReadAt<uint32_t>(record, offsetof(Layout, andMask));
    current->orMask = ReadAt<uint32_t>(record, offsetof(Layout, orMask));
    std::memcpy(current->bytes, record + offsetof(Layout, bytes), 2);
    current->value = ReadAt<HVALUE>(record, offsetof(Layout, value));
    // Versions 0 and 1 end before the status field.
    current->status = version == 2 ? ReadAt<HVALUE>(record, offsetof(Layout, status)) : nullptr;
}

}  // namespace

size_t OlderRequestSize(uint16_t version, bool packed) {
    if (packed) return version == 2 ? sizeof(IORequestV2Packed) : offsetof(IORequestV2Packed, status);
    return version == 2 ? sizeof(IORequestV2Aligned) : offsetof(IORequestV2Aligned, status);
}

OlderPacking ConvertOlderRequest(const void* record, HVALUE value, IORequest* current) {
    const auto* raw = static_cast<const uint8_t*>(record);
    // Every byte read before the packing is known lies inside the shorter,
    // packed record. On 32-bit systems the aligned value lies past a packed
    // record of version 0 or 1: it is read there only when the record cannot be packed.
    constexpr bool kAlignedValueInsidePacked =
        offsetof(IORequestV2Aligned, value) + sizeof(uint32_t) <= offsetof(IORequestV2Packed, status);
    IORequestV2Packed head;
    std::memcpy(&head, raw, offsetof(IORequestV2Packed, andMask));
    const bool masked = (head.service & IO_SERVICE_BIT_MASK) != 0;

    const bool packedFits = (masked || MasksZero<IORequestV2Packed>(raw)) &&
                            ReadAt<HVALUE>(raw, offsetof(IORequestV2Packed, value)) == value;
    // The low half of the aligned value; its high half lies past a packed record of version 0 or 1.
    const bool mayReadAligned = kAlignedValueInsidePacked || head.version == 2 || !packedFits;
    const bool alignedFits = mayReadAligned && !masked && MasksZero<IORequestV2Aligned>(raw) &&
                             ReadAt<uint32_t>(raw, offsetof(IORequestV2Aligned, value)) == Low32(value);
    if (packedFits && alignedFits) return OlderPacking::Ambiguous;
    if (!packedFits && !alignedFits) return OlderPacking::Unrecognised;
    // The record is aligned from here on: its whole value can be read.
    if (alignedFits && ReadAt<HVALUE>(raw, offsetof(IORequestV2Aligned, value)) != value)
        return OlderPacking::Unrecognised;

    *current = IORequest{};
    current->version = IO_REQUEST_VERSION_CURRENT;
    current->service = head.service;
    current->count = head.count;
    current->index = head.index;
    current->blockSize = head.blockSize;
    current->n1 = head.n1;
    current->n2 = head.n2;
    current->n3 = head.n3;
    current->n4 = head.n4;
    if (packedFits) {
        CopyFields<IORequestV2Packed>(raw, head.version, current);
        if (head.service == IO_SERVICE_READ_VALUE && head.blockSize > 1) current->service = IO_SERVICE_READ_BLOCK;
        return OlderPacking::Packed;
    }
    CopyFields<IORequestV2Aligned>(raw, head.version, current);
    return OlderPacking::Aligned;
}

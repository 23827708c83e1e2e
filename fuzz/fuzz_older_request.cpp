// Older request records (versions 0 to 2) of a known packing, every byte but
// the value taken from the fuzzer, in a buffer of exactly the record's size.
// A record is either refused or converted by its own packing, with exactly the
// fields it holds; reading past its end is caught by the sanitizer.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/older_request.h"

namespace {

// Real heap handles, one of them with its low 16 bits zero.
HVALUE Handle(unsigned which) {
    static void* const handles[] = {std::malloc(32), std::aligned_alloc(65536, 65536), std::malloc(4096)};
    return static_cast<HVALUE>(handles[which % 3]);
}

template <class Layout>
void CheckFields(const uint8_t* record, uint16_t version, const IORequest& got) {
    Layout expected{};
    std::memcpy(&expected, record, offsetof(Layout, status) + (version == 2 ? sizeof(HVALUE) : 0));
    if (got.andMask != expected.andMask || got.orMask != expected.orMask ||
        std::memcmp(got.bytes, expected.bytes, 2) != 0 || got.value != expected.value ||
        got.status != (version == 2 ? expected.status : nullptr) || got.n1 != expected.n1 ||
        got.n4 != expected.n4 || got.count != expected.count || got.blockSize != expected.blockSize)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool packed = data[0] & 1;
    const uint16_t version = static_cast<uint16_t>(((data[0] >> 1) & 3) % 3);
    const HVALUE value = Handle(data[0] >> 3);
    const auto bits = reinterpret_cast<uintptr_t>(value);
    if (static_cast<uint32_t>(bits) == static_cast<uint32_t>(bits >> 32)) return 0;  // sits at both places

    std::vector<uint8_t> record(OlderRequestSize(version, packed));
    const size_t given = std::min(record.size(), size - 1);
    std::memcpy(record.data(), data + 1, given);
    std::memcpy(record.data(), &version, sizeof version);
    const size_t valueAt = packed ? offsetof(IORequestV2Packed, value) : offsetof(IORequestV2Aligned, value);
    std::memcpy(record.data() + valueAt, &value, sizeof value);

    uint16_t service;
    std::memcpy(&service, record.data() + 2, sizeof service);
    const bool masked = (service & IO_SERVICE_BIT_MASK) != 0;
    uint32_t masks[2];
    std::memcpy(masks, record.data() + (packed ? offsetof(IORequestV2Packed, andMask)
                                                : offsetof(IORequestV2Aligned, andMask)),
                sizeof masks);
    const bool valid = packed ? (masked || (masks[0] == 0 && masks[1] == 0))
                              : (!masked && masks[0] == 0 && masks[1] == 0);

    IORequest got{};
    const OlderPacking result = ConvertOlderRequest(record.data(), value, &got);
    if (!valid) {
        if (result != OlderPacking::Unrecognised) std::abort();
        return 0;
    }
    if (result != (packed ? OlderPacking::Packed : OlderPacking::Aligned)) std::abort();
    if (packed)
        CheckFields<IORequestV2Packed>(record.data(), version, got);
    else
        CheckFields<IORequestV2Aligned>(record.data(), version, got);
    return 0;
}

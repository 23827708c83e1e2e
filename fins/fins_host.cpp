#include "fins/fins_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "config/settings.h"
#include "fins/fins_settings.h"
#include "fins/fins_tables.h"
#include "fins/reply_reader.h"
#include "hostvalue/bulk.h"
#include "physical/physical_layer.h"
#include "platform/clock.h"

using fins::CommandType;
using fins::DataType;

namespace {

// Largest BCD numbers of one and of two words.
constexpr uint32_t kMaxBcdWord = 9999;
constexpr uint32_t kMaxBcdDoubleWord = 99999999;
// The item count and the word address of a memory-area command are 16 bits,
// its bit number 8 bits.
constexpr uint32_t kMaxItems = 0xFFFF;
constexpr uint32_t kMaxWordAddress = 0xFFFF;
constexpr uint32_t kMaxBitNumber = 0xFF;

uint32_t SwapWords(uint32_t v) { return (v << 16) | (v >> 16); }

void AppendBe16(ByteBuffer& b, uint32_t v) {
    b.Append(static_cast<uint8_t>(v >> 8));
    b.Append(static_cast<uint8_t>(v));
}

// The low `size` bytes of n, most significant first.
void AppendLowBytes(ByteBuffer& b, uint32_t n, uint32_t size) {
    for (uint32_t i = size; i-- > 0;) b.Append(i < 4 ? static_cast<uint8_t>(n >> (8 * i)) : 0);
}

uint32_t RawValue(const ByteBuffer& reply, uint32_t offset, uint32_t size) {
    uint32_t raw = 0;
    for (uint32_t i = 0; i < size; ++i) raw = (raw << 8) | reply.Get(static_cast<int64_t>(offset) + i);
    return raw;
}

// The big-endian number of `size` bytes at e.
uint32_t BigEndian(const uint8_t* e, uint32_t size) {
    switch (size) {
        case 1: return e[0];
        case 2: return static_cast<uint32_t>(e[0]) << 8 | e[1];
        case 4: return static_cast<uint32_t>(e[0]) << 24 | static_cast<uint32_t>(e[1]) << 16 |
                       static_cast<uint32_t>(e[2]) << 8 | e[3];
        default: {
            uint32_t raw = 0;
            for (uint32_t i = 0; i < size; ++i) raw = (raw << 8) | e[i];
            return raw;
        }
    }
}

uint32_t ElemU32(HVALUE value, uint32_t index) {
    uint32_t n = 0;
    if (!hvGetElemU32(value, index, &n)) n = 0;
    return n;
}

// Sets elements 0 .. count-1 of an array of values from a memory-area reply's
// data (elements of `size` bytes, most significant byte first), decoded by
// type a chunk at a time and handed to the value in one call per chunk.
void StoreElements(HVALUE value, DataType type, uint32_t size, const uint8_t* data, uint32_t count) {
    constexpr uint32_t kChunk = 256;
    int64_t numbers[kChunk];
    float reals[kChunk];
    for (uint32_t first = 0; first < count; first += kChunk) {
        const uint32_t n = std::min(kChunk, count - first);
        const uint8_t* e = data + size_t{first} * size;
        unsigned hvType = HV_U8;
        switch (type) {
            case DataType::UnsignedWord:
                hvType = HV_U16;
                for (uint32_t k = 0; k < n; ++k) numbers[k] = static_cast<uint16_t>(BigEndian(e + k * size, size));
                break;
            case DataType::SignedWord:
                hvType = HV_I16;
                for (uint32_t k = 0; k < n; ++k)
                    numbers[k] = static_cast<int16_t>(static_cast<uint16_t>(BigEndian(e + k * size, size)));
                break;
            case DataType::BcdWord:
                hvType = HV_U16;
                for (uint32_t k = 0; k < n; ++k)
                    numbers[k] = static_cast<uint16_t>(fins::BcdDecode(BigEndian(e + k * size, size)));
                break;
            case DataType::SignedDoubleWord:
                hvType = HV_I32;
                for (uint32_t k = 0; k < n; ++k)
                    numbers[k] = static_cast<int32_t>(SwapWords(BigEndian(e + k * size, size)));
                break;
            case DataType::UnsignedDoubleWord:
                hvType = HV_U32;
                for (uint32_t k = 0; k < n; ++k) numbers[k] = SwapWords(BigEndian(e + k * size, size));
                break;
            case DataType::BcdDoubleWord:
                hvType = HV_U32;
                for (uint32_t k = 0; k < n; ++k)
                    numbers[k] = fins::BcdDecode(SwapWords(BigEndian(e + k * size, size)));
                break;
            case DataType::Float:
                for (uint32_t k = 0; k < n; ++k) {
                    const uint32_t bits = SwapWords(BigEndian(e + k * size, size));
                    std::memcpy(&reals[k], &bits, sizeof(float));
                }
                hvSetElemsR32(value, first, n, reals);
                continue;
            default:
                for (uint32_t k = 0; k < n; ++k) numbers[k] = static_cast<uint8_t>(BigEndian(e + k * size, size));
                break;
        }
        hvSetElemsInteger(value, first, n, hvType, numbers);
    }
}

// The protocol host as its framing sees it: bytes through sgetc / sgets / sgetq, datagrams
// through sgetd, one
// raw transaction, the connection count, lines under DRIVER.
class HostChannel final : public fins::FramingHost {
public:
    HostChannel(CIOHost& host, const std::atomic<uint32_t>& connections, fins::SidPool& sids)
        : m_host(host), m_connections(connections), m_sids(sids) {}
    HRESULT GetByte(ByteBuffer& buffer, uint8_t* byte) override { return m_host.sgetc(buffer, byte); }
    HRESULT GetBytes(ByteBuffer& buffer, uint32_t count) override { return m_host.sgets(buffer, count); }
    HRESULT GetUpTo(uint8_t* out, uint32_t max, uint8_t stop, uint32_t* got) override {
        return m_host.sgetq(out, max, stop, got);
    }
    HRESULT GetDatagram(ByteBuffer& buffer) override { return m_host.sgetd(buffer); }
    void LogLine(const char* text) override { m_host.Log(LOG_DRIVER, "%s", text); }
    void ReplyHeard(uint8_t sid) override { m_sids.Heard(sid, platform::CurrentClock().NowMs()); }
    HRESULT Transact(ByteBuffer& wire, ByteBuffer& reply) override { return m_host.Transact(wire, reply); }
    uint32_t ConnectionGeneration() const override { return m_connections.load(std::memory_order_acquire); }
    void DropConnection() override { m_host.DropConnection(); }

private:
    CIOHost& m_host;
    const std::atomic<uint32_t>& m_connections;
    fins::SidPool& m_sids;
};

}  // namespace

struct CFINSHost::Tag {
    uint16_t n1, n3, n4;
    fins::N2Fields n2;
    DataType type;  // Bit on bit areas
    fins::AreaEntry entry;
    uint32_t factor;  // words per element
    uint32_t size;    // bytes per element
};

CFINSHost::CFINSHost(CIOFactory* factory) : CIOHost(factory) {
    // Held for the whole construction, so two hosts are never built at once.
    std::lock_guard<fins::SpinLock> guard(fins::PrefixLock());
    fins::BuildPrefixesLocked();

    FinsSettings settings = FinsSettings::Read(Config());
    m_addresses = std::move(settings.addressList);
    m_destinations.resize(m_addresses.size());
    for (size_t i = 0; i < m_addresses.size(); ++i) {
        fins::FinsAddress& d = m_destinations[i];
        fins::ParseFinsAddress(m_addresses[i], &d.network, &d.node, &d.unit);
    }
    fins::ParseFinsAddress(std::string(), &m_noDestination.network, &m_noDestination.node, &m_noDestination.unit);
    m_source.network = static_cast<uint8_t>(settings.localNetworkAddress);
    m_source.node = static_cast<uint8_t>(settings.localNodeAddress);
    m_source.unit = static_cast<uint8_t>(settings.localUnitAddress);
    m_timeoutMs = CPhysicalLayer::EffectiveTimeoutMs(SetupSettings::Read(Config()).timeoutMs);
    m_destinationUnit = 0;
    FairLock::Guard operation(m_operationLock);
    ChooseFramingLocked();
}

void CFINSHost::ChooseFramingLocked() {
    m_framing = fins::ChooseFraming(SetupSettings::Read(Config()).type, EthernetSettings::Read(Config()).transport);
    m_hostLink.store(m_framing->IsHostLink(), std::memory_order_release);
    m_cv = fins::IsCvPlcType(FinsSettings::Read(Config()).plcType);
    // Set and cleared at every start, so a datagram start after a Host Link
    // one dumps its frames in hexadecimal again.
    IIOLogger* logger = Globals() ? Globals()->Logger() : nullptr;
    if (logger != nullptr) logger->SetOptions(m_framing->DumpsAsText() ? kLogDumpAsText : 0);
}

HRESULT CFINSHost::OnBeforeStart() {
    {
        FairLock::Guard operation(m_operationLock);
        ChooseFramingLocked();
    }
    return CIOHost::OnBeforeStart();
}

HRESULT CFINSHost::OnConnected() {
    m_connections.fetch_add(1, std::memory_order_acq_rel);
    return CIOHost::OnConnected();
}

HRESULT CFINSHost::AppendHeader(ByteBuffer& frame, uint16_t n1, const char* operation) {
    uint8_t sid = 0;
    if (!m_sids.Take(platform::CurrentClock().NowMs(), m_timeoutMs, &sid)) {
        Log(LOG_DRIVER,
            "%s(): ERROR - No free SID: the replies to all %u commands sent are still due; the request is not sent.",
            operation, fins::SidPool::kSids);
        return E_FAIL;
    }
    const fins::FinsAddress& destination = n1 < m_destinations.size() ? m_destinations[n1] : m_noDestination;
    m_destinationUnit = destination.unit;
    fins::AppendFinsHeader(frame, destination, m_source, sid);  // consumed whether or not the exchange succeeds
    return S_OK;
}

HRESULT CFINSHost::FinsSendReceive(ByteBuffer& command, ByteBuffer& reply) {
    HostChannel channel(*this, m_connections, m_sids);
    HRESULT hr = m_framing->BeforeCommand(channel, command);
    if (FAILED(hr)) return hr;
    ByteBuffer scratch;
    // The reply is due from the send on; a frame that never left settles nothing.
    const uint8_t sid = command.Get(9);
    m_sids.Sent(sid, platform::CurrentClock().NowMs());
    Counters() = RequestCounters{};
    hr = Transact(m_framing->Wrap(command, m_destinationUnit, scratch), reply);
    if (Counters().framesSent == 0) m_sids.NotSent(sid);
    if (FAILED(hr)) return hr;
    HRESULT unwrapped = m_framing->Unwrap(reply, channel);
    return FAILED(unwrapped) ? unwrapped : hr;
}

HRESULT CFINSHost::IOReceiveBuffer(ByteBuffer& reply, ByteBuffer& request) {
    HostChannel channel(*this, m_connections, m_sids);
    return m_framing->Receive(channel, reply, request);
}

bool CFINSHost::IsValidTag(const IORequest* request) {
    const uint16_t n1 = static_cast<uint16_t>(request->n1);
    const fins::N2Fields n2 = fins::DecodeN2(static_cast<uint16_t>(request->n2));
    bool valid = true;
    if (n1 >= m_addresses.size()) {
        Log(LOG_DRIVER, "IsValidTag(): ERROR - Parameter N1/B1 is invalid.");
        valid = false;
    }
    if (n2.dataType > fins::kLastTagDataType) {
        Log(LOG_DRIVER, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.");
        valid = false;
    }
    if (n2.commandType > fins::kLastCommandType) {
        Log(LOG_DRIVER, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.");
        valid = false;
    }
    if (n2.area >= fins::AreaCount(m_cv)) {
        Log(LOG_DRIVER, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.");
        return false;
    }
    // Double words read or written on the 4-byte index registers would need 8-byte elements.
    if (n2.Command() == CommandType::MemoryArea && n2.dataType <= fins::kLastTagDataType &&
        fins::IsDoubleWord(n2.Type()) && fins::AreaAt(m_cv, n2.area).size == 4) {
        Log(LOG_DRIVER, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.");
        return false;
    }
    return valid;
}

namespace {

// Words per element and bytes per element of a data type on an area.
void Geometry(DataType type, uint16_t n4, uint32_t areaSize, uint32_t* factor, uint32_t* size) {
    if (fins::IsDoubleWord(type)) {
        *factor = 2;
        *size = 2 * areaSize;
    } else if (type == DataType::String && n4 > 2) {
        *factor = n4 / 2u;
        *size = 2 * (n4 / 2u);
    } else {
        *factor = 1;
        *size = areaSize;
    }
}

}  // namespace

// Checks shared by reads and writes: the connection, the tag's numbers, and
// the data type on bit areas (which then becomes the bit type).
HRESULT CFINSHost::PrepareTag(const IORequest* request, const char* operation, Tag* tag) {
    if (!IsConnected()) {
        Log(LOG_DRIVER, "Failed, physical layer not connected...");
        return E_FAIL;
    }
    if (!IsValidTag(request)) return E_FAIL;

    tag->n1 = static_cast<uint16_t>(request->n1);
    tag->n3 = static_cast<uint16_t>(request->n3);
    tag->n4 = static_cast<uint16_t>(request->n4);
    tag->n2 = fins::DecodeN2(static_cast<uint16_t>(request->n2));
    tag->type = tag->n2.Type();
    tag->entry = fins::AreaAt(m_cv, tag->n2.area);
    // The controller's own data has a fixed value type on no memory area.
    if (tag->n2.Command() != CommandType::Controller && fins::IsBitArea(tag->entry.code)) {
        if (tag->type != DataType::UnsignedWord && tag->type != DataType::Bit) {
            Log(LOG_DRIVER, "%s(): ERROR - Data Type informed at N2 is not valid for BITS.", operation);
            return E_FAIL;
        }
        tag->type = DataType::Bit;
    }
    Geometry(tag->type, tag->n4, tag->entry.size, &tag->factor, &tag->size);
    return S_OK;
}

// A memory-area access whose first word, bit or item count does not fit its
// command field would address other memory than the tag names.
HRESULT CFINSHost::CheckMemoryAccess(const IORequest* r, const Tag& tag, const char* operation, bool bitMoves) {
    const uint32_t items = uint32_t{r->count} * tag.factor;
    if (items > kMaxItems) {
        Log(LOG_DRIVER, "%s(): ERROR - The request covers %u items; one command carries at most %u.", operation,
            items, kMaxItems);
        return E_FAIL;
    }
    if (bitMoves) {
        const uint32_t bit = uint32_t{tag.n4} + r->index;
        if (bit > kMaxBitNumber) {
            Log(LOG_DRIVER, "%s(): ERROR - Bit number %u is beyond what a command can address (at most %u).",
                operation, bit, kMaxBitNumber);
            return E_FAIL;
        }
        return S_OK;
    }
    const uint32_t word = uint32_t{tag.n3} + uint32_t{r->index} * tag.factor;
    if (word > kMaxWordAddress) {
        Log(LOG_DRIVER, "%s(): ERROR - Word address %u is beyond what a command can address (at most %u).",
            operation, word, kMaxWordAddress);
        return E_FAIL;
    }
    return S_OK;
}

// A read whose reply the framing cannot carry would fail only after the
// whole reply was transferred; it is refused before anything is sent.
HRESULT CFINSHost::CheckReplyFits(uint32_t headerBytes, uint32_t dataBytes) {
    const uint32_t limit = m_framing->MaxResponseBytes();
    if (limit == 0 || headerBytes + dataBytes <= limit) return S_OK;
    const uint32_t most = limit - headerBytes;
    Log(LOG_DRIVER, "IORead(): ERROR - The reply would carry %u data bytes; a %s reply carries at most %u (%u words).",
        dataBytes, m_framing->Name(), most, most / 2);
    return E_FAIL;
}

HRESULT CFINSHost::IORead(IORequest* request, HVALUE value) {
    // The SID counter and the destination unit belong to the operation in
    // progress; host threads get their turn in the order they asked.
    FairLock::Guard operation(m_operationLock);
    Tag tag{};
    HRESULT hr = PrepareTag(request, "IORead", &tag);
    if (FAILED(hr)) return hr;
    if (tag.n2.Command() == CommandType::MemoryArea) {
        hr = CheckMemoryAccess(request, tag, "IORead", false);
        if (SUCCEEDED(hr)) hr = CheckReplyFits(fins::kResponseHeaderSize, uint32_t{request->count} * tag.size);
    } else if (tag.n2.Command() == CommandType::ProgramArea) {
        hr = CheckReplyFits(fins::kResponseHeaderSize + 8, uint32_t{request->count} * 4);
    } else if (tag.n2.Command() == CommandType::Controller) {
        hr = CheckController(request, tag, "IORead", false);
    }
    if (FAILED(hr)) return hr;

    ByteBuffer command;
    hr = AppendHeader(command, tag.n1, "IORead");
    if (FAILED(hr)) return hr;
    HValueRef hold(value);
    hvSetType(value, HV_ARRAY | HV_VALUE, request->count);
    switch (tag.n2.Command()) {
        case CommandType::MemoryArea: return ReadMemory(request, value, tag, command);
        case CommandType::ProgramArea: return ReadProgram(request, value, command);
        case CommandType::Controller: return ReadController(value, tag, command);
        default:
            Log(LOG_DRIVER, "IORead(): ERROR - Command type not defined.");
            return E_FAIL;
    }
}

HRESULT CFINSHost::ReadMemory(const IORequest* r, HVALUE value, const Tag& tag, ByteBuffer& command) {
    const fins::CommandPrefixes& prefixes = fins::Prefixes();
    const ByteBuffer& prefix = m_cv ? prefixes.cvRead[tag.n2.area] : prefixes.csCjRead[tag.n2.area];
    command.Append(prefix.Data(), prefix.Length());
    AppendBe16(command, tag.n3 + uint32_t{r->index} * tag.factor);
    // A word access carries bit 00; for strings N4 is the length, not a bit.
    command.Append(tag.type == DataType::String ? uint8_t{0} : static_cast<uint8_t>(tag.n4));
    AppendBe16(command, uint32_t{r->count} * tag.factor);

    ByteBuffer reply;
    HRESULT hr = FinsSendReceive(command, reply);
    if (FAILED(hr)) return hr;
    // A reply without every requested element must not read as zeros (or a
    // framing's trailer) instead.
    const uint32_t needed = fins::kResponseHeaderSize + uint32_t{r->count} * tag.size + m_framing->TrailerBytes();
    if (reply.Get(10) != 0x01 || reply.Get(11) != 0x01 || reply.Length() < needed) {
        Log(LOG_DRIVER, "IORead(): ERROR - Bad frame received.");
        return E_FAIL;
    }
    if (tag.type == DataType::String) {
        for (uint32_t i = 0; i < r->count; ++i) {
            const uint32_t offset = fins::kResponseHeaderSize + i * tag.size;
            std::string text(tag.size, '\0');
            for (uint32_t j = 0; j < tag.size; ++j) text[j] = static_cast<char>(reply.Get(int64_t{offset} + j));
            hvSetElemStr(value, i, text.c_str());
        }
        return S_OK;
    }
    StoreElements(value, tag.type, tag.size, reply.Data() + fins::kResponseHeaderSize, r->count);
    return hr;
}

HRESULT CFINSHost::ReadProgram(const IORequest* r, HVALUE value, ByteBuffer& command) {
    const ByteBuffer& prefix = fins::Prefixes().programRead;
    command.Append(prefix.Data(), prefix.Length());
    AppendBe16(command, static_cast<uint16_t>(r->n3));
    AppendBe16(command, static_cast<uint16_t>(r->n4));
    const uint32_t bytes = uint32_t{r->count} * 4;
    AppendBe16(command, static_cast<uint16_t>(bytes));

    ByteBuffer reply;
    HRESULT hr = FinsSendReceive(command, reply);
    if (FAILED(hr)) return hr;
    const uint32_t answered = static_cast<uint32_t>(((reply.Get(20) & 0x7F) << 8) | reply.Get(21));
    const uint32_t trailer = m_framing->TrailerBytes();
    if (reply.Get(10) != 0x03 || reply.Get(11) != 0x06 || answered != bytes || reply.Length() < 22 + bytes + trailer) {
        Log(LOG_DRIVER, "IORead(): ERROR - Bad frame received.");
        return E_FAIL;
    }
    for (uint32_t i = 0; i < r->count; ++i) hvSetElemU32(value, i, SwapWords(RawValue(reply, 22 + 4 * i, 4)));
    return hr;
}

HRESULT CFINSHost::IOWrite(IORequest* request, HVALUE value) {
    // The SID counter and the destination unit belong to the operation in
    // progress; host threads get their turn in the order they asked.
    FairLock::Guard operation(m_operationLock);
    Tag tag{};
    HRESULT hr = PrepareTag(request, "IOWrite", &tag);
    if (FAILED(hr)) return hr;
    if (tag.n2.Command() == CommandType::MemoryArea) {
        hr = CheckMemoryAccess(request, tag, "IOWrite", tag.type == DataType::Bit);
        if (FAILED(hr)) return hr;
    } else if (tag.n2.Command() == CommandType::Controller) {
        hr = CheckController(request, tag, "IOWrite", true);
        if (FAILED(hr)) return hr;
    }

    ByteBuffer command;
    hr = AppendHeader(command, tag.n1, "IOWrite");
    if (FAILED(hr)) return hr;
    HValueRef hold(value);
    switch (tag.n2.Command()) {
        case CommandType::MemoryArea: return WriteMemory(request, value, tag, command);
        case CommandType::ProgramArea: return WriteProgram(request, value, command);
        case CommandType::ForcedSetReset: return WriteForced(value, tag, command);
        case CommandType::Controller: return WriteClock(value, command);
        case CommandType::OperatingMode:
            // Only four operating-mode commands exist.
            if (tag.n2.area < fins::kModeCommandCount) return WriteMode(tag, command);
            [[fallthrough]];
        default:
            Log(LOG_DRIVER, "IOWrite(): ERROR - Command type not defined.");
            return E_FAIL;
    }
}

// A number the data type cannot hold is refused rather than written as another.
bool CFINSHost::Representable(DataType type, uint32_t n) {
    switch (type) {
        case DataType::Bit:
            if (n <= 1) return true;
            Log(LOG_DRIVER, "IOWrite(): ERROR - A bit is written as 0 or 1, not %u.", n);
            return false;
        case DataType::BcdWord:
            if (n <= kMaxBcdWord) return true;
            Log(LOG_DRIVER, "IOWrite(): ERROR - %u does not fit a BCD word (0 to %u).", n, kMaxBcdWord);
            return false;
        case DataType::BcdDoubleWord:
            if (n <= kMaxBcdDoubleWord) return true;
            Log(LOG_DRIVER, "IOWrite(): ERROR - %u does not fit a BCD double word (0 to %u).", n, kMaxBcdDoubleWord);
            return false;
        default: return true;
    }
}

HRESULT CFINSHost::WriteMemory(const IORequest* r, HVALUE value, const Tag& tag, ByteBuffer& command) {
    const fins::CommandPrefixes& prefixes = fins::Prefixes();
    const ByteBuffer& prefix = m_cv ? prefixes.cvWrite[tag.n2.area] : prefixes.csCjWrite[tag.n2.area];
    command.Append(prefix.Data(), prefix.Length());
    uint32_t word = tag.n3;
    uint32_t bit = tag.n4;
    if (tag.type == DataType::Bit)
        bit = uint32_t{tag.n4} + r->index;
    else
        word = uint32_t{tag.n3} + uint32_t{r->index} * tag.factor;
    // A word access carries bit 00; for strings N4 is the length, not a bit.
    if (tag.type == DataType::String) bit = 0;
    AppendBe16(command, word);
    command.Append(static_cast<uint8_t>(bit));
    AppendBe16(command, uint32_t{r->count} * tag.factor);

    std::string text;
    if (tag.type == DataType::String) {
        // Exactly the tag's words: a longer text is cut, a shorter one padded with spaces.
        const char* s = nullptr;
        if (hvGetStr(value, &s) && s != nullptr) text = s;
        text.resize(static_cast<size_t>(tag.factor) * tag.entry.size, ' ');
    }
    for (uint32_t i = 0; i < r->count; ++i) {
        if (tag.type == DataType::String) {
            command.Append(text.data(), static_cast<uint32_t>(text.size()));
            continue;
        }
        if (tag.type == DataType::Float) {
            float f = 0.0f;
            if (!hvGetElemR32(value, i, &f)) f = 0.0f;
            uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            AppendLowBytes(command, SwapWords(bits), tag.size);
            continue;
        }
        const uint32_t n = ElemU32(value, i);
        if (!Representable(tag.type, n)) return E_FAIL;
        switch (tag.type) {
            case DataType::BcdWord: AppendLowBytes(command, fins::BcdEncode(n), tag.size); break;
            case DataType::SignedDoubleWord:
            case DataType::UnsignedDoubleWord: AppendLowBytes(command, SwapWords(n), tag.size); break;
            case DataType::BcdDoubleWord: AppendLowBytes(command, SwapWords(fins::BcdEncode(n)), tag.size); break;
            default: AppendLowBytes(command, n, tag.size); break;
        }
    }

    ByteBuffer reply;
    HRESULT hr = FinsSendReceive(command, reply);
    if (FAILED(hr)) return hr;
    if (reply.Get(10) != 0x01 || reply.Get(11) != 0x02) {
        Log(LOG_DRIVER, "IOWrite(): ERROR - Bad frame received.");
        return E_FAIL;
    }
    return hr;
}

HRESULT CFINSHost::WriteProgram(const IORequest* r, HVALUE value, ByteBuffer& command) {
    const ByteBuffer& prefix = fins::Prefixes().programWrite;
    command.Append(prefix.Data(), prefix.Length());
    AppendBe16(command, static_cast<uint16_t>(r->n3));
    AppendBe16(command, static_cast<uint16_t>(r->n4));
    const uint32_t bytes = uint32_t{r->count} * 4;
    AppendBe16(command, static_cast<uint16_t>(bytes));
    for (uint32_t i = 0; i < r->count; ++i) AppendLowBytes(command, SwapWords(ElemU32(value, i)), 4);

    ByteBuffer reply;
    HRESULT hr = FinsSendReceive(command, reply);
    if (FAILED(hr)) return hr;
    const uint32_t answered = static_cast<uint32_t>(((reply.Get(20) & 0x7F) << 8) | reply.Get(21));
    if (reply.Get(10) != 0x03 || reply.Get(11) != 0x07 || answered != bytes) {
        Log(LOG_DRIVER, "IOWrite(): ERROR - Bad frame received.");
        return E_FAIL;
    }
    return hr;
}

HRESULT CFINSHost::WriteForced(HVALUE value, const Tag& tag, ByteBuffer& command) {
    static constexpr uint16_t kSpecification[5] = {0x0000, 0x0001, 0x8000, 0x8001, 0xFFFF};
    // Read at full width so that 256 to 260 are refused rather than wrapping onto 0 to 4.
    uint32_t written = 0;
    if (!hvGetU32(value, &written)) written = 0;
    if (written > 4) {
        Log(LOG_DRIVER, "IOWrite(): ERROR - Invalid value to write");
        return E_FAIL;
    }
    // Each family forces its bits by its own area codes.
    const fins::CommandPrefixes& prefixes = fins::Prefixes();
    const ByteBuffer& prefix = m_cv ? prefixes.cvForced[tag.n2.area] : prefixes.csCjForced[tag.n2.area];
    for (uint32_t i = 0; i < prefix.Length(); ++i) {
        uint8_t b = prefix.Get(i);
        if (i == 4) b = static_cast<uint8_t>(kSpecification[written] >> 8);
        if (i == 5) b = static_cast<uint8_t>(kSpecification[written]);
        command.Append(b);
    }
    AppendBe16(command, tag.n3);
    command.Append(static_cast<uint8_t>(tag.n4));
    ByteBuffer reply;
    return FinsSendReceive(command, reply);
}

HRESULT CFINSHost::WriteMode(const Tag& tag, ByteBuffer& command) {
    const ByteBuffer& prefix = fins::Prefixes().operatingMode[tag.n2.area];
    command.Append(prefix.Data(), prefix.Length());
    ByteBuffer reply;
    return FinsSendReceive(command, reply);
}

namespace {

uint8_t ToBcd(unsigned v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); }
// A BCD byte's value; -1 when a nibble is above 9.
int FromBcd(uint8_t b) { return (b >> 4) > 9 || (b & 0x0F) > 9 ? -1 : (b >> 4) * 10 + (b & 0x0F); }

// The controller clock's two-digit year: 98 and 99 are 1998 and 1999, 00 to 69 are 2000 to 2069.
constexpr unsigned kFirstClockYear = 1998;
constexpr unsigned kLastClockYear = 2069;

// Day of the week of a Gregorian date, 0 for Sunday.
unsigned DayOfWeek(unsigned year, unsigned month, unsigned day) {
    static constexpr unsigned kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3) year -= 1;
    return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

// Characters of a fixed-width text field up to its first NUL, trailing blanks dropped.
std::string FieldText(const ByteBuffer& reply, uint32_t offset, uint32_t width) {
    std::string text;
    for (uint32_t i = 0; i < width; ++i) {
        const uint8_t c = reply.Get(int64_t{offset} + i);
        if (c == 0) break;
        text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

HRESULT CFINSHost::CheckController(const IORequest* r, const Tag& tag, const char* operation, bool write) {
    const unsigned index = tag.n2.area;
    if (index != fins::kControllerModel && index != fins::kControllerClock && index != fins::kControllerStatus) {
        Log(LOG_DRIVER, "%s(): ERROR - Controller data %u is not defined (0 model, 1 clock, 2 status).", operation,
            index);
        return E_FAIL;
    }
    if (write && index != fins::kControllerClock) {
        Log(LOG_DRIVER, "%s(): ERROR - Controller data %u is read only; only the clock (1) is written.", operation,
            index);
        return E_FAIL;
    }
    if (r->count != 1 || r->index != 0) {
        Log(LOG_DRIVER, "%s(): ERROR - Controller data is one value, not element %u of %u.", operation,
            unsigned{r->index}, unsigned{r->count});
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CFINSHost::ReadController(HVALUE value, const Tag& tag, ByteBuffer& command) {
    static constexpr uint8_t kModel[] = {0x05, 0x01, 0x00};  // 00: model and version
    static constexpr uint8_t kClock[] = {0x07, 0x01};
    static constexpr uint8_t kStatus[] = {0x06, 0x01};
    uint32_t needed = 0;
    if (tag.n2.area == fins::kControllerModel) {
        command.Append(kModel, sizeof kModel);
        needed = 40;
    } else if (tag.n2.area == fins::kControllerClock) {
        command.Append(kClock, sizeof kClock);
        needed = 6;
    } else {
        command.Append(kStatus, sizeof kStatus);
        needed = 6;
    }
    ByteBuffer reply;
    HRESULT hr = FinsSendReceive(command, reply);
    if (FAILED(hr)) return hr;
    const uint32_t h = fins::kResponseHeaderSize;
    if (reply.Get(10) != command.Get(10) || reply.Get(11) != command.Get(11) ||
        reply.Length() < h + needed + m_framing->TrailerBytes()) {
        Log(LOG_DRIVER, "IORead(): ERROR - Bad frame received.");
        return E_FAIL;
    }
    if (tag.n2.area == fins::kControllerModel) {
        std::string text = FieldText(reply, h, 20);
        const std::string version = FieldText(reply, h + 20, 20);
        if (!version.empty()) text += " " + version;
        hvSetElemStr(value, 0, text.c_str());
        return hr;
    }
    if (tag.n2.area == fins::kControllerStatus) {
        hvSetType(value, HV_ARRAY | HV_VALUE, 4);
        hvSetElemU16(value, 0, reply.Get(h));
        hvSetElemU16(value, 1, reply.Get(h + 1));
        hvSetElemU16(value, 2, static_cast<uint16_t>(reply.Get(h + 2) << 8 | reply.Get(h + 3)));
        hvSetElemU16(value, 3, static_cast<uint16_t>(reply.Get(h + 4) << 8 | reply.Get(h + 5)));
        return hr;
    }
    int field[6];
    bool valid = true;
    for (uint32_t i = 0; i < 6; ++i) {
        field[i] = FromBcd(reply.Get(h + i));
        valid = valid && field[i] >= 0;
    }
    const unsigned year = valid && field[0] >= 98 ? 1900u + unsigned(field[0]) : 2000u + unsigned(valid ? field[0] : 0);
    HVTIME time{};
    if (!valid || (field[0] >= 70 && field[0] < 98) ||
        !hvCalendarToTime(static_cast<uint16_t>(year), static_cast<uint16_t>(field[1]), static_cast<uint16_t>(field[2]),
                          static_cast<uint16_t>(field[3]), static_cast<uint16_t>(field[4]),
                          static_cast<uint16_t>(field[5]), 0, &time)) {
        Log(LOG_DRIVER, "IORead(): ERROR - The PLC clock does not hold a valid date [%02X %02X %02X %02X %02X %02X].",
            unsigned{reply.Get(h)}, unsigned{reply.Get(h + 1)}, unsigned{reply.Get(h + 2)}, unsigned{reply.Get(h + 3)},
            unsigned{reply.Get(h + 4)}, unsigned{reply.Get(h + 5)});
        return E_FAIL;
    }
    hvSetElemTime(value, 0, &time);
    return hr;
}

HRESULT CFINSHost::WriteClock(HVALUE value, ByteBuffer& command) {
    HVTIME time{};
    if (!hvGetTime(value, &time) && !hvGetElemTime(value, 0, &time)) {
        Log(LOG_DRIVER, "IOWrite(): ERROR - The PLC clock is written with a time value.");
        return E_FAIL;
    }
    uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    if (!hvTimeToCalendar(&time, &year, &month, &day, &hour, &minute, &second, &millisecond) ||
        year < kFirstClockYear || year > kLastClockYear) {
        Log(LOG_DRIVER, "IOWrite(): ERROR - The PLC clock holds %u to %u; the time given is in %u.", kFirstClockYear,
            kLastClockYear, unsigned{year});
        return E_FAIL;
    }
    const uint8_t clock[] = {0x07,          0x02,          ToBcd(year % 100), ToBcd(month),
                             ToBcd(day),    ToBcd(hour),   ToBcd(minute),     ToBcd(second),
                             ToBcd(DayOfWeek(year, month, day))};
    command.Append(clock, sizeof clock);
    ByteBuffer reply;
    HRESULT hr = FinsSendReceive(command, reply);
    if (FAILED(hr)) return hr;
    if (reply.Get(10) != 0x07 || reply.Get(11) != 0x02) {
        Log(LOG_DRIVER, "IOWrite(): ERROR - Bad frame received.");
        return E_FAIL;
    }
    return hr;
}

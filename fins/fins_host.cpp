#include "fins/fins_host.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "fins/fins_tables.h"
#include "fins/reply_reader.h"

namespace {

constexpr unsigned kCommandMemory = 1;
constexpr unsigned kCommandProgram = 2;
constexpr unsigned kCommandForced = 3;
constexpr unsigned kCommandMode = 4;
constexpr unsigned kTypeString = 7;
constexpr unsigned kTypeBit = 8;
// N1 is a 16-bit index, so entries past this can never be addressed.
constexpr uint32_t kMaxAddressEntries = 0x10000;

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

uint32_t ElemU32(HVALUE value, uint32_t index) {
    uint32_t n = 0;
    if (!hvGetElemU32(value, index, &n)) n = 0;
    return n;
}

// The protocol host as its framing sees it: bytes through sgetc / sgets, one
// raw transaction, the connection count, lines under DRIVER.
class HostChannel final : public fins::FramingHost {
public:
    HostChannel(CIOHost& host, const std::atomic<uint32_t>& connections)
        : m_host(host), m_connections(connections) {}
    HRESULT GetByte(ByteBuffer& buffer, uint8_t* byte) override { return m_host.sgetc(buffer, byte); }
    HRESULT GetBytes(ByteBuffer& buffer, uint32_t count) override { return m_host.sgets(buffer, count); }
    void LogLine(const char* text) override { m_host.Log(LOG_DRIVER, "%s", text); }
    HRESULT Transact(ByteBuffer& wire, ByteBuffer& reply) override { return m_host.Transact(wire, reply); }
    uint32_t ConnectionGeneration() const override { return m_connections.load(std::memory_order_acquire); }

private:
    CIOHost& m_host;
    const std::atomic<uint32_t>& m_connections;
};

}  // namespace

struct CFINSHost::Tag {
    uint16_t n1, n3, n4;
    unsigned type;     // data type, 8 for bit areas
    unsigned command;  // command type
    unsigned area;     // area index
    bool cv;
    fins::AreaEntry entry;
    uint8_t factor;    // words per element
    uint8_t size;      // bytes per element
};

CFINSHost::CFINSHost(CIOFactory* factory) : CIOHost(factory) {
    // Held for the whole construction, so two hosts are never built at once.
    std::lock_guard<fins::SpinLock> guard(fins::PrefixLock());
    fins::BuildPrefixesLocked();

    uint32_t size = Config().GetNumber("Fins.AddressListSize", 0);
    if (size > kMaxAddressEntries) size = kMaxAddressEntries;
    for (uint32_t i = 0; i < size; ++i) {
        char key[48];
        std::snprintf(key, sizeof key, "%s.%d", "Fins.AddressList", static_cast<int>(i));
        m_addresses.push_back(Config().GetString(key, ""));
    }
    m_source.network = static_cast<uint8_t>(Config().GetNumber("Fins.LocalNetworkAddress", 0));
    m_source.node = static_cast<uint8_t>(Config().GetNumber("Fins.LocalNodeAddress", 0));
    m_source.unit = static_cast<uint8_t>(Config().GetNumber("Fins.LocalUnitAddress", 0));
    m_sid = 0;
    m_destinationUnit = 0;
    platform::Lock operation(m_operationLock);
    ChooseFramingLocked();
}

void CFINSHost::ChooseFramingLocked() {
    m_framing = fins::ChooseFraming(Config().GetString("IO.Type", ""), Config().GetString("IO.Ethernet.Transport", ""));
    m_hostLink.store(m_framing->IsHostLink(), std::memory_order_release);
    // Set and cleared at every start, so a datagram start after a Host Link
    // one dumps its frames in hexadecimal again.
    IIOLogger* logger = Globals() ? Globals()->Logger() : nullptr;
    if (logger != nullptr) logger->SetOptions(m_framing->DumpsAsText() ? kLogDumpAsText : 0);
}

HRESULT CFINSHost::OnBeforeStart() {
    {
        platform::Lock operation(m_operationLock);
        ChooseFramingLocked();
    }
    return CIOHost::OnBeforeStart();
}

HRESULT CFINSHost::OnConnected() {
    m_connections.fetch_add(1, std::memory_order_acq_rel);
    return CIOHost::OnConnected();
}

bool CFINSHost::PlcIsCv() const { return fins::IsCvPlcType(Config().GetNumber("Fins.PlcType", 0)); }

void CFINSHost::AppendHeader(ByteBuffer& frame, uint16_t n1) {
    fins::FinsAddress destination;
    fins::ParseFinsAddress(n1 < m_addresses.size() ? m_addresses[n1] : std::string(), &destination.network,
                           &destination.node, &destination.unit);
    m_destinationUnit = destination.unit;
    fins::AppendFinsHeader(frame, destination, m_source, m_sid);
    m_sid = static_cast<uint8_t>(m_sid + 1);  // consumed whether or not the exchange succeeds
}

HRESULT CFINSHost::FinsSendReceive(ByteBuffer& command, ByteBuffer& reply) {
    HostChannel channel(*this, m_connections);
    HRESULT hr = m_framing->BeforeCommand(channel);
    if (FAILED(hr)) return hr;
    ByteBuffer scratch;
    hr = Transact(m_framing->Wrap(command, m_destinationUnit, scratch), reply);
    if (FAILED(hr)) return hr;
    HRESULT unwrapped = m_framing->Unwrap(reply, channel);
    return FAILED(unwrapped) ? unwrapped : hr;
}

HRESULT CFINSHost::IOReceiveBuffer(ByteBuffer& reply, ByteBuffer& request) {
    HostChannel channel(*this, m_connections);
    return m_framing->Receive(channel, reply, request);
}

bool CFINSHost::IsValidTag(const IORequest* request) {
    const uint16_t n1 = static_cast<uint16_t>(request->n1);
    const uint16_t n2 = static_cast<uint16_t>(request->n2);
    bool valid = true;
    if (n1 >= m_addresses.size()) {
        Log(LOG_DRIVER, "IsValidTag(): ERROR - Parameter N1/B1 is invalid.");
        valid = false;
    }
    if (n2 / 1000 > 7) {
        Log(LOG_DRIVER, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.");
        valid = false;
    }
    if ((n2 % 1000) / 100 > 4) {
        Log(LOG_DRIVER, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.");
        valid = false;
    }
    const bool cv = PlcIsCv();
    const unsigned area = n2 % 100;
    if (area >= fins::AreaCount(cv)) {
        Log(LOG_DRIVER, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.");
        return false;
    }
    // Double words read or written on the 4-byte index registers would need 8-byte elements.
    const unsigned type = n2 / 1000;
    const unsigned command = (n2 % 1000) / 100;
    if (command == kCommandMemory && type >= 3 && type <= 6 && fins::AreaAt(cv, area).size == 4) {
        Log(LOG_DRIVER, "IsValidTag(): ERROR - Parameter N2/B2 is invalid.");
        return false;
    }
    return valid;
}

// Checks shared by reads and writes: the connection, the tag's numbers, and
// the data type on bit areas (which then becomes the bit type).
HRESULT CFINSHost::PrepareTag(const IORequest* request, const char* operation, Tag* tag) {
    if (!IsConnected()) {
        Log(LOG_DRIVER, "Failed, physical layer not connected...");
        return E_FAIL;
    }
    if (!IsValidTag(request)) return E_FAIL;

    const uint16_t n2 = static_cast<uint16_t>(request->n2);
    tag->n1 = static_cast<uint16_t>(request->n1);
    tag->n3 = static_cast<uint16_t>(request->n3);
    tag->n4 = static_cast<uint16_t>(request->n4);
    tag->type = n2 / 1000;
    tag->command = (n2 % 1000) / 100;
    tag->area = n2 % 100;
    tag->cv = PlcIsCv();
    tag->entry = fins::AreaAt(tag->cv, tag->area);
    if (fins::IsBitArea(tag->entry.code)) {
        if (tag->type != 0 && tag->type != kTypeBit) {
            Log(LOG_DRIVER, "%s(): ERROR - Data Type informed at N2 is not valid for BITS.", operation);
            return E_FAIL;
        }
        tag->type = kTypeBit;
    }
    return S_OK;
}

HRESULT CFINSHost::IORead(IORequest* request, HVALUE value) {
    // The SID counter and the destination unit belong to the operation in progress.
    platform::Lock operation(m_operationLock);
    Tag tag{};
    HRESULT hr = PrepareTag(request, "IORead", &tag);
    if (FAILED(hr)) return hr;

    ByteBuffer command;
    AppendHeader(command, tag.n1);
    HValueRef hold(value);
    hvSetType(value, HV_ARRAY | HV_VALUE, request->count);
    switch (tag.command) {
        case kCommandMemory: return ReadMemory(request, value, tag, command);
        case kCommandProgram: return ReadProgram(request, value, command);
        default:
            Log(LOG_DRIVER, "IORead(): ERROR - Command type not defined.");
            return E_FAIL;
    }
}

namespace {

// Words per element and bytes per element of a data type on an area.
void Geometry(unsigned type, uint16_t stringLength, uint8_t areaSize, uint8_t* factor, uint8_t* size) {
    switch (type) {
        case 3:
        case 4:
        case 5:
        case 6:
            *factor = 2;
            *size = static_cast<uint8_t>(2 * areaSize);
            return;
        case kTypeString:
            if (stringLength > 2) {
                *factor = static_cast<uint8_t>(stringLength / 2);
                *size = static_cast<uint8_t>(2 * (stringLength / 2));
                return;
            }
            [[fallthrough]];
        default:
            *factor = 1;
            *size = areaSize;
            return;
    }
}

}  // namespace

HRESULT CFINSHost::ReadMemory(const IORequest* r, HVALUE value, const Tag& tagIn, ByteBuffer& command) {
    Tag tag = tagIn;
    Geometry(tag.type, tag.type == kTypeString ? tag.n4 : 0, tag.entry.size, &tag.factor, &tag.size);
    const fins::CommandPrefixes& prefixes = fins::Prefixes();
    const ByteBuffer& prefix = tag.cv ? prefixes.cvRead[tag.area] : prefixes.csCjRead[tag.area];
    command.Append(prefix.Data(), prefix.Length());
    AppendBe16(command, static_cast<uint16_t>(tag.n3 + r->index * tag.factor));
    command.Append(static_cast<uint8_t>(tag.n4));
    AppendBe16(command, static_cast<uint16_t>(r->count * tag.factor));

    ByteBuffer reply;
    HRESULT hr = FinsSendReceive(command, reply);
    if (FAILED(hr)) return hr;
    // A Host Link reply carries its FCS as one trailing byte; a reply without
    // every requested element must not read as zeros (or the FCS) instead.
    const uint32_t trailer = m_framing->TrailerBytes();
    const uint32_t needed = fins::kResponseHeaderSize + uint32_t{r->count} * tag.size + trailer;
    if (reply.Get(10) != 0x01 || reply.Get(11) != 0x01 || reply.Length() < needed) {
        Log(LOG_DRIVER, "IORead(): ERROR - Bad frame received.");
        return E_FAIL;
    }
    for (uint32_t i = 0; i < r->count; ++i) {
        const uint32_t offset = fins::kResponseHeaderSize + i * tag.size;
        if (tag.type == kTypeString) {
            std::string text(tag.size, '\0');
            for (uint32_t j = 0; j < tag.size; ++j) text[j] = static_cast<char>(reply.Get(int64_t{offset} + j));
            hvSetElemStr(value, i, text.c_str());
            continue;
        }
        const uint32_t raw = RawValue(reply, offset, tag.size);
        switch (tag.type) {
            case 0: hvSetElemU16(value, i, static_cast<uint16_t>(raw)); break;
            case 1: hvSetElemI16(value, i, static_cast<int16_t>(static_cast<uint16_t>(raw))); break;
            case 2: hvSetElemU16(value, i, static_cast<uint16_t>(fins::BcdDecode(raw))); break;
            case 3: hvSetElemI32(value, i, static_cast<int32_t>(SwapWords(raw))); break;
            case 4: hvSetElemU32(value, i, SwapWords(raw)); break;
            case 5: hvSetElemU32(value, i, fins::BcdDecode(SwapWords(raw))); break;
            case 6: {
                const uint32_t bits = SwapWords(raw);
                float f;
                std::memcpy(&f, &bits, sizeof f);
                hvSetElemR32(value, i, f);
                break;
            }
            default: hvSetElemU8(value, i, static_cast<uint8_t>(raw)); break;
        }
    }
    return tag.type == kTypeString ? S_OK : hr;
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
    // The SID counter and the destination unit belong to the operation in progress.
    platform::Lock operation(m_operationLock);
    Tag tag{};
    HRESULT hr = PrepareTag(request, "IOWrite", &tag);
    if (FAILED(hr)) return hr;

    ByteBuffer command;
    AppendHeader(command, tag.n1);
    HValueRef hold(value);
    switch (tag.command) {
        case kCommandMemory: return WriteMemory(request, value, tag, command);
        case kCommandProgram: return WriteProgram(request, value, command);
        case kCommandForced: return WriteForced(request, value, tag, command);
        case kCommandMode:
            // Only four operating-mode commands exist.
            if (tag.area < fins::kModeCommandCount) return WriteMode(tag, command);
            [[fallthrough]];
        default:
            Log(LOG_DRIVER, "IOWrite(): ERROR - Command type not defined.");
            return E_FAIL;
    }
}

HRESULT CFINSHost::WriteMemory(const IORequest* r, HVALUE value, const Tag& tagIn, ByteBuffer& command) {
    Tag tag = tagIn;
    Geometry(tag.type, tag.type == kTypeString ? tag.n4 : 0, tag.entry.size, &tag.factor, &tag.size);
    const fins::CommandPrefixes& prefixes = fins::Prefixes();
    const ByteBuffer& prefix = tag.cv ? prefixes.cvWrite[tag.area] : prefixes.csCjWrite[tag.area];
    command.Append(prefix.Data(), prefix.Length());
    uint16_t word = tag.n3;
    uint16_t bit = tag.n4;
    if (tag.type == kTypeBit)
        bit = static_cast<uint16_t>(tag.n4 + r->index);
    else
        word = static_cast<uint16_t>(tag.n3 + r->index * tag.factor);
    AppendBe16(command, word);
    command.Append(static_cast<uint8_t>(bit));
    AppendBe16(command, static_cast<uint16_t>(r->count * tag.factor));

    std::string text;
    if (tag.type == kTypeString) {
        // Exactly the tag's words: a longer text is cut, a shorter one padded with spaces.
        const char* s = nullptr;
        if (hvGetStr(value, &s) && s != nullptr) text = s;
        text.resize(static_cast<size_t>(tag.factor) * tag.entry.size, ' ');
    }
    for (uint32_t i = 0; i < r->count; ++i) {
        switch (tag.type) {
            case 0:
            case 1:
            case kTypeBit: AppendLowBytes(command, ElemU32(value, i), tag.size); break;
            case 2: AppendLowBytes(command, fins::BcdEncode(ElemU32(value, i)), tag.size); break;
            case 3:
            case 4: AppendLowBytes(command, SwapWords(ElemU32(value, i)), tag.size); break;
            case 5: AppendLowBytes(command, SwapWords(fins::BcdEncode(ElemU32(value, i))), tag.size); break;
            case 6: {
                float f = 0.0f;
                if (!hvGetElemR32(value, i, &f)) f = 0.0f;
                uint32_t bits;
                std::memcpy(&bits, &f, sizeof bits);
                AppendLowBytes(command, SwapWords(bits), tag.size);
                break;
            }
            default: command.Append(text.data(), static_cast<uint32_t>(text.size())); break;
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

HRESULT CFINSHost::WriteForced(const IORequest*, HVALUE value, const Tag& tag, ByteBuffer& command) {
    static constexpr uint16_t kSpecification[5] = {0x0000, 0x0001, 0x8000, 0x8001, 0xFFFF};
    // Read at full width so that 256 to 260 are refused rather than wrapping onto 0 to 4.
    uint32_t written = 0;
    if (!hvGetU32(value, &written)) written = 0;
    if (written > 4) {
        Log(LOG_DRIVER, "IOWrite(): ERROR - Invalid value to write");
        return E_FAIL;
    }
    // The CS/CJ set serves both families.
    const ByteBuffer& prefix = fins::Prefixes().forcedSetReset[tag.area];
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
    const ByteBuffer& prefix = fins::Prefixes().operatingMode[tag.area];
    command.Append(prefix.Data(), prefix.Length());
    ByteBuffer reply;
    return FinsSendReceive(command, reply);
}

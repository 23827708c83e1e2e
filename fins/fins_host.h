// CFINSHost: the FINS protocol host. It reads the address list and the source
// address once from its configuration copy, numbers every command with the
// next service ID, sends FINS frames in the framing chosen when it starts
// (fins/framing.h: plain datagrams on UDP, Host Link "FA" frames on every
// other channel), collects the replies on the physical layer's thread
// (IOReceiveBuffer) and converts PLC data to and from host values
// (IORead / IOWrite).
//
// Threads: IORead and IOWrite run on host threads; one of them at a time
// builds, sends and reads its command under the operation lock (the SID
// counter, the destination unit and the framing belong to it), so host
// threads may call them at once. The lock is fair: host threads are served in
// the order they called, and none waits longer than the requests queued
// before it. IOReceiveBuffer runs on the layer thread while the caller waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/io_host.h"
#include "fins/fins_codec.h"
#include "fins/fins_tag.h"
#include "fins/framing.h"
#include "fins/sid_pool.h"
#include "runtime/fair_lock.h"

class CFINSHost : public CIOHost {
public:
    explicit CFINSHost(CIOFactory* factory);

    HRESULT IOReceiveBuffer(ByteBuffer& reply, ByteBuffer& request) override;
    HRESULT IORead(IORequest* request, HVALUE value) override;
    HRESULT IOWrite(IORequest* request, HVALUE value) override;
    // A new connection began: counted for the framing (layer thread).
    HRESULT OnConnected() override;
    // Chooses the framing and the PLC family for this start from the
    // configuration copy.
    HRESULT OnBeforeStart() override;

    // Whether the framing chosen at the last start is Host Link.
    bool IsHostLinkChannel() const { return m_hostLink.load(std::memory_order_acquire); }
    // Sends one complete FINS command frame; on success reply holds the FINS
    // response from its ICF on.
    HRESULT FinsSendReceive(ByteBuffer& command, ByteBuffer& reply);
    bool IsValidTag(const IORequest* request);

    size_t AddressCount() const { return m_addresses.size(); }
    const std::string& AddressText(size_t index) const { return m_addresses[index]; }
    fins::FinsAddress SourceAddress() const { return m_source; }
    uint8_t NextSid() const { return m_sids.Next(); }
    // Commands sent whose reply has not come (their SIDs are not given out).
    uint32_t DueSids() const { return m_sids.Due(); }
    uint8_t DestinationUnit() const { return m_destinationUnit; }
    // Host threads waiting for their turn to read or write (a hint, for tests).
    uint32_t WaitingOperations() const { return m_operationLock.Waiting(); }

protected:
    ~CFINSHost() override = default;

private:
    struct Tag;

    HRESULT PrepareTag(const IORequest* request, const char* operation, Tag* tag);
    // The 10-byte header for address-list entry n1 with the next free SID;
    // fails, logged, when the replies to all 256 SIDs are still due.
    HRESULT AppendHeader(ByteBuffer& frame, uint16_t n1, const char* operation);
    // Picks the framing from IO.Type and IO.Ethernet.Transport and the PLC
    // family from Fins.PlcType, and sets the log's text-dump option to match;
    // the caller holds the operation lock.
    void ChooseFramingLocked();
    HRESULT CheckMemoryAccess(const IORequest* r, const Tag& tag, const char* operation, bool bitMoves);
    HRESULT CheckReplyFits(uint32_t headerBytes, uint32_t dataBytes);
    bool Representable(fins::DataType type, uint32_t n);

    HRESULT ReadMemory(const IORequest* r, HVALUE value, const Tag& tag, ByteBuffer& command);
    HRESULT ReadProgram(const IORequest* r, HVALUE value, ByteBuffer& command);
    HRESULT WriteMemory(const IORequest* r, HVALUE value, const Tag& tag, ByteBuffer& command);
    HRESULT WriteProgram(const IORequest* r, HVALUE value, ByteBuffer& command);
    HRESULT WriteForced(HVALUE value, const Tag& tag, ByteBuffer& command);
    HRESULT WriteMode(const Tag& tag, ByteBuffer& command);
    // The controller's own data: one value, an index that exists, written
    // only where the controller takes it (the clock).
    HRESULT CheckController(const IORequest* r, const Tag& tag, const char* operation, bool write);
    HRESULT ReadController(HVALUE value, const Tag& tag, ByteBuffer& command);
    HRESULT WriteClock(HVALUE value, ByteBuffer& command);

    std::vector<std::string> m_addresses;
    // The addresses parsed once, so a request parses no settings text.
    std::vector<fins::FinsAddress> m_destinations;
    fins::FinsAddress m_noDestination{};  // what an N1 beyond the list addresses
    fins::FinsAddress m_source;
    fins::SidPool m_sids;
    uint32_t m_timeoutMs = 0;  // IO.TimeoutMs: how long a quiet line settles due SIDs
    uint8_t m_destinationUnit = 0;
    std::unique_ptr<fins::Framing> m_framing;
    std::atomic<bool> m_hostLink{false};
    bool m_cv = false;  // CV family, else CS/CJ
    std::atomic<uint32_t> m_connections{0};
    // Host threads may request at once: one read or write at a time builds
    // and sends its frame, in the order the threads called.
    FairLock m_operationLock;
};

// CSocket: one non-blocking TCP or UDP endpoint of a physical layer.
//  - Connect as a client, or Listen and Accept a peer (TCP), or bind a UDP
//    port that counts as connected at once.
//  - Receive reads exactly N bytes through a queue of 4096-byte chunks; a
//    stream is received in one call of what is there, so reading a reply byte
//    by byte costs no system call while the queue holds bytes. Receive
//    gives up when no byte came for the time-out, or once the call's own
//    limit has passed (what is left of a request), and waits in slices of at
//    most 50 ms, never past either bound, that end at once on readable data, on a thread message or on
//    the wake event (which closes the data socket: how a stop breaks a read).
//  - UDP: the queue keeps where each datagram ends, so ReceiveDatagram hands
//    out one whole datagram from its start, however byte reads took earlier ones.
//  - Send retries a full send buffer every 100 ms up to the time-out and,
//    with echo suppression, reads back and compares one echo byte per byte,
//    the whole echo within the time-out plus 1 ms a byte.
//  - Every failing call is logged under "SOCKET" with its Winsock name and
//    code, kept as the last error text, and closes the data socket. Closing
//    empties the receive queue.
// Threads: everything runs on the owning layer thread, except WakeEvent().Set()
// (any thread), the static EnumerateLocalAddresses, and Send and Receive on a
// host thread that borrowed the connection while the layer thread is parked
// (one thread at a time; the token's lock orders them). Such a thread's waits
// end on readable data or the wake event only: its thread messages are the
// host's, never waited for or dispatched here.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "physical/adaptive_spin.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "runtime/byte_buffer.h"
#include "runtime/globals.h"
#include "runtime/interfaces.h"

class CSocket : public TIOApi<CIOGlobals> {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 2000;
    static constexpr uint32_t kChunkSize = 4096;
    static constexpr uint32_t kReceiveBufferSize = 16768;
    static constexpr uint32_t kWaitSliceMs = 50;
    static constexpr uint32_t kSendRetryMs = 100;

    CSocket(CIOGlobals* globals, SPhysicalLayerSpy* spy);
    ~CSocket() override;
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    HRESULT Startup(uint32_t timeoutMs, bool udp, bool broadcast, bool ipv6);
    HRESULT Connect(const char* host, uint16_t port, int localPort);
    HRESULT Listen(const char* interfaceAddress, uint16_t port, bool sharePort);
    HRESULT Accept();
    HRESULT Send(const uint8_t* data, uint32_t count, bool quiet);
    static constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
    // limitMs bounds the whole call (0: only what has arrived already).
    HRESULT Receive(uint8_t* buffer, uint32_t count, bool echoMode, uint32_t limitMs = kNoLimit);
    // Receives one byte as Receive does, then takes what is queued after it
    // up to and including the first `stop`, at most max bytes in all.
    HRESULT ReceiveUpTo(uint8_t* buffer, uint32_t max, uint8_t stop, uint32_t* got, uint32_t limitMs = kNoLimit);
    // UDP: the next whole datagram appended to `datagram` (in broadcast mode
    // without the sender queued before it), waited for as Receive waits for
    // a byte. What is left of a datagram that byte reads took in part is
    // dropped first: a reply is only ever read from a datagram's start.
    // E_NOTIMPL on a stream socket.
    HRESULT ReceiveDatagram(ByteBuffer& datagram, uint32_t limitMs = kNoLimit);
    int IsReadable();
    // Drops every byte already received (queued or waiting in the system);
    // returns how many. Used before a request so that a late answer to an
    // earlier one is not taken for its reply.
    uint32_t DiscardInput();
    void Close();
    void Shutdown();
    // Callable from any thread (IIOSocket): a failure is logged and returned
    // but, unlike other calls, leaves the connection and the last error alone.
    HRESULT GetLocalAddress(SocketAddress* address);
    HRESULT GetPeerAddress(SocketAddress* address);

    static HRESULT EnumerateLocalAddresses(std::vector<std::string>& list, bool ipv6);
    static std::string FormatAddress(const platform::SocketAddr& address);
    // The standard symbolic name of a Winsock code, "(unknown)" for others.
    static const char* ErrorName(int code);

    const std::string& LastErrorText() const { return m_lastError; }
    platform::Event& WakeEvent() { return m_wake; }
    bool IsOpen() const { return m_data != platform::kInvalidSocket; }
    bool IsListening() const { return m_listen != platform::kInvalidSocket; }
    void SetEchoSuppression(bool on) { m_echo = on; }
    uint32_t TimeoutMs() const { return m_timeoutMs; }
    uint32_t QueuedBytes() const { return m_queued; }

private:
    struct Chunk {
        uint8_t bytes[kChunkSize];
        uint32_t head = 0;
        uint32_t tail = 0;
    };

    HRESULT ReportFailure(const char* call);
    HRESULT ResolveAddress(const char* host, uint16_t port, platform::SocketAddr* out, bool remote);
    HRESULT CreateAndBind(const char* localHost, uint16_t port, bool share);
    HRESULT PrepareForIO();
    HRESULT Pull(uint32_t wanted);
    // One slice of waiting (at most maxMs) for readable data, a thread
    // message or the wake event (which closes the data socket).
    void WaitForInput(uint32_t maxMs);
    HRESULT Queue(const uint8_t* data, uint32_t count);
    uint32_t TakeFromQueue(uint8_t* out, uint32_t count);
    // Empties the queue; returns how many bytes it held.
    uint32_t DropQueued();
    // UDP: bytes of the datagram at the queue's head still queued; *partly
    // tells whether some of it was taken already.
    uint32_t DatagramRest(bool* partly);
    // Takes count queued bytes and drops them, dumped and counted as received.
    void SkipQueued(uint32_t count);
    // As TakeFromQueue, ending after the first `stop` byte.
    uint32_t TakeFromQueueUpTo(uint8_t* out, uint32_t count, uint8_t stop);
    void FillAddress(const platform::SocketAddr& native, SocketAddress* out) const;
    HRESULT QueryAddress(bool peer, SocketAddress* address);

    // Written on the layer thread; read by IIOSocket callers on other threads.
    std::atomic<platform::SocketHandle> m_data{platform::kInvalidSocket};
    // Held while the data socket is closed and while another thread queries
    // it, so a query never meets a descriptor that was closed or reused.
    std::mutex m_handleLock;
    platform::SocketHandle m_listen = platform::kInvalidSocket;
    platform::Event m_wake{platform::Event::Reset::Auto};
    // The thread that started the socket (the layer thread): its waits take
    // its messages too (socket notifications, telephony call-backs).
    std::atomic<uint32_t> m_ownerThread{0};
    uint32_t m_timeoutMs = kDefaultTimeoutMs;
    std::list<Chunk> m_chunks;
    std::list<Chunk> m_spare;  // at most one emptied chunk kept for reuse
    uint32_t m_queued = 0;
    // UDP: the queue keeps each datagram's end, counted in bytes ever taken
    // from the queue (m_taken), so datagram reads keep their boundaries.
    uint64_t m_taken = 0;
    uint64_t m_datagramStart = 0;  // where the datagram at the queue's head begins
    std::deque<uint64_t> m_datagramEnds;
    std::string m_lastError;
    SPhysicalLayerSpy* m_spy;
    bool m_udp = false;
    bool m_ipv6 = false;
    bool m_broadcast = false;
    platform::SocketAddr m_broadcastDestination{};
    bool m_echo = false;
    bool m_started = false;
    bool m_listeningUdp = false;        // the data socket is a bound, unconnected UDP port
    bool m_hasUdpPeer = false;          // ... and the sender of the last datagram is known
    platform::SocketAddr m_udpPeer{};
    // How long a receive looks again before it sleeps, from recent replies.
    AdaptiveSpin m_replySpin;
};

// CPhysicalLayer: the abstract connection manager behind IIOInterface.
// It runs the job "PhysicalLayerThread", which initialises the interface,
// connects, watches the connection, reconnects with a retry period, gives up
// after a number of tries, closes idle connections and executes the host's
// requests one at a time (handed over by CRequestManager).
//
// Threads: host threads call the IIOInterface operations; the layer thread
// runs the loop and every virtual operation below except WakeUp, which Stop
// calls on the stopping thread, and the exchange's Send and reads, which a
// host thread runs while it borrows the connection (LendsConnection).
// Status, first-attempt, connected and running are written by the layer
// thread (running also by Stop) and read lock-free.
// The statistics lock guards the statistics and the activity time.
//
// Concrete layers override the interface-specific operations, in this order:
// Initialize, Connect, Send, OnIdle, IsConnectionLost, CheckIncomingConnection,
// IsDataAvailable, Disconnect, Terminate, WakeUp, IsPassive, SwitchOver,
// GetWaitHandle. They never change the status themselves: every transition
// below is one function of the core, so each layer inherits the same events,
// LUMOX lines and host calls.
//
// Transition table (layer thread; "#n" is the host event, then the LUMOX line):
//
//   TryConnect(attempt)  Disconnected -> Connected | Disconnected
//                        start step; Connect; attempt tick := now; then
//                        EnterConnected(success step) or the failure step,
//                        retry count + 1 and statistics.
//       kFirstAttempt      #4 CONNECTING...    #6 CONNECTED!    #5 CONNECTION FAILED!
//       kReconnectAttempt  #8 RECONNECTING...  #10 RECONNECTED! #9 RECONNECTION FAILED!
//                          (at once after a loss, when due or switching over)
//       kRetryAttempt      #12 RECONNECTING... #14 RECONNECTED! #13 RECONNECTION FAILED!
//                          (each recover period; the texts carry the retry count)
//   EnterConnected(step) -> Connected: connected := 1; status Connected;
//                        step; retry count := 0; host OnConnected; statistics.
//                        Also #11 CONNECTED AUTOMATICALLY! when
//                        CheckIncomingConnection reports a peer.
//   LeaveConnection(step) Connected -> Disconnected: connected := 0; status
//                        Disconnected; step; Disconnect; host OnDisconnected;
//                        statistics. Steps: #7 CONNECTION LOST! (the loop saw
//                        IsConnectionLost; retry count := 0 first), #19
//                        (inactivity), #17 (end of the thread while connected).
//   Abort                Disconnected -> Offline: cancel the pending request;
//                        #17 ABORTING...; Disconnect; #18 ABORTED!; idle until
//                        Stop (the loop ends). After give-up tries failures, or
//                        any failure without recover enable.
//   Finish               -> Offline at the end of the thread: LeaveConnection
//                        (#17) when connected; #15 TERMINATING...; Terminate;
//                        #16 TERMINATED!; status Offline. An exception that
//                        leaves the loop logs "Physical layer thread failed",
//                        clears running and runs Finish too; then the request
//                        handler is disabled either way.
//
// Requests: a host thread runs its exchange itself while the layer thread is
// parked in its wait with the connection up, on layers that lend it
// (LendsConnection); otherwise the layer thread runs it after the hand-over.
// Either way one exchange runs at a time, with the same steps, lines, events
// and counters. A reply is read within IO.TimeoutMs (at most kMaxTimeoutMs) after
// its frame was sent; a layer's ReadByte/ReadBytes bound their waits by
// RequestTimeLeftMs(), so a peer that trickles bytes cannot stretch a request.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/config_data.h"
#include "physical/request_manager.h"
#include "platform/sync.h"
#include "runtime/globals.h"
#include "runtime/interfaces.h"
#include "runtime/refcount.h"

class ByteBuffer;

class CPhysicalLayer : public CInterfaceImpl<IIOInterface>, public TIOApi<CIOGlobals>, public SPhysicalLayerSpy {
public:
    // Loop wait of an idle turn, and the step of the idle wait after giving up.
    static constexpr uint32_t kIdleWaitMs = 1000;
    // The largest IO.TimeoutMs used; a larger setting is clamped to it (with a
    // LUMOX line), so every request ends within a minute.
    static constexpr uint32_t kMaxTimeoutMs = 60000;
    // RequestTimeLeftMs outside a request: no bound.
    static constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;
    // IO.TimeoutMs 0 stands for this.
    static constexpr uint32_t kDefaultTimeoutMs = 1000;
    // The reply time-out a layer uses for an IO.TimeoutMs setting (0 is the
    // default, more than kMaxTimeoutMs is clamped).
    static uint32_t EffectiveTimeoutMs(uint32_t configured) {
        return configured == 0 ? kDefaultTimeoutMs : configured > kMaxTimeoutMs ? kMaxTimeoutMs : configured;
    }


    // IIOInterface (ReadByte and ReadBytes are left to the concrete layer).
    HRESULT Stop() override;
    HRESULT SendReceive(ByteBuffer* request, ByteBuffer* reply, RequestCounters* counters) override;
    HRESULT ReadTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) override;
    HRESULT WriteTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) override;
    HRESULT GetStatus(LayerStatus* status) override;
    HRESULT ForceDisconnect(bool switchoverAllowed) override;
    HRESULT GetStatistics(LayerStatistics* statistics) override;

    // Interface-specific operations, called on the layer thread.
    virtual bool Initialize() = 0;
    virtual bool Connect() = 0;
    virtual bool Send(ByteBuffer& frame) = 0;
    virtual void OnIdle() {}
    virtual bool IsConnectionLost(bool* switchNow) = 0;
    virtual bool CheckIncomingConnection() = 0;
    virtual bool IsDataAvailable() = 0;
    virtual void Disconnect() = 0;
    virtual void Terminate() = 0;
    // Called by Stop on the stopping thread to break blocking waits.
    virtual void WakeUp() {}
    // True suppresses active connection attempts.
    virtual bool IsPassive() { return false; }
    // Asked on a loss reported with the switch-now flag; true reconnects at once.
    virtual bool SwitchOver() { return false; }
    // An extra event for the loop's wait list; null when none.
    virtual platform::Event* GetWaitHandle() { return nullptr; }
    // Whether a host thread may run its own exchange on the connection while
    // the layer thread is parked (CRequestManager's token): only where every
    // operation of an exchange (Send, the reads, WakeUp breaking them) works
    // from any thread and no thread of the layer's own touches the connection
    // meanwhile. Asked on the layer thread and on host threads; a constant.
    virtual bool LendsConnection() const { return false; }

    // One step of a transition: the host event (type, number, text with at
    // most one %u) and the LUMOX line, or none.
    struct Step {
        int32_t type;
        int32_t number;
        const char* event;
        const char* line;
    };
    // A connection attempt: announced, then its success or its failure.
    struct Attempt {
        Step start;
        Step success;
        Step failure;
    };

    // SPhysicalLayerSpy: the ports report their traffic here (any thread).
    void OnBytesSent(uint32_t count) override;
    void OnBytesReceived(uint32_t count) override;
    void OnDataReceived(const uint8_t* data, uint32_t count) override;

    // Starts the job "PhysicalLayerThread" and waits until initialisation ended;
    // true when the layer is running.
    bool StartThread();

    LayerStatus Status() const { return static_cast<LayerStatus>(m_status.load(std::memory_order_acquire)); }
    bool IsConnected() const { return m_connected.load(std::memory_order_acquire) != 0; }
    bool IsRunning() const { return m_running.load(std::memory_order_acquire) != 0; }

protected:
    // The last Release stops the thread before the object is destroyed: the
    // thread calls our virtual operations.
    void FinalRelease() override;

    // Reads the settings once; status Offline; holds one reference on host.
    CPhysicalLayer(IIOHost* host, CConfigData& config, CIOGlobals* globals);
    ~CPhysicalLayer() override;
    CPhysicalLayer(const CPhysicalLayer&) = delete;
    CPhysicalLayer& operator=(const CPhysicalLayer&) = delete;

    IIOHost* Host() const { return m_host.Get(); }
    uint32_t TimeoutMs() const { return m_timeoutMs; }
    // Layer thread: what is left of the running request's reply time. The
    // reply is read within IO.TimeoutMs after its frame was sent, however the
    // host's reader splits it into reads (byte by byte, skipping stale
    // replies); a layer bounds each read by this. kNoDeadline outside a request.
    uint32_t RequestTimeLeftMs() const;
    bool IsAutomatic() const { return m_automatic != 0; }
    CRequestManager& RequestManager() { return m_requests; }

    void SetStatus(LayerStatus status);
    // Brings the time counters up to now and switches the counted state.
    void UpdateStatistics(bool connected);

    // Request path (layer thread).
    HRESULT ExecuteRequest(PhysicalLayerRequest* request);
    void ProcessPendingRequest();
    // The reply's read ended (or failed): its bytes go into the statistics.
    void EndReply();
    // A borrowed exchange: ExecuteRequest on the host thread that submitted it.
    static HRESULT RunBorrowed(void* layer, PhysicalLayerRequest* request);

private:
    static int32_t HALVORN_COMCALL ThreadEntry(void* context);
    void ThreadBody();
    void RunLoop();
    void Finish();
    // The transitions (table above).
    void Announce(const Step& step, uint32_t argument);
    bool TryConnect(const Attempt& attempt);
    void EnterConnected(const Step& step);
    void LeaveConnection(const Step& step, uint32_t argument);
    void Abort();
    // Gives up when the give-up tries are reached; true when it did.
    bool GiveUpAfterFailure();
    void FirstConnection();
    bool ConnectionLost(bool switchNow);
    bool PeriodicRetry();
    void ConnectedByPeer();

    static const Attempt kFirstAttempt;
    static const Attempt kReconnectAttempt;
    static const Attempt kRetryAttempt;
    bool CheckInactivity();
    void ServeUnsolicitedInput(uint32_t* waitMs);
    bool GiveUpReached() const;
    bool RetryDue() const;

    std::atomic<int32_t> m_status{LayerStatus_Offline};
    std::atomic<int32_t> m_firstAttempt{0};
    RefPtr<IIOHost> m_host;
    uint32_t m_timeoutMs;
    // Written by the thread that runs the exchange (the only one that moves
    // bytes meanwhile); atomic so that any thread may look.
    std::atomic<bool> m_inRequest{false};  // a reply is being read
    uint32_t m_requestStart = 0;          // when its frame went out
    uint32_t m_receivedInRequest = 0;     // its bytes so far, counted when it ends
    int32_t m_automatic;
    int32_t m_recoverEnable;
    uint32_t m_recoverPeriodSec;
    int32_t m_giveUpEnable;
    uint32_t m_giveUpTries;
    int32_t m_inactivityEnable;
    uint32_t m_inactivityPeriodSec;
    RefPtr<IIOJob> m_job;                    // guarded by m_stopLock after creation
    std::atomic<int32_t> m_running{0};
    platform::Event m_initialised{platform::Event::Reset::Auto};
    platform::Event m_wake{platform::Event::Reset::Auto};
    uint32_t m_retryCount = 0;
    uint32_t m_lastAttemptTick = 0;
    std::atomic<int32_t> m_connected{0};
    int32_t m_attempted = 0;
    mutable platform::CriticalSection m_statisticsLock;
    uint32_t m_activityTime = 0;
    uint32_t m_statisticsTick = 0;
    int32_t m_statisticsConnected = 0;
    LayerStatistics m_statistics{};
    CRequestManager m_requests;

    platform::CriticalSection m_stopLock;              // serialises StartThread and Stop
    std::atomic<uint32_t> m_layerThreadId{0};          // the job's thread while it runs
};

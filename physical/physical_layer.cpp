#include "physical/physical_layer.h"

#include <new>
#include <optional>
#include <thread>

#include "config/settings.h"
#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/thread.h"
#include "runtime/byte_buffer.h"
#include "runtime/guard.h"
#include "runtime/layer_tags.h"

namespace {

constexpr int32_t kInfo = EventType_Information;
constexpr int32_t kError = EventType_Error;
constexpr int32_t kSource = EventSource_Lumox;

// Seconds to milliseconds without wrapping for absurdly large settings.
uint64_t SecondsToMs(uint32_t seconds) { return static_cast<uint64_t>(seconds) * 1000u; }

// The steps of the transition table (physical_layer.h): event and LUMOX line of each.
constexpr CPhysicalLayer::Step kConnectingFirst{kInfo, 4, "Connecting physical layer...", "CONNECTING..."};
constexpr CPhysicalLayer::Step kConnectedFirst{kInfo, 6, "Physical layer connected!", "CONNECTED!"};
constexpr CPhysicalLayer::Step kFailedFirst{kError, 5, "Failed to connect physical layer!", "CONNECTION FAILED!"};
constexpr CPhysicalLayer::Step kReconnecting{kInfo, 8, "Reconnecting physical layer...", "RECONNECTING..."};
constexpr CPhysicalLayer::Step kReconnected{kInfo, 10, "Physical layer reconnected!", "RECONNECTED!"};
constexpr CPhysicalLayer::Step kFailedReconnect{kError, 9, "Failed to reconnect physical layer!",
                                                "RECONNECTION FAILED!"};
// The number is the count of failures so far. A failed first attempt makes it 1, so the next
// attempt is announced as retry #1, and its success or failure carries the same number.
constexpr CPhysicalLayer::Step kRetrying{kInfo, 12, "Reconnecting physical layer (retry #%u)...", "RECONNECTING..."};
constexpr CPhysicalLayer::Step kRetried{kInfo, 14, "Physical layer reconnected (on retry #%u)!", "RECONNECTED!"};
constexpr CPhysicalLayer::Step kFailedRetry{kError, 13, "Failed to reconnect physical layer (retry #%u)!",
                                            "RECONNECTION FAILED!"};
constexpr CPhysicalLayer::Step kConnectedByPeer{kInfo, 11, "Physical layer connected automatically!",
                                                "CONNECTED AUTOMATICALLY!"};
constexpr CPhysicalLayer::Step kLost{kError, 7, "Physical layer connection lost!", "CONNECTION LOST!"};
// Has no log line of its own because CheckInactivity logs the measured idle time just before.
constexpr CPhysicalLayer::Step kInactive{kInfo, 19, "Physical layer non-responsive for %u seconds, disconnecting...",
                                         nullptr};
// Shares event number and text with kAborting. Only the log line tells a normal close from giving
// up.
constexpr CPhysicalLayer::Step kClosing{kInfo, 17, "Disconnecting physical layer...", nullptr};
constexpr CPhysicalLayer::Step kInitializing{kInfo, 1, "Initializing physical layer...", "INITIALIZING..."};
constexpr CPhysicalLayer::Step kInitFailed{kError, 2, "Physical layer initialization failed!",
                                           "INITIALIZATION FAILED!"};
constexpr CPhysicalLayer::Step kInitialized{kInfo, 3, "Physical layer initialized!", "INITIALIZED!"};
constexpr CPhysicalLayer::Step kAborting{kInfo, 17, "Disconnecting physical layer...",
                                         "ABORTING... (maximum number of reconnections was exceeded)"};
constexpr CPhysicalLayer::Step kAborted{kError, 18, "Physical layer aborted (exhausted all retries)!", "ABORTED!"};
constexpr CPhysicalLayer::Step kTerminating{kInfo, 15, "Terminating physical layer...", "TERMINATING..."};

}  // namespace

CPhysicalLayer::CPhysicalLayer(IIOHost* host, CConfigData& config, CIOGlobals* globals)
    : TIOApi<CIOGlobals>(globals),
      m_host(host),
      m_statisticsTick(platform::GetTickCount()),
      m_requests(globals) {
    const SetupSettings setup = SetupSettings::Read(config);
    m_timeoutMs = setup.timeoutMs;
    // A setting of 90000 is logged and used as 60000. Zero passes through here and is replaced by
    // 1000 when the thread starts.
    if (m_timeoutMs > kMaxTimeoutMs) {
        Log(LOG_LUMOX, "IO.TimeoutMs %u is more than the maximum of %u ms: %u ms is used", m_timeoutMs,
            kMaxTimeoutMs, kMaxTimeoutMs);
        m_timeoutMs = kMaxTimeoutMs;
    }
    // Mode 0 is automatic. In any other mode the loop makes no connection attempts itself and
    // waits for CheckIncomingConnection to report a connection.
    m_automatic = setup.connectionMode == 0;
    m_recoverEnable = setup.recoverEnable;
    m_recoverPeriodSec = setup.recoverPeriodSec;
    m_giveUpEnable = setup.giveUpEnable;
    m_giveUpTries = setup.giveUpTries;
    m_inactivityEnable = setup.inactivityEnable;
    m_inactivityPeriodSec = setup.inactivityPeriodSec;
}

CPhysicalLayer::~CPhysicalLayer() = default;

// ---------------------------------------------------------------- IUnknown

void CPhysicalLayer::FinalRelease() { Stop(); }

// ---------------------------------------------------------------- thread management

bool CPhysicalLayer::StartThread() {
    // Held until initialisation has ended, so a Stop called meanwhile blocks here and its WakeUp
    // cannot cut Initialize short.
    platform::Lock guard(m_stopLock);
    if (IsRunning()) return true;
    if (m_job) {
        // A thread that ended by itself (failed initialisation) is collected first.
        m_job->Wait(IO_INFINITE);
        m_job = nullptr;
    }
    RefPtr<IIOJob> job;
    HRESULT hr = Globals()->StartJob(L"PhysicalLayerThread", &CPhysicalLayer::ThreadEntry, this, job.Put());
    if (FAILED(hr) || !job) {
        Log(LOG_LUMOX, "Failed to create physical layer thread! (errorCode=%08Xh)",
            static_cast<unsigned>(FAILED(hr) ? hr : E_FAIL));
        return IsRunning();
    }
    m_job = job;
    m_job->Start();
    // Waits without a timeout, so ThreadBody must set this event on each way out. The event resets
    // itself, which makes it ready for a later restart.
    m_initialised.Wait(platform::kInfinite);
    // Failed initialisation leaves the running flag at 0, so the flag doubles as the result.
    return IsRunning();
}

// Must not be called from the layer thread, which would then wait for its own end. A second call
// finds no job and returns S_OK.
HRESULT CPhysicalLayer::Stop() {
    platform::Lock guard(m_stopLock);
    if (!m_job) return S_OK;
    Log(LOG_LUMOX, "Stopping physical layer thread...");
    // Cleared before the wake-up. The other way round, the loop could use up the signal, still see
    // itself running and sleep for up to another 1000 ms.
    m_running.store(0, std::memory_order_release);
    m_wake.Set();
    // m_wake ends only the core's own waits. A layer blocked inside Connect or a read has to be
    // released by its own override.
    WakeUp();
    Log(LOG_LUMOX, "Waiting for termination of physical layer thread...");
    m_job->Wait(IO_INFINITE);
    Log(LOG_LUMOX, "Physical layer thread stopped!");
    m_job = nullptr;
    return S_OK;
}

int32_t HALVORN_COMCALL CPhysicalLayer::ThreadEntry(void* context) {
    static_cast<CPhysicalLayer*>(context)->ThreadBody();
    return 0;
}

void CPhysicalLayer::ThreadBody() {
    bool initialisedSignalled = false;
    bool requestsEnabled = false;
    bool finishing = false;
    m_layerThreadId.store(platform::CurrentThreadId(), std::memory_order_release);
    try {
        platform::EnsureMessageQueue();
        m_firstAttempt.store(1, std::memory_order_release);
        SetStatus(LayerStatus_Disconnected);
        m_timeoutMs = EffectiveTimeoutMs(m_timeoutMs);

        Announce(kInitializing, 0);
        if (!Initialize()) {
            Announce(kInitFailed, 0);
            SetStatus(LayerStatus_Offline);
            m_layerThreadId.store(0, std::memory_order_release);
            initialisedSignalled = true;
            m_initialised.Set();
            return;
        }
        Announce(kInitialized, 0);
        m_running.store(1, std::memory_order_release);
        initialisedSignalled = true;
        m_initialised.Set();

        m_requests.Enable();
        requestsEnabled = true;
        RunLoop();
        finishing = true;
        Finish();
        requestsEnabled = false;
        m_requests.Disable();
    } catch (...) {
        // The thread ends as a stopped one does: the connection closed, the
        // interface terminated with its lines, requests refused and cancelled
        // (no host thread may stay blocked), the status Offline.
        Log(LOG_LUMOX, "Physical layer thread failed (error %08Xh)!", static_cast<unsigned>(ResultOfCaughtException()));
        m_running.store(0, std::memory_order_release);
        if (initialisedSignalled && !finishing) {
            try {
                Finish();
            } catch (...) {
                // A second failure while closing: the state below still holds.
            }
        }
        m_connected.store(0, std::memory_order_release);
        m_status.store(LayerStatus_Offline, std::memory_order_release);
        m_firstAttempt.store(0, std::memory_order_release);
        if (requestsEnabled) {
            try {
                m_requests.Disable();
            } catch (...) {
            }
        }
        if (!initialisedSignalled) m_initialised.Set();
    }
    m_layerThreadId.store(0, std::memory_order_release);
}

void CPhysicalLayer::RunLoop() {
    platform::Event* waits[3] = {&m_wake, &m_requests.RequestEvent(), nullptr};
    uint32_t waitCount = 2;
    if (platform::Event* extra = GetWaitHandle()) waits[waitCount++] = extra;

    m_retryCount = 0;
    m_lastAttemptTick = 0;
    m_connected.store(0, std::memory_order_release);
    m_attempted = 0;

    if (m_automatic && !IsPassive()) FirstConnection();
    m_firstAttempt.store(0, std::memory_order_release);

    bool served = false;
    while (IsRunning()) {
        uint32_t waitMs = kIdleWaitMs;
        if (IsConnected()) {
            bool switchNow = false;
            if (IsConnectionLost(&switchNow)) {
                if (!ConnectionLost(switchNow)) break;
            } else if (CheckInactivity()) {
                // closed; the retry follows the recover period
            } else if (SUCCEEDED(m_host->AcceptsUnsolicitedInput())) {
                ServeUnsolicitedInput(&waitMs);
            }
        }
        if (!IsConnected()) {
            if (CheckIncomingConnection()) {
                ConnectedByPeer();
            } else if (m_automatic && !IsPassive()) {
                if (!m_recoverEnable) {
                    Abort();
                    break;
                }
                if (!PeriodicRetry()) break;
            }
        }

        platform::DispatchMessages();
        OnIdle();

        // Back-to-back requests follow each other within microseconds: spin
        // for the next one while that has paid lately, so it is picked up
        // without a wake-up from the wait; a polling host finds us asleep.
        if (served) {
            m_requests.SpinForNextRequest();
            served = false;
        }
        // While this thread waits, a host thread may run its exchange itself
        // on a connection that is up; it is the layer's again once the wait ends.
        m_requests.Park(IsConnected() && LendsConnection());
        uint32_t signalled = platform::MsgWaitForEvents(waits, waitCount, waitMs);
        m_requests.TakeBack();
        if (signalled == platform::kWaitObject0 + 1) {
            if (IsConnected()) {
                ProcessPendingRequest();
                served = true;
            } else {
                m_requests.CancelPending();
            }
        }
    }
}

void CPhysicalLayer::Finish() {
    // LeaveConnection also brings the statistics up to now.
    if (IsConnected())
        LeaveConnection(kClosing, 0);
    else
        UpdateStatistics(false);
    // Announced after the connection has been left, so the layer sees Disconnect before Terminate.
    Announce(kTerminating, 0);
    Terminate();
    // The summary carries the layer's lifetime totals: the current half was
    // just cleared by the disconnection and would always read 0 here.
    uint32_t sent;
    uint32_t received;
    {
        // The totals are copied out so that the host is called without the statistics lock held.
        platform::Lock lock(m_statisticsLock);
        sent = m_statistics.total.bytesSent;
        received = m_statistics.total.bytesReceived;
    }
    m_host->RaiseEvent(kInfo, kSource, 16, "Physical layer terminated! (%u bytes sent, %u bytes received)", sent,
                       received);
    Log(LOG_LUMOX, "TERMINATED! (%u bytes sent, %u bytes received)", sent, received);
    SetStatus(LayerStatus_Offline);
}

// ---------------------------------------------------------------- state machine


const CPhysicalLayer::Attempt CPhysicalLayer::kFirstAttempt{kConnectingFirst, kConnectedFirst, kFailedFirst};
const CPhysicalLayer::Attempt CPhysicalLayer::kReconnectAttempt{kReconnecting, kReconnected, kFailedReconnect};
const CPhysicalLayer::Attempt CPhysicalLayer::kRetryAttempt{kRetrying, kRetried, kFailedRetry};

void CPhysicalLayer::Announce(const Step& step, uint32_t argument) {
    // The event texts are this file's constants; the argument fills their one %u, if any.
    m_host->RaiseEvent(step.type, kSource, step.number, step.event, argument);
    if (step.line != nullptr) Log(LOG_LUMOX, "%s", step.line);
}

bool CPhysicalLayer::TryConnect(const Attempt& attempt) {
    Announce(attempt.start, m_retryCount);
    bool ok = Connect();
    // Taken after Connect returns, so the recover period runs from the end of an attempt. If
    // Connect blocks for 8 s and the period is 10 s, attempts start 18 s apart.
    m_lastAttemptTick = platform::GetTickCount();
    m_attempted = 1;
    if (ok) {
        EnterConnected(attempt.success);
        return true;
    }
    // Announced before the count goes up, so the start and the failure of one attempt show the
    // same number.
    Announce(attempt.failure, m_retryCount);
    m_retryCount += 1;
    UpdateStatistics(false);
    return false;
}

void CPhysicalLayer::EnterConnected(const Step& step) {
    m_connected.store(1, std::memory_order_release);
    // The host counts the connection before the status lets a request onto it:
    // a framing that greets each connection must not take this one for a later one.
    m_host->OnConnected();
    SetStatus(LayerStatus_Connected);
    Announce(step, m_retryCount);
    m_retryCount = 0;
    UpdateStatistics(true);
}

void CPhysicalLayer::LeaveConnection(const Step& step, uint32_t argument) {
    // Cleared before Disconnect, so host threads calling SendReceive while the port is closing are
    // refused.
    m_connected.store(0, std::memory_order_release);
    SetStatus(LayerStatus_Disconnected);
    Announce(step, argument);
    Disconnect();
    m_host->OnDisconnected();
    UpdateStatistics(false);
}

// The count includes the first attempt: with 3 tries, the first failure and two failed retries
// reach the limit. A loss starts the count again from 0.
bool CPhysicalLayer::GiveUpReached() const { return m_giveUpEnable && m_retryCount >= m_giveUpTries; }

bool CPhysicalLayer::RetryDue() const {
    if (!m_attempted) return true;
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
    // gives 512 ms.
    uint32_t elapsed = platform::GetTickCount() - m_lastAttemptTick;
    return elapsed >= SecondsToMs(m_recoverPeriodSec);
}

void CPhysicalLayer::FirstConnection() {
    if (IsPassive()) return;
    m_retryCount = 0;
    if (TryConnect(kFirstAttempt)) return;
    // Without recovery a single failure is final, whatever the number of tries allowed.
    if (!m_recoverEnable || GiveUpReached()) Abort();
}

bool CPhysicalLayer::ConnectionLost(bool switchNow) {
    // Zeroed first, so the tries used up before this connection do not count against the
    // reconnect.
    m_retryCount = 0;
    LeaveConnection(kLost, 0);

    // Manual and passive layers stay in the loop and wait for the next incoming connection.
    if (!m_automatic || IsPassive()) return true;
    if (!m_recoverEnable) {
        Abort();
        return false;
    }
    // The period counts from the last attempt, not from the loss. With a period of 10 s, a
    // connection that lasted an hour is retried at once, while one lost after 2 s is postponed and
    // left to PeriodicRetry. SwitchOver is asked only when the loss was reported with the flag,
    // and its consent skips the period.
    bool now = (switchNow && SwitchOver()) || RetryDue();
    if (!now) {
        Log(LOG_LUMOX, "RECONNECT POSTPONED!");
        return true;
    }
    return TryConnect(kReconnectAttempt) || !GiveUpAfterFailure();
}

bool CPhysicalLayer::PeriodicRetry() {
    // Not yet due counts as success: the loop goes on and asks again next turn.
    if (!RetryDue()) return true;
    return TryConnect(kRetryAttempt) || !GiveUpAfterFailure();
}

bool CPhysicalLayer::GiveUpAfterFailure() {
    if (!GiveUpReached()) return false;
    Abort();
    return true;
}

void CPhysicalLayer::ConnectedByPeer() { EnterConnected(kConnectedByPeer); }

void CPhysicalLayer::Abort() {
    m_requests.CancelPending();
    SetStatus(LayerStatus_Disconnected);
    Announce(kAborting, 0);
    // Runs although no connection is up, so a layer's Disconnect must cope with being called in
    // that state. Terminate follows later, from Finish.
    Disconnect();
    Announce(kAborted, 0);
    SetStatus(LayerStatus_Offline);

    // Idle until Stop. The wait also watches the request event: a request a host
    // deposited after reading a stale status is cancelled at once instead of
    // blocking its thread until the driver goes offline.
    platform::Event* waits[2] = {&m_wake, &m_requests.RequestEvent()};
    while (IsRunning()) {
        if (platform::WaitForEvents(waits, 2, kIdleWaitMs) == platform::kWaitObject0 + 1)
            m_requests.CancelPending();
    }
}

bool CPhysicalLayer::CheckInactivity() {
    // A period of 0 switches the check off as well, instead of closing the connection at once.
    if (!m_inactivityEnable || m_inactivityPeriodSec == 0) return false;
    uint32_t activity;
    {
        platform::Lock lock(m_statisticsLock);
        // Received bytes and status changes refresh this time but sent bytes do not, so a peer
        // that never answers is closed even while requests go out.
        activity = m_activityTime;
    }
    uint32_t elapsed = platform::TimeGetTime() - activity;
    uint64_t limit = SecondsToMs(m_inactivityPeriodSec);
    // The limit itself is still allowed: with 30 s, 30000 ms keeps the connection and 30001 ms
    // closes it.
    if (elapsed <= limit) return false;
    Log(LOG_LUMOX, "Closing connection, the channel is inactive for '%u' msec (max=%u)!", elapsed,
        static_cast<unsigned>(limit));
    LeaveConnection(kInactive, m_inactivityPeriodSec);
    return true;
}

void CPhysicalLayer::ServeUnsolicitedInput(uint32_t* waitMs) {
    uint32_t start = platform::GetTickCount();
    bool dataWaiting = false;
    // Leaves after about a second, or as soon as a host request is pending, so a talkative peer
    // cannot starve the rest of the loop. If there was data, the loop's wait becomes 0 to look
    // again at once; otherwise it is 40 ms, which acts as the polling interval.
    while (IsDataAvailable() && !m_requests.HasPending() && platform::GetTickCount() - start < 1000) {
        dataWaiting = true;
        // No request is running here, so RequestTimeLeftMs returns kNoDeadline and the reply
        // timeout does not bound these reads.
        ByteBuffer frame;
        ByteBuffer request;
        // A frame that could not be read is not handed on; the next turn tries again.
        if (FAILED(m_host->IOReceiveBuffer(frame, request))) break;
        m_host->OnFrameReceived(frame);
        m_host->ProcessUnsolicitedFrame(frame);
    }
    *waitMs = dataWaiting ? 0 : 40;
}

void CPhysicalLayer::SetStatus(LayerStatus status) {
    m_status.store(status, std::memory_order_release);
    {
        platform::Lock lock(m_statisticsLock);
        // Counting a status change as activity gives a new connection a full inactivity period
        // before its first byte.
        m_activityTime = platform::TimeGetTime();
    }
    if (status != LayerStatus_Disconnected) m_firstAttempt.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------- statistics

void CPhysicalLayer::UpdateStatistics(bool connected) {
    // GetStatistics calls this with the lock already held, so the lock has to allow the same
    // thread to enter twice.
    platform::Lock lock(m_statisticsLock);
    uint32_t now = platform::GetTickCount();
    bool state = m_statisticsConnected != 0;
    if (connected == state && now == m_statisticsTick) return;
    // The time since the last update belongs to the old state, whatever the new one is. Leaving
    // after 5000 ms connected adds 5000 to total.connectedMs and then clears the current
    // connection's bytes and time.
    uint32_t delta = now - m_statisticsTick;
    m_statisticsTick = now;
    StatisticsHalf& total = m_statistics.total;
    StatisticsHalf& current = m_statistics.current;
    if (state) {
        total.connectedMs += delta;
        if (connected) {
            current.connectedMs += delta;
        } else {
            current.bytesSent = 0;
            current.bytesReceived = 0;
            current.connectedMs = 0;
            m_statisticsConnected = 0;
        }
    } else {
        total.disconnectedMs += delta;
        if (connected) {
            // Counted only on the change from disconnected to connected; repeated updates while
            // connected just add time.
            total.connections += 1;
            current.disconnectedMs = 0;
            m_statisticsConnected = 1;
        } else {
            current.disconnectedMs += delta;
        }
    }
}

HRESULT CPhysicalLayer::GetStatistics(LayerStatistics* statistics) {
    if (statistics == nullptr) return E_POINTER;
    platform::Lock lock(m_statisticsLock);
    // Passing the present state brings the times up to now without switching it or counting a
    // connection.
    UpdateStatistics(m_statisticsConnected != 0);
    *statistics = m_statistics;
    return S_OK;
}

void CPhysicalLayer::OnBytesSent(uint32_t count) {
    platform::Lock lock(m_statisticsLock);
    m_statistics.total.bytesSent += count;
    m_statistics.current.bytesSent += count;
}

void CPhysicalLayer::OnBytesReceived(uint32_t count) {
    // A reply is read in several pieces: its bytes are counted once, when it ends.
    if (m_inRequest.load(std::memory_order_relaxed)) {
        m_receivedInRequest += count;
        return;
    }
    platform::Lock lock(m_statisticsLock);
    m_statistics.total.bytesReceived += count;
    m_statistics.current.bytesReceived += count;
    m_activityTime = platform::TimeGetTime();
}

void CPhysicalLayer::OnDataReceived(const uint8_t* data, uint32_t count) {
    (void)data;
    (void)count;
}

// ---------------------------------------------------------------- IIOInterface

HRESULT CPhysicalLayer::ReadTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) {
    (void)request;
    // The base knows just the layer status tag; a concrete layer handles its own tags in an
    // override.
    if (group != layer_tags::kFrameworkGroup || item != layer_tags::kLayerStatus) return E_FAIL;
    hvSetI32(value, Status());
    return S_OK;
}

HRESULT CPhysicalLayer::WriteTag(uint16_t group, uint16_t item, IORequest* request, HVALUE value) {
    (void)group;
    (void)item;
    (void)request;
    (void)value;
    return E_FAIL;
}

HRESULT CPhysicalLayer::GetStatus(LayerStatus* status) {
    if (status == nullptr) return E_POINTER;
    // Read before the status. SetStatus stores the status first and clears this flag after, so a
    // reader that sees the flag down also sees the new status, not a stale Disconnected.
    bool connecting = m_firstAttempt.load(std::memory_order_acquire) != 0;
    *status = Status();
    return connecting ? IO_S_CONNECTING : S_OK;
}

HRESULT CPhysicalLayer::ForceDisconnect(bool switchoverAllowed) {
    (void)switchoverAllowed;
    return E_NOTIMPL;
}

// ---------------------------------------------------------------- request path

HRESULT CPhysicalLayer::SendReceive(ByteBuffer* request, ByteBuffer* reply, RequestCounters* counters) {
    RequestCounters scratch{};
    RequestCounters& out = counters ? *counters : scratch;
    out = RequestCounters{};
    if (!IsRunning() || Status() != LayerStatus_Connected) {
        out.framesNotSent = 1;
        return E_FAIL;
    }
    PhysicalLayerRequest pending;
    pending.request = request;
    pending.reply = reply;
    HRESULT hr;
    uint32_t layerThread = m_layerThreadId.load(std::memory_order_acquire);
    if (layerThread != 0 && layerThread != platform::CurrentThreadId()) {
        hr = m_requests.Submit(&pending, LendsConnection() ? &CPhysicalLayer::RunBorrowed : nullptr, this);
    } else if (layerThread != 0) {
        // The layer thread runs its own request at once. It must not take the
        // submit lock: a host thread holding it waits for this very thread.
        hr = ExecuteRequest(&pending);
    } else {
        FairLock::Guard submit(m_requests.SubmitLock());
        hr = ExecuteRequest(&pending);
    }
    out = pending.counters;
    return hr;
}

HRESULT CPhysicalLayer::ExecuteRequest(PhysicalLayerRequest* request) {
    if (request->request != nullptr) {
        if (!Send(*request->request)) {
            request->counters.framesNotSent += 1;
            return E_FAIL;
        }
        request->counters.framesSent += 1;
        if (request->reply == nullptr) return S_OK;
    }
    if (request->request == nullptr && request->reply == nullptr) return E_FAIL;

    // Only a reply without a request frame needs the empty stand-in frame.
    std::optional<ByteBuffer> emptyFrame;
    if (request->request == nullptr) emptyFrame.emplace();
    ByteBuffer& frame = request->request ? *request->request : *emptyFrame;
    m_requestStart = platform::GetTickCount();
    m_receivedInRequest = 0;
    m_inRequest.store(true, std::memory_order_relaxed);
    HRESULT hr;
    try {
        hr = m_host->IOReceiveBuffer(*request->reply, frame);
    } catch (...) {
        EndReply();
        throw;
    }
    EndReply();
    if (FAILED(hr)) {
        if (hr == IO_E_TIMEOUT)
            request->counters.replyTimeouts += 1;
        else
            request->counters.replyErrors += 1;
        return E_FAIL;
    }
    m_host->OnFrameReceived(*request->reply);
    return S_OK;
}

void CPhysicalLayer::EndReply() {
    m_inRequest.store(false, std::memory_order_relaxed);
    if (m_receivedInRequest == 0) return;
    OnBytesReceived(m_receivedInRequest);
    m_receivedInRequest = 0;
}

uint32_t CPhysicalLayer::RequestTimeLeftMs() const {
    if (!m_inRequest.load(std::memory_order_relaxed)) return kNoDeadline;
    const uint32_t elapsed = platform::GetTickCount() - m_requestStart;
    return elapsed >= m_timeoutMs ? 0 : m_timeoutMs - elapsed;
}

HRESULT CPhysicalLayer::RunBorrowed(void* layer, PhysicalLayerRequest* request) {
    return static_cast<CPhysicalLayer*>(layer)->ExecuteRequest(request);
}

void CPhysicalLayer::ProcessPendingRequest() {
    PhysicalLayerRequest* request = m_requests.TakePending();
    if (request == nullptr) return;
    HRESULT hr = ExecuteRequest(request);
    // Passes the result back to the host thread that submitted the request.
    m_requests.Complete(request, hr);
}

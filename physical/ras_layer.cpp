#include "physical/ras_layer.h"

#include <algorithm>
#include <utility>

#include "config/settings.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

// Sets the logger's options to text dumps alone for its lifetime and puts
// the previous options back on every way out.
class DumpAsTextScope {
public:
    explicit DumpAsTextScope(IIOLogger* logger) : m_logger(logger) {
        if (m_logger) m_previous = m_logger->SetOptions(kLogDumpAsText);
    }
    ~DumpAsTextScope() {
        if (m_logger) m_logger->SetOptions(m_previous);
    }
    DumpAsTextScope(const DumpAsTextScope&) = delete;
    DumpAsTextScope& operator=(const DumpAsTextScope&) = delete;

private:
    IIOLogger* m_logger;
    int m_previous = 0;
};

}  // namespace

// ---------------------------------------------------------------- TextDetector

void TextDetector::Reset() {
    m_matched.clear();
    m_position = 0;
    m_found = false;
}

bool TextDetector::Feed(uint8_t c) {
    if (m_found) return true;
    const char ch = static_cast<char>(c);
    if (m_position < m_pattern.size() && platform::UpperAscii(ch) == m_pattern[m_position]) {
        m_matched.push_back(ch);
        ++m_position;
        if (m_position == m_pattern.size()) m_found = true;
        return m_found;
    }
    if (m_position == 0) return false;
    // The failed partial match may hold the start of the real one: scan it
    // again from its second character, then this byte. Each level holds a
    // shorter text, so the depth is bounded by the pattern's length.
    std::string again = std::move(m_matched);
    Reset();
    for (size_t i = 1; i < again.size(); ++i) Feed(static_cast<uint8_t>(again[i]));
    return Feed(c);
}

// ---------------------------------------------------------------- CPhysicalLayer_RAS

CPhysicalLayer_RAS::CPhysicalLayer_RAS(IIOHost* host, CConfigData& config, CIOGlobals* globals)
    : CPhysicalLayer_Ethernet(host, config, globals) {
    const RasSettings settings = RasSettings::Read(config);
    m_atCommand = settings.atCommand;
    m_commandTimeoutSec = settings.commandTimeoutSec;
}

CPhysicalLayer_RAS::~CPhysicalLayer_RAS() = default;

bool CPhysicalLayer_RAS::Connect() {
    m_carrier.Reset();
    return CPhysicalLayer_Ethernet::Connect();
}

void CPhysicalLayer_RAS::RaiseNoCarrier() {
    Host()->RaiseEvent(EventType_Error, EventSource_RAS, 4, "RAS connection error:  NO CARRIER");
    Log(LOG_RAS, "ERROR: NO CARRIER");
}

HRESULT CPhysicalLayer_RAS::AfterConnect() {
    m_carrier.Reset();
    {
        DumpAsTextScope textDumps(Globals() ? Globals()->Logger() : nullptr);
        HRESULT hr = Dial();
        if (FAILED(hr)) return hr;
    }
    if (IsConnectionLost(nullptr)) return E_FAIL;
    Log(LOG_RAS, "RAS connected!");
    m_carrier.Reset();
    return S_OK;
}

HRESULT CPhysicalLayer_RAS::Dial() {
    // Whatever the device sent before the command is not its answer; what has
    // arrived is dropped (a bounded amount: a device that never pauses cannot
    // keep the thread here).
    Socket().DiscardInput();
    uint8_t byte = 0;

    Log(LOG_RAS, "Sending AT command '%s'...", m_atCommand.c_str());
    std::string frame = m_atCommand + "\r\n";
    if (FAILED(Socket().Send(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()),
                             false))) {
        Log(LOG_RAS, "ERROR sending AT command!");
        return E_FAIL;
    }

    const uint32_t start = platform::GetTickCount();
    const uint64_t limitMs = uint64_t{m_commandTimeoutSec} * 1000u;
    std::string line;
    uint32_t received = 0;
    for (;;) {
        bool lineEnded = false;
        // Each read waits no longer than the command's time left (and the
        // socket's own time-out), so a long IO.TimeoutMs does not stretch it;
        // a time-out of 0 leaves the one read its socket time-out.
        const uint64_t spent = platform::GetTickCount() - start;
        const uint64_t left = spent > limitMs ? 0 : limitMs - spent + 1;
        const uint32_t readLimit = m_commandTimeoutSec == 0
                                           ? CSocket::kNoLimit
                                           : static_cast<uint32_t>(std::min<uint64_t>(left, CSocket::kNoLimit - 1));
        if (FAILED(Socket().Receive(&byte, 1, false, readLimit))) {
            lineEnded = true;
        } else if (++received > kMaxAnswerBytes) {
            // A device that sends on and on without an answer line is not dialling.
            Log(LOG_RAS, "ERROR: No 'CONNECT' among the first %u bytes of the answer", kMaxAnswerBytes);
            return E_FAIL;
        } else if (byte == '\n') {
            lineEnded = true;
        } else if (byte != '\r' && line.size() < kMaxResponseLine) {
            line.push_back(static_cast<char>(byte));
        }
        if (lineEnded && !line.empty()) {
            Log(LOG_RAS, "Received RAS response: '%s'", line.c_str());
            Host()->RaiseEvent(EventType_Information, EventSource_RAS, 3, "RAS response: '%s'", line.c_str());
            // "CONNECT" alone or followed by the line rate.
            if (platform::StartsWithNoCase(line, "CONNECT")) return S_OK;
            if (platform::StartsWithNoCase(line, "NO CARRIER")) {
                RaiseNoCarrier();
                return E_FAIL;
            }
            line.clear();
        }

        // A time-out of 0 gives the device no time at all: the first check fails.
        const uint32_t elapsed = platform::GetTickCount() - start;
        if (m_commandTimeoutSec == 0 || elapsed > limitMs) {
            Host()->RaiseEvent(EventType_Error, EventSource_RAS, 1, "Timeout waiting for CONNECT");
            Log(LOG_RAS, "ERROR: Timeout waiting for 'CONNECT'");
            return E_FAIL;
        }
        if (!Socket().IsOpen() || !IsRunning()) return E_FAIL;  // closed, or the layer is stopping
        if (TakeDisconnectRequest()) {
            Disconnect();
            return E_FAIL;
        }
    }
}

void CPhysicalLayer_RAS::OnDataReceived(const uint8_t* data, uint32_t count) {
    CPhysicalLayer_Ethernet::OnDataReceived(data, count);
    if (m_carrier.Found()) return;
    for (uint32_t i = 0; i < count; ++i) {
        if (!m_carrier.Feed(data[i])) continue;
        RaiseNoCarrier();
        // The socket's Close logs "socket closed"; the core sees the loss at its next turn.
        if (Socket().IsOpen()) Socket().Close();
        return;
    }
}

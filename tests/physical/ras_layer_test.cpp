// CPhysicalLayer_RAS: the "NO CARRIER" detector, the carrier watch on received
// blocks, and the AT exchange after each socket connection against a scripted
// device on loopback (answers, time-outs, forced disconnection, redial after
// the device reports a hang-up).
#include "physical/ras_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "physical/layer_factory.h"
#include "platform/clock.h"
#include "runtime/byte_buffer.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_layer.h"
#include "tests/support/temp_log.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::RecordedEvent;
using testing_support::RecordingHost;
using testing_support::TempLog;
using testing_support::WaitFor;

namespace {

// ---------------------------------------------------------------- TextDetector

TEST(TextDetector, FindsThePatternWhereverItEnds) {
    struct Case {
        const char* input;
        int foundAt;  // index of the byte that completes the pattern, -1: never
    };
    const Case cases[] = {
        {"NO CARRIER", 9},
        {"\r\nNO CARRIER\r\n", 11},
        {"no carrier", 9},
        {"No CaRrIeR", 9},
        {"NO NO CARRIER", 12},         // a partial match, then the pattern
        {"NNO CARRIER", 10},
        {"NO CARRINO CARRIER", 17},
        {"NO CARRIE", -1},
        {"NO_CARRIER", -1},
        {"NO  CARRIER", -1},
        {"CONNECT 9600\r\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        TextDetector detector("NO CARRIER");
        int foundAt = -1;
        const std::string input = c.input;
        for (size_t i = 0; i < input.size(); ++i) {
            bool found = detector.Feed(static_cast<uint8_t>(input[i]));
            if (found && foundAt < 0) foundAt = static_cast<int>(i);
            // Once found, every later byte keeps it found.
            if (foundAt >= 0) {
                EXPECT_TRUE(found);
            }
        }
        EXPECT_EQ(foundAt, c.foundAt);
        EXPECT_EQ(detector.Found(), c.foundAt >= 0);
    }
}

TEST(TextDetector, StaysFoundUntilReset) {
    TextDetector detector("NO CARRIER");
    for (char c : std::string("xNO CARRIER")) detector.Feed(static_cast<uint8_t>(c));
    ASSERT_TRUE(detector.Found());
    EXPECT_TRUE(detector.Feed('x'));
    detector.Reset();
    EXPECT_FALSE(detector.Found());
    // A partial match before the reset is gone too.
    for (char c : std::string("NO CAR")) detector.Feed(static_cast<uint8_t>(c));
    detector.Reset();
    for (char c : std::string("RIER")) EXPECT_FALSE(detector.Feed(static_cast<uint8_t>(c)));
}

// ---------------------------------------------------------------- a scripted device

// A RAS device on loopback: for each connection it reads the first line (up
// to LF), records it and sends the script's answer for that connection.
class RasPeer {
public:
    using Script = std::function<std::string(size_t connection)>;

    explicit RasPeer(Script script) : m_script(std::move(script)) {
        m_listen = testing_support::ListenLoopback(&port);
        m_thread = std::thread([this] { Run(); });
    }
    ~RasPeer() {
        m_stop = true;
        m_thread.join();
        for (const Connection& c : m_connections) testing_support::CloseLoopback(c.fd);
        testing_support::CloseLoopback(m_listen);
    }
    RasPeer(const RasPeer&) = delete;
    RasPeer& operator=(const RasPeer&) = delete;

    // The first line of each connection, with its line end.
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_commands;
    }
    bool WaitCommands(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_commands.size() >= count; });
    }
    void SendOn(size_t connection, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_lock);
        ASSERT_LT(connection, m_connections.size());
        testing_support::SendBytes(m_connections[connection].fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    uint16_t port = 0;

private:
    struct Connection {
        int fd;
        std::string line;
        bool answered = false;
    };

    void Run() {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(m_lock);
                for (const Connection& c : m_connections) fds.push_back({c.fd, POLLIN, 0});
            }
            if (testing_support::PollLoopback(fds.data(), fds.size(), 10) <= 0) continue;
            std::lock_guard<std::mutex> lock(m_lock);
            if (fds[0].revents & POLLIN) {
                testing_support::LoopbackSocket fd = ::accept(m_listen, nullptr, nullptr);
                if (fd != testing_support::kNoSocket) m_connections.push_back(Connection{fd, std::string(), false});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                Connection& c = m_connections[i - 1];
                char buffer[256];
                ssize_t got = testing_support::ReceiveBytes(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got <= 0 || c.answered) continue;
                c.line.append(buffer, static_cast<size_t>(got));
                size_t end = c.line.find('\n');
                if (end == std::string::npos) continue;
                c.answered = true;
                m_commands.push_back(c.line.substr(0, end + 1));
                std::string answer = m_script(i - 1);
                testing_support::SendBytes(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                m_changed.notify_all();
            }
        }
    }

    Script m_script;
    testing_support::LoopbackSocket m_listen = -1;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Connection> m_connections;
    std::vector<std::string> m_commands;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---------------------------------------------------------------- the layer

class RasLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.SetString("IO.Type", "RAS");
        config.SetString("IO.Ethernet.Transport", "TCP");
        config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
        config.SetNumber("IO.TimeoutMs", 200);
        config.SetString("IO.RAS.ATCommand", "ATDT5550123");
        // Waits that run out move the clock, so long time-outs pass in milliseconds.
        config.SetNumber("IO.RAS.CommandTimeoutSec", 600);
    }
    void TearDown() override {
        if (layer) layer->Stop();
        layer = nullptr;
    }
    CPhysicalLayer_RAS& Create(uint16_t port) {
        config.SetNumber("IO.Ethernet.MainPort", port);
        layer = RefPtr<CPhysicalLayer_RAS>::Adopt(new CPhysicalLayer_RAS(host.Get(), config, log.Globals()));
        return *layer;
    }
    // Events of one source, as "n: text".
    std::vector<std::string> EventsOf(int32_t source) const {
        std::vector<std::string> out;
        for (const RecordedEvent& e : host->Events())
            if (e.source == source) out.push_back(std::to_string(e.number) + ": " + e.text);
        return out;
    }
    bool HasCoreEvent(int32_t number) const {
        for (const RecordedEvent& e : host->Events())
            if (e.source == EventSource_Lumox && e.number == number) return true;
        return false;
    }
    // The first attempt ended: connected (#6) or failed (#5).
    bool WaitFirstAttempt() {
        return WaitFor([&] { return HasCoreEvent(6) || HasCoreEvent(5); });
    }

    platform::TestClock clock{1000000, 2, true};
    platform::ScopedClock scopedClock{clock};
    TempLog log;
    CConfigData config{log.Globals()};
    RefPtr<RecordingHost> host = RecordingHost::Create(log.Globals());
    RefPtr<CPhysicalLayer_RAS> layer;
};

TEST_F(RasLayerTest, TheFactoryMakesTheRasLayerForTypeRas) {
    config.SetString("IO.Ethernet.MainIP", "");  // no attempt reaches a socket
    IIOInterface* out = nullptr;
    ASSERT_EQ(CreatePhysicalLayer(host.Get(), config, log.Globals(), &out), S_OK);
    RefPtr<IIOInterface> created = RefPtr<IIOInterface>::Adopt(out);
    EXPECT_NE(dynamic_cast<CPhysicalLayer_RAS*>(created.Get()), nullptr);
    created->Stop();
}

// The watch sees raw blocks: a pattern split between two of them trips it
// once; later texts raise nothing until the next connection attempt.
TEST_F(RasLayerTest, CarrierWatchTripsOncePerConnectionAttempt) {
    Create(1);
    const std::string blocks[] = {"\r\nNO NO CAR", "RIER\r\n", "NO CARRIER\r\n"};
    for (const std::string& b : blocks)
        layer->OnDataReceived(reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()));
    EXPECT_THAT(EventsOf(EventSource_RAS), ElementsAre("4: RAS connection error:  NO CARRIER"));
    EXPECT_EQ(host->Events()[0].type, EventType_Error);
    EXPECT_THAT(log.MessagesIn("RAS"), ElementsAre("ERROR: NO CARRIER"));

    config.SetString("IO.Ethernet.MainIP", "");
    Create(1);
    EXPECT_FALSE(layer->Connect());  // an attempt re-arms the watch, even a failed one
    layer->OnDataReceived(reinterpret_cast<const uint8_t*>(blocks[2].data()), static_cast<uint32_t>(blocks[2].size()));
    EXPECT_THAT(EventsOf(EventSource_RAS), ElementsAre("4: RAS connection error:  NO CARRIER",
                                                       "4: RAS connection error:  NO CARRIER"));
}

struct ExchangeCase {
    const char* name;
    const char* command;
    uint32_t timeoutSec;
    const char* answer;
    bool connects;
    std::vector<std::string> rasEvents;
    std::vector<std::string> rasLines;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class RasExchangeTest : public RasLayerTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(RasExchangeTest, AnswerDecidesTheAttempt) {
    const ExchangeCase& c = GetParam();
    RasPeer device([&](size_t) { return std::string(c.answer); });
    config.SetString("IO.RAS.ATCommand", c.command);
    config.SetNumber("IO.RAS.CommandTimeoutSec", c.timeoutSec);
    Create(device.port);
    log.Logger()->SetOptions(0);
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(WaitFirstAttempt());

    EXPECT_EQ(layer->IsConnected(), c.connects);
    EXPECT_THAT(device.Commands(), ElementsAre(std::string(c.command) + "\r\n"));
    EXPECT_THAT(EventsOf(EventSource_RAS), ElementsAreArray(c.rasEvents));
    EXPECT_THAT(log.MessagesIn("RAS"), ElementsAreArray(c.rasLines));
    // The command went out as text; the logger's options are back as they were.
    EXPECT_THAT(log.MessagesIn("IO"), Contains("TX: " + std::string(c.command) + "[0D][0A]"));
    EXPECT_EQ(log.Logger()->SetOptions(0), 0);
}

const std::string kSending = "Sending AT command 'ATDT5550123'...";

INSTANTIATE_TEST_SUITE_P(
    Answers, RasExchangeTest,
    ::testing::Values(
        ExchangeCase{"OkThenConnectWithRate", "ATDT5550123", 600, "OK\r\nCONNECT 9600\r\n", true,
                     {"3: RAS response: 'OK'", "3: RAS response: 'CONNECT 9600'"},
                     {kSending, "Received RAS response: 'OK'", "Received RAS response: 'CONNECT 9600'",
                      "RAS connected!"}},
        ExchangeCase{"LowerCaseConnect", "ATDT5550123", 600, "\r\nconnect\r\n", true,
                     {"3: RAS response: 'connect'"},
                     {kSending, "Received RAS response: 'connect'", "RAS connected!"}},
        ExchangeCase{"EmptyCommandSendsJustCrLf", "", 600, "CONNECT 19200\r\n", true,
                     {"3: RAS response: 'CONNECT 19200'"},
                     {"Sending AT command ''...", "Received RAS response: 'CONNECT 19200'", "RAS connected!"}},
        ExchangeCase{"TimeoutZeroFailsAtTheFirstCheck", "ATDT5550123", 0, "OK\r\nCONNECT 9600\r\n", false,
                     {"1: Timeout waiting for CONNECT"},
                     {kSending, "ERROR: Timeout waiting for 'CONNECT'"}},
        ExchangeCase{"NoConnectWithinTheTimeout", "ATDT5550123", 30, "ERROR\r\n", false,
                     {"3: RAS response: 'ERROR'", "1: Timeout waiting for CONNECT"},
                     {kSending, "Received RAS response: 'ERROR'", "ERROR: Timeout waiting for 'CONNECT'"}}),
    [](const auto& info) { return std::string(info.param.name); });

// "NO CARRIER" during the exchange fails the attempt. The watch sees the
// block first and closes the socket, so only a part of the line may still be
// read; what counts is the event and that the layer does not connect.
TEST_F(RasLayerTest, NoCarrierDuringTheExchangeFailsTheAttempt) {
    RasPeer device([](size_t) { return std::string("OK\r\nNO CARRIER\r\n"); });
    Create(device.port);
    log.Logger()->SetOptions(0);
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(WaitFirstAttempt());
    EXPECT_TRUE(HasCoreEvent(5));
    EXPECT_FALSE(layer->IsConnected());
    std::vector<RecordedEvent> events = host->Events();
    auto noCarrier = std::find_if(events.begin(), events.end(),
                                  [](const RecordedEvent& e) { return e.source == EventSource_RAS && e.number == 4; });
    ASSERT_NE(noCarrier, events.end());
    EXPECT_EQ(noCarrier->type, EventType_Error);
    EXPECT_EQ(noCarrier->text, "RAS connection error:  NO CARRIER");
    EXPECT_THAT(log.MessagesIn("RAS"), Contains("ERROR: NO CARRIER"));
    EXPECT_THAT(log.MessagesIn("RAS"), Not(Contains("RAS connected!")));
    EXPECT_THAT(log.MessagesIn("SOCKET"), Contains("socket closed"));
    EXPECT_EQ(log.Logger()->SetOptions(0), 0);
}

TEST_F(RasLayerTest, ForcedDisconnectionEndsTheExchange) {
    RasPeer device([](size_t) { return std::string(); });  // never answers
    Create(device.port);
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(device.WaitCommands(1));
    EXPECT_EQ(layer->ForceDisconnect(false), S_OK);
    ASSERT_TRUE(WaitFirstAttempt());
    EXPECT_TRUE(HasCoreEvent(5));
    EXPECT_FALSE(layer->IsConnected());
    EXPECT_THAT(EventsOf(EventSource_RAS), Not(Contains(HasSubstr("Timeout"))));
    EXPECT_THAT(log.MessagesIn("RAS"), ElementsAre(kSending));
}

// A time-out in seconds whose milliseconds pass 32 bits does not wrap to a
// short one, and Stop ends an exchange that is still waiting.
TEST_F(RasLayerTest, ALongTimeoutKeepsWaitingUntilStop) {
    config.SetNumber("IO.RAS.CommandTimeoutSec", 4294968);  // 32-bit milliseconds would be 704
    RasPeer device([](size_t) { return std::string(); });
    Create(device.port);
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(device.WaitCommands(1));
    const uint64_t sent = clock.NowMs();
    ASSERT_TRUE(WaitFor([&] { return clock.NowMs() - sent > 5000; }));
    EXPECT_THAT(EventsOf(EventSource_RAS), Not(Contains(HasSubstr("Timeout"))));
    EXPECT_FALSE(HasCoreEvent(5));
    layer->Stop();
    EXPECT_FALSE(layer->IsConnected());
    EXPECT_THAT(log.MessagesIn("RAS"), Not(Contains("RAS connected!")));
}

// The command's time-out ends the exchange even when a read's own time-out
// (IO.TimeoutMs) is longer.
TEST_F(RasLayerTest, TheCommandTimeoutHoldsAgainstALongerReadTimeout) {
    config.SetNumber("IO.TimeoutMs", 60000);
    config.SetNumber("IO.RAS.CommandTimeoutSec", 2);
    RasPeer device([](size_t) { return std::string(); });
    Create(device.port);
    // The clock stands still until the device has the command, so the
    // layer's exchange starts at `sent` whenever its thread gets there.
    clock.SetAutoAdvance(false);
    const uint64_t sent = clock.NowMs();
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(device.WaitCommands(1));
    clock.SetAutoAdvance(true);
    ASSERT_TRUE(WaitFirstAttempt());
    std::vector<RecordedEvent> events = host->Events();
    auto timeout = std::find_if(events.begin(), events.end(),
                                [](const RecordedEvent& e) { return e.source == EventSource_RAS && e.number == 1; });
    ASSERT_NE(timeout, events.end());
    EXPECT_THAT(EventsOf(EventSource_RAS), ElementsAre("1: Timeout waiting for CONNECT"));
    // Measured to the event: the layer's later waits move the clock on.
    EXPECT_LT(timeout->atMs - sent, 3000u);
}

// The device reports a hang-up while connected: the watch closes the socket,
// the core notices the loss and the reconnection dials again.
TEST_F(RasLayerTest, NoCarrierWhileConnectedRedials) {
    config.SetBool("IO.RecoverEnable", 1);
    config.SetNumber("IO.RecoverPeriodSec", 1);
    RasPeer device([](size_t) { return std::string("CONNECT 9600\r\n"); });
    Create(device.port);
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(WaitFirstAttempt());
    ASSERT_TRUE(layer->IsConnected());

    // A second report in the same block raises nothing more. Requests read
    // the socket (the stale-input drop before a send, the reply's first
    // byte), so one of them meets the report, whenever it arrives.
    host->SetReader([this](ByteBuffer&, ByteBuffer&) {
        uint8_t b = 0;
        return layer->ReadByte(&b);
    });
    device.SendOn(0, "\r\nNO CARRIER\r\n\r\nNO CARRIER\r\n");
    for (int i = 0; i < 200 && !HasCoreEvent(7); ++i) {
        ByteBuffer frame;
        frame.Append(reinterpret_cast<const uint8_t*>("@00"), 3);
        ByteBuffer reply;
        RequestCounters counters{};
        layer->SendReceive(&frame, &reply, &counters);
    }
    ASSERT_TRUE(WaitFor([&] { return HasCoreEvent(7); }));

    ASSERT_TRUE(device.WaitCommands(2));
    EXPECT_THAT(device.Commands(), ElementsAre("ATDT5550123\r\n", "ATDT5550123\r\n"));
    ASSERT_TRUE(WaitFor([&] { return HasCoreEvent(10) || HasCoreEvent(14); }));
    EXPECT_TRUE(layer->IsConnected());
    EXPECT_THAT(EventsOf(EventSource_RAS),
                ElementsAre("3: RAS response: 'CONNECT 9600'", "4: RAS connection error:  NO CARRIER",
                            "3: RAS response: 'CONNECT 9600'"));
    EXPECT_THAT(log.MessagesIn("SOCKET"), Contains("socket closed"));
    EXPECT_THAT(log.MessagesIn("LUMOX"), Contains("CONNECTION LOST!"));
}

}  // namespace

namespace {

// A device that never stops sending neither holds the layer before the
// command nor keeps it reading an answer that never comes (the long command
// time-out does not pass); Stop returns while it still sends.
TEST_F(RasLayerTest, ADeviceThatNeverPausesFailsTheAttemptAndStopReturns) {
    auto device = std::make_unique<testing_support::StreamingPeer>();
    Create(device->port);
    ASSERT_TRUE(layer->StartThread());
    EXPECT_TRUE(WaitFirstAttempt());
    EXPECT_TRUE(HasCoreEvent(5));
    EXPECT_THAT(log.MessagesIn("RAS"),
                ElementsAre(kSending, "ERROR: No 'CONNECT' among the first 8192 bytes of the answer"));
    std::future<HRESULT> stopped = std::async(std::launch::async, [this] { return layer->Stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    device.reset();  // a layer that did not stop ends with the stream
}

}  // namespace

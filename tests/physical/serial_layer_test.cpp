// CPhysicalLayer_Serial on a recording host: creation by IO.Type, the opening
// failure event and its retries, one exchange over a pseudo-terminal, and a
// device that goes away (its master closes) and comes back.
#include "physical/serial_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "physical/layer_factory.h"
#include "platform/clock.h"
#include "runtime/byte_buffer.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scripted_layer.h"
#include "tests/support/temp_log.h"
#include "tests/support/watching_clock.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::PtyPair;
using testing_support::ReadLine;
using testing_support::RecordingHost;
using testing_support::TempLog;
using testing_support::WaitFor;
using testing_support::WatchingClock;

namespace {

class SerialLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.SetString("IO.Type", "Serial");
        config.SetNumber("IO.Serial.Port", 7);
        config.SetNumber("IO.Serial.DataBits", 7);
        config.SetNumber("IO.Serial.Parity", 2);
        config.SetNumber("IO.Serial.StopBits", 2);
        config.SetNumber("IO.TimeoutMs", 300);
        config.SetBool("IO.RecoverEnable", 1);
        config.SetNumber("IO.RecoverPeriodSec", 1);
    }
    void TearDown() override {
        if (layer) layer->Stop();
        layer = nullptr;
    }
    // Created through the factory, as the protocol host does.
    HRESULT Create() {
        IIOInterface* out = nullptr;
        HRESULT hr = CreatePhysicalLayer(host.Get(), config, log.Globals(), &out);
        if (out) layer = RefPtr<IIOInterface>::Adopt(out);
        return hr;
    }
    LayerStatus Status() {
        LayerStatus s = LayerStatus_Offline;
        layer->GetStatus(&s);
        return s;
    }
    std::vector<std::string> OpenErrors() const {
        std::vector<std::string> texts;
        for (const auto& e : host->Events())
            if (e.source == EventSource_Serial) texts.push_back(e.text);
        return texts;
    }

    // Declared before the log: the pool's idle workers still ask the clock
    // after the layer stopped, until the globals go.
    WatchingClock clock{1000000, 2, true};
    std::optional<platform::ScopedClock> testTime;
    TempLog log;
    PtyPair pty{log.Directory()};
    CConfigData config{log.Globals()};
    RefPtr<RecordingHost> host = RecordingHost::Create(log.Globals());
    RefPtr<IIOInterface> layer;
};

TEST_F(SerialLayerTest, EveryNameOfTheTypeCreatesTheSerialLayer) {
    for (const char* type : {"s", "SERIAL", "Serial"}) {
        SCOPED_TRACE(type);
        config.SetString("IO.Type", type);
        ASSERT_EQ(Create(), S_OK);
        ASSERT_TRUE(WaitFor([&] { return Status() == LayerStatus_Connected; }));
        layer->Stop();
        layer = nullptr;
    }
    EXPECT_THAT(log.MessagesIn("SERIAL"), Contains("Opening COM7:9600,7,EVEN,2 ..."));
    EXPECT_THAT(log.MessagesIn("SERIAL"), Contains("Port opened!"));
}

TEST_F(SerialLayerTest, PortThatCannotBeOpenedRaisesTheEventAndIsRetried) {
    testTime.emplace(clock);
    config.SetNumber("IO.Serial.Port", 199);  // not mapped: /dev/ttyS198
    ASSERT_EQ(Create(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return OpenErrors().size() >= 3; }));
    EXPECT_EQ(OpenErrors()[0],
              "Error opening serial port: failed to open port /dev/ttyS198 (windows error 2): No such file or directory");
    for (const auto& e : host->Events())
        if (e.source == EventSource_Serial) {
            EXPECT_EQ(e.type, EventType_Error);
        }
    EXPECT_EQ(Status(), LayerStatus_Disconnected);
    auto start = std::chrono::steady_clock::now();
    layer->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A port number beyond 16 bits (once cut to COM7) or 0 (once "/dev/ttyS-1")
// is refused at initialisation with the key's name, and nothing is opened.
TEST_F(SerialLayerTest, APortNumberOutsideOneTo65535IsRefusedNotCut) {
    for (uint32_t port : {65536u + 7u, 0u}) {
        SCOPED_TRACE(port);
        log.Mark();
        config.SetNumber("IO.Serial.Port", port);
        EXPECT_EQ(Create(), E_FAIL);
        EXPECT_THAT(log.MessagesIn("SERIAL"), Contains("Invalid setting: IO.Serial.Port = " + std::to_string(port) +
                                                       " is out of range (1 to 65535)"));
        EXPECT_THAT(log.MessagesIn("SERIAL"), Not(Contains(HasSubstr("Opening COM"))));
        if (layer) layer->Stop();
        layer = nullptr;
    }
}

TEST_F(SerialLayerTest, PortInUseElsewhereIsRefusedWithTheReason) {
    auto other = platform::CreateSerialDevice();
    ASSERT_TRUE(other->Open(pty.Link()));
    ASSERT_EQ(Create(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return !OpenErrors().empty(); }));
    EXPECT_THAT(OpenErrors()[0], HasSubstr("(windows error 5): Device or resource busy"));
    EXPECT_THAT(OpenErrors()[0], HasSubstr(pty.Link()));
}

TEST_F(SerialLayerTest, ExchangeThenTheDeviceGoesAwayAndComesBack) {
    host->SetReader([this](ByteBuffer& reply, ByteBuffer&) { return ReadLine(layer.Get(), reply); });
    ASSERT_EQ(Create(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Status() == LayerStatus_Connected; }));

    auto exchange = [&](HRESULT* hr) {
        ByteBuffer frame;
        frame.Append(reinterpret_cast<const uint8_t*>("@ask\r"), 5);
        ByteBuffer reply;
        std::thread far([&] {
            if (pty.Receive(5).size() == 5) pty.Send("@ok\r");
        });
        *hr = layer->SendReceive(&frame, &reply, nullptr);
        far.join();
        return std::string(reinterpret_cast<const char*>(reply.Data()), reply.Length());
    };
    HRESULT hr = E_FAIL;
    EXPECT_EQ(exchange(&hr), "@ok\r");
    EXPECT_EQ(hr, S_OK);

    // Unplugged: the loop notices the hang-up and closes the port; requests are refused.
    pty.Close();
    ASSERT_TRUE(WaitFor([&] { return Status() == LayerStatus_Disconnected; }));
    ByteBuffer frame;
    frame.Append(reinterpret_cast<const uint8_t*>("@x\r"), 3);
    EXPECT_TRUE(FAILED(layer->SendReceive(&frame, nullptr, nullptr)));

    // Plugged in again behind the same name: the periodic retry opens it.
    pty.Make();
    ASSERT_TRUE(WaitFor([&] { return Status() == LayerStatus_Connected; }, std::chrono::milliseconds(15000)));
    EXPECT_EQ(exchange(&hr), "@ok\r");
    EXPECT_EQ(hr, S_OK);
    EXPECT_THAT(log.MessagesIn("LUMOX"), Contains("CONNECTION LOST!"));
}


// IO.TimeoutMs bounds the whole reply: a device that sends each byte just within
// the serial byte time-out cannot stretch a request past it.
TEST_F(SerialLayerTest, ATricklingReplyEndsWithinTheRequestTimeout) {
    std::atomic<int> taken{0};
    std::atomic<int> waitsAtTake{0};  // the reader's waits when it took its last byte
    std::atomic<bool> ended{false};
    host->SetReader([&](ByteBuffer& reply, ByteBuffer&) {
        clock.Watch();
        for (;;) {
            uint8_t b = 0;
            HRESULT hr = layer->ReadByte(&b);
            if (FAILED(hr)) return hr;
            reply.Append(&b, 1);
            waitsAtTake.store(clock.Waits());
            taken.fetch_add(1);
            if (b == '\r') return S_OK;
        }
    });
    testTime.emplace(clock);
    ASSERT_EQ(Create(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Status() == LayerStatus_Connected; }));
    // From here the clock moves only when the device below moves it.
    clock.SetAutoAdvance(false);
    const std::string reply = "@slow\r";
    std::thread far([&] {
        if (pty.Receive(5).size() != 5) return;
        for (size_t i = 0; i < reply.size(); ++i) {
            // Each byte 150 ms after the one before (the byte time-out is 200 ms), sent
            // once the layer took the one before and sleeps waiting for the next.
            if (i > 0) {
                WaitFor([&] {
                    return ended.load() ||
                           (taken.load() >= static_cast<int>(i) && clock.Waits() > waitsAtTake.load());
                });
                if (ended.load()) return;
                clock.Advance(150);
            }
            pty.Send(reply.substr(i, 1));
        }
    });
    ByteBuffer frame;
    frame.Append(reinterpret_cast<const uint8_t*>("@ask\r"), 5);
    ByteBuffer got;
    const HRESULT hr = layer->SendReceive(&frame, &got, nullptr);
    ended = true;
    far.join();
    clock.SetAutoAdvance(true);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_LT(taken.load(), static_cast<int>(reply.size()));
}

}  // namespace

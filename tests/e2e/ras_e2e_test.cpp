// The driver module through a RAS device: finsim's simulated dial-out device
// on loopback answers the AT command, then carries Host Link frames. Reads and
// writes after dialling, a device that reports NO CARRIER mid-session (the
// driver redials and reads go on) and one that never answers the command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/tag_table.h"
#include "sim/frontends.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using e2e::Session;
using e2e::Transport;
using testing_support::Event;

namespace {

class RasE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(module.Loaded()) << module.Error(); }

    void StartDevice(finsim::RasOptions ras = {}) {
        finsim::ServerOptions options;
        options.tcp = {"127.0.0.1", 0};
        options.ras = true;
        options.rasOptions = ras;
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_simLock);
            m_simLines.push_back(line);
        };
        std::string error;
        ASSERT_TRUE(server.Start(options, &error)) << error;
    }
    std::unique_ptr<Session> Dial(uint32_t commandTimeoutSec) {
        auto session = std::make_unique<Session>(module, temp, Transport::Tcp, server.TcpPort(), [&](CConfigData& c) {
            c.SetString("IO.Type", "RAS");
            c.SetString("IO.RAS.ATCommand", "ATDT5550123");
            c.SetNumber("IO.RAS.CommandTimeoutSec", commandTimeoutSec);
        });
        EXPECT_TRUE(session->Started());
        return session;
    }
    // How often the device connected a call for our command.
    size_t Dials() {
        std::lock_guard<std::mutex> lock(m_simLock);
        return static_cast<size_t>(std::count_if(m_simLines.begin(), m_simLines.end(), [](const std::string& l) {
            return l.find("RAS ATDT5550123 -> CONNECT") != std::string::npos;
        }));
    }
    // The simulator's lines outlive the server that writes them.
    std::mutex m_simLock;
    std::vector<std::string> m_simLines;
    e2e::Module module;
    testing_support::TempLog temp;
    finsim::Server server;
};

TEST_F(RasE2E, DialsThenReadsAndWrites) {
    StartDevice();
    auto session = Dial(10);
    ASSERT_EQ(session->WriteDM(100, 4321), S_OK);
    uint16_t stored = 0;
    ASSERT_TRUE(server.Model().ReadWord(0x82, 100, &stored));
    EXPECT_EQ(stored, 4321);
    uint16_t value = 0;
    ASSERT_EQ(session->ReadDM(100, &value), S_OK);
    EXPECT_EQ(value, 4321);
    EXPECT_EQ(Dials(), 1u);
    std::string log = session->LogText();
    EXPECT_THAT(log, HasSubstr("Sending AT command 'ATDT5550123'..."));
    EXPECT_THAT(log, HasSubstr("Received RAS response: 'CONNECT 9600'"));
    EXPECT_THAT(log, HasSubstr("RAS connected!"));
    EXPECT_THAT(session->TakeEvents(),
                Contains(Event{EventType_Information, EventSource_RAS, 3, "RAS response: 'CONNECT 9600'"}));
}

TEST_F(RasE2E, NoCarrierMidSessionRedialsAndReadsGoOn) {
    finsim::RasOptions ras;
    ras.noCarrierAfter = 3;
    StartDevice(ras);
    server.Model().WriteWord(0x82, 100, 777);
    auto session = Dial(10);
    // Enough reads to pass two hang-ups; a read that meets one is retried.
    for (int i = 0; i < 8; ++i) {
        uint16_t value = 0;
        ASSERT_EQ(session->ReadDMWithin(10000, 100, &value), S_OK) << "read " << i;
        EXPECT_EQ(value, 777);
    }
    std::vector<Event> seen;
    EXPECT_TRUE(session->WaitForEvent(
        Event{EventType_Error, EventSource_RAS, 4, "RAS connection error:  NO CARRIER"}, &seen));
    EXPECT_GE(Dials(), 3u);
    EXPECT_THAT(session->LogText(), HasSubstr("ERROR: NO CARRIER"));
}

TEST_F(RasE2E, SilentDeviceTimesOutWaitingForConnect) {
    finsim::RasOptions ras;
    ras.silent = true;
    StartDevice(ras);
    auto session = Dial(1);
    std::vector<Event> seen;
    EXPECT_TRUE(
        session->WaitForEvent(Event{EventType_Error, EventSource_RAS, 1, "Timeout waiting for CONNECT"}, &seen));
    uint16_t value = 0;
    EXPECT_TRUE(FAILED(session->ReadDM(100, &value)));
    EXPECT_EQ(Dials(), 0u);
    EXPECT_THAT(session->LogText(), HasSubstr("ERROR: Timeout waiting for 'CONNECT'"));
}

// A device that sends without a pause: the first read ends within its
// time-out (it fails, nothing was dialled) and StopComm returns while the
// device still sends.
TEST_F(RasE2E, DeviceThatNeverPausesHoldsNeitherTheFirstReadNorStopComm) {
    auto device = std::make_unique<testing_support::StreamingPeer>();
    auto session = std::make_unique<Session>(module, temp, Transport::Tcp, device->port, [&](CConfigData& c) {
        c.SetString("IO.Type", "RAS");
        c.SetString("IO.RAS.ATCommand", "ATDT5550123");
        c.SetNumber("IO.RAS.CommandTimeoutSec", 600);
    });
    ASSERT_TRUE(session->Started());
    std::future<HRESULT> read = std::async(std::launch::async, [&] {
        uint16_t value = 0;
        return session->ReadDM(100, &value);
    });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(read.get(), E_FAIL);
    std::future<void> stopped = std::async(std::launch::async, [&] { session.reset(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    device.reset();  // a driver that did not stop ends with the stream
}

}  // namespace

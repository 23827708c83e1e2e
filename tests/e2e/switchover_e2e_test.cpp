// The Ethernet layer's main and backup addresses against two simulators on
// loopback: falling back to the backup at connect time, switching back over
// when the backup goes away, and a manual switch that forces a reconnection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "physical/ethernet_layer.h"
#include "runtime/byte_buffer.h"
#include "sim/frontends.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_layer.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::RecordingHost;
using testing_support::WaitFor;

namespace {

class SwitchOverConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        mainPort = mainDown.port;
        finsim::ServerOptions options;
        options.tcp = {"127.0.0.1", 0};
        std::string error;
        ASSERT_TRUE(backup.Start(options, &error)) << error;
        config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
        config.SetNumber("IO.Ethernet.MainPort", mainPort);
        config.SetBool("IO.Ethernet.BackupEnable", 1);
        config.SetString("IO.Ethernet.BackupIP", "127.0.0.1");
        config.SetNumber("IO.Ethernet.BackupPort", backup.TcpPort());
        config.SetNumber("IO.TimeoutMs", 300);
        config.SetBool("IO.RecoverEnable", 1);
        config.SetNumber("IO.RecoverPeriodSec", 1);
        // Replies are Host Link frames: read up to the closing CR.
        host->SetReader([this](ByteBuffer& reply, ByteBuffer&) { return testing_support::ReadLine(layer.Get(), reply); });
        layer = RefPtr<CPhysicalLayer_Ethernet>::Adopt(new CPhysicalLayer_Ethernet(host.Get(), config, log.Globals()));
    }
    void TearDown() override {
        if (layer) layer->Stop();
        layer = nullptr;
    }
    HRESULT Exchange() {
        ByteBuffer request;
        const char text[] = "@00FA0000000000000000101820064000001*\r";
        request.Append(text, sizeof(text) - 1);
        ByteBuffer reply;
        return layer->SendReceive(&request, &reply, nullptr);
    }
    int32_t Selected() {
        IORequest r{};
        r.count = 1;
        r.blockSize = 1;
        HValueRef v = HValueRef::Create();
        EXPECT_EQ(layer->ReadTag(4, 0, &r, v.Get()), S_OK);
        int32_t n = -1;
        hvGetI32(v.Get(), &n);
        return n;
    }
    // Layer lines (SOCKET and LUMOX) after the given line, in order.
    std::vector<std::string> LinesAfter(const std::string& marker) const {
        std::vector<std::string> out;
        bool seen = false;
        for (const auto& e : log.Entries()) {
            if (e.category != "SOCKET" && e.category != "LUMOX") continue;
            if (seen) out.push_back(e.message);
            if (e.message == marker) seen = true;
        }
        return out;
    }

    testing_support::TempLog log;
    CConfigData config{log.Globals()};
    RefPtr<RecordingHost> host = RecordingHost::Create(log.Globals());
    RefPtr<CPhysicalLayer_Ethernet> layer;
    finsim::Server primary;
    finsim::Server backup;
    testing_support::RefusingPort mainDown;  // refuses until the primary takes the port
    uint16_t mainPort = 0;
};

TEST_F(SwitchOverConcurrency, MainDownBackupUpThenBackBothWays) {
    const std::string main = std::to_string(mainPort);
    const std::string other = std::to_string(backup.TcpPort());
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(WaitFor([&] { return layer->IsConnected(); }, std::chrono::seconds(5)));

    // One Connect: main refused, event, fallback, backup active.
    std::vector<testing_support::RecordedEvent> events = host->Events();
    auto refused = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.source == -4; });
    ASSERT_NE(refused, events.end());
    EXPECT_EQ(refused->type, 2);
    EXPECT_EQ(refused->number, 0);
    EXPECT_EQ(refused->text, "Error connecting to 127.0.0.1 on port " + main +
                                 ": socket error WSAECONNREFUSED(10061) calling connect()");
    std::vector<std::string> lines = log.MessagesIn("SOCKET");
    EXPECT_THAT(lines, Contains("trying connection with alternate IP"));
    EXPECT_THAT(lines, Contains("Main IP switched to 127.0.0.1 (port " + other + ")"));
    EXPECT_EQ(Selected(), 1);
    EXPECT_EQ(Exchange(), S_OK);

    // The backup goes away while the main comes up: the loss switches over and
    // reconnects at once, to the main address.
    finsim::ServerOptions options;
    options.tcp = {"127.0.0.1", mainPort};
    std::string error;
    mainDown.Release();
    ASSERT_TRUE(primary.Start(options, &error)) << error;
    backup.Stop();
    EXPECT_TRUE(FAILED(Exchange()));  // the closed connection shows on this read
    ASSERT_TRUE(WaitFor([&] { return primary.Connections() == 1 && layer->IsConnected(); }, std::chrono::seconds(5)));
    EXPECT_EQ(Selected(), 0);
    std::vector<std::string> after = LinesAfter("Automatic switchover to main IP ('127.0.0.1')!");
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], "RECONNECTING...");  // not postponed to the retry period
    EXPECT_EQ(Exchange(), S_OK);

    // A manual switch to the (absent) backup drops the connection without a
    // switch-over; the next attempt tries the backup first and falls back to main.
    IORequest r{};
    r.count = 1;
    r.blockSize = 1;
    HValueRef v = HValueRef::Create();
    hvSetI32(v.Get(), 1);
    ASSERT_EQ(layer->WriteTag(4, 1, &r, v.Get()), S_OK);
    ASSERT_TRUE(WaitFor([&] { return primary.Connections() == 2 && layer->IsConnected(); }, std::chrono::seconds(5)));
    after = LinesAfter("Manual select backup IP ('127.0.0.1') as active!");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], "Forcing reconnection to apply new active IP");
    EXPECT_THAT(after, Not(Contains(HasSubstr("Automatic switchover"))));
    EXPECT_THAT(after, Contains("connecting socket to '127.0.0.1' on port " + other + "..."));
    EXPECT_THAT(after, Contains("Main IP switched to 127.0.0.1 (port " + main + ")"));
    EXPECT_EQ(Selected(), 0);
    EXPECT_EQ(Exchange(), S_OK);
}

}  // namespace

// The Host Link/TCP front end behind a simulated RAS device, on loopback:
// the AT command line before the call, frames served only once connected,
// the line dropped after the given replies, and a device that never answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/frontends.h"
#include "sim/ras_device.h"
#include "tests/sim/host_link_frames.h"
#include "tests/support/loopback.h"

using testing_support::ReadDm100Frame;

namespace {

// A caller of the device: text sent, text received up to an expected end.
class Client : public testing_support::LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;
    void Send(const std::string& text) { LoopbackClient::Send(text.data(), text.size()); }
    // What came until the received text ends with `end` or the peer closed (5 s at most).
    std::string ReceiveUntil(const std::string& end) {
        while (!Ends(end) && ReceiveSome(&m_got, 5000)) {
        }
        std::string out;
        out.swap(m_got);
        return out;
    }
    // Whatever comes within ms (for "nothing comes" checks).
    std::string ReceiveFor(int ms) {
        std::string out;
        while (ReceiveSome(&out, ms)) {
        }
        return out;
    }

private:
    bool Ends(const std::string& end) const {
        return !end.empty() && m_got.size() >= end.size() && m_got.compare(m_got.size() - end.size(), end.size(), end) == 0;
    }
    std::string m_got;
};

class RasFrontEnd : public ::testing::Test {
protected:
    void Start(const finsim::RasOptions& ras) {
        finsim::ServerOptions options;
        options.tcp = {"127.0.0.1", 0};
        options.ras = true;
        options.rasOptions = ras;
        std::string error;
        ASSERT_TRUE(server.Start(options, &error)) << error;
        ASSERT_TRUE(server.Model().WriteWord(0x82, 100, 0x1234));
    }
    finsim::Server server;
};

TEST_F(RasFrontEnd, AtCommandConnectsAndOnlyThenFramesAreServed) {
    Start({});
    Client c(server.TcpPort());
    ASSERT_TRUE(c.connected);
    c.Send("HELLO\r\n");
    EXPECT_EQ(c.ReceiveUntil("\r\n"), "ERROR\r\n");
    c.Send(ReadDm100Frame() + "\n");
    EXPECT_EQ(c.ReceiveUntil("\r\n"), "ERROR\r\n") << "a frame on the command line is not served";
    EXPECT_EQ(server.Requests(), 0u);
    c.Send("\r\n");  // an empty line is not answered
    // The AT command and the first frame in one piece: the frame is data.
    c.Send("atdt5551234\r\n" + ReadDm100Frame());
    std::string got = c.ReceiveUntil("*\r");
    ASSERT_EQ(got.rfind("OK\r\nCONNECT 9600\r\n@00FA00", 0), 0u) << got;
    EXPECT_NE(got.find("1234"), std::string::npos) << got;
    c.Send(ReadDm100Frame());
    EXPECT_NE(c.ReceiveUntil("*\r").find("1234"), std::string::npos);
    EXPECT_EQ(server.Requests(), 2u);
}

TEST_F(RasFrontEnd, SimulationHeaderBeforeTheCommandIsSkipped) {
    Start({});
    Client c(server.TcpPort());
    std::string announcement = std::string("SYMXX:") + std::string("\x03\x00\x00\x00", 4) + "a\nb";
    c.Send(announcement + "ATD1\n");
    EXPECT_EQ(c.ReceiveUntil("CONNECT 9600\r\n"), "OK\r\nCONNECT 9600\r\n");
}

TEST_F(RasFrontEnd, LineDropsAfterTheGivenReplies) {
    finsim::RasOptions ras;
    ras.noCarrierAfter = 2;
    ras.connectRate = 19200;
    Start(ras);
    Client c(server.TcpPort());
    c.Send("ATD1\r\n");
    EXPECT_EQ(c.ReceiveUntil("CONNECT 19200\r\n"), "OK\r\nCONNECT 19200\r\n");
    c.Send(ReadDm100Frame());
    EXPECT_EQ(c.ReceiveUntil("*\r").rfind("@00FA", 0), 0u);
    c.Send(ReadDm100Frame());
    std::string got = c.ReceiveUntil("NO CARRIER\r\n");
    EXPECT_EQ(got.substr(got.find("*\r") + 2), "NO CARRIER\r\n");
    EXPECT_EQ(c.ReceiveUntil(""), "");
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(server.Requests(), 2u);
}

TEST_F(RasFrontEnd, SilentDeviceNeverAnswersTheCommand) {
    finsim::RasOptions ras;
    ras.silent = true;
    Start(ras);
    Client c(server.TcpPort());
    c.Send("ATDT5551234\r\n");
    c.Send(ReadDm100Frame());
    EXPECT_EQ(c.ReceiveFor(200), "");
    EXPECT_FALSE(c.closed);
    EXPECT_EQ(server.Requests(), 0u);
}

TEST(RasDevice, CommandLines) {
    const struct {
        const char* input;
        const char* answer;
        bool connected;
    } cases[] = {
        {"AT\n", "OK\r\nCONNECT 9600\r\n", true},
        {"At&F\r\n", "OK\r\nCONNECT 9600\r\n", true},
        {"xAT\n", "ERROR\r\n", false},
        {"A\n", "ERROR\r\n", false},
        {"\r\n\n", "", false},
        {"ATD1", "", false},  // no line end yet
        {"ERR\nATD1\n", "ERROR\r\nOK\r\nCONNECT 9600\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        finsim::RasDevice device({});
        std::string input = c.input;
        std::vector<uint8_t> out;
        EXPECT_EQ(device.Command(reinterpret_cast<const uint8_t*>(input.data()), input.size(), &out), input.size());
        EXPECT_EQ(std::string(out.begin(), out.end()), c.answer);
        EXPECT_EQ(device.Connected(), c.connected);
    }

    // A line longer than the device takes is refused at its end.
    finsim::RasDevice device({});
    std::string input = "AT" + std::string(finsim::RasDevice::kMaxCommandLine, 'D') + "\n";
    std::vector<uint8_t> out;
    device.Command(reinterpret_cast<const uint8_t*>(input.data()), input.size(), &out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ERROR\r\n");
    EXPECT_FALSE(device.Connected());
}

}  // namespace

namespace {

// A caller that queued requests and hung up is not answered further: the
// device goes on to the next caller instead of waiting out the reply delay of
// every request left behind (which held a redial for as long).
TEST_F(RasFrontEnd, RequestsOfACallerThatHungUpAreNotServed) {
    Start({});
    finsim::ServerOptions faults;
    faults.delayMs = 30;
    server.SetFaults(faults);
    {
        Client first(server.TcpPort());
        ASSERT_TRUE(first.connected);
        first.Send("ATDT1\r\n");
        ASSERT_EQ(first.ReceiveUntil("CONNECT 9600\r\n"), "OK\r\nCONNECT 9600\r\n");
        std::string frames;
        for (int i = 0; i < 20; ++i) frames += ReadDm100Frame();
        first.Send(frames);
        ASSERT_NE(first.ReceiveUntil("*\r").find("1234"), std::string::npos);
    }  // hangs up while the device works through the rest
    Client second(server.TcpPort());
    ASSERT_TRUE(second.connected);
    second.Send("ATDT2\r\n");
    EXPECT_EQ(second.ReceiveUntil("CONNECT 9600\r\n"), "OK\r\nCONNECT 9600\r\n");
    EXPECT_LE(server.Requests(), 3u);  // the one answered, and at most two sent into the closed line
}

}  // namespace

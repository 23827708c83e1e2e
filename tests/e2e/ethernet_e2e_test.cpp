// The driver module against finsim on loopback, over FINS/UDP, over Host
// Link on TCP and over FINS/TCP: reads and writes, a PLC that is silent, late, stale, noisy,
// corrupt, that cuts replies or disappears and comes back, and listening mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "sim/frontends.h"
#include "tests/e2e/e2e_support.h"

using ::testing::HasSubstr;
using e2e::Session;
using e2e::Transport;

namespace {

class EthernetE2E : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override { ASSERT_TRUE(module.Loaded()) << module.Error(); }

    // Starts the simulator on an ephemeral port of the transport under test.
    void StartSimulator(finsim::ServerOptions options = {}) {
        if (GetParam() == Transport::Udp)
            options.udp = {"127.0.0.1", port};
        else if (GetParam() == Transport::Tcp)
            options.tcp = {"127.0.0.1", port};
        else
            options.finsTcp = {"127.0.0.1", port};
        std::string error;
        ASSERT_TRUE(server.Start(options, &error)) << error;
        port = GetParam() == Transport::Udp   ? server.UdpPort()
               : GetParam() == Transport::Tcp ? server.TcpPort()
                                              : server.FinsTcpPort();
    }
    std::unique_ptr<Session> Connect() {
        auto session = std::make_unique<Session>(module, temp, GetParam(), port);
        EXPECT_TRUE(session->Started());
        return session;
    }

    e2e::Module module;
    testing_support::TempLog temp;
    finsim::Server server;
    uint16_t port = 0;
};

TEST_P(EthernetE2E, WrittenValueIsReadBack) {
    StartSimulator();
    auto session = Connect();
    ASSERT_EQ(session->WriteDM(100, 1234), S_OK);
    uint16_t stored = 0;
    ASSERT_TRUE(server.Model().ReadWord(0x82, 100, &stored));
    EXPECT_EQ(stored, 1234);
    server.Model().WriteWord(0x82, 101, 0xBEEF);
    uint16_t value = 0;
    ASSERT_EQ(session->ReadDM(100, &value), S_OK);
    EXPECT_EQ(value, 1234);
    ASSERT_EQ(session->ReadDM(101, &value), S_OK);
    EXPECT_EQ(value, 0xBEEF);
}

TEST_P(EthernetE2E, EveryOtherReplyDroppedFailsOnlyThoseRequests) {
    finsim::ServerOptions options;
    options.dropEvery = 2;
    StartSimulator(options);
    server.Model().WriteWord(0x82, 7, 77);
    auto session = Connect();
    for (int i = 1; i <= 4; ++i) {
        uint16_t value = 0;
        HRESULT hr = session->ReadDM(7, &value);
        if (GetParam() != Transport::Udp && i % 2 == 1 && FAILED(hr)) hr = session->ReadDMWithin(3000, 7, &value);
        if (i % 2 == 1) {
            ASSERT_EQ(hr, S_OK) << "request " << i;
            EXPECT_EQ(value, 77);
        } else {
            EXPECT_TRUE(FAILED(hr)) << "request " << i;
        }
    }
}

TEST_P(EthernetE2E, LateReplyFailsThatRequestAndDoesNotAnswerTheNext) {
    finsim::ServerOptions late;
    late.delayMs = 600;  // twice the driver's time-out
    StartSimulator(late);
    server.Model().WriteWord(0x82, 1, 11);
    server.Model().WriteWord(0x82, 2, 22);
    auto session = Connect();
    uint16_t value = 0;
    EXPECT_TRUE(FAILED(session->ReadDM(1, &value)));
    server.SetFaults(finsim::ServerOptions{});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the late reply is on its way
    ASSERT_EQ(session->ReadDMWithin(3000, 2, &value), S_OK);
    EXPECT_EQ(value, 22);  // not the late answer for DM 1
    EXPECT_THAT(session->LogText(), HasSubstr("bytes received outside a request"));
}

TEST_P(EthernetE2E, NoiseBeforeRepliesStillEndsEveryRequest) {
    finsim::ServerOptions options;
    options.noise = true;
    StartSimulator(options);
    server.Model().WriteWord(0x82, 5, 55);
    auto session = Connect();
    int succeeded = 0;
    for (int i = 0; i < 3; ++i) {
        uint16_t value = 0;
        HRESULT hr = session->ReadDM(5, &value);
        if (SUCCEEDED(hr)) {
            ++succeeded;
            EXPECT_EQ(value, 55);
        }
    }
    if (GetParam() == Transport::Tcp) {
        EXPECT_EQ(succeeded, 3);  // Host Link skips bytes before "@"
    }
    server.SetFaults(finsim::ServerOptions{});
    uint16_t value = 0;
    EXPECT_EQ(session->ReadDMWithin(3000, 5, &value), S_OK);
}

TEST_P(EthernetE2E, PlcThatDisappearsAndComesBack) {
    StartSimulator();
    server.Model().WriteWord(0x82, 9, 99);
    auto session = Connect();
    uint16_t value = 0;
    ASSERT_EQ(session->ReadDM(9, &value), S_OK);
    server.Stop();
    EXPECT_TRUE(FAILED(session->ReadDM(9, &value)));
    EXPECT_TRUE(FAILED(session->ReadDM(9, &value)));
    StartSimulator();  // same port, memory kept
    ASSERT_EQ(session->ReadDMWithin(5000, 9, &value), S_OK);
    EXPECT_EQ(value, 99);
}

TEST_P(EthernetE2E, SimulationSwitchRoutesToTheSimulatorWhichSkipsTheHeaders) {
#if defined(_WIN32)
    GTEST_SKIP() << "the switch is in the registry there: tests/wine/ethernet_wine_test.sh sets it";
#endif
    StartSimulator();
    server.Model().WriteWord(0x82, 12, 1212);
    const std::string machine = temp.Directory() + "/lumox.conf";
    std::ofstream(machine) << "[Software\\Brennic Software\\Lumox]\nEnableTCPSimulation=1\nSimulatorPort=" << port
                           << "\nSimulatorIP=127.0.0.1\n";
    platform::SetEnvironmentValue("LUMOX_MACHINE_CONFIG", machine);
    {
        // The configured address is nowhere; the switch sends everything to the simulator.
        Session session(module, temp, GetParam(), 1, [](CConfigData& c) { c.SetString("IO.Ethernet.MainIP", "192.0.2.1"); });
        ASSERT_TRUE(session.Started());
        uint16_t value = 0;
        EXPECT_EQ(session.ReadDM(12, &value), S_OK);
        EXPECT_EQ(value, 1212);
        EXPECT_EQ(session.WriteDM(13, 1313), S_OK);
        EXPECT_THAT(session.LogText(), HasSubstr("Simulation ENABLED (192.0.2.1:1 routed to 127.0.0.1:" +
                                                 std::to_string(port) + ")"));
    }
    platform::UnsetEnvironmentValue("LUMOX_MACHINE_CONFIG");
    uint16_t stored = 0;
    ASSERT_TRUE(server.Model().ReadWord(0x82, 13, &stored));
    EXPECT_EQ(stored, 1313);
    EXPECT_EQ(server.Requests(), 2u);  // headers and the announcement are not requests
}

TEST_P(EthernetE2E, StaleSidRepliesAreSkipped) {
    StartSimulator();
    server.Model().WriteWord(0x82, 3, 33);
    auto session = Connect();
    uint16_t first = 0;
    ASSERT_EQ(session->ReadDM(3, &first), S_OK);  // SID 0 has no older SID before it
    finsim::ServerOptions stale;
    stale.staleSid = true;
    server.SetFaults(stale);
    for (int i = 0; i < 3; ++i) {
        uint16_t value = 0;
        ASSERT_EQ(session->ReadDM(3, &value), S_OK) << "request " << i;
        EXPECT_EQ(value, 33);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, EthernetE2E,
                         ::testing::Values(Transport::Udp, Transport::Tcp, Transport::FinsTcp),
                         [](const auto& info) { return std::string(e2e::TestName(info.param)); });

class UdpE2E : public EthernetE2E {};

// finsim's stale reply (SID - 1) before each reply carries the reply's data:
// data bytes 0xC0/0xC1 in it are never read as the start of a response.
TEST_P(UdpE2E, StaleRepliesWhoseDataHoldIcfBytesAreSkippedWhole) {
    StartSimulator();
    auto session = Connect();
    uint16_t value = 0;
    ASSERT_EQ(session->ReadDM(0, &value), S_OK);  // SID 0 has no older SID before it
    finsim::ServerOptions stale;
    stale.staleSid = true;
    server.SetFaults(stale);
    for (uint16_t word : {0xC000, 0xC100, 0x00C0, 0x01C1, 0xC0C1}) {
        SCOPED_TRACE(word);
        server.Model().WriteWord(0x82, 20, word);
        ASSERT_EQ(session->ReadDM(20, &value), S_OK);
        EXPECT_EQ(value, word);
    }
}

// Worse than a failed read: a stale reply whose data spell the header that
// answers the next command, followed by two more bytes, must not be taken
// for that answer (it would return those bytes as a good value).
TEST_P(UdpE2E, AStaleReplyWhoseDataFormAnAnswerHeaderIsNotTakenForIt) {
    std::mutex lock;
    std::string commands;  // finsim's request lines: "#n <the command's first 14 bytes in hex> -> ..."
    finsim::ServerOptions options;
    options.log = [&](const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        commands = line;
    };
    StartSimulator(options);
    auto session = Connect();
    uint16_t value = 0;
    ASSERT_EQ(session->ReadDM(0, &value), S_OK);
    std::string command;
    {
        std::lock_guard<std::mutex> guard(lock);
        const size_t at = commands.find(" #");
        ASSERT_NE(at, std::string::npos) << commands;
        command = commands.substr(commands.find(' ', at + 2) + 1, 28);
    }
    auto byte = [&](size_t i) { return static_cast<uint8_t>(std::stoul(command.substr(2 * i, 2), nullptr, 16)); };
    // The answer to the next command: addresses swapped, the next SID, a read, end code 0.
    const uint8_t header[14] = {0xC0, 0x00, 0x02, byte(6), byte(7), byte(8), byte(3), byte(4), byte(5),
                                static_cast<uint8_t>(byte(9) + 1), 0x01, 0x01, 0x00, 0x00};
    std::vector<uint16_t> stored;
    for (size_t i = 0; i < 14; i += 2) stored.push_back(static_cast<uint16_t>(header[i] << 8 | header[i + 1]));
    stored.push_back(0xDEAD);
    for (size_t i = 0; i < stored.size(); ++i) server.Model().WriteWord(0x82, static_cast<uint16_t>(30 + i), stored[i]);

    finsim::ServerOptions stale = options;
    stale.staleSid = true;
    server.SetFaults(stale);
    std::vector<uint16_t> words;
    ASSERT_EQ(session->ReadDMWords(30, static_cast<uint16_t>(stored.size()), &words), S_OK);
    EXPECT_EQ(words, stored);
}

TEST_P(UdpE2E, SimulatorAnswersOnlyItsOwnNode) {
    finsim::ServerOptions options;
    options.node = 1;
    StartSimulator(options);
    server.Model().WriteWord(0x82, 10, 1010);
    for (const char* destination : {"0.1.0", "0.2.0"}) {
        SCOPED_TRACE(destination);
        Session session(module, temp, Transport::Udp, port,
                        [&](CConfigData& c) { c.SetString("Fins.AddressList.0", destination); });
        ASSERT_TRUE(session.Started());
        uint16_t value = 0;
        HRESULT hr = session.ReadDM(10, &value);
        if (std::string(destination) == "0.1.0") {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(value, 1010);
        } else {
            EXPECT_TRUE(FAILED(hr));
        }
    }
}

TEST_P(UdpE2E, SilentPlcFailsWithinTheTimeout) {
    // A bound port that never answers.
    finsim::ServerOptions options;
    options.dropEvery = 1;
    StartSimulator(options);
    auto session = Connect();
    uint16_t value = 0;
    EXPECT_TRUE(FAILED(session->ReadDM(1, &value)));
    EXPECT_THAT(session->LogText(), HasSubstr(" TIMEOUT"));
}

INSTANTIATE_TEST_SUITE_P(Udp, UdpE2E, ::testing::Values(Transport::Udp),
                         [](const auto&) { return std::string("UDP"); });

class TcpE2E : public EthernetE2E {};

TEST_P(TcpE2E, BadFcsFailsThatRequestOnly) {
    finsim::ServerOptions options;
    options.badFcsEvery = 2;
    StartSimulator(options);
    server.Model().WriteWord(0x82, 4, 44);
    auto session = Connect();
    uint16_t value = 0;
    EXPECT_EQ(session->ReadDM(4, &value), S_OK);
    EXPECT_TRUE(FAILED(session->ReadDM(4, &value)));
    EXPECT_EQ(session->ReadDM(4, &value), S_OK);
    EXPECT_EQ(value, 44);
}

TEST_P(TcpE2E, ReplyCutWithTheConnectionIsRecovered) {
    finsim::ServerOptions options;
    options.closeMidReplyEvery = 2;
    StartSimulator(options);
    server.Model().WriteWord(0x82, 6, 66);
    auto session = Connect();
    uint16_t value = 0;
    EXPECT_EQ(session->ReadDM(6, &value), S_OK);
    EXPECT_TRUE(FAILED(session->ReadDM(6, &value)));
    ASSERT_EQ(session->ReadDMWithin(5000, 6, &value), S_OK);
    EXPECT_EQ(value, 66);
    EXPECT_GE(server.Connections(), 2u);
    std::string log = session->LogText();
    EXPECT_THAT(log, HasSubstr("socket gracefully closed by the remote partner"));
    EXPECT_THAT(log, HasSubstr("CONNECTION LOST!"));
}

TEST_P(TcpE2E, ListeningDriverServesASimulatorThatConnectsToIt) {
    uint16_t listenPort = e2e::FreePort(false);
    finsim::ServerOptions options;
    options.connectTcp = {"127.0.0.1", listenPort};
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    server.Model().WriteWord(0x82, 8, 88);
    Session session(module, temp, Transport::Tcp, 1, [&](CConfigData& c) {
        c.SetBool("IO.Ethernet.AcceptConnection", 1);
        c.SetNumber("IO.Ethernet.ListenPort", listenPort);
        c.SetString("IO.Ethernet.ListenIP", "127.0.0.1");
    });
    ASSERT_TRUE(session.Started());
    uint16_t value = 0;
    ASSERT_EQ(session.ReadDMWithin(5000, 8, &value), S_OK);
    EXPECT_EQ(value, 88);
    EXPECT_THAT(session.LogText(), HasSubstr("accepted socket connection from 127.0.0.1:"));
    EXPECT_THAT(session.LogText(), HasSubstr("CONNECTED AUTOMATICALLY!"));
}

INSTANTIATE_TEST_SUITE_P(Tcp, TcpE2E, ::testing::Values(Transport::Tcp),
                         [](const auto&) { return std::string("TCP"); });

class FinsTcpE2E : public EthernetE2E {
protected:
    std::unique_ptr<Session> ConnectAsNode(uint32_t node) {
        auto session = std::make_unique<Session>(module, temp, Transport::FinsTcp, port,
                                                 [&](CConfigData& c) { c.SetNumber("Fins.LocalNodeAddress", node); });
        EXPECT_TRUE(session->Started());
        return session;
    }
};

// Two drivers at once: each is given its own node and reads its own answers.
TEST_P(FinsTcpE2E, ClientsAtOnceAreGivenTheirOwnNodes) {
    StartSimulator();
    server.Model().WriteWord(0x82, 20, 2020);
    testing_support::TempLog otherLog;
    auto first = Connect();
    Session second(module, otherLog, Transport::FinsTcp, port);
    ASSERT_TRUE(second.Started());
    for (int i = 0; i < 3; ++i) {
        uint16_t a = 0, b = 0;
        ASSERT_EQ(first->ReadDM(20, &a), S_OK);
        ASSERT_EQ(second.ReadDM(20, &b), S_OK);
        EXPECT_EQ(a, 2020);
        EXPECT_EQ(b, 2020);
    }
    EXPECT_THAT(first->LogText(), HasSubstr("FINS/TCP node addresses: client 2, server 1."));
    EXPECT_THAT(second.LogText(), HasSubstr("FINS/TCP node addresses: client 3, server 1."));
    // The assigned node is the source of every frame: "... 00 00 02 00 00 01 01 82" after the header.
    EXPECT_THAT(first->LogText(), HasSubstr("80 00 02 00 01 00 00 02 00"));
}

// A node asked for explicitly that another client holds is refused with its
// code; once that client is gone the same request succeeds.
TEST_P(FinsTcpE2E, NodeInUseIsRefusedUntilItIsFree) {
    StartSimulator();
    server.Model().WriteWord(0x82, 21, 2121);
    auto holder = ConnectAsNode(7);
    uint16_t value = 0;
    ASSERT_EQ(holder->ReadDM(21, &value), S_OK);
    testing_support::TempLog otherLog;
    {
        Session refused(module, otherLog, Transport::FinsTcp, port,
                        [](CConfigData& c) { c.SetNumber("Fins.LocalNodeAddress", 7); });
        ASSERT_TRUE(refused.Started());
        EXPECT_TRUE(FAILED(refused.ReadDM(21, &value)));
        EXPECT_THAT(refused.LogText(),
                    HasSubstr("The FINS/TCP server refused the node address request, error code [00000021h]: "
                              "the specified node is already connected."));
    }
    holder.reset();
    auto again = ConnectAsNode(7);
    ASSERT_EQ(again->ReadDMWithin(5000, 21, &value), S_OK);
    EXPECT_EQ(value, 2121);
    EXPECT_THAT(again->LogText(), HasSubstr("FINS/TCP node addresses: client 7, server 1."));
}

TEST_P(FinsTcpE2E, ReplyCutWithTheConnectionIsRecoveredWithANewHandshake) {
    finsim::ServerOptions options;
    options.closeMidReplyEvery = 2;
    StartSimulator(options);
    server.Model().WriteWord(0x82, 6, 66);
    auto session = Connect();
    uint16_t value = 0;
    EXPECT_EQ(session->ReadDM(6, &value), S_OK);
    EXPECT_TRUE(FAILED(session->ReadDM(6, &value)));
    ASSERT_EQ(session->ReadDMWithin(5000, 6, &value), S_OK);
    EXPECT_EQ(value, 66);
    EXPECT_GE(server.Connections(), 2u);
    std::string log = session->LogText();
    EXPECT_THAT(log, HasSubstr("Incomplete FINS/TCP frame"));
    EXPECT_THAT(log, HasSubstr("CONNECTION LOST!"));
    size_t handshakes = 0;
    for (size_t at = log.find("FINS/TCP node addresses"); at != std::string::npos;
         at = log.find("FINS/TCP node addresses", at + 1))
        ++handshakes;
    EXPECT_GE(handshakes, 2u);
}

INSTANTIATE_TEST_SUITE_P(FinsTcp, FinsTcpE2E, ::testing::Values(Transport::FinsTcp),
                         [](const auto&) { return std::string("FinsTcp"); });

}  // namespace

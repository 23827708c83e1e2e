// Interop: Wireshark's FINS dissector (tshark) reads the driver's FINS/TCP
// frames as meant. The driver talks to the simulator on an ephemeral port;
// the frames it sent (its TX dumps) go into a pcap of TCP segments that
// tshark decodes as FINS on that port. Skipped when tshark is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/frontends.h"
#include "tests/e2e/e2e_support.h"

using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of every "TX:" dump line of the driver's log.
std::vector<Bytes> SentFrames(const std::string& log) {
    std::vector<Bytes> frames;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find("TX: ");
        if (at == std::string::npos) continue;
        std::istringstream hex(line.substr(at + 4));
        Bytes frame;
        std::string pair;
        while (hex >> pair) frame.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
        if (!frame.empty()) frames.push_back(frame);
    }
    return frames;
}

void Put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void Put16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void PutBe(std::string& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A pcap (raw IPv4) of one client-to-server TCP segment per frame.
std::string Pcap(const std::vector<Bytes>& frames, uint16_t serverPort) {
    std::string out;
    Put32(out, 0xA1B2C3D4);
    Put16(out, 2);
    Put16(out, 4);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 65535);
    Put32(out, 101);  // raw IP
    uint32_t seq = 1000;
    uint32_t second = 1;
    for (const Bytes& f : frames) {
        std::string packet;
        PutBe(packet, 0x4500, 2);
        PutBe(packet, 40 + f.size(), 2);
        PutBe(packet, 0, 4);
        PutBe(packet, 0x4006, 2);  // TTL 64, TCP
        PutBe(packet, 0, 2);
        PutBe(packet, 0x7F000001, 4);
        PutBe(packet, 0x7F000001, 4);
        PutBe(packet, 40000, 2);
        PutBe(packet, serverPort, 2);
        PutBe(packet, seq, 4);
        PutBe(packet, 1, 4);
        PutBe(packet, 0x5018, 2);  // header 20 bytes, PSH ACK
        PutBe(packet, 65535, 2);
        PutBe(packet, 0, 4);
        packet.append(reinterpret_cast<const char*>(f.data()), f.size());
        seq += static_cast<uint32_t>(f.size());
        Put32(out, second++);
        Put32(out, 0);
        Put32(out, static_cast<uint32_t>(packet.size()));
        Put32(out, static_cast<uint32_t>(packet.size()));
        out += packet;
    }
    return out;
}

std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
    return text;
}

TEST(TsharkE2E, DissectorDecodesTheDriversFinsTcpFrames) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (Debian package tshark): FINS/TCP interop not checked";
    e2e::Module module;
    ASSERT_TRUE(module.Loaded()) << module.Error();
    testing_support::TempLog temp;
    finsim::Server server;
    finsim::ServerOptions options;
    options.finsTcp = {"127.0.0.1", 0};
    options.node = 9;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    server.Model().WriteWord(0x82, 100, 1234);
    std::vector<Bytes> frames;
    {
        e2e::Session session(module, temp, e2e::Transport::FinsTcp, server.FinsTcpPort());
        ASSERT_TRUE(session.Started());
        uint16_t value = 0;
        ASSERT_EQ(session.ReadDM(100, &value), S_OK);
        frames = SentFrames(session.LogText());
    }
    ASSERT_EQ(frames.size(), 2u);  // the node address request and the read
    const std::string pcap = temp.Directory() + "/fins_tcp.pcap";
    std::ofstream(pcap, std::ios::binary) << Pcap(frames, server.FinsTcpPort());

    const std::string fields = Output("tshark -r '" + pcap + "' -d tcp.port==" + std::to_string(server.FinsTcpPort()) +
                                   ",omron -T fields -E separator=, -e omron.tcp.magic -e omron.tcp.command "
                                   "-e omron.tcp.client_node_address -e omron.da1 -e omron.sa1 -e omron.command "
                                   "-e omron.memory.area.read -e omron.memory.address -e omron.memory.numitems 2>/dev/null");
    std::vector<std::string> rows;
    std::istringstream lines(fields);
    // One row a decoded packet; tshark's own notices are passed over.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0x", 0) == 0) rows.push_back(line);
    ASSERT_EQ(rows.size(), 2u) << fields;
    // Node address request: command 0, client node 0 (the server assigns one).
    EXPECT_THAT(rows[0], HasSubstr("0x46494e53,0x00000000,0,")) << fields;
    // The read: command 2, DA1 the server's node 9, SA1 the node it assigned (1), MEMORY AREA READ of DM 100.
    EXPECT_THAT(rows[1], HasSubstr("0x46494e53,0x00000002,,0x09,0x01,0x0101,0x82,0x0064,1")) << fields;
}

}  // namespace

// The halvorn command against the simulated PLC, over UDP and over Host Link on TCP.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/frontends.h"
#include "tests/host/run_halvorn.h"

namespace hostcli {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

struct Transport {
    const char* name;
    bool udp;
};

class HalvornAgainstPlc : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvorn-plc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        finsim::ServerOptions options;
        (GetParam().udp ? options.udp : options.tcp) = finsim::Endpoint{"127.0.0.1", 0};
        options.node = 1;
        std::string error;
        ASSERT_TRUE(m_server.Start(options, &error)) << error;
        uint16_t port = GetParam().udp ? m_server.UdpPort() : m_server.TcpPort();
        ASSERT_EQ(Run({"config", "init"}).status, 0);
        std::string url = std::string(GetParam().udp ? "udp" : "tcp") + "://127.0.0.1:" + std::to_string(port);
        ProcessResult target = Run({"config", "target", url, "--fins", "0.1.0"});
        ASSERT_EQ(target.status, 0) << target.err;
    }
    void TearDown() override {
        m_server.Stop();
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    ProcessResult Run(std::vector<std::string> rest, const std::string& input = "") const {
        std::vector<std::string> args = {std::string(HALVORN_BIN_DIR) + "/halvorn", "--settings", m_dir + "/s.cfg"};
        args.insert(args.end(), rest.begin(), rest.end());
        return RunProcess(args, input, m_dir);
    }

    std::string m_dir;
    finsim::Server m_server;
};

TEST_P(HalvornAgainstPlc, WhatOneRunWritesTheNextReads) {
    ProcessResult w = Run({"write", "D100", "1234"});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, "OK\n");
    ProcessResult r = Run({"read", "D100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "array(1;HVAL) {1234}\n");
    // The same word through the numeric notation.
    EXPECT_EQ(Run({"read", "0.111.100.0"}).out, "array(1;HVAL) {1234}\n");
}

TEST_P(HalvornAgainstPlc, DataTypesBlocksAndBitsRoundTripInOneSession) {
    const std::string input =
        "start\n"
        "write D200:f32 2.5\n"
        "read D200:f32\n"
        "write D300:str10 'Hi there'\n"
        "read D300:str10\n"
        "write D400:i32 -70000\n"
        "read D400:i32\n"
        "write D402:bcd 1234\n"
        "read 0.111.402.0\n"
        "write D500[4] 1 2 3 4\n"
        "write D500[4].1 20 30\n"
        "read D500[4]\n"
        "read D500[4].2 2\n"
        "write CIO10.03 1\n"
        "read CIO10\n"
        "write D100 -1\n"
        "stop\n";
    ProcessResult r = Run({"exec"}, input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "OK\n"
              "OK\n"
              "array(1;HVAL) {2.5}\n"
              "OK\n"
              "array(1;HVAL) {'Hi there  '}\n"
              "OK\n"
              "array(1;HVAL) {-70000}\n"
              "OK\n"
              "array(1;HVAL) {4660}\n"
              "OK\n"
              "OK\n"
              "array(4;HVAL) {1,20,30,4}\n"
              "array(2;HVAL) {30,4}\n"
              "OK\n"
              "array(1;HVAL) {8}\n"
              "ERROR value '-1' is out of range for u16 (0 to 65535)\n"
              "OK\n");
}

TEST_P(HalvornAgainstPlc, PollShowsTheLinkConnected) {
    ProcessResult r = Run({"poll", "D100", "IO.PhysicalLayerStatus", "--interval", "1", "--count", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "D100 = array(1;HVAL) {0}\nIO.PhysicalLayerStatus = 2\n"
              "D100 = array(1;HVAL) {0}\nIO.PhysicalLayerStatus = 2\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, HalvornAgainstPlc,
                         ::testing::Values(Transport{"Udp", true}, Transport{"HostLinkTcp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostcli

// Soak: several host threads on one driver instance against finsim, over
// every line: FINS/UDP, Host Link on TCP, FINS/TCP, Host Link on a serial
// pseudo-terminal and through a dialled (simulated) modem, under the faults
// the simulator injects, replies later than the time-out among them. Every
// thread writes its own counter and reads it back, and reads preset words,
// checking each value a read returns as good; every request must end within
// its bound, and descriptors and heap are where they were once the driver and
// the simulator are gone.
//
// The short run (40 good read-backs a thread and case) is part of the suite.
// A long run: HALVORN_SOAK_SECONDS=150 HALVORN_SOAK_THREADS=8 ctest -R Soak
// (seconds per case, host threads); each case prints what its threads did.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/frontends.h"
#include "sim/serial_line.h"
#include "tests/e2e/e2e_support.h"

using e2e::Session;
using e2e::Transport;

namespace {

constexpr int kThreads = 4;              // HALVORN_SOAK_THREADS for a long run
constexpr uint32_t kLateMs = 150;        // replies this late miss the time-out
constexpr int kGoal = 40;               // counter read-backs per thread in the short run
constexpr uint32_t kTimeoutMs = 100;
constexpr uint16_t kCounterBase = 100;  // DM 100 + thread
constexpr uint16_t kPresetBase = 200;   // DM 200 .. 207
constexpr int kPresets = 8;

// Counters stay below 0x4000 and differ between threads; presets lie above 0x8000.
uint16_t CounterValue(int thread, int i) { return static_cast<uint16_t>((thread << 11) | (i & 0x7FF)); }
uint16_t PresetValue(int k) { return static_cast<uint16_t>(0xA000 + 0x111 * k); }

// The line between driver and simulator.
enum class Line { Udp, Tcp, FinsTcp, Serial, Modem };

struct SoakCase {
    const char* name;
    Line line;
    finsim::ServerOptions faults;
    // Replies later than the time-out: no request need succeed, so a thread
    // makes this many rounds instead of reaching the goal.
    int lateRounds = 0;
};

void PrintTo(const SoakCase& c, std::ostream* os) { *os << c.name; }

finsim::ServerOptions Faults(void (*set)(finsim::ServerOptions&)) {
    finsim::ServerOptions o;
    set(o);
    return o;
}

finsim::ServerOptions Delay(uint32_t ms) {
    finsim::ServerOptions o;
    o.delayMs = ms;
    return o;
}

const SoakCase kCases[] = {
    {"UdpClean", Line::Udp, {}},
    {"UdpDelay", Line::Udp, Delay(3)},
    {"UdpLateReplies", Line::Udp, Delay(kLateMs), 3},
    {"UdpDrops", Line::Udp, Faults([](finsim::ServerOptions& o) { o.dropEvery = 23; })},
    {"UdpStaleSid", Line::Udp, Faults([](finsim::ServerOptions& o) { o.staleSid = true; })},
    {"UdpNoise", Line::Udp, Faults([](finsim::ServerOptions& o) { o.noise = true; })},
    {"UdpAll", Line::Udp, Faults([](finsim::ServerOptions& o) {
         o.delayMs = 2;
         o.dropEvery = 29;
         o.staleSid = true;
         o.noise = true;
     })},
    {"TcpClean", Line::Tcp, {}},
    {"TcpDelay", Line::Tcp, Delay(3)},
    {"TcpLateReplies", Line::Tcp, Delay(kLateMs), 3},
    {"TcpDrops", Line::Tcp, Faults([](finsim::ServerOptions& o) { o.dropEvery = 23; })},
    {"TcpStaleSid", Line::Tcp, Faults([](finsim::ServerOptions& o) { o.staleSid = true; })},
    {"TcpNoise", Line::Tcp, Faults([](finsim::ServerOptions& o) { o.noise = true; })},
    {"TcpBadFcs", Line::Tcp, Faults([](finsim::ServerOptions& o) { o.badFcsEvery = 13; })},
    {"TcpCloseMidReply", Line::Tcp, Faults([](finsim::ServerOptions& o) { o.closeMidReplyEvery = 300; })},
    {"TcpAll", Line::Tcp, Faults([](finsim::ServerOptions& o) {
         o.delayMs = 2;
         o.dropEvery = 29;
         o.staleSid = true;
         o.noise = true;
         o.badFcsEvery = 31;
         o.closeMidReplyEvery = 400;
     })},
    {"FinsTcpClean", Line::FinsTcp, {}},
    {"FinsTcpDelay", Line::FinsTcp, Delay(3)},
    {"FinsTcpLateReplies", Line::FinsTcp, Delay(kLateMs), 3},
    {"FinsTcpDrops", Line::FinsTcp, Faults([](finsim::ServerOptions& o) { o.dropEvery = 23; })},
    {"FinsTcpStaleSid", Line::FinsTcp, Faults([](finsim::ServerOptions& o) { o.staleSid = true; })},
    {"SerialClean", Line::Serial, {}},
    {"SerialDelay", Line::Serial, Delay(3)},
    {"SerialLateReplies", Line::Serial, Delay(kLateMs), 3},
    {"SerialDrops", Line::Serial, Faults([](finsim::ServerOptions& o) { o.dropEvery = 23; })},
    {"SerialNoise", Line::Serial, Faults([](finsim::ServerOptions& o) { o.noise = true; })},
    {"SerialBadFcs", Line::Serial, Faults([](finsim::ServerOptions& o) { o.badFcsEvery = 13; })},
    {"ModemClean", Line::Modem, {}},
    {"ModemDelay", Line::Modem, Delay(3)},
    {"ModemLateReplies", Line::Modem, Delay(kLateMs), 3},
    {"ModemDrops", Line::Modem, Faults([](finsim::ServerOptions& o) { o.dropEvery = 23; })},
};

int EnvNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// What one thread saw.
struct ThreadResult {
    int wrongValues = 0;
    int counterReads = 0;  // good reads of the counter
    int presetReads = 0;
    int failedRequests = 0;
    int requests = 0;
    std::chrono::steady_clock::duration longest{};
    std::string firstWrong;
};

class SoakConcurrency : public ::testing::TestWithParam<SoakCase> {
protected:
    void SetUp() override { ASSERT_TRUE(module.Loaded()) << module.Error(); }

    void TearDown() override { ::unsetenv("LUMOX_MACHINE_CONFIG"); }

    // The simulator on the case's line: its sockets, or a pseudo-terminal
    // (COM7 in the machine settings) with or without the modem in front.
    struct Simulator {
        finsim::Server server;
        std::unique_ptr<finsim::SerialLine> line;
    };
    bool StartSimulator(Simulator& sim, const finsim::ServerOptions& faults) {
        finsim::ServerOptions options = faults;
        const Line line = GetParam().line;
        if (line == Line::Udp) options.udp = {"127.0.0.1", 0};
        if (line == Line::Tcp) options.tcp = {"127.0.0.1", 0};
        if (line == Line::FinsTcp) options.finsTcp = {"127.0.0.1", 0};
        std::string error;
        EXPECT_TRUE(sim.server.Start(options, &error)) << error;
        for (int k = 0; k < kPresets; ++k) sim.server.Model().WriteWord(0x82, kPresetBase + k, PresetValue(k));
        if (line == Line::Serial || line == Line::Modem) {
            finsim::SerialLineOptions serial;
            serial.link = temp.Directory() + "/plc.link";
            serial.modem = line == Line::Modem;
            serial.modemOptions.guardMs = 100;
            sim.line = std::make_unique<finsim::SerialLine>(sim.server);
            EXPECT_TRUE(sim.line->Start(serial, &error)) << error;
            const std::string machine = temp.Directory() + "/machine.conf";
            std::ofstream(machine) << "[Software\\Brennic Software\\Lumox\\Ports]\nCOM7=" << serial.link
                                   << "\n[Software\\Brennic Software\\Lumox\\Modems\\1]\nName=Simulated modem\nDevice="
                                   << serial.link << "\nGuardMs=100\n";
            ::setenv("LUMOX_MACHINE_CONFIG", machine.c_str(), 1);
        }
        return sim.server.Running();
    }
    std::unique_ptr<Session> Connect(Simulator& sim) {
        const Line line = GetParam().line;
        const uint16_t port = line == Line::Udp       ? sim.server.UdpPort()
                              : line == Line::FinsTcp ? sim.server.FinsTcpPort()
                                                      : sim.server.TcpPort();
        const Transport transport = line == Line::Udp ? Transport::Udp
                                    : line == Line::FinsTcp ? Transport::FinsTcp
                                                            : Transport::Tcp;
        return std::make_unique<Session>(module, temp, transport, port, [line](CConfigData& c) {
            c.SetNumber("IO.TimeoutMs", kTimeoutMs);
            if (line == Line::Serial) {
                c.SetString("IO.Type", "Serial");
                c.SetNumber("IO.Serial.Port", 7);
                c.SetNumber("IO.Serial.Baudrate", 115200);  // the driver times its reads by the line's rate
            } else if (line == Line::Modem) {
                c.SetString("IO.Type", "Modem");
                c.SetNumber("IO.TAPI.ModemID", 1);
                c.SetString("IO.TAPI.PhoneNumber", "5550123");
            }
        });
    }

    // Runs one host thread's loop: write the counter, read it back, read a
    // preset; until the goal of good read-backs is reached (or the rounds of
    // a late case are done) and the long run's time is up.
    static ThreadResult RunThread(Session& session, int thread, int lateRounds,
                                  std::chrono::steady_clock::time_point until) {
        ThreadResult result;
        const uint16_t address = static_cast<uint16_t>(kCounterBase + thread);
        // The values the counter may hold: the last one confirmed and every
        // write since whose outcome is unknown (a failed write may have landed).
        std::set<uint16_t> possible = {0};
        auto timed = [&](auto&& request) {
            auto start = std::chrono::steady_clock::now();
            ++result.requests;
            HRESULT hr = request();
            result.longest = std::max(result.longest, std::chrono::steady_clock::now() - start);
            if (FAILED(hr)) {
                ++result.failedRequests;
                // As a host polls: a failed request is not repeated at once
                // (a cut connection is being recovered).
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return hr;
        };
        auto wrong = [&](const std::string& what) {
            if (result.wrongValues++ == 0) result.firstWrong = what;
        };
        // Far beyond what the goal takes under any fault here: the loop ends even when requests keep failing.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto more = [&](int round) {
            const auto now = std::chrono::steady_clock::now();
            if (now < until) return true;
            if (lateRounds > 0) return round <= lateRounds;
            return result.counterReads < kGoal && now < giveUp;
        };
        for (int i = 1; more(i); ++i) {
            const uint16_t next = CounterValue(thread, i);
            if (SUCCEEDED(timed([&] { return session.WriteDM(address, next); })))
                possible = {next};
            else
                possible.insert(next);

            uint16_t value = 0;
            if (SUCCEEDED(timed([&] { return session.ReadDM(address, &value); }))) {
                ++result.counterReads;
                if (possible.count(value) == 0)
                    wrong("DM" + std::to_string(address) + " read " + std::to_string(value) + " after writing " +
                          std::to_string(next));
                possible = {value};
            }

            const int k = i % kPresets;
            if (SUCCEEDED(timed([&] { return session.ReadDM(static_cast<uint16_t>(kPresetBase + k), &value); }))) {
                ++result.presetReads;
                if (value != PresetValue(k))
                    wrong("DM" + std::to_string(kPresetBase + k) + " read " + std::to_string(value) + " instead of " +
                          std::to_string(PresetValue(k)));
            }
        }
        return result;
    }

    e2e::Module module;
    testing_support::TempLog temp;
};

TEST_P(SoakConcurrency, ValuesAreRightRequestsEndAndNothingGrows) {
    const char* seconds = std::getenv("HALVORN_SOAK_SECONDS");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds ? std::atoi(seconds) : 0);

    const int threadCount = EnvNumber("HALVORN_SOAK_THREADS", kThreads);

    // A first session sets up what lives as long as the module (tables, the log's buffers).
    {
        Simulator sim;
        ASSERT_TRUE(StartSimulator(sim, {}));
        auto session = Connect(sim);
        ASSERT_TRUE(session->Started());
        uint16_t value = 0;
        ASSERT_EQ(session->ReadDMWithin(3000, kPresetBase, &value), S_OK);
    }
    const size_t descriptorsBefore = OpenDescriptors();
    const size_t heapBefore = HeapInUse();

    std::vector<ThreadResult> results(threadCount);
    {
        Simulator sim;
        ASSERT_TRUE(StartSimulator(sim, {}));
        auto session = Connect(sim);
        ASSERT_TRUE(session->Started());
        // Connected before the faults begin: a dial or a first connection is
        // not a request's wait.
        uint16_t value = 0;
        ASSERT_EQ(session->ReadDMWithin(3000, kPresetBase, &value), S_OK);
        sim.server.SetFaults(GetParam().faults);
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back([&, t] { results[t] = RunThread(*session, t, GetParam().lateRounds, until); });
        for (std::thread& t : threads) t.join();
    }

    int requests = 0, failed = 0, wrongValues = 0;
    std::chrono::steady_clock::duration longest{};
    for (const ThreadResult& r : results) {
        requests += r.requests;
        failed += r.failedRequests;
        wrongValues += r.wrongValues;
        longest = std::max(longest, r.longest);
    }
    std::printf("soak %s, %d threads: %d requests, %d failed, %d wrong values, longest %lld ms\n",
                GetParam().name, threadCount, requests, failed, wrongValues,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));

    // A request waits at most for the requests queued before it, each of
    // which ends within twice the time-out, plus the reconnection of a cut
    // connection (the recovery period of 1 s).
    const auto bound = std::chrono::milliseconds(threadCount * 2 * kTimeoutMs + 1000 + 500);
    for (int t = 0; t < threadCount; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(results[t].wrongValues, 0) << results[t].firstWrong;
        EXPECT_LE(results[t].longest, bound)
            << std::chrono::duration_cast<std::chrono::milliseconds>(results[t].longest).count() << " ms";
        // Under every fault but late replies requests still get through, so the checks above saw values.
        if (GetParam().lateRounds == 0) {
            EXPECT_GE(results[t].counterReads, kGoal);
            EXPECT_GT(results[t].presetReads, 0);
        }
    }

    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    // The driver's threads and buffers are gone with the session; a leak of a
    // few bytes a request shows in the long run.
    EXPECT_LE(HeapInUse(), heapBefore + 64 * 1024) << "heap before " << heapBefore;
}

INSTANTIATE_TEST_SUITE_P(Faults, SoakConcurrency, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SoakCase>& info) { return std::string(info.param.name); });

}  // namespace

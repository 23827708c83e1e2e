// One-word DM reads in one process, against in-process responders (a C++ echo
// of a FINS/UDP reply, and the simulator's Host Link answer on a TCP socket):
//  (a) a plain blocking UDP client sending the same read frames,
//  (b) a plain UDP client spinning on recv(MSG_DONTWAIT),
//  (c) the driver module through drvIO-style requests, back to back, logging off,
//  (d) the same paced every 10 ms (CPU per read, the host's usual polling),
//  (e) the driver with logging on,
//  (f) the driver with Host Link over TCP,
//  (g) the driver over FINS/TCP and (h) over FINS/UDP, both against the
//      in-process simulator (finsim's server; its CPU is in their figures),
//  (i) 999-word DM block reads over FINS/UDP against the simulator: the time
//      per extra word is (i) less (h), over 998 words;
//  (j), (k) a plain blocking client reading 1 and 999 words from the simulator
//      (what the kernel and the simulator take per word).
// All run in interleaved rounds, so that a change of the machine's load weighs
// on all of them alike. Then 50 instances, each read by its own thread every
// 100 ms (a host polling many PLCs), and as many plain blocking clients, in
// alternating phases: their CPU as a share of one core. Prints median and p99
// latency, reads per second (from the summed latencies), CPU seconds per 10k
// reads (process CPU less the responders' threads), and each speed target with
// its figure. Serial lines: bench/serial_read_bench.
//   udp_read_bench [--baseline MODULE] [READS [READERS]]
//   (default 20000 per reader, after 500 warm-up reads; READERS picks some of
//   the letters a..k, and "p" for the paced instances, e.g. "cd" to profile
//   those alone; a target is printed when its readers ran). --baseline loads a second driver module
//   (an earlier build's libhalvorn.so) whose readers (c) to (h) run in the
//   same interleaved rounds, so both figures come from one run. Without it the
//   targets show the figures recorded before the speed work.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/driver_instance.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "sim/frontends.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t CpuNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU spent by the responders' threads, left out of the readers' figures.
std::atomic<int64_t> g_responderCpuNs{0};

// A responder thread adds its own CPU time since the last call.
class ResponderCpu {
public:
    void Account() {
        int64_t now = CpuNs(CLOCK_THREAD_CPUTIME_ID);
        g_responderCpuNs.fetch_add(now - m_last);
        m_last = now;
    }

private:
    int64_t m_last = CpuNs(CLOCK_THREAD_CPUTIME_ID);
};

int64_t ReadersCpuNs() { return CpuNs(CLOCK_PROCESS_CPUTIME_ID) - g_responderCpuNs.load(); }

// Answers every FINS command datagram with a one-word read reply (SID and addresses as FINS asks).
class EchoServer {
public:
    EchoServer() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        timeval tv{0, 100000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_thread = std::thread([this] { Run(); });
    }
    ~EchoServer() {
        m_stop = true;
        m_thread.join();
        platform::CloseSocket(m_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    void Run() {
        uint8_t in[2048];
        ResponderCpu cpu;
        while (!m_stop) {
            cpu.Account();
            sockaddr_in from{};
            socklen_t n = sizeof(from);
            ssize_t got = ::recvfrom(m_fd, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 12) continue;
            uint8_t out[16] = {0xC0, 0x00, 0x02, in[6], in[7], in[8], in[3], in[4], in[5], in[9],
                               in[10], in[11], 0x00, 0x00, 0x04, 0xD2};
            ::sendto(m_fd, out, sizeof(out), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Host Link over TCP: any number of clients; each "@" ... CR frame is answered by
// the simulator's Host Link front end logic (the model, not its service thread).
class HostLinkTcpServer {
public:
    HostLinkTcpServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_listen, 4);
        socklen_t n = sizeof(a);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~HostLinkTcpServer() {
        m_stop = true;
        m_thread.join();
        platform::CloseSocket(m_listen);
    }
    uint16_t Port() const { return m_port; }

private:
    void Run() {
        ResponderCpu cpu;
        // One entry per connected client (a driver under test each), its frame so far.
        struct Client {
            int fd;
            std::vector<uint8_t> frame;
        };
        std::vector<Client> clients;
        std::vector<pollfd> fds;
        uint8_t buffer[4096];
        while (!m_stop) {
            cpu.Account();
            fds.assign(1, pollfd{m_listen, POLLIN, 0});
            for (const Client& c : clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd >= 0) clients.push_back(Client{fd, {}});
            }
            for (size_t k = 1; k < fds.size(); ++k) {
                if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                Client& c = clients[k - 1];
                ssize_t got = ::recv(c.fd, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    platform::CloseSocket(c.fd);
                    c.fd = -1;
                    continue;
                }
                for (ssize_t i = 0; i < got; ++i) {
                    uint8_t b = buffer[i];
                    if (b == '@') c.frame.clear();
                    c.frame.push_back(b);
                    if (b != '\r' || c.frame[0] != '@') continue;
                    std::vector<uint8_t> reply = m_sim.AnswerHostLinkFrame(c.frame.data(), c.frame.size(), "bench");
                    c.frame.clear();
                    if (!reply.empty()) ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
            clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
                          clients.end());
        }
        for (const Client& c : clients) platform::CloseSocket(c.fd);
    }
    finsim::Server m_sim;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Result {
    const char* name = "";
    double medianUs = 0;
    double p99Us = 0;
    double readsPerSecond = 0;
    double cpuPer10k = 0;  // seconds
    uint32_t failures = 0;
};

Result Summarise(const char* name, std::vector<double>& us, double totalSeconds, double cpuSeconds,
                 uint32_t failures) {
    Result r;
    r.name = name;
    r.failures = failures;
    if (us.empty()) return r;
    std::sort(us.begin(), us.end());
    r.medianUs = us[us.size() / 2];
    r.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    r.readsPerSecond = static_cast<double>(us.size()) / totalSeconds;
    r.cpuPer10k = cpuSeconds * 10000.0 / static_cast<double>(us.size());
    return r;
}

// One way of reading: a step of n timed reads appends their latencies and the
// CPU spent meanwhile; a paced reader sleeps between reads (counted in its CPU).
class Reader {
public:
    virtual ~Reader() = default;
    virtual bool ReadOnce() = 0;
    void Step(uint32_t n, bool record) {
        int64_t cpu0 = ReadersCpuNs();
        for (uint32_t i = 0; i < n; ++i) {
            if (paceMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
            auto t0 = Clock::now();
            bool ok = ReadOnce();
            auto t1 = Clock::now();
            if (!record) continue;
            if (!ok) ++failures;
            double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            latencies.push_back(us);
            totalSeconds += us / 1e6;
        }
        if (record) cpuSeconds += static_cast<double>(ReadersCpuNs() - cpu0) / 1e9;
    }
    uint32_t paceMs = 0;
    std::vector<double> latencies;
    double totalSeconds = 0;
    double cpuSeconds = 0;
    uint32_t failures = 0;
};

class PlainClient : public Reader {
public:
    PlainClient(uint16_t port, bool spin, uint16_t words = 1) : m_spin(spin), m_words(words) {
        m_frame[16] = static_cast<uint8_t>(words >> 8);
        m_frame[17] = static_cast<uint8_t>(words);
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        timeval tv{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~PlainClient() override { platform::CloseSocket(m_fd); }
    bool ReadOnce() override {
        m_frame[9] = static_cast<uint8_t>(m_frame[9] + 1);
        uint8_t reply[2048];
        if (::send(m_fd, m_frame, sizeof(m_frame), 0) != sizeof(m_frame)) return false;
        ssize_t got;
        if (m_spin) {
            auto deadline = Clock::now() + std::chrono::seconds(1);
            do {
                got = ::recv(m_fd, reply, sizeof(reply), MSG_DONTWAIT);
            } while (got < 0 && errno == EAGAIN && Clock::now() < deadline);
        } else {
            got = ::recv(m_fd, reply, sizeof(reply), 0);
        }
        // The same checks a client has to make: the reply's SID and end code.
        return got == 14 + 2 * m_words && reply[9] == m_frame[9] && reply[12] == 0 && reply[13] == 0;
    }

private:
    bool m_spin = false;
    uint16_t m_words = 1;
    int m_fd = -1;
    uint8_t m_frame[18] = {0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
};

class DriverReader : public Reader {
public:
    DriverReader(PFN_drvCreateDriverInstance create, uint16_t port, bool logging, const char* transport,
                 const char* tag, uint16_t words = 1)
        : m_words(words),
          m_logPath("/tmp/udp_read_bench_" + std::to_string(platform::CurrentProcessId()) + "_" + tag + ".log"),
          m_driver("udp_read_bench", create, [&](CConfigData& config) {
              config.SetString("IO.Type", "Ethernet");
              config.SetString("IO.Ethernet.Transport", transport);
              config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
              config.SetNumber("IO.Ethernet.MainPort", port);
              config.SetBool("IO.Log.Enable", logging ? 1 : 0);
              config.SetString("IO.Log.Filename", m_logPath.c_str());
          }) {}
    ~DriverReader() override { std::remove(m_logPath.c_str()); }
    bool ReadOnce() override { return m_driver.Read(m_words); }

private:
    uint16_t m_words;
    std::string m_logPath;
    bench::DriverInstance m_driver;
};

Result Summarise(const char* name, Reader& reader) {
    return Summarise(name, reader.latencies, reader.totalSeconds, reader.cpuSeconds, reader.failures);
}

void Print(const Result& r) {
    std::printf("%-30s median %8.1f us   p99 %8.1f us   %9.0f reads/s   CPU %7.3f s/10k reads%s\n", r.name,
                r.medianUs, r.p99Us, r.readsPerSecond, r.cpuPer10k, r.failures ? "   (failures!)" : "");
    if (r.failures) std::printf("%-28s %u reads failed\n", "", r.failures);
}

// n readers, each on its own thread reading every periodMs (staggered over the
// period, as a host spreads its polls), for seconds: their CPU as a share of one
// core (percent) and the reads that failed. Building the readers is not counted.
struct PacedFigure {
    double cpuPercent = 0;
    uint32_t reads = 0;
    uint32_t failures = 0;
};

PacedFigure RunPaced(std::vector<std::unique_ptr<Reader>>& readers, uint32_t periodMs, double seconds) {
    std::atomic<uint32_t> reads{0};
    std::atomic<uint32_t> failures{0};
    const auto start = Clock::now() + std::chrono::milliseconds(20);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    const int64_t cpu0 = ReadersCpuNs();
    const auto wall0 = Clock::now();
    for (size_t k = 0; k < readers.size(); ++k) {
        threads.emplace_back([&, k] {
            auto next = start + std::chrono::microseconds(periodMs * 1000ull * k / readers.size());
            while (next < end) {
                std::this_thread::sleep_until(next);
                if (!readers[k]->ReadOnce()) failures.fetch_add(1);
                reads.fetch_add(1);
                next += std::chrono::milliseconds(periodMs);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    PacedFigure f;
    f.cpuPercent = static_cast<double>(ReadersCpuNs() - cpu0) / 1e9 / wall * 100.0;
    f.reads = reads.load();
    f.failures = failures.load();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: udp_read_bench [--baseline MODULE] [READS [READERS]]   (READS 1 to 10000000, default 20000; "
        "READERS letters a..k and p)\n";
    constexpr size_t kReaders = 11;  // a..k
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string baselinePath;
    if (!bench::TakeBaseline(args, &baselinePath)) {
        std::fputs(usage, stderr);
        return 2;
    }
    uint32_t reads = 20000;
    std::string chosen = "abcdefghijkp";
    if (args.size() > 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (args.size() > 1) {
        chosen = args[1];
        if (chosen.empty() || chosen.find_first_not_of("abcdefghijkp") != std::string::npos) {
            std::fprintf(stderr, "udp_read_bench: READERS are letters a to k, and p\n");
            return 2;
        }
    }
    if (!args.empty()) {
        char* end = nullptr;
        unsigned long n = std::strtoul(args[0].c_str(), &end, 10);
        if (end == args[0].c_str() || *end != '\0' || n == 0 || n > 10000000) {
            std::fputs(usage, stderr);
            return 2;
        }
        reads = static_cast<uint32_t>(n);
    }
    const uint32_t warmup = 500;
    std::vector<PFN_drvCreateDriverInstance> modules = {bench::LoadModule("udp_read_bench", HALVORN_BIN_DIR "/libhalvorn.so")};
    if (!baselinePath.empty()) modules.push_back(bench::LoadModule("udp_read_bench", baselinePath.c_str()));
    const bool withBaseline = modules.size() == 2;
    auto ran = [&](size_t i) { return chosen.find(static_cast<char>('a' + i)) != std::string::npos; };

    EchoServer echo;
    HostLinkTcpServer hostLink;
    const uint32_t paced = std::max<uint32_t>(50, reads / 100);  // 10 ms apart: reads / 100 seconds
    const uint32_t blocks = std::max<uint32_t>(100, reads / 10);  // 999 words each
    finsim::Server simulator;
    finsim::ServerOptions simulated;
    simulated.udp = {"127.0.0.1", 0};
    simulated.finsTcp = {"127.0.0.1", 0};
    std::string error;
    if (!simulator.Start(simulated, &error)) {
        std::fprintf(stderr, "udp_read_bench: %s\n", error.c_str());
        return 1;
    }
    // results[m][i]: reader a..i of module m (the plain clients (a), (b) are shared).
    Result results[2][kReaders];
    const char* names[kReaders] = {"(a) plain UDP, blocking",      "(b) plain UDP, spinning",
                                   "(c) driver, back to back",     "(d) driver, every 10 ms",
                                   "(e) driver, logging on",       "(f) driver, Host Link TCP",
                                   "(g) driver, FINS/TCP, finsim", "(h) driver, FINS/UDP, finsim",
                                   "(i) driver, 999 words, finsim", "(j) plain UDP, finsim",
                                   "(k) plain UDP, 999 words, finsim"};
    // Plain clients are shared by both modules' rounds; the driver readers are per module.
    auto shared = [](size_t i) { return i < 2 || i >= 9; };
    {
        PlainClient plain(echo.Port(), false);
        PlainClient spinning(echo.Port(), true);
        PlainClient plainSim(simulator.UdpPort(), false);
        PlainClient plainSimBlock(simulator.UdpPort(), false, 999);
        std::vector<std::unique_ptr<Reader>> owned;
        Reader* all[2][kReaders] = {};
        for (size_t m = 0; m < modules.size(); ++m) {
            const std::string tag = m == 0 ? "" : "base";
            auto driver = [&](uint16_t port, bool logging, const char* transport, const char* name,
                              uint16_t words = 1) {
                owned.push_back(std::make_unique<DriverReader>(modules[m], port, logging, transport,
                                                               (name + tag).c_str(), words));
                return owned.back().get();
            };
            all[m][0] = &plain;
            all[m][1] = &spinning;
            all[m][2] = driver(echo.Port(), false, "UDP", "off");
            all[m][3] = driver(echo.Port(), false, "UDP", "paced");
            all[m][3]->paceMs = 10;
            all[m][4] = driver(echo.Port(), true, "UDP", "on");
            all[m][5] = driver(hostLink.Port(), false, "TCP", "tcp");
            all[m][6] = driver(simulator.FinsTcpPort(), false, "FINS/TCP", "finstcp");
            all[m][7] = driver(simulator.UdpPort(), false, "UDP", "simudp");
            all[m][8] = driver(simulator.UdpPort(), false, "UDP", "simblock", 999);
            all[m][9] = &plainSim;
            all[m][10] = &plainSimBlock;
        }
        std::vector<Reader*> readers;
        for (size_t i = 0; i < kReaders; ++i) {
            if (!ran(i)) continue;
            for (size_t m = 0; m < modules.size(); ++m)
                if (m == 0 || !shared(i)) readers.push_back(all[m][i]);
        }
        auto isBlock = [&](const Reader* r) {
            return r == all[0][8] || r == all[0][10] || (withBaseline && r == all[1][8]);
        };
        for (Reader* r : readers) r->Step(r->paceMs != 0 ? 5 : isBlock(r) ? warmup / 10 : warmup, false);
        // Interleaved rounds, so that the machine's changing load weighs on all alike.
        const uint32_t rounds = (reads + 499) / 500;
        auto share = [&](uint32_t total, uint32_t i) { return (i + 1) * total / rounds - i * total / rounds; };
        for (uint32_t i = 0; i < rounds; ++i) {
            uint32_t n = std::min<uint32_t>(500, reads - i * 500);
            for (Reader* r : readers) {
                if (r->paceMs != 0)
                    r->Step(share(paced, i), true);
                else if (isBlock(r))
                    r->Step(share(blocks, i), true);
                else
                    r->Step(n, true);
            }
        }
        for (size_t m = 0; m < modules.size(); ++m)
            for (size_t i = 0; i < kReaders; ++i) results[m][i] = Summarise(names[i], *all[m][i]);
    }
    // 50 instances paced every 100 ms: this build, the baseline and plain clients in turn.
    constexpr uint32_t kInstances = 50;
    const bool pacedRan = chosen.find('p') != std::string::npos;
    PacedFigure pacedFigures[3];  // this build, baseline, plain blocking clients
    if (pacedRan) {
        std::vector<std::unique_ptr<Reader>> sets[3];
        for (uint32_t k = 0; k < kInstances; ++k) {
            for (size_t m = 0; m < modules.size(); ++m)
                sets[m].push_back(std::make_unique<DriverReader>(modules[m], echo.Port(), false, "UDP",
                                                                 ("many" + std::to_string(m) + "_" +
                                                                  std::to_string(k)).c_str()));
            sets[2].push_back(std::make_unique<PlainClient>(echo.Port(), false));
        }
        const double seconds = std::clamp(reads / 10000.0, 1.0, 10.0);
        for (int round = 0; round < 2; ++round) {
            for (size_t m = 0; m < 3; ++m) {
                if (sets[m].empty()) continue;
                PacedFigure f = RunPaced(sets[m], 100, seconds);
                pacedFigures[m].cpuPercent += f.cpuPercent / 2;
                pacedFigures[m].reads += f.reads;
                pacedFigures[m].failures += f.failures;
            }
        }
    }
    std::printf("%u one-word DM reads each (%u paced, %u of 999 words), loopback%s\n", reads, paced, blocks,
                withBaseline ? "; each driver row: this build, then the baseline module" : "");
    for (size_t i = 0; i < kReaders; ++i) {
        if (!ran(i)) continue;
        Print(results[0][i]);
        if (withBaseline && !shared(i)) {
            Result base = results[1][i];
            std::string name = std::string("    baseline ") + (base.name + 4);
            base.name = name.c_str();
            Print(base);
        }
    }
    if (pacedRan) {
        const char* pacedNames[3] = {"(p) 50 driver instances", "    baseline 50 instances",
                                     "    50 plain blocking clients"};
        for (size_t m = 0; m < 3; ++m) {
            if (m == 1 && !withBaseline) continue;
            std::printf("%-30s every 100 ms: CPU %5.2f %% of a core   %u reads%s\n", pacedNames[m],
                        pacedFigures[m].cpuPercent, pacedFigures[m].reads,
                        pacedFigures[m].failures ? "   (failures!)" : "");
        }
    }
    // Each target: its figure from a run's results, its bound, and the figure
    // recorded on this machine before the CPU work (issue 26's measurements).
    struct Target {
        const char* what;
        size_t x, y;  // the readers it compares
        double (*figure)(const Result* r);
        bool (*met)(double figure);
        const char* unit;
        const char* bound;
        double recorded;
    };
    const Target targets[] = {
        {"CPU per read back to back, driver / plain blocking", 2, 0,
         [](const Result* r) { return r[2].cpuPer10k / r[0].cpuPer10k; }, [](double f) { return f <= 1.3; }, "x",
         "<= 1.3", 2.65},
        {"CPU per read, paced 10 ms (ms)", 3, 3, [](const Result* r) { return r[3].cpuPer10k * 1000.0 / 10000.0; },
         [](double f) { return f <= 0.06; }, "", "<= 0.06", 0.106},
        {"p99 latency back to back, driver / plain spinning", 2, 1,
         [](const Result* r) { return r[2].p99Us / r[1].p99Us; }, [](double f) { return f <= 1.3; }, "x", "<= 1.3",
         2.4},
        {"median latency back to back, driver / plain spinning", 2, 1,
         [](const Result* r) { return r[2].medianUs / r[1].medianUs; }, [](double f) { return f <= 1.15; }, "x",
         "<= 1.15", 1.01},
        {"block read, ns per extra word (999 vs 1 word, finsim)", 8, 7,
         [](const Result* r) { return (r[8].medianUs - r[7].medianUs) * 1000.0 / 998.0; },
         [](double f) { return f <= 8; }, "", "<= 8", 23},
        {"reads/s, logging on / off", 4, 2,
         [](const Result* r) { return r[4].readsPerSecond / r[2].readsPerSecond; },
         [](double f) { return f >= 0.9; }, "x", ">= 0.9", 0.8},
        {"reads/s, Host Link TCP / UDP", 5, 2,
         [](const Result* r) { return r[5].readsPerSecond / r[2].readsPerSecond; },
         [](double f) { return f >= 0.7; }, "x", ">= 0.7", 0.51},
        {"reads/s, FINS/TCP / FINS/UDP (both against finsim)", 6, 7,
         [](const Result* r) { return r[6].readsPerSecond / r[7].readsPerSecond; },
         [](double f) { return f >= 0.8; }, "x", ">= 0.8", 0.89},
    };
    // The baseline's ratios divide by the shared plain clients of this run.
    Result baseRun[kReaders];
    if (withBaseline) {
        for (size_t i = 0; i < kReaders; ++i) baseRun[i] = shared(i) ? results[0][i] : results[1][i];
    }
    std::printf("%-54s %9s  %-8s %-8s %s\n", "target", "figure", "bound", "",
                withBaseline ? "baseline (this run)" : "recorded before");
    for (const Target& t : targets) {
        if (!ran(t.x) || !ran(t.y)) continue;
        const double figure = t.figure(results[0]);
        char before[64];
        if (withBaseline) {
            const double base = t.figure(baseRun);
            std::snprintf(before, sizeof before, "%8.3f%s %s", base, t.unit, t.met(base) ? "met" : "NOT MET");
        } else {
            std::snprintf(before, sizeof before, "%8.3f%s", t.recorded, t.unit);
        }
        std::printf("%-54s %8.3f%s  %-8s %-8s %s\n", t.what, figure, t.unit, t.bound, t.met(figure) ? "met" : "NOT MET",
                    before);
    }
    if (pacedRan) {
        // No bound of its own: shown beside the plain clients' share.
        const double plainShare = pacedFigures[2].cpuPercent;
        char before[64];
        if (withBaseline)
            std::snprintf(before, sizeof before, "%8.3fx", pacedFigures[1].cpuPercent / plainShare);
        else
            std::snprintf(before, sizeof before, "%8.3fx", 2.7);
        std::printf("%-54s %8.3fx  %-8s %-8s %s\n", "50 instances every 100 ms, CPU driver / plain",
                    pacedFigures[0].cpuPercent / plainShare, "-", "", before);
    }
    if (ran(9) && ran(10))
        std::printf("%-54s %8.3f    (the simulator and the kernel alone)\n", "block read, ns per extra word, plain client",
                    (results[0][10].medianUs - results[0][9].medianUs) * 1000.0 / 998.0);
    std::printf("user-space instructions per word: bench/block_read_bench under callgrind\n");
    bool failed = false;
    for (size_t m = 0; m < modules.size(); ++m)
        for (size_t i = 0; i < kReaders; ++i) failed = failed || (ran(i) && results[m][i].failures != 0);
    for (const PacedFigure& f : pacedFigures) failed = failed || f.failures != 0;
    return failed ? 1 : 0;
}

// One-word DM reads in one process, against in-process responders (a C++ echo
// of a FINS/UDP reply, and the simulator's Host Link answer on a TCP socket):
//  (a) a plain blocking UDP client sending the same read frames,
//  (b) a plain UDP client spinning on recv(MSG_DONTWAIT),
//  (c) the driver module through drvIO-style requests, back to back, logging off,
//  (d) the same paced every 10 ms (CPU per read, the host's usual polling),
//  (e) the driver with logging on,
//  (f) the driver with Host Link over TCP,
//  (g) the driver over FINS/TCP and (h) over FINS/UDP, both against the
//      in-process simulator (finsim's server; its CPU is in their figures).
// All run in interleaved rounds, so that a change of the machine's load weighs
// on all of them alike. Prints median and p99 latency, reads per second (from
// the summed latencies), CPU seconds per 10k reads (process CPU less the
// responders' threads), and each speed target with its figure.
// Block reads: bench/block_read_bench.
//   udp_read_bench [READS [READERS]]   (default 20000 per reader, after 500 warm-up reads;
//   READERS picks some of the letters a..h, e.g. "cd" to profile those alone;
//   a target is printed when both of its readers ran)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config_data.h"
#include "halvorn/driver.h"
#include "halvorn/lumox.h"
#include "runtime/globals.h"
#include "runtime/refcount.h"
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
        ::close(m_fd);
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

// Host Link over TCP: one client at a time; each "@" ... CR frame is answered by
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
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }

private:
    void Run() {
        ResponderCpu cpu;
        int client = -1;
        std::vector<uint8_t> frame;
        uint8_t buffer[4096];
        while (!m_stop) {
            cpu.Account();
            pollfd p{client >= 0 ? client : m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            if (client < 0) {
                client = ::accept(m_listen, nullptr, nullptr);
                frame.clear();
                continue;
            }
            ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                ::close(client);
                client = -1;
                continue;
            }
            for (ssize_t i = 0; i < got; ++i) {
                uint8_t b = buffer[i];
                if (b == '@') frame.clear();
                frame.push_back(b);
                if (b != '\r' || frame[0] != '@') continue;
                std::vector<uint8_t> reply = m_sim.AnswerHostLinkFrame(frame.data(), frame.size(), "bench");
                frame.clear();
                if (!reply.empty()) ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        if (client >= 0) ::close(client);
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
    PlainClient(uint16_t port, bool spin) : m_spin(spin) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        timeval tv{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~PlainClient() override { ::close(m_fd); }
    bool ReadOnce() override {
        m_frame[9] = static_cast<uint8_t>(m_frame[9] + 1);
        uint8_t reply[64];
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
        return got == 16 && reply[9] == m_frame[9] && reply[12] == 0 && reply[13] == 0;
    }

private:
    bool m_spin = false;
    int m_fd = -1;
    uint8_t m_frame[18] = {0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
};

class DriverReader : public Reader {
public:
    DriverReader(PFN_drvCreateDriverInstance create, uint16_t port, bool logging, const char* transport,
                 const char* tag)
        : m_logPath("/tmp/udp_read_bench_" + std::to_string(::getpid()) + "_" + tag + ".log") {
        void* object = nullptr;
        if (create(nullptr, &object) != 1 || object == nullptr) {
            std::fprintf(stderr, "udp_read_bench: cannot create a driver instance\n");
            std::exit(1);
        }
        m_instance = static_cast<IIODriverInstance*>(object);
        RefPtr<CIOGlobals> globals = RefPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr));
        CConfigData config(globals.Get());
        config.SetString("IO.Type", "Ethernet");
        config.SetString("IO.Ethernet.Transport", transport);
        config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
        config.SetNumber("IO.Ethernet.MainPort", port);
        config.SetString("Fins.AddressList.0", "0.0.0");
        config.SetNumber("Fins.AddressListSize", 1);
        config.SetNumber("IO.TimeoutMs", 1000);
        config.SetBool("IO.Log.Enable", logging ? 1 : 0);
        config.SetString("IO.Log.Filename", m_logPath.c_str());
        HValueRef settings = HValueRef::Create();
        config.Save(settings.Get());
        m_instance->SetSettingsHandle(settings.Get());
        if (FAILED(m_instance->StartComm(0, 0, 0, 0))) {
            std::fprintf(stderr, "udp_read_bench: the driver did not start\n");
            std::exit(1);
        }
        // Like a SCADA host, validate the tag once and then mark its requests validated.
        RefPtr<IIOParseTag> parser = QueryAs<IIOParseTag>(m_instance);
        TagDefinition definition{};
        definition.type = HV_VALUE;
        definition.n2 = 111;  // unsigned word of DM
        definition.n3 = 100;
        if (!parser || FAILED(parser->Validate(nullptr, nullptr, &definition))) {
            std::fprintf(stderr, "udp_read_bench: the driver refused the tag\n");
            std::exit(1);
        }
    }
    ~DriverReader() override {
        m_instance->StopComm(0, 0, 0, 0);
        m_instance->Release();
        ::unlink(m_logPath.c_str());
    }
    bool ReadOnce() override {
        HValueRef value = HValueRef::Create();
        IORequest r{};
        r.version = 6;
        r.service = IO_SERVICE_READ_VALUE;
        r.count = 1;
        r.blockSize = 1;
        r.n2 = 111;  // unsigned word of DM
        r.n3 = 100;
        r.flags = IO_REQUEST_FLAG_VALIDATED;
        r.value = value.Get();
        return SUCCEEDED(m_instance->IO(&r, value.Get()));
    }

private:
    IIODriverInstance* m_instance = nullptr;
    std::string m_logPath;
};

Result Summarise(const char* name, Reader& reader) {
    return Summarise(name, reader.latencies, reader.totalSeconds, reader.cpuSeconds, reader.failures);
}

void Print(const Result& r) {
    std::printf("%-30s median %8.1f us   p99 %8.1f us   %9.0f reads/s   CPU %7.3f s/10k reads%s\n", r.name,
                r.medianUs, r.p99Us, r.readsPerSecond, r.cpuPer10k, r.failures ? "   (failures!)" : "");
    if (r.failures) std::printf("%-28s %u reads failed\n", "", r.failures);
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t reads = 20000;
    std::string chosen = "abcdefgh";
    if (argc > 2) {
        chosen = argv[2];
        if (chosen.empty() || chosen.find_first_not_of("abcdefgh") != std::string::npos) {
            std::fprintf(stderr, "udp_read_bench: READERS are letters a to h\n");
            return 2;
        }
    }
    if (argc > 1) {
        char* end = nullptr;
        unsigned long n = std::strtoul(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || n == 0 || n > 10000000) {
            std::fprintf(stderr, "usage: udp_read_bench [READS [READERS]]   (1 to 10000000, default 20000; READERS a..h)\n");
            return 2;
        }
        reads = static_cast<uint32_t>(n);
    }
    const uint32_t warmup = 500;
    void* module = dlopen(HALVORN_BIN_DIR "/libhalvorn.so", RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "udp_read_bench: %s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<PFN_drvCreateDriverInstance>(dlsym(module, "drvCreateDriverInstance"));
    if (create == nullptr) {
        std::fprintf(stderr, "udp_read_bench: drvCreateDriverInstance missing\n");
        return 1;
    }
    EchoServer echo;
    HostLinkTcpServer hostLink;
    const uint32_t paced = std::max<uint32_t>(50, reads / 100);  // 10 ms apart: reads / 100 seconds
    finsim::Server simulator;
    finsim::ServerOptions simulated;
    simulated.udp = {"127.0.0.1", 0};
    simulated.finsTcp = {"127.0.0.1", 0};
    std::string error;
    if (!simulator.Start(simulated, &error)) {
        std::fprintf(stderr, "udp_read_bench: %s\n", error.c_str());
        return 1;
    }
    Result a, b, c, d, e, f, g, h;
    {
        PlainClient plain(echo.Port(), false);
        PlainClient spinning(echo.Port(), true);
        DriverReader quiet(create, echo.Port(), false, "UDP", "off");
        DriverReader polled(create, echo.Port(), false, "UDP", "paced");
        DriverReader logged(create, echo.Port(), true, "UDP", "on");
        DriverReader tcp(create, hostLink.Port(), false, "TCP", "tcp");
        DriverReader finsTcp(create, simulator.FinsTcpPort(), false, "FINS/TCP", "finstcp");
        DriverReader simUdp(create, simulator.UdpPort(), false, "UDP", "simudp");
        polled.paceMs = 10;
        Reader* all[] = {&plain, &spinning, &quiet, &polled, &logged, &tcp, &finsTcp, &simUdp};
        std::vector<Reader*> readers;
        for (size_t i = 0; i < 8; ++i)
            if (chosen.find(static_cast<char>('a' + i)) != std::string::npos) readers.push_back(all[i]);
        for (Reader* r : readers) r->Step(r == &polled ? 5 : warmup, false);
        // Interleaved rounds, so that the machine's changing load weighs on all alike.
        const uint32_t rounds = (reads + 499) / 500;
        for (uint32_t i = 0; i < rounds; ++i) {
            uint32_t n = std::min<uint32_t>(500, reads - i * 500);
            for (Reader* r : readers) {
                if (r == &polled)
                    r->Step((i + 1) * paced / rounds - i * paced / rounds, true);
                else
                    r->Step(n, true);
            }
        }
        a = Summarise("(a) plain UDP, blocking", plain);
        b = Summarise("(b) plain UDP, spinning", spinning);
        c = Summarise("(c) driver, back to back", quiet);
        d = Summarise("(d) driver, every 10 ms", polled);
        e = Summarise("(e) driver, logging on", logged);
        f = Summarise("(f) driver, Host Link TCP", tcp);
        g = Summarise("(g) driver, FINS/TCP, finsim", finsTcp);
        h = Summarise("(h) driver, FINS/UDP, finsim", simUdp);
    }
    std::printf("%u one-word DM reads each (%u paced), loopback\n", reads, paced);
    const Result* results[] = {&a, &b, &c, &d, &e, &f, &g, &h};
    auto ran = [&](const Result& r) { return chosen.find(static_cast<char>('a' + (&r - &a))) != std::string::npos; };
    for (const Result* r : results)
        if (ran(*r)) Print(*r);
    auto target = [&](const char* what, double figure, const char* unit, bool met, const char* bound,
                      const Result& x, const Result& y) {
        if (!ran(x) || !ran(y)) return;
        std::printf("%-58s %8.3f%s  target %-8s %s\n", what, figure, unit, bound, met ? "met" : "NOT MET");
    };
    double paceCpuMs = d.cpuPer10k * 1000.0 / 10000.0;
    target("CPU per read, paced 10 ms (ms)", paceCpuMs, "", paceCpuMs <= 0.1, "<= 0.1", d, d);
    target("CPU per read back to back, driver / plain blocking", c.cpuPer10k / a.cpuPer10k, "x",
           c.cpuPer10k <= 2 * a.cpuPer10k, "<= 2", c, a);
    target("median latency back to back, driver / plain spinning", c.medianUs / b.medianUs, "x",
           c.medianUs <= 1.15 * b.medianUs, "<= 1.15", c, b);
    target("reads/s, Host Link TCP / UDP", f.readsPerSecond / c.readsPerSecond, "x",
           f.readsPerSecond >= 0.7 * c.readsPerSecond, ">= 0.7", f, c);
    target("reads/s, FINS/TCP / FINS/UDP (both against finsim)", g.readsPerSecond / h.readsPerSecond, "x",
           g.readsPerSecond >= 0.8 * h.readsPerSecond, ">= 0.8", g, h);
    target("reads/s, logging on / off", e.readsPerSecond / c.readsPerSecond, "x",
           e.readsPerSecond >= 0.8 * c.readsPerSecond, ">= 0.8", e, c);
    std::printf("user-space instructions per read, block reads per word: bench/block_read_bench\n");
    // The module stays loaded: idle pool workers of the released instances still run its code.
    bool failed = false;
    for (const Result* r : results) failed = failed || r->failures != 0;
    return failed ? 1 : 0;
}

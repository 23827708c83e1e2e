// One-word DM reads against a C++ UDP echo of a FINS reply, in one process:
//  (a) a plain blocking UDP client sending the same read frames,
//  (b) the driver module through drvIO-style requests, logging off,
//  (c) the same with logging on.
// The three run in interleaved rounds of 500 reads, so that a change of the
// machine's load weighs on all of them alike. Prints median and p99 latency,
// reads per second (from the summed latencies), and the ratios b/a and c/b.
//   udp_read_bench [READS]      (default 20000 per run, after 500 warm-up reads)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

using Clock = std::chrono::steady_clock;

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
        while (!m_stop) {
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

struct Result {
    const char* name = "";
    double medianUs = 0;
    double p99Us = 0;
    double readsPerSecond = 0;
    uint32_t failures = 0;
};

Result Summarise(const char* name, std::vector<double>& us, double totalSeconds, uint32_t failures) {
    Result r;
    r.name = name;
    r.failures = failures;
    if (us.empty()) return r;
    std::sort(us.begin(), us.end());
    r.medianUs = us[us.size() / 2];
    r.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    r.readsPerSecond = static_cast<double>(us.size()) / totalSeconds;
    return r;
}

// One way of reading: a step of n timed reads appends their latencies.
class Reader {
public:
    virtual ~Reader() = default;
    virtual bool ReadOnce() = 0;
    void Step(uint32_t n, bool record) {
        for (uint32_t i = 0; i < n; ++i) {
            auto t0 = Clock::now();
            bool ok = ReadOnce();
            auto t1 = Clock::now();
            if (!record) continue;
            if (!ok) ++failures;
            double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            latencies.push_back(us);
            totalSeconds += us / 1e6;
        }
    }
    std::vector<double> latencies;
    double totalSeconds = 0;
    uint32_t failures = 0;
};

class PlainClient : public Reader {
public:
    explicit PlainClient(uint16_t port) {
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
        // The same checks a client has to make: the reply's SID and end code.
        return ::recv(m_fd, reply, sizeof(reply), 0) == 16 && reply[9] == m_frame[9] && reply[12] == 0 &&
               reply[13] == 0;
    }

private:
    int m_fd = -1;
    uint8_t m_frame[18] = {0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
};

class DriverReader : public Reader {
public:
    DriverReader(PFN_drvCreateDriverInstance create, uint16_t port, bool logging)
        : m_logPath("/tmp/udp_read_bench_" + std::to_string(::getpid()) + (logging ? "_on" : "_off") + ".log") {
        void* object = nullptr;
        if (create(nullptr, &object) != 1 || object == nullptr) {
            std::fprintf(stderr, "udp_read_bench: cannot create a driver instance\n");
            std::exit(1);
        }
        m_instance = static_cast<IIODriverInstance*>(object);
        RefPtr<CIOGlobals> globals = RefPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr));
        CConfigData config(globals.Get());
        config.SetString("IO.Type", "Ethernet");
        config.SetString("IO.Ethernet.Transport", "UDP");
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
    return Summarise(name, reader.latencies, reader.totalSeconds, reader.failures);
}

void Print(const Result& r) {
    std::printf("%-28s median %8.1f us   p99 %8.1f us   %9.0f reads/s%s\n", r.name, r.medianUs, r.p99Us,
                r.readsPerSecond, r.failures ? "   (failures!)" : "");
    if (r.failures) std::printf("%-28s %u reads failed\n", "", r.failures);
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t reads = 20000;
    if (argc > 1) {
        char* end = nullptr;
        unsigned long n = std::strtoul(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || n == 0 || n > 10000000) {
            std::fprintf(stderr, "usage: udp_read_bench [READS]   (1 to 10000000, default 20000)\n");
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
    Result a, b, c;
    {
        PlainClient plain(echo.Port());
        DriverReader quiet(create, echo.Port(), false);
        DriverReader logged(create, echo.Port(), true);
        Reader* readers[] = {&plain, &quiet, &logged};
        for (Reader* r : readers) r->Step(warmup, false);
        // Interleaved rounds, so that the machine's changing load weighs on all three alike.
        const uint32_t round = 500;
        for (uint32_t done = 0; done < reads; done += round) {
            uint32_t n = std::min(round, reads - done);
            for (Reader* r : readers) r->Step(n, true);
        }
        a = Summarise("(a) plain UDP client", plain);
        b = Summarise("(b) driver, logging off", quiet);
        c = Summarise("(c) driver, logging on", logged);
    }
    std::printf("%u one-word DM reads each, loopback UDP\n", reads);
    Print(a);
    Print(b);
    Print(c);
    std::printf("b/a median %.2f  p99 %.2f  (target <= 1.5)\n", b.medianUs / a.medianUs, b.p99Us / a.p99Us);
    std::printf("c/b median %.2f  p99 %.2f  (target <= 1.5)\n", c.medianUs / b.medianUs, c.p99Us / b.p99Us);
    // The module stays loaded: idle pool workers of the released instances still run its code.
    return (a.failures || b.failures || c.failures) ? 1 : 0;
}

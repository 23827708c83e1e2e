// One-word DM reads over Host Link on serial lines that run at wire speed:
// each line is a pseudo-terminal whose far end (in a child process) takes a
// request's bytes one character time apart (11 bits each, as 7E2 is), answers
// with the simulator's Host Link reply once the request's last byte has
// "arrived", and hands the reply over one character every character time, as
// a real line at that baud rate would. Per baud rate (115200 and 9600):
//  (a) a plain C client writing the same Host Link frames and reading each
//      reply up to "*" CR, checking FCS, SID and end code;
//  (b) the driver module on its own line, logging off;
//  (c) with --baseline MODULE, an earlier build's module on a third line.
// They take turns in interleaved rounds, so a change of the machine's load
// weighs on all alike. The far ends run in a child process, so the process
// CPU measured here is the readers' own (the host thread and the driver's
// threads). Prints median and p99 latency and CPU per read, then the target
// (driver CPU per read <= 1.5 x the plain client's on the same line) with
// this build's and the baseline's figure.
//   serial_read_bench [--baseline MODULE] [READS]
//   (READS at 115200, default 400, after 20 warm-up reads; a tenth of them,
//   at least 10, at 9600)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/driver_instance.h"
#include "platform/environment.h"
#include "platform/pty.h"
#include "sim/frontends.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBauds[] = {115200, 9600};
constexpr uint32_t kBitsPerChar = 11;  // start, 7 data, even parity, 2 stop
constexpr uint32_t kFirstPort = 7;     // COM7 onwards

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------- far end (child process)

int64_t MonoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepUntilNs(int64_t when) {
    timespec ts{static_cast<time_t>(when / 1000000000), static_cast<long>(when % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// One line: the master of a pseudo-terminal pair, paced at its baud rate.
struct FarEnd {
    platform::PtyPair pty;
    int64_t charNs = 0;
    int64_t lastDue = 0;  // when the last byte from the client has "arrived"
    std::vector<uint8_t> frame;
};

// Serves every line until the parent closes its end of `control`.
[[noreturn]] void RunFarEnds(const std::vector<std::string>& links, const std::vector<uint32_t>& bauds, int control,
                             int ready) {
    finsim::Server sim;  // only its Host Link answer is used; nothing is started
    std::vector<FarEnd> lines(links.size());
    for (size_t k = 0; k < links.size(); ++k) {
        std::string error;
        if (!platform::OpenPtyPair(&lines[k].pty, &error) ||
            !platform::MakePtyLink(links[k], lines[k].pty.slavePath, &error)) {
            std::fprintf(stderr, "serial_read_bench: %s\n", error.c_str());
            _exit(1);
        }
        lines[k].charNs = 1000000000LL * kBitsPerChar / bauds[k];
    }
    if (write(ready, "k", 1) != 1) _exit(1);
    close(ready);
    std::vector<pollfd> fds;
    uint8_t buffer[512];
    for (;;) {
        fds.assign(1, pollfd{control, POLLIN, 0});
        for (const FarEnd& l : lines) fds.push_back(pollfd{l.pty.master, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        if (fds[0].revents != 0) _exit(0);  // the parent is done (or gone)
        for (size_t k = 0; k < lines.size(); ++k) {
            if ((fds[k + 1].revents & POLLIN) == 0) continue;
            FarEnd& l = lines[k];
            ssize_t got = read(l.pty.master, buffer, sizeof buffer);
            if (got <= 0) continue;
            // Each byte arrives a character time after the one before it.
            const int64_t now = MonoNs();
            for (ssize_t i = 0; i < got; ++i) {
                l.lastDue = std::max(now, l.lastDue) + l.charNs;
                const uint8_t b = buffer[i];
                if (b == '@') l.frame.clear();
                l.frame.push_back(b);
                if (b != '\r' || l.frame[0] != '@') continue;
                // The request is complete once its CR is in; the reply goes
                // out a character at a time (the other lines wait meanwhile:
                // the readers take turns, so only one line is busy).
                SleepUntilNs(l.lastDue);
                std::vector<uint8_t> reply = sim.AnswerHostLinkFrame(l.frame.data(), l.frame.size(), "bench");
                l.frame.clear();
                int64_t due = MonoNs();
                for (uint8_t r : reply) {
                    due += l.charNs;
                    SleepUntilNs(due);
                    if (write(l.pty.master, &r, 1) != 1) break;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- readers

struct Result {
    std::string name;
    double medianUs = 0;
    double p99Us = 0;
    double cpuUsPerRead = 0;
    uint32_t failures = 0;
};

class Reader {
public:
    virtual ~Reader() = default;
    virtual bool ReadOnce() = 0;
    void Step(uint32_t n, bool record) {
        double cpu0 = ProcessCpuSeconds();
        for (uint32_t i = 0; i < n; ++i) {
            auto t0 = Clock::now();
            bool ok = ReadOnce();
            auto t1 = Clock::now();
            if (!record) continue;
            if (!ok) ++failures;
            latencies.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        if (record) cpuSeconds += ProcessCpuSeconds() - cpu0;
    }
    Result Summary(const std::string& name) {
        Result r;
        r.name = name;
        r.failures = failures;
        if (latencies.empty()) return r;
        std::sort(latencies.begin(), latencies.end());
        r.medianUs = latencies[latencies.size() / 2];
        r.p99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        r.cpuUsPerRead = cpuSeconds * 1e6 / static_cast<double>(latencies.size());
        return r;
    }
    std::vector<double> latencies;
    double cpuSeconds = 0;
    uint32_t failures = 0;
};

// The plain client, written as a C program would be: open, raw mode, write, poll, read.
class PlainClient : public Reader {
public:
    explicit PlainClient(const std::string& path) {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        tcgetattr(m_fd, &t);
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(m_fd, TCSANOW, &t);
    }
    ~PlainClient() override { close(m_fd); }
    bool Ok() const { return m_fd >= 0; }
    bool ReadOnce() override {
        static const char hex[] = "0123456789ABCDEF";
        unsigned char fins[18] = {0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
        fins[9] = ++m_sid;
        char frame[64];
        int n = 0;
        for (char c : {'@', '0', '0', 'F', 'A', '0'}) frame[n++] = c;
        for (unsigned char b : fins) {
            frame[n++] = hex[b >> 4];
            frame[n++] = hex[b & 15];
        }
        unsigned char fcs = 0;
        for (int i = 0; i < n; ++i) fcs ^= static_cast<unsigned char>(frame[i]);
        frame[n++] = hex[fcs >> 4];
        frame[n++] = hex[fcs & 15];
        frame[n++] = '*';
        frame[n++] = '\r';
        if (write(m_fd, frame, static_cast<size_t>(n)) != n) return false;
        char reply[128];
        int got = 0;
        while (got < 2 || reply[got - 2] != '*' || reply[got - 1] != '\r') {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) return false;
            ssize_t r = read(m_fd, reply + got, sizeof(reply) - static_cast<size_t>(got));
            if (r <= 0) return false;
            got += static_cast<int>(r);
            if (got >= static_cast<int>(sizeof(reply))) return false;
        }
        // "@00FA00" + response + FCS "*" CR: check FCS, SID and end code.
        unsigned char sum = 0;
        for (int i = 0; i < got - 4; ++i) sum ^= static_cast<unsigned char>(reply[i]);
        char fcsText[3] = {hex[sum >> 4], hex[sum & 15], 0};
        char sidText[3] = {hex[m_sid >> 4], hex[m_sid & 15], 0};
        return got >= 7 + 32 + 4 && std::memcmp(reply + got - 4, fcsText, 2) == 0 &&
               std::memcmp(reply + 7 + 18, sidText, 2) == 0 && std::memcmp(reply + 7 + 24, "0000", 4) == 0;
    }

private:
    int m_fd = -1;
    unsigned char m_sid = 0;
};

class DriverReader : public Reader {
public:
    DriverReader(PFN_drvCreateDriverInstance create, uint32_t port, uint32_t baud)
        : m_driver("serial_read_bench", create, [&](CConfigData& config) {
              config.SetString("IO.Type", "Serial");
              config.SetNumber("IO.Serial.Port", port);
              config.SetNumber("IO.Serial.Baudrate", baud);
              config.SetNumber("IO.Serial.DataBits", 7);
              config.SetNumber("IO.Serial.Parity", 2);
              config.SetNumber("IO.Serial.StopBits", 2);
          }) {}
    bool ReadOnce() override { return m_driver.Read(1); }

private:
    bench::DriverInstance m_driver;
};

void Print(const Result& r) {
    std::printf("  %-26s median %9.1f us   p99 %9.1f us   CPU %7.1f us/read%s\n", r.name.c_str(), r.medianUs,
                r.p99Us, r.cpuUsPerRead, r.failures ? "   (failures!)" : "");
    if (r.failures) std::printf("  %-26s %u reads failed\n", "", r.failures);
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: serial_read_bench [--baseline MODULE] [READS]   (1 to 100000, default 400)\n";
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string baselinePath;
    if (!bench::TakeBaseline(args, &baselinePath)) {
        std::fputs(usage, stderr);
        return 2;
    }
    uint32_t reads = 400;
    if (args.size() > 1) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (!args.empty()) {
        char* end = nullptr;
        unsigned long n = std::strtoul(args[0].c_str(), &end, 10);
        if (end == args[0].c_str() || *end != '\0' || n == 0 || n > 100000) {
            std::fputs(usage, stderr);
            return 2;
        }
        reads = static_cast<uint32_t>(n);
    }
    const size_t kinds = baselinePath.empty() ? 2 : 3;  // plain, this build, baseline

    char dir[] = "/tmp/serial_read_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("serial_read_bench: mkdtemp");
        return 1;
    }
    // Line k: baud kBauds[k / kinds], reader k % kinds, port COM(kFirstPort + k).
    std::vector<std::string> links;
    std::vector<uint32_t> bauds;
    std::string machine = std::string(dir) + "/machine.conf";
    {
        std::ofstream conf(machine);
        conf << "[Software\\Brennic Software\\Lumox\\Ports]\n";
        for (uint32_t baud : kBauds) {
            for (size_t r = 0; r < kinds; ++r) {
                links.push_back(std::string(dir) + "/line" + std::to_string(links.size()) + ".link");
                bauds.push_back(baud);
                conf << "COM" << kFirstPort + links.size() - 1 << "=" << links.back() << "\n";
            }
        }
    }
    // The far ends live in a child, started before this process has threads.
    int control[2];
    int ready[2];
    if (pipe(control) != 0 || pipe(ready) != 0) {
        std::perror("serial_read_bench: pipe");
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        std::perror("serial_read_bench: fork");
        return 1;
    }
    if (child == 0) {
        close(control[1]);
        close(ready[0]);
        RunFarEnds(links, bauds, control[0], ready[1]);
    }
    close(control[0]);
    close(ready[1]);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1) {
        std::fprintf(stderr, "serial_read_bench: the lines could not be made\n");
        waitpid(child, nullptr, 0);
        return 1;
    }
    close(ready[0]);
    platform::SetEnvironmentValue("LUMOX_MACHINE_CONFIG", machine);

    std::vector<PFN_drvCreateDriverInstance> modules = {bench::LoadModule("serial_read_bench", HALVORN_BIN_DIR "/libhalvorn.so")};
    if (!baselinePath.empty()) modules.push_back(bench::LoadModule("serial_read_bench", baselinePath.c_str()));

    bool failed = false;
    std::vector<Result> results[2];
    for (size_t b = 0; b < 2; ++b) {
        const uint32_t baud = kBauds[b];
        const uint32_t n = b == 0 ? reads : std::max<uint32_t>(10, reads / 10);
        const uint32_t round = b == 0 ? 50 : 5;
        std::vector<std::unique_ptr<Reader>> readers;
        auto plain = std::make_unique<PlainClient>(links[b * kinds]);
        if (!plain->Ok()) {
            std::fprintf(stderr, "serial_read_bench: cannot open %s\n", links[b * kinds].c_str());
            failed = true;
            break;
        }
        readers.push_back(std::move(plain));
        for (size_t m = 0; m < modules.size(); ++m)
            readers.push_back(std::make_unique<DriverReader>(
                modules[m], static_cast<uint32_t>(kFirstPort + b * kinds + 1 + m), baud));
        for (auto& r : readers) r->Step(b == 0 ? 20 : 3, false);
        for (uint32_t done = 0; done < n; done += round)
            for (auto& r : readers) r->Step(std::min(round, n - done), true);
        const char* names[3] = {"(a) plain C client", "(b) driver", "(c) baseline driver"};
        for (size_t k = 0; k < readers.size(); ++k) {
            results[b].push_back(readers[k]->Summary(names[k]));
            failed = failed || results[b].back().failures != 0;
        }
        std::printf("%u one-word DM reads each at %u baud (7E2, bytes at wire speed)\n", n, baud);
        for (const Result& r : results[b]) Print(r);
    }
    close(control[1]);
    waitpid(child, nullptr, 0);
    for (const std::string& link : links) std::remove(link.c_str());
    std::remove(machine.c_str());
    rmdir(dir);

    std::printf("%-48s %9s  %-8s %-8s %s\n", "target", "figure", "bound", "",
                kinds == 3 ? "baseline (this run)" : "recorded before");
    const double recorded[2] = {7.2, 0};  // CPU ratio measured at 115200 before this work
    for (size_t b = 0; b < 2; ++b) {
        if (results[b].size() < 2 || results[b][0].cpuUsPerRead <= 0) continue;
        const double plain = results[b][0].cpuUsPerRead;
        const double figure = results[b][1].cpuUsPerRead / plain;
        char what[64];
        std::snprintf(what, sizeof what, "CPU per read at %u baud, driver / plain", kBauds[b]);
        char before[64];
        if (results[b].size() == 3) {
            const double base = results[b][2].cpuUsPerRead / plain;
            std::snprintf(before, sizeof before, "%8.3fx %s", base, base <= 1.5 ? "met" : "NOT MET");
        } else if (recorded[b] > 0) {
            std::snprintf(before, sizeof before, "%8.3fx", recorded[b]);
        } else {
            std::snprintf(before, sizeof before, "       -");
        }
        std::printf("%-48s %8.3fx  %-8s %-8s %s\n", what, figure, "<= 1.5", figure <= 1.5 ? "met" : "NOT MET", before);
    }
    return failed ? 1 : 0;
}

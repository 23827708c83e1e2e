// finsim::SerialLine: the simulator's Host Link front end on a serial line.
//  - Pseudo-terminal: a new pair whose slave is the PLC's port; the link path
//    (when given) becomes a symbolic link to the slave, so a driver's COMn
//    mapping can name a path that stays the same when the pair is remade.
//  - Real device: a serial device opened and set to the baud rate and format
//    ("7E2": data bits 7 or 8, parity N/O/E/M/S, stop bits 1, 1.5 or 2).
//  - Echo: every byte received is first sent back, like a two-wire RS-485 line.
//  - Modem (pseudo-terminal only): an AtModem stands between the slave and the
//    PLC; the slave is not held open, so the caller closing its port is seen
//    (a hang-up), and nothing is sent while no caller has the port open.
// Replies come from the Server's Host Link answer, so its faults (delay, drop,
// noise, bad FCS, half replies) and its request count apply.
// Threads: Start, Stop, Hangup and Reopen from one controlling thread; one
// service thread reads the line and answers.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.h"
#include "platform/serial_port.h"
#include "platform/sync.h"
#include "sim/at_modem.h"
#include "sim/frontends.h"

namespace finsim {

struct SerialLineOptions {
    std::string link;    // pseudo-terminal: the symbolic link to make (may be empty)
    std::string device;  // a real serial device instead of a pseudo-terminal
    uint32_t baud = 9600;
    std::string format = "7E2";
    bool echo = false;
    bool modem = false;  // the simulated AT modem in front of the PLC (pseudo-terminal)
    AtModemOptions modemOptions;
};

// "7E2" and the like into data bits, parity code (0 none .. 4 space) and
// stop-bit code (0 one, 1 one and a half, 2 two); false for malformed text.
bool ParseSerialFormat(const std::string& text, uint8_t* dataBits, uint8_t* parity, uint8_t* stopBits);

class SerialLine {
public:
    explicit SerialLine(Server& server);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // False with *error set when the line cannot be made; nothing runs then.
    bool Start(const SerialLineOptions& options, std::string* error = nullptr);
    void Stop();
    // Pseudo-terminal: closes the master, as an unplugged adapter looks to the
    // driver (its reads and writes fail), until Reopen makes a new pair behind
    // the same link.
    void Hangup();
    bool Reopen(std::string* error = nullptr);

    // The slave device of the pseudo-terminal, or the real device.
    std::string Path() const;
    uint32_t BytesEchoed() const { return m_echoed.load(); }
    uint32_t BytesReceived() const { return m_received.load(); }

private:
    bool OpenPty(std::string* error);
    bool OpenDevice(std::string* error);
    void ClosePort();
    void Run();
    // The handle to wait on (the master or the device); under m_lock.
    platform::NativeHandle PortHandle() const;
    // Reads what is there (0: nothing, -1: hung up or failed); under m_lock.
    long ReadPort(uint8_t* buffer, size_t count);
    // Writes everything to the port of this generation, when it is still open.
    void WritePort(const uint8_t* data, size_t length, uint64_t generation);
    void WritePort(const std::vector<uint8_t>& bytes, uint64_t generation) {
        WritePort(bytes.data(), bytes.size(), generation);
    }

    Server& m_server;
    SerialLineOptions m_options;
    mutable std::mutex m_lock;   // guards the port and m_path against Hangup/Reopen
    platform::PtyPair m_pty;     // pseudo-terminal; the held slave only without a modem
    std::unique_ptr<platform::SerialDevice> m_device;  // a real device instead
    uint64_t m_generation = 0;   // counts the ports opened, so a new one is told from the old
    std::string m_path;
    platform::Event m_stop{platform::Event::Reset::Manual};
    platform::Event m_changed;  // wakes the thread when the port changed
    std::atomic<uint32_t> m_echoed{0};
    std::atomic<uint32_t> m_received{0};
    std::thread m_thread;
};

}  // namespace finsim

// finsim::SerialLine: the simulator's Host Link front end on a serial line.
//  - Pseudo-terminal: a new pair whose slave is the PLC's port; the link path
//    (when given) becomes a symbolic link to the slave, so a driver's COMn
//    mapping can name a path that stays the same when the pair is remade.
//  - Real device: a serial device opened and set to the baud rate and format
//    ("7E2": data bits 7 or 8, parity N/O/E/M/S, stop bits 1, 1.5 or 2).
//  - Echo: every byte received is first sent back, like a two-wire RS-485 line.
// Replies come from the Server's Host Link answer, so its faults (delay, drop,
// noise, bad FCS, half replies) and its request count apply.
// Threads: Start, Stop, Hangup and Reopen from one controlling thread; one
// service thread reads the line and answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sync.h"
#include "sim/frontends.h"

namespace finsim {

struct SerialLineOptions {
    std::string link;    // pseudo-terminal: the symbolic link to make (may be empty)
    std::string device;  // a real serial device instead of a pseudo-terminal
    uint32_t baud = 9600;
    std::string format = "7E2";
    bool echo = false;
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
    void Serve(int fd);

    Server& m_server;
    SerialLineOptions m_options;
    mutable std::mutex m_lock;  // guards m_fd, m_heldSlave and m_path against Hangup/Reopen
    int m_fd = -1;              // the master, or the device
    uint64_t m_generation = 0;  // counts the ports opened, so a new one is told from the old
    int m_heldSlave = -1;       // keeps the slave open so the master never sees a hang-up
    std::string m_path;
    platform::Event m_stop{platform::Event::Reset::Manual};
    platform::Event m_changed;  // wakes the thread when the port changed
    std::atomic<uint32_t> m_echoed{0};
    std::atomic<uint32_t> m_received{0};
    std::thread m_thread;
};

}  // namespace finsim

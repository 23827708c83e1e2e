// PtyPair: a pseudo-terminal for the serial tests. The slave is the driver's
// port (mapped to COM7 in machine settings of its own, through a symbolic
// link), the master is the far end the test reads and writes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

class PtyPair {
public:
    // dir: where the link and the machine settings go.
    explicit PtyPair(const std::string& dir, uint32_t comPort = 7) : m_link(dir + "/com.link") {
        m_config = dir + "/machine.conf";
        std::ofstream(m_config) << "[Software\\Brennic Software\\Lumox\\Ports]\nCOM" << comPort << "=" << m_link
                                << "\n";
        ::setenv("LUMOX_MACHINE_CONFIG", m_config.c_str(), 1);
        Make();
    }
    ~PtyPair() {
        Close();
        ::unlink(m_link.c_str());
        ::unsetenv("LUMOX_MACHINE_CONFIG");
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // A new pair behind the same link (the old master closed first).
    void Make() {
        Close();
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        ::grantpt(master);
        ::unlockpt(master);
        char name[128] = {};
        ::ptsname_r(master, name, sizeof(name));
        slave = name;
        // Held open so the master sees no hang-up between the driver's opens.
        m_held = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        termios t{};
        ::tcgetattr(m_held, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_held, TCSANOW, &t);
        ::unlink(m_link.c_str());
        if (::symlink(name, m_link.c_str()) != 0) slave.clear();
    }
    // Closes the master: the slave's reads and writes fail from now on.
    void Close() {
        if (master >= 0) ::close(master);
        if (m_held >= 0) ::close(m_held);
        master = m_held = -1;
    }

    void Send(const std::vector<uint8_t>& bytes) const {
        if (!bytes.empty() && ::write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        }
    }
    void Send(const std::string& text) const { Send(std::vector<uint8_t>(text.begin(), text.end())); }
    // Exactly n bytes, or fewer when nothing more came for 2 s (real time).
    std::vector<uint8_t> Receive(size_t n) const {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) break;
            uint8_t buffer[256];
            ssize_t got = ::read(master, buffer, std::min(sizeof(buffer), n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    // Whatever arrived at the master so far.
    std::vector<uint8_t> Pending() const {
        std::vector<uint8_t> out;
        uint8_t buffer[256];
        ssize_t got;
        while ((got = ::read(master, buffer, sizeof(buffer))) > 0) out.insert(out.end(), buffer, buffer + got);
        return out;
    }

    const std::string& Link() const { return m_link; }
    int master = -1;
    std::string slave;

private:
    std::string m_link;
    std::string m_config;
    int m_held = -1;
};

}  // namespace testing_support

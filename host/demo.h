// halvorn demo: the simulated PLC (finsim::Server) started in this process on
// loopback, the driver loaded and configured for it as any run does, and the
// road of a read and a write shown step by step: the configuration, reads and
// writes of tags of several data types, the request trace and frame dumps the
// driver logged for one write and one read, the framework and statistics tags.
#pragma once

#include <iosfwd>
#include <string>

namespace hostcli {

struct DemoOptions {
    std::string driver;    // empty: libhalvorn.so beside halvorn
    std::string settings;  // empty: a new file in a temporary directory
    bool tcp = false;      // Host Link frames over TCP instead of FINS/UDP
    bool serial = false;   // Host Link frames on a pseudo-terminal (COM7) instead of FINS/UDP
    bool keep = false;     // keep the temporary directory
};

// Runs the demo. kExitOk when every step worked, kExitFailed when one failed
// (the other steps still run), InterruptedStatus() after Ctrl-C or SIGTERM. The driver and
// the simulator are stopped in every case.
int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err);

}  // namespace hostcli

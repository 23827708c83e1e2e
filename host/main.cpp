// halvorn: a command-line host for the driver module.
#include <iostream>
#include <string>
#include <vector>

#include "fins/fins_settings.h"
#include "host/commands.h"
#include "platform/interrupt.h"

int main(int argc, char** argv) {
    // Before anything starts a thread, so that every thread leaves Ctrl-C to the watcher.
    platform::InstallInterruptHandling();
    // The driver's keys, so that `config set` knows their types and ranges.
    UseFinsSettings();
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = hostcli::RunHalvorn(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}

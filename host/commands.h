// The halvorn command line: option parsing, the commands and their help.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/driver_host.h"
#include "host/settings_file.h"

namespace hostcli {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;       // a request failed, or the settings or the driver could not be used
constexpr int kExitUsage = 2;        // the command line is wrong
// The status of a run an interrupt ended (the settings load, a request, exec,
// poll, dial, config dialog, demo): 130 after Ctrl-C (SIGINT), 143 after SIGTERM.
int InterruptedStatus();

// Runs one command line (without the program name); results go to out,
// messages to err. exec reads its commands from standard input.
int RunHalvorn(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Splits a line of exec input into words; single-quoted parts keep their
// blanks (and their quotes, for the value parser). false on an open quote.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error);

// Where `config target` points the driver.
struct Target {
    std::string transport;    // "UDP", "TCP", "FINS/TCP", "Serial", "Modem" or "RAS"
    std::string host;         // UDP, TCP, FINS/TCP, RAS: the host, an IPv6 address without brackets
    uint32_t port = 0;        // the IP port, or the COM port number of "Serial"
    uint32_t modemId = 0;     // Modem: the modem's permanent ID (0: the first modem)
    std::string phoneNumber;  // Modem: the number, decoded
    std::string atCommand;    // RAS: the command, decoded
};

// Parses "udp://HOST:PORT", "tcp://HOST:PORT" or "fins-tcp://HOST:PORT" (port 1
// to 65535, default 9600; an IPv6 host in brackets), "serial://COMn",
// "serial:///dev/DEVICE" (the COM port the machine settings map to it),
// "modem://ID/NUMBER" or "ras://HOST:PORT/AT-COMMAND" (the number and the
// command with %XX escapes decoded, control characters refused).
bool ParseTarget(const std::string& url, Target* target, std::string* error);

// The module a run loads: the --driver path, or libhalvorn.so beside halvorn,
// or where an install put it.
std::string DriverModulePath(const std::string& option);

// The result line of a failed request: "ERROR TAG: REASON (hr=80004005 E_FAIL)",
// REASON the driver's status text and logged reason; "ERROR TAG: message" when
// the host refused the request itself.
std::string ErrorLine(const std::string& tag, const Outcome& outcome);

// The parameters `config target` sets, given the current ones: the layer
// (Ethernet with the transport, Serial with the COM port, Modem with its ID and
// number, RAS with its socket and AT command) and, when no FINS destination
// exists yet or fins is given, Fins.AddressList.0 (fins, or 0.0.0).
std::vector<SettingsEntry> TargetParameters(const std::vector<SettingsEntry>& current, const Target& target,
                                            const std::string& fins);

}  // namespace hostcli

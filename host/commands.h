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
constexpr int kExitInterrupted = 130;  // exec (before the end of its input) or demo ended by Ctrl-C

// Runs one command line (without the program name); results go to out,
// messages to err. exec reads its commands from standard input.
int RunHalvorn(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Splits a line of exec input into words; single-quoted parts keep their
// blanks (and their quotes, for the value parser). false on an open quote.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error);

// Parses "udp://HOST:PORT" or "tcp://HOST:PORT" (port 1 to 65535, default 9600;
// an IPv6 host in brackets), or "serial://COMn" (transport "Serial", port n).
bool ParseTarget(const std::string& url, std::string* transport, std::string* host, uint32_t* port,
                 std::string* error);

// The module a run loads: the --driver path, or libhalvorn.so beside halvorn,
// or where an install put it.
std::string DriverModulePath(const std::string& option);

// The result line of a failed request: "ERROR TAG: REASON (hr=80004005 E_FAIL)",
// REASON the driver's status text and logged reason; "ERROR TAG: message" when
// the host refused the request itself.
std::string ErrorLine(const std::string& tag, const Outcome& outcome);

// The parameters `config target` sets for a PLC at HOST:PORT over transport
// ("UDP" or "TCP"; "Serial": the serial layer on COM port), given the current ones: the layer and, when no
// FINS destination exists yet or fins is given, Fins.AddressList.0 (fins, or 0.0.0).
std::vector<SettingsEntry> TargetParameters(const std::vector<SettingsEntry>& current, const std::string& transport,
                                            const std::string& host, uint32_t port, const std::string& fins);

}  // namespace hostcli

// finsim: a FINS PLC simulator on the network, for tests, demos and
// integration without a PLC. Serves FINS/UDP, FINS/TCP and Host Link over TCP, on a
// pseudo-terminal (also behind a simulated AT modem) or a serial device, or
// connects out to a listening driver; Host Link over TCP may sit behind a
// simulated RAS device. Stops cleanly on SIGINT or SIGTERM.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/interrupt.h"
#include "runtime/version.h"
#include "sim/at_modem.h"
#include "sim/frontends.h"
#include "sim/serial_line.h"

namespace {

const char kUsage[] =
    "usage: finsim [--udp HOST:PORT] [--tcp HOST:PORT [--ras]] [--fins-tcp HOST:PORT] [--connect-tcp HOST:PORT]\n"
    "              [--pty LINK [--modem] | --serial DEVICE [--baud N] [--format 7E2]] [options]\n"
    "\n"
    "A simulated Omron PLC that answers FINS commands.\n"
    "  --udp HOST:PORT            serve FINS frames in UDP datagrams (port 0: any free port)\n"
    "  --tcp HOST:PORT            serve Host Link \"FA\" frames over TCP (port 0: any free port)\n"
    "  --fins-tcp HOST:PORT       serve FINS/TCP: the node address handshake, then FINS frames\n"
    "                             behind \"FINS\" headers; each client gets its own node\n"
    "  --connect-tcp HOST:PORT    connect to a driver that listens, serve Host Link there,\n"
    "                             and connect again whenever the connection is lost\n"
    "  --pty LINK                 serve Host Link frames on a new pseudo-terminal and make\n"
    "                             LINK a symbolic link to its slave device (the driver's port)\n"
    "  --serial DEVICE            serve Host Link frames on a serial device (e.g. /dev/ttyUSB1)\n"
    "  --baud N                   baud rate of --serial (default 9600)\n"
    "  --format DPS               data bits 7|8, parity N|O|E|M|S, stop bits 1|1.5|2 of\n"
    "                             --serial (default 7E2, the PLC's Host Link default)\n"
    "  --echo                     on --pty or --serial, send every received byte straight\n"
    "                             back first, like a two-wire RS-485 line\n"
    "  --node N                   answer only UDP frames addressed to node N (0-255);\n"
    "                             on FINS/TCP the server's own node (default 1)\n"
    "  --plc cs|cv                memory layout of the CS/CJ (default) or CV family\n"
    "  --preset AREA:ADDR=VALUE,...  initial words; AREA is DM, CIO, W, H, A or EM\n"
    "                             (CV: DM, CIO); VALUE 0-65535, decimal or 0x hex\n"
    "  --delay-ms N               wait N ms before every reply\n"
    "  --drop-every N             send no reply to every Nth request\n"
    "  --stale-sid                send a reply with the previous SID before each reply\n"
    "  --noise                    send noise bytes before every reply\n"
    "  --bad-fcs-every N          corrupt the FCS of every Nth Host Link reply\n"
    "  --close-mid-reply-every N  send half of every Nth TCP or FINS/TCP reply, then close the\n"
    "                             connection\n"
    "                             (on a serial line: send half of it)\n"
    "  -v, --verbose              log one line per request (and modem or RAS event) on\n"
    "                             standard error\n"
    "  -h, --help                 show this text\n"
    "  --version                  show the version and the PLC models it simulates\n"
    "At least one of --udp, --tcp, --fins-tcp, --connect-tcp, --pty and --serial is needed.\n"
    "\n"
    "Simulated AT modem (--pty LINK --modem): the pseudo-terminal is a modem's port and\n"
    "the PLC sits behind the modem.\n"
    "  --modem                    command mode: each line ends with CR; echo on (ATE0 off,\n"
    "                             ATE1 on); AT, ATZ, ATE0/1, ATH, ATA, ATO, ATD[T|P]<number>,\n"
    "                             AT&<x>[n], ATS<n>=<v> and ATS<n>? are accepted, also several\n"
    "                             on one line; anything else, and any line not starting\n"
    "                             with AT, gets ERROR. Data in command mode never reaches\n"
    "                             the PLC. ATA before a RING and ATO without a call answer\n"
    "                             NO CARRIER.\n"
    "  --connect-rate R           the rate of \"CONNECT R\" (default 9600; also for --ras)\n"
    "  --guard-ms N               \"+++\" with N ms of silence before and after leaves data\n"
    "                             mode for command mode with OK (default 1000); ATO goes\n"
    "                             back to data mode, ATH hangs up\n"
    "  --ring-every S             while idle with the port open, send RING every S seconds;\n"
    "                             ATA then answers with CONNECT and data mode\n"
    "  --hangup-after N           after N replies in a call, send NO CARRIER and go back to\n"
    "                             command mode\n"
    "  --ignore-escape            \"+++\" is data, never command mode: only closing the port\n"
    "                             (a DTR drop) ends a call\n"
    "  --connect-after MS         a number that connects does so MS ms after the dial; keys\n"
    "                             meanwhile are ignored (the modem is in its handshake)\n"
    "  Numbers for ATD (only the digits count; T, P, W, commas and the like are skipped):\n"
    "    5550100  BUSY\n"
    "    5550101  NO ANSWER\n"
    "    5550102  NO DIALTONE\n"
    "    5550103  ERROR\n"
    "    5550104  NO CARRIER\n"
    "    5550105  never answers (any byte then ends the attempt with NO CARRIER)\n"
    "    other    CONNECT <rate> and data mode: bytes go to the PLC, its replies come back\n"
    "  The caller closing the port (all its descriptors) ends a call.\n"
    "\n"
    "Simulated RAS device (--tcp HOST:PORT --ras): every connection starts at a command\n"
    "line.\n"
    "  --ras                      each line ends with LF (CR is ignored); a line starting with\n"
    "                             AT (any case) gets \"OK\" and \"CONNECT <rate>\", then Host Link\n"
    "                             frames are served; any other line gets \"ERROR\"\n"
    "  --ras-no-carrier-after N   after N replies send \"NO CARRIER\" and close the connection\n"
    "  --ras-silent               never answer the AT command\n";

bool ParseNumber(const char* text, uint64_t max, uint64_t* out) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

bool AreaCode(const std::string& name, finsim::PlcFamily family, uint8_t* code) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (family == finsim::PlcFamily::CV) {
        if (upper == "DM" || upper == "D") *code = 0x82;
        else if (upper == "CIO") *code = 0x80;
        else return false;
        return true;
    }
    if (upper == "DM" || upper == "D") *code = 0x82;
    else if (upper == "CIO") *code = 0xB0;
    else if (upper == "W") *code = 0xB1;
    else if (upper == "H") *code = 0xB2;
    else if (upper == "A") *code = 0xB3;
    else if (upper == "EM") *code = 0xA0;
    else return false;
    return true;
}

// "DM:100=1234,CIO:10=0x5" into the model; a message for the first bad item.
bool ApplyPresets(const std::string& list, finsim::PlcModel& model, std::string* error) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t colon = item.find(':');
        size_t equals = item.find('=');
        uint8_t area = 0;
        uint64_t address = 0;
        uint64_t value = 0;
        if (colon == std::string::npos || equals == std::string::npos || equals < colon ||
            !AreaCode(item.substr(0, colon), model.Family(), &area) ||
            !ParseNumber(item.substr(colon + 1, equals - colon - 1).c_str(), 0xFFFFFFFFu, &address) ||
            !ParseNumber(item.substr(equals + 1).c_str(), 0xFFFF, &value)) {
            *error = "bad preset '" + item + "' (expected AREA:ADDR=VALUE)";
            return false;
        }
        if (!model.WriteWord(area, static_cast<uint32_t>(address), static_cast<uint16_t>(value))) {
            *error = "preset '" + item + "' is outside the PLC's memory";
            return false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

int Fail(const std::string& message) {
    std::cerr << "finsim: " << message << "\n" << "Try 'finsim --help'.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    finsim::ServerOptions options;
    finsim::PlcFamily family = finsim::PlcFamily::CSCJ;
    std::string presets;
    bool verbose = false;
    finsim::SerialLineOptions line;
    bool serialLine = false;
    bool baudGiven = false;
    bool formatGiven = false;
    bool modemOptionGiven = false;
    bool rasOptionGiven = false;
    bool rateGiven = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        auto number = [&](uint64_t max, uint64_t* out) {
            const char* text = value(arg.c_str());
            return text != nullptr && ParseNumber(text, max, out);
        };
        uint64_t n = 0;
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "finsim, the PLC simulator of " << halvorn::kDriverShortName << "\n"
                      << "models: " << finsim::PlcModel::ModelNameOf(finsim::PlcFamily::CSCJ) << " (--plc cs), "
                      << finsim::PlcModel::ModelNameOf(finsim::PlcFamily::CV) << " (--plc cv), version "
                      << finsim::PlcModel::kVersion << "\n";
            return 0;
        } else if (arg == "-v" || arg == "--verbose") {
            verbose = true;
        } else if (arg == "--udp" || arg == "--tcp" || arg == "--fins-tcp" || arg == "--connect-tcp") {
            const char* text = value(arg.c_str());
            finsim::Endpoint endpoint;
            if (text == nullptr || !finsim::ParseEndpoint(text, &endpoint))
                return Fail(arg + " needs HOST:PORT");
            (arg == "--udp"        ? options.udp
             : arg == "--tcp"      ? options.tcp
             : arg == "--fins-tcp" ? options.finsTcp
                                   : options.connectTcp) = endpoint;
        } else if (arg == "--pty" || arg == "--serial") {
            const char* text = value(arg.c_str());
            if (text == nullptr || *text == '\0')
                return Fail(arg + (arg == "--pty" ? " needs the path of the link to make" : " needs a device path"));
            if (serialLine) return Fail("give only one of --pty and --serial");
            serialLine = true;
            (arg == "--pty" ? line.link : line.device) = text;
        } else if (arg == "--baud") {
            if (!number(4000000, &n) || n == 0) return Fail("--baud needs a rate from 1 to 4000000");
            line.baud = static_cast<uint32_t>(n);
            baudGiven = true;
        } else if (arg == "--format") {
            const char* text = value(arg.c_str());
            uint8_t d = 0, p = 0, s = 0;
            if (text == nullptr || !finsim::ParseSerialFormat(text, &d, &p, &s))
                return Fail("--format needs data bits, parity and stop bits, e.g. 7E2 or 8N1");
            line.format = text;
            formatGiven = true;
        } else if (arg == "--modem") {
            line.modem = true;
        } else if (arg == "--connect-rate") {
            if (!number(4000000, &n) || n == 0) return Fail("--connect-rate needs a rate from 1 to 4000000");
            line.modemOptions.connectRate = static_cast<uint32_t>(n);
            options.rasOptions.connectRate = static_cast<uint32_t>(n);
            rateGiven = true;
        } else if (arg == "--guard-ms") {
            if (!number(60000, &n)) return Fail("--guard-ms needs a number of milliseconds from 0 to 60000");
            line.modemOptions.guardMs = static_cast<uint32_t>(n);
            modemOptionGiven = true;
        } else if (arg == "--ring-every") {
            if (!number(86400, &n) || n == 0) return Fail("--ring-every needs a number of seconds from 1 to 86400");
            line.modemOptions.ringEverySec = static_cast<uint32_t>(n);
            modemOptionGiven = true;
        } else if (arg == "--hangup-after") {
            if (!number(0xFFFFFFFFu, &n) || n == 0) return Fail("--hangup-after needs a number of 1 or more");
            line.modemOptions.hangupAfter = static_cast<uint32_t>(n);
            modemOptionGiven = true;
        } else if (arg == "--ignore-escape") {
            line.modemOptions.ignoreEscape = true;
            modemOptionGiven = true;
        } else if (arg == "--connect-after") {
            if (!number(600000, &n) || n == 0)
                return Fail("--connect-after needs a number of milliseconds from 1 to 600000");
            line.modemOptions.connectDelayMs = static_cast<uint32_t>(n);
            modemOptionGiven = true;
        } else if (arg == "--ras") {
            options.ras = true;
        } else if (arg == "--ras-no-carrier-after") {
            if (!number(0xFFFFFFFFu, &n) || n == 0) return Fail("--ras-no-carrier-after needs a number of 1 or more");
            options.rasOptions.noCarrierAfter = static_cast<uint32_t>(n);
            rasOptionGiven = true;
        } else if (arg == "--ras-silent") {
            options.rasOptions.silent = true;
            rasOptionGiven = true;
        } else if (arg == "--echo") {
            line.echo = true;
        } else if (arg == "--node") {
            if (!number(255, &n)) return Fail("--node needs a number from 0 to 255");
            options.node = static_cast<int>(n);
        } else if (arg == "--plc") {
            const char* text = value(arg.c_str());
            std::string kind = text ? text : "";
            if (kind == "cs" || kind == "cj" || kind == "CS" || kind == "CJ") family = finsim::PlcFamily::CSCJ;
            else if (kind == "cv" || kind == "CV") family = finsim::PlcFamily::CV;
            else return Fail("--plc needs cs or cv");
        } else if (arg == "--preset") {
            const char* text = value(arg.c_str());
            if (text == nullptr) return Fail("--preset needs AREA:ADDR=VALUE,...");
            if (!presets.empty()) presets += ",";
            presets += text;
        } else if (arg == "--delay-ms") {
            if (!number(600000, &n)) return Fail("--delay-ms needs a number of milliseconds");
            options.delayMs = static_cast<uint32_t>(n);
        } else if (arg == "--drop-every" || arg == "--bad-fcs-every" || arg == "--close-mid-reply-every") {
            if (!number(0xFFFFFFFFu, &n) || n == 0) return Fail(arg + " needs a number of 1 or more");
            (arg == "--drop-every" ? options.dropEvery
                                   : arg == "--bad-fcs-every" ? options.badFcsEvery : options.closeMidReplyEvery) =
                static_cast<uint32_t>(n);
        } else if (arg == "--stale-sid") {
            options.staleSid = true;
        } else if (arg == "--noise") {
            options.noise = true;
        } else {
            return Fail("unknown option '" + arg + "'");
        }
    }
    if (!options.udp.Enabled() && !options.tcp.Enabled() && !options.finsTcp.Enabled() &&
        !options.connectTcp.Enabled() && !serialLine)
        return Fail("nothing to serve: give --udp, --tcp, --fins-tcp, --connect-tcp, --pty or --serial");
    if ((baudGiven || formatGiven) && line.device.empty())
        return Fail("--baud and --format apply to --serial only (a pseudo-terminal has no line settings)");
    if (line.echo && !serialLine) return Fail("--echo applies to --pty and --serial only");
    if (line.modem && (line.link.empty() || !serialLine)) return Fail("--modem applies to --pty only");
    if (line.modem && line.echo) return Fail("--echo does not apply to --modem (the modem echoes after ATE1)");
    if (modemOptionGiven && !line.modem)
        return Fail("--guard-ms, --ring-every, --hangup-after, --ignore-escape and --connect-after apply to --modem only");
    if (options.ras && !options.tcp.Enabled()) return Fail("--ras applies to --tcp only");
    if (rasOptionGiven && !options.ras) return Fail("--ras-no-carrier-after and --ras-silent apply to --ras only");
    if (rateGiven && !line.modem && !options.ras) return Fail("--connect-rate applies to --modem and --ras only");

    // Before any thread starts, so only the interrupt watcher sees the stop signals.
    platform::InstallInterruptHandling();

    std::mutex outputLock;
    if (verbose) {
        options.log = [&outputLock](const std::string& line) {
            std::lock_guard<std::mutex> guard(outputLock);
            std::fputs(line.c_str(), stderr);
            std::fputc('\n', stderr);
        };
    }

    finsim::Server server(family);
    std::string error;
    if (!presets.empty() && !ApplyPresets(presets, server.Model(), &error)) return Fail(error);
    if (!server.Start(options, &error)) {
        std::cerr << "finsim: " << error << "\n";
        return 1;
    }
    finsim::SerialLine serial(server);
    if (serialLine && !serial.Start(line, &error)) {
        server.Stop();
        std::cerr << "finsim: " << error << "\n";
        return 1;
    }
    {
        std::lock_guard<std::mutex> guard(outputLock);
        if (options.udp.Enabled())
            std::printf("finsim: FINS/UDP on %s:%u\n", options.udp.host.c_str(), unsigned{server.UdpPort()});
        if (options.tcp.Enabled())
            std::printf("finsim: Host Link/TCP on %s:%u%s\n", options.tcp.host.c_str(), unsigned{server.TcpPort()},
                        options.ras ? " behind a simulated RAS device" : "");
        if (options.finsTcp.Enabled())
            std::printf("finsim: FINS/TCP on %s:%u (server node %u)\n", options.finsTcp.host.c_str(),
                        unsigned{server.FinsTcpPort()}, unsigned{server.FinsTcpServerNode()});
        if (serialLine && line.device.empty())
            std::printf("finsim: Host Link on pseudo-terminal %s (link %s)%s\n", serial.Path().c_str(),
                        line.link.c_str(), line.modem ? " behind a simulated modem" : line.echo ? ", echoing" : "");
        if (!line.device.empty())
            std::printf("finsim: Host Link on %s at %u %s%s\n", line.device.c_str(), line.baud, line.format.c_str(),
                        line.echo ? ", echoing" : "");
        if (options.connectTcp.Enabled())
            std::printf("finsim: connecting to %s:%u\n", options.connectTcp.host.c_str(),
                        unsigned{options.connectTcp.port});
        std::fflush(stdout);
    }

    platform::InterruptEvent().Wait();
    serial.Stop();
    server.Stop();
    std::printf("finsim: stopped (%u requests)\n", server.Requests());
    return 0;
}

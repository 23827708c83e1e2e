// The targets of `config target`: udp://, tcp://, fins-tcp://, serial://, modem:// and ras://.
#include <string>

#include "host/commands.h"
#include "host/dialup.h"
#include "host/machine_ports.h"
#include "host/runner.h"
#include "platform/serial_port.h"

namespace hostcli {

namespace {

// "HOST:PORT" or "[IPv6]:PORT" of url (port 1 to 65535, default 9600).
bool ParseHostPort(const std::string& url, const std::string& rest, std::string* host, uint32_t* port,
                   std::string* error) {
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            *error = "target '" + url + "': missing ']' after the IPv6 address";
            return false;
        }
        *host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                *error = "target '" + url + "': expected ':PORT' after ']'";
                return false;
            }
            portText = after.substr(1);
            if (portText.empty()) portText = "?";
        }
    } else {
        size_t colon = rest.rfind(':');
        if (colon != std::string::npos && rest.find(':') != colon) {
            *error = "target '" + url + "': write an IPv6 address in brackets, e.g. udp://[::1]:9600";
            return false;
        }
        *host = colon == std::string::npos ? rest : rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) portText = "?";
        }
    }
    if (host->empty() || host->find_first_of(" \t/") != std::string::npos) {
        *error = "target '" + url + "' needs a host name or address";
        return false;
    }
    *port = 9600;
    if (!portText.empty() && (!ParseUnsigned(portText, 65535, port) || *port == 0)) {
        *error = "target '" + url + "': the port must be 1 to 65535";
        return false;
    }
    return true;
}

bool ParseModemTarget(const std::string& url, const std::string& rest, Target* target, std::string* error) {
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        *error = "target '" + url + "': expected modem://ID/NUMBER (the modem's ID as 'halvorn modems' lists it, "
                 "0 for the first modem, then the phone number)";
        return false;
    }
    std::string id = rest.substr(0, slash);
    if (!ParseUnsigned(id, 0xFFFFFFFFu, &target->modemId)) {
        *error = "target '" + url + "': the modem ID '" + id + "' must be a number from 0 to 4294967295 (0: the first modem)";
        return false;
    }
    std::string number = rest.substr(slash + 1);
    if (number.empty()) {
        *error = "target '" + url + "' needs a phone number after the modem ID, e.g. modem://1/5550100";
        return false;
    }
    std::string why;
    if (!DecodeUrlText(number, "the phone number", &target->phoneNumber, &why)) {
        *error = "target '" + url + "': " + why;
        return false;
    }
    return true;
}

bool ParseRasTarget(const std::string& url, const std::string& rest, Target* target, std::string* error) {
    size_t slash = rest.find('/');
    if (slash == std::string::npos || slash + 1 == rest.size()) {
        *error = "target '" + url + "' needs the AT command after the address, e.g. ras://10.0.0.5:4001/ATD5550100";
        return false;
    }
    if (!ParseHostPort(url, rest.substr(0, slash), &target->host, &target->port, error)) return false;
    std::string why;
    if (!DecodeUrlText(rest.substr(slash + 1), "the AT command", &target->atCommand, &why)) {
        *error = "target '" + url + "': " + why;
        return false;
    }
    return true;
}

}  // namespace

bool ParseTarget(const std::string& url, Target* target, std::string* error) {
    *target = Target{};
    struct Scheme {
        const char* prefix;
        const char* transport;
    };
    static const Scheme kSchemes[] = {{"udp://", "UDP"},     {"tcp://", "TCP"},     {"fins-tcp://", "FINS/TCP"},
                                      {"serial://", "Serial"}, {"modem://", "Modem"}, {"ras://", "RAS"}};
    const Scheme* scheme = nullptr;
    for (const Scheme& s : kSchemes)
        if (url.rfind(s.prefix, 0) == 0) scheme = &s;
    if (scheme == nullptr) {
        *error = "target '" + url + "' must start with udp://, tcp://, fins-tcp://, serial://, modem:// or ras://";
        return false;
    }
    target->transport = scheme->transport;
    const std::string rest = url.substr(std::char_traits<char>::length(scheme->prefix));
    if (target->transport == "Serial") {
        // serial:///dev/ttyUSB0: the COM port the machine settings map to that device.
        if (!rest.empty() && rest[0] == '/') {
            for (uint32_t n = 1; n <= 255; ++n) {
                if (platform::SerialDevicePath(n) != rest) continue;
                target->port = n;
                return true;
            }
            *error = "target '" + url + "': no COM port is mapped to " + rest +
                     "; map one first, e.g. halvorn config port COM5 " + rest + " (see 'halvorn config --help')";
            return false;
        }
        if (!ParseComPort(rest, &target->port)) {
            *error = "target '" + url + "': expected serial://COMn with n from 1 to 255, or serial://DEVICE for a "
                     "device a COM port is mapped to";
            return false;
        }
        return true;
    }
    if (target->transport == "Modem") return ParseModemTarget(url, rest, target, error);
    if (target->transport == "RAS") return ParseRasTarget(url, rest, target, error);
    return ParseHostPort(url, rest, &target->host, &target->port, error);
}

}  // namespace hostcli

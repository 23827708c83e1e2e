#include "host/explain.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/settings.h"
#include "config/settings_schema.h"
#include "fins/fins_codec.h"
#include "fins/fins_tag.h"
#include "runtime/refcount.h"
#include "platform/serial_port.h"
#include "platform/text.h"

namespace hostcli {
namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string Text(const std::vector<SettingsEntry>& settings, const char* key) {
    int at = FindEntry(settings, key);
    const char* text = nullptr;
    if (at >= 0 && hvGetStr(settings[at].value.Get(), &text) && text != nullptr) return text;
    const SettingValue& fallback = SettingOf(key).fallback;
    return fallback.text != nullptr ? fallback.text : "";
}

uint32_t Number(const std::vector<SettingsEntry>& settings, const char* key) {
    int at = FindEntry(settings, key);
    uint32_t n = 0;
    if (at >= 0 && hvGetU32(settings[at].value.Get(), &n)) return n;
    return SettingOf(key).fallback.number;
}

// The interface IO.Type names, as the driver's layer factory reads it.
InterfaceType TypeOf(const std::vector<SettingsEntry>& settings) {
    return ParseInterfaceType(Text(settings, "IO.Type"), InterfaceSpelling::WordOrLetter);
}

}  // namespace

std::string WithEndCodeMeanings(std::string_view reason) {
    static constexpr std::string_view kMark = "end-code [";
    std::string out;
    size_t pos = 0;
    for (size_t at = reason.find(kMark); at != std::string_view::npos; at = reason.find(kMark, pos)) {
        const size_t digits = at + kMark.size();
        const size_t close = digits + 4;
        if (close + 2 > reason.size() || reason.substr(close, 2) != "h]") {
            out += reason.substr(pos, digits - pos);
            pos = digits;
            continue;
        }
        char* end = nullptr;
        const std::string hex(reason.substr(digits, 4));
        const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
        out += reason.substr(pos, close + 2 - pos);
        pos = close + 2;
        const char* meaning = end == hex.c_str() + 4 ? fins::EndCodeMeaning(static_cast<uint16_t>(code)) : "";
        if (*meaning != '\0') out += std::string(" (") + meaning + ")";
    }
    out += reason.substr(pos);
    return out;
}

std::string TargetText(const std::vector<SettingsEntry>& settings) {
    const InterfaceType type = TypeOf(settings);
    if (type == InterfaceType::Ethernet || type == InterfaceType::RAS) {
        std::string host = Text(settings, "IO.Ethernet.MainIP");
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        const std::string transport = type == InterfaceType::RAS ? "RAS over TCP" : Text(settings, "IO.Ethernet.Transport");
        return host + ":" + std::to_string(Number(settings, "IO.Ethernet.MainPort")) + " (" + transport + ")";
    }
    if (type == InterfaceType::Serial) {
        const uint32_t port = Number(settings, "IO.Serial.Port");
        return "COM" + std::to_string(port) + " (" + platform::SerialDevicePath(port) + ")";
    }
    if (type == InterfaceType::Modem) return "the modem's call to " + Text(settings, "IO.TAPI.PhoneNumber");
    return "IO.Type '" + Text(settings, "IO.Type") + "'";
}

std::string ExplainFailure(std::string_view reason, const std::vector<SettingsEntry>& settings, uint64_t lastAttemptMs,
                           uint64_t nowMs, uint32_t entry) {
    const bool udp = TypeOf(settings) == InterfaceType::Ethernet &&
                     platform::EqualsNoCase(Text(settings, "IO.Ethernet.Transport"), "UDP");
    if (Contains(reason, "ECONNREFUSED"))
        return std::string(udp ? "nothing serves FINS/UDP at " : "the connection was refused by ") + TargetText(settings) +
               ": are the address and the port right, and is the PLC's FINS service on?";
    if (Contains(reason, "TIMEOUT")) {
        uint32_t timeout = Number(settings, "IO.TimeoutMs");
        if (timeout == 0) timeout = 1000;
        timeout = std::min<uint32_t>(timeout, 60000);
        const std::string key = "Fins.AddressList." + std::to_string(entry);
        const std::string address = Text(settings, key.c_str());
        return "no reply from " + TargetText(settings) + " within " + std::to_string(timeout) +
               " ms (IO.TimeoutMs): is the PLC on and reachable, and " +
               (address.empty() ? key + " (the tag's N1) is not set" : "is " + key + " '" + address + "' its FINS address?");
    }
    if (!Contains(reason, "not connected")) return "";
    if (Number(settings, "IO.ConnectionMode") != 0)
        return "the connection is in manual mode (IO.ConnectionMode " + std::to_string(Number(settings, "IO.ConnectionMode")) +
               "): the driver does not connect to " + TargetText(settings) +
               " by itself (set IO.ConnectionMode 0 to let it)";
    if (Number(settings, "IO.RecoverEnable") == 0)
        return "the link to " + TargetText(settings) + " is down and IO.RecoverEnable is 0, so the driver does not retry";
    std::string text = "the link to " + TargetText(settings) + " is down";
    if (lastAttemptMs != 0) {
        const uint32_t periodSec = Number(settings, "IO.RecoverPeriodSec");
        const uint64_t due = lastAttemptMs + uint64_t{periodSec} * 1000;
        const uint64_t left = due > nowMs ? (due - nowMs + 999) / 1000 : 0;
        text += "; next try in " + std::to_string(left) + " s (IO.RecoverPeriodSec " + std::to_string(periodSec) + ")";
    }
    return text;
}

bool IsControllerStatusTag(int16_t n1, int16_t n2) {
    if (n1 < 0 || n2 < 0) return false;
    const fins::N2Fields f = fins::DecodeN2(static_cast<uint16_t>(n2));
    return f.commandType == static_cast<unsigned>(fins::CommandType::Controller) && f.area == fins::kControllerStatus;
}

std::string ControllerStatusText(HVALUE value) {
    uint32_t n[4] = {0, 0, 0, 0};
    if (hvGetArraySize(value) != 4) return "";
    for (uint32_t i = 0; i < 4; ++i) {
        HVALUE raw = nullptr;
        if (!hvGetElem(value, i, &raw)) return "";
        HValueRef item = HValueRef::Adopt(raw);
        if (!hvGetU32(item.Get(), &n[i])) return "";
    }
    // CONTROLLER STATUS READ: status 00 stopped, 01 running, 80 CPU on standby;
    // mode 00 PROGRAM, 02 MONITOR, 04 RUN.
    const char* mode = n[1] == 0 ? "PROGRAM" : n[1] == 2 ? "MONITOR" : n[1] == 4 ? "RUN" : nullptr;
    const char* run = n[0] == 0 ? "stopped" : n[0] == 1 ? "running" : n[0] == 0x80 ? "CPU on standby" : nullptr;
    auto flags = [](const char* what, uint32_t word) {
        if (word == 0) return std::string("no ") + what + " error";
        char hex[16];
        std::snprintf(hex, sizeof hex, "%04Xh", static_cast<unsigned>(word));
        std::string bits;
        for (int b = 15; b >= 0; --b)
            if (word & (1u << b)) bits += (bits.empty() ? "" : ", ") + std::to_string(b);
        return std::string(what) + " error flags " + hex + " (bit" + (bits.find(',') != std::string::npos ? "s " : " ") + bits + ")";
    };
    std::string text = mode != nullptr ? std::string(mode) + " mode" : "mode " + std::to_string(n[1]);
    text += std::string(", ") + (run != nullptr ? run : "status " + std::to_string(n[0]));
    text += "; " + flags("fatal", n[2]) + "; " + flags("non-fatal", n[3]);
    return text + " [" + std::to_string(n[0]) + " " + std::to_string(n[1]) + " " + std::to_string(n[2]) + " " +
           std::to_string(n[3]) + "]";
}

}  // namespace hostcli

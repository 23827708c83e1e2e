// The config commands: init, dialog, show, get, set, delete, target and port.
#include <cstdlib>
#include <ostream>

#include "config/settings_schema.h"
#include "diagnostics/value_text.h"
#include "host/dialup.h"
#include "host/machine_ports.h"
#include "host/runner.h"
#include "host/setting_check.h"
#include "host/driver_host.h"
#include "host/settings_file.h"
#include "host/tag_notation.h"
#include "host/value_literal.h"
#include "host/value_output.h"
#include "platform/environment.h"
#include "platform/interrupt.h"
#include "platform/machine_settings.h"
#include "platform/serial_port.h"
#include "platform/telephony.h"

namespace hostcli {

int Runner::Config(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError("config needs a subcommand: init, show, get, set, delete, target, port or dialog");
    const std::string& sub = args[0];
    if (sub == "init") RefuseUnknownOptions(args, 1, "config init", {"--force"});
    else if (sub == "set") RefuseUnknownOptions(args, 1, "config set", {"--type"});
    else if (sub == "target") RefuseUnknownOptions(args, 1, "config target", {"--fins"});
    else RefuseUnknownOptions(args, 1, "config " + sub, {});
    if (sub == "init") {
        bool force = false;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--force")
                force = true;
            else
                throw UsageError("config init takes only --force");
        }
        if (int status = OpenHost(true, force); status != kExitOk) return status;
        m_out << "created " << m_options.settings << " with " << m_host.Parameters().size() << " parameters\n";
        return Finish(kExitOk);
    }
    if (sub == "dialog") {
        if (args.size() != 1) throw UsageError("config dialog takes no arguments");
        if (int status = OpenHost(); status != kExitOk) return status;
        // The dialog's own loop does not see a signal: an interrupt ends it, and the run, unsaved.
        platform::SetInterruptAction([this] {
            m_err << "halvorn: interrupted, the dialog is closed without saving\n" << std::flush;
            std::_Exit(InterruptedStatus());
        });
        // OK saves into the settings value (written back by Finish); Cancel leaves it.
        const Outcome shown = m_host.Dialog();
        platform::SetInterruptAction(nullptr);
        if (!shown.Ok()) {
            // The driver logs why it could not show the sheet; Cancel logs nothing.
            if (shown.reason.empty())
                Fail("the configuration dialog was cancelled");
            else
                Fail("the configuration dialog could not be shown: " + shown.reason);
            return Finish(kExitFailed);
        }
        return Finish(kExitOk);
    }
    if (sub == "show") {
        if (args.size() != 1) throw UsageError("config show takes no arguments");
        if (int status = OpenHost(); status != kExitOk) return status;
        for (const SettingsEntry& e : m_host.Parameters())
            m_out << e.name << " = " << ConfigValueText(e.value.Get()) << '\n';
        return Finish(kExitOk);
    }
    if (sub == "get") {
        if (args.size() != 2) throw UsageError("usage: config get KEY");
        if (int status = OpenHost(); status != kExitOk) return status;
        int i = FindEntry(m_host.Parameters(), args[1]);
        if (i < 0) {
            Fail(m_options.settings + " has no parameter '" + args[1] + "'");
            return Finish(kExitFailed);
        }
        m_out << ConfigValueText(m_host.Parameters()[i].value.Get()) << '\n';
        return Finish(kExitOk);
    }
    if (sub == "set") return ConfigSet(args);
    if (sub == "delete") {
        if (args.size() != 2) throw UsageError("usage: config delete KEY");
        if (int status = OpenHost(false, false, args[1]); status != kExitOk) return status;
        if (FindEntry(m_host.Parameters(), args[1]) < 0) {
            Fail(m_options.settings + " has no parameter '" + args[1] + "'");
            return Finish(kExitFailed);
        }
        std::string error;
        if (!m_host.ChangeParameters({}, {args[1]}, &error)) {
            Fail(error);
            return kExitFailed;
        }
        return Finish(kExitOk);
    }
    if (sub == "target") return ConfigTarget(args);
    throw UsageError("unknown config subcommand '" + sub + "'");
}

int Runner::ConfigSet(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string typeWord;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--type") {
            if (i + 1 >= args.size()) throw UsageError("--type needs a type");
            typeWord = args[++i];
        } else if (args[i].rfind("--type=", 0) == 0) {
            typeWord = args[i].substr(7);
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) throw UsageError("usage: config set KEY VALUE [--type TYPE]");
    LiteralType explicitType{};
    if (!typeWord.empty() && (!ParseLiteralType(typeWord, true, &explicitType) || explicitType == LiteralType::Hv))
        throw UsageError("unknown --type '" + typeWord + "' (use str, u32, i32, bool, r64, i8, u8, i16, u16, r32, time or null)");
    const std::string& key = positional[0];
    const std::string& text = positional[1];
    if (key.find_first_not_of(" \t") == std::string::npos) throw UsageError("config set needs a key, not an empty name");
    if (int status = OpenHost(false, false, key); status != kExitOk) return status;
    HValueRef value;
    std::string error;
    size_t colon = text.find(':');
    LiteralType literal{};
    const bool typed = !typeWord.empty() || (colon != std::string::npos && ParseLiteralType(text.substr(0, colon), false, &literal));
    bool ok = false;
    if (!typeWord.empty()) ok = ParsePlainValue(explicitType, text, &value, &error);
    else if (typed) ok = ParseWholeLiteral(text, &value, &error);
    if (const SettingRow* row = FindSetting(key)) {
        // A key the driver knows takes what its schema row says, typed or not.
        if (!typed) {
            ok = ParseSettingText(*row, text, &value, &error);
        } else if (ok) {
            error = SettingValueProblem(*row, value.Get());
            ok = error.empty();
        }
        if (!ok) {
            Fail(key + ": " + error);
            return Finish(kExitFailed);
        }
    } else {
        int existing = FindEntry(m_host.Parameters(), key);
        LiteralType t{};
        const unsigned existingType =
            existing >= 0 ? hvGetType(m_host.Parameters()[existing].value.Get()) : unsigned{HV_NULL};
        const std::string unknown = UnknownKeyMessage(key);
        if (existing < 0 && (!typed || !ClosestKey(key).empty())) {
            // A slip of a known key is refused however it is typed; a key of the host's own needs its type.
            Fail(unknown + (typed ? "" : "; to keep a key of your own anyway, give its type (u32:5, --type u32)"));
            return Finish(kExitFailed);
        }
        if (!typed) ok = LiteralTypeOfCode(existingType, &t) ? ParsePlainValue(t, text, &value, &error)
                                                          : ParseLooseValue(text, HV_NULL, &value, &error);
        if (!ok) {
            Fail(key + ": " + error);
            return Finish(kExitFailed);
        }
        if (existing < 0) m_err << "halvorn: note: " << unknown << "; stored as given, the driver does not read it\n";
    }
    if (!m_host.ChangeParameters({{key, value}}, {}, &error)) {
        Fail(error);
        return kExitFailed;
    }
    int i = FindEntry(m_host.Parameters(), key);
    if (i >= 0) m_out << m_host.Parameters()[i].name << " = " << ConfigValueText(m_host.Parameters()[i].value.Get()) << '\n';
    return Finish(kExitOk);
}

int Runner::ConfigPort(const std::vector<std::string>& args) {
    uint32_t port = 0;
    if (args.size() != 3 || !ParseComPort(args[1], &port))
        throw UsageError("usage: config port COMn DEVICE (n from 1 to 255)");
    std::string custom;
    const std::string path = platform::MachineSettingsPath();
    const std::string line = "COM" + std::to_string(port) + "=" + args[2];
    if (!platform::EnvironmentValue("LUMOX_MACHINE_CONFIG", &custom) || custom.empty()) {
        Fail("the port mapping belongs in " + path +
             ", the machine-wide settings, which halvorn does not change: add the line '" + line +
             "' to its section [" + platform::kSerialPortsKey +
             "] yourself, or set LUMOX_MACHINE_CONFIG to a settings file of your own");
        return kExitFailed;
    }
    std::string error;
    std::string duplicates;
    if (!SetPortMapping(port, args[2], &error, &duplicates)) {
        Fail("cannot change " + path + ": " + error);
        return kExitFailed;
    }
    m_out << path << ": " << line << '\n';
    if (!duplicates.empty())
        m_err << "halvorn: warning: " << path << " holds " << duplicates
              << "; the last one is what the driver reads, and it was changed\n";
    return kExitOk;
}

int Runner::ConfigTarget(const std::vector<std::string>& args) {
    const char* const usage =
        "usage: config target udp://HOST:PORT|tcp://HOST:PORT|fins-tcp://HOST:PORT|serial://COMn|modem://ID/NUMBER|"
        "ras://HOST:PORT/AT-COMMAND [--fins NET.NODE.UNIT]";
    std::string url;
    std::string fins;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--fins") {
            if (i + 1 >= args.size()) throw UsageError("--fins needs NET.NODE.UNIT");
            fins = args[++i];
        } else if (url.empty()) {
            url = args[i];
        } else {
            throw UsageError(usage);
        }
    }
    if (url.empty()) throw UsageError(usage);
    Target target;
    std::string error;
    if (!ParseTarget(url, &target, &error)) throw UsageError(error);
    if (!fins.empty() && !IsFinsAddress(fins))
        throw UsageError("--fins is NET.NODE.UNIT, three numbers 0 to 255 (e.g. 0.10.0)");
    if (int status = OpenHost(); status != kExitOk) return status;
    std::vector<SettingsEntry> set = TargetParameters(m_host.Parameters(), target, fins);
    if (!m_host.ChangeParameters(set, {}, &error)) {
        Fail(error);
        return kExitFailed;
    }
    for (const SettingsEntry& e : set) {
        int i = FindEntry(m_host.Parameters(), e.name);
        if (i >= 0) m_out << m_host.Parameters()[i].name << " = " << ConfigValueText(m_host.Parameters()[i].value.Get()) << '\n';
    }
    // The target is stored either way; a modem the driver will not find is worth a word now.
    if (target.transport == "Modem") {
        std::string problem = ModemLookupProblem(target.modemId, platform::ReadLineDevices(), platform::MachineSettingsPath());
        if (!problem.empty()) m_err << "halvorn: note: " << problem << '\n';
    }
    return Finish(kExitOk);
}

std::vector<SettingsEntry> TargetParameters(const std::vector<SettingsEntry>& current, const Target& target,
                                            const std::string& fins) {
    auto text = [](const char* s) {
        HValueRef v = HValueRef::Create();
        hvSetStr(v.Get(), s);
        return v;
    };
    auto number = [](uint32_t n) {
        HValueRef v = HValueRef::Create();
        hvSetU32(v.Get(), n);
        return v;
    };
    auto flag = [](bool on) {
        HValueRef v = HValueRef::Create();
        hvSetI32(v.Get(), on ? 1 : 0);
        return v;
    };
    auto socket = [&](const char* type, const char* transport) {
        // Only an IPv6 address has a colon (ParseTarget took the brackets off).
        bool ipv6 = target.host.find(':') != std::string::npos;
        return std::vector<SettingsEntry>{
            {"IO.Type", text(type)},
            {"IO.Ethernet.Transport", text(transport)},
            {"IO.Ethernet.MainIP", text(target.host.c_str())},
            {"IO.Ethernet.MainPort", number(target.port)},
            {"IO.Ethernet.UseIPv6", flag(ipv6)},
        };
    };
    std::vector<SettingsEntry> set;
    if (target.transport == "Serial") {
        set = {{"IO.Type", text("Serial")}, {"IO.Serial.Port", number(target.port)}};
    } else if (target.transport == "Modem") {
        set = {{"IO.Type", text("Modem")}};
        for (SettingsEntry& e : ModemTargetParameters(current, target.modemId, target.phoneNumber))
            set.push_back(std::move(e));
    } else if (target.transport == "RAS") {
        // The device is reached over TCP whatever transport the Ethernet target had.
        set = socket("RAS", "TCP");
        for (SettingsEntry& e : RasTargetParameters(current, target.atCommand)) set.push_back(std::move(e));
    } else {
        set = socket("Ethernet", target.transport.c_str());
    }
    uint32_t listSize = 0;
    int at = FindEntry(current, "Fins.AddressListSize");
    if (at >= 0 && !hvGetU32(current[at].value.Get(), &listSize)) listSize = 0;
    if (listSize == 0) {
        set.push_back({"Fins.AddressList.0", text(fins.empty() ? "0.0.0" : fins.c_str())});
        set.push_back({"Fins.AddressListSize", number(1)});
    } else if (!fins.empty()) {
        set.push_back({"Fins.AddressList.0", text(fins.c_str())});
    }
    return set;
}

}  // namespace hostcli

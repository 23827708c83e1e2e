#include "host/commands.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include "host/demo.h"
#include "host/suggest.h"
#include "host/runner.h"
#include "host/setting_check.h"
#include "host/driver_host.h"
#include "host/settings_file.h"
#include "host/tag_notation.h"
#include "host/value_literal.h"
#include "host/value_output.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_content.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "platform/process.h"

namespace hostcli {

bool ParseUnsigned(const std::string& text, uint32_t max, uint32_t* out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

void RefuseUnknownOptions(const std::vector<std::string>& words, size_t first, const std::string& command,
                          std::initializer_list<const char*> known) {
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.rfind("--", 0) != 0) continue;
        const std::string name = w.substr(0, w.find('='));
        std::vector<std::string> names;
        bool ok = false;
        for (const char* k : known) {
            ok = ok || name == k;
            names.push_back(k);
        }
        if (ok) continue;
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        throw UsageError("unknown option '" + w + "' for " + command + DidYouMean(name, names) +
                         (list.empty() ? "; it takes no option" : "; it takes " + list));
    }
}

int Runner::OpenHost(bool createNew, bool overwrite, const std::string& changing) {
    std::string error;
    std::string driver = DriverModulePath(m_options.driver);
    if (!m_host.Open(driver, m_options.settings, createNew, overwrite, &error)) {
        Fail(error);
        return platform::InterruptRequested() ? InterruptedStatus() : kExitFailed;
    }
    // The driver may have filled or migrated the value right away.
    bool written = false;
    if (!m_host.SaveIfChanged(&written, &error)) {
        Fail(error);
        return kExitFailed;
    }
    // A person at a terminal sees a connection, a dial and a RAS device progress.
    if (&m_err == &std::cerr && platform::IsTerminal(platform::StandardStream::Error))
        m_host.SetProgress([](const std::string& line) { std::cerr << "halvorn: " << line << std::endl; });
    // A hand-edited file: what the driver would ignore, read otherwise or refuse is said now.
    for (const SettingsEntry& e : m_host.Parameters()) {
        if (!changing.empty() && SameName(e.name, changing)) continue;
        const SettingRow* row = FindSetting(e.name);
        std::string problem;
        if (row != nullptr) {
            problem = SettingValueProblem(*row, e.value.Get());
            if (!problem.empty()) problem = e.name + ": " + problem;
        } else if (!ClosestKey(e.name).empty()) {
            problem = UnknownKeyMessage(e.name) + "; the driver does not read it";
        }
        if (!problem.empty()) m_err << "halvorn: note: " << m_options.settings << ": " << problem << '\n';
    }
    return kExitOk;
}

int InterruptedStatus() {
    int status = platform::InterruptExitStatus();
    return status != 0 ? status : 130;
}

void Runner::SayLogNotices() {
    for (const std::string& notice : m_host.TakeLogNotices()) m_err << "halvorn: warning: " << notice << '\n';
}

int Runner::Finish(int status) {
    SayLogNotices();
    if (platform::InterruptRequested()) {
        m_err << "halvorn: interrupted, stopping\n";
        status = InterruptedStatus();
    }
    if (m_host.Started()) {
        HRESULT hr = m_host.Stop();
        if (FAILED(hr)) {
            Fail("stopping the driver failed: hr=" + HexResult(hr));
            status = status == kExitOk ? kExitFailed : status;
        }
    }
    bool written = false;
    std::string error;
    if (!m_host.SaveIfChanged(&written, &error)) {
        Fail(error);
        if (status == kExitOk) status = kExitFailed;
    }
    return status;
}

int Runner::Run(const std::string& command, const std::vector<std::string>& args) {
    static const std::vector<std::string> kCommands = {"config", "read",   "write", "poll",   "validate", "browse",
                                                       "exec",   "dial",   "hangup", "modems", "demo", "monitor"};
    if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end())
        throw UsageError("unknown command '" + command + "'" + DidYouMean(command, kCommands));
    for (const std::string& a : args) {
        if ((a == "--help" || a == "-h") && PrintCommandHelp(m_out, command)) return kExitOk;
    }
    if (command == "demo") return Demo(args);
    if (command == "modems") return Modems(args);
    if (command == "config" && !args.empty() && args[0] == "port") return ConfigPort(args);
    // Not for demo, which would point the file at its simulator.
    if (std::string fromEnvironment;
        m_options.settings.empty() && platform::EnvironmentValue("HALVORN_SETTINGS", &fromEnvironment))
        m_options.settings = fromEnvironment;
    if (m_options.settings.empty())
        throw UsageError("--settings FILE is required (or set HALVORN_SETTINGS to the settings file)");
    if (command == "config") return Config(args);
    if (command == "exec") {
        RefuseUnknownOptions(args, 0, "exec", {"--json", "--raw"});
        std::vector<std::string> rest = args;
        m_form = TakeForm(&rest);
        if (!rest.empty()) throw UsageError("exec takes only --json or --raw (it reads standard input)");
        return Exec();
    }
    if (command == "poll" || command == "monitor") return Poll(args, command == "monitor");
    if (command == "read" || command == "write" || command == "validate" || command == "browse")
        return Single(command, args);
    return Dialup(command, args);
}

int Runner::Demo(const std::vector<std::string>& args) {
    DemoOptions demo;
    demo.driver = m_options.driver;
    demo.settings = m_options.settings;
    RefuseUnknownOptions(args, 0, "demo", {"--tcp", "--serial", "--keep"});
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--tcp") {
            demo.tcp = true;
        } else if (args[i] == "--serial") {
            demo.serial = true;
        } else if (args[i] == "--keep") {
            demo.keep = true;
        } else {
            throw UsageError("usage: demo [--settings FILE] [--tcp | --serial] [--keep]");
        }
    }
    if (demo.tcp && demo.serial) throw UsageError("demo takes one of --tcp and --serial");
    return RunDemo(demo, m_out, m_err);
}

namespace {

int ShowVersion(const GlobalOptions& options, std::ostream& out, std::ostream& err) {
    DriverModule module;
    std::string error;
    std::string driver = DriverModulePath(options.driver);
    if (!module.Load(driver, &error)) {
        err << "halvorn: " << error << '\n';
        return kExitFailed;
    }
    int32_t full = module.LumoxLibGetVersionFull();
    const char* name = module.GetDriverName();
    out << "driver: " << (name ? name : "?") << '\n'
        << "module: " << driver << '\n'
        << "framework: " << ((full >> 24) & 0xFF) << '.' << ((full >> 16) & 0xFF) << '.' << (full & 0xFFFF)
        << '\n';
    return kExitOk;
}

}  // namespace

std::string DriverModulePath(const std::string& option) {
    if (!option.empty()) return option;
    std::string beside = platform::JoinPath(platform::ExecutableDirectory(), platform::ModuleFileName("halvorn"));
#ifdef HALVORN_MODULE_FROM_BINDIR
    // Installed: the module lives in the library directory, not beside the program.
    if (!platform::FileExists(beside)) return platform::JoinPath(platform::ExecutableDirectory(), HALVORN_MODULE_FROM_BINDIR);
#endif
    return beside;
}

bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    std::string current;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            current += c;
            if (c == '\\' && i + 1 < line.size()) {
                current += line[++i];
            } else if (c == '\'') {
                quoted = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) words->push_back(std::move(current));
            current.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        current += c;
        if (c == '\'') quoted = true;
    }
    if (quoted) {
        *error = "unclosed quote in: " + line;
        return false;
    }
    if (inWord) words->push_back(std::move(current));
    return true;
}

int RunHalvorn(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    GlobalOptions options;
    size_t i = 0;
    bool version = false;
    // --driver or --settings at args[i] (with its value, i moved past it), wherever it stands.
    auto takeGlobalOption = [&]() {
        const std::string& a = args[i];
        auto value = [&](const char* option) {
            if (i + 1 >= args.size()) throw UsageError(std::string(option) + " needs a value");
            return args[++i];
        };
        if (a == "--driver") options.driver = value("--driver");
        else if (a.rfind("--driver=", 0) == 0) options.driver = a.substr(9);
        else if (a == "--settings") options.settings = value("--settings");
        else if (a.rfind("--settings=", 0) == 0) options.settings = a.substr(11);
        else return false;
        return true;
    };
    try {
        for (; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (takeGlobalOption()) continue;
            if (a == "--help" || a == "-h") {
                PrintFullHelp(out);
                return kExitOk;
            } else if (a == "--version") version = true;
            else if (!a.empty() && a[0] == '-') throw UsageError("unknown option '" + a + "'");
            else break;
        }
        if (version) return ShowVersion(options, out, err);
        if (i >= args.size()) throw UsageError("no command given");
        std::string command = args[i];
        // --driver and --settings may follow the command too (read D100 --settings s.cfg).
        std::vector<std::string> rest;
        for (++i; i < args.size(); ++i)
            if (!takeGlobalOption()) rest.push_back(args[i]);
        if (command == "help") {
            if (rest.empty()) {
                PrintFullHelp(out);
                return kExitOk;
            }
            if (!PrintCommandHelp(out, rest[0])) throw UsageError("no help for '" + rest[0] + "'");
            return kExitOk;
        }
        Runner runner(options, out, err);
        return runner.Run(command, rest);
    } catch (const UsageError& e) {
        err << "halvorn: " << e.message << '\n' << kUsage << "Try 'halvorn --help'.\n";
        return kExitUsage;
    }
}

}  // namespace hostcli

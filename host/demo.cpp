#include "host/demo.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "diagnostics/value_text.h"
#include "host/commands.h"
#include "host/driver_host.h"
#include "host/tag_notation.h"
#include "host/value_output.h"
#include "platform/directory.h"
#include "platform/environment.h"
#include "platform/file_content.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "sim/frontends.h"
#include "sim/serial_line.h"

namespace hostcli {
namespace {

// Area codes for the simulator's memory model only; the driver is given tag names such as D100 and
// works out its own addressing.
constexpr uint8_t kDmArea = 0x82;
constexpr uint8_t kCioArea = 0xB0;
// The middle number of kFinsAddress is this node, so the two change together: node 1 is reached as
// 0.1.0.
constexpr int kPlcNode = 1;
constexpr const char* kFinsAddress = "0.1.0";
// PrepareSettings() builds the log file pattern from these two and LatestLog() finds the files by
// them, so both must keep using the same pair.
constexpr const char* kLogPrefix = "FINS_";
constexpr const char* kLogSuffix = ".log";
// Used on both sides of the mapping: machine.conf gets a line COM7=LINK, and the driver's target
// gets port 7.
constexpr uint32_t kDemoComPort = 7;

// Words the simulated PLC holds before the driver talks to it.
struct Preset {
    const char* name;
    uint8_t area;
    uint32_t word;
    uint16_t value;
};
// kSteps counts on two of these. D101 is never written, so its 5678 must turn up in the final
// block read. Bit 3 of CIO10 starts clear, as 0x0001 sets bit 0 alone, so reading back 1 shows
// that the write arrived.
const Preset kPresets[] = {
    {"D100", kDmArea, 100, 1234},
    {"D101", kDmArea, 101, 5678},
    {"CIO10", kCioArea, 10, 0x0001},
};

// One tag of the tour: read, written (when value is set) and read back.
// expected is the text the last read must show; traced keeps the log lines of
// the write and of the read-back for the road of a request.
struct Step {
    const char* tag;
    const char* type;
    const char* value;
    const char* expected;
    bool traced;
};
// Order matters, because the last step reads what the first two wrote. In 32 bits -70000 is
// 0xFFFEEE90; the low word 0xEE90 (61072) lands in D102 and the high word 0xFFFE (65534) in D103.
// The string comes back filled with blanks to ten characters, hence the three after Halvorn.
const Step kSteps[] = {
    {"D100", "u16", "4321", "4321", false},
    {"D102:i32", "i32", "-70000", "-70000", true},
    {"D104:f32", "f32", "2.5", "2.5", false},
    {"D110:str10", "str10", "Halvorn", "Halvorn   ", false},
    {"CIO10.03", "bit", "1", "1", false},
    // D100 as written, D101 as preset, D102-D103 the two words of -70000.
    {"D100[4]", "u16[4]", nullptr, "4321 5678 61072 65534", false},
};

// These are read with no expected text, and with an empty type so that Numbers() fills in the one
// the driver reports.
const char* const kFrameworkTags[] = {
    "IO.PhysicalLayerStatus",
    "IO.LumoxEvent",
    "IO.Stats.Total.BytesSent",
    "IO.Stats.Total.BytesRecv",
    "IO.Stats.Total.ConnectionCount",
    "IO.Stats.Total.TimeConnectedSeconds",
    "IO.Stats.Partial.BytesSent",
    "IO.Stats.Partial.BytesRecv",
};

// Each width includes the blank before the next column: the longest framework tag has 35
// characters, which leaves one. ReadStep() indents list items by the sum of the four, 65.
constexpr size_t kTagWidth = 36;
constexpr size_t kTypeWidth = 7;
constexpr size_t kNumbersWidth = 16;
constexpr size_t kRequestWidth = 6;

// Text that fills or exceeds the width still gets one blank, so columns may shift but never run
// together: at width 6, "D100" gets two blanks and a six-letter text gets one.
std::string Pad(const std::string& text, size_t width) {
    return text.size() >= width ? text + ' ' : text + std::string(width - text.size(), ' ');
}

std::string Directory(const std::string& path) { return platform::ParentFolder(path); }

// The log lines written between two looks at the log.
struct LogMark {
    // Empty when there was no log yet; size is then 0 and Since() returns the whole of whatever
    // file has appeared.
    std::string file;
    size_t size = 0;
};

// Kept as raw log text while the requests run and cut into lines by ShowRoads(), so the log
// excerpts do not break up the table of reads and writes.
struct RoadOfRequest {
    std::string title;
    std::string lines;
};

// Good for a single Run(): Shutdown() destroys m_host, so nothing that uses the driver may be
// called after it, and m_failed is never cleared.
class Demo {
public:
    Demo(const DemoOptions& options, std::ostream& out, std::ostream& err)
        : m_options(options), m_out(out), m_err(err), m_host(std::make_unique<DriverHost>()) {}

    int Run();

private:
    // The three setup steps return false only after Fail() has reported the reason. Run() relies
    // on this: a setup that stops without an interrupt has already marked the demo as failed.
    bool StartSimulator();
    bool StartSerialLine();
    bool PrepareSettings();
    void ShowConfiguration();
    void ReadsAndWrites();
    void ShowRoads();
    void FrameworkTags();
    void Shutdown();

    // One request line: TAG TYPE NUMBERS REQUEST VALUE. false when it failed.
    bool ReadStep(const std::string& text, std::string type, const char* expected, const char* traceTitle);
    bool WriteStep(const std::string& text, std::string type, const std::string& value, const char* traceTitle);
    // The tag's numbers as the driver validated them; fills an empty type with its value type.
    bool Numbers(const TagSpec& tag, std::string* numbers, std::string* type);
    void Line(const std::string& tag, const std::string& type, const std::string& numbers, const char* request,
              const std::string& value);

    std::string LatestLog() const;
    LogMark Mark() const;
    std::string Since(const LogMark& mark) const;

    void Heading(const std::string& text) { m_out << '\n' << "== " << text << '\n'; }
    void Fail(const std::string& message) {
        m_err << "halvorn demo: " << message << '\n';
        m_failed = true;
    }
    bool Interrupted() const { return platform::InterruptRequested(); }

    DemoOptions m_options;
    std::ostream& m_out;
    std::ostream& m_err;
    // Declaration order counts here: m_line is built on m_server, so the server must be
    // constructed first and destroyed last. m_host follows both, so it also goes before them if it
    // is still there at destruction.
    finsim::Server m_server;
    finsim::SerialLine m_line{m_server};
    std::string m_lineDir;            // the pseudo-terminal's link and the machine settings naming it
    bool m_hadMachineConfig = false;  // LUMOX_MACHINE_CONFIG as it was before the demo
    std::string m_machineConfig;
    std::unique_ptr<DriverHost> m_host;
    // Set only when the demo makes its own settings directory. Shutdown() takes an empty value to
    // mean that the settings belong to the caller and must not be removed.
    std::string m_tempDir;
    std::string m_settings;
    std::string m_logDir;
    std::vector<RoadOfRequest> m_roads;
    // True once Open() has succeeded; before that there are no settings to save.
    bool m_opened = false;
    bool m_failed = false;
};

bool Demo::StartSerialLine() {
    std::string error;
    if (!platform::MakeTemporaryDirectory("halvorn-demo-line.", &m_lineDir, &error)) {
        Fail(error);
        return false;
    }
    const std::string link = platform::JoinPath(m_lineDir, "plc.link");
    const std::string machine = platform::JoinPath(m_lineDir, "machine.conf");
    std::ofstream(machine) << "[Software\\Brennic Software\\Lumox\\Ports]\nCOM" << kDemoComPort << "=" << link << "\n";
    // The driver runs in this process: its machine settings are the demo's for the tour.
    m_hadMachineConfig = platform::EnvironmentValue("LUMOX_MACHINE_CONFIG", &m_machineConfig);
    platform::SetEnvironmentValue("LUMOX_MACHINE_CONFIG", machine);
    finsim::SerialLineOptions line;
    line.link = link;
    if (!m_line.Start(line, &error)) {
        Fail("the simulator's serial line did not start: " + error);
        return false;
    }
    return true;
}

bool Demo::StartSimulator() {
    finsim::ServerOptions options;
    // At most one endpoint is given, and none for serial. Port 0 lets the system pick a free port,
    // so the real number has to be asked of the server after Start().
    if (!m_options.serial) (m_options.tcp ? options.tcp : options.udp) = finsim::Endpoint{"127.0.0.1", 0};
    options.node = kPlcNode;
    std::string error;
    if (!m_server.Start(options, &error)) {
        Fail("the simulator did not start: " + error);
        return false;
    }
    if (m_options.serial && !StartSerialLine()) return false;
    Heading("Simulated PLC");
    uint16_t port = m_options.tcp ? m_server.TcpPort() : m_server.UdpPort();
    if (m_options.serial)
        m_out << "CS/CJ PLC, Host Link frames on pseudo-terminal " << m_line.Path() << ", COM" << kDemoComPort
              << " of the driver (" << m_lineDir << "/plc.link, mapped in " << m_lineDir << "/machine.conf)\n";
    else
        m_out << "CS/CJ PLC, node " << kPlcNode << ", "
              << (m_options.tcp ? "Host Link frames over TCP" : "FINS over UDP") << " on 127.0.0.1:" << port << '\n';
    // Written straight into the simulator's memory, not through the driver, so the first reads of
    // the tour have known values to find.
    for (const Preset& p : kPresets) {
        if (!m_server.Model().WriteWord(p.area, p.word, p.value)) {
            Fail(std::string("presetting ") + p.name + " failed");
            return false;
        }
        m_out << "preset " << Pad(p.name, 6) << "= " << p.value << '\n';
    }
    return true;
}

bool Demo::PrepareSettings() {
    std::string error;
    bool createNew = m_options.settings.empty();
    if (createNew) {
        if (!platform::MakeTemporaryDirectory("halvorn-demo.", &m_tempDir, &error)) {
            Fail(error);
            return false;
        }
        m_settings = platform::JoinPath(m_tempDir, "demo.cfg");
    } else {
        m_settings = m_options.settings;
        // An existing file is used as it is, a missing one is created from the defaults.
        createNew = !platform::FileExists(m_settings);
    }
    m_logDir = Directory(m_settings);
    if (!m_host->Open(DriverModulePath(m_options.driver), m_settings, createNew, false, &error)) {
        Fail(error);
        return false;
    }
    m_opened = true;
    uint16_t port = m_options.tcp ? m_server.TcpPort() : m_server.UdpPort();
    Target target;
    target.transport = m_options.serial ? "Serial" : m_options.tcp ? "TCP" : "UDP";
    target.host = m_options.serial ? "" : "127.0.0.1";
    target.port = m_options.serial ? kDemoComPort : port;
    std::vector<SettingsEntry> set = TargetParameters(m_host->Parameters(), target, kFinsAddress);
    HValueRef on = HValueRef::Create();
    hvSetI32(on.Get(), 1);
    HValueRef logName = HValueRef::Create();
    std::string pattern = platform::JoinPath(m_logDir, std::string(kLogPrefix) + "%DATE%" + kLogSuffix);
    hvSetStr(logName.Get(), pattern.c_str());
    set.push_back({"IO.Log.Enable", on});
    set.push_back({"IO.Log.Filename", logName});
    bool written = false;
    if (!m_host->ChangeParameters(set, {}, &error) || !m_host->SaveIfChanged(&written, &error)) {
        Fail(error);
        return false;
    }
    return true;
}

void Demo::ShowConfiguration() {
    Heading("Configuration (" + m_settings + ", driver " + m_host->Module().path + ")");
    for (const SettingsEntry& e : m_host->Parameters())
        m_out << e.name << " = " << ConfigValueText(e.value.Get()) << '\n';
}

void Demo::Line(const std::string& tag, const std::string& type, const std::string& numbers, const char* request,
                const std::string& value) {
    m_out << Pad(tag, kTagWidth) << Pad(type, kTypeWidth) << Pad(numbers, kNumbersWidth) << Pad(request, kRequestWidth)
          << value << '\n';
}

// On failure the numbers column shows "?" and the type stays as it was. Callers ignore the result
// and send the request anyway, so the error shown is the one from the request itself.
bool Demo::Numbers(const TagSpec& tag, std::string* numbers, std::string* type) {
    TagDefinition def;
    Outcome o = m_host->Validate(tag, &def);
    if (!o.Ok()) {
        *numbers = "?";
        return false;
    }
    int16_t n[4] = {def.n1, def.n2, def.n3, def.n4};
    *numbers = NumericTagText(n, def.blockSize);
    // Framework tags show the type the driver gave them.
    if (type->empty()) *type = TypeName(def.type);
    // Releases what Validate() left in the definition, so def must not be used for requests after
    // this.
    DriverHost::ReleaseCookie(&def);
    return true;
}

bool Demo::ReadStep(const std::string& text, std::string type, const char* expected,
                    const char* traceTitle) {
    TagSpec tag;
    std::string error;
    if (!ParseTag(text, &tag, &error)) {
        Fail(error);
        return false;
    }
    std::string numbers;
    Numbers(tag, &numbers, &type);
    // Taken after Numbers(), so that anything logged by the validation stays out of the road. The
    // lines are collected before the result is checked, so a failed request keeps its road too.
    LogMark mark = Mark();
    HValueRef value;
    Outcome o = m_host->Read(tag, 0, &value);
    if (traceTitle) m_roads.push_back({traceTitle, Since(mark)});
    if (!o.Ok()) {
        Line(text, type, numbers, "read", ErrorLine(text, o));
        Fail("reading " + text + " failed");
        return false;
    }
    // As `halvorn read` prints it: a single tag as its element, a block space-separated.
    std::string shown = PlainValueText(ShownValue(value.Get(), !tag.hasBlock));
    if (hvGetType(value.Get()) == HV_LIST) {
        // An event list: one item a line.
        Line(text, type, numbers, "read", "list of " + std::to_string(hvListCount(value.Get())));
        HVPOSITION pos{};
        for (HVALUE item = hvListFirst(value.Get(), &pos); item; item = hvListNext(value.Get(), &pos))
            m_out << std::string(kTagWidth + kTypeWidth + kNumbersWidth + kRequestWidth, ' ') << "- " << PlainValueText(item) << '\n';
    } else {
        Line(text, type, numbers, "read", shown);
    }
    // The line is already printed at this point, so a mismatch shows both in the table and as an
    // error.
    if (expected && shown != expected) {
        Fail(text + " read back " + shown + ", expected " + expected);
        return false;
    }
    return true;
}

bool Demo::WriteStep(const std::string& text, std::string type, const std::string& value,
                     const char* traceTitle) {
    TagSpec tag;
    std::string error;
    if (!ParseTag(text, &tag, &error)) {
        Fail(error);
        return false;
    }
    std::string numbers;
    Numbers(tag, &numbers, &type);
    LogMark mark = Mark();
    Outcome o = m_host->Write(tag, {value});
    if (traceTitle) m_roads.push_back({traceTitle, Since(mark)});
    Line(text, type, numbers, "write", value + (o.Ok() ? "  OK" : "  " + ErrorLine(text, o)));
    if (!o.Ok()) {
        Fail("writing " + text + " failed");
        return false;
    }
    return true;
}

void Demo::ReadsAndWrites() {
    Heading("Reads and writes (each written value is read back)");
    Line("TAG", "TYPE", "NUMBERS", "", "VALUE");
    // Results are ignored on purpose of completeness: a failed step sets m_failed and the next one
    // still runs. Ctrl-C is looked at between steps, so a step that has begun finishes its read,
    // write and read-back.
    for (const Step& s : kSteps) {
        if (Interrupted()) return;
        std::string writeTitle = std::string("write ") + s.tag + " " + (s.value ? s.value : "");
        std::string readTitle = std::string("read ") + s.tag;
        if (s.value) {
            // Shows the old content and expects nothing, since words such as D102 have no preset.
            ReadStep(s.tag, s.type, nullptr, nullptr);
            WriteStep(s.tag, s.type, s.value, s.traced ? writeTitle.c_str() : nullptr);
        }
        ReadStep(s.tag, s.type, s.expected, s.traced ? readTitle.c_str() : nullptr);
    }
}

// Blank lines are dropped, and a last line without a newline still counts. A road with nothing
// left to show fails the demo, because the log was switched on for it.
void Demo::ShowRoads() {
    for (const RoadOfRequest& road : m_roads) {
        Heading("The road of a request: " + road.title + " (from the log)");
        size_t start = 0;
        bool any = false;
        while (start < road.lines.size()) {
            size_t end = road.lines.find('\n', start);
            if (end == std::string::npos) end = road.lines.size();
            std::string line = road.lines.substr(start, end - start);
            if (!line.empty() && line.find_first_not_of(" \t\r") != std::string::npos) {
                m_out << "  " << line << '\n';
                any = true;
            }
            start = end + 1;
        }
        if (!any) Fail("the log holds no lines for " + road.title);
    }
}

void Demo::FrameworkTags() {
    Heading("Framework and statistics tags");
    Line("TAG", "TYPE", "NUMBERS", "", "VALUE");
    for (const char* name : kFrameworkTags) {
        if (Interrupted()) return;
        ReadStep(name, "", nullptr, nullptr);
    }
    m_out << "(the simulator answered " << m_server.Requests() << " requests)\n";
}

std::string Demo::LatestLog() const {
    // Dated names sort by date, so the last one is the file in use.
    std::string latest;
    for (const std::string& name : platform::ListDirectory(m_logDir)) {
        std::string prefix = kLogPrefix;
        std::string suffix = kLogSuffix;
        if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            latest = platform::JoinPath(m_logDir, name);
    }
    return latest;
}

LogMark Demo::Mark() const {
    LogMark mark;
    mark.file = LatestLog();
    std::string text;
    std::string error;
    if (!mark.file.empty() && platform::ReadFileText(mark.file, &text, &error) == platform::ReadResult::Ok) mark.size = text.size();
    return mark;
}

// With a mark at 5000 bytes and a log now at 5600, the last 600 are returned. A file shorter than
// the mark must have been started afresh, so it is returned whole. An unreadable log gives an
// empty text.
std::string Demo::Since(const LogMark& mark) const {
    std::string file = LatestLog();
    std::string text;
    std::string error;
    if (file.empty() || platform::ReadFileText(file, &text, &error) != platform::ReadResult::Ok) return "";
    // A new file (the date changed): all of it is new.
    if (file != mark.file || text.size() < mark.size) return text;
    return text.substr(mark.size);
}

void Demo::Shutdown() {
    bool started = m_host->Started();
    if (started) {
        Outcome o;
        o.hr = m_host->Stop();
        if (!o.Ok()) Fail("stopping the driver failed: " + ErrorLine("stop", o));
    }
    bool written = false;
    std::string error;
    if (m_opened && !m_host->SaveIfChanged(&written, &error)) Fail(error);
    // The instance goes (and closes its log) before its directory does.
    bool opened = m_opened;
    std::string log = LatestLog();
    m_host.reset();
    if (started) m_out << "driver stopped\n";
    if (m_server.Running()) {
        m_line.Stop();
        m_server.Stop();
        m_out << "simulator stopped\n";
    }
    if (!m_lineDir.empty()) {
        if (m_hadMachineConfig)
            platform::SetEnvironmentValue("LUMOX_MACHINE_CONFIG", m_machineConfig);
        else
            platform::UnsetEnvironmentValue("LUMOX_MACHINE_CONFIG");
        if (m_options.keep)
            m_out << "kept " << m_lineDir << " (machine settings of COM" << kDemoComPort << ")\n";
        else if (!platform::RemoveFlatDirectory(m_lineDir, &error))
            Fail(error);
    }
    if (m_tempDir.empty()) {
        if (opened) m_out << "settings " << m_settings << ", log " << (log.empty() ? "(none)" : log) << '\n';
        return;
    }
    if (m_options.keep) {
        m_out << "kept " << m_tempDir << " (settings " << m_settings << ", log " << (log.empty() ? "(none)" : log)
              << ")\n";
    } else if (platform::RemoveFlatDirectory(m_tempDir, &error)) {
        m_out << "removed " << m_tempDir << '\n';
    } else {
        Fail(error);
    }
}

int Demo::Run() {
    m_out << "halvorn demo: the driver against a simulated PLC in this process\n";
    bool ready = StartSimulator() && !Interrupted() && PrepareSettings() && !Interrupted();
    if (ready) {
        ShowConfiguration();
        Heading("Starting the driver");
        Outcome o = m_host->Start();
        m_out << (o.Ok() ? "OK" : ErrorLine("start", o)) << '\n';
        if (!o.Ok()) Fail("the driver did not start");
    }
    if (ready && !m_failed) {
        ReadsAndWrites();
        if (!Interrupted()) ShowRoads();
        if (!Interrupted()) FrameworkTags();
    }
    m_out.flush();
    bool interrupted = Interrupted();
    if (interrupted) m_err << "halvorn demo: interrupted, stopping\n";
    Heading("Stopping");
    Shutdown();
    if (interrupted) return InterruptedStatus();
    m_out << (m_failed ? "demo FAILED (see the error messages)\n" : "demo done\n");
    return m_failed ? kExitFailed : kExitOk;
}

}  // namespace

int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
    Demo demo(options, out, err);
    return demo.Run();
}

}  // namespace hostcli

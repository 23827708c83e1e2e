#include "host/commands.h"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>

#include "config/settings_schema.h"
#include "diagnostics/value_text.h"
#include "host/demo.h"
#include "host/dialup.h"
#include "host/machine_ports.h"
#include "platform/clock.h"
#include "platform/file_content.h"
#include "platform/interrupt.h"
#include "platform/machine_settings.h"
#include "platform/process.h"
#include "platform/serial_port.h"
#include "platform/telephony.h"
#include "runtime/layer_tags.h"
#include "host/driver_host.h"
#include "host/settings_file.h"
#include "host/tag_notation.h"
#include "host/value_literal.h"
#include "host/value_output.h"

namespace hostcli {
namespace {

const char* const kUsage =
    "Usage: halvorn [--driver PATH] --settings FILE COMMAND [ARGUMENTS]\n"
    "       halvorn help [COMMAND]      halvorn COMMAND --help      halvorn --version\n";

const char* const kOverview =
    "halvorn is a host for the Halvorn driver: it loads the driver module like a\n"
    "SCADA host does (dlopen), keeps the driver's settings value in a text file,\n"
    "and sends it requests.\n"
    "\n"
    "Options:\n"
    "  --settings FILE   the settings file (required by every command but help and demo)\n"
    "  --driver PATH     the driver module (default: libhalvorn.so beside halvorn)\n"
    "  --help, -h        this text; COMMAND --help explains one command\n"
    "  --version         the driver's name and the framework version\n"
    "\n"
    "Commands:\n"
    "  config init [--force]          create FILE from the driver's defaults\n"
    "  config show                    every parameter, KEY = VALUE\n"
    "  config dialog                  edit FILE in the configuration dialog (saved on OK)\n"
    "  config get KEY                 one parameter's value\n"
    "  config set KEY VALUE [--type T]  set a parameter (T: str u32 i32 bool r64 ...)\n"
    "  config delete KEY              remove a parameter\n"
    "  config target URL [--fins N.N.U]  talk to a PLC at udp://HOST:PORT, tcp://HOST:PORT,\n"
    "                                 fins-tcp://HOST:PORT, serial://COMn, through a modem\n"
    "                                 (modem://ID/NUMBER) or a RAS device\n"
    "                                 (ras://HOST:PORT/AT-COMMAND)\n"
    "  config port COMn DEVICE        map COMn to a serial device in the machine settings\n"
    "  read TAG [COUNT] [--json|--raw]  start the driver, read, stop\n"
    "  write TAG VALUE...             start the driver, write, stop\n"
    "  poll TAG... [--interval MS] [--count N] [--json|--raw]  read repeatedly\n"
    "  validate TAG                   ask the driver to validate a tag\n"
    "  browse [--long]                the driver's tag tree\n"
    "  exec [--json|--raw]            run commands from standard input, one per line\n"
    "  dial [NUMBER] [--wait S]       start the driver, dial with the modem, print its status\n"
    "  hangup                         start the driver, hang the modem up, print its status\n"
    "  modems [--json]                the modems of the machine settings (no --settings needed)\n"
    "  demo [--tcp|--serial] [--keep] a tour against a simulated PLC (no --settings needed)\n"
    "\n"
    "Every run hands the settings to the driver (drvSetSettingsHandle), which fills a\n"
    "new configuration with its defaults and renames keys of older versions; the file\n"
    "is rewritten (atomically) only when the driver changed it.\n"
    "Exit status: 0 success, 1 a request or the settings failed, 2 a wrong command\n"
    "line, 130 exec or demo stopped by Ctrl-C.\n"
    "Ctrl-C ends exec, poll, sleep and demo cleanly (a started driver is stopped, the\n"
    "settings are saved); a second Ctrl-C ends the program at once.\n"
    "\n"
    "Output: values print as write takes them (1234, -70000, 2.5, text, a block\n"
    "space-separated); --json prints one JSON object a line (tag, numbers, type,\n"
    "value, quality, timestamp, error, hr); --raw the driver's own rendering\n"
    "(array(1;HVAL) {1234}). A failed request prints\n"
    "  ERROR TAG: REASON (hr=XXXXXXXX NAME)\n"
    "with REASON from the lines the driver logged for it (whether the log is on or not).\n"
    "\n";

const char* const kValuesHelp =
    "Values (write, setstatus, config set):\n"
    "  5  -7  3.25  text      plain words take the tag's type (the type the driver\n"
    "                         validated, or the data type of a PLC address: D100 u16,\n"
    "                         D100:f32 r32, D100:str10 text); otherwise integers are\n"
    "                         i32 (u32 when too big), decimals r64, anything else text\n"
    "  u32:5  str:'a b'  r32:1.5  i16:-2   a typed value (see the settings file format)\n"
    "  'a b'                  a text with blanks (quote it for the shell too)\n";

struct CommandHelp {
    const char* name;
    const char* text;
};

const CommandHelp kCommandHelp[] = {
    {"config",
     "config init [--force]\n"
     "  Creates FILE holding the driver's initial configuration (an empty settings\n"
     "  value handed to the driver). --force replaces an existing FILE.\n"
     "config dialog\n"
     "  Opens the driver's configuration dialog (needs a display and Qt 6) on FILE;\n"
     "  OK writes the edits into FILE, Cancel leaves it and the exit status is 1.\n"
     "config show\n"
     "  Prints every parameter as 'KEY = VALUE', values as the driver's configuration\n"
     "  dump shows them (texts in single quotes, numbers in decimal).\n"
     "config get KEY\n"
     "  Prints the value of KEY (names ignore letter case). Fails when KEY is missing.\n"
     "config set KEY VALUE [--type str|u32|i32|bool|r64|i8|u8|i16|u16|r32|time|null]\n"
     "  Sets KEY. Without --type the value keeps the type KEY has, or the type the\n"
     "  driver gives the parameter, or a typed value (u32:1000) decides; otherwise\n"
     "  whole numbers become u32 (negative: i32), other numbers r64, the rest str.\n"
     "  Booleans are stored as i32 0 or 1 (--type bool takes true/false, on/off, 1/0).\n"
     "  Example: halvorn --settings s.cfg config set IO.Log.Enable 1 --type bool\n"
     "config delete KEY\n"
     "  Removes KEY. A configuration left empty is refilled with the driver's defaults.\n"
     "config target udp://HOST:PORT | tcp://HOST:PORT | fins-tcp://HOST:PORT [--fins NET.NODE.UNIT]\n"
     "  Points the driver at a PLC over Ethernet: IO.Type 'Ethernet',\n"
     "  IO.Ethernet.Transport 'UDP' (FINS datagrams), 'TCP' (Host Link frames) or\n"
     "  'FINS/TCP' (FINS/TCP headers; the PLC assigns the driver's node unless\n"
     "  Fins.LocalNodeAddress is set), IO.Ethernet.MainIP, IO.Ethernet.MainPort\n"
     "  (default 9600), and, when no FINS destination exists yet, Fins.AddressList.0\n"
     "  (the FINS address NET.NODE.UNIT, default 0.0.0) with Fins.AddressListSize 1.\n"
     "  --fins sets Fins.AddressList.0 in any case. An IPv6 address (in brackets)\n"
     "  sets IO.Ethernet.UseIPv6 1, any other host 0.\n"
     "  Example: halvorn --settings s.cfg config target udp://192.168.0.10:9600 --fins 0.10.0\n"
     "           halvorn --settings s.cfg config target udp://[fd00::10]:9600\n"
     "config target serial://COMn [--fins NET.NODE.UNIT]\n"
     "  Points the driver at a PLC on serial port COMn (1 to 255): IO.Type 'Serial' and\n"
     "  IO.Serial.Port n; the line settings stay (the FINS defaults are 9600 baud,\n"
     "  7 data bits, even parity, 2 stop bits), Fins.AddressList.0 as above.\n"
     "  COMn is the device that 'config port' mapped, else /dev/ttyS(n-1).\n"
     "  Example: halvorn --settings s.cfg config target serial://COM7\n"
     "config target modem://ID/NUMBER [--fins NET.NODE.UNIT]\n"
     "  Points the driver at a PLC behind a dial-up modem: IO.Type 'Modem',\n"
     "  IO.TAPI.ModemID ID (the modem's ID as 'halvorn modems' lists it; 0 takes the\n"
     "  first modem), IO.TAPI.PhoneNumber NUMBER (the rest of the URL, %XX escapes\n"
     "  decoded: %20 a blank, %23 '#'; control characters are refused), and\n"
     "  IO.TAPI.AcceptIncoming as it was; Fins.AddressList.0 as above. Frames are Host\n"
     "  Link frames, as on a serial line. The driver dials when it starts (or, with\n"
     "  IO.ConnectionMode 1, when told to: see 'dial').\n"
     "  Example: halvorn --settings s.cfg config target modem://1/5550199\n"
     "config target ras://HOST:PORT/AT-COMMAND [--fins NET.NODE.UNIT]\n"
     "  Points the driver at a PLC behind a remote-access device on a TCP socket:\n"
     "  IO.Type 'RAS', IO.Ethernet.Transport 'TCP', IO.Ethernet.MainIP and MainPort\n"
     "  (default 9600; an IPv6 address in brackets as above), IO.RAS.ATCommand (the\n"
     "  rest of the URL, %XX escapes decoded, control characters refused; the driver\n"
     "  ends it with CR LF) and IO.RAS.CommandTimeoutSec 10 when it is 0 (the seconds\n"
     "  to wait for CONNECT). Fins.AddressList.0 as above.\n"
     "  Example: halvorn --settings s.cfg config target ras://10.0.0.5:4001/ATD5550199\n"
     "config port COMn DEVICE\n"
     "  Maps COMn to DEVICE (e.g. /dev/ttyUSB0, or the link of 'finsim --pty') in the\n"
     "  machine settings file named by LUMOX_MACHINE_CONFIG, section\n"
     "  [Software\\Brennic Software\\Lumox\\Ports]. Without LUMOX_MACHINE_CONFIG the\n"
     "  mapping belongs in the machine-wide /etc/lumox/lumox.conf, which halvorn does not\n"
     "  change; it says what to add there instead. Needs no --settings.\n"
     "  Example: LUMOX_MACHINE_CONFIG=~/lumox.conf halvorn config port COM7 /dev/ttyUSB0\n"},
    {"read",
     "read TAG [COUNT] [--json | --raw]\n"
     "  Starts the driver, reads TAG, prints its value, stops the driver.\n"
     "  COUNT reads a single tag as a block of COUNT elements, or COUNT elements\n"
     "  of a block from its element INDEX (TAG[BLOCK].INDEX).\n"
     "  The value prints as write takes it: 1234, -70000, 2.5, text as it is, a\n"
     "  block space-separated (1234 0 0 0). --json prints one JSON object:\n"
     "    {\"tag\":\"D100\",\"numbers\":\"0.111.100.0\",\"type\":\"U16\",\"value\":1234,\n"
     "     \"quality\":192,\"timestamp\":\"2026-12-18T14:49:35.250Z\",\"error\":null,\"hr\":null}\n"
     "  --raw prints the driver's rendering (array(1;HVAL) {1234}).\n"
     "  A failure prints 'ERROR TAG: REASON (hr=XXXXXXXX NAME)'.\n"
     "  Examples: read IO.WorkOnline    read 0.111.100.0[10].3 2    read D100:f32 --json\n"},
    {"write",
     "write TAG VALUE...\n"
     "  Starts the driver, writes, prints OK, stops the driver. Several values write\n"
     "  a block (or, with TAG[BLOCK].INDEX, elements from INDEX on).\n"
     "  Examples: write D100 1234    write D100[3] 1 2 3    write IO.TimeoutMs 3000\n"
     "            write IO.SetConfigurationParameters str:'IO.TimeoutMs' u32:3000\n"},
    {"poll",
     "poll TAG... [--interval MS] [--count N] [--json | --raw]\n"
     "  Starts the driver and reads every TAG each MS milliseconds (default 1000),\n"
     "  N rounds (default: until Ctrl-C), printing 'TIME TAG VALUE' lines (local\n"
     "  time HH:MM:SS.mmm of the read, the value as read prints it), failures as\n"
     "  'TIME ERROR TAG: REASON (hr=...)'. --json prints read's JSON objects,\n"
     "  --raw 'TAG = VALUE' lines in the driver's rendering.\n"
     "  Example: poll D100 D101:i32 IO.PhysicalLayerStatus --interval 500\n"},
    {"validate",
     "validate TAG\n"
     "  Asks the driver to validate TAG and prints the numbers, type and access it\n"
     "  answered, e.g. 'IO.WorkOnline' -> '-1.0.0.4 I32 rw'.\n"},
    {"browse",
     "browse [--long]\n"
     "  Prints the driver's tag tree as an outline: folders end in '/', tags show\n"
     "  their access (r, w, rw) and block size [N], block elements their index.\n"
     "  --long adds each item's description.\n"},
    {"exec",
     "exec [--json | --raw]\n"
     "  Reads commands from standard input, all against one driver instance\n"
     "  (created with drvCreateDriverInstance and given the settings value after\n"
     "  drvSetSettingsHandle has checked it), and prints one result line for each:\n"
     "    start | stop                     start or stop the driver (OK)\n"
     "    status NAME                      drvGetStatus (LOG, LOGFILE): the value\n"
     "    setstatus NAME VALUE             drvSetStatus: OK\n"
     "    read TAG [COUNT] [--json|--raw]  the value (as read prints it)\n"
     "    write TAG VALUE...               OK\n"
     "    validate TAG                     numbers, type, access\n"
     "    browse                           the tag tree (several lines)\n"
     "    sleep MS                         wait (Ctrl-C ends it): OK\n"
     "    dial [NUMBER] [--wait S]         dial with the modem: its status (see dial)\n"
     "    hangup                           hang the modem up: its status\n"
     "  --json or --raw sets the form of read and status results (a read may\n"
     "  also name its own). Blank lines and lines starting with '#' are skipped.\n"
     "  A failed request prints 'ERROR TAG: REASON (hr=XXXXXXXX NAME)', a refused\n"
     "  line 'ERROR message'; either makes the exit status 1. At the end of input\n"
     "  (or on Ctrl-C, exit status 130) a started driver is stopped.\n"
     "  Example: printf 'start\\nread IO.WorkOnline\\nstop\\n' | halvorn --settings s.cfg exec\n"},
    {"dial",
     "dial [NUMBER] [--wait SECONDS]\n"
     "  Starts the driver (IO.Type 'Modem', see 'config target modem://'), writes\n"
     "  NUMBER, when given, to the modem layer's IO.TAPI.PhoneNumber (-1.0.3.0; the\n"
     "  settings file keeps its number), writes IO.TAPI.Dial and waits, at most\n"
     "  SECONDS (default 75), for the call's result and for the driver to take the\n"
     "  call up (IO.PhysicalLayerStatus 2), so the next request can use it. Prints\n"
     "  IO.TAPI.ModemStatus ('Connected!'), or 'ERROR dial: REASON (modem status:\n"
     "  ...)' with the modem's error ('Error: busy!', 'Error: no answer!', 'Error: no\n"
     "  dial tone!', ...). Without NUMBER a call already in course is the one\n"
     "  reported; with NUMBER such a call makes dial fail (hang up first).\n"
     "  Then the driver stops, which hangs up: on its own, dial tries the line; to\n"
     "  use the call, dial in exec (between start and stop). With IO.ConnectionMode 0\n"
     "  (automatic) the driver dials IO.TAPI.PhoneNumber itself when it starts and\n"
     "  dial reports that call; with 1 (manual) only dial makes a call.\n"
     "  Fails at once when the machine settings have no modem of IO.TAPI.ModemID\n"
     "  (see 'halvorn modems').\n"
     "  Example: printf 'start\\ndial 5550199\\nread D100\\nhangup\\nstop\\n' | halvorn --settings s.cfg exec\n"},
    {"hangup",
     "hangup\n"
     "  Starts the driver, writes IO.TAPI.HangUp and prints IO.TAPI.ModemStatus\n"
     "  ('Disconnected OK!'). A new driver has no call, so on its own hangup fails\n"
     "  ('HangUpCall():  no call to hang-up!'); in exec it ends the call of 'dial'.\n"},
    {"modems",
     "modems [--json]\n"
     "  Lists the modems the driver can use: the sections\n"
     "  [Software\\Brennic Software\\Lumox\\Modems\\ID] of the machine settings file\n"
     "  (LUMOX_MACHINE_CONFIG, else /etc/lumox/lumox.conf), in file order, as ID,\n"
     "  NAME, DEVICE and MEDIA columns; --json prints one JSON object a line\n"
     "  ({\"id\":1,\"name\":\"Line 1\",\"device\":\"/dev/ttyUSB0\",\"media\":\"data\"}).\n"
     "  The ID is what IO.TAPI.ModemID and modem://ID/NUMBER name. A section:\n"
     "    [Software\\Brennic Software\\Lumox\\Modems\\1]\n"
     "    Name=Line 1\n"
     "    Device=/dev/ttyUSB0\n"
     "    Baud=9600\n"
     "    Init=ATZ\n"
     "    Media=data\n"
     "  (Device: the modem's serial device, e.g. the link of 'finsim --pty LINK\n"
     "  --modem'; Baud default 9600, Init default ATZ, Media data or voice.)\n"
     "  Needs no --settings.\n"},
    {"demo",
     "demo [--settings FILE] [--tcp | --serial] [--keep]\n"
     "  Starts a simulated PLC (node 1) in this process on 127.0.0.1 with a free\n"
     "  port, FINS over UDP, or Host Link frames over TCP with --tcp, or Host Link\n"
     "  frames on a pseudo-terminal with --serial (the driver's COM7, mapped in\n"
     "  machine settings of the demo's own for the tour), and presets a\n"
     "  few words of it. Creates a settings file from the driver's defaults in a new\n"
     "  temporary directory (or uses FILE, created when missing), points it at the\n"
     "  simulator as 'config target' does, turns the log on beside it\n"
     "  (FINS_%DATE%.log), loads the driver and shows, step by step:\n"
     "    - the configuration;\n"
     "    - reads and writes of tags of several data types (u16, i32, f32, text,\n"
     "      a bit, a block), each with its tag numbers and value; every written\n"
     "      value is read back and compared;\n"
     "    - the request trace and frame dumps the driver logged for one write and\n"
     "      one read;\n"
     "    - the framework tags IO.PhysicalLayerStatus and IO.LumoxEvent and the\n"
     "      statistics tags IO.Stats.*.\n"
     "  Then stops the driver and the simulator and removes the temporary directory\n"
     "  (--keep keeps it, with the settings file and the log). Exit status 0 when\n"
     "  every step worked, 1 when one failed, 130 when stopped by Ctrl-C.\n"
     "  Example: halvorn demo --tcp --keep\n"},
};

const char* FindCommandHelp(const std::string& name) {
    for (const CommandHelp& h : kCommandHelp)
        if (name == h.name) return h.text;
    return nullptr;
}

void PrintFullHelp(std::ostream& out) {
    out << kUsage << '\n' << kOverview << TagNotationHelp() << '\n' << kValuesHelp << '\n' << SettingsFormatHelp();
}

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

struct GlobalOptions {
    std::string driver;
    std::string settings;
};

class UsageError {
public:
    explicit UsageError(std::string m) : message(std::move(m)) {}
    std::string message;
};

// Command-line state of one run.
class Runner {
public:
    Runner(GlobalOptions options, std::ostream& out, std::ostream& err)
        : m_options(std::move(options)), m_out(out), m_err(err) {}

    int Run(const std::string& command, const std::vector<std::string>& args);

private:
    // kExitOk, or the exit status of the failure (kExitInterrupted when Ctrl-C cut the load short).
    int OpenHost(bool createNew = false, bool overwrite = false);
    int Finish(int status);
    void Fail(const std::string& message) { m_err << "halvorn: " << message << '\n'; }

    int Config(const std::vector<std::string>& args);
    int ConfigSet(const std::vector<std::string>& args);
    int ConfigTarget(const std::vector<std::string>& args);
    int ConfigPort(const std::vector<std::string>& args);
    int Exec();
    int Demo(const std::vector<std::string>& args);
    int Poll(const std::vector<std::string>& args);
    int Single(const std::string& command, const std::vector<std::string>& args);
    int Modems(const std::vector<std::string>& args);
    // dial and hangup on their own: one session that starts and stops the driver.
    int Dialup(const std::string& command, const std::vector<std::string>& args);

    // Runs one request command (exec syntax); prints its result lines. false on failure.
    bool Request(const std::vector<std::string>& words);
    bool DoRead(const std::vector<std::string>& words);
    bool DoWrite(const std::vector<std::string>& words);
    bool DoValidate(const std::vector<std::string>& words);
    bool DoBrowse(bool longForm);
    bool DoDial(const std::vector<std::string>& words);
    bool DoHangup(const std::vector<std::string>& words);
    // Reads IO.TAPI.ModemStatus (prepared) into *status; prints the failure.
    bool ReadModemStatus(const DriverHost::PreparedRead& prepared, std::string* status);
    // Removes --json and --raw from words; the form they name, or the default.
    OutputForm TakeForm(std::vector<std::string>* words) const;
    void PrintValue(OutputForm form, const std::string& tag, const std::string& numbers, HVALUE value, bool singleTag);
    void PrintFailure(OutputForm form, const std::string& tag, const std::string& numbers, const Outcome& outcome);

    GlobalOptions m_options;
    OutputForm m_form = OutputForm::Plain;  // exec's default
    std::ostream& m_out;
    std::ostream& m_err;
    DriverHost m_host;
};

int Runner::OpenHost(bool createNew, bool overwrite) {
    std::string error;
    std::string driver = DriverModulePath(m_options.driver);
    if (!m_host.Open(driver, m_options.settings, createNew, overwrite, &error)) {
        Fail(error);
        return platform::InterruptRequested() ? kExitInterrupted : kExitFailed;
    }
    // The driver may have filled or migrated the value right away.
    bool written = false;
    if (!m_host.SaveIfChanged(&written, &error)) {
        Fail(error);
        return kExitFailed;
    }
    return kExitOk;
}

int Runner::Finish(int status) {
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
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            const char* help = FindCommandHelp(command);
            m_out << (help ? help : kUsage);
            if (command == "read" || command == "write" || command == "poll" || command == "validate")
                m_out << '\n' << TagNotationHelp();
            return kExitOk;
        }
    }
    if (command == "demo") return Demo(args);
    if (command == "modems") return Modems(args);
    if (command == "config" && !args.empty() && args[0] == "port") return ConfigPort(args);
    if (m_options.settings.empty()) throw UsageError("--settings FILE is required");
    if (command == "config") return Config(args);
    if (command == "exec") {
        std::vector<std::string> rest = args;
        m_form = TakeForm(&rest);
        if (!rest.empty()) throw UsageError("exec takes only --json or --raw (it reads standard input)");
        return Exec();
    }
    if (command == "poll") return Poll(args);
    if (command == "read" || command == "write" || command == "validate" || command == "browse")
        return Single(command, args);
    if (command == "dial" || command == "hangup") return Dialup(command, args);
    throw UsageError("unknown command '" + command + "'");
}

int Runner::Config(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError("config needs a subcommand: init, show, get, set, delete, target, port or dialog");
    const std::string& sub = args[0];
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
        // OK saves into the settings value (written back by Finish); Cancel leaves it.
        if (m_host.Module().DriverDialog(nullptr) != 1) {
            Fail("the configuration dialog was cancelled or could not be shown (it needs a display, and "
                 "libhalvorn-dialogs.so with Qt 6 beside the driver)");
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
        if (int status = OpenHost(); status != kExitOk) return status;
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
    if (int status = OpenHost(); status != kExitOk) return status;
    const std::string& key = positional[0];
    const std::string& text = positional[1];
    HValueRef value;
    std::string error;
    bool ok = false;
    if (!typeWord.empty()) {
        ok = ParsePlainValue(explicitType, text, &value, &error);
    } else {
        size_t colon = text.find(':');
        LiteralType t{};
        int existing = FindEntry(m_host.Parameters(), key);
        unsigned existingType = existing >= 0 ? hvGetType(m_host.Parameters()[existing].value.Get()) : unsigned{HV_NULL};
        if (colon != std::string::npos && ParseLiteralType(text.substr(0, colon), false, &t)) {
            ok = ParseWholeLiteral(text, &value, &error);
        } else if (existing >= 0 && LiteralTypeOfCode(existingType, &t)) {
            ok = ParsePlainValue(t, text, &value, &error);
        } else {
            // The schema's type for a key the driver knows; booleans take true/false too.
            const SettingRow* row = FindSetting(key);
            if (row != nullptr) {
                t = row->type == SettingType::Bool ? LiteralType::Bool : LiteralType::U32;
                if (row->type == SettingType::Text) t = LiteralType::Str;
                ok = ParsePlainValue(t, text, &value, &error);
            } else {
                bool integer = !text.empty();
                for (char c : text) integer = integer && c >= '0' && c <= '9';
                ok = integer ? ParsePlainValue(LiteralType::U32, text, &value, &error)
                             : ParseLooseValue(text, HV_NULL, &value, &error);
            }
        }
    }
    // A number the driver could not use as it stands is refused, never stored to be cut later.
    if (ok && !CheckSettingValue(key, value.Get(), &error)) {
        Fail(error);
        return Finish(kExitFailed);
    }
    if (!ok) {
        Fail(key + ": " + error);
        return Finish(kExitFailed);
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
    const char* custom = std::getenv("LUMOX_MACHINE_CONFIG");
    const std::string path = platform::MachineSettingsPath();
    const std::string line = "COM" + std::to_string(port) + "=" + args[2];
    if (custom == nullptr || custom[0] == '\0') {
        Fail("the port mapping belongs in " + path +
             ", the machine-wide settings, which halvorn does not change: add the line '" + line +
             "' to its section [" + platform::kSerialPortsKey +
             "] yourself, or set LUMOX_MACHINE_CONFIG to a settings file of your own");
        return kExitFailed;
    }
    std::string error;
    if (!SetPortMapping(path, port, args[2], &error)) {
        Fail("cannot change " + path + ": " + error);
        return kExitFailed;
    }
    m_out << path << ": " << line << '\n';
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
    if (!fins.empty()) {
        uint32_t parts[3] = {0, 0, 0};
        size_t start = 0;
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            size_t dot = k < 2 ? fins.find('.', start) : fins.size();
            ok = dot != std::string::npos && ParseUnsigned(fins.substr(start, dot - start), 255, &parts[k]);
            start = dot + 1;
        }
        if (!ok) throw UsageError("--fins is NET.NODE.UNIT, three numbers 0 to 255 (e.g. 0.10.0)");
    }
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

namespace {

// The seconds a dial waits for its result by default: the modem's own bound
// for the answer to its dial command is 60 s.
constexpr uint32_t kDialWaitSec = 75;
constexpr uint32_t kDialTurnMs = 50;

// A tag of the modem layer by its numbers (the name IO.TAPI.PhoneNumber is the
// configuration parameter's; the numbers reach the running layer).
TagSpec ModemTag(uint16_t item, const char* name) {
    TagSpec tag;
    tag.kind = TagSpec::Kind::Numeric;
    tag.n[0] = -1;
    tag.n[1] = 0;
    tag.n[2] = static_cast<int16_t>(layer_tags::kModemGroup);
    tag.n[3] = static_cast<int16_t>(item);
    tag.text = name;
    return tag;
}

// The PreparedReads of a dial, given back when it ends.
struct PreparedModemReads {
    DriverHost::PreparedRead connected, connecting, status, layer;
    ~PreparedModemReads() {
        DriverHost::ReleasePrepared(&connected);
        DriverHost::ReleasePrepared(&connecting);
        DriverHost::ReleasePrepared(&status);
        DriverHost::ReleasePrepared(&layer);
    }
};

// IO.PhysicalLayerStatus of a layer that reports its connection.
constexpr uint32_t kLayerConnected = 2;

// The log tap of a dial, closed on every way out.
class LogTap {
public:
    explicit LogTap(DriverHost& host) : m_host(host) { m_host.TapLog(true); }
    ~LogTap() { m_host.TapLog(false); }
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

private:
    DriverHost& m_host;
};

// The first element or scalar a single-tag read returned.
HVALUE ReadResult(const DriverHost::PreparedRead& prepared, const HValueRef& value) {
    return ShownValue(value.Get(), prepared.service == IO_SERVICE_READ_VALUE);
}

}  // namespace

bool Runner::ReadModemStatus(const DriverHost::PreparedRead& prepared, std::string* status) {
    HValueRef value;
    Outcome o = m_host.ReadPrepared(prepared, &value);
    const char* text = nullptr;
    if (o.Ok() && hvGetStr(ReadResult(prepared, value), &text) && text) {
        *status = text;
        return true;
    }
    if (o.Ok()) o.error = "the modem status is not a text";
    // Only a modem layer answers the modem tags; other layers and none give a bare E_FAIL.
    if (o.error.empty() && o.reason.empty() && o.status.empty() && o.hr == E_FAIL)
        o.reason = "no modem answers (the driver needs IO.Type 'Modem' and must be ONLINE)";
    m_out << ErrorLine(prepared.tagSpec.text, o) << '\n';
    return false;
}

namespace {

// The arguments of dial: [NUMBER] [--wait SECONDS].
struct DialArgs {
    bool haveNumber = false;
    std::string number;
    uint32_t waitSec = kDialWaitSec;
};

DialArgs ParseDialArgs(const std::vector<std::string>& words) {
    const char* const usage = "usage: dial [NUMBER] [--wait SECONDS]";
    DialArgs a;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--wait") {
            if (i + 1 >= words.size() || !ParseUnsigned(words[i + 1], 86400, &a.waitSec) || a.waitSec == 0)
                throw UsageError("--wait needs a number of seconds, 1 to 86400");
            ++i;
        } else if (!a.haveNumber && !words[i].empty() && words[i][0] != '-') {
            a.number = words[i];
            a.haveNumber = true;
            // exec keeps the quotes of a quoted word: '555 0100'.
            if (a.number[0] == '\'') {
                size_t used = 0;
                std::string why;
                if (!UnquoteText(words[i], &a.number, &used, &why) || used != words[i].size()) throw UsageError(usage);
            }
        } else {
            throw UsageError(usage);
        }
    }
    std::string error;
    if (a.haveNumber && a.number.empty()) throw UsageError("the phone number is empty");
    if (a.haveNumber && !CheckCommandText(a.number, "the phone number", &error)) throw UsageError(error);
    return a;
}

}  // namespace

bool Runner::DoDial(const std::vector<std::string>& words) {
    const DialArgs args = ParseDialArgs(words);
    const bool haveNumber = args.haveNumber;
    const std::string& number = args.number;
    const uint32_t waitSec = args.waitSec;
    PreparedModemReads reads;
    const TagSpec statusTag = ModemTag(layer_tags::kModemStatus, "IO.TAPI.ModemStatus");
    TagSpec layerTag;
    layerTag.kind = TagSpec::Kind::Name;
    layerTag.name = layerTag.text = "IO.PhysicalLayerStatus";
    for (auto [tag, prepared] : {std::pair{statusTag, &reads.status},
                                 std::pair{ModemTag(layer_tags::kModemIsConnected, "IO.TAPI.IsModemConnected"), &reads.connected},
                                 std::pair{ModemTag(layer_tags::kModemIsConnecting, "IO.TAPI.IsModemConnecting"), &reads.connecting}}) {
        Outcome o = m_host.PrepareRead(tag, 0, prepared);
        if (!o.Ok()) {
            m_out << ErrorLine(tag.text, o) << '\n';
            return false;
        }
    }
    std::string status;
    if (!ReadModemStatus(reads.status, &status)) return false;
    DialWatch watch(status, !haveNumber);
    LogTap tap(m_host);
    if (haveNumber) {
        HValueRef text = HValueRef::Create();
        hvSetStr(text.Get(), number.c_str());
        Outcome o = m_host.WriteValue(ModemTag(layer_tags::kModemPhoneNumber, "IO.TAPI.PhoneNumber"), text.Get());
        if (!o.Ok()) {
            m_out << ErrorLine("IO.TAPI.PhoneNumber", o) << '\n';
            return false;
        }
    }
    HValueRef one = HValueRef::Create();
    hvSetI32(one.Get(), 1);
    Outcome o = m_host.WriteValue(ModemTag(layer_tags::kModemDial, "IO.TAPI.Dial"), one.Get());
    if (!o.Ok()) {
        m_out << ErrorLine("IO.TAPI.Dial", o) << '\n';
        return false;
    }
    // The layer thread dials on its next turn; its result arrives as status changes.
    const uint64_t deadline = platform::CurrentClock().NowMs() + uint64_t{waitSec} * 1000;
    for (;;) {
        for (const std::string& line : m_host.TakeTappedLog()) watch.OnLogLine(line);
        uint32_t connected = 0;
        uint32_t state = 0;
        for (auto [prepared, field] : {std::pair{&reads.connected, &connected}, std::pair{&reads.connecting, &state}}) {
            HValueRef value;
            o = m_host.ReadPrepared(*prepared, &value);
            if (o.Ok() && !hvGetU32(ReadResult(*prepared, value), field)) o.error = "the value is not a number";
            if (!o.Ok()) {
                m_out << ErrorLine(prepared->tagSpec.text, o) << '\n';
                return false;
            }
        }
        if (!ReadModemStatus(reads.status, &status)) return false;
        DialWatch::Result result = watch.OnReading(connected != 0, state, status);
        if (result == DialWatch::Result::Connected) {
            // The driver takes the call up on its layer's next turn; requests wait for that.
            o = m_host.PrepareRead(layerTag, 0, &reads.layer);
            if (!o.Ok()) {
                m_out << ErrorLine(layerTag.text, o) << '\n';
                return false;
            }
            for (;;) {
                HValueRef value;
                uint32_t layerStatus = 0;
                o = m_host.ReadPrepared(reads.layer, &value);
                if (o.Ok() && !hvGetU32(ReadResult(reads.layer, value), &layerStatus)) o.error = "the value is not a number";
                if (!o.Ok()) {
                    m_out << ErrorLine(layerTag.text, o) << '\n';
                    return false;
                }
                if (layerStatus == kLayerConnected) {
                    m_out << status << '\n';
                    return true;
                }
                if (platform::CurrentClock().NowMs() >= deadline) {
                    m_out << "ERROR dial: the modem connected, but the driver did not take the call up within " << waitSec
                          << " s (IO.PhysicalLayerStatus " << layerStatus << ")\n";
                    return false;
                }
                if (platform::InterruptEvent().Wait(kDialTurnMs)) return false;
            }
        }
        if (result == DialWatch::Result::Failed) {
            m_out << "ERROR dial: " << watch.Reason();
            if (status != watch.Reason()) m_out << " (modem status: " << status << ")";
            m_out << '\n';
            return false;
        }
        if (platform::CurrentClock().NowMs() >= deadline) {
            m_out << "ERROR dial: no result within " << waitSec << " s (modem status: " << status << ")\n";
            return false;
        }
        if (platform::InterruptEvent().Wait(kDialTurnMs)) return false;  // Ctrl-C: the caller ends the session
    }
}

bool Runner::DoHangup(const std::vector<std::string>& words) {
    if (words.size() != 1) throw UsageError("hangup takes no arguments");
    DriverHost::PreparedRead prepared;
    Outcome o = m_host.PrepareRead(ModemTag(layer_tags::kModemStatus, "IO.TAPI.ModemStatus"), 0, &prepared);
    if (!o.Ok()) {
        m_out << ErrorLine("IO.TAPI.ModemStatus", o) << '\n';
        return false;
    }
    // The status read first tells a missing modem layer from a refused hang-up.
    std::string status;
    bool ok = ReadModemStatus(prepared, &status);
    if (ok) {
        HValueRef one = HValueRef::Create();
        hvSetI32(one.Get(), 1);
        o = m_host.WriteValue(ModemTag(layer_tags::kModemHangUp, "IO.TAPI.HangUp"), one.Get());
        if (!o.Ok()) m_out << ErrorLine("IO.TAPI.HangUp", o) << '\n';
        ok = o.Ok() && ReadModemStatus(prepared, &status);
    }
    DriverHost::ReleasePrepared(&prepared);
    if (ok) m_out << status << '\n';
    return ok;
}

int Runner::Dialup(const std::string& command, const std::vector<std::string>& args) {
    std::vector<std::string> words = {command};
    words.insert(words.end(), args.begin(), args.end());
    // The command line is checked before anything is loaded.
    if (command == "hangup" && !args.empty()) throw UsageError("hangup takes no arguments");
    if (command == "dial") ParseDialArgs(words);
    if (int status = OpenHost(); status != kExitOk) return status;
    // What the driver would only find out at its start is said before it.
    int at = FindEntry(m_host.Parameters(), "IO.Type");
    const char* type = nullptr;
    if (at < 0 || !hvGetStr(m_host.Parameters()[at].value.Get(), &type) || type == nullptr ||
        !(platform::EqualsNoCase(type, "Modem") || platform::EqualsNoCase(type, "M"))) {
        Fail(command + " needs IO.Type 'Modem'" + (type ? std::string(" (it is '") + type + "')" : std::string()) +
             "; point the driver at a modem with: halvorn --settings " + m_options.settings +
             " config target modem://ID/NUMBER");
        return Finish(kExitFailed);
    }
    uint32_t modemId = 0;
    at = FindEntry(m_host.Parameters(), "IO.TAPI.ModemID");
    if (at >= 0 && !hvGetU32(m_host.Parameters()[at].value.Get(), &modemId)) modemId = 0;
    const std::vector<platform::LineDeviceEntry> modems = platform::ReadLineDevices();
    std::string problem = ModemLookupProblem(modemId, modems, platform::MachineSettingsPath());
    if (!problem.empty()) {
        Fail("cannot " + command + ": " + problem);
        return Finish(kExitFailed);
    }
    Outcome o = m_host.Start();
    if (!o.Ok()) {
        m_out << ErrorLine("start", o) << '\n';
        // A line that does not open is mostly a device that is missing or in use.
        for (const platform::LineDeviceEntry& m : modems) {
            if (modemId != 0 && m.permanentLineId != modemId) continue;
            m_err << "halvorn: note: modem " << m.permanentLineId << " is the device '" << m.device << "' (Device= in "
                  << platform::MachineSettingsPath() << "); is it there and not in use?\n";
            break;
        }
        return Finish(kExitFailed);
    }
    bool ok = false;
    try {
        ok = Request(words);
    } catch (...) {
        Finish(kExitUsage);
        throw;
    }
    if (platform::InterruptRequested()) {
        m_err << "halvorn: interrupted, stopping\n";
        return Finish(kExitInterrupted);
    }
    return Finish(ok ? kExitOk : kExitFailed);
}

int Runner::Modems(const std::vector<std::string>& args) {
    bool json = false;
    for (const std::string& a : args) {
        if (a == "--json") json = true;
        else throw UsageError("usage: modems [--json]");
    }
    const std::string path = platform::MachineSettingsPath();
    std::vector<platform::LineDeviceEntry> modems = platform::ReadLineDevices();
    if (modems.empty()) {
        m_err << "halvorn: no modems are configured in " << path
              << (platform::FileExists(path) ? "" : " (the file does not exist)") << "; add a section [" << platform::kModemsKey
              << "\\ID] with the modem's Device= (see 'halvorn modems --help')\n";
        return kExitOk;
    }
    m_out << ModemListText(modems, json);
    return kExitOk;
}

OutputForm Runner::TakeForm(std::vector<std::string>* words) const {
    OutputForm form = m_form;
    int given = 0;
    for (size_t i = 0; i < words->size();) {
        const std::string& w = (*words)[i];
        if (w == "--json" || w == "--raw") {
            form = w == "--json" ? OutputForm::Json : OutputForm::Raw;
            ++given;
            words->erase(words->begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    if (given > 1) throw UsageError("give --json or --raw once");
    return form;
}

namespace {

std::string JsonLine(const std::string& tag, const std::string& numbers, HVALUE value, const std::string& error,
                     HRESULT hr, bool failed) {
    std::string line = "{\"tag\":" + JsonString(tag) + ",\"numbers\":" + (numbers.empty() ? "null" : JsonString(numbers));
    if (value) {
        line += ",\"type\":" + JsonString(ShownTypeName(value)) + ",\"value\":" + JsonValueText(value) +
                ",\"quality\":" + std::to_string(hvGetQuality(value)) +
                ",\"timestamp\":" + JsonString(UtcTimestampText(hvGetTimestamp(value)));
    } else {
        line += ",\"type\":null,\"value\":null,\"quality\":null,\"timestamp\":null";
    }
    line += ",\"error\":" + (error.empty() ? std::string("null") : JsonString(error));
    line += ",\"hr\":" + (failed && hr != S_OK ? JsonString(HexResult(hr)) : std::string("null"));
    return line + "}";
}

}  // namespace

void Runner::PrintValue(OutputForm form, const std::string& tag, const std::string& numbers, HVALUE value,
                        bool singleTag) {
    switch (form) {
        case OutputForm::Raw: m_out << ValueText(value, kTextNoPrefix) << '\n'; break;
        case OutputForm::Plain: m_out << PlainValueText(ShownValue(value, singleTag)) << '\n'; break;
        case OutputForm::Json: m_out << JsonLine(tag, numbers, ShownValue(value, singleTag), "", S_OK, false) << '\n'; break;
    }
}

void Runner::PrintFailure(OutputForm form, const std::string& tag, const std::string& numbers, const Outcome& o) {
    if (form != OutputForm::Json) {
        m_out << ErrorLine(tag, o) << '\n';
        return;
    }
    std::string line = ErrorLine(tag, o);
    std::string prefix = "ERROR " + tag + ": ";
    m_out << JsonLine(tag, numbers, nullptr, line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line, o.hr,
                      o.error.empty())
          << '\n';
}

bool Runner::DoRead(const std::vector<std::string>& input) {
    std::vector<std::string> words = input;
    OutputForm form = TakeForm(&words);
    if (words.size() < 2 || words.size() > 3) throw UsageError("usage: read TAG [COUNT] [--json|--raw]");
    TagSpec tag;
    std::string error;
    if (!ParseTag(words[1], &tag, &error)) throw UsageError(error);
    uint32_t count = 0;
    if (words.size() == 3 && (!ParseUnsigned(words[2], 65535, &count) || count == 0))
        throw UsageError("COUNT must be a number from 1 to 65535");
    DriverHost::PreparedRead prepared;
    Outcome o = m_host.PrepareRead(tag, count, &prepared);
    if (!o.Ok()) {
        PrintFailure(form, tag.text, "", o);
        return false;
    }
    const TagDefinition& def = prepared.definition;
    int16_t n[4] = {def.n1, def.n2, def.n3, def.n4};
    std::string numbers = NumericTagText(n, def.blockSize);
    HValueRef value;
    o = m_host.ReadPrepared(prepared, &value);
    DriverHost::ReleasePrepared(&prepared);
    if (!o.Ok()) {
        PrintFailure(form, tag.text, numbers, o);
        return false;
    }
    PrintValue(form, tag.text, numbers, value.Get(), prepared.service == IO_SERVICE_READ_VALUE);
    return true;
}

bool Runner::DoWrite(const std::vector<std::string>& words) {
    if (words.size() < 3) throw UsageError("usage: write TAG VALUE...");
    TagSpec tag;
    std::string error;
    if (!ParseTag(words[1], &tag, &error)) throw UsageError(error);
    Outcome o = m_host.Write(tag, std::vector<std::string>(words.begin() + 2, words.end()));
    if (!o.Ok()) {
        m_out << ErrorLine(tag.text, o) << '\n';
        return false;
    }
    m_out << "OK\n";
    return true;
}

bool Runner::DoValidate(const std::vector<std::string>& words) {
    if (words.size() != 2) throw UsageError("usage: validate TAG");
    TagSpec tag;
    std::string error;
    if (!ParseTag(words[1], &tag, &error)) throw UsageError(error);
    TagDefinition def;
    Outcome o = m_host.Validate(tag, &def);
    if (!o.Ok()) {
        m_out << ErrorLine(tag.text, o) << '\n';
        return false;
    }
    int16_t n[4] = {def.n1, def.n2, def.n3, def.n4};
    m_out << NumericTagText(n, def.blockSize) << ' ' << TypeName(def.type) << ' ' << AccessText(def.access) << '\n';
    DriverHost::ReleaseCookie(&def);
    return true;
}

bool Runner::DoBrowse(bool longForm) {
    std::vector<BrowseItem> items;
    Outcome o = m_host.Browse(&items);
    for (const BrowseItem& item : items) {
        std::string line(static_cast<size_t>(item.depth) * 2, ' ');
        switch (item.kind) {
            case IMPORT_KIND_FOLDER: line += item.name + "/"; break;
            case IMPORT_KIND_TAG: line += item.name + "  " + AccessText(item.access); break;
            case IMPORT_KIND_BLOCK:
                line += item.name + "  " + AccessText(item.access) + "  [" + std::to_string(item.blockSizeOrIndex) + "]";
                break;
            case IMPORT_KIND_ELEMENT: line += "." + std::to_string(item.blockSizeOrIndex) + " " + item.name; break;
            default: line += item.name + "  (kind " + std::to_string(item.kind) + ")"; break;
        }
        if ((item.kind == IMPORT_KIND_TAG || item.kind == IMPORT_KIND_BLOCK) && !item.tagString.empty() &&
            item.tagString != item.name)
            line += "  tag '" + item.tagString + "'";
        if (longForm && !item.description.empty()) line += "  - " + item.description;
        m_out << line << '\n';
    }
    if (!o.Ok()) {
        m_out << ErrorLine("browse", o) << '\n';
        return false;
    }
    return true;
}

bool Runner::Request(const std::vector<std::string>& words) {
    const std::string& cmd = words[0];
    if (cmd == "read") return DoRead(words);
    if (cmd == "write") return DoWrite(words);
    if (cmd == "validate") return DoValidate(words);
    if (cmd == "browse") {
        if (words.size() > 2 || (words.size() == 2 && words[1] != "--long")) throw UsageError("usage: browse [--long]");
        return DoBrowse(words.size() == 2);
    }
    if (cmd == "start" || cmd == "stop") {
        if (words.size() != 1) throw UsageError(cmd + " takes no arguments");
        Outcome o;
        if (cmd == "start") o = m_host.Start();
        else o.hr = m_host.Stop();
        m_out << (o.Ok() ? "OK" : ErrorLine(cmd, o)) << '\n';
        return o.Ok();
    }
    if (cmd == "status") {
        std::vector<std::string> args = words;
        OutputForm form = TakeForm(&args);
        if (args.size() != 2) throw UsageError("usage: status NAME (LOG or LOGFILE) [--json|--raw]");
        HValueRef value;
        Outcome o = m_host.GetStatus(args[1], &value);
        if (o.Ok()) PrintValue(form, args[1], "", value.Get(), false);
        else PrintFailure(form, args[1], "", o);
        return o.Ok();
    }
    if (cmd == "setstatus") {
        if (words.size() != 3) throw UsageError("usage: setstatus NAME VALUE");
        Outcome o = m_host.SetStatus(words[1], words[2]);
        m_out << (o.Ok() ? "OK" : ErrorLine(words[1], o)) << '\n';
        return o.Ok();
    }
    if (cmd == "dial") return DoDial(words);
    if (cmd == "hangup") return DoHangup(words);
    if (cmd == "sleep") {
        uint32_t ms = 0;
        if (words.size() != 2 || !ParseUnsigned(words[1], 0xFFFFFFFEu, &ms))
            throw UsageError("usage: sleep MS (milliseconds)");
        if (platform::InterruptEvent().Wait(ms)) return true;  // Ctrl-C: the caller ends the session
        m_out << "OK\n";
        return true;
    }
    throw UsageError("unknown command '" + cmd + "'");
}

int Runner::Exec() {
    if (int status = OpenHost(); status != kExitOk) return status;
    int status = kExitOk;
    for (;;) {
        std::string line;
        platform::LineResult r = platform::ReadInputLine(&line);
        if (r == platform::LineResult::End) break;
        if (r == platform::LineResult::Interrupted) {
            status = kExitInterrupted;
            break;
        }
        if (r == platform::LineResult::Failed) {
            Fail("reading standard input failed");
            status = kExitFailed;
            break;
        }
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<std::string> words;
        std::string error;
        if (!SplitWords(line, &words, &error)) {
            m_out << "ERROR " << error << '\n';
            status = kExitFailed;
            continue;
        }
        if (words.empty()) continue;
        try {
            if (!Request(words) && status == kExitOk) status = kExitFailed;
        } catch (const UsageError& e) {
            m_out << "ERROR " << e.message << '\n';
            if (status == kExitOk) status = kExitFailed;
        }
        m_out.flush();
        if (platform::InterruptRequested()) {
            status = kExitInterrupted;
            break;
        }
        if (!m_out) {
            Fail("the output was closed, stopping");
            status = kExitFailed;
            break;
        }
    }
    if (status == kExitInterrupted) m_err << "halvorn: interrupted, stopping\n";
    return Finish(status);
}

int Runner::Demo(const std::vector<std::string>& args) {
    DemoOptions demo;
    demo.driver = m_options.driver;
    demo.settings = m_options.settings;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--tcp") {
            demo.tcp = true;
        } else if (args[i] == "--serial") {
            demo.serial = true;
        } else if (args[i] == "--keep") {
            demo.keep = true;
        } else if (args[i] == "--settings") {
            if (i + 1 >= args.size()) throw UsageError("--settings needs a value");
            demo.settings = args[++i];
        } else if (args[i].rfind("--settings=", 0) == 0) {
            demo.settings = args[i].substr(11);
        } else {
            throw UsageError("usage: demo [--settings FILE] [--tcp | --serial] [--keep]");
        }
    }
    if (demo.tcp && demo.serial) throw UsageError("demo takes one of --tcp and --serial");
    return RunDemo(demo, m_out, m_err);
}

int Runner::Single(const std::string& command, const std::vector<std::string>& args) {
    std::vector<std::string> words = {command};
    words.insert(words.end(), args.begin(), args.end());
    // Check the command line before loading anything.
    if (command == "read" || command == "write" || command == "validate") {
        TagSpec tag;
        std::string error;
        std::vector<std::string> rest = args;
        if (command == "read") TakeForm(&rest);
        if (rest.empty() || !ParseTag(rest[0], &tag, &error))
            throw UsageError(rest.empty() ? "usage: " + command + " TAG ..." : error);
    }
    if (int status = OpenHost(); status != kExitOk) return status;
    bool needsStart = command == "read" || command == "write";
    if (needsStart) {
        Outcome o = m_host.Start();
        if (!o.Ok()) {
            m_out << ErrorLine("start", o) << '\n';
            return Finish(kExitFailed);
        }
    }
    bool ok = false;
    try {
        ok = Request(words);
    } catch (...) {
        Finish(kExitUsage);
        throw;
    }
    return Finish(ok ? kExitOk : kExitFailed);
}

int Runner::Poll(const std::vector<std::string>& input) {
    std::vector<std::string> args = input;
    OutputForm form = TakeForm(&args);
    std::vector<TagSpec> tags;
    uint32_t interval = 1000;
    uint32_t rounds = 0;  // 0: until Ctrl-C
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--interval" || a == "--count") {
            uint32_t v = 0;
            if (i + 1 >= args.size() || !ParseUnsigned(args[i + 1], 0xFFFFFFFEu, &v))
                throw UsageError(a + " needs a number");
            (a == "--interval" ? interval : rounds) = v;
            ++i;
            continue;
        }
        TagSpec tag;
        std::string error;
        if (!ParseTag(a, &tag, &error)) throw UsageError(error);
        tags.push_back(std::move(tag));
    }
    if (tags.empty()) throw UsageError("usage: poll TAG... [--interval MS] [--count N] [--json|--raw]");
    if (int status = OpenHost(); status != kExitOk) return status;
    // Every tag is validated once, by the started driver (so its log shows it).
    std::vector<DriverHost::PreparedRead> prepared(tags.size());
    auto releaseAll = [&] {
        for (DriverHost::PreparedRead& p : prepared) DriverHost::ReleasePrepared(&p);
    };
    Outcome started = m_host.Start();
    if (!started.Ok()) {
        m_out << ErrorLine("start", started) << '\n';
        return Finish(kExitFailed);
    }
    std::vector<std::string> numbers(tags.size());
    for (size_t k = 0; k < tags.size(); ++k) {
        Outcome o = m_host.PrepareRead(tags[k], 0, &prepared[k]);
        if (!o.Ok()) {
            PrintFailure(form, tags[k].text, "", o);
            releaseAll();
            return Finish(kExitFailed);
        }
        const TagDefinition& def = prepared[k].definition;
        int16_t n[4] = {def.n1, def.n2, def.n3, def.n4};
        numbers[k] = NumericTagText(n, def.blockSize);
    }
    int status = kExitOk;
    for (uint32_t round = 0; rounds == 0 || round < rounds; ++round) {
        for (size_t k = 0; k < prepared.size(); ++k) {
            const DriverHost::PreparedRead& p = prepared[k];
            HValueRef value;
            Outcome o = m_host.ReadPrepared(p, &value);
            if (!o.Ok()) status = kExitFailed;
            if (form == OutputForm::Json) {
                if (o.Ok()) PrintValue(form, p.tagSpec.text, numbers[k], value.Get(), p.service == IO_SERVICE_READ_VALUE);
                else PrintFailure(form, p.tagSpec.text, numbers[k], o);
            } else if (form == OutputForm::Raw) {
                m_out << p.tagSpec.text << (o.Ok() ? " = " + ValueText(value.Get(), kTextNoPrefix) : " " + ErrorLine(p.tagSpec.text, o))
                      << '\n';
            } else {
                // The read's own time stamp: the host value is stamped when it is made.
                std::string time = LocalClockText(hvGetTimestamp(value.Get()));
                if (o.Ok())
                    m_out << time << ' ' << p.tagSpec.text << ' '
                          << PlainValueText(ShownValue(value.Get(), p.service == IO_SERVICE_READ_VALUE)) << '\n';
                else
                    m_out << time << ' ' << ErrorLine(p.tagSpec.text, o) << '\n';
            }
            if (platform::InterruptRequested()) break;
        }
        m_out.flush();
        if (platform::InterruptRequested()) break;
        if (!m_out) {
            Fail("the output was closed, stopping");
            break;
        }
        if ((rounds == 0 || round + 1 < rounds) && platform::InterruptEvent().Wait(interval)) break;
    }
    // The driver stops before the cookies go back.
    status = Finish(status);
    releaseAll();
    return status;
}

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
    std::string beside = platform::ExecutableDirectory() + "/libhalvorn.so";
#ifdef HALVORN_MODULE_FROM_BINDIR
    // Installed: the module lives in the library directory, not beside the program.
    if (!platform::FileExists(beside)) return platform::ExecutableDirectory() + "/" HALVORN_MODULE_FROM_BINDIR;
#endif
    return beside;
}

std::string ErrorLine(const std::string& tag, const Outcome& o) {
    std::string line = "ERROR " + tag + ": ";
    if (!o.error.empty()) return line + o.error;
    std::string reason = o.status;
    if (!o.reason.empty()) reason += (reason.empty() ? "" : "; ") + o.reason;
    if (reason.empty()) reason = ResultMeaning(o.hr);
    return line + reason + " (hr=" + HexResult(o.hr) + " " + ResultName(o.hr) + ")";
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
        if (!ParseComPort(rest, &target->port)) {
            *error = "target '" + url + "': expected serial://COMn with n from 1 to 255";
            return false;
        }
        return true;
    }
    if (target->transport == "Modem") return ParseModemTarget(url, rest, target, error);
    if (target->transport == "RAS") return ParseRasTarget(url, rest, target, error);
    return ParseHostPort(url, rest, &target->host, &target->port, error);
}

int RunHalvorn(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    GlobalOptions options;
    size_t i = 0;
    bool version = false;
    try {
        for (; i < args.size(); ++i) {
            const std::string& a = args[i];
            auto value = [&](const char* option) {
                if (i + 1 >= args.size()) throw UsageError(std::string(option) + " needs a value");
                return args[++i];
            };
            if (a == "--driver") options.driver = value("--driver");
            else if (a.rfind("--driver=", 0) == 0) options.driver = a.substr(9);
            else if (a == "--settings") options.settings = value("--settings");
            else if (a.rfind("--settings=", 0) == 0) options.settings = a.substr(11);
            else if (a == "--help" || a == "-h") {
                PrintFullHelp(out);
                return kExitOk;
            } else if (a == "--version") version = true;
            else if (!a.empty() && a[0] == '-') throw UsageError("unknown option '" + a + "'");
            else break;
        }
        if (version) return ShowVersion(options, out, err);
        if (i >= args.size()) throw UsageError("no command given");
        std::string command = args[i];
        std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
        if (command == "help") {
            if (rest.empty()) {
                PrintFullHelp(out);
                return kExitOk;
            }
            const char* help = FindCommandHelp(rest[0]);
            if (!help) throw UsageError("no help for '" + rest[0] + "'");
            out << help;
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

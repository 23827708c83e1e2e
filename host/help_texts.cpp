// The help texts of the halvorn command: the overview, the values and one text per command.
#include <ostream>
#include <string>

#include "host/runner.h"
#include "host/settings_file.h"
#include "host/tag_notation.h"

namespace hostcli {

const char* const kUsage =
    "Usage: halvorn [--driver PATH] --settings FILE COMMAND [ARGUMENTS]\n"
    "       halvorn help [COMMAND]      halvorn COMMAND --help      halvorn --version\n";

namespace {

const char* const kOverview =
    "halvorn is a host for the Halvorn driver: it loads the driver module like a\n"
    "SCADA host does (dlopen), keeps the driver's settings value in a text file,\n"
    "and sends it requests.\n"
    "\n"
    "Options:\n"
    "  --settings FILE   the settings file (required by every command but help, modems,\n"
    "                    config port and demo; default: $HALVORN_SETTINGS)\n"
    "  --driver PATH     the driver module (default: libhalvorn.so beside halvorn)\n"
    "  Both may also follow the command: halvorn read D100 --settings s.cfg\n"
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
    "                                 fins-tcp://HOST:PORT, serial://COMn or serial://DEVICE,\n"
    "                                 through a modem (modem://ID/NUMBER) or a RAS device\n"
    "                                 (ras://HOST:PORT/AT-COMMAND)\n"
    "  config port COMn DEVICE        map COMn to a serial device in the machine settings\n"
    "  read TAG [COUNT] [--json|--raw]  start the driver, read, stop\n"
    "  write TAG VALUE...             start the driver, write, stop\n"
    "  poll TAG... [--interval MS] [--count N] [--changes] [--json|--raw]  read repeatedly\n"
    "  monitor TAG... [--interval MS] [--count N]  a table of the tags, redrawn in place\n"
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
    "line, 130 stopped by Ctrl-C, 143 stopped by SIGTERM.\n"
    "Ctrl-C or SIGTERM ends every command at once and cleanly: a request waiting\n"
    "for its reply, poll, exec, sleep, dial and demo (a started driver is taken\n"
    "offline and stopped, the settings are saved); config dialog closes unsaved.\n"
    "A second one ends the program at once.\n"
    "\n"
    "Output: values print as write takes them (1234, -70000, 2.5, text, a block\n"
    "space-separated; decimals in at most 15 significant digits, 3.002 for the\n"
    "double 3.0020000000000002; PLC.Status in words); --json prints one JSON\n"
    "object a line (tag, numbers, type, value, quality, timestamp, error, hr),\n"
    "always valid JSON (a byte of PLC text that is not UTF-8 becomes U+FFFD);\n"
    "--raw the driver's own rendering (array(1;HVAL) {1234}). A failed request prints\n"
    "  ERROR TAG: REASON (hr=XXXXXXXX NAME)\n"
    "with REASON from the lines the driver logged for it (whether the log is on or not),\n"
    "a FINS end code with its meaning ([1103h] (parameter error: address range\n"
    "error ...)), and first what the settings tell of the cause: a port that\n"
    "refused the request or a peer that stayed silent, with the address and\n"
    "IO.TimeoutMs; manual connection mode; while the link is down, the next try.\n"
    "On a terminal, the error output shows a connection, a dial and a RAS device\n"
    "progress (CONNECTING..., the AT exchange, the modem's status).\n"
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
     "  A dialog that cannot be shown (no display, no libhalvorn-dialogs.so) leaves\n"
     "  FILE too and prints the reason the driver logged.\n"
     "  Ctrl-C or SIGTERM closes it at once, unsaved (exit status 130 or 143).\n"
     "config show\n"
     "  Prints every parameter as 'KEY = VALUE', values as the driver's configuration\n"
     "  dump shows them (texts in single quotes, numbers in decimal).\n"
     "config get KEY\n"
     "  Prints the value of KEY (names ignore letter case). Fails when KEY is missing.\n"
     "config set KEY VALUE [--type str|u32|i32|bool|r64|i8|u8|i16|u16|r32|time|null]\n"
     "  Sets KEY. A key of the driver takes what docs/settings.md lists for it:\n"
     "  a number in its range (IO.TimeoutMs 0 to 60000), one of its choices by\n"
     "  number or name (IO.Serial.Parity 2 or Even, IO.Type Serial in any letter\n"
     "  case), a boolean as 0/1, false/true, off/on (stored as i32), a text (a FINS\n"
     "  address NET.NODE.UNIT for Fins.AddressList.N); anything else is refused,\n"
     "  saying what the key takes. A key the driver does not know is refused with\n"
     "  the key it is a slip of (IO.TimoutMs: did you mean IO.TimeoutMs?); a key of\n"
     "  your own is stored when its type is given (My.Ratio r64:0.25).\n"
     "  Keys already in FILE keep their type; whole numbers become u32, others r64.\n"
     "  Each run also notes keys and values of a hand-edited FILE the driver would\n"
     "  not read or cannot use.\n"
     "  Example: halvorn --settings s.cfg config set IO.Serial.Parity Even\n"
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
     "config target serial://COMn | serial://DEVICE [--fins NET.NODE.UNIT]\n"
     "  Points the driver at a PLC on serial port COMn (1 to 255): IO.Type 'Serial' and\n"
     "  IO.Serial.Port n; the line settings stay (the FINS defaults are 9600 baud,\n"
     "  7 data bits, even parity, 2 stop bits), Fins.AddressList.0 as above.\n"
     "  COMn is the device that 'config port' mapped, else /dev/ttyS(n-1);\n"
     "  serial://DEVICE (serial:///dev/ttyUSB0) takes the COM port mapped to DEVICE.\n"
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
     "  A failure prints 'ERROR TAG: REASON (hr=XXXXXXXX NAME)' (see halvorn --help).\n"
     "  PLC.Status prints in words: 'RUN mode, running; no fatal error; non-fatal\n"
     "  error flags 0040h (bit 6) [1 4 0 64]', the four numbers last.\n"
     "  Examples: read IO.WorkOnline    read 0.111.100.0[10].3 2    read D100:f32 --json\n"},
    {"write",
     "write TAG VALUE...\n"
     "  Starts the driver, writes, prints OK, stops the driver. Several values write\n"
     "  a block (or, with TAG[BLOCK].INDEX, elements from INDEX on).\n"
     "  Examples: write D100 1234    write D100[3] 1 2 3    write IO.TimeoutMs 3000\n"
     "            write IO.SetConfigurationParameters str:'IO.TimeoutMs' u32:3000\n"},
    {"poll",
     "poll TAG... [--interval MS] [--count N] [--changes] [--json | --raw]\n"
     "  Starts the driver and reads every TAG each MS milliseconds (default 1000),\n"
     "  N rounds (default, or --count 0: until Ctrl-C), printing 'TIME TAG VALUE' lines (local\n"
     "  time HH:MM:SS.mmm of the read, the value as read prints it), failures as\n"
     "  'TIME ERROR TAG: REASON (hr=...)'. --json prints read's JSON objects,\n"
     "  --raw 'TAG = VALUE' lines in the driver's rendering. --changes prints a tag's\n"
     "  line only in the first round and when its value or failure changed. At the\n"
     "  end the error output gets a summary: 'halvorn: poll: 30 reads, 0 failed;\n"
     "  latency min 0.41 ms, mean 0.62 ms, max 1.9 ms'.\n"
     "  Example: poll D100 D101:i32 IO.PhysicalLayerStatus --interval 500\n"},
    {"monitor",
     "monitor TAG... [--interval MS] [--count N]\n"
     "  Starts the driver and reads every TAG each MS milliseconds (default 1000),\n"
     "  N rounds (default, or 0: until Ctrl-C), as a table of TAG, VALUE (as read\n"
     "  prints it) and CHANGES (how often the value or failure changed). On a\n"
     "  terminal the table is redrawn in place; into a pipe or file each round is\n"
     "  a block followed by a blank line. Ends with poll's summary.\n"
     "  Example: monitor D100 CIO10.03 PLC.Status --interval 500\n"},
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
     "  (or on Ctrl-C, exit status 130, or SIGTERM, 143) a started driver is stopped.\n"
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
     "  every step worked, 1 when one failed, 130 (143) when stopped by Ctrl-C (SIGTERM).\n"
     "  Example: halvorn demo --tcp --keep\n"},
};

// One command's help text, nullptr for none.
const char* FindCommandHelp(const std::string& name) {
    for (const CommandHelp& h : kCommandHelp)
        if (name == h.name) return h.text;
    return nullptr;
}

}  // namespace

bool PrintCommandHelp(std::ostream& out, const std::string& name) {
    const char* help = FindCommandHelp(name);
    if (help == nullptr) return false;
    out << help;
    if (name == "read" || name == "write" || name == "poll" || name == "monitor" || name == "validate")
        out << '\n' << TagNotationHelp();
    return true;
}

void PrintFullHelp(std::ostream& out) {
    out << kUsage << '\n' << kOverview << TagNotationHelp() << '\n' << kValuesHelp << '\n' << SettingsFormatHelp();
}

}  // namespace hostcli

// The pieces the halvorn command's files share: the global options, the usage
// error, the help texts and the Runner that carries out one command line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/driver_host.h"
#include "host/value_output.h"

namespace hostcli {

// The two usage lines; the whole help.
extern const char* const kUsage;
void PrintFullHelp(std::ostream& out);
// Prints one command's help, with the tag notation for the commands that take
// tags (halvorn help COMMAND and COMMAND --help alike); false for no such command.
bool PrintCommandHelp(std::ostream& out, const std::string& name);

// A decimal number of at most max into *out; false for anything else.
bool ParseUnsigned(const std::string& text, uint32_t max, uint32_t* out);

// Refuses a word of words (from first on) that starts with "--" and is not one
// of known (an option's "--name=value" form counts as --name): "read takes no
// option '--jsn' (it takes --json, --raw)". command names the command.
void RefuseUnknownOptions(const std::vector<std::string>& words, size_t first, const std::string& command,
                          std::initializer_list<const char*> known);

struct GlobalOptions {
    std::string driver;
    std::string settings;
};

class UsageError {
public:
    explicit UsageError(std::string m) : message(std::move(m)) {}
    std::string message;
};

// The reads of a poll: how many, how many failed, their latency (counter ticks).
class PollSummary {
public:
    void Add(bool ok, uint64_t ticks);
    // "12 reads, 0 failed; latency min 0.41 ms, mean 0.62 ms, max 1.9 ms".
    std::string Text() const;

private:
    uint64_t m_reads = 0;
    uint64_t m_failed = 0;
    uint64_t m_min = 0;
    uint64_t m_max = 0;
    double m_total = 0;
};

// Command-line state of one run.
class Runner {
public:
    Runner(GlobalOptions options, std::ostream& out, std::ostream& err)
        : m_options(std::move(options)), m_out(out), m_err(err) {}

    int Run(const std::string& command, const std::vector<std::string>& args);

private:
    // kExitOk, or the exit status of the failure (InterruptedStatus() when an interrupt cut the load short).
    // The notes on a hand-edited file leave out changing, the key the command replaces or removes.
    int OpenHost(bool createNew = false, bool overwrite = false, const std::string& changing = "");
    // Stops a started driver and saves the settings; after an interrupt says so
    // and gives InterruptedStatus() instead of status.
    int Finish(int status);
    void Fail(const std::string& message) { m_err << "halvorn: " << message << '\n'; }
    // Prints what the driver said about its log file since the last call (stderr).
    void SayLogNotices();

    int Config(const std::vector<std::string>& args);
    int ConfigSet(const std::vector<std::string>& args);
    int ConfigTarget(const std::vector<std::string>& args);
    int ConfigPort(const std::vector<std::string>& args);
    int Exec();
    int Demo(const std::vector<std::string>& args);
    // poll, or with monitor the table view of monitor.
    int Poll(const std::vector<std::string>& args, bool monitor = false);
    // Draws monitor's table (rows "TAG\tVALUE\tCHANGES"): over the previous
    // drawing of drawnLines lines when redraw, else as a block; its line count.
    size_t DrawMonitor(const std::vector<std::string>& rows, bool redraw, size_t drawnLines);
    // A value for a person: PlainValueText, PLC.Status decoded.
    static std::string PlainText(const TagDefinition& def, HVALUE shown);
    int Single(const std::string& command, const std::vector<std::string>& args);
    int Modems(const std::vector<std::string>& args);
    // dial and hangup on their own: one session that starts and stops the driver.
    int Dialup(const std::string& command, const std::vector<std::string>& args);

    // Runs one request command (exec syntax); prints its result lines. false on failure.
    bool Request(const std::vector<std::string>& words);
    // Request, then Finish with its status; a usage error finishes too before it goes on up.
    int RequestAndFinish(const std::vector<std::string>& words);
    // The options each request command takes (words[0] is the command).
    static void RefuseUnknownRequestOptions(const std::vector<std::string>& words);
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
    void PrintValue(OutputForm form, const std::string& tag, const std::string& numbers, HVALUE value, bool singleTag,
                    const TagDefinition* def = nullptr);
    void PrintFailure(OutputForm form, const std::string& tag, const std::string& numbers, const Outcome& outcome);

    GlobalOptions m_options;
    OutputForm m_form = OutputForm::Plain;  // exec's default
    std::ostream& m_out;
    std::ostream& m_err;
    DriverHost m_host;
};

}  // namespace hostcli

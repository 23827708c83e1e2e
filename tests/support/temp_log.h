// TempLog: per-test globals whose log goes to a file in a fresh temporary
// directory, with helpers that read the lines back.
//
//   TempLog log;
//   SomeObject obj(log.Globals());
//   ...
//   EXPECT_THAT(log.Messages(), Contains("INITIALIZED!"));
//   EXPECT_THAT(log.MessagesIn("LUMOX"), ElementsAre(...));
//
// A log line is "dd/mm/yyyy hh:mm:ss.mmm (TTTT) CATEGORY\tmessage". Messages()
// gives the text after the header, the category and the tab (for dumps it
// starts with the "TX: " / "RX: " prefix). Messages() and Entries() leave out
// the two lines the logger writes whenever it opens the file ("Driver name:"
// and the framework version) and the closing separator; text a message carried
// past an embedded new line stays part of that message. Lines() and Contents()
// show the file as it is.
//
// The protocol host closes the log when it is destroyed; Reopen() opens the
// same file again so later lines are still collected. To have a component open
// the log itself, give it IO.Log.Enable = true and IO.Log.Filename = Path().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/globals.h"

namespace testing_support {

struct LogEntry {
    std::string time;      // "dd/mm/yyyy hh:mm:ss.mmm"
    uint32_t thread = 0;   // the thread identifier of the header
    std::string category;  // "DRIVER", "IO", ...
    std::string message;   // the text after the tab
};

class TempLog {
public:
    // Globals without a host object (a private service provider); hostObject may
    // be given to test sharing through a host's provider.
    explicit TempLog(IUnknown* hostObject = nullptr);
    ~TempLog();
    TempLog(const TempLog&) = delete;
    TempLog& operator=(const TempLog&) = delete;

    CIOGlobals* Globals() const { return m_globals; }
    IIOLogger* Logger() const { return m_globals->Logger(); }
    const std::string& Directory() const { return m_dir; }
    const std::string& Path() const { return m_path; }

    // The whole file as written.
    std::string Contents() const;
    // Every non-empty line of the file (split at "\n", a trailing "\r" dropped).
    std::vector<std::string> Lines() const;
    // Parsed entries, without the opening lines and separators.
    std::vector<LogEntry> Entries() const;
    std::vector<std::string> Messages() const;
    std::vector<std::string> Categories() const;
    // Messages of one category ("DRIVER", "LUMOX", "IO", ...).
    std::vector<std::string> MessagesIn(const std::string& category) const;
    // Forgets what was written so far: later Entries() start after this point.
    void Mark();
    // Opens the log on Path() again (appending) after something closed it.
    void Reopen();

private:
    std::vector<LogEntry> AllEntries() const;

    std::string m_dir;
    std::string m_path;
    CIOGlobals* m_globals = nullptr;
    size_t m_skip = 0;  // entries before the mark
};

// Reads a whole file ("" when missing).
std::string ReadFileText(const std::string& path);
// Parses one log line; false when it does not start with a header.
bool ParseLogLine(const std::string& line, LogEntry* entry);
// Parses log file contents into entries (all of them, nothing skipped).
std::vector<LogEntry> ParseLogText(const std::string& text);

}  // namespace testing_support

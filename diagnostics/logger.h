// CIOLogger: the text log of one driver instance. Every call is written through
// to the end of the file at once (other instances and processes may append to
// the same file); lines carry local time, thread and category; frames are
// dumped in hex or as text. One recursive lock serialises all writers, held
// from a line's header to its write. "%DATE%" in the name switches files at
// midnight, "%PROCESS%" gives one file per process. A bare file name (no
// folder) goes into the user's own log folder (platform::UserLogDirectory,
// created when the file is opened), so users never share or plant files there.
// While a request is traced (HoldForRequest .. ReleaseAfterRequest) its lines
// and frame dumps are staged and written with its trace line in one write;
// what is staged is written at once when the layer thread goes to sleep for
// a reply (WriteStaged), and a request that takes longer than kHoldLimitMs
// has its lines written as they come again.
// A file that cannot be opened is reported once per attempt, in a DRIVER line
// (heard by the listener). With a size bound, a file that has reached it is
// renamed to NAME.1 (replacing the previous one) before the next line, and a
// new file is begun.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/compiler.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "platform/sync.h"
#include "runtime/interfaces.h"
#include "runtime/refcount.h"

class CIOLogger : public CInterfaceImpl<IIOLogger> {
public:
    static constexpr uint32_t kBufferSize = 32768;
    // A dump writes out the buffer before each byte once this much is in use.
    static constexpr uint32_t kDumpFlushThreshold = 32758;
    // The longest a traced request keeps its lines staged.
    static constexpr uint32_t kHoldLimitMs = 50;

    // listener (may be null) hears every line, also while no file is open.
    explicit CIOLogger(IIOLogListener* listener = nullptr);
    ~CIOLogger() override;

    void Redirect(const char* pattern) override;
    int SetOptions(int options) override;
    void Log(int category, int reserved, const char* format, ...) override HALVORN_PRINTF(4, 5);
    void LogV(int category, int reserved, const char* format, va_list args) override
        HALVORN_PRINTF(4, 0);
    void LogData(int category, int reserved, const void* data, uint32_t count) override;
    void Close() override;
    void Lock() override;
    void Unlock() override;

    // A traced request begins: lines are staged until it ends (any thread;
    // requests of several threads may overlap).
    void HoldForRequest();
    // The traced request ended: the staged lines are written out when no
    // other request holds them.
    void ReleaseAfterRequest();
    // Writes out what is staged now (a thread about to sleep in a request).
    void WriteStaged();
    // The expanded name of the file in use (empty when closed).
    std::string FileName();
    // The size bound of a file in bytes (0: none); applies from the next line.
    void SetMaxFileBytes(uint64_t bytes);
    // False while lines can go nowhere: no file is open, none opens at a day
    // change and nobody changes files now. Writers test it before taking the
    // lock, so a log that is off costs no lock; callers that render text test it too.
    bool IsWriting() const { return m_listener || m_writing.load(std::memory_order_acquire); }

private:
    struct Date {
        uint16_t year, month, day;
        bool operator==(const Date&) const = default;
    };

    bool BeginLine(int category, bool forceNewLine);
    void CheckDayChange();
    // Rolls the file over once it has reached the size bound.
    void CheckSize();
    void ExpandName();
    void OpenAndWriteHeader();
    void CloseFile();
    void AppendText(const char* text, size_t length);
    void WriteOut();
    // Writes out a finished line unless a traced request holds it.
    void WriteThrough();
    // Refreshes m_writing after the file or the name pattern changed.
    void UpdateWriting();

    // Hands the message to the listener; called with m_lock held.
    void Notify(int category, const char* format, va_list args);

    const RefPtr<IIOLogListener> m_listener;  // set once, at construction
    platform::CriticalSection m_lock;
    std::string m_pattern;
    bool m_hasDate = false;
    bool m_redirecting = false;  // inside Redirect: lines wait for the new file
    uint32_t m_callerLocks = 0;  // Lock calls not yet undone: lines wait for the holder
    bool m_userFolder = false;   // the name is bare: the file lives in the user's log folder
    Date m_fileDate{};
    std::string m_fileName;
    platform::AppendFile m_file;
    uint64_t m_maxFileBytes = 0;  // 0: no bound
    uint64_t m_fileBytes = 0;     // the file's size at opening plus what this logger wrote since
    uint32_t m_used = 0;
    uint32_t m_holds = 0;        // traced requests running
    uint64_t m_heldSince = 0;    // when the first of them began (real milliseconds)
    int m_lastCategory = -1;
    bool m_endedWithLF = false;
    uint32_t m_lastThread = 0;
    // The time text of the last line header, and the time it shows.
    bool m_hasStamp = false;
    platform::LocalTime m_stamp{};
    char m_stampText[32] = {};
    std::atomic<int> m_options{1};
    std::atomic<bool> m_writing{false};  // changed under m_lock
    char m_buffer[kBufferSize];
};

// False only for our own logger while it drops every line; text made just for
// the log can then be left unmade. Any other logger counts as writing.
bool LogWrites(const IIOLogger* logger);

// Whether the log has a file to write to: false for our own logger while no
// file is open (IO.Log.Enable set but the file could not be opened); true for
// any other logger.
bool LogFileIsOpen(IIOLogger* logger);

// Sets the size bound of our own logger's files (0: none); others have none.
void SetLogFileSizeBound(IIOLogger* logger, uint64_t bytes);

// Writes out what our own logger has staged for a traced request (before a
// thread sleeps in it); any other logger stages nothing.
void WriteStagedLines(IIOLogger* logger);
// A new logger (one reference for the caller), closed; null when out of memory.
// A listener hears every line (see IIOLogListener).
RefPtr<IIOLogger> CreateLogger(IIOLogListener* listener = nullptr);

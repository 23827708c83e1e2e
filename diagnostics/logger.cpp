// CIOLogger: staging buffer, line headers and continuation, name expansion,
// day change, frame dumps.
#include "diagnostics/logger.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/version.h"

namespace {

struct Category {
    int newLine;  // 1: every call starts a line; 0: consecutive calls may continue one
    const char* name;
    const char* prefix;
};

constexpr Category kCategories[LOG_CATEGORY_COUNT] = {
    {1, "DRIVER", ""}, {0, "FRAMES", ""}, {1, "LUMOX", ""},  {1, "SERIAL", ""},     {1, "TAPI", ""},
    {1, "SOCKET", ""}, {1, "RAS", ""},    {0, "IO", "TX: "}, {0, "IO", "RX: "},     {1, "CACHE", ""},
    {1, "TAG", ""},    {1, "SUPERBLOCK", ""}, {1, "DEBUG", ""}, {1, "QUEUE", ""},
};

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Fills a line header as snprintf would, cut to the buffer's size less one.
class HeaderText {
public:
    HeaderText(char* buffer, size_t size) : m_buffer(buffer), m_room(size - 1) {}
    void Char(char c) {
        if (m_used < m_room) m_buffer[m_used++] = c;
    }
    void Text(const char* text) {
        while (*text != '\0') Char(*text++);
    }
    // At least `width` digits, upper-case in base 16.
    void Number(uint32_t value, unsigned width, unsigned base) {
        char digits[16];
        unsigned count = 0;
        do {
            digits[count++] = kHexDigits[value % base];
            value /= base;
        } while (value != 0);
        while (count < width) digits[count++] = '0';
        while (count > 0) Char(digits[--count]);
    }
    size_t Length() const { return m_used; }

private:
    char* m_buffer;
    size_t m_room;
    size_t m_used = 0;
};

void ReplaceAll(std::string& text, const char* placeholder, const std::string& value) {
    const size_t length = std::strlen(placeholder);
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, length, value);
}

}  // namespace

CIOLogger::CIOLogger(IIOLogListener* listener) : m_listener(listener) { m_buffer[0] = '\0'; }

CIOLogger::~CIOLogger() {
    platform::Lock lock(m_lock);
    CloseFile();
}

// While a caller holds the lock it may open a file: writers then wait for it
// instead of taking the log for closed.
void CIOLogger::Lock() {
    m_lock.Enter();
    ++m_callerLocks;
    UpdateWriting();
}

void CIOLogger::Unlock() {
    if (m_callerLocks > 0) --m_callerLocks;
    UpdateWriting();
    m_lock.Leave();
}

int CIOLogger::SetOptions(int options) { return m_options.exchange(options); }

std::string CIOLogger::FileName() {
    platform::Lock lock(m_lock);
    return m_file.IsOpen() ? m_fileName : std::string();
}

void CIOLogger::SetMaxFileBytes(uint64_t bytes) {
    platform::Lock lock(m_lock);
    m_maxFileBytes = bytes;
}

void CIOLogger::ExpandName() {
    m_fileName = m_pattern;
    m_hasDate = false;
    if (m_fileName.find("%PROCESS%") != std::string::npos) {
        char pid[16];
        std::snprintf(pid, sizeof(pid), "%04X", platform::CurrentProcessId());
        ReplaceAll(m_fileName, "%PROCESS%", pid);
    }
    if (m_fileName.find("%DATE%") != std::string::npos) {
        m_hasDate = true;
        char date[32];
        std::snprintf(date, sizeof(date), "%04u_%02u_%02u", unsigned{m_fileDate.year}, unsigned{m_fileDate.month},
                      unsigned{m_fileDate.day});
        ReplaceAll(m_fileName, "%DATE%", date);
    }
    m_userFolder = platform::IsBareFileName(m_fileName);
    if (m_userFolder) {
        const std::string folder = platform::UserLogDirectory(false);
        // No home: the name stays unusable and the log stays closed.
        m_fileName = folder.empty() ? std::string() : platform::JoinPath(folder, m_fileName);
    }
    UpdateWriting();
}

void CIOLogger::UpdateWriting() {
    m_writing.store(m_file.IsOpen() || m_hasDate || m_redirecting || m_callerLocks > 0, std::memory_order_release);
}

void CIOLogger::OpenAndWriteHeader() {
    if (m_userFolder) (void)platform::UserLogDirectory(true);
    // A failure leaves the log closed until the next open; it is said once,
    // so that the host (and the user) learn why no file appears.
    const bool opened = m_file.Open(m_fileName.c_str());
    m_fileBytes = opened ? m_file.Size() : 0;
    UpdateWriting();
    if (!opened) {
        if (m_fileName.empty())
            Log(LOG_DRIVER, kLogReserved, "Cannot open the log file '%s': %s; the log stays closed.", m_pattern.c_str(),
                "the user has no home folder for a log");
        else
            Log(LOG_DRIVER, kLogReserved, "Cannot open the log file '%s': %s; the log stays closed.",
                m_fileName.c_str(), m_file.ErrorText().c_str());
        return;
    }
    Log(LOG_DRIVER, kLogReserved, "Driver name:  %s", halvorn::kDriverName);
    Log(LOG_DRIVER, kLogReserved, "%s", halvorn::kFrameworkVersionLine);
}

void CIOLogger::CloseFile() {
    if (m_file.IsOpen()) {
        WriteOut();
        m_file.Close();
    }
    // Text staged while no file is open has nowhere to go.
    m_used = 0;
    m_lastThread = 0;
    m_lastCategory = -1;
    m_endedWithLF = false;
    UpdateWriting();
}

void CIOLogger::WriteOut() {
    if (m_used > 0 && m_file.IsOpen() && m_file.Append(m_buffer, m_used)) m_fileBytes += m_used;  // errors drop the text
    m_used = 0;
}

void CIOLogger::WriteThrough() {
    // The real clock: how long lines wait in memory, not the driver's time.
    if (m_holds > 0 && platform::SystemClock().NowMs() - m_heldSince < kHoldLimitMs) return;
    WriteOut();
}

void CIOLogger::HoldForRequest() {
    platform::Lock lock(m_lock);
    if (m_holds++ == 0) m_heldSince = platform::SystemClock().NowMs();
}

void CIOLogger::WriteStaged() {
    if (!m_writing.load(std::memory_order_acquire)) return;  // nothing is staged then
    platform::Lock lock(m_lock);
    WriteOut();
}

void CIOLogger::ReleaseAfterRequest() {
    platform::Lock lock(m_lock);
    if (m_holds > 0 && --m_holds == 0) WriteOut();
}

void CIOLogger::AppendText(const char* text, size_t length) {
    if (text == nullptr || length == 0) return;
    if (length > kBufferSize) length = kBufferSize;
    m_endedWithLF = text[length - 1] == '\n';
    if (length > kBufferSize - m_used) WriteOut();
    std::memcpy(m_buffer + m_used, text, length);
    m_used += static_cast<uint32_t>(length);
}

void CIOLogger::Redirect(const char* pattern) {
    if (pattern == nullptr || *pattern == '\0') {
        Close();
        return;
    }
    platform::Lock lock(m_lock);
    // Writers test the flag before they take the lock: it stays set while
    // the files change over, so their lines wait here for the new file.
    m_redirecting = true;
    UpdateWriting();
    m_pattern = pattern;
    const platform::LocalTime now = platform::GetLocalTime();
    m_fileDate = Date{now.year, now.month, now.day};
    ExpandName();
    Log(LOG_DRIVER, kLogReserved, "Log redirected to '%s'.", m_fileName.c_str());
    CloseFile();
    OpenAndWriteHeader();
    m_redirecting = false;
    UpdateWriting();
}

void CIOLogger::Close() {
    platform::Lock lock(m_lock);
    char separator[2 + 78 + 2];
    separator[0] = '\r';
    separator[1] = '\n';
    std::memset(separator + 2, '=', 78);
    separator[80] = '\r';
    separator[81] = '\n';
    AppendText(separator, sizeof(separator));
    CloseFile();
    m_pattern.clear();
    m_fileName.clear();
    m_hasDate = false;
    UpdateWriting();
}

void CIOLogger::CheckDayChange() {
    if (!m_hasDate) return;
    const platform::LocalTime now = platform::GetLocalTime();
    const Date today{now.year, now.month, now.day};
    if (today == m_fileDate) return;
    m_fileDate = today;
    WriteOut();
    CloseFile();
    ExpandName();
    OpenAndWriteHeader();
}

void CIOLogger::CheckSize() {
    if (m_maxFileBytes == 0 || m_fileBytes < m_maxFileBytes || !m_file.IsOpen()) return;
    WriteOut();
    // Other writers of the file count too; this logger's own count only
    // tells when to look.
    m_fileBytes = m_file.Size();
    const bool stillThere = m_file.IsAt(m_fileName.c_str());
    if (m_fileBytes < m_maxFileBytes && stillThere) return;
    // Another writer of the same file (another instance, another process) may
    // have rolled it over already: then its new file is ours too.
    if (stillThere && !platform::ReplaceFileName(m_fileName.c_str(), (m_fileName + ".1").c_str())) {
        // The file stays as it is and grows: said once, until the log is opened again.
        m_maxFileBytes = 0;
        Log(LOG_DRIVER, kLogReserved, "Cannot rename the log file '%s' to '%s.1': it grows past its size bound.",
            m_fileName.c_str(), m_fileName.c_str());
        return;
    }
    CloseFile();
    OpenAndWriteHeader();
}

bool CIOLogger::BeginLine(int category, bool forceNewLine) {
    if (category < 0 || category >= LOG_CATEGORY_COUNT) return false;
    CheckDayChange();
    CheckSize();
    const Category& entry = kCategories[category];
    const uint32_t thread = platform::CurrentThreadId();
    if (category == m_lastCategory && entry.newLine == 0 && !forceNewLine && thread == m_lastThread) return true;
    if (!m_endedWithLF) AppendText("\r\n", 2);

    const platform::LocalTime t = platform::GetLocalTime();
    // "%02u/%02u/%04u %02u:%02u:%02u.%03u (%04X) %s\t%s", made by hand: it
    // heads every line, and a printf costs more than the rest of the line.
    // The time's text is made once per millisecond and reused by the lines within it.
    if (!m_hasStamp || std::memcmp(&t, &m_stamp, sizeof(t)) != 0) {
        HeaderText stamp(m_stampText, sizeof(m_stampText));
        stamp.Number(t.day, 2, 10);
        stamp.Char('/');
        stamp.Number(t.month, 2, 10);
        stamp.Char('/');
        stamp.Number(t.year, 4, 10);
        stamp.Char(' ');
        stamp.Number(t.hour, 2, 10);
        stamp.Char(':');
        stamp.Number(t.minute, 2, 10);
        stamp.Char(':');
        stamp.Number(t.second, 2, 10);
        stamp.Char('.');
        stamp.Number(t.millisecond, 3, 10);
        m_stampText[stamp.Length()] = '\0';
        m_stamp = t;
        m_hasStamp = true;
    }
    char header[128];
    HeaderText text(header, sizeof(header));
    text.Text(m_stampText);
    text.Text(" (");
    text.Number(thread, 4, 16);
    text.Text(") ");
    text.Text(entry.name);
    text.Char('\t');
    text.Text(entry.prefix);
    if (text.Length() > 0) AppendText(header, text.Length());
    m_lastCategory = category;
    m_lastThread = thread;
    return true;
}

void CIOLogger::Log(int category, int reserved, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(category, reserved, format, args);
    va_end(args);
}

void CIOLogger::LogV(int category, int /*reserved*/, const char* format, va_list args) {
    if (format == nullptr) return;
    // A log that writes nothing costs no lock. The flag is set for the whole
    // of a Redirect, so a line from another thread meanwhile waits for the
    // lock and goes to the new file instead of being dropped.
    if (!m_listener && !m_writing.load(std::memory_order_acquire)) return;
    platform::Lock lock(m_lock);

    bool force = false;
    for (;;) {
        if (format[0] == '\r' && format[1] == '\n') {
            format += 2;
        } else if (format[0] == '\n') {
            format += 1;
        } else {
            break;
        }
        force = true;
    }
    if (category < 0 || category >= LOG_CATEGORY_COUNT) return;
    if (m_listener) {
        va_list copy;
        va_copy(copy, args);
        Notify(category, format, copy);
        va_end(copy);
    }
    // With no file open and none to open the line would be dropped anyway.
    if (!m_writing.load(std::memory_order_relaxed)) return;
    if (!BeginLine(category, force)) return;

    va_list again;
    va_copy(again, args);
    uint32_t room = kBufferSize - m_used;
    int n = std::vsnprintf(m_buffer + m_used, room, format, args);
    if (n >= 0 && static_cast<uint32_t>(n) >= room) {
        WriteOut();
        room = kBufferSize;
        n = std::vsnprintf(m_buffer, room, format, again);
    }
    va_end(again);
    if (n > 0) {
        // Longer messages keep the first kBufferSize - 1 characters.
        const uint32_t length = static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room - 1;
        if (length > 0) {
            m_endedWithLF = m_buffer[m_used + length - 1] == '\n';
            m_used += length;
        }
    }
    WriteThrough();
}

void CIOLogger::Notify(int category, const char* format, va_list args) {
    // The category's prefix ("RX: "), then the message; longer messages are cut.
    char text[1024];
    const size_t prefix = std::strlen(kCategories[category].prefix);
    std::memcpy(text, kCategories[category].prefix, prefix);
    if (std::vsnprintf(text + prefix, sizeof(text) - prefix, format, args) < 0) return;
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
    m_listener->OnLogLine(kCategories[category].name, text);
}

void CIOLogger::LogData(int category, int /*reserved*/, const void* data, uint32_t count) {
    // Nothing to write and no line to end: no lock (a file opened later begins with its header).
    if (!m_writing.load(std::memory_order_acquire)) return;
    platform::Lock lock(m_lock);
    if (count == 0 || data == nullptr) {
        m_lastCategory = -1;  // the next dump starts a line of its own
        return;
    }
    if (category < 0) return;
    if (!m_writing.load(std::memory_order_relaxed)) return;
    if (!BeginLine(category, false)) return;

    const bool asText = (m_options.load() & kLogDumpAsText) != 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < count; ++i) {
        if (m_used >= kDumpFlushThreshold) WriteOut();
        const uint8_t b = bytes[i];
        char* out = m_buffer + m_used;
        if (asText) {
            if (b >= 0x20 && b <= 0x7E) {
                out[0] = static_cast<char>(b);
                m_used += 1;
            } else {
                out[0] = '[';
                out[1] = kHexDigits[b >> 4];
                out[2] = kHexDigits[b & 0x0F];
                out[3] = ']';
                m_used += 4;
            }
        } else {
            out[0] = ' ';
            out[1] = kHexDigits[b >> 4];
            out[2] = kHexDigits[b & 0x0F];
            m_used += 3;
        }
    }
    m_endedWithLF = false;
    WriteThrough();
}

bool LogWrites(const IIOLogger* logger) {
    const auto* own = dynamic_cast<const CIOLogger*>(logger);
    return own == nullptr || own->IsWriting();
}

bool LogFileIsOpen(IIOLogger* logger) {
    auto* own = dynamic_cast<CIOLogger*>(logger);
    return own == nullptr || !own->FileName().empty();
}

void SetLogFileSizeBound(IIOLogger* logger, uint64_t bytes) {
    if (auto* own = dynamic_cast<CIOLogger*>(logger)) own->SetMaxFileBytes(bytes);
}

void WriteStagedLines(IIOLogger* logger) {
    if (auto* own = dynamic_cast<CIOLogger*>(logger)) own->WriteStaged();
}

RefPtr<IIOLogger> CreateLogger(IIOLogListener* listener) {
    auto* logger = new (std::nothrow) CIOLogger(listener);
    return RefPtr<IIOLogger>::Adopt(logger);
}

#include "tests/support/temp_log.h"

#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/directory.h"
#include "platform/path.h"
#include "runtime/version.h"

namespace testing_support {
namespace {

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool Digits(const std::string& s, size_t at, size_t count) {
    if (at + count > s.size()) return false;
    for (size_t i = at; i < at + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

}  // namespace

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool ParseLogLine(const std::string& line, LogEntry* entry) {
    // dd/mm/yyyy hh:mm:ss.mmm (TTTT) CATEGORY\t
    if (line.size() < 26) return false;
    if (!Digits(line, 0, 2) || line[2] != '/' || !Digits(line, 3, 2) || line[5] != '/' || !Digits(line, 6, 4) ||
        line[10] != ' ' || !Digits(line, 11, 2) || line[13] != ':' || !Digits(line, 14, 2) || line[16] != ':' ||
        !Digits(line, 17, 2) || line[19] != '.' || !Digits(line, 20, 3) || line[23] != ' ' || line[24] != '(')
        return false;
    size_t close = line.find(") ", 25);
    if (close == std::string::npos || close < 29) return false;
    size_t tab = line.find('\t', close + 2);
    if (tab == std::string::npos) return false;
    LogEntry e;
    e.time = line.substr(0, 23);
    e.thread = static_cast<uint32_t>(std::strtoul(line.substr(25, close - 25).c_str(), nullptr, 16));
    e.category = line.substr(close + 2, tab - close - 2);
    e.message = line.substr(tab + 1);
    *entry = std::move(e);
    return true;
}

std::vector<LogEntry> ParseLogText(const std::string& text) {
    std::vector<LogEntry> entries;
    const std::string separator(78, '=');
    for (const std::string& line : SplitLines(text)) {
        LogEntry e;
        if (ParseLogLine(line, &e)) {
            entries.push_back(std::move(e));
        } else if (line == separator) {
            continue;  // the closing line of Close is nobody's message
        } else if (!entries.empty() && !line.empty()) {
            entries.back().message += "\n" + line;
        }
    }
    return entries;
}

TempLog::TempLog(IUnknown* hostObject) {
    std::string error;
    if (!platform::MakeTemporaryDirectory("halvorn-log-", &m_dir, &error))
        throw std::runtime_error("TempLog: cannot create a temporary directory: " + error);
    m_path = platform::JoinPath(m_dir, "test.log");
    m_globals = CIOGlobals::Create(hostObject);
    if (m_globals == nullptr || !m_globals->IsValid()) throw std::runtime_error("TempLog: no globals");
    m_globals->Logger()->Redirect(m_path.c_str());
}

TempLog::~TempLog() {
    if (m_globals) {
        if (IIOLogger* logger = m_globals->Logger()) logger->Close();
        m_globals->Release();
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

std::string TempLog::Contents() const { return ReadFileText(m_path); }

std::vector<std::string> TempLog::Lines() const {
    std::vector<std::string> out;
    for (std::string& line : SplitLines(Contents()))
        if (!line.empty()) out.push_back(std::move(line));
    return out;
}

std::vector<LogEntry> TempLog::AllEntries() const {
    std::vector<LogEntry> out;
    for (LogEntry& e : ParseLogText(Contents())) {
        const bool opening = e.category == "DRIVER" &&
                             (e.message == std::string("Driver name:  ") + halvorn::kDriverName ||
                              e.message == halvorn::kFrameworkVersionLine);
        if (!opening) out.push_back(std::move(e));
    }
    return out;
}

std::vector<LogEntry> TempLog::Entries() const {
    std::vector<LogEntry> all = AllEntries();
    if (all.size() <= m_skip) return {};
    return std::vector<LogEntry>(all.begin() + static_cast<std::ptrdiff_t>(m_skip), all.end());
}

void TempLog::Reopen() { m_globals->Logger()->Redirect(m_path.c_str()); }

std::vector<std::string> TempLog::Messages() const {
    std::vector<std::string> out;
    for (LogEntry& e : Entries()) out.push_back(std::move(e.message));
    return out;
}

std::vector<std::string> TempLog::Categories() const {
    std::vector<std::string> out;
    for (LogEntry& e : Entries()) out.push_back(std::move(e.category));
    return out;
}

std::vector<std::string> TempLog::MessagesIn(const std::string& category) const {
    std::vector<std::string> out;
    for (LogEntry& e : Entries())
        if (e.category == category) out.push_back(std::move(e.message));
    return out;
}

void TempLog::Mark() { m_skip = AllEntries().size(); }

}  // namespace testing_support

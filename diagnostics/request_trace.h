// CIOLog: the trace of one request. Made on the stack of the request entry
// before the request runs, it renders the tag, the service and a written value;
// its destructor writes the one "TAG" line with the elapsed time and the value
// read, the error or the status. Fast successful reads of framework tags
// (N1 = -1, under 0.1 s) stay silent. Time comes from the injectable clock.
// With our own logger the request's lines and frame dumps are staged while
// it runs and written with the trace line in one write.
#pragma once

#include <cstdint>

#include "halvorn/driver.h"
#include "runtime/globals.h"

class CIOLogger;

class CIOLog : public TIOApi<CIOGlobals> {
public:
    static constexpr size_t kDescriptionCapacity = 1023;
    static constexpr size_t kResultCapacity = 2047;

    // All three pointers are borrowed and must stay valid until destruction;
    // *value and *result are read when the trace line is written.
    CIOLog(CIOGlobals* globals, const IORequest* request, const HVALUE* value, const HRESULT* result);
    ~CIOLog() override;
    CIOLog(const CIOLog&) = delete;
    CIOLog& operator=(const CIOLog&) = delete;

    // "Tag(...).Service[ written value]".
    const char* Description() {
        Render();
        return m_description;
    }

private:
    // Renders the description once, from the record as it was on entry.
    void Render();
    // False when the instance's logger drops every line (no file to write).
    bool LogWrites() const;
    // Writes the trace line (the destructor's work).
    void Trace();

    const IORequest* m_request;
    const HVALUE* m_value;
    const HRESULT* m_result;
    IORequest m_shown;  // the record on entry; requests may rewrite theirs
    bool m_rendered = false;
    CIOLogger* m_own = nullptr;  // our own logger, when the instance has one
    bool m_holding = false;      // it stages this request's lines
    char m_description[kDescriptionCapacity + 1];
    uint64_t m_start;
};

#include "diagnostics/request_trace.h"

#include <charconv>
#include <cmath>

#include "diagnostics/logger.h"
#include "diagnostics/value_text.h"
#include "platform/clock.h"

namespace {

bool HasBit(const IORequest& request, unsigned bit) { return (request.service & bit) != 0; }

unsigned HexResult(HRESULT hr) { return static_cast<uint32_t>(hr); }

}  // namespace

CIOLog::CIOLog(CIOGlobals* globals, const IORequest* request, const HVALUE* value, const HRESULT* result)
    : TIOApi<CIOGlobals>(globals),
      m_request(request),
      m_value(value),
      m_result(result),
      m_shown(*request) {
    m_description[0] = '\0';  // filled by Render, before anything reads it
    m_start = platform::HighResolutionCounter();
    // Records before version 5 have no string parameter field to read.
    if (m_shown.version < IO_REQUEST_VERSION_STRING_PARAM) m_shown.stringParam = nullptr;
    CIOGlobals* owner = Globals();
    IIOLogger* logger = owner ? owner->Logger() : nullptr;
    m_own = dynamic_cast<CIOLogger*>(logger);
    // Text nobody writes is not made; a log opened meanwhile gets it later.
    if (LogWrites()) {
        Render();
        if (m_own) {
            m_own->HoldForRequest();
            m_holding = true;
        }
    }
}

bool CIOLog::LogWrites() const {
    // Any other logger (or none: logging then reports it) counts as writing.
    return m_own == nullptr || m_own->IsWriting();
}

void CIOLog::Render() {
    if (m_rendered) return;
    m_rendered = true;
    TextSink sink(m_description, kDescriptionCapacity);
    if (sink.Append("Tag(")) {
        AppendTagText(sink, m_shown);
        if (sink.Append(").") && sink.Append(ServiceName(m_shown.service).c_str()) &&
            HasBit(m_shown, IO_SERVICE_BIT_WRITE) && sink.Append(" ")) {
            AppendValueText(sink, *m_value);
        }
    }
    sink.Finish();
}

CIOLog::~CIOLog() {
    Trace();
    if (m_holding) m_own->ReleaseAfterRequest();
}

void CIOLog::Trace() {
    if (!LogWrites()) return;
    Render();
    const uint64_t ticks = platform::HighResolutionCounter() - m_start;
    const uint64_t frequency = platform::HighResolutionFrequency();
    const double milliseconds = frequency ? static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency) : 0.0;
    const double elapsed = milliseconds * 0.001;
    // Seconds as "%.3lf" makes them, without the format parser (every request has one).
    char seconds[64] = "0.000";
    if (std::isfinite(elapsed)) {
        auto made = std::to_chars(seconds, seconds + sizeof(seconds) - 1, elapsed, std::chars_format::fixed, 3);
        if (made.ec == std::errc()) *made.ptr = '\0';
    }
    const HRESULT hr = *m_result;
    const bool isRead = HasBit(*m_request, IO_SERVICE_BIT_READ);

    // The status text of a write: the status value when it holds something.
    char status[kResultCapacity + 1];
    status[0] = '\0';
    if (HasBit(*m_request, IO_SERVICE_BIT_WRITE) && m_request->status != nullptr &&
        hvGetType(m_request->status) != HV_NULL) {
        TextSink sink(status, kResultCapacity);
        AppendValueText(sink, m_request->status);
        sink.Finish();
    }

    if (FAILED(hr)) {
        if (isRead)
            Log(LOG_TAG, "<== (%s) %s = ERROR (hr=%08X)", seconds, m_description, HexResult(hr));
        else if (status[0] != '\0')
            Log(LOG_TAG, "==> (%s) %s = ERROR (hr=%08X) (status = %s)", seconds, m_description,
                HexResult(hr), status);
        else
            Log(LOG_TAG, "==> (%s) %s = ERROR (hr=%08X)", seconds, m_description, HexResult(hr));
        return;
    }

    if (!isRead) {
        if (status[0] != '\0')
            Log(LOG_TAG, "==> (%s) %s = SUCCESS (status = %s)", seconds, m_description, status);
        else
            Log(LOG_TAG, "==> (%s) %s = SUCCESS", seconds, m_description);
        return;
    }

    const HVALUE value = *m_value;
    char text[kResultCapacity + 1];
    text[0] = '\0';
    if (hvGetType(value) == HV_LIST) {
        const uint32_t count = hvListCount(value);
        if (count == 0) return;
        HVPOSITION position = 0;
        HVALUE item = hvListFirst(value, &position);
        if (count == 1) {
            TextSink sink(text, kResultCapacity);
            AppendValueText(sink, item);
            sink.Finish();
            Log(LOG_TAG, "<== (%s) %s = list(1) %s", seconds, m_description, text);
            return;
        }
        Log(LOG_TAG, "<== (%s) %s = list(%u)", seconds, m_description, count);
        for (uint32_t index = 0; item != nullptr; ++index, item = hvListNext(value, &position)) {
            TextSink sink(text, kResultCapacity);
            AppendValueText(sink, item);
            sink.Finish();
            Log(LOG_TAG, "    - list[%u] %s", index, text);
        }
        return;
    }

    // Hosts poll the framework's status tags; fast answers are not traced.
    if (m_request->n1 == -1 && elapsed < 0.1) return;
    TextSink sink(text, kResultCapacity);
    AppendValueText(sink, value);
    sink.Finish();
    Log(LOG_TAG, "<== (%s) %s = %s", seconds, m_description, text);
}

#include "driver/io_host.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "diagnostics/logger.h"
#include "diagnostics/request_trace.h"
#include "driver/io_factory.h"
#include "driver/older_request.h"
#include "physical/layer_factory.h"
#include "physical/physical_layer.h"
#include "platform/clock.h"


namespace {

bool IsEmpty(const wchar_t* text) { return text == nullptr || text[0] == L'\0'; }

unsigned Hex(HRESULT hr) { return static_cast<uint32_t>(hr); }

}  // namespace

CIOHost::CIOHost(CIOFactory* factory)
    : TIOApi<CIOGlobals>(factory->Globals()), m_factory(factory), m_config(factory->Globals()) {
    if (factory->Settings() != nullptr) m_config.Load(factory->Settings());
    ApplyLogSettings(true);
}

CIOHost::~CIOHost() {
    {
        platform::Lock guard(m_eventLock);
        m_events.clear();
    }
    if (IIOLogger* logger = Globals()->Logger()) logger->Close();
    platform::Lock guard(m_interfaceLock);
    m_layer.Reset();
}

// --- Notifications with no behaviour of the framework's own -------------------

HRESULT CIOHost::OnConnected() { return S_OK; }
HRESULT CIOHost::OnDisconnected() { return S_OK; }
HRESULT CIOHost::AcceptsUnsolicitedInput() { return E_FAIL; }
HRESULT CIOHost::OnBeforeSend(ByteBuffer&) { return S_OK; }
HRESULT CIOHost::OnFrameReceived(ByteBuffer&) { return S_OK; }
HRESULT CIOHost::ProcessUnsolicitedFrame(ByteBuffer&) { return E_FAIL; }
HRESULT CIOHost::OnAfterSend(ByteBuffer&) { return S_OK; }
HRESULT CIOHost::OnBeforeStart() { return S_OK; }
HRESULT CIOHost::OnAfterStart(HRESULT) { return S_OK; }
HRESULT CIOHost::OnAfterStop() { return S_OK; }
HRESULT CIOHost::OnBeforeStop() { return S_OK; }
HRESULT CIOHost::OnParameterChanged(const char*) { return S_OK; }

// --- Services: every read ends in IORead, every write in IOWrite ---------------

HRESULT CIOHost::ReadValue(IORequest* r, HVALUE v) { return IORead(r, v); }
HRESULT CIOHost::WriteValue(IORequest* r, HVALUE v) { return IOWrite(r, v); }
HRESULT CIOHost::ReadBlock(IORequest* r, HVALUE v) { return IORead(r, v); }
HRESULT CIOHost::WriteBlock(IORequest* r, HVALUE v) { return IOWrite(r, v); }
HRESULT CIOHost::ReadBlockElement(IORequest* r, HVALUE v) { return IORead(r, v); }
HRESULT CIOHost::WriteBlockElement(IORequest* r, HVALUE v) { return IOWrite(r, v); }
HRESULT CIOHost::MaskWriteValue(IORequest* r, HVALUE v) { return MaskWrite(r, v); }
HRESULT CIOHost::MaskWriteBlockElement(IORequest* r, HVALUE v) { return MaskWrite(r, v); }
HRESULT CIOHost::MaskWrite(IORequest* r, HVALUE v) { return IOWrite(r, v); }
HRESULT CIOHost::IORead(IORequest*, HVALUE) { return E_NOTIMPL; }
HRESULT CIOHost::IOWrite(IORequest*, HVALUE) { return E_NOTIMPL; }

// --- Request entry ---------------------------------------------------------------

HRESULT CIOHost::IO(IORequest* request, HVALUE value) {
    uint16_t version;
    std::memcpy(&version, request, sizeof(version));
    if (version > 2) return ConvertAndRun(request, value);

    IORequest current;
    switch (ConvertOlderRequest(request, value, &current)) {
    case OlderPacking::Packed:
    case OlderPacking::Aligned:
        break;
    case OlderPacking::Ambiguous:
        Log(LOG_DRIVER, "Request record version %u refused: its packing cannot be told apart",
            static_cast<unsigned>(version));
        return E_FAIL;
    case OlderPacking::Unrecognised:
        Log(LOG_DRIVER, "Request record version %u refused: the request's value is in neither packing",
            static_cast<unsigned>(version));
        return E_FAIL;
    }
    HValueRef createdStatus;
    if (current.status == nullptr) {
        createdStatus = HValueRef::Create();
        if (!createdStatus) return E_OUTOFMEMORY;
        current.status = createdStatus.Get();
    }
    return ConvertAndRun(&current, value);
}

HRESULT CIOHost::ConvertAndRun(IORequest* request, HVALUE value) {
    HRESULT hr = S_OK;
    TagDefinition definition{};
    bool validatedHere = false;
    {
        CIOLog trace(Globals(), request, &value, &hr);

        if ((request->flags & IO_REQUEST_FLAG_VALIDATED) == 0) {
            // The string parameter exists from layout version 5 on.
            const wchar_t* stringParam = request->version >= IO_REQUEST_VERSION_STRING_PARAM ? request->stringParam : nullptr;
            if (!IsEmpty(request->tagName) || !IsEmpty(stringParam) || request->cookie != nullptr) {
                hr = IO_E_TAG_NOT_VALIDATED;
            } else if (m_factory == nullptr) {
                hr = E_FAIL;
            } else {
                definition.type = HV_VALUE;
                definition.blockSize = (request->service & IO_SERVICE_BIT_BLOCK) ? request->blockSize : 0;
                definition.n1 = request->n1;
                definition.n2 = request->n2;
                definition.n3 = request->n3;
                definition.n4 = request->n4;
                hr = m_factory->Validate(L"", L"", &definition);
                if (SUCCEEDED(hr)) {
                    request->n1 = definition.n1;
                    request->n2 = definition.n2;
                    request->n3 = definition.n3;
                    request->n4 = definition.n4;
                    request->cookie = definition.cookie;
                    validatedHere = true;
                }
            }
        }

        if (SUCCEEDED(hr)) hr = Dispatch(request, value);

        if (definition.cookie != nullptr) {
            static_cast<IUnknown*>(definition.cookie)->Release();
            // The record must not keep a pointer to the released object.
            if (validatedHere) request->cookie = nullptr;
        }
    }
    return hr;
}

HRESULT CIOHost::Dispatch(IORequest* request, HVALUE value) {
    if (request->n1 == -1) {
        if (request->n2 != 0) return E_NOTIMPL;
        if (request->n3 == 0) return FrameworkTag(request, value);
        if (request->n3 >= 2 && request->n3 <= 5) return InterfaceTag(request, value);
        return E_NOTIMPL;
    }

    HRESULT hr = BeforeRequest(request, value);
    if (FAILED(hr)) return hr;
    switch (request->service) {
        case IO_SERVICE_READ_VALUE: return ReadValue(request, value);
        case IO_SERVICE_WRITE_VALUE: return WriteValue(request, value);
        case IO_SERVICE_READ_BLOCK: return ReadBlock(request, value);
        case IO_SERVICE_WRITE_BLOCK: return WriteBlock(request, value);
        case IO_SERVICE_READ_BLOCK_ELEMENT: return ReadBlockElement(request, value);
        case IO_SERVICE_WRITE_BLOCK_ELEMENT: return WriteBlockElement(request, value);
        case IO_SERVICE_MASK_WRITE_VALUE: return MaskWriteValue(request, value);
        case IO_SERVICE_MASK_WRITE_BLOCK_ELEMENT: return MaskWriteBlockElement(request, value);
        default: return E_NOTIMPL;
    }
}

HRESULT CIOHost::InterfaceTag(IORequest* request, HVALUE value) {
    RefPtr<IIOInterface> layer = Layer();
    if (!layer) return E_FAIL;
    const auto group = static_cast<uint16_t>(request->n3);
    const auto item = static_cast<uint16_t>(request->n4);
    switch (request->service) {
        case IO_SERVICE_READ_VALUE:
        case IO_SERVICE_READ_BLOCK:
        case IO_SERVICE_READ_BLOCK_ELEMENT: return layer->ReadTag(group, item, request, value);
        case IO_SERVICE_WRITE_VALUE:
        case IO_SERVICE_WRITE_BLOCK:
        case IO_SERVICE_WRITE_BLOCK_ELEMENT: return layer->WriteTag(group, item, request, value);
        default: return E_NOTIMPL;
    }
}

HRESULT CIOHost::BeforeRequest(IORequest*, HVALUE) {
    // Only the first protocol request waits for the first connection attempt,
    // and no longer than a request's time-out: an attempt that takes longer
    // (a dial, a device that never answers) leaves the request to fail as
    // not connected. A layer that stops ends the attempt and the wait.
    if (m_firstRequest.exchange(false)) {
        if (RefPtr<IIOInterface> layer = Layer()) {
            const uint32_t limitMs = CPhysicalLayer::EffectiveTimeoutMs(SetupSettings::Read(Config()).timeoutMs);
            const uint32_t start = platform::GetTickCount();
            LayerStatus status = LayerStatus_Offline;
            while (layer->GetStatus(&status) == IO_S_CONNECTING && platform::GetTickCount() - start < limitMs)
                platform::Sleep(10);
        }
    }
    return S_OK;
}

// --- Transport -----------------------------------------------------------------

RefPtr<IIOInterface> CIOHost::Layer() {
    platform::Lock guard(m_interfaceLock);
    return m_layer;
}

HRESULT CIOHost::Transact(ByteBuffer& command, ByteBuffer& reply) {
    reply.Reset();
    if (command.Overflow()) return E_OUTOFMEMORY;
    RefPtr<IIOInterface> layer = Layer();
    if (!layer) return E_FAIL;
    HRESULT hr = layer->SendReceive(&command, &reply, &m_counters);
    if (SUCCEEDED(hr) && reply.Overflow()) {
        reply.Reset();
        return E_OUTOFMEMORY;
    }
    return hr;
}

HRESULT CIOHost::sgetc(ByteBuffer& buffer, uint8_t* byte) {
    *byte = 0;
    RefPtr<IIOInterface> layer = Layer();
    if (!layer) {
        Log(LOG_DRIVER, "sgetc failed, I/O interface is not connected (hr=%08X)!", Hex(E_FAIL));
        return E_FAIL;
    }
    HRESULT hr = layer->ReadByte(byte);
    if (SUCCEEDED(hr)) {
        HRESULT grown = buffer.Append(*byte);
        if (FAILED(grown)) return grown;
    }
    return hr;
}

HRESULT CIOHost::sgets(ByteBuffer& buffer, uint32_t count) {
    RefPtr<IIOInterface> layer = Layer();
    if (!layer) {
        Log(LOG_DRIVER, "sgets failed, I/O interface is not connected (hr=%08X)!", Hex(E_FAIL));
        return E_FAIL;
    }
    uint8_t* position = nullptr;
    HRESULT hr = buffer.Reserve(count, &position);
    if (FAILED(hr)) return hr;
    if (count == 0) return S_OK;
    return layer->ReadBytes(position, count);
}

HRESULT CIOHost::sgetq(uint8_t* out, uint32_t max, uint8_t stop, uint32_t* got) {
    *got = 0;
    RefPtr<IIOInterface> layer = Layer();
    if (!layer) {
        Log(LOG_DRIVER, "sgetq failed, I/O interface is not connected (hr=%08X)!", Hex(E_FAIL));
        return E_FAIL;
    }
    return layer->ReadQueued(out, max, stop, got);
}

HRESULT CIOHost::sgetd(ByteBuffer& buffer) {
    RefPtr<IIOInterface> layer = Layer();
    if (!layer) {
        Log(LOG_DRIVER, "sgetd failed, I/O interface is not connected (hr=%08X)!", Hex(E_FAIL));
        return E_FAIL;
    }
    return layer->ReadDatagram(&buffer);
}

void CIOHost::DropConnection() {
    if (RefPtr<IIOInterface> layer = Layer()) layer->ForceDisconnect(false);
}

bool CIOHost::IsConnected() {
    RefPtr<IIOInterface> layer = Layer();
    if (!layer) return false;
    LayerStatus status = LayerStatus_Offline;
    return SUCCEEDED(layer->GetStatus(&status)) && status == LayerStatus_Connected;
}

bool CIOHost::IsOnline() { return static_cast<bool>(Layer()); }

// --- Online and offline ----------------------------------------------------------

HRESULT CIOHost::CreateLayer(IIOInterface** layer) {
    return CreatePhysicalLayer(this, m_config, Globals(), layer);
}

HRESULT CIOHost::GoOnline(bool force) {
    HRESULT hr = S_OK;
    {
        std::unique_lock<platform::CriticalSection> lock(m_interfaceLock);
        if (m_layer) {
            hr = E_FAIL;
        } else if (!force && SetupSettings::Read(m_config).startOffline) {
            Log(LOG_DRIVER, "I/O Interface not activated, the driver is OFFLINE!!!");
            hr = S_FALSE;
        } else {
            lock.unlock();
            OnBeforeStart();
            lock.lock();
            if (!m_layer) {
                RefPtr<IIOInterface> created;
                hr = CreateLayer(created.Put());
                if (hr == IO_E_INTERFACE_NONE) {
                    Log(LOG_DRIVER, "I/O Interface was configured as 'NONE', the driver is OFFLINE!!!");
                    hr = S_FALSE;
                } else if (FAILED(hr)) {
                    Log(LOG_DRIVER, "Failed do create I/O Interface (hr = %08X)", Hex(hr));
                } else if (!created) {
                    // A layer factory that succeeds without a layer leaves the driver OFFLINE.
                    Log(LOG_DRIVER, "Failed do create I/O Interface (hr = %08X)", Hex(E_FAIL));
                    hr = E_FAIL;
                } else {
                    m_layer = std::move(created);
                }
            }
        }
    }
    OnAfterStart(hr);
    return hr;
}

HRESULT CIOHost::GoOffline() {
    RefPtr<IIOInterface> layer;
    bool online;
    {
        platform::Lock guard(m_interfaceLock);
        online = static_cast<bool>(m_layer);
    }
    if (online) {
        OnBeforeStop();
        platform::Lock guard(m_interfaceLock);
        layer = std::move(m_layer);
    }
    if (layer) {
        layer->Stop();
        LayerStatistics statistics{};
        layer->GetStatistics(&statistics);
        {
            platform::Lock guard(m_statisticsLock);
            m_accumulated.bytesSent += statistics.total.bytesSent;
            m_accumulated.bytesReceived += statistics.total.bytesReceived;
            m_accumulated.connectedMs += statistics.total.connectedMs;
            m_accumulated.disconnectedMs += statistics.total.disconnectedMs;
            m_accumulated.connections += statistics.total.connections;
        }
        layer.Reset();
    }
    OnAfterStop();
    return S_OK;
}

StatisticsHalf CIOHost::Accumulated() {
    platform::Lock guard(m_statisticsLock);
    return m_accumulated;
}

// --- Log settings and status -----------------------------------------------------

void CIOHost::ApplyLogSettings(bool quiet) {
    IIOLogger* logger = Globals()->Logger();
    if (logger == nullptr) return;
    const SetupSettings setup = SetupSettings::Read(m_config);
    if (!setup.logEnable) {
        logger->Close();
        return;
    }
    SetLogFileSizeBound(logger, uint64_t{setup.logMaxSizeMB} * 1024 * 1024);
    logger->Redirect(setup.logFilename.c_str());
    if (!quiet) m_config.Dump();
}

HRESULT CIOHost::GetStatus(const char* name, HVALUE value) {
    hvSetNull(value);
    if (std::strcmp(name, "LOG") == 0) {
        // A log that is on but could not open its file writes nothing: it reads as off.
        const bool enabled = SetupSettings::Read(m_config).logEnable;
        const bool writing = enabled && LogFileIsOpen(Globals()->Logger());
        const int32_t on = writing ? 1 : 0;
        hvSetI32(value, on);
        Log(LOG_DRIVER, "drvGetStatus('%s') = %d (%s)", name, on,
            writing ? "ON" : enabled ? "OFF, the log file cannot be opened" : "OFF");
        return S_OK;
    }
    if (std::strcmp(name, "LOGFILE") == 0) {
        std::string filename = SetupSettings::Read(m_config).logFilename;
        hvSetStr(value, filename.c_str());
        Log(LOG_DRIVER, "drvGetStatus('%s') = '%s'", name, filename.c_str());
        return S_OK;
    }
    Log(LOG_DRIVER, "drvGetStatus('%s') = error, invalid parameter", name);
    return E_INVALIDARG;
}

HRESULT CIOHost::SetStatus(const char* name, HVALUE value) {
    if (std::strcmp(name, "LOG") == 0) {
        int32_t number = 0;
        if (!hvGetI32(value, &number)) return E_INVALIDARG;
        const int32_t on = number != 0 ? 1 : 0;
        if (!m_config.SetBool("IO.Log.Enable", on)) return E_INVALIDARG;
        // The OFF line goes into the log that is about to close, the ON line
        // into the one just opened.
        if (!on) Log(LOG_DRIVER, "drvSetStatus('%s') = OFF", name);
        ApplyLogSettings(false);
        if (on) Log(LOG_DRIVER, "drvSetStatus('%s') = ON", name);
        return S_OK;
    }
    if (std::strcmp(name, "LOGFILE") == 0) {
        const char* text = nullptr;
        if (!hvGetStr(value, &text) || text == nullptr) return E_INVALIDARG;
        // The value may be changed by the log settings; keep the text.
        std::string filename(text);
        if (!m_config.SetString("IO.Log.Filename", filename.c_str())) return E_INVALIDARG;
        Log(LOG_DRIVER, "drvSetStatus('%s') = '%s' (before apply)", name, filename.c_str());
        ApplyLogSettings(false);
        Log(LOG_DRIVER, "drvSetStatus('%s') = '%s' (after apply)", name, filename.c_str());
        return S_OK;
    }
    Log(LOG_DRIVER, "drvSetStatus('%s') = error, invalid parameter", name);
    return E_INVALIDARG;
}

// --- Events ------------------------------------------------------------------------

HRESULT CIOHost::RaiseEvent(int32_t type, int32_t source, int32_t number, const char* format, ...) {
    va_list args;
    va_start(args, format);
    HRESULT hr = RaiseEventV(type, source, number, format, args);
    va_end(args);
    return hr;
}

HRESULT CIOHost::RaiseEventV(int32_t type, int32_t source, int32_t number, const char* format, va_list args) {
    if (format == nullptr) return E_POINTER;
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }

    HValueRef event = HValueRef::Create();
    if (!event || !hvSetType(event.Get(), HV_ARRAY | HV_VALUE, 4)) return E_OUTOFMEMORY;
    hvSetElemI32(event.Get(), 0, type);
    hvSetElemI32(event.Get(), 1, source);
    hvSetElemI32(event.Get(), 2, number);
    hvSetElemStr(event.Get(), 3, text.c_str());

    platform::Lock guard(m_eventLock);
    m_events.push_back(std::move(event));
    while (m_events.size() > kMaxEvents) m_events.pop_front();
    return S_OK;
}

size_t CIOHost::PendingEvents() {
    platform::Lock guard(m_eventLock);
    return m_events.size();
}

HRESULT CIOHost::TakeEvents(HVALUE list) {
    platform::Lock guard(m_eventLock);
    while (!m_events.empty()) {
        if (!hvListAppend(list, m_events.front().Get())) return E_OUTOFMEMORY;
        m_events.pop_front();
    }
    return S_OK;
}

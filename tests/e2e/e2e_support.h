// End-to-end pieces: the driver module loaded with dlopen, one driver
// instance per session configured for an Ethernet channel, DM word
// reads (one word or a block) and one-word writes and event reads through IIODriverInstance::IO as a host
// issues them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_data.h"
#include "halvorn/driver.h"
#include "halvorn/lumox.h"
#include "driver/tag_table.h"
#include "platform/path.h"
#include "platform/shared_library.h"
#include "runtime/refcount.h"
#include "tests/support/events.h"
#include "tests/support/loopback.h"
#include "tests/support/requests.h"
#include "tests/support/temp_log.h"

namespace e2e {

class Module {
public:
    Module() {
        m_handle = platform::LoadSharedLibrary(platform::JoinPath(HALVORN_BIN_DIR, platform::ModuleFileName("halvorn")),
                                               &m_error);
        if (m_handle)
            create = reinterpret_cast<PFN_drvCreateDriverInstance>(
                platform::SharedLibrarySymbol(m_handle, "drvCreateDriverInstance"));
    }
    // The module stays loaded, as a host keeps it: the shared pool's idle
    // workers outlive the released instances and still run its code.
    ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    bool Loaded() const { return create != nullptr; }
    // Why the module did not load.
    const std::string& Error() const { return m_error; }
    PFN_drvCreateDriverInstance create = nullptr;

private:
    void* m_handle = nullptr;
    std::string m_error;
};

enum class Transport { Udp, Tcp, FinsTcp };

// The IO.Ethernet.Transport text.
inline const char* Name(Transport t) {
    return t == Transport::Udp ? "UDP" : t == Transport::Tcp ? "TCP" : "FINS/TCP";
}
// A test name for it.
inline const char* TestName(Transport t) {
    return t == Transport::Udp ? "UDP" : t == Transport::Tcp ? "TCP" : "FinsTcp";
}

// A free loopback port of the given kind (bound once, then given back).
inline uint16_t FreePort(bool udp) {
    uint16_t port = 0;
    const testing_support::LoopbackSocket fd = testing_support::BindLoopback(udp ? SOCK_DGRAM : SOCK_STREAM, &port);
    if (fd != static_cast<testing_support::LoopbackSocket>(-1)) testing_support::CloseLoopback(fd);
    return port;
}

// One driver instance on an Ethernet channel to 127.0.0.1:port.
class Session {
public:
    Session(Module& module, testing_support::TempLog& temp, Transport transport, uint16_t port,
            const std::function<void(CConfigData&)>& extra = nullptr)
        : m_logPath(temp.Directory() + "/driver.log") {
        void* object = nullptr;
        if (module.create(nullptr, &object) != 1 || object == nullptr) return;
        m_instance = static_cast<IIODriverInstance*>(object);
        CConfigData config(temp.Globals());
        config.SetString("IO.Type", "Ethernet");
        config.SetString("IO.Ethernet.Transport", Name(transport));
        config.SetString("IO.Ethernet.MainIP", "127.0.0.1");
        config.SetNumber("IO.Ethernet.MainPort", port);
        config.SetString("Fins.AddressList.0", "0.0.0");
        config.SetNumber("Fins.AddressListSize", 1);
        config.SetNumber("IO.TimeoutMs", 300);
        config.SetBool("IO.RecoverEnable", 1);
        config.SetNumber("IO.RecoverPeriodSec", 1);
        config.SetBool("IO.Log.Enable", 1);
        config.SetString("IO.Log.Filename", m_logPath.c_str());
        if (extra) extra(config);
        HValueRef settings = HValueRef::Create();
        config.Save(settings.Get());
        m_instance->SetSettingsHandle(settings.Get());
        m_started = SUCCEEDED(m_instance->StartComm(0, 0, 0, 0));
    }
    ~Session() {
        if (m_instance) {
            m_instance->StopComm(0, 0, 0, 0);
            m_instance->Release();
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Started() const { return m_started; }
    IIODriverInstance* Instance() const { return m_instance; }
    const std::string& LogPath() const { return m_logPath; }
    std::string LogText() const { return testing_support::ReadFileText(m_logPath); }

    HRESULT WriteDM(uint16_t address, uint16_t value) {
        HValueRef v = HValueRef::Create();
        hvSetU16(v.Get(), value);
        IORequest r = Request(IO_SERVICE_WRITE_VALUE, address, v.Get());
        return m_instance->IO(&r, v.Get());
    }
    HRESULT ReadDM(uint16_t address, uint16_t* value) {
        HValueRef v = HValueRef::Create();
        IORequest r = Request(IO_SERVICE_READ_VALUE, address, v.Get());
        HRESULT hr = m_instance->IO(&r, v.Get());
        if (SUCCEEDED(hr) && !FirstWord(v.Get(), value)) hr = E_UNEXPECTED;
        return hr;
    }
    // count unsigned words of the DM area from address, as one block read.
    HRESULT ReadDMWords(uint16_t address, uint16_t count, std::vector<uint16_t>* words) {
        HValueRef v = HValueRef::Create();
        IORequest r = testing_support::MakeRequest(IO_SERVICE_READ_BLOCK, 0, 111, static_cast<int16_t>(address), 0,
                                                   count, count);
        r.value = v.Get();
        HRESULT hr = m_instance->IO(&r, v.Get());
        words->assign(count, 0);
        for (uint16_t i = 0; SUCCEEDED(hr) && i < count; ++i)
            if (!hvGetElemU16(v.Get(), i, &(*words)[i])) hr = E_UNEXPECTED;
        return hr;
    }
    // Repeats a read until it succeeds or timeoutMs pass (recovery after a loss).
    HRESULT ReadDMWithin(uint32_t timeoutMs, uint16_t address, uint16_t* value) {
        return RetryWithin(timeoutMs, [&] { return ReadDM(address, value); });
    }
    // Repeats a write likewise (a new call is taken up on the layer's next turn).
    HRESULT WriteDMWithin(uint32_t timeoutMs, uint16_t address, uint16_t value) {
        return RetryWithin(timeoutMs, [&] { return WriteDM(address, value); });
    }

    // Takes the driver's pending events through the event tag, as a host reads them.
    std::vector<testing_support::Event> TakeEvents() {
        HValueRef list = HValueRef::Create();
        IORequest r = testing_support::MakeRequest(IO_SERVICE_READ_BLOCK, -1, 0, 0, FrameworkTag_LumoxEvent, 4, 4);
        r.value = list.Get();
        if (FAILED(m_instance->IO(&r, list.Get()))) return {};
        return testing_support::DecodeEvents(list.Get());
    }
    // Collects events into *seen until one equals `wanted` or timeoutMs pass.
    bool WaitForEvent(const testing_support::Event& wanted, std::vector<testing_support::Event>* seen,
                      uint32_t timeoutMs = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            for (const testing_support::Event& e : TakeEvents()) seen->push_back(e);
            if (std::find(seen->begin(), seen->end(), wanted) != seen->end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

private:
    static HRESULT RetryWithin(uint32_t timeoutMs, const std::function<HRESULT()>& attempt) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        HRESULT hr = E_FAIL;
        while (std::chrono::steady_clock::now() < end) {
            hr = attempt();
            if (SUCCEEDED(hr)) return hr;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return hr;
    }
    static IORequest Request(uint16_t service, uint16_t address, HVALUE value) {
        // 111: an unsigned word of the DM area.
        IORequest r = testing_support::MakeRequest(service, 0, 111, static_cast<int16_t>(address), 0);
        r.value = value;
        return r;
    }
    static bool FirstWord(HVALUE v, uint16_t* out) {
        if (hvGetElemU16(v, 0, out)) return true;
        HVALUE item = nullptr;
        if (hvGetElem(v, 0, &item) && item) {
            bool ok = hvGetU16(item, out) != 0;
            hvRelease(item);
            return ok;
        }
        return hvGetU16(v, out) != 0;
    }

    IIODriverInstance* m_instance = nullptr;
    std::string m_logPath;
    bool m_started = false;
};

}  // namespace e2e

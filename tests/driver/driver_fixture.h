// Test doubles of the driver instance and the protocol host: TestFactory
// creates TestHost, which records the protocol calls and takes its physical
// layer from the test (a FakeLayer, a scripted creation result, or the real
// layer factory when neither is set).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config_data.h"
#include "driver/io_factory.h"
#include "driver/io_host.h"
#include "tests/support/fake_layer.h"
#include "tests/support/temp_log.h"
#include "tests/support/requests.h"

namespace driver_test {

struct ProtocolCall {
    bool write;
    IORequest record;  // as the protocol saw it
    HVALUE value;
};

class TestHost : public CIOHost {
public:
    explicit TestHost(CIOFactory* factory) : CIOHost(factory) {}

    HRESULT IOReceiveBuffer(ByteBuffer&, ByteBuffer&) override { return S_OK; }
    HRESULT IORead(IORequest* r, HVALUE v) override { return Record(false, r, v); }
    HRESULT IOWrite(IORequest* r, HVALUE v) override { return Record(true, r, v); }
    HRESULT OnBeforeStart() override {
        ++beforeStart;
        return S_OK;
    }
    HRESULT OnAfterStart(HRESULT hr) override {
        afterStart.push_back(hr);
        return S_OK;
    }

    std::vector<ProtocolCall> Calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }

    // What CreateLayer hands out: the layer if set, else createResult if set,
    // else the real layer factory.
    RefPtr<FakeLayer> layer;
    std::optional<HRESULT> createResult;
    // Runs inside IORead / IOWrite (e.g. to fill the value); default S_OK.
    std::function<HRESULT(IORequest*, HVALUE)> protocol;
    int beforeStart = 0;
    std::vector<HRESULT> afterStart;

    using CIOHost::Counters;

protected:
    HRESULT CreateLayer(IIOInterface** out) override {
        if (layer) {
            *out = layer.Get();
            layer->AddRef();
            return S_OK;
        }
        if (createResult) {
            *out = nullptr;
            return *createResult;
        }
        return CIOHost::CreateLayer(out);
    }

private:
    HRESULT Record(bool write, IORequest* r, HVALUE v) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_calls.push_back({write, *r, v});
        }
        return protocol ? protocol(r, v) : S_OK;
    }

    std::mutex m_lock;
    std::vector<ProtocolCall> m_calls;
};

class TestFactory : public CIOFactory {
public:
    explicit TestFactory(CIOGlobals* globals) : CIOFactory(globals) {}

    CIOHost* CreateHost(uint32_t, uint32_t, uint32_t, uint32_t) override {
        if (failCreate) return nullptr;
        if (beforeCreate) beforeCreate();
        auto* host = new TestHost(this);
        if (onHostCreated) onHostCreated(*host);
        return host;
    }
    void SetDefaults(CConfigData& config) override { config.SetNumber("Test.Default", 7); }
    HRESULT ValidateNumericTag(TagDefinition* d) override {
        return validateNumeric ? validateNumeric(d) : CIOFactory::ValidateNumericTag(d);
    }

    TestHost* Host() const { return static_cast<TestHost*>(CIOFactory::Host()); }
    uint32_t References() {
        AddRef();
        return Release();
    }

    bool failCreate = false;
    std::function<void()> beforeCreate;  // may throw, as a driver's own code might
    std::function<void(TestHost&)> onHostCreated;
    std::function<HRESULT(TagDefinition*)> validateNumeric;
};

// A settings value holding the given configuration.
inline HValueRef SettingsWith(CIOGlobals* globals, const std::function<void(CConfigData&)>& fill) {
    CConfigData config(globals);
    fill(config);
    HValueRef settings = HValueRef::Create();
    config.Save(settings.Get());
    return settings;
}

// A current record for the given service and numbers, validated by the host.
inline IORequest Request(uint16_t service, int16_t n1, int16_t n2, int16_t n3, int16_t n4,
                         uint16_t blockSize = 1, uint16_t count = 1) {
    IORequest r = testing_support::MakeRequest(service, n1, n2, n3, n4, blockSize, count);
    r.flags = IO_REQUEST_FLAG_VALIDATED;
    return r;
}

// Counts its references; the validation tests attach it as a cookie.
class CountedObject : public CRefCountClass<CountedObject> {
public:
    static CountedObject* Create() { return new CountedObject(); }
    uint32_t References() const { return RefCountForTesting(); }
};

}  // namespace driver_test

// What the read benchmarks share: loading a driver module (this build's or a
// baseline's) and one driver instance of it, started on a configuration the
// benchmark fills in, reading DM 100.. as a SCADA host does (the tag
// validated once, its requests then marked validated). Any failure to get
// there ends the program with the benchmark's name and the reason.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "config/config_data.h"
#include "halvorn/driver.h"
#include "halvorn/lumox.h"
#include "runtime/globals.h"
#include "runtime/refcount.h"

namespace bench {

// The module's drvCreateDriverInstance. The module stays loaded: idle pool
// workers of released instances still run its code.
inline PFN_drvCreateDriverInstance LoadModule(const char* program, const char* path) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s: %s\n", program, dlerror());
        std::exit(1);
    }
    auto create = reinterpret_cast<PFN_drvCreateDriverInstance>(dlsym(module, "drvCreateDriverInstance"));
    if (create == nullptr) {
        std::fprintf(stderr, "%s: drvCreateDriverInstance missing in %s\n", program, path);
        std::exit(1);
    }
    return create;
}

// Takes "--baseline MODULE" from the front of args into *path (left empty
// without it); false when MODULE is missing.
inline bool TakeBaseline(std::vector<std::string>& args, std::string* path) {
    path->clear();
    if (args.empty() || args[0] != "--baseline") return true;
    if (args.size() < 2) return false;
    *path = args[1];
    args.erase(args.begin(), args.begin() + 2);
    return true;
}

class DriverInstance {
public:
    // configure fills in the settings (FINS address list, time-out and logging are set before).
    DriverInstance(const char* program, PFN_drvCreateDriverInstance create,
                   const std::function<void(CConfigData&)>& configure) {
        void* object = nullptr;
        if (create(nullptr, &object) != 1 || object == nullptr) Fail(program, "cannot create a driver instance");
        m_instance = static_cast<IIODriverInstance*>(object);
        RefPtr<CIOGlobals> globals = RefPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr));
        CConfigData config(globals.Get());
        config.SetString("Fins.AddressList.0", "0.0.0");
        config.SetNumber("Fins.AddressListSize", 1);
        config.SetNumber("IO.TimeoutMs", 1000);
        config.SetBool("IO.Log.Enable", 0);
        configure(config);
        HValueRef settings = HValueRef::Create();
        config.Save(settings.Get());
        m_instance->SetSettingsHandle(settings.Get());
        if (FAILED(m_instance->StartComm(0, 0, 0, 0))) Fail(program, "the driver did not start");
        RefPtr<IIOParseTag> parser = QueryAs<IIOParseTag>(m_instance);
        TagDefinition definition{};
        definition.type = HV_VALUE;
        definition.n2 = 111;  // unsigned word of DM
        definition.n3 = 100;
        if (!parser || FAILED(parser->Validate(nullptr, nullptr, &definition))) Fail(program, "the driver refused the tag");
    }
    ~DriverInstance() {
        m_instance->StopComm(0, 0, 0, 0);
        m_instance->Release();
    }
    DriverInstance(const DriverInstance&) = delete;
    DriverInstance& operator=(const DriverInstance&) = delete;

    // Reads `words` unsigned words from DM 100 (one value, or a block); true
    // when the driver answered them all.
    bool Read(uint16_t words) {
        HValueRef value = HValueRef::Create();
        IORequest r{};
        r.version = 6;
        r.service = words == 1 ? IO_SERVICE_READ_VALUE : IO_SERVICE_READ_BLOCK;
        r.count = words;
        r.blockSize = words;
        r.n2 = 111;  // unsigned word of DM
        r.n3 = 100;
        r.flags = IO_REQUEST_FLAG_VALIDATED;
        r.value = value.Get();
        if (FAILED(m_instance->IO(&r, value.Get()))) return false;
        return words == 1 || hvGetArraySize(value.Get()) == words;
    }

private:
    [[noreturn]] static void Fail(const char* program, const char* why) {
        std::fprintf(stderr, "%s: %s\n", program, why);
        std::exit(1);
    }

    IIODriverInstance* m_instance = nullptr;
};

}  // namespace bench

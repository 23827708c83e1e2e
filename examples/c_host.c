/* A host written in C99: loads the driver module, creates an independent
 * driver instance, hands it its settings, starts it, reads a PLC word (DM 100)
 * and a framework tag (IO.PhysicalLayerStatus), stops and releases everything.
 *
 *   cc -std=c99 -pedantic examples/c_host.c $(pkg-config --cflags --libs halvorn)
 *   ./a.out "$(pkg-config --variable=module halvorn)" 127.0.0.1 9600
 *
 * The host object given to the instance listens to the driver's log, so a
 * failure can be shown with the driver's own last words.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "halvorn/driver.h"
#include "halvorn/hvalue.h"
#include "halvorn/lumox.h"
#include "halvorn/tags.h"

/* The host object: IUnknown and IIOLogListener in one table (the listener
 * starts with the three IUnknown functions, so one object serves both). */
typedef struct HostObject {
    const IIOLogListenerVtbl* lpVtbl;
    uint32_t references; /* this example keeps to one thread of its own, but the
                            driver may call from its threads: counted atomically */
    char lastLine[512];
} HostObject;

static HRESULT HostQueryInterface(IIOLogListener* self, const GUID* iid, void** out) {
    if (!out) return E_POINTER;
    *out = NULL;
    if (!IsEqualGUID(iid, &IID_IUnknown) && !IsEqualGUID(iid, &IID_IIOLogListener)) return E_NOINTERFACE;
    self->lpVtbl->AddRef(self);
    *out = self;
    return S_OK;
}
static uint32_t HostAddRef(IIOLogListener* self) {
    return __atomic_add_fetch(&((HostObject*)self)->references, 1, __ATOMIC_SEQ_CST);
}
static uint32_t HostRelease(IIOLogListener* self) {
    /* The object lives in main's frame; the count only says who still holds it. */
    return __atomic_sub_fetch(&((HostObject*)self)->references, 1, __ATOMIC_SEQ_CST);
}
static void HostOnLogLine(IIOLogListener* self, const char* category, const char* text) {
    HostObject* host = (HostObject*)self;
    /* Called under the driver's log lock: keep only what a failure message needs. */
    if (strstr(text, "ERROR") || strstr(text, "error") || strstr(text, "Failed") || strstr(text, "TIMEOUT"))
        snprintf(host->lastLine, sizeof host->lastLine, "%s: %s", category, text);
}
static const IIOLogListenerVtbl kHostVtbl = {HostQueryInterface, HostAddRef, HostRelease, HostOnLogLine};

/* The settings value: "Generic Config Data v1.00", then name and value pairs. */
static HVALUE MakeSettings(const char* ip, uint32_t port) {
    HVALUE s = hvCreate();
    HVALUE number = hvCreate();
    int ok = s && number && hvSetType(s, HV_ARRAY | HV_VALUE, 15);
    ok = ok && hvSetElemStr(s, 0, "Generic Config Data v1.00");
    ok = ok && hvSetElemStr(s, 1, "IO.Type") && hvSetElemStr(s, 2, "Ethernet");
    ok = ok && hvSetElemStr(s, 3, "IO.Ethernet.Transport") && hvSetElemStr(s, 4, "UDP");
    ok = ok && hvSetElemStr(s, 5, "IO.Ethernet.MainIP") && hvSetElemStr(s, 6, ip);
    ok = ok && hvSetElemStr(s, 7, "IO.Ethernet.MainPort") && hvSetU32(number, port) && hvSetElem(s, 8, number);
    ok = ok && hvSetElemStr(s, 9, "Fins.AddressListSize") && hvSetU32(number, 1) && hvSetElem(s, 10, number);
    ok = ok && hvSetElemStr(s, 11, "Fins.AddressList.0") && hvSetElemStr(s, 12, "0.0.0");
    ok = ok && hvSetElemStr(s, 13, "IO.TimeoutMs") && hvSetU32(number, 1000) && hvSetElem(s, 14, number);
    hvRelease(number);
    if (!ok) {
        hvRelease(s);
        return NULL;
    }
    return s;
}

/* Validates a tag (numbers and/or name) and reads it once; the value receives the data. */
static HRESULT ReadTag(IIODriverInstance* driver, IIOParseTag* parser, int16_t n1, int16_t n2, int16_t n3,
                       int16_t n4, const wchar_t* name, HVALUE value) {
    TagDefinition def;
    IORequest request;
    HRESULT hr;
    memset(&def, 0, sizeof def);
    def.type = HV_VALUE;
    def.n1 = n1;
    def.n2 = n2;
    def.n3 = n3;
    def.n4 = n4;
    hr = parser->lpVtbl->Validate(parser, NULL, name, &def);
    if (FAILED(hr)) return hr;
    memset(&request, 0, sizeof request);
    request.version = 6;
    request.service = IO_SERVICE_READ_VALUE;
    request.count = 1;
    request.blockSize = 1;
    request.n1 = def.n1;
    request.n2 = def.n2;
    request.n3 = def.n3;
    request.n4 = def.n4;
    request.value = value;
    request.flags = IO_REQUEST_FLAG_VALIDATED;
    request.cookie = def.cookie;
    request.stringParam = name;
    hr = driver->lpVtbl->IO(driver, &request, value);
    /* The validation's cookie belongs to the host from now on. */
    if (def.cookie) {
        IUnknown* cookie = (IUnknown*)def.cookie;
        cookie->lpVtbl->Release(cookie);
    }
    return hr;
}

int main(int argc, char** argv) {
    void* module;
    void* symbol;
    PFN_drvCreateDriverInstance create;
    HostObject host;
    IIODriverInstance* driver = NULL;
    IIOParseTag* parser = NULL;
    HVALUE settings, value;
    HRESULT hr;
    uint32_t word = 0;
    int32_t status = -1;
    int exitStatus = 1;

    if (argc != 4) {
        fprintf(stderr, "usage: %s MODULE PLC-ADDRESS PORT\n", argv[0]);
        return 2;
    }
    /* The module stays loaded to the end of the process, as hosts keep it. */
    module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    symbol = dlsym(module, "drvCreateDriverInstance");
    if (symbol) memcpy(&create, &symbol, sizeof create); /* ISO C has no cast from object to function pointer */
    else create = NULL;
    if (!create) {
        fprintf(stderr, "%s has no drvCreateDriverInstance\n", argv[1]);
        return 1;
    }

    host.lpVtbl = &kHostVtbl;
    host.references = 1;
    host.lastLine[0] = '\0';
    if (create(&host, (void**)&driver) != 1 || !driver) {
        fprintf(stderr, "the driver could not create an instance\n");
        return 1;
    }
    printf("driver: %s\n", driver->lpVtbl->GetDriverName(driver));
    hr = driver->lpVtbl->QueryInterface(driver, &IID_IIOParseTag, (void**)&parser);
    settings = MakeSettings(argv[2], (uint32_t)strtoul(argv[3], NULL, 10));
    value = hvCreate();
    if (FAILED(hr) || !settings || !value) {
        fprintf(stderr, "setting up failed\n");
        return 1;
    }

    driver->lpVtbl->SetSettingsHandle(driver, settings);
    hr = driver->lpVtbl->StartComm(driver, 0, 0, 0, 0);
    if (FAILED(hr)) {
        fprintf(stderr, "start failed: hr=%08X %s\n", (unsigned)hr, host.lastLine);
    } else {
        /* D100: N2 = data type 0 (u16), command type 1, area 11 (DM words). */
        hr = ReadTag(driver, parser, 0, 111, 100, 0, NULL, value);
        if (SUCCEEDED(hr) && hvGetElemU32(value, 0, &word)) {
            printf("D100 = %u\n", (unsigned)word);
            hr = ReadTag(driver, parser, 0, 0, 0, 0, L"" HALVORN_TAG_NAME_PHYSICAL_LAYER_STATUS, value);
            if (SUCCEEDED(hr) && hvGetI32(value, &status)) {
                printf("%s = %d\n", HALVORN_TAG_NAME_PHYSICAL_LAYER_STATUS, (int)status);
                exitStatus = 0;
            }
        }
        if (exitStatus != 0) fprintf(stderr, "read failed: hr=%08X %s\n", (unsigned)hr, host.lastLine);
        driver->lpVtbl->StopComm(driver, 0, 0, 0, 0);
    }

    /* The instance lets go of the settings before they are released. */
    driver->lpVtbl->SetSettingsHandle(driver, NULL);
    parser->lpVtbl->Release(parser);
    driver->lpVtbl->Release(driver);
    hvRelease(value);
    hvRelease(settings);
    if (host.references != 1) fprintf(stderr, "note: the driver still holds the host object\n");
    return exitStatus;
}

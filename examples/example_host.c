/* The example hosts' shared part (see example_host.h). */
#include "example_host.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HRESULT HostQueryInterface(IIOLogListener* self, const GUID* iid, void** out) {
    if (!out) return E_POINTER;
    *out = NULL;
    if (!IsEqualGUID(iid, &IID_IUnknown) && !IsEqualGUID(iid, &IID_IIOLogListener)) return E_NOINTERFACE;
    self->lpVtbl->AddRef(self);
    *out = self;
    return S_OK;
}

static uint32_t HostAddRef(IIOLogListener* self) {
    return __atomic_add_fetch(&((ExampleHost*)self)->references, 1, __ATOMIC_SEQ_CST);
}

static uint32_t HostRelease(IIOLogListener* self) {
    /* The object lives in the session; the count only says who still holds it. */
    return __atomic_sub_fetch(&((ExampleHost*)self)->references, 1, __ATOMIC_SEQ_CST);
}

static int IsFailureLine(const char* text) {
    static const char* const words[] = {"ERROR", "error", "Failed", "failed", "TIMEOUT", "not connected", "refused"};
    size_t i;
    for (i = 0; i < sizeof words / sizeof words[0]; ++i)
        if (strstr(text, words[i])) return 1;
    return 0;
}

static void HostOnLogLine(IIOLogListener* self, const char* category, const char* text) {
    ExampleHost* host = (ExampleHost*)self;
    int trace = strcmp(category, "TAG") == 0;
    /* Called under the driver's log lock, on its threads: keep only the reason, quickly. */
    if (!IsFailureLine(text)) return;
    pthread_mutex_lock(&host->lock);
    /* The first cause wins; the trace line only stands in until a cause is heard. */
    if (host->reason[0] == '\0' || (host->reasonIsTrace && !trace)) {
        snprintf(host->reason, sizeof host->reason, "%s: %s", category, text);
        host->reasonIsTrace = trace;
    }
    pthread_mutex_unlock(&host->lock);
}

static const IIOLogListenerVtbl kHostVtbl = {HostQueryInterface, HostAddRef, HostRelease, HostOnLogLine};

static void ForgetReason(ExampleHost* host) {
    pthread_mutex_lock(&host->lock);
    host->reason[0] = '\0';
    host->reasonIsTrace = 0;
    pthread_mutex_unlock(&host->lock);
}

void ExampleReason(ExampleSession* session, char* text, size_t size) {
    pthread_mutex_lock(&session->host.lock);
    snprintf(text, size, "%s", session->host.reason);
    pthread_mutex_unlock(&session->host.lock);
}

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

int ExampleStart(ExampleSession* session, int argc, char** argv) {
    void* module;
    void* symbol;
    PFN_drvCreateDriverInstance create = NULL;
    HRESULT hr;
    char reason[512];

    memset(session, 0, sizeof *session);
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODULE PLC-ADDRESS PORT\n", argc > 0 ? argv[0] : "example");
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
    if (!create) {
        fprintf(stderr, "%s has no drvCreateDriverInstance\n", argv[1]);
        return 1;
    }

    session->host.lpVtbl = &kHostVtbl;
    session->host.references = 1;
    pthread_mutex_init(&session->host.lock, NULL);
    if (create(&session->host, (void**)&session->driver) != 1 || !session->driver) {
        fprintf(stderr, "the driver could not create an instance\n");
        return 1;
    }
    printf("driver: %s\n", session->driver->lpVtbl->GetDriverName(session->driver));
    hr = session->driver->lpVtbl->QueryInterface(session->driver, &IID_IIOParseTag, (void**)&session->parser);
    session->settings = MakeSettings(argv[2], (uint32_t)strtoul(argv[3], NULL, 10));
    if (FAILED(hr) || !session->settings) {
        fprintf(stderr, "setting up failed\n");
        return 1;
    }
    session->driver->lpVtbl->SetSettingsHandle(session->driver, session->settings);
    ForgetReason(&session->host);
    hr = session->driver->lpVtbl->StartComm(session->driver, 0, 0, 0, 0);
    if (FAILED(hr)) {
        ExampleReason(session, reason, sizeof reason);
        fprintf(stderr, "start failed: hr=%08X %s\n", (unsigned)hr, reason);
        return 1;
    }
    return 0;
}

void ExampleStop(ExampleSession* session) {
    if (session->driver) {
        session->driver->lpVtbl->StopComm(session->driver, 0, 0, 0, 0);
        /* The instance lets go of the settings before they are released. */
        session->driver->lpVtbl->SetSettingsHandle(session->driver, NULL);
    }
    if (session->parser) session->parser->lpVtbl->Release(session->parser);
    if (session->driver) session->driver->lpVtbl->Release(session->driver);
    if (session->settings) hvRelease(session->settings);
    if (session->host.lpVtbl) {
        if (session->host.references != 1) fprintf(stderr, "note: the driver still holds the host object\n");
        pthread_mutex_destroy(&session->host.lock);
    }
    memset(session, 0, sizeof *session);
}

HRESULT ExampleRequest(ExampleSession* session, uint16_t service, const ExampleTag* tag, uint16_t count,
                       uint16_t index, HVALUE value) {
    TagDefinition def;
    IORequest request;
    HRESULT hr;

    ForgetReason(&session->host);
    memset(&def, 0, sizeof def);
    def.type = HV_VALUE;
    def.blockSize = tag->blockSize;
    def.n1 = tag->n1;
    def.n2 = tag->n2;
    def.n3 = tag->n3;
    def.n4 = tag->n4;
    /* Validation may change the numbers (a name fills them in) and attach a cookie. */
    hr = session->parser->lpVtbl->Validate(session->parser, NULL, tag->name, &def);
    if (FAILED(hr)) return hr;
    memset(&request, 0, sizeof request);
    request.version = IO_REQUEST_VERSION_CURRENT;
    request.service = service;
    request.count = count;
    request.index = index;
    request.blockSize = tag->blockSize > 0 ? tag->blockSize : 1;
    request.n1 = def.n1;
    request.n2 = def.n2;
    request.n3 = def.n3;
    request.n4 = def.n4;
    request.value = value;
    request.flags = IO_REQUEST_FLAG_VALIDATED;
    request.cookie = def.cookie;
    request.stringParam = tag->name;
    hr = session->driver->lpVtbl->IO(session->driver, &request, value);
    /* The validation's cookie belongs to the host; a host that keeps the tag keeps the cookie. */
    if (def.cookie) {
        IUnknown* cookie = (IUnknown*)def.cookie;
        cookie->lpVtbl->Release(cookie);
    }
    return hr;
}

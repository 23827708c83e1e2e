// The public headers after <windows.h>: HRESULT, GUID, IUnknown and the E_*
// codes are the system's, and a host object implements the interfaces with
// the COM calling convention.
#include <windows.h>

#include "halvorn/driver.h"
#include "halvorn/fins.h"
#include "halvorn/hresult.h"
#include "halvorn/hvalue.h"
#include "halvorn/lumox.h"
#include "halvorn/tags.h"

struct HostListener final : IIOLogListener {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = IsEqualGUID(iid, IID_IUnknown) || iid == IIOLogListener::iid ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    void STDMETHODCALLTYPE OnLogLine(const char*, const char*) override {}
};

static_assert(sizeof(HRESULT) == 4 && E_FAIL == static_cast<HRESULT>(0x80004005L), "system result codes");
static_assert(IO_E_TIMEOUT < 0 && SUCCEEDED(IO_S_CONNECTING), "the framework's codes");

int32_t STDMETHODCALLTYPE Job(void*) { return 0; }
IOJobFunction job = &Job;
HostListener listener;

/* The public headers from C, before and after <windows.h>. */
#include "halvorn/lumox.h"
#include <windows.h>
#include "halvorn/driver.h"
#include "halvorn/tags.h"

static HRESULT HALVORN_COMCALL Query(IIOLogListener* self, const GUID* iid, void** out) {
    (void)self;
    *out = IsEqualGUID(iid, &IID_IIOLogListener) ? (void*)self : NULL;
    return *out ? S_OK : E_NOINTERFACE;
}
HRESULT(HALVORN_COMCALL* query)(IIOLogListener*, const GUID*, void**) = Query;

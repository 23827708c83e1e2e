// The public headers before <windows.h> (and Winsock 2, which must come
// before it when a host uses sockets).
#include "halvorn/lumox.h"
#include "halvorn/driver.h"
#include "halvorn/fins.h"
#include "halvorn/hresult.h"
#include "halvorn/hvalue.h"
#include "halvorn/tags.h"

#include <winsock2.h>
#include <windows.h>

static_assert(sizeof(GUID) == 16, "the system's GUID");
const IUnknown* unknown = nullptr;

// A C++11 host: the public headers compile and link without C++17 (the IID_*
// constants stand in for the interfaces' iid members there).
#include "halvorn/driver.h"
#include "halvorn/fins.h"
#include "halvorn/lumox.h"
#include "halvorn/tags.h"

// Linked, never called: binding IID_IIOParseTag to a reference odr-uses it.
IIOParseTag* ParserOf(IIODriverInstance* driver);
IIOParseTag* ParserOf(IIODriverInstance* driver) {
    void* parser = nullptr;
    if (driver->QueryInterface(IID_IIOParseTag, &parser) < 0) return nullptr;
    return static_cast<IIOParseTag*>(parser);
}

static_assert(HALVORN_FINS_N2(HALVORN_FINS_TYPE_U16, HALVORN_FINS_COMMAND_MEMORY, HALVORN_FINS_AREA_DM) == 111,
              "DM 100 is 0.111.100.0");

int main() { return HALVORN_TAG_WORK_ONLINE == 4 && IO_REQUEST_VERSION_CURRENT == 6 ? 0 : 1; }

/* Reading the driver's events (C99): IO.LumoxEvent is a block of four
 * elements read as a list of every event queued since the last read, oldest
 * first, each an array (type, source, number, text). A read empties the
 * queue. Taking the driver OFFLINE and ONLINE again (IO.WorkOnline) makes new
 * events.
 *
 *   cc -std=c99 -pedantic examples/c_events.c examples/example_host.c $(pkg-config --cflags --libs halvorn)
 *   ./a.out "$(pkg-config --variable=module halvorn)" 127.0.0.1 9600
 */
#include <stdio.h>

#include "example_host.h"
#include "halvorn/fins.h"
#include "halvorn/tags.h"

static const char* TypeName(int32_t type) {
    switch (type) {
        case 0: return "information";
        case 1: return "warning";
        case 2: return "error";
        default: return "?";
    }
}

/* Reads the events and prints one line each; their count in *count. */
static HRESULT PrintEvents(ExampleSession* session, uint32_t* count) {
    const ExampleTag events = {HALVORN_TAG_N1, HALVORN_TAG_N2, HALVORN_TAG_GROUP_FRAMEWORK, HALVORN_TAG_LUMOX_EVENT,
                               4, NULL};
    HVALUE list = hvCreate();
    HVALUE event;
    HVPOSITION position;
    int32_t type = 0, source = 0, number = 0;
    const char* text = NULL;
    HRESULT hr = list ? ExampleRequest(session, IO_SERVICE_READ_BLOCK, &events, 4, 0, list) : E_OUTOFMEMORY;
    *count = 0;
    if (SUCCEEDED(hr)) {
        for (event = hvListFirst(list, &position); event; event = hvListNext(list, &position)) {
            if (!hvGetElemI32(event, 0, &type) || !hvGetElemI32(event, 1, &source) ||
                !hvGetElemI32(event, 2, &number) || !hvGetElemStr(event, 3, &text))
                continue;
            printf("event %s source %d number %d: %s\n", TypeName(type), (int)source, (int)number, text);
            ++*count;
        }
    }
    if (list) hvRelease(list);
    return hr;
}

int main(int argc, char** argv) {
    ExampleSession session;
    const ExampleTag online = {0, 0, 0, 0, 0, L"" HALVORN_TAG_NAME_WORK_ONLINE};
    const ExampleTag d100 = {0, HALVORN_FINS_N2(HALVORN_FINS_TYPE_U16, HALVORN_FINS_COMMAND_MEMORY, HALVORN_FINS_AREA_DM),
                             100, 0, 0, NULL};
    HVALUE value = hvCreate();
    uint32_t first = 0, again = 0, afterRestart = 0;
    int ok;
    char reason[512];
    int exitStatus = ExampleStart(&session, argc, argv);

    if (exitStatus == 0 && value) {
        /* The first PLC request waits for the first connection attempt, so
         * the events of starting are all there after it: the layer
         * initialised, connecting, connected. */
        ok = SUCCEEDED(ExampleRequest(&session, IO_SERVICE_READ_VALUE, &d100, 1, 0, value));
        ok = ok && SUCCEEDED(PrintEvents(&session, &first));
        /* Read once, they are gone. */
        ok = ok && SUCCEEDED(PrintEvents(&session, &again));
        printf("%u events, then %u\n", (unsigned)first, (unsigned)again);
        /* OFFLINE (0), then ONLINE (1): the new layer is initialised before
         * the write returns, and connects on its own thread. */
        ok = ok && hvSetI32(value, 0) && SUCCEEDED(ExampleRequest(&session, IO_SERVICE_WRITE_VALUE, &online, 1, 0, value));
        ok = ok && hvSetI32(value, 1) && SUCCEEDED(ExampleRequest(&session, IO_SERVICE_WRITE_VALUE, &online, 1, 0, value));
        ok = ok && SUCCEEDED(PrintEvents(&session, &afterRestart));
        printf("%u events after going online again\n", (unsigned)afterRestart);
        if (!ok) {
            ExampleReason(&session, reason, sizeof reason);
            fprintf(stderr, "event example failed: %s\n", reason);
        }
        exitStatus = ok && first > 0 && again == 0 && afterRestart > 0 ? 0 : 1;
    }
    ExampleStop(&session);
    if (value) hvRelease(value);
    return exitStatus;
}

/* A host written in C99: loads the driver module, creates an independent
 * driver instance, hands it its settings, starts it, reads a PLC word (DM 100)
 * and a framework tag (IO.PhysicalLayerStatus), stops and releases everything.
 * example_host.c holds what every example shares: the host object (which
 * hears the driver's log and keeps a failed request's reason), the settings
 * value, starting the instance and one request.
 *
 *   cc -std=c99 -pedantic examples/c_host.c examples/example_host.c $(pkg-config --cflags --libs halvorn)
 *   ./a.out "$(pkg-config --variable=module halvorn)" 127.0.0.1 9600
 */
#include <stdio.h>

#include "example_host.h"
#include "halvorn/fins.h"
#include "halvorn/tags.h"

int main(int argc, char** argv) {
    ExampleSession session;
    /* D100: an unsigned word of DM 100 at the first destination of Fins.AddressList. */
    const ExampleTag d100 = {0, HALVORN_FINS_N2(HALVORN_FINS_TYPE_U16, HALVORN_FINS_COMMAND_MEMORY, HALVORN_FINS_AREA_DM),
                             100, 0, 0, NULL};
    /* A framework tag by name: validation fills its numbers in. */
    const ExampleTag layerStatus = {0, 0, 0, 0, 0, L"" HALVORN_TAG_NAME_PHYSICAL_LAYER_STATUS};
    HVALUE value = hvCreate();
    HRESULT hr;
    uint32_t word = 0;
    int32_t status = -1;
    char reason[512];
    int exitStatus = ExampleStart(&session, argc, argv);

    if (exitStatus == 0 && value) {
        exitStatus = 1;
        hr = ExampleRequest(&session, IO_SERVICE_READ_VALUE, &d100, 1, 0, value);
        if (SUCCEEDED(hr) && hvGetElemU32(value, 0, &word)) {
            printf("D100 = %u\n", (unsigned)word);
            hr = ExampleRequest(&session, IO_SERVICE_READ_VALUE, &layerStatus, 1, 0, value);
            if (SUCCEEDED(hr) && hvGetI32(value, &status)) {
                printf("%s = %d\n", HALVORN_TAG_NAME_PHYSICAL_LAYER_STATUS, (int)status);
                exitStatus = 0;
            }
        }
        if (exitStatus != 0) {
            ExampleReason(&session, reason, sizeof reason);
            fprintf(stderr, "read failed: hr=%08X %s\n", (unsigned)hr, reason);
        }
    }
    ExampleStop(&session);
    if (value) hvRelease(value);
    return exitStatus;
}

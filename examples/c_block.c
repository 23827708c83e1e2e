/* Blocks (C99): four words written and read as one block, one element of the
 * block written and read by itself, and a block past the end of DM that the
 * PLC refuses, with the driver's reason (the PLC's end code).
 *
 *   cc -std=c99 -pedantic examples/c_block.c examples/example_host.c $(pkg-config --cflags --libs halvorn)
 *   ./a.out "$(pkg-config --variable=module halvorn)" 127.0.0.1 9600
 */
#include <stdio.h>

#include "example_host.h"
#include "halvorn/fins.h"

#define DM_U16 HALVORN_FINS_N2(HALVORN_FINS_TYPE_U16, HALVORN_FINS_COMMAND_MEMORY, HALVORN_FINS_AREA_DM)

static void PrintBlock(const char* label, HVALUE block) {
    uint32_t i, word;
    printf("%s =", label);
    for (i = 0; i < hvGetArraySize(block); ++i)
        if (hvGetElemU32(block, i, &word)) printf(" %u", (unsigned)word);
    printf("\n");
}

int main(int argc, char** argv) {
    ExampleSession session;
    /* A block tag: the numbers of its first element and the number of elements. */
    const ExampleTag d200 = {0, DM_U16, 200, 0, 4, NULL};
    /* DM ends at word 32767: this block reaches past it. */
    const ExampleTag beyond = {0, DM_U16, 32760, 0, 100, NULL};
    HVALUE block = hvCreate();
    HVALUE element = hvCreate();
    HVALUE value = hvCreate();
    char reason[512];
    HRESULT hr;
    uint32_t i, word = 0;
    int ok;
    int exitStatus = ExampleStart(&session, argc, argv);

    if (exitStatus == 0 && block && element && value) {
        /* The whole block: an array of as many elements as the tag has. */
        ok = hvSetType(block, HV_ARRAY | HV_U16, 4);
        for (i = 0; ok && i < 4; ++i) ok = hvSetElemU16(block, i, (uint16_t)(10 * (i + 1)));
        ok = ok && SUCCEEDED(ExampleRequest(&session, IO_SERVICE_WRITE_BLOCK, &d200, 4, 0, block));
        ok = ok && SUCCEEDED(ExampleRequest(&session, IO_SERVICE_READ_BLOCK, &d200, 4, 0, value));
        if (ok) PrintBlock("D200[4]", value);
        /* One element (index 2, D202): an array of the elements written. */
        ok = ok && hvSetType(element, HV_ARRAY | HV_U16, 1) && hvSetElemU16(element, 0, 99);
        ok = ok && SUCCEEDED(ExampleRequest(&session, IO_SERVICE_WRITE_BLOCK_ELEMENT, &d200, 1, 2, element));
        ok = ok && SUCCEEDED(ExampleRequest(&session, IO_SERVICE_READ_BLOCK_ELEMENT, &d200, 1, 2, value)) &&
             hvGetElemU32(value, 0, &word);
        if (ok) printf("D200[4].2 = %u\n", (unsigned)word);
        ok = ok && SUCCEEDED(ExampleRequest(&session, IO_SERVICE_READ_BLOCK, &d200, 4, 0, value));
        if (ok) PrintBlock("D200[4]", value);
        if (!ok) {
            ExampleReason(&session, reason, sizeof reason);
            fprintf(stderr, "block requests failed: %s\n", reason);
        } else {
            hr = ExampleRequest(&session, IO_SERVICE_READ_BLOCK, &beyond, 100, 0, value);
            ExampleReason(&session, reason, sizeof reason);
            if (FAILED(hr)) printf("D32760[100] failed: hr=%08X %s\n", (unsigned)hr, reason);
            else ok = 0;
        }
        exitStatus = ok ? 0 : 1;
    }
    ExampleStop(&session);
    if (block) hvRelease(block);
    if (element) hvRelease(element);
    if (value) hvRelease(value);
    return exitStatus;
}

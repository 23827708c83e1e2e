/* Writing single values (C99): a word, a signed double word, a float and a
 * text, each read back; then a write the driver refuses, with its reason.
 *
 *   cc -std=c99 -pedantic examples/c_write.c examples/example_host.c $(pkg-config --cflags --libs halvorn)
 *   ./a.out "$(pkg-config --variable=module halvorn)" 127.0.0.1 9600
 */
#include <stdio.h>
#include <string.h>

#include "example_host.h"
#include "halvorn/fins.h"

#define DM(type) HALVORN_FINS_N2(HALVORN_FINS_TYPE_##type, HALVORN_FINS_COMMAND_MEMORY, HALVORN_FINS_AREA_DM)

/* Writes value to the tag and reads it back into readBack; prints a failure. */
static int WriteAndReadBack(ExampleSession* session, const char* label, const ExampleTag* tag, HVALUE value,
                            HVALUE readBack) {
    char reason[512];
    HRESULT hr = ExampleRequest(session, IO_SERVICE_WRITE_VALUE, tag, 1, 0, value);
    if (SUCCEEDED(hr)) hr = ExampleRequest(session, IO_SERVICE_READ_VALUE, tag, 1, 0, readBack);
    if (FAILED(hr)) {
        ExampleReason(session, reason, sizeof reason);
        fprintf(stderr, "%s failed: hr=%08X %s\n", label, (unsigned)hr, reason);
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    ExampleSession session;
    /* N4 of a text tag is its length in characters. */
    const ExampleTag word = {0, DM(U16), 100, 0, 0, NULL};
    const ExampleTag dword = {0, DM(I32), 102, 0, 0, NULL};
    const ExampleTag real = {0, DM(F32), 104, 0, 0, NULL};
    const ExampleTag text = {0, DM(STRING), 110, 10, 0, NULL};
    /* The PLC's model is read only: the driver refuses the write. */
    const ExampleTag model = {0, HALVORN_FINS_N2(HALVORN_FINS_TYPE_U16, HALVORN_FINS_COMMAND_CONTROLLER,
                                                 HALVORN_FINS_CONTROLLER_MODEL), 0, 0, 0, NULL};
    HVALUE value = hvCreate();
    HVALUE readBack = hvCreate();
    uint32_t u = 0;
    int32_t i = 0;
    float f = 0;
    const char* s = NULL;
    char reason[512];
    HRESULT hr;
    int ok;
    int exitStatus = ExampleStart(&session, argc, argv);

    if (exitStatus == 0 && value && readBack) {
        ok = hvSetU16(value, 1234) && WriteAndReadBack(&session, "D100", &word, value, readBack) &&
             hvGetElemU32(readBack, 0, &u);
        if (ok) printf("D100 = %u\n", (unsigned)u);
        ok = ok && hvSetI32(value, -70000) && WriteAndReadBack(&session, "D102", &dword, value, readBack) &&
             hvGetElemI32(readBack, 0, &i);
        if (ok) printf("D102 = %d\n", (int)i);
        ok = ok && hvSetR32(value, 2.5f) && WriteAndReadBack(&session, "D104", &real, value, readBack) &&
             hvGetElemR32(readBack, 0, &f);
        if (ok) printf("D104 = %g\n", (double)f);
        /* A text shorter than the tag is padded with spaces. */
        ok = ok && hvSetStr(value, "HALVORN") && WriteAndReadBack(&session, "D110", &text, value, readBack) &&
             hvGetElemStr(readBack, 0, &s);
        if (ok) printf("D110 = '%s'\n", s);
        if (ok) {
            hr = ExampleRequest(&session, IO_SERVICE_WRITE_VALUE, &model, 1, 0, value);
            ExampleReason(&session, reason, sizeof reason);
            if (FAILED(hr) && reason[0] != '\0') printf("PLC.Model refused: %s\n", reason);
            else ok = 0;
        }
        exitStatus = ok ? 0 : 1;
    }
    ExampleStop(&session);
    if (value) hvRelease(value);
    if (readBack) hvRelease(readBack);
    return exitStatus;
}

/* What the example hosts share (C99): loading the driver module, one driver
 * instance with a host object that listens to its log, the settings value of
 * a PLC on FINS/UDP, and one request.
 *
 * A failed request's reason: the driver logs every failure before it returns
 * it, and a host object that answers IIOLogListener hears those lines. The
 * host forgets what it heard before each request (ExampleRequest does); after
 * a failure, the first failure line under any category but "TAG" is the
 * cause ("IOReceiveBuffer(): ERROR - Command Error, Returned end-code
 * [1103h]", "RX: TIMEOUT", "Failed, physical layer not connected"); the "TAG"
 * line that ends every request is its trace ("Tag(...).ReadBlock ... ERROR")
 * and only repeats the result, so it is the reason only when nothing else was
 * said (a tag refused at validation). Lines of requests that other threads
 * issue on the same instance at the same time mix with these.
 */
#ifndef HALVORN_EXAMPLE_HOST_H
#define HALVORN_EXAMPLE_HOST_H

#include <pthread.h>
#include <stdint.h>
#include <wchar.h>

#include "halvorn/driver.h"
#include "halvorn/hvalue.h"
#include "halvorn/lumox.h"

/* The host object: IUnknown and IIOLogListener in one table (the listener
 * starts with the three IUnknown functions, so one object serves both). */
typedef struct ExampleHost {
    const IIOLogListenerVtbl* lpVtbl;
    uint32_t references;  /* counted atomically: the driver calls from its threads */
    pthread_mutex_t lock; /* guards what follows: lines arrive on the driver's threads */
    char reason[512];     /* the first failure line since the request began */
    int reasonIsTrace;    /* reason holds only the request's trace line */
} ExampleHost;

/* One instance of the driver, started. */
typedef struct ExampleSession {
    ExampleHost host;
    IIODriverInstance* driver;
    IIOParseTag* parser;
    HVALUE settings;
} ExampleSession;

/* A tag: its numbers, its block size (0 for a single value) and its name (the
 * string parameter, may be null). */
typedef struct ExampleTag {
    int16_t n1, n2, n3, n4;
    uint16_t blockSize;
    const wchar_t* name;
} ExampleTag;

/* argv is PROGRAM MODULE PLC-ADDRESS PORT: loads MODULE, creates an instance
 * with the host object, hands it the settings of a PLC on FINS/UDP at
 * PLC-ADDRESS:PORT and starts it. 0 when started; otherwise it said why on
 * stderr and gives the exit status (2 for wrong arguments). */
int ExampleStart(ExampleSession* session, int argc, char** argv);

/* Stops the instance and releases everything ExampleStart made. */
void ExampleStop(ExampleSession* session);

/* Validates the tag and runs one request of version IO_REQUEST_VERSION_CURRENT:
 * service IO_SERVICE_*, count elements from index (a single value: 1 and 0).
 * value receives what is read or supplies what is written. */
HRESULT ExampleRequest(ExampleSession* session, uint16_t service, const ExampleTag* tag, uint16_t count,
                       uint16_t index, HVALUE value);

/* Copies the reason of the last failed request (empty when none was heard). */
void ExampleReason(ExampleSession* session, char* text, size_t size);

#endif

/* The framework's own tags: numbers and names.
 *
 * Every framework tag has N1 = -1 and N2 = 0; N3 is its group (0 framework,
 * 3 modem, 4 Ethernet) and N4 its number. A host addresses one either by its
 * numbers or by validating its name (the string parameter), which fills the
 * numbers in. Every configuration key (IO.TimeoutMs, Fins.PlcType, ...) is a
 * tag too: -1.0.0.5 with the key as its string parameter.
 *
 * HALVORN_FRAMEWORK_TAGS(X) calls X(name, n3, n4, type, access, blockSize)
 * for every tag, in the order of the driver's table: type is a value type code
 * of hvalue.h, access the TagDefinition access bits (TAG_ACCESS_NOT_READABLE,
 * TAG_ACCESS_NOT_WRITABLE), blockSize 0 for a single value.
 */
#ifndef HALVORN_TAGS_H
#define HALVORN_TAGS_H

#include "halvorn/driver.h"
#include "halvorn/hvalue.h"

#define HALVORN_TAG_N1 (-1)
#define HALVORN_TAG_N2 0

/* N3: groups */
#define HALVORN_TAG_GROUP_FRAMEWORK 0
#define HALVORN_TAG_GROUP_MODEM 3
#define HALVORN_TAG_GROUP_ETHERNET 4

/* N4 of the framework group (N3 = 0) */
#define HALVORN_TAG_LUMOX_EVENT 1                 /* "IO.LumoxEvent": block of 4 (type, source, number, text) */
#define HALVORN_TAG_PHYSICAL_LAYER_STATUS 2       /* "IO.PhysicalLayerStatus": 0 offline, 1 disconnected, 2 connected */
#define HALVORN_TAG_SET_CONFIGURATION_PARAMETERS 3 /* "IO.SetConfigurationParameters": name, value, name, value, ... */
#define HALVORN_TAG_WORK_ONLINE 4                 /* "IO.WorkOnline": 1 online, 0 offline */
#define HALVORN_TAG_PARAMETER 5                   /* a configuration key, named by the string parameter */
#define HALVORN_TAG_STATS_TOTAL_BYTES_SENT 1000
#define HALVORN_TAG_STATS_TOTAL_BYTES_RECV 1001
#define HALVORN_TAG_STATS_TOTAL_TIME_CONNECTED 1002
#define HALVORN_TAG_STATS_TOTAL_TIME_DISCONNECTED 1003
#define HALVORN_TAG_STATS_TOTAL_CONNECTION_COUNT 1004
#define HALVORN_TAG_STATS_PARTIAL_BYTES_SENT 1100
#define HALVORN_TAG_STATS_PARTIAL_BYTES_RECV 1101
#define HALVORN_TAG_STATS_PARTIAL_TIME_CONNECTED 1102
#define HALVORN_TAG_STATS_PARTIAL_TIME_DISCONNECTED 1103

/* N4 of the modem group (N3 = 3) */
#define HALVORN_TAG_TAPI_PHONE_NUMBER 0
#define HALVORN_TAG_TAPI_DIAL 1
#define HALVORN_TAG_TAPI_MODEM_STATUS 2
#define HALVORN_TAG_TAPI_IS_MODEM_CONNECTED 3
#define HALVORN_TAG_TAPI_HANG_UP 4
#define HALVORN_TAG_TAPI_CONNECTION_BAUD_RATE 5
#define HALVORN_TAG_TAPI_IS_MODEM_CONNECTING 6

/* N4 of the Ethernet group (N3 = 4) */
#define HALVORN_TAG_ETHERNET_IP_SELECT 0
#define HALVORN_TAG_ETHERNET_IP_SWITCH 1

/* Names */
#define HALVORN_TAG_NAME_LUMOX_EVENT "IO.LumoxEvent"
#define HALVORN_TAG_NAME_PHYSICAL_LAYER_STATUS "IO.PhysicalLayerStatus"
#define HALVORN_TAG_NAME_SET_CONFIGURATION_PARAMETERS "IO.SetConfigurationParameters"
#define HALVORN_TAG_NAME_WORK_ONLINE "IO.WorkOnline"

#define HALVORN_TAG_R TAG_ACCESS_NOT_WRITABLE
#define HALVORN_TAG_W TAG_ACCESS_NOT_READABLE
#define HALVORN_TAG_RW 0u

#define HALVORN_FRAMEWORK_TAGS(X)                                                            \
    X("IO.LumoxEvent", 0, 1, HV_VALUE, HALVORN_TAG_R, 4)                                     \
    X("IO.PhysicalLayerStatus", 0, 2, HV_I32, HALVORN_TAG_R, 0)                              \
    X("IO.SetConfigurationParameters", 0, 3, HV_VALUE, HALVORN_TAG_W, 0)                     \
    X("IO.WorkOnline", 0, 4, HV_I32, HALVORN_TAG_RW, 0)                                      \
    X("IO.TAPI.PhoneNumber", 3, 0, HV_STR, HALVORN_TAG_RW, 0)                                \
    X("IO.TAPI.Dial", 3, 1, HV_VALUE, HALVORN_TAG_W, 0)                                      \
    X("IO.TAPI.ModemStatus", 3, 2, HV_STR, HALVORN_TAG_R, 0)                                 \
    X("IO.TAPI.IsModemConnected", 3, 3, HV_U16, HALVORN_TAG_R, 0)                            \
    X("IO.TAPI.HangUp", 3, 4, HV_VALUE, HALVORN_TAG_W, 0)                                    \
    X("IO.TAPI.ConnectionBaudRate", 3, 5, HV_U32, HALVORN_TAG_R, 0)                          \
    X("IO.TAPI.IsModemConnecting", 3, 6, HV_U16, HALVORN_TAG_R, 0)                           \
    X("IO.Ethernet.IPSelect", 4, 0, HV_I32, HALVORN_TAG_RW, 0)                               \
    X("IO.Ethernet.IPSwitch", 4, 1, HV_VALUE, HALVORN_TAG_W, 0)                              \
    X("IO.Stats.Total.BytesSent", 0, 1000, HV_U32, HALVORN_TAG_R, 0)                         \
    X("IO.Stats.Total.BytesRecv", 0, 1001, HV_U32, HALVORN_TAG_R, 0)                         \
    X("IO.Stats.Total.TimeConnectedSeconds", 0, 1002, HV_R64, HALVORN_TAG_R, 0)              \
    X("IO.Stats.Total.TimeDisconnectedSeconds", 0, 1003, HV_R64, HALVORN_TAG_R, 0)           \
    X("IO.Stats.Total.ConnectionCount", 0, 1004, HV_U32, HALVORN_TAG_R, 0)                   \
    X("IO.Stats.Partial.BytesSent", 0, 1100, HV_U32, HALVORN_TAG_R, 0)                       \
    X("IO.Stats.Partial.BytesRecv", 0, 1101, HV_U32, HALVORN_TAG_R, 0)                       \
    X("IO.Stats.Partial.TimeConnectedSeconds", 0, 1102, HV_R64, HALVORN_TAG_R, 0)            \
    X("IO.Stats.Partial.TimeDisconnectedSeconds", 0, 1103, HV_R64, HALVORN_TAG_R, 0)

#endif

// String table of the module.
#include "resources/strings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/environment.h"
#include "resources/string_ids.h"

namespace {

struct Entry {
    uint32_t id;
    const char* text;
};

// Sorted by id, each id once (checked below at compile time).
constexpr Entry kStrings[] = {
    {IDS_PHYSICAL_LAYER_THREAD, "PhysicalLayerThread"},

    {IDS_OFFLINE_CONFIRM,
     "You configured the driver to start OFFLINE. This means the driver will not perform any I/O unless you "
     "explicitly set it ONLINE (write 1 to tag N1=-1; N2=0; N3=0; N4=4).\n\nAre you sure you want the driver "
     "to start OFFLINE?"},

    // Configuration parameter help texts.
    {IDS_HELP_TYPE,
     "Defines the type of physical interface used by the driver. Possible values are: \"Serial\" = serial "
     "port; \"Modem\" = modem (dial-up connection); \"Ethernet\" = Ethernet (TCP/IP or UDP/IP); \"RAS\" = "
     "device reached through a TCP/IP socket and dialled with an AT command"},
    {IDS_HELP_TIMEOUT_MS, "Defines the physical layer timeout (in milliseconds; 1 second = 1000)."},
    {IDS_HELP_START_OFFLINE, "TRUE to start the driver offline, FALSE to start the driver online."},
    {IDS_HELP_CONNECTION_MODE,
     "Controls the Connection management mode: 0 = automatic mode (the driver manages the connection); 1 = "
     "manual mode (the application manages the connection)"},
    {IDS_HELP_RECOVER_ENABLE,
     "TRUE to enable the driver to recover lost connections, FALSE to make the driver go OFFLINE when a "
     "connection is lost."},
    {IDS_HELP_RECOVER_PERIOD,
     "Number of seconds to wait between two reconnection tries. NOTE: the first reconnection is done "
     "immediately after the connection is lost."},
    {IDS_HELP_GIVEUP_ENABLE,
     "TRUE to define a maximum number of reconnection tries. If all reconnections fail the driver will be "
     "placed OFFLINE. If set to FALSE the driver will try until a reconnection succeedes."},
    {IDS_HELP_GIVEUP_TRIES,
     "Number of reconnection tries before aborting the reconnection. For example, if you specify 1, then the "
     "driver will try only one reconnection when the connection is lost. If it fails the driver will be "
     "placed OFFLINE."},
    {IDS_HELP_INACTIVITY_ENABLE,
     "TRUE to enable, FALSE to disable inactivity detection. The physical layer will be disconnected if "
     "inactive for a period of time. It is considered inactive only if it capable of sending data but does "
     "not receive any data back."},
    {IDS_HELP_INACTIVITY_PERIOD,
     "Number of seconds for the inactivity check. If the physical layer is inactive for this period of time "
     "then it will be disconnected."},
    {IDS_HELP_LOG_ENABLE, "Put TRUE to enable, and FALSE to disable log generation."},
    {IDS_HELP_LOG_FILENAME, "String defining the log filename."},
    {IDS_HELP_SERIAL_PORT, "The number of the local serial port: 1 = COM1; 2 = COM2; 3 = COM3; etc"},
    {IDS_HELP_SERIAL_BAUDRATE, "Specify the serial port baud rate. Example: 9600"},
    {IDS_HELP_SERIAL_DATABITS,
     "Specify the number of data bits for the serial port configuration. Possible values are: 5 = 5 data "
     "bits; 6 = 6 data bits; 7 = 7 data bits; 8 = 8 data bits"},
    {IDS_HELP_SERIAL_STOPBITS,
     "Specify the number of stop bits for the serial port configuration. Possible values are: 1 = one stop "
     "bit; 2 = one and \xC2\xBD stop bits; 3 = two stop bits"},
    {IDS_HELP_SERIAL_PARITY,
     "Specify the parity for the serial port configuration. Possible values are: \"Even\" = even parity; "
     "\"None\" = no parity; \"Odd\" = odd parity; \"Mark\" = mark parity; \"Space\" = space parity"},
    {IDS_HELP_SERIAL_RTS,
     "Controls the RTS signal of the serial port. Possible values are: \"OFF\" = RTS always off; \"ON\" = RTS "
     "always on; \"Toggle\" = RTS on only while transmitting"},
    {IDS_HELP_SERIAL_DTR,
     "Controls the DTR signal of the serial port. Possible values are: \"OFF\" = DTR always off; \"ON\" = DTR "
     "always on"},
    {IDS_HELP_SERIAL_DELAY_BEFORE,
     "Number of milliseconds to wait after raising RTS before sending data. Used only when RTS is \"Toggle\" "
     "and WaitCTS is FALSE."},
    {IDS_HELP_SERIAL_DELAY_AFTER,
     "Number of milliseconds to wait after the last byte was sent before dropping RTS. Used only when RTS is "
     "\"Toggle\" and WaitCTS is FALSE."},
    {IDS_HELP_SERIAL_CTS_TIMEOUT,
     "Number of milliseconds to wait for CTS after raising RTS; if CTS does not come in time sending is "
     "aborted. Used only when RTS is \"Toggle\" and WaitCTS is TRUE."},
    {IDS_HELP_SERIAL_WAIT_CTS,
     "TRUE to wait for the CTS signal before sending data when RTS is \"Toggle\", FALSE to send without "
     "waiting for CTS."},
    {IDS_HELP_SERIAL_INTERBYTE,
     "Defines a delay (in microseconds, millionths of a second) between each byte sent on the serial "
     "interface. If the delay is 0, then the whole packet will be sent at once."},
    {IDS_HELP_SERIAL_INTERFRAME,
     "Defines a delay (in miliseconds, thousands of a second) between each frame sent on the serial "
     "interface."},
    {IDS_HELP_SERIAL_SUPRESS_ECHO,
     "Enables 'echo' supression, assumes every byte sent on the serial interface will generate an 'echo' in "
     "the receive direction."},
    {IDS_HELP_TAPI_ACCEPT_INCOMING,
     "FALSE if the modem should not accept incoming calls (the driver acts as a master), TRUE to enable "
     "receiving calls (the driver acts as a slave)."},
    {IDS_HELP_TAPI_PHONE_NUMBER,
     "The phone number used in the dial commands. Example: 0w5551234 (the 'w' makes the modem wait for a "
     "dial tone before dialling the rest of the number)"},
    {IDS_HELP_TAPI_MODEM_ID,
     "The modem ID number. This ID is created by windows, and used internally to identify the modem within "
     "the list of devices installed in the computer. You should not rely on the ID being valid if the modem "
     "is reinstalled or if you run the application on another computer. NOTE: It is strongly recommended to "
     "set this parameter to 0, indicating that the driver should use the first modem available."},
    {IDS_HELP_ETH_MAIN_IP,
     "Address of the destination device, as a dotted IP address or as a host name. Examples: 192.168.0.10 "
     "or plc1.mycompany.com"},
    {IDS_HELP_ETH_MAIN_PORT, "IP port number in the destination device (used together with the Main IP)."},
    {IDS_HELP_ETH_BACKUP_ENABLE,
     "TRUE to enable the backup IP address. If connecting to the main IP fails then the driver will try to "
     "use the backup address. FALSE to disable using the backup IP address."},
    {IDS_HELP_ETH_BACKUP_IP,
     "Alternate address of the destination device, as a dotted IP address or as a host name. Examples: "
     "192.168.0.11 or plc1-backup.mycompany.com"},
    {IDS_HELP_ETH_BACKUP_PORT,
     "Alternate IP port number in the destination device (used together with the Backup IP)."},
    {IDS_HELP_ETH_PING_ENABLE,
     "TRUE to enable pinging the destination device IP address before trying to connect the socket. The "
     "socket connect timeout cannot be controlled, so pinging the address before connecting is a fast way to "
     "detect if the connection will fail. FALSE will disable pinging."},
    {IDS_HELP_ETH_PING_TIMEOUT, "Number of milliseconds to wait for a ping response."},
    {IDS_HELP_ETH_PING_TRIES, "Maximum number of ping tries (minimum is 1, includes the first ping)."},
    {IDS_HELP_ETH_TRANSPORT,
     "The transport protocol used to reach the destination device. Possible values are: \"TCP\" = TCP/IP; "
     "\"UDP\" = UDP/IP; \"FINS/TCP\" = FINS/TCP (FINS frames behind FINS/TCP headers, a TCP connection)"},
    {IDS_HELP_ETH_ACCEPT_CONNECTION,
     "FALSE if the driver should not accept incoming connections (the driver acts as a master), TRUE to "
     "enable receiving incoming connections (the driver acts as a slave)."},
    {IDS_HELP_ETH_LISTEN_PORT, "Number of the IP Port used by the driver to listen to connections."},
    {IDS_HELP_RAS_AT_COMMAND,
     "The AT command sent through the socket to make the RAS device dial. Example: ATDT5551234"},
    {IDS_HELP_RAS_COMMAND_TIMEOUT,
     "Number of seconds to wait for the \"CONNECT\" message in response to the AT command."},
    {IDS_HELP_DEBUG, "Kept by the setup page for diagnostics; the driver's behaviour does not depend on it."},
    {IDS_HELP_ETH_USE_IPV6,
     "TRUE to use IPv6 addresses (the Ethernet page then lists this computer's IPv6 addresses), FALSE for IPv4."},
    {IDS_HELP_ETH_UDP_BROADCAST, "TRUE to send UDP datagrams as broadcasts, FALSE to send them to one address."},
    {IDS_HELP_FINS_PLC_TYPE,
     "The controller family: 1 = CV; any other value = CS/CJ. Selects the memory area codes and commands."},
    {IDS_HELP_FINS_ADDRESS_LIST_SIZE,
     "Number of FINS destination addresses in the address list (Fins.AddressList.0, .1, ...); entries at "
     "or beyond this number are ignored."},
    {IDS_HELP_FINS_ADDRESS_LIST,
     "FINS destination address number N as \"Network.Node.Unit\" in decimal, for example \"0.10.0\"; a tag "
     "selects it with N1 = N."},
    {IDS_HELP_FINS_LOCAL_NETWORK, "The source network address (SNA) of the frames the driver sends, 0 to 127."},
    {IDS_HELP_FINS_LOCAL_NODE, "The source node address (SA1) of the frames the driver sends, 0 to 126."},
    {IDS_HELP_FINS_LOCAL_UNIT, "The source unit address (SA2) of the frames the driver sends, 0 to 31."},
    {IDS_HELP_ETH_SUPRESS_ECHO,
     "Enables 'echo' supression, assumes every byte sent on the ethernet inferface will generate an 'echo' "
     "in the receive direction."},
    {IDS_HELP_ETH_MAIN_LOCAL_PORT_ENABLE, "Enables the local port configuration for the Main IP."},
    {IDS_HELP_ETH_MAIN_LOCAL_PORT,
     "Configures the local IP Port number to be used when connecting to the Main IP."},
    {IDS_HELP_ETH_BACKUP_LOCAL_PORT_ENABLE, "Enables the local port configuration for the Backup IP."},
    {IDS_HELP_ETH_BACKUP_LOCAL_PORT,
     "Configures the local IP Port number to be used when connecting to the Backup IP."},
    {IDS_HELP_ETH_SHARE_LISTEN_PORT, "Enables the listen port to be shared with other drivers or processes."},
    {IDS_HELP_ETH_LISTEN_IP,
     "Forces the driver to listen to connections only on the specified IP. Leave it blank to listen on all "
     "network interfaces."},
    {IDS_HELP_LOG_MAX_SIZE,
     "Largest size of a log file in megabytes: a file that reaches it is renamed to its name followed by "
     "\".1\" (replacing an older one) and a new file is begun. 0 = no bound (the default)."},

    // Import tree folders.
    {IDS_FOLDER_LUMOX, "Lumox"},
    {IDS_FOLDER_LUMOX_DESC, "Lumox specific tags"},
    {IDS_FOLDER_GENERAL, "General"},
    {IDS_FOLDER_GENERAL_DESC, "General Tags"},
    {IDS_FOLDER_MODEM, "Modem"},
    {IDS_FOLDER_MODEM_DESC, "Tags that control the Modem interface"},
    {IDS_FOLDER_ETHERNET, "Ethernet"},
    {IDS_FOLDER_ETHERNET_DESC, "Tags that control the Ethernet interface"},
    {IDS_FOLDER_PARAMETERS, "Parameters"},
    {IDS_FOLDER_PARAMETERS_DESC, "Configuration parameters for the Lumox (modifyable when the driver is offline)"},
    {IDS_FOLDER_STATISTICS, "Statistics"},

    // Framework, modem and Ethernet tags.
    {IDS_TAG_LUMOX_EVENT,
     "This block returns driver events generated by various sources in the Lumox (see the Lumox "
     "documentation for a list of all possible events). The block timeStamp property is the time when the "
     "event occurred."},
    {IDS_TAG_PHYSICAL_LAYER_STATUS, "Reports the status of the physical layer"},
    {IDS_TAG_SET_CONFIGURATION_PARAMETERS, "Sets one or more configuration parameters"},
    {IDS_TAG_WORK_ONLINE, "Sets the physical layer online/offline"},
    {IDS_TAG_TAPI_PHONE_NUMBER, "The phone number to be called"},
    {IDS_TAG_TAPI_DIAL, "Makes the call"},
    {IDS_TAG_TAPI_MODEM_STATUS, "Reports the current modem status"},
    {IDS_TAG_TAPI_IS_MODEM_CONNECTED, "Indicates if the modem is connected"},
    {IDS_TAG_TAPI_HANG_UP, "Hangs up the current call"},
    {IDS_TAG_TAPI_CONNECTION_BAUD_RATE, "Indicates the current baud rate"},
    {IDS_TAG_TAPI_IS_MODEM_CONNECTING, "Indicates if the modem is currently connecting"},
    {IDS_TAG_ETH_IP_SELECT, "Indicates/selects the current IP (primary or backup)"},
    {IDS_TAG_ETH_IP_SWITCH, "Toggles the active IP (primary <-> backup)"},

    // Elements of the event block.
    {IDS_ELEM_EVENT_TYPE, "The type of event:  0 = information;  1 = warning;  2 = error"},
    {IDS_ELEM_EVENT_SOURCE,
     "Identifies the source that generated the event:  0 = the driver generated the event;  -1 = Lumox "
     "generic event;  -2 = serial interface event;  -3 = modem interface event;  -4 = ethernet interface "
     "event;  -5 = RAS interface event"},
    {IDS_ELEM_ERROR_NUMBER,
     "The event number (depends on the source). Please check the Lumox documentation for a list of possible "
     "events."},
    {IDS_ELEM_EVENT_DESCRIPTION, "A string containing a description for the event."},

    // Configuration dialog messages; %1 and %2 are replaced, never formatted.
    {IDS_DLG_RANGE, "Enter an integer between %1 and %2."},
    {IDS_DLG_NOT_A_NUMBER, "Enter an unsigned integer."},
    {IDS_DLG_MODEM_SETTINGS_FAILED, "Failed to open modem settings dialog!"},
    {IDS_DLG_ADDRESS, "Enter an IP address (four numbers between 0 and 255) or a host name."},
};

// Brazilian Portuguese texts, sorted by id like the English table.
constexpr Entry kStringsPtBr[] = {
    {IDS_OFFLINE_CONFIRM,
     "Você configurou o driver para iniciar OFFLINE. Isso significa que o driver não fará nenhuma "
     "operação de E/S, a menos que você o coloque explicitamente ONLINE (escreva 1 na tag N1=-1; N2=0; "
     "N3=0; N4=4).\n\nTem certeza de que deseja que o driver inicie OFFLINE?"},
};

constexpr bool StrictlyAscending() {
    for (size_t i = 1; i < std::size(kStrings); ++i)
        if (kStrings[i - 1].id >= kStrings[i].id) return false;
    return true;
}
static_assert(StrictlyAscending(), "the string table must be sorted by id without duplicates");

const char* Lookup(const Entry* begin, const Entry* end, uint32_t id) {
    const Entry* it = std::lower_bound(begin, end, id, [](const Entry& e, uint32_t key) { return e.id < key; });
    return (it != end && it->id == id) ? it->text : nullptr;
}

}  // namespace

const char* ResourceString(uint32_t id) { return Lookup(std::begin(kStrings), std::end(kStrings), id); }

const char* ResourceString(uint32_t id, UiLanguage language) {
    if (language == UiLanguage::PortugueseBrazil) {
        if (const char* text = Lookup(std::begin(kStringsPtBr), std::end(kStringsPtBr), id)) return text;
    }
    return ResourceString(id);
}

UiLanguage UserUiLanguage() {
    return platform::UserUiLanguage() == "pt_BR" ? UiLanguage::PortugueseBrazil : UiLanguage::English;
}

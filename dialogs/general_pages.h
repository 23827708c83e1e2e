// The framework's five general pages of the configuration dialog: Setup,
// Serial, Ethernet, Modem and RAS. Each loads its keys from the store when it
// is first shown and on every later activation, saves them whenever the user
// leaves it or clicks a control that reacts immediately, and enables its
// controls by IO.Type as last saved (Setup decides it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dialogs/device_catalog.h"
#include "dialogs/property_page.h"
#include "runtime/globals.h"

namespace dialogs {

// Page size of every page, in dialog units.
constexpr int kPageWidth = 280;
constexpr int kPageHeight = 180;

class CSetupPage : public CPropertyPage {
public:
    enum : int {
        IDC_TYPE = 51063, IDC_TIMEOUT = 53008, IDC_START_OFFLINE = 53062, IDC_MODE = 53018,
        IDC_RECOVER_ENABLE = 53021, IDC_RECOVER_PERIOD = 53020, IDC_GIVEUP_ENABLE = 53022,
        IDC_GIVEUP_TRIES = 53023, IDC_INACTIVITY_ENABLE = 53066, IDC_INACTIVITY_PERIOD = 53024,
        IDC_LOG_ENABLE = 51021, IDC_LOG_FILENAME = 51023, IDC_DEBUG = 53032,
        IDC_CONNECTION_FRAME = 60001, IDC_LOG_FRAME = 60002,
    };
    explicit CSetupPage(CConfigData& config);
    void OnCommand(int controlId, Notify code) override;

protected:
    bool DoDataExchange() override;
    void LoadMembers() override;
    void SaveMembers() override;
    void UpdateEnabling() override;

private:
    int m_type = 0;
    uint32_t m_timeout = 0;
    int m_startOffline = 0;
    int m_mode = 0;
    int m_recoverEnable = 0;
    uint32_t m_recoverPeriod = 60;
    int m_giveUpEnable = 0;
    uint32_t m_giveUpTries = 1;
    int m_inactivityEnable = 0;
    uint32_t m_inactivityPeriod = 0;
    int m_logEnable = 0;
    std::string m_logFilename;
    int m_debug = 0;
};

class CSerialPage : public CPropertyPage {
public:
    enum : int {
        IDC_PORT = 53000, IDC_BAUDRATE = 53001, IDC_DATABITS = 53002, IDC_PARITY = 53004, IDC_STOPBITS = 53003,
        IDC_DTR = 53009, IDC_RTS = 53005, IDC_WAIT_CTS = 53022, IDC_CTS_TIMEOUT = 53012,
        IDC_DELAY_BEFORE = 53010, IDC_DELAY_AFTER = 53011, IDC_INTERBYTE = 53013, IDC_ECHO = 53069,
        IDC_INTERFRAME = 53014, IDC_HANDSHAKING_FRAME = 60003,
    };
    CSerialPage(CConfigData& config, IDeviceCatalog& devices);
    void OnCommand(int controlId, Notify code) override;

protected:
    bool DoDataExchange() override;
    void LoadMembers() override;
    void SaveMembers() override;
    void UpdateEnabling() override;

private:
    IDeviceCatalog& m_devices;
    std::string m_port;
    std::string m_baudrate;
    int m_dataBits = -1;
    int m_parity = -1;
    int m_stopBits = -1;
    int m_dtr = -1;
    int m_rts = -1;
    int m_waitCts = 0;
    uint32_t m_ctsTimeout = 0;
    uint32_t m_delayBefore = 0;
    uint32_t m_delayAfter = 0;
    uint32_t m_interbyte = 0;
    int m_echo = 0;
    uint32_t m_interframe = 0;
};

class CEthernetPage : public CPropertyPage {
public:
    enum : int {
        IDC_TRANSPORT = 53025, IDC_ACCEPT = 53068, IDC_LISTEN_PORT = 53020, IDC_LOCAL_IP_ENABLE = 53070,
        IDC_LOCAL_IP = 53075, IDC_SHARE_LISTEN = 53073, IDC_MAIN_IP = 53009, IDC_MAIN_PORT = 53010,
        IDC_MAIN_LOCAL_ENABLE = 53071, IDC_MAIN_LOCAL_PORT = 53011, IDC_BACKUP_ENABLE = 53017,
        IDC_BACKUP_IP = 53022, IDC_BACKUP_PORT = 53023, IDC_BACKUP_LOCAL_ENABLE = 53072,
        IDC_BACKUP_LOCAL_PORT = 53012, IDC_PING_ENABLE = 53014, IDC_PING_TIMEOUT = 53016,
        IDC_PING_TRIES = 53024, IDC_ECHO = 53069, IDC_USE_IPV6 = 53078,
        IDC_LISTEN_FRAME = 60005, IDC_CONNECT_FRAME = 60006, IDC_BACKUP_FRAME = 60007, IDC_PING_FRAME = 60008,
    };
    static constexpr const char* kAllInterfaces = "(All Interfaces)";
    CEthernetPage(CConfigData& config, IDeviceCatalog& devices);
    void OnCommand(int controlId, Notify code) override;

protected:
    bool DoDataExchange() override;
    void LoadMembers() override;
    void SaveMembers() override;
    void UpdateEnabling() override;

private:
    // "(All Interfaces)" and this computer's addresses of the current family,
    // keeping the shown text by the rules of the local address list.
    void FillLocalAddresses();

    IDeviceCatalog& m_devices;
    bool m_addressesFilled = false;
    // What each transport item stores: "TCP", "UDP", then the driver's own.
    std::vector<std::string> m_transportValues{"TCP", "UDP"};
    int m_transport = 0;
    int m_accept = 0;
    uint32_t m_listenPort = 0;
    int m_localIpEnable = 0;
    std::string m_localIp;
    int m_shareListen = 0;
    std::string m_mainIp;
    uint32_t m_mainPort = 0;
    int m_mainLocalEnable = 0;
    uint32_t m_mainLocalPort = 0;
    int m_backupEnable = 0;
    std::string m_backupIp;
    uint32_t m_backupPort = 0;
    int m_backupLocalEnable = 0;
    uint32_t m_backupLocalPort = 0;
    int m_pingEnable = 0;
    uint32_t m_pingTimeout = 4000;
    uint32_t m_pingTries = 1;
    int m_echo = 0;
    int m_useIpv6 = 0;
};

class CModemPage : public CPropertyPage {
public:
    enum : int {
        IDC_MODEM = 51014, IDC_PHONE_NUMBER = 51008, IDC_ACCEPT_INCOMING = 51016, IDC_MODEM_SETTINGS = 53070,
    };
    static constexpr const char* kDefaultModem = "(default modem)";
    // globals: where the settings button's failure line is logged.
    CModemPage(CConfigData& config, IDeviceCatalog& devices, CIOGlobals* globals);
    void OnInitDialog() override;
    void OnCommand(int controlId, Notify code) override;

protected:
    bool DoDataExchange() override;
    void LoadMembers() override;
    void SaveMembers() override;
    void UpdateEnabling() override;

private:
    // Enumerates the modems once: "(default modem)", then each device.
    void FillModemList();
    void OpenModemSettings();

    IDeviceCatalog& m_devices;
    CIOApi m_api;
    bool m_listFilled = false;
    std::vector<uint32_t> m_modemIds;  // value of each list item
    uint32_t m_modemId = 0;
    std::string m_phoneNumber;
    int m_acceptIncoming = 0;
};

class CRASPage : public CPropertyPage {
public:
    enum : int { IDC_AT_COMMAND = 53022, IDC_COMMAND_TIMEOUT = 53011, IDC_NOTE = 60009 };
    explicit CRASPage(CConfigData& config);

protected:
    bool DoDataExchange() override;
    void LoadMembers() override;
    void SaveMembers() override;
    void UpdateEnabling() override;

private:
    std::string m_atCommand;
    uint32_t m_commandTimeout = 0;
};

}  // namespace dialogs

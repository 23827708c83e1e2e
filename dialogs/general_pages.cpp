#include "dialogs/general_pages.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "config/config_data.h"
#include "config/settings.h"
#include "platform/text.h"
#include "resources/strings.h"

namespace dialogs {
namespace {

using K = ControlKind;
using platform::EqualsNoCase;
using platform::StartsWithNoCase;

bool TypeIs(const CConfigData& config, InterfaceType type) {
    return ParseInterfaceType(SetupSettings::Read(config).type, InterfaceSpelling::Word) == type;
}

// The decimal number at text[from] (after blanks), 0 when there is none;
// false when it does not fit 32 bits.
bool LeadingNumber(const std::string& text, size_t from, uint32_t* value) {
    while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
    uint64_t number = 0;
    for (; from < text.size() && std::isdigit(static_cast<unsigned char>(text[from])); ++from) {
        number = number * 10 + static_cast<uint64_t>(text[from] - '0');
        if (number > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

// The telephony error a failed settings dialog reports (LINEERR_OPERATIONFAILED).
constexpr int32_t kLineErrOperationFailed = static_cast<int32_t>(0x80000048u);

// The item index of a stored code, -1 when no item has it.
int IndexOfCode(const std::vector<uint32_t>& codes, uint32_t code) {
    auto it = std::find(codes.begin(), codes.end(), code);
    return it == codes.end() ? -1 : static_cast<int>(it - codes.begin());
}

void SaveCode(const std::vector<uint32_t>& codes, int index, uint32_t& field) {
    if (index >= 0 && static_cast<size_t>(index) < codes.size()) field = codes[static_cast<size_t>(index)];
}

const std::vector<uint32_t> kDataBitsCodes{7, 8};
const std::vector<uint32_t> kParityCodes{0, 2, 1, 3, 4};
const std::vector<uint32_t> kStopBitsCodes{0, 1, 2};
const std::vector<uint32_t> kDtrCodes{0, 1};
const std::vector<uint32_t> kRtsCodes{0, 1, 2};
const std::vector<std::string> kTypeItems{"None", "Serial", "Ethernet", "Modem", "RAS"};

}  // namespace

// --- Setup -------------------------------------------------------------------------------

CSetupPage::CSetupPage(CConfigData& config) : CPropertyPage(config, "Setup", 50107, kPageWidth, kPageHeight) {
    Add(LabelOf(IDC_TYPE), K::Label, "Physical Layer:", {0, 0, 0});
    Add(IDC_TYPE, K::DropList, "", {0, 0, 1, 2}).items = kTypeItems;
    Add(LabelOf(IDC_TIMEOUT), K::Label, "Timeout:", {0, 1, 0});
    Add(IDC_TIMEOUT, K::Edit, "", {0, 1, 1});
    Add(UnitLabelOf(IDC_TIMEOUT), K::Label, "ms", {0, 1, 2});
    Add(IDC_START_OFFLINE, K::CheckBox, "Start driver OFFLINE", {0, 2, 0, 3});

    Add(IDC_CONNECTION_FRAME, K::Group, "Connection", {0, 3, 0, 3});
    const int f = IDC_CONNECTION_FRAME;
    Add(LabelOf(IDC_MODE), K::Label, "Mode:", {f, 0, 0});
    Add(IDC_MODE, K::DropList, "", {f, 0, 1, 2}).items = {"Automatic (managed by the driver)",
                                                           "Manual (managed by the application)"};
    Add(IDC_RECOVER_ENABLE, K::CheckBox, "Retry failed connection every", {f, 1, 0});
    Add(IDC_RECOVER_PERIOD, K::Edit, "", {f, 1, 1});
    Add(UnitLabelOf(IDC_RECOVER_PERIOD), K::Label, "seconds", {f, 1, 2});
    Add(IDC_GIVEUP_ENABLE, K::CheckBox, "Give up after", {f, 2, 0});
    Add(IDC_GIVEUP_TRIES, K::Edit, "", {f, 2, 1});
    Add(UnitLabelOf(IDC_GIVEUP_TRIES), K::Label, "failed retries", {f, 2, 2});
    Add(IDC_INACTIVITY_ENABLE, K::CheckBox, "Disconnect if non-responsive for", {f, 3, 0});
    Add(IDC_INACTIVITY_PERIOD, K::Edit, "", {f, 3, 1});
    Add(UnitLabelOf(IDC_INACTIVITY_PERIOD), K::Label, "seconds", {f, 3, 2});

    Add(IDC_LOG_FRAME, K::Group, "Log", {0, 4, 0, 3});
    Add(IDC_LOG_ENABLE, K::CheckBox, "Log to File:", {IDC_LOG_FRAME, 0, 0});
    Add(IDC_LOG_FILENAME, K::Edit, "", {IDC_LOG_FRAME, 0, 1, 2});
    Add(IDC_DEBUG, K::CheckBox, "Debug!", {0, 5, 0}).visible = false;
}

void CSetupPage::LoadMembers() {
    const SetupSettings s = SetupSettings::Read(m_config, SettingsReader::Page);
    // An unmatched text selects "None".
    const InterfaceType type = ParseInterfaceType(s.type, InterfaceSpelling::Word);
    m_type = 0;
    for (size_t i = 0; i < kTypeItems.size(); ++i)
        if (ParseInterfaceType(kTypeItems[i], InterfaceSpelling::Word) == type) m_type = static_cast<int>(i);
    m_timeout = s.timeoutMs;
    m_startOffline = s.startOffline;
    m_mode = s.connectionMode == 1 ? 1 : 0;
    m_recoverEnable = s.recoverEnable;
    m_recoverPeriod = s.recoverPeriodSec;
    m_giveUpEnable = s.giveUpEnable;
    m_giveUpTries = s.giveUpTries;
    m_inactivityEnable = s.inactivityEnable;
    m_inactivityPeriod = s.inactivityPeriodSec;
    m_logEnable = s.logEnable;
    m_logFilename = s.logFilename;
    m_debug = s.debug;
}

void CSetupPage::SaveMembers() {
    SetupSettings s;
    s.type = kTypeItems[static_cast<size_t>(std::clamp(m_type, 0, 4))];
    s.timeoutMs = m_timeout;
    s.startOffline = m_startOffline != 0;
    s.connectionMode = m_mode == 1 ? 1 : 0;
    s.recoverEnable = m_recoverEnable != 0;
    s.recoverPeriodSec = m_recoverPeriod;
    s.giveUpEnable = m_giveUpEnable != 0;
    s.giveUpTries = m_giveUpTries;
    s.inactivityEnable = m_inactivityEnable != 0;
    s.inactivityPeriodSec = m_inactivityPeriod;
    s.logEnable = m_logEnable != 0;
    s.logFilename = m_logFilename;
    s.debug = m_debug != 0;
    s.Write(m_config);
}

bool CSetupPage::DoDataExchange() {
    DdxIndex(IDC_TYPE, m_type);
    if (!DdxNumber(IDC_TIMEOUT, m_timeout)) return false;
    DdxCheck(IDC_START_OFFLINE, m_startOffline);
    DdxIndex(IDC_MODE, m_mode);
    DdxCheck(IDC_RECOVER_ENABLE, m_recoverEnable);
    if (!DdxNumber(IDC_RECOVER_PERIOD, m_recoverPeriod)) return false;
    DdxCheck(IDC_GIVEUP_ENABLE, m_giveUpEnable);
    if (!DdxNumber(IDC_GIVEUP_TRIES, m_giveUpTries)) return false;
    DdxCheck(IDC_INACTIVITY_ENABLE, m_inactivityEnable);
    if (!DdxNumber(IDC_INACTIVITY_PERIOD, m_inactivityPeriod)) return false;
    DdxCheck(IDC_LOG_ENABLE, m_logEnable);
    DdxText(IDC_LOG_FILENAME, m_logFilename);
    DdxCheck(IDC_DEBUG, m_debug);
    return true;
}

void CSetupPage::UpdateEnabling() {
    const bool automatic = m_mode != 1;
    Enable(IDC_RECOVER_ENABLE, automatic);
    Enable(IDC_RECOVER_PERIOD, automatic && m_recoverEnable);
    Enable(IDC_GIVEUP_ENABLE, automatic && m_recoverEnable);
    Enable(IDC_GIVEUP_TRIES, automatic && m_recoverEnable && m_giveUpEnable);
    Enable(IDC_LOG_FILENAME, m_logEnable != 0);
    Enable(IDC_INACTIVITY_PERIOD, m_inactivityEnable != 0);
}

void CSetupPage::OnCommand(int id, Notify code) {
    const bool reacts = (code == Notify::Clicked && (id == IDC_START_OFFLINE || id == IDC_RECOVER_ENABLE ||
                                                     id == IDC_GIVEUP_ENABLE || id == IDC_INACTIVITY_ENABLE ||
                                                     id == IDC_LOG_ENABLE)) ||
                        (code == Notify::SelChange && id == IDC_MODE);
    if (!reacts || !SaveToStore()) return;
    if (id == IDC_START_OFFLINE && m_startOffline) {
        const char* text = ResourceString(IDS_OFFLINE_CONFIRM, UserUiLanguage());
        if (Message(text, MessageStyle::YesNoQuestion) != MessageAnswer::Yes) {
            m_config.SetBool("IO.StartOffline", 0);
            Reload();
        }
    }
    UpdateEnabling();
}

// --- Serial ------------------------------------------------------------------------------

CSerialPage::CSerialPage(CConfigData& config, IDeviceCatalog& devices)
    : CPropertyPage(config, "Serial", 50106, kPageWidth, kPageHeight), m_devices(devices) {
    Add(LabelOf(IDC_PORT), K::Label, "Port:", {0, 0, 0});
    Add(IDC_PORT, K::EditCombo, "", {0, 0, 1});
    Add(LabelOf(IDC_BAUDRATE), K::Label, "Baud rate:", {0, 0, 3});
    Add(IDC_BAUDRATE, K::EditCombo, "", {0, 0, 4}).items = {"1200",  "2400",  "4800",  "9600",
                                                             "19200", "38400", "57600", "115200"};
    Add(LabelOf(IDC_DATABITS), K::Label, "Data bits:", {0, 1, 0});
    Add(IDC_DATABITS, K::DropList, "", {0, 1, 1}).items = {"7 data bits", "8 data bits"};
    Add(LabelOf(IDC_PARITY), K::Label, "Parity:", {0, 1, 3});
    Add(IDC_PARITY, K::DropList, "", {0, 1, 4}).items = {"None", "Even", "Odd", "Mark", "Space"};
    Add(LabelOf(IDC_STOPBITS), K::Label, "Stop bits:", {0, 2, 0});
    Add(IDC_STOPBITS, K::DropList, "", {0, 2, 1}).items = {"1 stop bit", "1,5 stop bits", "2 stop bits"};

    const int f = IDC_HANDSHAKING_FRAME;
    Add(f, K::Group, "Handshaking", {0, 3, 0, 6});
    Add(LabelOf(IDC_DTR), K::Label, "DTR control:", {f, 0, 0});
    Add(IDC_DTR, K::DropList, "", {f, 0, 1}).items = {"OFF", "ON"};
    Add(LabelOf(IDC_RTS), K::Label, "RTS control:", {f, 0, 3});
    Add(IDC_RTS, K::DropList, "", {f, 0, 4}).items = {"OFF", "ON", "Toggle"};
    Add(IDC_WAIT_CTS, K::CheckBox, "Wait for CTS before send", {f, 1, 0, 3});
    Add(LabelOf(IDC_CTS_TIMEOUT), K::Label, "CTS timeout:", {f, 1, 3});
    Add(IDC_CTS_TIMEOUT, K::Edit, "", {f, 1, 4});
    Add(UnitLabelOf(IDC_CTS_TIMEOUT), K::Label, "ms", {f, 1, 5});
    Add(LabelOf(IDC_DELAY_BEFORE), K::Label, "Delay before send:", {f, 2, 0});
    Add(IDC_DELAY_BEFORE, K::Edit, "", {f, 2, 1});
    Add(UnitLabelOf(IDC_DELAY_BEFORE), K::Label, "ms", {f, 2, 2});
    Add(LabelOf(IDC_DELAY_AFTER), K::Label, "Delay after send:", {f, 2, 3});
    Add(IDC_DELAY_AFTER, K::Edit, "", {f, 2, 4});
    Add(UnitLabelOf(IDC_DELAY_AFTER), K::Label, "ms", {f, 2, 5});

    Add(LabelOf(IDC_INTERBYTE), K::Label, "Inter-byte delay (microseconds):", {0, 4, 0, 3});
    Add(IDC_INTERBYTE, K::Edit, "", {0, 4, 3, 2});
    Add(IDC_ECHO, K::CheckBox, "Enable 'ECHO' suppression", {0, 5, 0, 3});
    Add(LabelOf(IDC_INTERFRAME), K::Label, "Inter-frame delay (miliseconds):", {0, 6, 0, 3});
    Add(IDC_INTERFRAME, K::Edit, "", {0, 6, 3, 2});
}

void CSerialPage::LoadMembers() {
    SetItems(IDC_PORT, m_devices.SerialPortNames());
    const SerialSettings s = SerialSettings::Read(m_config, SettingsReader::Page);
    m_port = s.port == 0 ? std::string() : "COM" + std::to_string(s.port);
    m_baudrate = s.baudrate == 0 ? std::string() : std::to_string(s.baudrate);
    m_dataBits = IndexOfCode(kDataBitsCodes, s.dataBits);
    m_parity = IndexOfCode(kParityCodes, s.parity);
    m_stopBits = IndexOfCode(kStopBitsCodes, s.stopBits);
    m_dtr = IndexOfCode(kDtrCodes, s.dtr);
    m_rts = IndexOfCode(kRtsCodes, s.rts);
    m_waitCts = s.waitCts;
    m_ctsTimeout = s.ctsTimeoutMs;
    m_delayBefore = s.delayBeforeMs;
    m_delayAfter = s.delayAfterMs;
    m_interbyte = s.interbyteDelayUs;
    m_echo = s.supressEcho;
    m_interframe = s.interframeDelayMs;
}

void CSerialPage::SaveMembers() {
    // What the page cannot express (a port text without "COM", a combo
    // without a selection) keeps the value in effect.
    SerialSettings s = SerialSettings::Read(m_config);
    uint32_t number = 0;
    if (StartsWithNoCase(m_port, "COM") && LeadingNumber(m_port, 3, &number)) s.port = number;
    if (LeadingNumber(m_baudrate, 0, &number)) s.baudrate = number;
    SaveCode(kDataBitsCodes, m_dataBits, s.dataBits);
    SaveCode(kParityCodes, m_parity, s.parity);
    SaveCode(kStopBitsCodes, m_stopBits, s.stopBits);
    SaveCode(kDtrCodes, m_dtr, s.dtr);
    SaveCode(kRtsCodes, m_rts, s.rts);
    s.waitCts = m_waitCts != 0;
    s.ctsTimeoutMs = m_ctsTimeout;
    s.delayBeforeMs = m_delayBefore;
    s.delayAfterMs = m_delayAfter;
    s.interbyteDelayUs = m_interbyte;
    s.supressEcho = m_echo != 0;
    s.interframeDelayMs = m_interframe;
    s.Write(m_config);
}

bool CSerialPage::DoDataExchange() {
    DdxString(IDC_PORT, m_port);
    DdxString(IDC_BAUDRATE, m_baudrate);
    DdxIndex(IDC_DATABITS, m_dataBits);
    DdxIndex(IDC_PARITY, m_parity);
    DdxIndex(IDC_STOPBITS, m_stopBits);
    DdxIndex(IDC_DTR, m_dtr);
    DdxIndex(IDC_RTS, m_rts);
    DdxCheck(IDC_WAIT_CTS, m_waitCts);
    if (!DdxNumber(IDC_CTS_TIMEOUT, m_ctsTimeout)) return false;
    if (!DdxNumber(IDC_DELAY_BEFORE, m_delayBefore)) return false;
    if (!DdxNumber(IDC_DELAY_AFTER, m_delayAfter)) return false;
    if (!DdxNumber(IDC_INTERBYTE, m_interbyte, "IO.Serial.InterbyteDelayUs")) return false;
    DdxCheck(IDC_ECHO, m_echo);
    if (!DdxNumber(IDC_INTERFRAME, m_interframe, "IO.Serial.InterframeDelayMs")) return false;
    return true;
}

void CSerialPage::UpdateEnabling() {
    const bool s = TypeIs(m_config, InterfaceType::Serial);
    const bool t = m_rts == 2;
    const bool w = m_waitCts != 0;
    for (int id : std::initializer_list<int>{IDC_PORT, IDC_BAUDRATE, IDC_DATABITS, IDC_PARITY, IDC_STOPBITS, IDC_DTR, IDC_RTS,
                                            IDC_HANDSHAKING_FRAME})
        Enable(id, s);
    Enable(IDC_WAIT_CTS, s && t);
    Enable(IDC_CTS_TIMEOUT, s && t && w);
    Enable(IDC_DELAY_BEFORE, s && t && !w);
    Enable(IDC_DELAY_AFTER, s && t && !w);
    Enable(IDC_INTERBYTE, s || TypeIs(m_config, InterfaceType::Modem));
}

void CSerialPage::OnCommand(int id, Notify code) {
    const bool reacts = (id == IDC_RTS && code == Notify::SelChange) || (id == IDC_WAIT_CTS && code == Notify::Clicked);
    if (reacts && SaveToStore()) UpdateEnabling();
}

// --- Ethernet ----------------------------------------------------------------------------

CEthernetPage::CEthernetPage(CConfigData& config, IDeviceCatalog& devices)
    : CPropertyPage(config, "Ethernet", 50108, kPageWidth, kPageHeight), m_devices(devices) {
    Add(LabelOf(IDC_TRANSPORT), K::Label, "Transport:", {0, 0, 0});
    // TCP/IP and UDP/IP, then the transports the driver adds (the schema's
    // choices), shown as they are stored.
    std::vector<std::string> transports{"TCP/IP", "UDP/IP"};
    for (const SettingChoice& choice : SettingOf("IO.Ethernet.Transport").choices) {
        if (choice.text == nullptr || EqualsNoCase(choice.text, "TCP") || EqualsNoCase(choice.text, "UDP")) continue;
        m_transportValues.emplace_back(choice.text);
        transports.emplace_back(choice.text);
    }
    Add(IDC_TRANSPORT, K::DropList, "", {0, 0, 1}).items = std::move(transports);
    Add(IDC_USE_IPV6, K::CheckBox, "Use IPv6", {0, 0, 2});

    int f = IDC_LISTEN_FRAME;
    Add(f, K::Group, "Listen", {0, 1, 0, 3});
    Add(IDC_ACCEPT, K::CheckBox, "Listen for connections on port:", {f, 0, 0, 2});
    Add(IDC_LISTEN_PORT, K::Edit, "", {f, 0, 2});
    Add(IDC_SHARE_LISTEN, K::CheckBox, "Share listen port with other drivers/processes", {f, 1, 0, 4});
    Add(IDC_LOCAL_IP_ENABLE, K::CheckBox, "Local IP:", {f, 2, 0});
    Add(IDC_LOCAL_IP, K::EditCombo, "", {f, 2, 1, 3});

    f = IDC_CONNECT_FRAME;
    Add(f, K::Group, "Connect to", {0, 2, 0, 3});
    Add(LabelOf(IDC_MAIN_IP), K::Label, "IP:", {f, 0, 0});
    Add(IDC_MAIN_IP, K::Edit, "", {f, 0, 1});
    Add(LabelOf(IDC_MAIN_PORT), K::Label, "Port:", {f, 0, 2});
    Add(IDC_MAIN_PORT, K::Edit, "", {f, 0, 3});
    Add(IDC_MAIN_LOCAL_ENABLE, K::CheckBox, "Specify local port:", {f, 1, 0, 2});
    Add(IDC_MAIN_LOCAL_PORT, K::Edit, "", {f, 1, 3});

    f = IDC_BACKUP_FRAME;
    Add(f, K::Group, "", {0, 3, 0, 3});
    Add(IDC_BACKUP_ENABLE, K::CheckBox, "Backup address", {f, 0, 0, 4});
    Add(LabelOf(IDC_BACKUP_IP), K::Label, "IP:", {f, 1, 0});
    Add(IDC_BACKUP_IP, K::Edit, "", {f, 1, 1});
    Add(LabelOf(IDC_BACKUP_PORT), K::Label, "Port:", {f, 1, 2});
    Add(IDC_BACKUP_PORT, K::Edit, "", {f, 1, 3});
    Add(IDC_BACKUP_LOCAL_ENABLE, K::CheckBox, "Specify local port:", {f, 2, 0, 2});
    Add(IDC_BACKUP_LOCAL_PORT, K::Edit, "", {f, 2, 3});

    f = IDC_PING_FRAME;
    Add(f, K::Group, "", {0, 4, 0, 3});
    Add(IDC_PING_ENABLE, K::CheckBox, "PING before connecting", {f, 0, 0, 4});
    Add(LabelOf(IDC_PING_TIMEOUT), K::Label, "Timeout:", {f, 1, 0});
    Add(IDC_PING_TIMEOUT, K::Edit, "", {f, 1, 1});
    Add(UnitLabelOf(IDC_PING_TIMEOUT), K::Label, "ms", {f, 1, 2});
    Add(LabelOf(IDC_PING_TRIES), K::Label, "Retries:", {f, 1, 3});
    Add(IDC_PING_TRIES, K::Edit, "", {f, 1, 4});

    Add(IDC_ECHO, K::CheckBox, "Enable 'ECHO' suppression", {0, 5, 0, 3});
}

void CEthernetPage::LoadMembers() {
    const EthernetSettings s = EthernetSettings::Read(m_config, SettingsReader::Page);
    // A stored "UDP" shows UDP/IP, a transport the driver added shows itself,
    // anything else TCP/IP.
    m_transport = 0;
    for (size_t i = 0; i < m_transportValues.size(); ++i)
        if (EqualsNoCase(s.transport, m_transportValues[i])) m_transport = static_cast<int>(i);
    m_accept = s.acceptConnection;
    m_listenPort = s.listenPort;
    m_localIp = s.listenIP.empty() ? kAllInterfaces : s.listenIP;
    m_localIpEnable = s.listenIP.empty() ? 0 : 1;
    m_shareListen = s.shareListenPort;
    m_mainIp = s.mainIP;
    m_mainPort = s.mainPort;
    m_mainLocalEnable = s.mainLocalPortEnable;
    m_mainLocalPort = s.mainLocalPort;
    m_backupEnable = s.backupEnable;
    m_backupIp = s.backupIP;
    m_backupPort = s.backupPort;
    m_backupLocalEnable = s.backupLocalPortEnable;
    m_backupLocalPort = s.backupLocalPort;
    m_pingEnable = s.pingEnable;
    m_pingTimeout = s.pingTimeoutMs;
    m_pingTries = s.pingTries;
    m_echo = s.supressEcho;
    const int useIpv6 = s.useIPv6 ? 1 : 0;
    if (useIpv6 != m_useIpv6) m_addressesFilled = false;  // the family changed elsewhere
    m_useIpv6 = useIpv6;
}

void CEthernetPage::SaveMembers() {
    EthernetSettings s = EthernetSettings::Read(m_config);  // keys the page does not show stay
    s.transport = m_transportValues[static_cast<size_t>(std::clamp(m_transport, 0, static_cast<int>(m_transportValues.size()) - 1))];
    s.acceptConnection = m_accept != 0;
    s.listenPort = m_listenPort;
    const bool all = !m_localIpEnable || EqualsNoCase(m_localIp, kAllInterfaces);
    s.listenIP = all ? std::string() : m_localIp;
    s.shareListenPort = m_shareListen != 0;
    s.mainIP = m_mainIp;
    s.mainPort = m_mainPort;
    s.mainLocalPortEnable = m_mainLocalEnable != 0;
    s.mainLocalPort = m_mainLocalPort;
    s.backupEnable = m_backupEnable != 0;
    s.backupIP = m_backupIp;
    s.backupPort = m_backupPort;
    s.backupLocalPortEnable = m_backupLocalEnable != 0;
    s.backupLocalPort = m_backupLocalPort;
    s.pingEnable = m_pingEnable != 0;
    s.pingTimeoutMs = m_pingTimeout;
    s.pingTries = m_pingTries;
    s.supressEcho = m_echo != 0;
    s.useIPv6 = m_useIpv6 != 0;
    s.Write(m_config);
}

bool CEthernetPage::DoDataExchange() {
    if (!m_addressesFilled) FillLocalAddresses();
    DdxIndex(IDC_TRANSPORT, m_transport);
    DdxCheck(IDC_ACCEPT, m_accept);
    // Ports within the schema's range: the driver refuses to start on others.
    if (!DdxNumber(IDC_LISTEN_PORT, m_listenPort, "IO.Ethernet.ListenPort")) return false;
    DdxCheck(IDC_LOCAL_IP_ENABLE, m_localIpEnable);
    DdxString(IDC_LOCAL_IP, m_localIp);
    DdxCheck(IDC_SHARE_LISTEN, m_shareListen);
    if (!DdxAddress(IDC_MAIN_IP, m_mainIp)) return false;
    if (!DdxNumber(IDC_MAIN_PORT, m_mainPort, "IO.Ethernet.MainPort")) return false;
    DdxCheck(IDC_MAIN_LOCAL_ENABLE, m_mainLocalEnable);
    if (!DdxNumber(IDC_MAIN_LOCAL_PORT, m_mainLocalPort, "IO.Ethernet.MainLocalPort")) return false;
    DdxCheck(IDC_BACKUP_ENABLE, m_backupEnable);
    if (!DdxAddress(IDC_BACKUP_IP, m_backupIp)) return false;
    if (!DdxNumber(IDC_BACKUP_PORT, m_backupPort, "IO.Ethernet.BackupPort")) return false;
    DdxCheck(IDC_BACKUP_LOCAL_ENABLE, m_backupLocalEnable);
    if (!DdxNumber(IDC_BACKUP_LOCAL_PORT, m_backupLocalPort, "IO.Ethernet.BackupLocalPort")) return false;
    DdxCheck(IDC_PING_ENABLE, m_pingEnable);
    if (!DdxNumber(IDC_PING_TIMEOUT, m_pingTimeout)) return false;
    if (!DdxNumber(IDC_PING_TRIES, m_pingTries)) return false;
    DdxCheck(IDC_ECHO, m_echo);
    DdxCheck(IDC_USE_IPV6, m_useIpv6);
    return true;
}

void CEthernetPage::FillLocalAddresses() {
    Control& combo = Ctl(IDC_LOCAL_IP);
    const std::string oldText = combo.text;
    const int oldSelection = combo.selection;
    std::vector<std::string> items{kAllInterfaces};
    for (std::string& address : m_devices.LocalAddresses(m_useIpv6 != 0)) items.push_back(std::move(address));
    SetItems(IDC_LOCAL_IP, items);
    m_addressesFilled = true;

    auto same = std::find(items.begin(), items.end(), oldText);
    if (!oldText.empty() && same != items.end()) {
        SetSelection(IDC_LOCAL_IP, static_cast<int>(same - items.begin()));
    } else if (oldSelection >= 1) {
        // A computer address of the other family: the one at the same place.
        SetSelection(IDC_LOCAL_IP, std::min(oldSelection, static_cast<int>(items.size()) - 1));
    } else if (oldText.empty() || EqualsNoCase(oldText, kAllInterfaces)) {
        SetSelection(IDC_LOCAL_IP, 0);
    } else {
        combo.text = oldText;  // typed by the user: left as typed
    }
}

void CEthernetPage::UpdateEnabling() {
    const bool e = TypeIs(m_config, InterfaceType::Ethernet) || TypeIs(m_config, InterfaceType::RAS);
    const bool l = m_accept != 0;
    const bool b = m_backupEnable != 0;
    const bool p = m_pingEnable != 0;
    Enable(IDC_TRANSPORT, e);
    Enable(IDC_USE_IPV6, e);
    Enable(IDC_ACCEPT, e);
    Enable(IDC_LISTEN_PORT, e && l);
    Enable(IDC_SHARE_LISTEN, e && l);
    Enable(IDC_LOCAL_IP_ENABLE, e && l);
    Enable(IDC_LOCAL_IP, e && l && m_localIpEnable);
    Enable(IDC_CONNECT_FRAME, e && !l);
    Enable(IDC_MAIN_IP, e && !l);
    Enable(IDC_MAIN_PORT, e && !l);
    Enable(IDC_MAIN_LOCAL_ENABLE, e && !l);
    Enable(IDC_MAIN_LOCAL_PORT, e && !l && m_mainLocalEnable);
    Enable(IDC_BACKUP_ENABLE, e && !l);
    Enable(IDC_BACKUP_IP, e && b && !l);
    Enable(IDC_BACKUP_PORT, e && b && !l);
    Enable(IDC_BACKUP_LOCAL_ENABLE, e && b && !l);
    Enable(IDC_BACKUP_LOCAL_PORT, e && b && !l && m_backupLocalEnable);
    Enable(IDC_PING_ENABLE, e && !l);
    Enable(IDC_PING_TIMEOUT, e && p && !l);
    Enable(IDC_PING_TRIES, e && p && !l);
}

void CEthernetPage::OnCommand(int id, Notify code) {
    if (code != Notify::Clicked) return;
    switch (id) {
    case IDC_ACCEPT: case IDC_LOCAL_IP_ENABLE: case IDC_MAIN_LOCAL_ENABLE: case IDC_BACKUP_ENABLE:
    case IDC_BACKUP_LOCAL_ENABLE: case IDC_PING_ENABLE: case IDC_USE_IPV6:
        break;
    default:
        return;
    }
    const int ipv6Before = m_useIpv6;
    if (!SaveToStore()) return;
    if (m_useIpv6 != ipv6Before) FillLocalAddresses();
    UpdateEnabling();
}

// --- Modem -------------------------------------------------------------------------------

CModemPage::CModemPage(CConfigData& config, IDeviceCatalog& devices, CIOGlobals* globals)
    : CPropertyPage(config, "Modem", 50109, kPageWidth, kPageHeight), m_devices(devices), m_api(globals) {
    Add(LabelOf(IDC_MODEM), K::Label, "Select the modem to use:", {0, 0, 0, 2});
    Add(IDC_MODEM, K::DropList, "", {0, 1, 0, 2});
    Add(LabelOf(IDC_PHONE_NUMBER), K::Label, "Dial Number:", {0, 2, 0});
    Add(IDC_PHONE_NUMBER, K::Edit, "", {0, 2, 1});
    Add(IDC_ACCEPT_INCOMING, K::CheckBox, "Accept incoming calls", {0, 3, 0, 2});
    Add(IDC_MODEM_SETTINGS, K::Button, "Modem settings...", {0, 4, 0});
}

void CModemPage::OnInitDialog() {
    SetItems(IDC_MODEM, {kDefaultModem});
    m_modemIds = {0};
    LoadMembers();
    if (m_modemId != 0) FillModemList();
    UpdateData(false);
    UpdateEnabling();
}

void CModemPage::FillModemList() {
    if (m_listFilled) return;
    m_listFilled = true;
    BeginWait();
    std::vector<std::string> names{kDefaultModem};
    m_modemIds = {0};
    for (const ModemDevice& modem : m_devices.Modems()) {
        names.push_back(modem.name);
        m_modemIds.push_back(modem.permanentId);
    }
    SetItems(IDC_MODEM, names);
    EndWait();
}

void CModemPage::LoadMembers() {
    const ModemSettings s = ModemSettings::Read(m_config, SettingsReader::Page);
    m_modemId = s.modemId;
    m_phoneNumber = s.phoneNumber;
    m_acceptIncoming = s.acceptIncoming;
}

void CModemPage::SaveMembers() {
    ModemSettings s;
    s.modemId = m_modemId;
    s.phoneNumber = m_phoneNumber;
    s.acceptIncoming = m_acceptIncoming != 0;
    s.Write(m_config);
}

bool CModemPage::DoDataExchange() {
    if (Saving()) {
        const int index = Selection(IDC_MODEM);
        // Without a selection (a stored modem that is not installed) the
        // identifier stays as it was.
        if (index >= 0 && static_cast<size_t>(index) < m_modemIds.size()) m_modemId = m_modemIds[static_cast<size_t>(index)];
    } else {
        SetSelection(IDC_MODEM, IndexOfCode(m_modemIds, m_modemId));
    }
    DdxText(IDC_PHONE_NUMBER, m_phoneNumber);
    DdxCheck(IDC_ACCEPT_INCOMING, m_acceptIncoming);
    return true;
}

void CModemPage::UpdateEnabling() {
    const bool m = TypeIs(m_config, InterfaceType::Modem);
    for (int id : {IDC_MODEM, IDC_PHONE_NUMBER, IDC_ACCEPT_INCOMING, IDC_MODEM_SETTINGS}) Enable(id, m);
}

void CModemPage::OnCommand(int id, Notify code) {
    if (id == IDC_MODEM && code == Notify::DropDown && !m_listFilled) {
        UpdateData(true);  // keep the shown choice across the refill
        FillModemList();
        UpdateData(false);
    } else if (id == IDC_MODEM_SETTINGS && code == Notify::Clicked) {
        OpenModemSettings();
    }
}

void CModemPage::OpenModemSettings() {
    if (!SaveToStore()) return;
    const std::vector<ModemDevice> modems = m_devices.Modems();
    // Identifier 0 is the first modem, as the modem layer opens it.
    auto it = std::find_if(modems.begin(), modems.end(),
                           [&](const ModemDevice& m) { return m_modemId == 0 || m.permanentId == m_modemId; });
    ModemSettingsEntry entry;
    if (it == modems.end() || !m_devices.ReadModemSettings(it->permanentId, &entry)) {
        Message(ResourceString(IDS_DLG_MODEM_SETTINGS_FAILED), MessageStyle::Error);
        return;
    }
    if (!EditModemSettings(it->name, entry)) return;
    std::string error;
    if (!m_devices.WriteModemSettings(it->permanentId, entry, &error)) {
        const unsigned device = static_cast<unsigned>(it - modems.begin());
        m_api.Log(LOG_TAPI, "lineConfigDialog(%u) failed (lRet = %d)", device, kLineErrOperationFailed);
        Message(ResourceString(IDS_DLG_MODEM_SETTINGS_FAILED), MessageStyle::Error);
    }
}

// --- RAS ---------------------------------------------------------------------------------

CRASPage::CRASPage(CConfigData& config) : CPropertyPage(config, "RAS", 50110, kPageWidth, kPageHeight) {
    Add(LabelOf(IDC_AT_COMMAND), K::Label, "AT command:", {0, 0, 0});
    Add(IDC_AT_COMMAND, K::Edit, "", {0, 0, 1, 2});
    Add(LabelOf(IDC_COMMAND_TIMEOUT), K::Label, "Connection timeout:", {0, 1, 0});
    Add(IDC_COMMAND_TIMEOUT, K::Edit, "", {0, 1, 1});
    Add(UnitLabelOf(IDC_COMMAND_TIMEOUT), K::Label, "seconds", {0, 1, 2});
    Add(IDC_NOTE, K::Label, "Other socket settings should be configured in the \"Ethernet\" tab!", {0, 2, 0, 3});
}

void CRASPage::LoadMembers() {
    const RasSettings s = RasSettings::Read(m_config, SettingsReader::Page);
    m_atCommand = s.atCommand;
    m_commandTimeout = s.commandTimeoutSec;
}

void CRASPage::SaveMembers() {
    RasSettings s;
    s.atCommand = m_atCommand;
    s.commandTimeoutSec = m_commandTimeout;
    s.Write(m_config);
}

bool CRASPage::DoDataExchange() {
    DdxText(IDC_AT_COMMAND, m_atCommand);
    return DdxNumber(IDC_COMMAND_TIMEOUT, m_commandTimeout);
}

void CRASPage::UpdateEnabling() {
    const bool r = TypeIs(m_config, InterfaceType::RAS);
    for (int id : std::initializer_list<int>{IDC_AT_COMMAND, IDC_COMMAND_TIMEOUT, IDC_NOTE}) Enable(id, r);
}

}  // namespace dialogs

#include "fins/fins_page.h"

#include <algorithm>
#include <cstdio>

#include "config/config_data.h"
#include "config/settings.h"
#include "fins/fins_codec.h"
#include "fins/fins_settings.h"

using dialogs::ControlKind;
using dialogs::LabelOf;
using dialogs::Notify;

CFINSPropertyPage::CFINSPropertyPage(CConfigData& config) : CPropertyPage(config, "FINS", 101, 280, 180) {
    Add(IDC_HEADER_INDEX, ControlKind::Label, "N1/B1", {0, 0, 0});
    Add(IDC_HEADER_ADDRESS, ControlKind::Label, "Network.Node.Unit", {0, 0, 1, 2});
    dialogs::Control& list = Add(IDC_ADDRESS_LIST, ControlKind::ListBox, "", {0, 1, 0, 3, 2});
    list.sorted = true;
    Add(IDC_ADD, ControlKind::Button, "Add", {0, 3, 0});
    Add(IDC_UPDATE, ControlKind::Button, "Update", {0, 3, 1});
    Add(IDC_REMOVE, ControlKind::Button, "Remove", {0, 3, 2});

    Add(IDC_PLC_FRAME, ControlKind::Group, "FINS addresses (PLC):", {0, 1, 3, 2});
    Add(IDC_SOURCE_FRAME, ControlKind::Group, "Source addresses (PC):", {0, 2, 3, 2});
    const struct {
        int frame, network, node, unit;
    } groups[] = {{IDC_PLC_FRAME, IDC_PLC_NETWORK, IDC_PLC_NODE, IDC_PLC_UNIT},
                  {IDC_SOURCE_FRAME, IDC_SOURCE_NETWORK, IDC_SOURCE_NODE, IDC_SOURCE_UNIT}};
    for (const auto& g : groups) {
        int row = 0;
        for (const auto& [id, label] : {std::pair{g.network, "Network:"}, {g.node, "Node:"}, {g.unit, "Unit:"}}) {
            Add(LabelOf(id), ControlKind::Label, label, {g.frame, row, 0});
            Add(id, ControlKind::Edit, "", {g.frame, row, 1}).digitsOnly = true;
            ++row;
        }
    }
    Add(LabelOf(IDC_PLC_TYPE), ControlKind::Label, "PLC Type", {0, 3, 3});
    Add(IDC_PLC_TYPE, ControlKind::DropList, "", {0, 3, 4}).items = {"CS/CJ", "CV"};
}

std::string CFINSPropertyPage::EntryText(unsigned index, const std::string& address) {
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), " %03u        ", index);
    return prefix + address;
}

std::string CFINSPropertyPage::PlcAddressText() const {
    char text[32];
    std::snprintf(text, sizeof(text), "%03u.%03u.%02u", m_plcNetwork, m_plcNode, m_plcUnit);
    return text;
}

bool CFINSPropertyPage::DoDataExchange() {
    DdxString(IDC_ADDRESS_LIST, m_selectedText);
    DdxString(IDC_PLC_TYPE, m_plcTypeText);
    // The PLC address fields share the source fields' ranges.
    return DdxNumber(IDC_SOURCE_NETWORK, m_sourceNetwork, "Fins.LocalNetworkAddress") &&
           DdxNumber(IDC_PLC_NETWORK, m_plcNetwork, "Fins.LocalNetworkAddress") &&
           DdxNumber(IDC_SOURCE_NODE, m_sourceNode, "Fins.LocalNodeAddress") &&
           DdxNumber(IDC_PLC_NODE, m_plcNode, "Fins.LocalNodeAddress") &&
           DdxNumber(IDC_SOURCE_UNIT, m_sourceUnit, "Fins.LocalUnitAddress") &&
           DdxNumber(IDC_PLC_UNIT, m_plcUnit, "Fins.LocalUnitAddress");
}

void CFINSPropertyPage::OnInitDialog() {
    const FinsSettings s = FinsSettings::Read(m_config, SettingsReader::Page);
    m_sourceNetwork = s.localNetworkAddress;
    m_sourceNode = s.localNodeAddress;
    m_sourceUnit = s.localUnitAddress;
    // A longer stored list (written by other means) shows its first entries.
    const size_t count = std::min<size_t>(s.addressList.size(), kMaxEntries);
    SetItems(IDC_ADDRESS_LIST, {});
    for (size_t i = 0; i < count; ++i)
        SetSelection(IDC_ADDRESS_LIST, AddString(IDC_ADDRESS_LIST, EntryText(static_cast<unsigned>(i), s.addressList[i])));
    m_plcTypeText = s.plcType == 1 ? "CV" : "CS/CJ";
    UpdateData(false);
    Enable(IDC_ADD, count < kMaxEntries);
    Enable(IDC_REMOVE, count > 0);
}

bool CFINSPropertyPage::OnSetActive() {
    if (!Initialized()) return CPropertyPage::OnSetActive();
    return true;
}

bool CFINSPropertyPage::OnKillActive() { return UpdateData(true); }

void CFINSPropertyPage::OnOK() {
    FinsSettings s;
    for (const std::string& entry : Ctl(IDC_ADDRESS_LIST).items) s.addressList.push_back(entry.substr(kPrefixLength));
    s.localNetworkAddress = m_sourceNetwork;
    s.localNodeAddress = m_sourceNode;
    s.localUnitAddress = m_sourceUnit;
    s.plcType = m_plcTypeText == "CS/CJ" ? 0 : 1;
    s.Write(m_config);
}

void CFINSPropertyPage::OnCommand(int id, Notify code) {
    if (id == IDC_ADD && code == Notify::Clicked) OnAdd();
    else if (id == IDC_UPDATE && code == Notify::Clicked) OnUpdate();
    else if (id == IDC_REMOVE && code == Notify::Clicked) OnRemove();
    else if (id == IDC_ADDRESS_LIST && code == Notify::SelChange) OnSelChange();
}

bool CFINSPropertyPage::OnEnter(int id) {
    if (id != IDC_PLC_NETWORK && id != IDC_PLC_NODE && id != IDC_PLC_UNIT) return false;
    if (Ctl(IDC_ADD).enabled) OnAdd();
    return true;
}

void CFINSPropertyPage::OnAdd() {
    const int count = static_cast<int>(Ctl(IDC_ADDRESS_LIST).items.size());
    if (count >= kMaxEntries) return;
    // A refused field adds nothing.
    if (!UpdateData(true)) return;
    const int at = AddString(IDC_ADDRESS_LIST, EntryText(static_cast<unsigned>(count), PlcAddressText()));
    if (count + 1 >= kMaxEntries) Enable(IDC_ADD, false);
    Enable(IDC_REMOVE, true);
    UpdateData(false);
    SetSelection(IDC_ADDRESS_LIST, at);
    m_selectedIndex = at;
}

void CFINSPropertyPage::OnUpdate() {
    if (!UpdateData(true)) return;
    const int selected = Selection(IDC_ADDRESS_LIST);
    if (selected < 0) return;
    DeleteString(IDC_ADDRESS_LIST, selected);
    const int at = AddString(IDC_ADDRESS_LIST, EntryText(static_cast<unsigned>(selected), PlcAddressText()));
    SetSelection(IDC_ADDRESS_LIST, at);
}

void CFINSPropertyPage::OnRemove() {
    const int selected = Selection(IDC_ADDRESS_LIST);
    if (selected < 0) return;
    DeleteString(IDC_ADDRESS_LIST, selected);
    // Renumber the entries after the gap.
    const int count = static_cast<int>(Ctl(IDC_ADDRESS_LIST).items.size());
    for (int i = selected; i < count; ++i) {
        const std::string address = Ctl(IDC_ADDRESS_LIST).items[static_cast<size_t>(i)].substr(kPrefixLength);
        DeleteString(IDC_ADDRESS_LIST, i);
        AddString(IDC_ADDRESS_LIST, EntryText(static_cast<unsigned>(i), address));
    }
    if (count > 0) {
        Enable(IDC_ADD, true);
        SetSelection(IDC_ADDRESS_LIST, std::min(selected, count - 1));
        OnSelChange();
    } else {
        Enable(IDC_REMOVE, false);
        m_selectedIndex = 0;
        m_plcNetwork = m_plcNode = m_plcUnit = 0;
        UpdateData(false);
    }
}

void CFINSPropertyPage::OnSelChange() {
    m_selectedIndex = Selection(IDC_ADDRESS_LIST);
    if (!UpdateData(true)) return;
    if (m_selectedIndex < 0) return;
    uint8_t network = 0, node = 0, unit = 0;
    fins::ParseFinsAddress(m_selectedText.size() > kPrefixLength ? m_selectedText.substr(kPrefixLength) : "", &network,
                           &node, &unit);
    m_plcNetwork = network;
    m_plcNode = node;
    m_plcUnit = unit;
    UpdateData(false);
}

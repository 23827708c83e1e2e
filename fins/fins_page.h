// CFINSPropertyPage: the FINS driver's page of the configuration dialog. It
// edits the address list (Fins.AddressList.N, shown sorted as " NNN        "
// and the address), the PLC address fields used to add or update an entry,
// the source address and the PLC type. It reads the store when it is first
// shown and writes it only when the sheet is confirmed.
#pragma once

#include <cstdint>
#include <string>

#include "dialogs/property_page.h"

class CFINSPropertyPage : public dialogs::CPropertyPage {
public:
    enum : int {
        IDC_ADDRESS_LIST = 1003, IDC_ADD = 1005, IDC_UPDATE = 1006, IDC_REMOVE = 1007,
        IDC_SOURCE_NETWORK = 1008, IDC_SOURCE_NODE = 1009, IDC_SOURCE_UNIT = 1010,
        IDC_PLC_NETWORK = 1014, IDC_PLC_NODE = 1015, IDC_PLC_UNIT = 1016, IDC_PLC_TYPE = 1021,
        IDC_PLC_FRAME = 60101, IDC_SOURCE_FRAME = 60102, IDC_HEADER_INDEX = 60103, IDC_HEADER_ADDRESS = 60104,
    };
    // The list holds at most this many entries.
    static constexpr int kMaxEntries = 256;
    // Length of the " NNN        " index prefix of an entry.
    static constexpr size_t kPrefixLength = 12;

    explicit CFINSPropertyPage(CConfigData& config);

    void OnInitDialog() override;
    // The page keeps its own edits until OK: no reload on activation.
    bool OnSetActive() override;
    bool OnKillActive() override;
    void OnOK() override;
    void OnCommand(int controlId, dialogs::Notify code) override;
    // Enter in a PLC address field adds the typed address to the list
    // (nothing when the list is full); it never closes the sheet from there.
    bool OnEnter(int controlId) override;

    // The list entry text of an address index and its address text.
    static std::string EntryText(unsigned index, const std::string& address);

protected:
    bool DoDataExchange() override;

private:
    void OnAdd();
    void OnUpdate();
    void OnRemove();
    void OnSelChange();
    std::string PlcAddressText() const;

    int m_selectedIndex = 0;
    std::string m_selectedText;
    std::string m_plcTypeText;
    uint32_t m_sourceNetwork = 0;
    uint32_t m_plcNetwork = 0;
    uint32_t m_sourceNode = 0;
    uint32_t m_plcNode = 0;
    uint32_t m_sourceUnit = 0;
    uint32_t m_plcUnit = 0;
};

// Property pages without a toolkit: each page is a dialog template (controls
// by identifier, with their captions, items and grid places), members loaded
// from and saved to the configuration store through data exchange, enabling
// rules and command handlers. A view (the Qt library) shows the controls,
// copies what the user typed or picked into them, reports clicks with
// OnCommand and re-reads every control afterwards; messages, focus and the
// wait cursor go back to it through IPageUi.
//
// The view lives in another shared library and calls only virtual functions
// and the inline accessors here. Everything runs on the thread that shows the
// sheet; nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CConfigData;

namespace dialogs {

enum class ControlKind : uint8_t {
    Label,      // static text
    Group,      // a frame with a title; its controls name it as parent
    Edit,       // one line of text
    CheckBox,
    DropList,   // a combo whose text is one of its items
    EditCombo,  // a combo with an editable text
    ListBox,
    Button,
};

// What the view reports to OnCommand.
enum class Notify : uint8_t {
    Clicked,     // button or check box (the check state is already updated)
    SelChange,   // list box or combo selection (selection and text updated)
    DropDown,    // a combo's list is about to open
};

// Answers and styles of message boxes.
enum class MessageStyle : uint8_t { Warning, Error, YesNoQuestion };
enum class MessageAnswer : uint8_t { Ok, Yes, No };

// Where a control sits: the frame it is in (0 = the page), its grid cell and
// the number of columns and rows it spans.
struct Place {
    int parent = 0;
    int row = 0;
    int column = 0;
    int span = 1;
    int rows = 1;
};

struct Control {
    int id = 0;
    ControlKind kind = ControlKind::Label;
    std::string caption;              // label, check box, button and frame text
    std::string text;                 // edit and combo text; a list's selected item
    std::vector<std::string> items;   // combo and list items, in shown order
    int selection = -1;               // selected item, -1 none
    bool checked = false;
    bool enabled = true;
    bool visible = true;
    bool sorted = false;              // items kept in sorted order
    bool digitsOnly = false;          // an edit that takes only digits
    Place place;
};

// A modem's machine-settings entry as its settings dialog edits it.
struct ModemSettingsEntry {
    std::string device;  // e.g. /dev/ttyUSB0
    uint32_t baud = 0;
    std::string init;    // AT initialisation string
};

// The view's side, called by the page logic.
class IPageUi {
public:
    virtual MessageAnswer ShowMessage(const std::string& text, MessageStyle style) = 0;
    virtual void SetFocus(int controlId) = 0;
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
    // The modem settings dialog for the named modem; true when confirmed
    // (entry then holds the edits).
    virtual bool EditModemSettings(const std::string& modemName, ModemSettingsEntry& entry) = 0;

protected:
    ~IPageUi() = default;
};

class CPropertyPage {
public:
    CPropertyPage(const CPropertyPage&) = delete;
    CPropertyPage& operator=(const CPropertyPage&) = delete;
    virtual ~CPropertyPage();

    const std::string& Title() const { return m_title; }
    uint32_t TemplateId() const { return m_templateId; }
    // Width and height of the page in dialog units.
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    std::vector<Control>& Controls() { return m_controls; }
    const std::vector<Control>& Controls() const { return m_controls; }
    bool Initialized() const { return m_initialized; }

    // The view to talk to; null detaches (messages are then answered No/Ok).
    virtual void AttachUi(IPageUi* ui);
    // First activation: loads the controls and sets the enabling.
    virtual void OnInitDialog();
    // Every activation; the first one initialises the page.
    virtual bool OnSetActive();
    // Leaving the page: false (after the message) keeps it active.
    virtual bool OnKillActive();
    // The sheet was confirmed (after the active page's OnKillActive).
    virtual void OnOK();
    // The sheet was cancelled.
    virtual void OnCancel();
    // A click, a selection change or a list about to open.
    virtual void OnCommand(int controlId, Notify code);
    // Enter pressed in a control: true when the page acted on it, so the
    // sheet stays open; false lets the sheet take it as OK.
    virtual bool OnEnter(int controlId);

    // The control with that identifier, or null. (Inline: the view uses it.)
    Control* Find(int id) {
        for (Control& c : m_controls)
            if (c.id == id) return &c;
        return nullptr;
    }

    // Moves members to controls (save false) or controls to members (save
    // true, validating: false after the message and the focus on the field).
    bool UpdateData(bool save);

protected:
    CPropertyPage(CConfigData& config, std::string title, uint32_t templateId, int width, int height);

    // The page's member <-> control moves, in its order; false stops at the
    // refused field.
    virtual bool DoDataExchange() = 0;
    // Store -> members, and members -> store.
    virtual void LoadMembers() {}
    virtual void SaveMembers() {}
    // Recomputes which controls are enabled.
    virtual void UpdateEnabling() {}

    // Reads the store into the members and shows them.
    void Reload();
    // Controls -> members -> store; false when a field was refused.
    bool SaveToStore();

    // Dialog template.
    Control& Add(int id, ControlKind kind, std::string caption, Place place);
    Control& Ctl(int id);
    void Enable(int id, bool enabled);

    bool Saving() const { return m_saving; }

    // Data exchange helpers (direction by Saving()).
    void DdxText(int id, std::string& value);
    void DdxCheck(int id, int& value);
    void DdxCheck(int id, bool& value);
    // A drop-down list's selected index (-1 none).
    void DdxIndex(int id, int& index);
    // A combo's or list's text: saving reads the text (a list: its selected
    // item, "" without one); loading selects the first item starting with
    // the text (an editable combo shows the text as it is).
    void DdxString(int id, std::string& value);
    // An unsigned number: refused when it is not one or lies outside min..max.
    bool DdxNumber(int id, uint32_t& value, uint32_t min = 0, uint32_t max = UINT32_MAX);
    // The same within the range the settings schema gives the key's page.
    bool DdxNumber(int id, uint32_t& value, const char* key);
    // A host: empty, a name, or an IP address. A text of digits and dots only
    // is refused unless it is four numbers of 0 to 255: no name looks so.
    bool DdxAddress(int id, std::string& value);

    // Combo and list helpers.
    void SetItems(int id, std::vector<std::string> items);
    // Inserts an item (sorted controls: at its sorted place); its index.
    int AddString(int id, const std::string& item);
    void DeleteString(int id, int index);
    void SetSelection(int id, int index);
    // Selects the first item starting with text; its index or -1.
    int SelectString(int id, const std::string& text);
    int Selection(int id) { return Ctl(id).selection; }

    // Messages through the view.
    MessageAnswer Message(const std::string& text, MessageStyle style);
    void Focus(int id);
    void BeginWait();
    void EndWait();
    bool EditModemSettings(const std::string& modemName, ModemSettingsEntry& entry);

    CConfigData& m_config;

private:
    std::string m_title;
    uint32_t m_templateId;
    int m_width;
    int m_height;
    std::vector<Control> m_controls;
    IPageUi* m_ui = nullptr;
    bool m_initialized = false;
    bool m_saving = false;
    bool m_refused = false;  // a field was refused during this exchange
};

// The identifier of the label beside control id (labels have no identifier
// of their own); unit labels after a field are UnitLabel.
constexpr int LabelOf(int id) { return 100000 + id; }
constexpr int UnitLabelOf(int id) { return 200000 + id; }

// Standard validation texts.
std::string RangeMessage(uint32_t min, uint32_t max);
std::string NotANumberMessage();
std::string AddressMessage();

}  // namespace dialogs

#include "dialogs/property_page.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "config/settings_schema.h"
#include "platform/text.h"
#include "resources/string_ids.h"
#include "resources/strings.h"

namespace dialogs {
namespace {

std::string Trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Replaces %1 and %2 of a resource text (never a printf format).
std::string Substitute(std::string text, const std::string& first, const std::string& second) {
    for (size_t at = 0; (at = text.find('%', at)) != std::string::npos;) {
        if (at + 1 < text.size() && (text[at + 1] == '1' || text[at + 1] == '2')) {
            const std::string& with = text[at + 1] == '1' ? first : second;
            text.replace(at, 2, with);
            at += with.size();
        } else {
            ++at;
        }
    }
    return text;
}

// Four decimal numbers of 0 to 255 separated by dots.
bool IsDottedQuad(const std::string& text) {
    int parts = 0;
    size_t at = 0;
    while (true) {
        size_t end = text.find('.', at);
        if (end == std::string::npos) end = text.size();
        const size_t digits = end - at;
        if (digits == 0 || digits > 3) return false;
        if (std::stoul(text.substr(at, digits)) > 255) return false;
        ++parts;
        if (end == text.size()) break;
        at = end + 1;
    }
    return parts == 4;
}

bool IsListKind(ControlKind kind) {
    return kind == ControlKind::DropList || kind == ControlKind::EditCombo || kind == ControlKind::ListBox;
}

}  // namespace

std::string RangeMessage(uint32_t min, uint32_t max) {
    return Substitute(ResourceString(IDS_DLG_RANGE), std::to_string(min), std::to_string(max));
}

std::string NotANumberMessage() { return ResourceString(IDS_DLG_NOT_A_NUMBER); }

std::string AddressMessage() { return ResourceString(IDS_DLG_ADDRESS); }


CPropertyPage::CPropertyPage(CConfigData& config, std::string title, uint32_t templateId, int width, int height)
    : m_config(config), m_title(std::move(title)), m_templateId(templateId), m_width(width), m_height(height) {}

CPropertyPage::~CPropertyPage() = default;

void CPropertyPage::AttachUi(IPageUi* ui) { m_ui = ui; }

void CPropertyPage::OnInitDialog() {
    Reload();
    UpdateEnabling();
}

bool CPropertyPage::OnSetActive() {
    if (!m_initialized) {
        m_initialized = true;
        OnInitDialog();
        return true;
    }
    // Other pages may have changed the store since this page was shown.
    Reload();
    UpdateEnabling();
    return true;
}

bool CPropertyPage::OnKillActive() { return SaveToStore(); }

void CPropertyPage::OnOK() {}

void CPropertyPage::OnCancel() {}

void CPropertyPage::OnCommand(int, Notify) {}

bool CPropertyPage::OnEnter(int) { return false; }

bool CPropertyPage::UpdateData(bool save) {
    m_saving = save;
    const bool ok = DoDataExchange();
    m_saving = false;
    return ok;
}

void CPropertyPage::Reload() {
    LoadMembers();
    UpdateData(false);
}

bool CPropertyPage::SaveToStore() {
    if (!UpdateData(true)) return false;
    SaveMembers();
    return true;
}

Control& CPropertyPage::Add(int id, ControlKind kind, std::string caption, Place place) {
    Control c;
    c.id = id;
    c.kind = kind;
    c.caption = std::move(caption);
    c.place = place;
    m_controls.push_back(std::move(c));
    return m_controls.back();
}

Control& CPropertyPage::Ctl(int id) {
    Control* c = Find(id);
    if (c == nullptr) throw std::logic_error("page " + m_title + " has no control " + std::to_string(id));
    return *c;
}

void CPropertyPage::Enable(int id, bool enabled) {
    Ctl(id).enabled = enabled;
    if (Control* label = Find(LabelOf(id))) label->enabled = enabled;
    if (Control* unit = Find(UnitLabelOf(id))) unit->enabled = enabled;
}

void CPropertyPage::DdxText(int id, std::string& value) {
    Control& c = Ctl(id);
    if (m_saving)
        value = c.text;
    else
        c.text = value;
}

void CPropertyPage::DdxCheck(int id, int& value) {
    Control& c = Ctl(id);
    if (m_saving)
        value = c.checked ? 1 : 0;
    else
        c.checked = value != 0;
}

void CPropertyPage::DdxCheck(int id, bool& value) {
    Control& c = Ctl(id);
    if (m_saving)
        value = c.checked;
    else
        c.checked = value;
}

void CPropertyPage::DdxIndex(int id, int& index) {
    if (m_saving)
        index = Ctl(id).selection;
    else
        SetSelection(id, index);
}

void CPropertyPage::DdxString(int id, std::string& value) {
    Control& c = Ctl(id);
    if (m_saving) {
        if (c.kind == ControlKind::EditCombo)
            value = c.text;
        else
            value = c.selection >= 0 && static_cast<size_t>(c.selection) < c.items.size() ? c.items[static_cast<size_t>(c.selection)] : "";
        return;
    }
    if (c.kind == ControlKind::EditCombo) {
        c.text = value;
        auto it = std::find(c.items.begin(), c.items.end(), value);
        c.selection = it == c.items.end() ? -1 : static_cast<int>(it - c.items.begin());
        return;
    }
    // An empty text matches nothing here: the selection stays as it is.
    if (!value.empty()) SelectString(id, value);
}

bool CPropertyPage::DdxNumber(int id, uint32_t& value, uint32_t min, uint32_t max) {
    Control& c = Ctl(id);
    if (!m_saving) {
        c.text = std::to_string(value);
        return true;
    }
    const std::string text = Trimmed(c.text);
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
        return std::isdigit(static_cast<unsigned char>(ch)) != 0;
    });
    if (!digits) {
        Message(NotANumberMessage(), MessageStyle::Warning);
        Focus(id);
        return false;
    }
    uint64_t number = 0;
    bool overflow = false;
    for (char ch : text) {
        number = number * 10 + static_cast<uint64_t>(ch - '0');
        if (number > UINT32_MAX) {
            overflow = true;
            break;
        }
    }
    if (overflow || number < min || number > max) {
        Message(RangeMessage(min, max), MessageStyle::Warning);
        Focus(id);
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

bool CPropertyPage::DdxNumber(int id, uint32_t& value, const char* key) {
    const SettingRange& range = PageRange(SettingOf(key));
    return range.present ? DdxNumber(id, value, range.min, range.max) : DdxNumber(id, value);
}

bool CPropertyPage::DdxAddress(int id, std::string& value) {
    Control& c = Ctl(id);
    if (!m_saving) {
        c.text = value;
        return true;
    }
    const std::string text = Trimmed(c.text);
    const bool numeric = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
    if (numeric && !IsDottedQuad(text)) {
        Message(AddressMessage(), MessageStyle::Warning);
        Focus(id);
        return false;
    }
    value = c.text;
    return true;
}

void CPropertyPage::SetItems(int id, std::vector<std::string> items) {
    Control& c = Ctl(id);
    c.items = std::move(items);
    if (c.sorted) std::stable_sort(c.items.begin(), c.items.end());
    c.selection = -1;
    if (c.kind != ControlKind::EditCombo) c.text.clear();
}

int CPropertyPage::AddString(int id, const std::string& item) {
    Control& c = Ctl(id);
    auto at = c.sorted ? std::upper_bound(c.items.begin(), c.items.end(), item) : c.items.end();
    const int index = static_cast<int>(at - c.items.begin());
    c.items.insert(at, item);
    if (c.selection >= index) ++c.selection;
    return index;
}

void CPropertyPage::DeleteString(int id, int index) {
    Control& c = Ctl(id);
    if (index < 0 || static_cast<size_t>(index) >= c.items.size()) return;
    c.items.erase(c.items.begin() + index);
    if (c.selection == index) {
        c.selection = -1;
        if (c.kind != ControlKind::EditCombo) c.text.clear();
    } else if (c.selection > index) {
        --c.selection;
    }
}

void CPropertyPage::SetSelection(int id, int index) {
    Control& c = Ctl(id);
    if (!IsListKind(c.kind)) return;
    if (index < 0 || static_cast<size_t>(index) >= c.items.size()) {
        c.selection = -1;
        if (c.kind != ControlKind::EditCombo) c.text.clear();
        return;
    }
    c.selection = index;
    c.text = c.items[static_cast<size_t>(index)];
}

int CPropertyPage::SelectString(int id, const std::string& text) {
    Control& c = Ctl(id);
    for (size_t i = 0; i < c.items.size(); ++i) {
        if (platform::StartsWithNoCase(c.items[i], text)) {
            SetSelection(id, static_cast<int>(i));
            return static_cast<int>(i);
        }
    }
    return -1;
}

MessageAnswer CPropertyPage::Message(const std::string& text, MessageStyle style) {
    if (m_ui != nullptr) return m_ui->ShowMessage(text, style);
    return style == MessageStyle::YesNoQuestion ? MessageAnswer::No : MessageAnswer::Ok;
}

void CPropertyPage::Focus(int id) {
    if (m_ui != nullptr) m_ui->SetFocus(id);
}

void CPropertyPage::BeginWait() {
    if (m_ui != nullptr) m_ui->BeginWaitCursor();
}

bool CPropertyPage::EditModemSettings(const std::string& modemName, ModemSettingsEntry& entry) {
    return m_ui != nullptr && m_ui->EditModemSettings(modemName, entry);
}

void CPropertyPage::EndWait() {
    if (m_ui != nullptr) m_ui->EndWaitCursor();
}

}  // namespace dialogs

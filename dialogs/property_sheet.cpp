#include "dialogs/property_sheet.h"

#include <utility>

namespace dialogs {

CPropertySheet::CPropertySheet(std::string caption, std::vector<CPropertyPage*> pages)
    : m_caption(std::move(caption)), m_pages(std::move(pages)) {}

CPropertySheet::~CPropertySheet() = default;

void CPropertySheet::AttachUi(IPageUi* ui) {
    for (CPropertyPage* page : m_pages) page->AttachUi(ui);
}

void CPropertySheet::Start() {
    if (m_pages.empty() || m_active >= 0) return;
    m_active = 0;
    m_pages[0]->OnSetActive();
}

bool CPropertySheet::SetActivePage(int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_pages.size()) return false;
    if (index == m_active) return true;
    if (m_active >= 0 && !m_pages[static_cast<size_t>(m_active)]->OnKillActive()) return false;
    m_active = index;
    m_pages[static_cast<size_t>(index)]->OnSetActive();
    return true;
}

bool CPropertySheet::Ok() {
    if (m_active >= 0 && !m_pages[static_cast<size_t>(m_active)]->OnKillActive()) return false;
    for (CPropertyPage* page : m_pages)
        if (page->Initialized()) page->OnOK();
    return true;
}

void CPropertySheet::Cancel() {
    for (CPropertyPage* page : m_pages)
        if (page->Initialized()) page->OnCancel();
}

}  // namespace dialogs

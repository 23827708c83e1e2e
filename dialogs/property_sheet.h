// The property sheet without a toolkit: a caption and its pages in order,
// one active at a time. Changing pages asks the active one to let go (it
// saves, or refuses and stays); OK does the same and then confirms every
// page that was shown; Cancel tells them so and saves nothing.
// The view (another library) calls only the virtual operations and inline
// accessors. Pages are borrowed: the sheet neither creates nor deletes them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dialogs/property_page.h"

namespace dialogs {

class CPropertySheet {
public:
    CPropertySheet(std::string caption, std::vector<CPropertyPage*> pages);
    virtual ~CPropertySheet();

    const std::string& Caption() const { return m_caption; }
    size_t PageCount() const { return m_pages.size(); }
    CPropertyPage* Page(size_t index) const { return index < m_pages.size() ? m_pages[index] : nullptr; }
    // The active page's index; -1 before Start.
    int ActiveIndex() const { return m_active; }

    // The view for every page's messages.
    virtual void AttachUi(IPageUi* ui);
    // Activates the first page.
    virtual void Start();
    // Switches to page index; false when the active page refused to go.
    virtual bool SetActivePage(int index);
    // True when the sheet may close with OK (every shown page confirmed).
    virtual bool Ok();
    virtual void Cancel();

private:
    std::string m_caption;
    std::vector<CPropertyPage*> m_pages;
    int m_active = -1;
};

}  // namespace dialogs

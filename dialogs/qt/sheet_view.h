// The Qt view of a property sheet: a dialog with one tab per page, each page
// built from its dialog template, and OK and Cancel. Widgets only copy what
// the user does into the page's controls and report it; after every call
// into a page all of its widgets are shown again from its controls.
// Widgets are named "c<identifier>" so tests can find them.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <map>
#include <vector>

#include "dialogs/property_sheet.h"

class QStackedWidget;
class QTabBar;
class QWidget;

namespace dialogs_qt {

class PageView;

class SheetDialog : public QDialog, public dialogs::IPageUi {
public:
    explicit SheetDialog(dialogs::CPropertySheet& sheet, QWidget* parent = nullptr);
    ~SheetDialog() override;

    // Shows page index as the user's click on its tab would.
    void SelectPage(int index);
    // The widget of a control on the active page, or null.
    QWidget* ControlWidget(int id) const;
    PageView* ActivePageView() const;
    // Set when the page logic failed; the dialog was then closed.
    bool Failed() const { return m_failed; }

    void accept() override;
    void reject() override;

    // dialogs::IPageUi
    dialogs::MessageAnswer ShowMessage(const std::string& text, dialogs::MessageStyle style) override;
    void SetFocus(int controlId) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    bool EditModemSettings(const std::string& modemName, dialogs::ModemSettingsEntry& entry) override;

    // Runs a call into the page logic; a failure closes the sheet as cancelled.
    void Guarded(const std::function<void()>& call);

private:
    void OnTabChanged(int index);

    dialogs::CPropertySheet& m_sheet;
    QTabBar* m_tabs = nullptr;
    QStackedWidget* m_stack = nullptr;
    std::vector<PageView*> m_views;
    bool m_failed = false;
    bool m_closing = false;
};

class PageView : public QWidget {
public:
    PageView(SheetDialog& sheet, dialogs::CPropertyPage& page, QWidget* parent);
    // Shows every control of the page as it stands.
    void Sync();
    QWidget* Widget(int id) const;
    dialogs::CPropertyPage& Page() { return m_page; }

protected:
    // Enter in a control goes to the page first (OnEnter); what the page
    // does not take goes on to the sheet's OK.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Build();
    QWidget* Create(dialogs::Control& control, QWidget* parent);
    void Command(int id, dialogs::Notify code);
    // The user picked item index of a combo or list: a selection change.
    void Picked(int id, int index);

    SheetDialog& m_sheet;
    dialogs::CPropertyPage& m_page;
    std::map<int, QWidget*> m_widgets;
    bool m_syncing = false;
};

}  // namespace dialogs_qt

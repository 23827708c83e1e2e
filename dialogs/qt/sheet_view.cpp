#include "dialogs/qt/sheet_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include <exception>

namespace dialogs_qt {
namespace {

using dialogs::Control;
using dialogs::ControlKind;
using dialogs::Notify;

QString Q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string S(const QString& text) { return text.toUtf8().toStdString(); }

QString ObjectName(int id) { return QStringLiteral("c%1").arg(id); }

// A combo that tells its page before its list opens (the modem list is
// enumerated then).
class NotifyingCombo : public QComboBox {
public:
    NotifyingCombo(std::function<void()> beforePopup, QWidget* parent)
        : QComboBox(parent), m_beforePopup(std::move(beforePopup)) {}
    void showPopup() override {
        m_beforePopup();
        QComboBox::showPopup();
    }

private:
    std::function<void()> m_beforePopup;
};

QStringList Items(const Control& c) {
    QStringList list;
    for (const std::string& item : c.items) list << Q(item);
    return list;
}

// A list that also reports a click on its highlighted row, which changes no
// selection, so the page can load that entry.
class ReselectingList : public QListWidget {
public:
    ReselectingList(std::function<void(int)> reselected, QWidget* parent)
        : QListWidget(parent), m_reselected(std::move(reselected)) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        const int before = currentRow();
        QListWidget::mousePressEvent(event);
        const QModelIndex hit = indexAt(event->position().toPoint());
        if (event->button() == Qt::LeftButton && hit.isValid() && hit.row() == before && currentRow() == before)
            m_reselected(before);
    }

private:
    std::function<void(int)> m_reselected;
};

bool SameItems(const QComboBox* combo, const Control& c) {
    if (combo->count() != static_cast<int>(c.items.size())) return false;
    for (int i = 0; i < combo->count(); ++i)
        if (combo->itemText(i) != Q(c.items[static_cast<size_t>(i)])) return false;
    return true;
}

bool SameItems(const QListWidget* list, const Control& c) {
    if (list->count() != static_cast<int>(c.items.size())) return false;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text() != Q(c.items[static_cast<size_t>(i)])) return false;
    return true;
}

}  // namespace

// --- Sheet -------------------------------------------------------------------------------

SheetDialog::SheetDialog(dialogs::CPropertySheet& sheet, QWidget* parent) : QDialog(parent), m_sheet(sheet) {
    setWindowTitle(Q(sheet.Caption()));
    setObjectName(QStringLiteral("PropertySheet"));
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabBar(this);
    m_tabs->setObjectName(QStringLiteral("PageTabs"));
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_tabs);
    layout->addWidget(m_stack, 1);
    for (size_t i = 0; i < sheet.PageCount(); ++i) {
        dialogs::CPropertyPage* page = sheet.Page(i);
        auto* view = new PageView(*this, *page, m_stack);
        m_views.push_back(view);
        m_stack->addWidget(view);
        m_tabs->addTab(Q(page->Title()));
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("OkButton"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("CancelButton"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &SheetDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SheetDialog::reject);

    m_sheet.AttachUi(this);
    Guarded([&] { m_sheet.Start(); });
    if (!m_views.empty()) m_views[0]->Sync();
    connect(m_tabs, &QTabBar::currentChanged, this, &SheetDialog::OnTabChanged);
}

SheetDialog::~SheetDialog() { m_sheet.AttachUi(nullptr); }

void SheetDialog::Guarded(const std::function<void()>& call) {
    if (m_failed) return;
    try {
        call();
    } catch (const std::exception&) {
        m_failed = true;
    } catch (...) {
        m_failed = true;
    }
    if (m_failed && isVisible()) QDialog::reject();
}

void SheetDialog::OnTabChanged(int index) {
    if (index < 0 || index == m_sheet.ActiveIndex()) return;
    {
        // The tab of the page being left stays shown until it lets go (a
        // refusal's message comes first).
        QSignalBlocker block(m_tabs);
        m_tabs->setCurrentIndex(m_sheet.ActiveIndex());
    }
    bool switched = false;
    Guarded([&] { switched = m_sheet.SetActivePage(index); });
    const int active = m_sheet.ActiveIndex();
    {
        QSignalBlocker block(m_tabs);
        m_tabs->setCurrentIndex(active);
    }
    if (active >= 0) {
        m_stack->setCurrentIndex(active);
        m_views[static_cast<size_t>(active)]->Sync();
    }
}

void SheetDialog::SelectPage(int index) { m_tabs->setCurrentIndex(index); }

PageView* SheetDialog::ActivePageView() const {
    const int active = m_sheet.ActiveIndex();
    return active >= 0 ? m_views[static_cast<size_t>(active)] : nullptr;
}

QWidget* SheetDialog::ControlWidget(int id) const {
    PageView* view = ActivePageView();
    return view ? view->Widget(id) : nullptr;
}

void SheetDialog::accept() {
    bool ok = false;
    Guarded([&] { ok = m_sheet.Ok(); });
    if (m_failed) return;
    if (!ok) {
        if (PageView* view = ActivePageView()) view->Sync();
        return;
    }
    m_closing = true;
    QDialog::accept();
}

void SheetDialog::reject() {
    if (!m_closing) Guarded([&] { m_sheet.Cancel(); });
    m_closing = true;
    QDialog::reject();
}

dialogs::MessageAnswer SheetDialog::ShowMessage(const std::string& text, dialogs::MessageStyle style) {
    QMessageBox box(this);
    box.setObjectName(QStringLiteral("PageMessage"));
    box.setWindowTitle(windowTitle());
    box.setText(Q(text));
    if (style == dialogs::MessageStyle::YesNoQuestion) {
        box.setIcon(QMessageBox::Question);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? dialogs::MessageAnswer::Yes : dialogs::MessageAnswer::No;
    }
    box.setIcon(style == dialogs::MessageStyle::Error ? QMessageBox::Critical : QMessageBox::Warning);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return dialogs::MessageAnswer::Ok;
}

void SheetDialog::SetFocus(int controlId) {
    QWidget* widget = ControlWidget(controlId);
    if (widget == nullptr) return;
    widget->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->selectAll();
}

void SheetDialog::BeginWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

void SheetDialog::EndWaitCursor() { QApplication::restoreOverrideCursor(); }

bool SheetDialog::EditModemSettings(const std::string& modemName, dialogs::ModemSettingsEntry& entry) {
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("ModemSettings"));
    dialog.setWindowTitle(QStringLiteral("Modem settings - %1").arg(Q(modemName)));
    auto* form = new QFormLayout(&dialog);
    auto* device = new QLineEdit(Q(entry.device), &dialog);
    device->setObjectName(QStringLiteral("ModemDevice"));
    auto* baud = new QLineEdit(entry.baud ? QString::number(entry.baud) : QString(), &dialog);
    baud->setObjectName(QStringLiteral("ModemBaud"));
    baud->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), baud));
    auto* init = new QLineEdit(Q(entry.init), &dialog);
    init->setObjectName(QStringLiteral("ModemInit"));
    form->addRow(QStringLiteral("Device:"), device);
    form->addRow(QStringLiteral("Baud rate:"), baud);
    form->addRow(QStringLiteral("Init string:"), init);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted) return false;
    entry.device = S(device->text().trimmed());
    entry.baud = baud->text().toUInt();
    entry.init = S(init->text());
    return true;
}

// --- Page --------------------------------------------------------------------------------

PageView::PageView(SheetDialog& sheet, dialogs::CPropertyPage& page, QWidget* parent)
    : QWidget(parent), m_sheet(sheet), m_page(page) {
    setObjectName(QStringLiteral("Page%1").arg(page.TemplateId()));
    Build();
    // The page's size in dialog units: a quarter of the average character
    // width across, an eighth of the line height down.
    QFontMetrics metrics(font());
    setMinimumSize(page.Width() * metrics.averageCharWidth() / 4, page.Height() * metrics.height() / 8);
}

void PageView::Build() {
    std::map<int, QGridLayout*> grids;
    auto* top = new QGridLayout(this);
    grids[0] = top;
    std::map<QGridLayout*, int> lastRow;
    for (Control& c : m_page.Controls()) {
        auto parentGrid = grids.find(c.place.parent);
        QGridLayout* grid = parentGrid == grids.end() ? top : parentGrid->second;
        QWidget* owner = grid == top ? this : grid->parentWidget();
        QWidget* widget = Create(c, owner);
        if (c.kind == ControlKind::Group) grids[c.id] = new QGridLayout(widget);
        grid->addWidget(widget, c.place.row, c.place.column, c.place.rows, c.place.span);
        lastRow[grid] = std::max(lastRow[grid], c.place.row + c.place.rows - 1);
    }
    // Extra height goes below the controls, as on a dialog template.
    top->setRowStretch(lastRow[top] + 1, 1);
}

QWidget* PageView::Create(Control& c, QWidget* parent) {
    const int id = c.id;
    QWidget* widget = nullptr;
    switch (c.kind) {
    case ControlKind::Label:
        widget = new QLabel(Q(c.caption), parent);
        static_cast<QLabel*>(widget)->setWordWrap(c.place.span > 2);
        break;
    case ControlKind::Group:
        widget = new QGroupBox(Q(c.caption), parent);
        // A frame is never narrower than its title.
        widget->setMinimumWidth(widget->fontMetrics().horizontalAdvance(Q(c.caption)) + 16);
        break;
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(parent);
        if (c.digitsOnly)
            edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        connect(edit, &QLineEdit::textEdited, edit, [this, id](const QString& text) {
            if (Control* ctl = m_page.Find(id)) ctl->text = S(text);
        });
        widget = edit;
        break;
    }
    case ControlKind::CheckBox: {
        auto* check = new QCheckBox(Q(c.caption), parent);
        connect(check, &QCheckBox::clicked, check, [this, id](bool on) {
            if (m_syncing) return;
            if (Control* ctl = m_page.Find(id)) ctl->checked = on;
            Command(id, Notify::Clicked);
        });
        widget = check;
        break;
    }
    case ControlKind::DropList:
    case ControlKind::EditCombo: {
        const bool editable = c.kind == ControlKind::EditCombo;
        auto* combo = new NotifyingCombo([this, id] { Command(id, Notify::DropDown); }, parent);
        combo->setEditable(editable);
        if (editable) {
            combo->setInsertPolicy(QComboBox::NoInsert);
            connect(combo, &QComboBox::editTextChanged, combo, [this, id, combo](const QString& text) {
                if (m_syncing) return;
                if (Control* ctl = m_page.Find(id)) {
                    ctl->text = S(text);
                    ctl->selection = combo->findText(text, Qt::MatchExactly);
                }
            });
        }
        connect(combo, &QComboBox::activated, combo, [this, id](int index) { Picked(id, index); });
        widget = combo;
        break;
    }
    case ControlKind::ListBox: {
        auto* list = new ReselectingList([this, id](int row) { Picked(id, row); }, parent);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setFont(QFont(QStringLiteral("Monospace")));
        connect(list, &QListWidget::currentRowChanged, list, [this, id](int row) {
            if (m_syncing) return;
            Control* ctl = m_page.Find(id);
            if (ctl == nullptr) return;
            ctl->selection = row;
            ctl->text = row >= 0 && static_cast<size_t>(row) < ctl->items.size() ? ctl->items[static_cast<size_t>(row)] : "";
            Command(id, Notify::SelChange);
        });
        widget = list;
        break;
    }
    case ControlKind::Button: {
        auto* button = new QPushButton(Q(c.caption), parent);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, button, [this, id] { Command(id, Notify::Clicked); });
        widget = button;
        break;
    }
    }
    widget->setObjectName(ObjectName(id));
    widget->installEventFilter(this);
    m_widgets[id] = widget;
    return widget;
}

void PageView::Picked(int id, int index) {
    if (m_syncing) return;
    Control* ctl = m_page.Find(id);
    if (ctl == nullptr || index < 0 || static_cast<size_t>(index) >= ctl->items.size()) return;
    ctl->selection = index;
    ctl->text = ctl->items[static_cast<size_t>(index)];
    Command(id, Notify::SelChange);
}

void PageView::Command(int id, Notify code) {
    if (m_syncing) return;
    m_sheet.Guarded([&] { m_page.OnCommand(id, code); });
    Sync();
}

QWidget* PageView::Widget(int id) const {
    auto it = m_widgets.find(id);
    return it == m_widgets.end() ? nullptr : it->second;
}

bool PageView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || m_syncing) return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return QWidget::eventFilter(watched, event);
    int id = 0;
    for (const auto& [controlId, widget] : m_widgets)
        if (widget == watched) id = controlId;
    if (id == 0) return QWidget::eventFilter(watched, event);
    bool taken = false;
    m_sheet.Guarded([&] { taken = m_page.OnEnter(id); });
    if (!taken) return QWidget::eventFilter(watched, event);
    Sync();
    return true;
}

void PageView::Sync() {
    m_syncing = true;
    for (const Control& c : m_page.Controls()) {
        QWidget* widget = Widget(c.id);
        if (widget == nullptr) continue;
        const QSignalBlocker block(widget);
        widget->setEnabled(c.enabled);
        if (!c.visible) widget->hide();
        switch (c.kind) {
        case ControlKind::Edit: {
            auto* edit = static_cast<QLineEdit*>(widget);
            if (edit->text() != Q(c.text)) edit->setText(Q(c.text));
            break;
        }
        case ControlKind::CheckBox:
            static_cast<QCheckBox*>(widget)->setChecked(c.checked);
            break;
        case ControlKind::DropList:
        case ControlKind::EditCombo: {
            auto* combo = static_cast<QComboBox*>(widget);
            if (!SameItems(combo, c)) {
                combo->clear();
                combo->addItems(Items(c));
            }
            combo->setCurrentIndex(c.selection);
            if (c.kind == ControlKind::EditCombo && combo->currentText() != Q(c.text)) combo->setEditText(Q(c.text));
            break;
        }
        case ControlKind::ListBox: {
            auto* list = static_cast<QListWidget*>(widget);
            if (!SameItems(list, c)) {
                list->clear();
                list->addItems(Items(c));
            }
            list->setCurrentRow(c.selection);
            if (c.selection < 0) list->clearSelection();
            break;
        }
        default:
            break;
        }
    }
    m_syncing = false;
}

}  // namespace dialogs_qt

// The configuration dialog end to end: the real module loaded with dlopen
// shows the sheet through libhalvorn-dialogs.so on the offscreen platform,
// and the tests drive its widgets (type, click, switch pages, OK, Cancel)
// from timer callbacks inside the modal loop, then read the settings value.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "config/config_data.h"
#include "halvorn/driver.h"
#include "runtime/refcount.h"
#include "tests/support/temp_log.h"

namespace {

struct Module {
    Module() {
        handle = dlopen(HALVORN_BIN_DIR "/libhalvorn.so", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        setSettings = reinterpret_cast<PFN_drvSetSettingsHandle>(dlsym(handle, "drvSetSettingsHandle"));
        dialog = reinterpret_cast<PFN_drvDriverDialog>(dlsym(handle, "drvDriverDialog"));
    }
    ~Module() {
        if (handle) dlclose(handle);
    }
    void* handle = nullptr;
    PFN_drvSetSettingsHandle setSettings = nullptr;
    PFN_drvDriverDialog dialog = nullptr;
};

// Runs action on the active modal widget named name once it is shown (the
// timer looks again every 10 ms, for at most 30 s).
void WhenModal(const char* name, std::function<void(QWidget*)> action, int triesLeft = 3000) {
    QTimer::singleShot(triesLeft == 3000 ? 0 : 10, [name, action, triesLeft] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal->objectName() == QLatin1String(name)) {
            action(modal);
        } else if (triesLeft > 0) {
            WhenModal(name, action, triesLeft - 1);
        } else {
            ADD_FAILURE() << "no modal " << name;
            if (modal) modal->close();
        }
    });
}

template <class W>
W* Child(QWidget* sheet, int id) {
    W* w = sheet->findChild<W*>(QStringLiteral("c%1").arg(id));
    EXPECT_NE(w, nullptr) << id;
    return w;
}

// A control of one page, where several pages use the identifier.
template <class W>
W* OnPage(QWidget* sheet, int templateId, int id) {
    QWidget* page = sheet->findChild<QWidget*>(QStringLiteral("Page%1").arg(templateId));
    W* w = page ? page->findChild<W*>(QStringLiteral("c%1").arg(id)) : nullptr;
    EXPECT_NE(w, nullptr) << templateId << "/" << id;
    return w;
}

void TypeText(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

void TypeInto(QWidget* sheet, int id, const QString& text) {
    QLineEdit* edit = Child<QLineEdit>(sheet, id);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

void ClickOn(QWidget* sheet, int id) {
    QAbstractButton* b = Child<QAbstractButton>(sheet, id);
    // A check box takes clicks on its box and text only: near its left end.
    const QPoint at = qobject_cast<QCheckBox*>(b) ? QPoint(6, b->height() / 2) : b->rect().center();
    QTest::mouseClick(b, Qt::LeftButton, {}, at);
}

QTabBar* Tabs(QWidget* sheet) { return sheet->findChild<QTabBar*>(QStringLiteral("PageTabs")); }

class SheetViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("HALVORN_DIALOGS_LIBRARY");
        ASSERT_NE(module.dialog, nullptr) << dlerror();
        settings = HValueRef::Create();
        module.setSettings(settings.Get());  // the driver's defaults
    }
    void MakeApplication() { app = std::make_unique<QApplication>(argc, argv); }

    // Every parameter of the settings value as text, for comparisons.
    std::string Snapshot() {
        CConfigData config(log.Globals());
        config.Load(settings.Get());
        std::string text;
        config.ForEach([&](const std::string& name, HVALUE) { text += name + "=" + config.GetString(name.c_str(), "?") + ";"; });
        return text;
    }
    // The settings value as the driver would load it.
    std::unique_ptr<CConfigData> Stored() {
        auto config = std::make_unique<CConfigData>(log.Globals());
        config->Load(settings.Get());
        return config;
    }

    testing_support::TempLog log;
    Module module;
    HValueRef settings;
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
};

TEST_F(SheetViewTest, OkSavesTheEditsOfSeveralPagesIntoTheSettingsValue) {
    MakeApplication();
    WhenModal("PropertySheet", [](QWidget* sheet) {
        EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Halvorn v2.0.2 (Lumox v2.0.37)"));
        QTabBar* tabs = Tabs(sheet);
        ASSERT_EQ(tabs->count(), 6);
        QStringList titles;
        for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
        EXPECT_EQ(titles.join(QLatin1Char(',')), QStringLiteral("FINS,Setup,Serial,Ethernet,Modem,RAS"));

        TypeInto(sheet, 1014, QStringLiteral("1"));
        TypeInto(sheet, 1015, QStringLiteral("2"));
        TypeInto(sheet, 1016, QStringLiteral("0"));
        ClickOn(sheet, 1005);
        QListWidget* list = Child<QListWidget>(sheet, 1003);
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->item(0)->text(), QStringLiteral(" 000        001.002.00"));

        tabs->setCurrentIndex(1);  // Setup
        EXPECT_FALSE(Child<QLineEdit>(sheet, 51023)->isEnabled());
        ClickOn(sheet, 51021);     // "Log to File:" enables the file name at once
        EXPECT_TRUE(Child<QLineEdit>(sheet, 51023)->isEnabled());
        TypeInto(sheet, 53008, QStringLiteral("2500"));

        tabs->setCurrentIndex(3);  // Ethernet
        TypeInto(sheet, 53009, QStringLiteral("192.168.1.50"));
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("OkButton")), Qt::LeftButton);
    });
    EXPECT_EQ(module.dialog(nullptr), 1);
    auto stored = Stored();
    EXPECT_EQ(stored->GetString("Fins.AddressList.0"), "001.002.00");
    EXPECT_EQ(stored->GetNumber("Fins.AddressListSize", 0), 1u);
    EXPECT_EQ(stored->GetBool("IO.Log.Enable"), 1);
    EXPECT_EQ(stored->GetNumber("IO.TimeoutMs", 0), 2500u);
    EXPECT_EQ(stored->GetString("IO.Ethernet.MainIP"), "192.168.1.50");
}

TEST_F(SheetViewTest, CancelAfterEditsOnSeveralPagesLeavesTheSettingsUnchanged) {
    MakeApplication();
    const std::string before = Snapshot();
    WhenModal("PropertySheet", [](QWidget* sheet) {
        TypeInto(sheet, 1015, QStringLiteral("9"));
        ClickOn(sheet, 1005);
        QTabBar* tabs = Tabs(sheet);
        tabs->setCurrentIndex(1);
        TypeInto(sheet, 53008, QStringLiteral("777"));
        tabs->setCurrentIndex(2);  // leaving Setup saved it into the driver's store
        tabs->setCurrentIndex(5);
        TypeInto(sheet, 53022, QStringLiteral("ATDT123"));
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("CancelButton")), Qt::LeftButton);
    });
    EXPECT_EQ(module.dialog(nullptr), -1);
    EXPECT_EQ(Snapshot(), before);
    // A second dialog shows the saved values again.
    WhenModal("PropertySheet", [](QWidget* sheet) {
        EXPECT_EQ(Child<QListWidget>(sheet, 1003)->count(), 0);
        Tabs(sheet)->setCurrentIndex(1);
        EXPECT_EQ(Child<QLineEdit>(sheet, 53008)->text(), QStringLiteral("1000"));
        sheet->close();
    });
    EXPECT_EQ(module.dialog(nullptr), -1);
}

TEST_F(SheetViewTest, ARefusedFieldKeepsItsPageAndTheFocus) {
    MakeApplication();
    WhenModal("PropertySheet", [](QWidget* sheet) {
        QTabBar* tabs = Tabs(sheet);
        tabs->setCurrentIndex(1);
        TypeInto(sheet, 53008, QStringLiteral("12x"));
        QString shown;
        int tabWhileShown = -1;
        WhenModal("PageMessage", [&shown, &tabWhileShown, tabs](QWidget* box) {
            shown = static_cast<QMessageBox*>(box)->text();
            tabWhileShown = tabs->currentIndex();
            static_cast<QMessageBox*>(box)->accept();
        });
        tabs->setCurrentIndex(2);
        EXPECT_EQ(shown, QStringLiteral("Enter an unsigned integer."));
        EXPECT_EQ(tabWhileShown, 1) << "the tab bar showed the next page behind the refusal";
        EXPECT_EQ(tabs->currentIndex(), 1);
        EXPECT_EQ(sheet->focusWidget(), Child<QLineEdit>(sheet, 53008));
        // OK is refused the same way.
        WhenModal("PageMessage", [](QWidget* box) { static_cast<QMessageBox*>(box)->accept(); });
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("OkButton")), Qt::LeftButton);
        EXPECT_TRUE(sheet->isVisible());
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("CancelButton")), Qt::LeftButton);
    });
    EXPECT_EQ(module.dialog(nullptr), -1);
}

TEST_F(SheetViewTest, AStoredFinsTcpTransportIsShownOfferedAndKept) {
    MakeApplication();
    {
        CConfigData config(log.Globals());
        config.Load(settings.Get());
        config.SetString("IO.Ethernet.Transport", "FINS/TCP");
        config.Save(settings.Get());
        module.setSettings(settings.Get());
    }
    WhenModal("PropertySheet", [](QWidget* sheet) {
        Tabs(sheet)->setCurrentIndex(3);  // Ethernet
        QComboBox* transport = Child<QComboBox>(sheet, 53025);
        ASSERT_EQ(transport->count(), 3);
        EXPECT_EQ(transport->itemText(2), QStringLiteral("FINS/TCP"));
        EXPECT_EQ(transport->currentText(), QStringLiteral("FINS/TCP"));
        TypeInto(sheet, 53009, QStringLiteral("192.168.1.50"));
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("OkButton")), Qt::LeftButton);
    });
    EXPECT_EQ(module.dialog(nullptr), 1);
    EXPECT_EQ(Stored()->GetString("IO.Ethernet.Transport"), "FINS/TCP");
    EXPECT_EQ(Stored()->GetString("IO.Ethernet.MainIP"), "192.168.1.50");
}

TEST_F(SheetViewTest, ClickingTheHighlightedEntryLoadsItsAddress) {
    MakeApplication();
    {
        CConfigData config(log.Globals());
        config.Load(settings.Get());
        config.SetNumber("Fins.AddressListSize", 1);
        config.SetString("Fins.AddressList.0", "001.044.02");
        config.Save(settings.Get());
        module.setSettings(settings.Get());
    }
    WhenModal("PropertySheet", [](QWidget* sheet) {
        QListWidget* list = Child<QListWidget>(sheet, 1003);
        ASSERT_EQ(list->count(), 1);
        ASSERT_EQ(list->currentRow(), 0);  // the only entry is highlighted already
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
        EXPECT_EQ(Child<QLineEdit>(sheet, 1014)->text(), QStringLiteral("1"));
        EXPECT_EQ(Child<QLineEdit>(sheet, 1015)->text(), QStringLiteral("44"));
        EXPECT_EQ(Child<QLineEdit>(sheet, 1016)->text(), QStringLiteral("2"));
        // Update now writes the entry back as it was, not 000.000.00.
        ClickOn(sheet, 1006);
        EXPECT_EQ(list->item(0)->text(), QStringLiteral(" 000        001.044.02"));
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("OkButton")), Qt::LeftButton);
    });
    EXPECT_EQ(module.dialog(nullptr), 1);
    EXPECT_EQ(Stored()->GetString("Fins.AddressList.0"), "001.044.02");
}

TEST_F(SheetViewTest, EnterInAPlcAddressFieldAddsTheAddressAndKeepsTheSheetOpen) {
    MakeApplication();
    WhenModal("PropertySheet", [](QWidget* sheet) {
        TypeInto(sheet, 1014, QStringLiteral("1"));
        TypeInto(sheet, 1015, QStringLiteral("2"));
        TypeInto(sheet, 1016, QStringLiteral("3"));
        QTest::keyClick(Child<QLineEdit>(sheet, 1016), Qt::Key_Return);
        EXPECT_TRUE(sheet->isVisible());
        QListWidget* list = Child<QListWidget>(sheet, 1003);
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->item(0)->text(), QStringLiteral(" 000        001.002.03"));
        // Elsewhere Enter is the sheet's OK, as before.
        QTest::keyClick(Child<QLineEdit>(sheet, 1009), Qt::Key_Return);
    });
    EXPECT_EQ(module.dialog(nullptr), 1);
    EXPECT_EQ(Stored()->GetString("Fins.AddressList.0"), "001.002.03");
}

TEST_F(SheetViewTest, AnEthernetPortOutOfRangeIsRefusedOnThePage) {
    MakeApplication();
    const std::string before = Snapshot();
    WhenModal("PropertySheet", [](QWidget* sheet) {
        QTabBar* tabs = Tabs(sheet);
        tabs->setCurrentIndex(3);  // Ethernet
        QLineEdit* port = OnPage<QLineEdit>(sheet, 50108, 53010);
        TypeText(port, QStringLiteral("70000"));
        QString shown;
        WhenModal("PageMessage", [&shown](QWidget* box) {
            shown = static_cast<QMessageBox*>(box)->text();
            static_cast<QMessageBox*>(box)->accept();
        });
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("OkButton")), Qt::LeftButton);
        EXPECT_EQ(shown, QStringLiteral("Enter an integer between 0 and 65535."));
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->focusWidget(), port);
        TypeText(port, QStringLiteral("9600"));
        TypeInto(sheet, 53009, QStringLiteral("999.1.1.1"));
        WhenModal("PageMessage", [&shown](QWidget* box) {
            shown = static_cast<QMessageBox*>(box)->text();
            static_cast<QMessageBox*>(box)->accept();
        });
        tabs->setCurrentIndex(4);
        EXPECT_EQ(shown, QStringLiteral("Enter an IP address (four numbers between 0 and 255) or a host name."));
        EXPECT_EQ(tabs->currentIndex(), 3);
        EXPECT_EQ(sheet->focusWidget(), Child<QLineEdit>(sheet, 53009));
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("CancelButton")), Qt::LeftButton);
    });
    EXPECT_EQ(module.dialog(nullptr), -1);
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(SheetViewTest, AnsweringNoToStartOfflineClearsTheBox) {
    MakeApplication();
    WhenModal("PropertySheet", [](QWidget* sheet) {
        Tabs(sheet)->setCurrentIndex(1);
        QString question;
        WhenModal("PageMessage", [&question](QWidget* box) {
            question = static_cast<QMessageBox*>(box)->text();
            QTest::mouseClick(static_cast<QMessageBox*>(box)->button(QMessageBox::No), Qt::LeftButton);
        });
        ClickOn(sheet, 53062);
        EXPECT_TRUE(question.startsWith(QStringLiteral("You configured the driver to start OFFLINE."))) << question.toStdString();
        EXPECT_FALSE(Child<QCheckBox>(sheet, 53062)->isChecked());
        QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("OkButton")), Qt::LeftButton);
    });
    EXPECT_EQ(module.dialog(nullptr), 1);
    EXPECT_EQ(Stored()->GetBool("IO.StartOffline"), 0);
}

// Without a host application the library makes one for the call and ends it.
void PressOkOnShow(QDialog* sheet) {
    Tabs(sheet)->setCurrentIndex(4);  // Modem: greyed for Ethernet
    EXPECT_FALSE(Child<QPushButton>(sheet, 53070)->isEnabled());
    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("OkButton")), Qt::LeftButton);
}

TEST_F(SheetViewTest, WithoutAHostApplicationOneIsMadeForTheCall) {
    void* library = dlopen(HALVORN_BIN_DIR "/libhalvorn-dialogs.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto setHook = reinterpret_cast<void (*)(void (*)(QDialog*))>(dlsym(library, "HalvornDialogsSetShownHook"));
    ASSERT_NE(setHook, nullptr);
    setHook(&PressOkOnShow);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    for (int call = 0; call < 2; ++call) {  // a new application each time
        EXPECT_EQ(module.dialog(nullptr), 1);
        EXPECT_EQ(QCoreApplication::instance(), nullptr);
    }
    setHook(nullptr);
}

TEST_F(SheetViewTest, AnUnreachableXDisplayIsReportedInsteadOfEndingTheProcess) {
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
    setenv("DISPLAY", "127.0.0.1:97", 1);  // nothing listens there
    const std::string before = Snapshot();
    EXPECT_EQ(module.dialog(nullptr), -1);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST_F(SheetViewTest, AMissingLibraryIsReportedAndChangesNothing) {
    setenv("HALVORN_DIALOGS_LIBRARY", "/nonexistent/libhalvorn-dialogs.so", 1);
    const std::string before = Snapshot();
    EXPECT_EQ(module.dialog(nullptr), -1);
    EXPECT_EQ(Snapshot(), before);
}

}  // namespace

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
        WhenModal("PageMessage", [&shown](QWidget* box) {
            shown = static_cast<QMessageBox*>(box)->text();
            static_cast<QMessageBox*>(box)->accept();
        });
        tabs->setCurrentIndex(2);
        EXPECT_EQ(shown, QStringLiteral("Enter an unsigned integer."));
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

// The exported entry points of libhalvorn-dialogs.so:
//  - HalvornShowPropertySheet: the sheet, modally on the calling thread, in
//    the host's QApplication when it has one, else in one made for the call;
//  - HalvornRenderPropertySheet: every page drawn offscreen into PNG files
//    (the pictures of the documentation);
//  - HalvornDialogsSetShownHook: tests get the sheet once it is shown.
// Qt ends the process when it cannot reach its display, so the display is
// checked here first and its absence reported instead.
#include <dlfcn.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dialogs/qt/sheet_view.h"
#include "dialogs/sheet_abi.h"
#include "platform/compiler.h"

#define DIALOGS_API extern "C" HALVORN_EXPORT

namespace {

using ShownHook = void (*)(QDialog* sheet);
ShownHook g_shownHook = nullptr;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void SetReason(dialogs::SheetCall* call, const std::string& reason) {
    std::snprintf(call->reason, sizeof(call->reason), "%s", reason.c_str());
}

// True when a platform plugin whose file starts with libq<name> is installed.
bool PlatformPluginInstalled(const QString& name) {
    QStringList folders{QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms")};
    for (const QString& path : qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << path + QStringLiteral("/platforms");
    const QString custom = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
    if (!custom.isEmpty()) folders << custom;
    for (const QString& folder : folders)
        if (!QDir(folder).entryList({QStringLiteral("libq") + name + QStringLiteral("*.so")}, QDir::Files).isEmpty())
            return true;
    return false;
}

// Connects to the X display as the xcb platform would, through libxcb
// loaded at run time.
bool XDisplayReachable() {
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr) return false;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool reachable = false;
    if (connect && hasError && disconnect) {
        void* connection = connect(nullptr, nullptr);
        reachable = connection != nullptr && hasError(connection) == 0;
        if (connection) disconnect(connection);
    }
    return reachable;
}

// Why a QApplication of our own could not start, or "".
std::string DisplayProblem() {
    QString platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 0, 0);
    if (platform.isEmpty()) {
        if (!Env("DISPLAY").empty())
            platform = QStringLiteral("xcb");
        else if (!Env("WAYLAND_DISPLAY").empty())
            platform = QStringLiteral("wayland");
        else
            return "no display (neither DISPLAY nor WAYLAND_DISPLAY nor QT_QPA_PLATFORM is set)";
    }
    if (!PlatformPluginInstalled(platform))
        return "the Qt platform plugin '" + platform.toStdString() + "' is not installed";
    if (platform == QLatin1String("xcb") && !XDisplayReachable())
        return "cannot connect to the X display '" + Env("DISPLAY") + "'";
    return std::string();
}

// The host's application when it may show widgets on this thread; else the
// reason, or nothing when a new one must be made.
bool UsableHostApplication(std::string* reason) {
    QCoreApplication* existing = QCoreApplication::instance();
    if (existing == nullptr) return false;
    if (qobject_cast<QApplication*>(existing) == nullptr)
        *reason = "the host runs a Qt application without widgets";
    else if (existing->thread() != QThread::currentThread())
        *reason = "the host's Qt application runs on another thread";
    return true;
}

// The application for one call: the host's, or one made and ended here.
class CallApplication {
public:
    bool Start(dialogs::SheetCall* call) {
        std::string reason;
        if (UsableHostApplication(&reason)) {
            if (!reason.empty()) SetReason(call, reason);
            return reason.empty();
        }
        reason = DisplayProblem();
        if (!reason.empty()) {
            SetReason(call, reason);
            return false;
        }
        static int argc = 1;
        static char name[] = "halvorn";
        static char* argv[] = {name, nullptr};
        m_own = std::make_unique<QApplication>(argc, argv);
        return true;
    }

private:
    std::unique_ptr<QApplication> m_own;
};

bool CheckCall(dialogs::SheetCall* call) {
    if (call == nullptr) return false;
    if (call->abiVersion != dialogs::kSheetAbiVersion || call->controlSize != sizeof(dialogs::Control) ||
        call->sheetSize != sizeof(dialogs::CPropertySheet) || call->sheet == nullptr) {
        SetReason(call, "the dialog library belongs to another build of the driver");
        return false;
    }
    return true;
}

// A native window of the host as the sheet's owner, where the platform has them.
void SetOwner(QDialog& dialog, void* parentWindow) {
    if (parentWindow == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) return;
    QWindow* owner = QWindow::fromWinId(static_cast<WId>(reinterpret_cast<uintptr_t>(parentWindow)));
    if (owner == nullptr) return;
    dialog.winId();
    if (QWindow* own = dialog.windowHandle()) own->setTransientParent(owner);
}

}  // namespace

DIALOGS_API int32_t HalvornShowPropertySheet(dialogs::SheetCall* call) {
    if (!CheckCall(call)) return dialogs::kSheetUnavailable;
    try {
        CallApplication application;
        if (!application.Start(call)) return dialogs::kSheetUnavailable;
        int result = QDialog::Rejected;
        bool failed = false;
        {
            dialogs_qt::SheetDialog dialog(*call->sheet);
            SetOwner(dialog, call->parentWindow);
            if (g_shownHook != nullptr) {
                ShownHook hook = g_shownHook;
                QTimer::singleShot(0, &dialog, [hook, &dialog] { hook(&dialog); });
            }
            result = dialog.exec();
            failed = dialog.Failed();
        }
        if (failed) {
            SetReason(call, "the page logic failed");
            return dialogs::kSheetUnavailable;
        }
        return result == QDialog::Accepted ? dialogs::kSheetOk : dialogs::kSheetCancelled;
    } catch (const std::exception& e) {
        SetReason(call, e.what());
        return dialogs::kSheetUnavailable;
    }
}

// Draws page after page into folder/<prefix><title>.png; the number of files written.
DIALOGS_API int32_t HalvornRenderPropertySheet(dialogs::SheetCall* call, const char* folder, const char* prefix) {
    if (!CheckCall(call) || folder == nullptr) return -1;
    CallApplication application;
    if (!application.Start(call)) return -1;
    dialogs_qt::SheetDialog dialog(*call->sheet);
    dialog.setAttribute(Qt::WA_DontShowOnScreen);
    dialog.show();
    dialog.adjustSize();
    int32_t written = 0;
    for (size_t i = 0; i < call->sheet->PageCount(); ++i) {
        dialog.SelectPage(static_cast<int>(i));
        QCoreApplication::processEvents();
        const QString name = QString::fromUtf8(prefix ? prefix : "") +
                             QString::fromStdString(call->sheet->Page(i)->Title()).toLower() + QStringLiteral(".png");
        if (dialog.grab().save(QDir(QString::fromUtf8(folder)).filePath(name))) ++written;
    }
    dialog.reject();
    return written;
}

DIALOGS_API void HalvornDialogsSetShownHook(void (*hook)(QDialog* sheet)) { g_shownHook = hook; }

// The native configuration dialog end to end under Wine: the real halvorn.dll
// shows the sheet through halvorn-dialogs.dll on a virtual display, and the
// tests drive it from inside its modal loop with the messages a user's
// actions send (page changes, text into fields, clicks, Enter, OK, Cancel),
// answer its message boxes, then read the settings value.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config_data.h"
#include "config/settings_schema.h"
#include "diagnostics/value_text.h"
#include "fins/fins_settings.h"
#include "halvorn/driver.h"
#include "runtime/refcount.h"
#include "tests/support/temp_log.h"

namespace {

std::wstring BinPath(const wchar_t* file) {
    std::wstring path = HALVORN_BIN_DIR L"/";
    path += file;
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

template <class F>
F Proc(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct Module {
    Module() {
        // The module loads this same file for its dialog.
        dialogs = LoadLibraryW(BinPath(L"halvorn-dialogs.dll").c_str());
        handle = LoadLibraryW(BinPath(L"halvorn.dll").c_str());
        if (handle == nullptr || dialogs == nullptr) return;
        setSettings = Proc<PFN_drvSetSettingsHandle>(handle, "drvSetSettingsHandle");
        dialog = Proc<PFN_drvDriverDialog>(handle, "drvDriverDialog");
        setShownHook = Proc<void (*)(void (*)(HWND))>(dialogs, "HalvornDialogsSetShownHook");
    }
    ~Module() {
        if (handle) FreeLibrary(handle);
        if (dialogs) FreeLibrary(dialogs);
    }
    HMODULE handle = nullptr;
    HMODULE dialogs = nullptr;
    PFN_drvSetSettingsHandle setSettings = nullptr;
    PFN_drvDriverDialog dialog = nullptr;
    void (*setShownHook)(void (*)(HWND)) = nullptr;
};

// What runs once the next sheet is shown; a sheet without one is cancelled.
std::function<void(HWND)> g_script;

void OnShown(HWND sheet) {
    std::function<void(HWND)> script = std::move(g_script);
    g_script = nullptr;
    if (script) script(sheet);
    else PropSheet_PressButton(sheet, PSBTN_CANCEL);
}

// Handles what is queued, as the sheet's own loop does.
void Pump(HWND sheet) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!PropSheet_IsDialogMessage(sheet, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

HWND Page(HWND sheet) { return PropSheet_GetCurrentPageHwnd(sheet); }
int PageIndex(HWND sheet) { return static_cast<int>(PropSheet_HwndToIndex(sheet, Page(sheet))); }

HWND Control(HWND sheet, int id) {
    HWND control = GetDlgItem(Page(sheet), id);
    EXPECT_NE(control, nullptr) << "page " << PageIndex(sheet) << " control " << id;
    return control;
}

std::string Text(HWND window) {
    wchar_t buffer[512] = {};
    GetWindowTextW(window, buffer, 512);
    char narrow[1024] = {};
    WideCharToMultiByte(CP_UTF8, 0, buffer, -1, narrow, sizeof(narrow), nullptr, nullptr);
    return narrow;
}

void TypeInto(HWND sheet, int id, const wchar_t* text) { SetWindowTextW(Control(sheet, id), text); }
void Click(HWND sheet, int id) { SendMessageW(Control(sheet, id), BM_CLICK, 0, 0); }
bool Checked(HWND sheet, int id) { return SendMessageW(Control(sheet, id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
void PressEnter(HWND sheet, int id) {
    HWND control = Control(sheet, id);
    ::SetFocus(control);
    PostMessageW(control, WM_KEYDOWN, VK_RETURN, 1);
    Pump(sheet);
}

std::vector<std::string> ListItems(HWND list) {
    std::vector<std::string> items;
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t item[128] = {};
        SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
        char narrow[256] = {};
        WideCharToMultiByte(CP_UTF8, 0, item, -1, narrow, sizeof(narrow), nullptr, nullptr);
        items.push_back(narrow);
    }
    return items;
}

// Answers the message boxes the sheet shows while armed, recording their
// texts: each box is answered once its dialog is set up (WM_INITDIALOG).
class MessageBoxes {
public:
    explicit MessageBoxes(int answer) : m_answer(answer) {
        s_current = this;
        m_hook = SetWindowsHookExW(WH_CALLWNDPROCRET, Hook, nullptr, GetCurrentThreadId());
    }
    ~MessageBoxes() {
        UnhookWindowsHookEx(m_hook);
        s_current = nullptr;
    }
    std::vector<std::string> texts;
    // The page shown behind each box.
    std::vector<int> pagesBehind;
    HWND sheet = nullptr;

private:
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
        const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        if (code == HC_ACTION && s_current != nullptr && call->message == WM_INITDIALOG) {
            wchar_t className[16] = {};
            GetClassNameW(call->hwnd, className, 16);
            if (lstrcmpW(className, L"#32770") == 0 && GetDlgItem(call->hwnd, 0xFFFF) != nullptr) {
                s_current->texts.push_back(Text(GetDlgItem(call->hwnd, 0xFFFF)));
                if (s_current->sheet) s_current->pagesBehind.push_back(PageIndex(s_current->sheet));
                PostMessageW(call->hwnd, WM_COMMAND, static_cast<WPARAM>(s_current->m_answer), 0);
            }
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static MessageBoxes* s_current;
    HHOOK m_hook = nullptr;
    int m_answer;
};
MessageBoxes* MessageBoxes::s_current = nullptr;

class SheetWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseFinsSettings();
        ASSERT_NE(module.dialog, nullptr) << "halvorn.dll or halvorn-dialogs.dll did not load: " << GetLastError();
        ASSERT_NE(module.setShownHook, nullptr);
        module.setShownHook(OnShown);
        settings = HValueRef::Create();
        module.setSettings(settings.Get());  // the driver's defaults
    }
    void TearDown() override {
        if (module.setShownHook) module.setShownHook(nullptr);
        g_script = nullptr;
    }

    // Every parameter of the settings value by name, as text.
    std::map<std::string, std::string> Snapshot() {
        CConfigData config(log.Globals());
        config.Load(settings.Get());
        std::map<std::string, std::string> values;
        config.ForEach([&](const std::string& name, HVALUE value) { values[name] = ConfigValueText(value); });
        return values;
    }
    int Show(std::function<void(HWND)> script) {
        g_script = std::move(script);
        return module.dialog(nullptr);
    }

    testing_support::TempLog log;
    Module module;
    HValueRef settings;
};

TEST_F(SheetWinTest, OkAfterChangingTheTimeoutChangesThatKeyAlone) {
    const auto before = Snapshot();
    const int result = Show([](HWND sheet) {
        EXPECT_EQ(Text(sheet), "Halvorn v2.0.2 (Lumox v2.0.37)");
        HWND tabs = PropSheet_GetTabControl(sheet);
        std::vector<std::string> titles;
        for (int i = 0; i < TabCtrl_GetItemCount(tabs); ++i) {
            wchar_t title[64] = {};
            TCITEMW item{};
            item.mask = TCIF_TEXT;
            item.pszText = title;
            item.cchTextMax = 64;
            TabCtrl_GetItem(tabs, i, &item);
            char narrow[64] = {};
            WideCharToMultiByte(CP_UTF8, 0, title, -1, narrow, sizeof(narrow), nullptr, nullptr);
            titles.push_back(narrow);
        }
        EXPECT_EQ(titles, (std::vector<std::string>{"FINS", "Setup", "Serial", "Ethernet", "Modem", "RAS"}));

        ASSERT_TRUE(PropSheet_SetCurSel(sheet, nullptr, 1));
        EXPECT_EQ(Text(Control(sheet, 53008)), "1000");
        TypeInto(sheet, 53008, L"2500");
        // Every other page shown and left as it was.
        for (int page : {2, 3, 4, 5, 0, 1}) ASSERT_TRUE(PropSheet_SetCurSel(sheet, nullptr, page)) << page;
        EXPECT_EQ(Text(Control(sheet, 53008)), "2500");
        PropSheet_PressButton(sheet, PSBTN_OK);
    });
    EXPECT_EQ(result, 1);
    const auto after = Snapshot();
    for (const auto& [key, value] : after) {
        auto was = before.find(key);
        if (key == "IO.TimeoutMs") {
            EXPECT_EQ(value, "2500");
        } else if (was != before.end()) {
            EXPECT_EQ(value, was->second) << key;
        } else {
            // A key the settings did not hold yet: the pages write what they
            // showed for it, the value a missing key shows.
            const SettingValue& shown = PageDefault(SettingOf(key));
            EXPECT_EQ(value, shown.text ? "'" + std::string(shown.text) + "'" : std::to_string(shown.number)) << key;
        }
    }
    for (const auto& [key, value] : before) EXPECT_EQ(after.count(key), 1u) << key;
}

TEST_F(SheetWinTest, CancelAfterEditsOnSeveralPagesChangesNothing) {
    const auto before = Snapshot();
    const int result = Show([](HWND sheet) {
        TypeInto(sheet, 1015, L"9");
        Click(sheet, 1005);  // Add
        EXPECT_EQ(ListItems(Control(sheet, 1003)).size(), 1u);
        PropSheet_SetCurSel(sheet, nullptr, 1);
        TypeInto(sheet, 53008, L"777");
        Click(sheet, 51021);  // "Log to File:" saves the page at once
        PropSheet_SetCurSel(sheet, nullptr, 5);
        TypeInto(sheet, 53022, L"ATDT123");
        PropSheet_PressButton(sheet, PSBTN_CANCEL);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Snapshot(), before);
    // A second sheet shows the saved values again.
    Show([](HWND sheet) {
        EXPECT_TRUE(ListItems(Control(sheet, 1003)).empty());
        PropSheet_SetCurSel(sheet, nullptr, 1);
        EXPECT_EQ(Text(Control(sheet, 53008)), "1000");
        EXPECT_FALSE(Checked(sheet, 51021));
        PropSheet_PressButton(sheet, PSBTN_CANCEL);
    });
}

TEST_F(SheetWinTest, ARefusedFieldKeepsItsPageAndTheFocus) {
    struct Case {
        int page;
        int id;
        const wchar_t* text;
        const char* message;
    };
    const Case cases[] = {
        {1, 53008, L"12x", "Enter an unsigned integer."},
        {3, 53009, L"300.1.2.3", "Enter an IP address (four numbers between 0 and 255) or a host name."},
        {3, 53010, L"70000", "Enter an integer between 0 and 65535."},
        {0, 1015, L"127", "Enter an integer between 0 and 126."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const int result = Show([&](HWND sheet) {
            ASSERT_TRUE(PropSheet_SetCurSel(sheet, nullptr, c.page));
            TypeInto(sheet, c.id, c.text);
            HWND field = Control(sheet, c.id);
            {
                MessageBoxes boxes(IDOK);
                boxes.sheet = sheet;
                EXPECT_FALSE(PropSheet_SetCurSel(sheet, nullptr, c.page == 2 ? 4 : 2));
                EXPECT_EQ(boxes.texts, std::vector<std::string>{c.message});
                EXPECT_EQ(boxes.pagesBehind, std::vector<int>{c.page});
                EXPECT_EQ(PageIndex(sheet), c.page);
                EXPECT_EQ(GetFocus(), field);
                // OK is refused the same way (the press is posted).
                PropSheet_PressButton(sheet, PSBTN_OK);
                Pump(sheet);
                EXPECT_EQ(boxes.texts.size(), 2u);
                EXPECT_TRUE(IsWindowVisible(sheet));
            }
            PropSheet_PressButton(sheet, PSBTN_CANCEL);
        });
        EXPECT_EQ(result, -1);
    }
}

TEST_F(SheetWinTest, StartOfflineAnsweredNoClearsTheBoxInTheUsersLanguage) {
    const bool portuguese = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_PORTUGUESE;
    // The run in Brazilian Portuguese says so, so it cannot pass in English.
    if (const char* expected = std::getenv("HALVORN_TEST_UI_LANGUAGE")) {
        EXPECT_EQ(portuguese, std::string(expected) == "pt");
    }
    const int result = Show([&](HWND sheet) {
        PropSheet_SetCurSel(sheet, nullptr, 1);
        MessageBoxes boxes(IDNO);
        Click(sheet, 53062);
        ASSERT_EQ(boxes.texts.size(), 1u);
        const char* start = portuguese ? "Você configurou o driver para iniciar OFFLINE." : "You configured the driver to start OFFLINE.";
        EXPECT_EQ(boxes.texts[0].rfind(start, 0), 0u) << boxes.texts[0];
        EXPECT_FALSE(Checked(sheet, 53062));
        PropSheet_PressButton(sheet, PSBTN_OK);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Snapshot()["IO.StartOffline"], "0");
}

TEST_F(SheetWinTest, EnterAddsThePlcAddressAndAClickOnTheHighlightedEntryLoadsIt) {
    const int result = Show([](HWND sheet) {
        TypeInto(sheet, 1014, L"1");
        TypeInto(sheet, 1015, L"2");
        TypeInto(sheet, 1016, L"0");
        PressEnter(sheet, 1016);
        TypeInto(sheet, 1015, L"4");
        PressEnter(sheet, 1015);
        ASSERT_TRUE(IsWindowVisible(sheet)) << "Enter in an address field closed the sheet";
        HWND list = Control(sheet, 1003);
        EXPECT_EQ(ListItems(list), (std::vector<std::string>{" 000        001.002.00", " 001        001.004.00"}));

        // The highlighted entry (the last one added) clicked again loads its address.
        TypeInto(sheet, 1015, L"9");
        RECT item{};
        SendMessageW(list, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&item));
        const LPARAM at = MAKELPARAM(item.left + 4, (item.top + item.bottom) / 2);
        SendMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(list, WM_LBUTTONUP, 0, at);
        EXPECT_EQ(Text(Control(sheet, 1015)), "4");
        PropSheet_PressButton(sheet, PSBTN_OK);
    });
    EXPECT_EQ(result, 1);
    auto stored = Snapshot();
    EXPECT_EQ(stored["Fins.AddressListSize"], "2");
    EXPECT_EQ(stored["Fins.AddressList.0"], "'001.002.00'");
    EXPECT_EQ(stored["Fins.AddressList.1"], "'001.004.00'");
}

TEST_F(SheetWinTest, TheEthernetPageOffersFinsTcpAndKeepsIt) {
    const int result = Show([](HWND sheet) {
        PropSheet_SetCurSel(sheet, nullptr, 3);
        HWND transport = Control(sheet, 53025);
        ASSERT_EQ(SendMessageW(transport, CB_GETCOUNT, 0, 0), 3);
        SendMessageW(transport, CB_SETCURSEL, 2, 0);
        SendMessageW(Page(sheet), WM_COMMAND, MAKEWPARAM(53025, CBN_SELCHANGE), reinterpret_cast<LPARAM>(transport));
        EXPECT_EQ(Text(transport), "FINS/TCP");
        PropSheet_PressButton(sheet, PSBTN_OK);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Snapshot()["IO.Ethernet.Transport"], "'FINS/TCP'");
}

}  // namespace

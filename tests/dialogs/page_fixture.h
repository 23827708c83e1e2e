// A view stand-in for page logic tests: it records messages and focus,
// answers questions from a script and edits modem entries as told; and a
// device catalog with fixed ports, addresses and modems.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config_data.h"
#include "dialogs/device_catalog.h"
#include "dialogs/property_page.h"
#include "tests/support/temp_log.h"

namespace dialogs_test {

class FakeUi : public dialogs::IPageUi {
public:
    dialogs::MessageAnswer ShowMessage(const std::string& text, dialogs::MessageStyle style) override {
        messages.push_back(text);
        if (style != dialogs::MessageStyle::YesNoQuestion) return dialogs::MessageAnswer::Ok;
        return answerYes ? dialogs::MessageAnswer::Yes : dialogs::MessageAnswer::No;
    }
    void SetFocus(int id) override { focus = id; }
    void BeginWaitCursor() override { ++waits; }
    void EndWaitCursor() override {}
    bool EditModemSettings(const std::string& name, dialogs::ModemSettingsEntry& entry) override {
        editedModem = name;
        shownEntry = entry;
        if (!confirmModemSettings) return false;
        entry = modemEdit;
        return true;
    }

    std::vector<std::string> messages;
    int focus = 0;
    int waits = 0;
    bool answerYes = false;
    bool confirmModemSettings = true;
    dialogs::ModemSettingsEntry modemEdit;
    dialogs::ModemSettingsEntry shownEntry;
    std::string editedModem;
};

class FakeDevices : public dialogs::IDeviceCatalog {
public:
    std::vector<std::string> SerialPortNames() override { return {"COM1", "COM2", "COM3", "COM4", "COM7"}; }
    std::vector<std::string> LocalAddresses(bool ipv6) override { return ipv6 ? v6 : v4; }
    std::vector<dialogs::ModemDevice> Modems() override {
        ++modemListings;
        return modems;
    }
    bool ReadModemSettings(uint32_t id, dialogs::ModemSettingsEntry* entry) override {
        auto it = entries.find(id);
        if (it == entries.end()) return false;
        *entry = it->second;
        return true;
    }
    bool WriteModemSettings(uint32_t id, const dialogs::ModemSettingsEntry& entry, std::string* error) override {
        if (!writable) {
            *error = "read-only";
            return false;
        }
        entries[id] = entry;
        return true;
    }

    std::vector<std::string> v4{"192.168.0.10", "10.0.0.5"};
    std::vector<std::string> v6{"fe80::1"};
    std::vector<dialogs::ModemDevice> modems{{11, "Modem A"}, {22, "Modem B"}};
    std::map<uint32_t, dialogs::ModemSettingsEntry> entries{{11, {"/dev/ttyUSB0", 9600, "ATZ"}},
                                                            {22, {"/dev/ttyUSB1", 19200, "AT&F"}}};
    bool writable = true;
    int modemListings = 0;
};

// A store and a view for one page under test.
class PageTest : public ::testing::Test {
protected:
    // Shows the page as the sheet does the first time.
    void Show(dialogs::CPropertyPage& page) {
        page.AttachUi(&ui);
        page.OnSetActive();
    }
    static dialogs::Control& C(dialogs::CPropertyPage& page, int id) {
        dialogs::Control* c = page.Find(id);
        if (c == nullptr) ADD_FAILURE() << "no control " << id;
        static dialogs::Control none;
        return c ? *c : none;
    }
    // What the user does: type, tick (then the click), pick an item.
    static void Type(dialogs::CPropertyPage& page, int id, const std::string& text) { C(page, id).text = text; }
    static void Click(dialogs::CPropertyPage& page, int id) {
        C(page, id).checked = !C(page, id).checked;
        page.OnCommand(id, dialogs::Notify::Clicked);
    }
    static void Pick(dialogs::CPropertyPage& page, int id, int index) {
        dialogs::Control& c = C(page, id);
        c.selection = index;
        c.text = index >= 0 ? c.items.at(static_cast<size_t>(index)) : "";
        page.OnCommand(id, dialogs::Notify::SelChange);
    }

    testing_support::TempLog log;
    CConfigData config{log.Globals()};
    FakeUi ui;
    FakeDevices devices;
};

}  // namespace dialogs_test

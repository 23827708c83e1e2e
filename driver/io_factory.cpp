#include "driver/io_factory.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "config/settings.h"
#include "diagnostics/logger.h"
#include "dialogs/general_pages.h"
#include "dialogs/sheet_loader.h"
#include "diagnostics/value_text.h"
#include "driver/io_host.h"
#include "driver/tag_table.h"
#include "runtime/guard.h"
#include "runtime/version.h"

namespace {

bool IsEmpty(const wchar_t* text) { return text == nullptr || text[0] == L'\0'; }

unsigned Low16(uint32_t p) { return p & 0xFFFFu; }

// The definition form of a tag text, as the validation lines show it.
void DefinitionText(char (&buffer)[1024], const wchar_t* tagName, const wchar_t* stringParam,
                    const TagDefinition& definition) {
    TextSink sink(buffer, sizeof(buffer) - 1);
    AppendTagText(sink, tagName ? tagName : L"", stringParam ? stringParam : L"", definition);
    sink.Finish();
}

}  // namespace

CIOFactory::CIOFactory(CIOGlobals* globals) : TIOApi<CIOGlobals>(globals), m_config(globals) {}

CIOFactory::~CIOFactory() {
    if (m_host) {
        // A host application that releases a started instance would otherwise
        // leave the layer thread running on a destroyed host.
        m_host->GoOffline();
        m_host->DetachFactory();
        m_host.Reset();
    }
}

// --- IIODriverInstance ----------------------------------------------------------------

const char* CIOFactory::GetDriverName() { return halvorn::kDriverName; }

int32_t CIOFactory::GetCaps() { return halvorn::kDriverCaps; }

HRESULT CIOFactory::SetSettingsHandle(HVALUE settings) {
    return GuardResult([&]() -> HRESULT {
        m_settings = HValueRef(settings);
        if (settings == nullptr) {
            m_config.Clear();
            return S_OK;
        }
        m_config.Clear();
        m_config.Load(settings);
        if (m_config.Count() == 0) {
            // A new settings value (or none of ours): the framework's initial values
            // and the driver's defaults, written back at once.
            m_config.SetInitialConfiguration();
            SetDefaults(m_config);
            m_config.Save(settings);
            return S_OK;
        }
        if (m_config.Contains("IO.msTimeout")) {
            m_config.MigrateOlderKeys();
            m_config.Save(settings);
        }
        return S_OK;
    });
}

HRESULT CIOFactory::DriverDialog(void* parentWindow) {
    return GuardResult([&]() -> HRESULT {
        // Unsaved edits are discarded: the dialog starts from the settings value.
        auto reload = [this] {
            m_config.Clear();
            if (m_settings) m_config.Load(m_settings.Get());
        };
        reload();

        HRESULT hr = E_FAIL;
        std::string reason;
        try {
            std::vector<std::unique_ptr<dialogs::CPropertyPage>> driverPages;
            // A bound against a driver that never ends its list.
            for (uint32_t index = 0; index < 64; ++index) {
                std::unique_ptr<dialogs::CPropertyPage> page = GetPropertyPage(m_config, index);
                if (!page) break;
                driverPages.push_back(std::move(page));
            }
            dialogs::IDeviceCatalog& devices = dialogs::SystemDeviceCatalog();
            dialogs::CSetupPage setup(m_config);
            dialogs::CSerialPage serial(m_config, devices);
            dialogs::CEthernetPage ethernet(m_config, devices);
            dialogs::CModemPage modem(m_config, devices, Globals());
            dialogs::CRASPage ras(m_config);
            std::vector<dialogs::CPropertyPage*> pages;
            for (auto& page : driverPages) pages.push_back(page.get());
            for (dialogs::CPropertyPage* page : {static_cast<dialogs::CPropertyPage*>(&setup), static_cast<dialogs::CPropertyPage*>(&serial),
                                                static_cast<dialogs::CPropertyPage*>(&ethernet), static_cast<dialogs::CPropertyPage*>(&modem),
                                                static_cast<dialogs::CPropertyPage*>(&ras)})
                pages.push_back(page);

            dialogs::CPropertySheet sheet(std::string(halvorn::kDriverShortName) + " (Lumox v" + halvorn::kFrameworkVersion + ")",
                                          pages);
            const dialogs::SheetOutcome outcome = dialogs::ShowPropertySheet(sheet, parentWindow, &reason);
            if (outcome == dialogs::SheetOutcome::Ok) hr = S_OK;
            else if (outcome == dialogs::SheetOutcome::Cancelled) reason.clear();
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (!reason.empty())
            Log(LOG_DRIVER, "drvDriverDialog() - ERROR: the configuration dialog is not available: %s", reason.c_str());

        if (FAILED(hr)) {
            reload();
        } else if (m_settings) {
            m_config.Save(m_settings.Get());
        }
        return hr;
    });
}

HRESULT CIOFactory::StartComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
    const HRESULT result = GuardResult([&]() -> HRESULT {
        StopComm(p1, p2, p3, p4);
        CIOHost* host = CreateHost(p1, p2, p3, p4);
        if (host == nullptr) return E_OUTOFMEMORY;
        m_host = RefPtr<CIOHost>::Adopt(host);

        Log(LOG_DRIVER, "drvStartComm(%u,%u,%u,%u)", Low16(p1), Low16(p2), Low16(p3), Low16(p4));

        HRESULT hr = m_host->GoOnline(false);
        if (FAILED(hr)) {
            StopComm(p1, p2, p3, p4);
            return hr;
        }
        // Going online dumps the configuration; starting offline on purpose does it here.
        if (hr == S_FALSE && SetupSettings::Read(m_host->Config()).startOffline) m_host->Config().Dump();
        return S_OK;
    });
    // A start cut short by an exception leaves the driver stopped too.
    if (FAILED(result)) StopComm(p1, p2, p3, p4);
    return result;
}

HRESULT CIOFactory::StopComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
    return GuardResult([&]() -> HRESULT {
        if (!m_host) return S_FALSE;
        Log(LOG_DRIVER, "drvStopComm(%u,%u,%u,%u)", Low16(p1), Low16(p2), Low16(p3), Low16(p4));
        RefPtr<CIOHost> host = std::move(m_host);
        host->GoOffline();
        host.Reset();
        return S_OK;
    });
}

HRESULT CIOFactory::IO(IORequest* request, HVALUE value) {
    return GuardResult([&]() -> HRESULT {
        if (request == nullptr || value == nullptr) return E_POINTER;
        RefPtr<CIOHost> host = m_host;
        if (!host) return IO_E_NOT_STARTED;
        return host->IO(request, value);
    });
}

HRESULT CIOFactory::GetStatus(const char* name, HVALUE value) {
    return GuardResult([&]() -> HRESULT {
        if (name == nullptr || value == nullptr) return E_POINTER;
        RefPtr<CIOHost> host = m_host;
        if (!host) return IO_E_NOT_STARTED;
        return host->GetStatus(name, value);
    });
}

HRESULT CIOFactory::SetStatus(const char* name, HVALUE value) {
    return GuardResult([&]() -> HRESULT {
        if (name == nullptr || value == nullptr) return E_POINTER;
        RefPtr<CIOHost> host = m_host;
        if (!host) return IO_E_NOT_STARTED;
        return host->SetStatus(name, value);
    });
}

// --- Validation and import ----------------------------------------------------------------

HRESULT CIOFactory::Validate(const wchar_t* tagName, const wchar_t* stringParam, TagDefinition* definition) {
    return GuardResult([&]() -> HRESULT {
        if (definition == nullptr) return E_POINTER;
        // The trace shows the definition as it came in; its text is made only
        // when the log writes.
        const TagDefinition given = *definition;

        HRESULT hr;
        if (IsEmpty(stringParam)) {
            if (definition->n1 == -1)
                hr = SpecialTagNumericCheck(*definition);
            else if (IsEmpty(tagName))
                hr = ValidateNumericTag(definition);
            else
                hr = ValidateStringTag(tagName, stringParam, definition);
        } else {
            hr = SpecialTagLookupByName(stringParam, definition);
            if (FAILED(hr)) hr = ValidateStringTag(tagName, stringParam, definition);
        }

        if (!LogWrites(Globals() ? Globals()->Logger() : nullptr)) return hr;
        char before[1024];
        DefinitionText(before, tagName, stringParam, given);
        if (FAILED(hr)) {
            Log(LOG_TAG, "Tag(%s).Validate = ERROR (%08X)", before, static_cast<uint32_t>(hr));
            return hr;
        }
        char after[1024];
        DefinitionText(after, tagName, stringParam, *definition);
        const unsigned type = definition->type;
        const unsigned access = definition->access;
        if (std::strcmp(before, after) == 0)
            Log(LOG_TAG, "Tag(%s).Validate = SUCCESS (type=%u;flags=%u)", before, type, access);
        else
            Log(LOG_TAG, "Tag(%s).Validate = Tag(%s) (type=%u;flags=%u)", before, after, type, access);
        return hr;
    });
}

HRESULT CIOFactory::ImportTags(IIOImportCallback* callback) {
    return GuardResult([&]() -> HRESULT {
        if (callback == nullptr) return E_POINTER;
        ImportSpecialTags(callback);
        ImportDriverTags(callback);
        return S_OK;
    });
}

// --- Defaults of the framework ------------------------------------------------------------

void CIOFactory::OnUnload() {}
void CIOFactory::SetDefaults(CConfigData&) {}
std::unique_ptr<dialogs::CPropertyPage> CIOFactory::GetPropertyPage(CConfigData&, uint32_t) { return nullptr; }
HRESULT CIOFactory::ValidateStringTag(const wchar_t*, const wchar_t*, TagDefinition*) { return E_NOTIMPL; }
HRESULT CIOFactory::ValidateNumericTag(TagDefinition*) { return S_OK; }
HRESULT CIOFactory::ImportDriverTags(IIOImportCallback*) { return S_OK; }

CIOFactory* CreateDriverInstance(IUnknown* hostObject, DriverFactoryMaker make) {
    CIOGlobals* globals = CIOGlobals::Create(hostObject);
    if (globals == nullptr) return nullptr;
    if (!globals->IsValid()) {
        globals->Release();
        return nullptr;
    }
    CIOFactory* instance = make ? make(globals) : nullptr;
    globals->Release();
    return instance;
}

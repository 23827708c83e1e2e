// CIOFactory: the driver instance. It owns the driver's configuration (loaded
// from and saved to the host's settings value) and, between StartComm and
// StopComm, one protocol host. The three interface views (IIODriverInstance,
// IIOParseTag, IIOImportTags) share one interlocked reference count. Every
// interface method is guarded (runtime/guard.h): an exception inside becomes
// its result and never reaches the host.
//
// A driver derives from it and supplies CreateHost; SetDefaults, GetPropertyPage,
// ValidateStringTag, ValidateNumericTag and ImportDriverTags are optional.
// Threads: configuration, start and stop calls come from one host thread and
// never overlap requests; IO may be called by several host threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "config/config_data.h"
#include "dialogs/property_page.h"
#include "halvorn/driver.h"
#include "halvorn/lumox.h"
#include "runtime/globals.h"
#include "runtime/refcount.h"

class CIOHost;

class CIOFactory : public CInterfaceImpl<IIODriverInstance, IIOParseTag, IIOImportTags>,
                   public TIOApi<CIOGlobals> {
public:
    // Count 1 for the creator; keeps one reference to the globals.
    explicit CIOFactory(CIOGlobals* globals);
    CIOFactory(const CIOFactory&) = delete;
    CIOFactory& operator=(const CIOFactory&) = delete;

    // IIODriverInstance
    const char* HALVORN_COMCALL GetDriverName() override;
    HRESULT HALVORN_COMCALL SetSettingsHandle(HVALUE settings) override;
    HRESULT HALVORN_COMCALL DriverDialog(void* parentWindow) override;
    int32_t HALVORN_COMCALL GetCaps() override;
    HRESULT HALVORN_COMCALL StartComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) override;
    HRESULT HALVORN_COMCALL StopComm(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) override;
    HRESULT HALVORN_COMCALL IO(IORequest* request, HVALUE value) override;
    HRESULT HALVORN_COMCALL GetStatus(const char* name, HVALUE value) override;
    HRESULT HALVORN_COMCALL SetStatus(const char* name, HVALUE value) override;

    // IIOParseTag: validation with the three "Tag(%s).Validate" lines.
    HRESULT HALVORN_COMCALL Validate(const wchar_t* tagName, const wchar_t* stringParam,
                     TagDefinition* definition) override;

    // IIOImportTags: the framework's tree, then ImportDriverTags.
    HRESULT HALVORN_COMCALL ImportTags(IIOImportCallback* callback) override;

    // Operations a driver may override, in the framework's order.
    virtual void OnUnload();
    // A new protocol host (count 1 for the caller), or null.
    virtual CIOHost* CreateHost(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) = 0;
    // Writes the driver's defaults into a new configuration.
    virtual void SetDefaults(CConfigData& config);
    // The driver's configuration page number index bound to config, or null
    // after its last page; the dialog asks from 0 upwards.
    virtual std::unique_ptr<dialogs::CPropertyPage> GetPropertyPage(CConfigData& config, uint32_t index);
    virtual HRESULT ValidateStringTag(const wchar_t* tagName, const wchar_t* stringParam,
                                      TagDefinition* definition);
    virtual HRESULT ValidateNumericTag(TagDefinition* definition);
    virtual HRESULT ImportDriverTags(IIOImportCallback* callback);

    // The settings value last given to SetSettingsHandle (borrowed; may be null).
    HVALUE Settings() const { return m_settings.Get(); }
    CConfigData& Config() { return m_config; }
    const CConfigData& Config() const { return m_config; }
    // The protocol host while started, else null (borrowed).
    CIOHost* Host() const { return m_host.Get(); }

protected:
    // Goes offline and releases a protocol host the host application left running.
    ~CIOFactory() override;

private:
    HValueRef m_settings;
    CConfigData m_config;
    RefPtr<CIOHost> m_host;
};

// Creates a driver instance with its globals for a host object (may be null):
// null when the globals have no logger or make returns null. Count 1 for the caller.
using DriverFactoryMaker = CIOFactory* (*)(CIOGlobals* globals);
CIOFactory* CreateDriverInstance(IUnknown* hostObject, DriverFactoryMaker make);

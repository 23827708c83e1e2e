// CFINSFactory: the FINS driver instance. It creates the FINS protocol host
// and writes the FINS defaults into a new configuration; creating one joins
// the FINS settings to the schema. The module's entry points create instances
// through CreateFinsFactory.
#pragma once

#include <cstdint>

#include "config/settings_schema.h"
#include "driver/io_factory.h"

// Default log file of a new configuration (the schema's driver default).
inline constexpr const char* kFinsDefaultLogFilename = kDefaultLogFilename;

class CFINSFactory : public CIOFactory {
public:
    explicit CFINSFactory(CIOGlobals* globals);

    // A new CFINSHost bound to this instance (the start parameters are not
    // used); null when memory is exhausted.
    CIOHost* CreateHost(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) override;
    // The FINS defaults (fins/fins_settings.cpp): IO.Type "Ethernet", serial
    // 9600 7E2, Ethernet port 9600 over UDP, a 1000 ms time-out and the log
    // file name.
    void SetDefaults(CConfigData& config) override;
    // Index 0: the FINS page bound to config; no further pages.
    std::unique_ptr<dialogs::CPropertyPage> GetPropertyPage(CConfigData& config, uint32_t index) override;

protected:
    ~CFINSFactory() override = default;
};

// A new FINS driver instance on the given globals (count 1 for the caller), or null.
CIOFactory* CreateFinsFactory(CIOGlobals* globals);

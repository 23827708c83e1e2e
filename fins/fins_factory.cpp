#include "fins/fins_factory.h"

#include <new>

#include "fins/fins_host.h"
#include "fins/fins_page.h"
#include "fins/fins_settings.h"

CFINSFactory::CFINSFactory(CIOGlobals* globals) : CIOFactory(globals) { UseFinsSettings(); }

CIOHost* CFINSFactory::CreateHost(uint32_t, uint32_t, uint32_t, uint32_t) {
    try {
        return new CFINSHost(this);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CFINSFactory::SetDefaults(CConfigData& config) { config.SetDriverDefaults(); }

std::unique_ptr<dialogs::CPropertyPage> CFINSFactory::GetPropertyPage(CConfigData& config, uint32_t index) {
    if (index != 0) return nullptr;
    return std::make_unique<CFINSPropertyPage>(config);
}

CIOFactory* CreateFinsFactory(CIOGlobals* globals) {
    try {
        return new CFINSFactory(globals);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

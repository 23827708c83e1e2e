#include "fins/fins_factory.h"

#include <new>

#include "fins/fins_host.h"

CFINSFactory::CFINSFactory(CIOGlobals* globals) : CIOFactory(globals) {}

CIOHost* CFINSFactory::CreateHost(uint32_t, uint32_t, uint32_t, uint32_t) {
    try {
        return new CFINSHost(this);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CFINSFactory::SetDefaults(CConfigData& config) {
    config.SetString("IO.Type", "Ethernet");
    config.SetNumber("IO.Serial.Baudrate", 9600);
    config.SetNumber("IO.Serial.DataBits", 7);
    config.SetNumber("IO.Serial.StopBits", 2);  // two stop bits
    config.SetNumber("IO.Serial.Parity", 2);    // even parity
    config.SetNumber("IO.Ethernet.MainPort", 9600);
    config.SetString("IO.Ethernet.Transport", "UDP");
    config.SetNumber("IO.TimeoutMs", 1000);
    config.SetString("IO.Log.Filename", kFinsDefaultLogFilename);
}

CIOFactory* CreateFinsFactory(CIOGlobals* globals) {
    try {
        return new CFINSFactory(globals);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Creation of the physical layer named by IO.Type (whole word or first letter,
// case-insensitive): None, Serial, Modem, Ethernet, RAS. Writes the
// configuration dump first, then creates the layer, starts its thread and
// waits for its initialisation.
//  - "None": no layer, IO_E_INTERFACE_NONE.
//  - unknown text, a layer this build lacks, or a failed start: E_FAIL.
//  - success: S_OK, *out holds one reference for the caller.
#pragma once

#include "config/config_data.h"
#include "config/settings.h"
#include "runtime/globals.h"
#include "runtime/interfaces.h"

HRESULT CreatePhysicalLayer(IIOHost* host, CConfigData& config, CIOGlobals* globals, IIOInterface** out);

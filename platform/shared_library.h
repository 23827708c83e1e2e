// Shared libraries loaded at run time (the stand-in for LoadLibrary and
// GetProcAddress), and the folder of the library that holds an address.
// A loaded library stays loaded for the life of the process: libraries such
// as a toolkit keep threads and handlers that cannot be unloaded safely.
#pragma once

#include <string>

namespace platform {

// Loads (or finds already loaded) the library at path, resolving every
// symbol now; null with the system's reason when it cannot be loaded.
void* LoadSharedLibrary(const std::string& path, std::string* error);
// A symbol of a loaded library, or null.
void* SharedLibrarySymbol(void* library, const char* name);
// The folder of the executable or library that contains address ("" unknown).
std::string FolderOfAddress(const void* address);

}  // namespace platform

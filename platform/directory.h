// Folders: a new private temporary folder, listing a folder's entries and
// removing a folder of plain files.
#pragma once

#include <string>
#include <vector>

namespace platform {

// A new private directory (mode 0700) named PREFIX plus six random characters,
// under $TMPDIR or /tmp.
bool MakeTemporaryDirectory(const std::string& prefix, std::string* path, std::string* error);
// Removes the files directly inside dir, then dir itself (no subdirectories are descended).
bool RemoveFlatDirectory(const std::string& dir, std::string* error);
// Names of the entries of dir (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& dir);

}  // namespace platform

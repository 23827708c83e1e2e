// File paths in the system's own form, for logic code that builds or takes
// them apart.
//  - JoinPath: folder and name with the system's separator between them
//    (the name alone when the folder is empty).
//  - IsBareFileName: the name has no folder part (no separator; on Windows
//    neither '\' nor '/' nor a drive such as "C:").
//  - ParentFolder: the folder part of a path ("." when there is none; the
//    root stays the root).
//  - ModuleFileName: the file name of a loadable module built from base
//    ("libhalvorn.so" on Linux, "halvorn.dll" on Windows).
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string JoinPath(std::string_view folder, std::string_view name);
bool IsBareFileName(std::string_view name);
std::string ParentFolder(std::string_view path);
std::string ModuleFileName(std::string_view base);

}  // namespace platform

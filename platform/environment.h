// The process environment and the user's session.
//  - EnvironmentValue / SetEnvironmentValue / UnsetEnvironmentValue: the
//    variables of this process (UTF-8 names and values).
//  - MissingDisplayReason: empty when a window can be shown, else why not,
//    in a sentence for the user.
//  - UserUiLanguage: the user's UI language as "ll_CC" ("pt_BR", "en_US"),
//    or only "ll"; empty when unknown.
#pragma once

#include <string>

namespace platform {

// False when the variable is not set.
bool EnvironmentValue(const char* name, std::string* value);
// False when the system refuses (a bad name).
bool SetEnvironmentValue(const char* name, const std::string& value);
void UnsetEnvironmentValue(const char* name);

std::string MissingDisplayReason();
std::string UserUiLanguage();

}  // namespace platform

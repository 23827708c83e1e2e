// "Did you mean" for the halvorn command: the known name nearest to a word a
// person typed (settings keys, options, choices).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hostcli {

// The name of names closest to word, ignoring letter case (edit distance with
// swapped neighbours counting one), when it is close enough to be a typing
// slip: at most one edit for short words, about one in four for longer ones.
// "" when none is.
std::string ClosestName(std::string_view word, const std::vector<std::string>& names);

// " (did you mean 'NAME'?)" for ClosestName, or "".
std::string DidYouMean(std::string_view word, const std::vector<std::string>& names);

}  // namespace hostcli

#include "host/suggest.h"

#include <algorithm>
#include <cctype>

namespace hostcli {
namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Optimal string alignment distance of a and b, letter case ignored.
size_t Distance(std::string_view a, std::string_view b) {
    const size_t n = a.size(), m = b.size();
    std::vector<size_t> d((n + 1) * (m + 1));
    auto at = [&](size_t i, size_t j) -> size_t& { return d[i * (m + 1) + j]; };
    for (size_t i = 0; i <= n; ++i) at(i, 0) = i;
    for (size_t j = 0; j <= m; ++j) at(0, j) = j;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
            if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1]))
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
        }
    }
    return at(n, m);
}

}  // namespace

std::string ClosestName(std::string_view word, const std::vector<std::string>& names) {
    if (word.empty()) return "";
    const size_t allowed = std::max<size_t>(1, word.size() / 4);
    std::string best;
    size_t bestDistance = allowed + 1;
    for (const std::string& name : names) {
        const size_t d = Distance(word, name);
        if (d < bestDistance) {
            bestDistance = d;
            best = name;
        }
    }
    return best;
}

std::string DidYouMean(std::string_view word, const std::vector<std::string>& names) {
    std::string best = ClosestName(word, names);
    return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

}  // namespace hostcli

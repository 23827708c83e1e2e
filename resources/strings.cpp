// String table of the module.
#include "resources/strings.h"

#include <algorithm>
#include <iterator>

namespace {

struct Entry {
    uint32_t id;
    const char* text;
};

// Sorted by id.
constexpr Entry kStrings[] = {
    {1, "PhysicalLayerThread"},
};

}  // namespace

const char* ResourceString(uint32_t id) {
    auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                               [](const Entry& e, uint32_t key) { return e.id < key; });
    return (it != std::end(kStrings) && it->id == id) ? it->text : nullptr;
}

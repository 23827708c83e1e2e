/*
 * Picks the framing object for a channel from its type and transport texts; the caller owns the
 * new object, and unrecognised pairs fall through to Host Link.
 */
#include "fins/framing.h"

namespace fins {

namespace {

// ASCII comparison ignoring letter case.
bool SameText(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    // Both texts must end together, so a mere prefix such as "UD" does not match "UDP".
    return i == a.size() && b[i] == '\0';
}

}  // namespace

std::unique_ptr<Framing> ChooseFraming(const std::string& type, const std::string& transport) {
    if (SameText(type, "Ethernet") && SameText(transport, "UDP")) return MakeDatagramFraming();
    if (SameText(type, "Ethernet") && SameText(transport, "FINS/TCP")) return MakeFinsTcpFraming();
    return MakeHostLinkFraming();
}

}  // namespace fins

#include "fins/framing.h"

#include "config/settings.h"
#include "platform/text.h"

namespace fins {

std::unique_ptr<Framing> ChooseFraming(const std::string& type, const std::string& transport) {
    if (ParseInterfaceType(type, InterfaceSpelling::Word) == InterfaceType::Ethernet) {
        if (platform::EqualsNoCase(transport, "UDP")) return MakeDatagramFraming();
        if (platform::EqualsNoCase(transport, "FINS/TCP")) return MakeFinsTcpFraming();
    }
    return MakeHostLinkFraming();
}

}  // namespace fins

/*
 * Identifies a message body by its leading encoding id and names the security modes.
 */
#include "opcua/Services.h"

namespace arvane::opcua {

std::uint32_t peekMessageType(std::span<const std::uint8_t> body, std::size_t* bodyStart) {
    BinaryReader r(body);
    NodeId id;
    r.read(id);
    if (bodyStart) *bodyStart = r.position();
    // Null when the identifier is not numeric; that case and a foreign namespace both give 0,
    // which callers treat as no known type.
    const auto* numeric = std::get_if<std::uint32_t>(&id.identifier);
    return (numeric && id.namespaceIndex == 0) ? *numeric : 0;
}

const char* messageSecurityModeName(MessageSecurityMode mode) {
    switch (mode) {
        case MessageSecurityMode::None: return "None";
        case MessageSecurityMode::Sign: return "Sign";
        case MessageSecurityMode::SignAndEncrypt: return "SignAndEncrypt";
        default: return "Invalid";
    }
}

}  // namespace arvane::opcua

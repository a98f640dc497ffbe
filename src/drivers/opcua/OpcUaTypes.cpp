/*
 * Converts node ids between text and UaNodeId, and gives names to built-in type ids and status
 * codes. Parsing and formatting are counterparts: numeric and string ids are split into namespace
 * and identifier, while GUID and opaque ids keep their whole text. Malformed node ids give an
 * empty optional and unknown type ids an empty name, so neither raises an error.
 */
#include "drivers/opcua/OpcUaTypes.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace arvane::drivers {

namespace {

// Succeeds only if the entire text is a number that fits T. "12x" stops before the end and fails,
// as does 65536 for a 16-bit namespace; from_chars also refuses leading spaces and a plus sign.
template <typename T>
bool parseDecimal(std::string_view text, T& out) {
    if (text.empty()) return false;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end;
}

}  // namespace

std::optional<UaNodeId> parseNodeIdText(std::string_view text) {
    // Kept because the prefix is cut from text below, while GUID and opaque ids must store their
    // namespace as part of the text.
    const auto whole = text;
    std::uint16_t ns = 0;
    if (text.rfind("ns=", 0) == 0) {
        // Only the first semicolon separates the namespace. For "ns=2;s=Line/Speed" it sits at
        // index 4, so "2" is parsed and "s=Line/Speed" remains; later semicolons belong to the
        // identifier.
        const auto semi = text.find(';');
        if (semi == std::string_view::npos || !parseDecimal(text.substr(3, semi - 3), ns)) return std::nullopt;
        text.remove_prefix(semi + 1);
    }
    if (text.size() < 2 || text[1] != '=') return std::nullopt;
    const auto identifier = text.substr(2);
    if (text[0] == 'i') {
        std::uint32_t id = 0;
        if (!parseDecimal(identifier, id)) return std::nullopt;
        return UaNodeId::numericId(ns, id);
    }
    if (text[0] == 's') {
        if (identifier.empty()) return std::nullopt;
        return UaNodeId::stringId(ns, std::string(identifier));
    }
    // GUID and opaque ids: browsing hands them out for nodes that bear them,
    // so they must be usable as addresses; the stack reads the text itself.
    if (text[0] == 'g') {
        if (identifier.size() != 36) return std::nullopt;
        for (std::size_t i = 0; i < identifier.size(); ++i) {
            const char c = identifier[i];
            // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12; every other
            // position must be a hex digit. The cast to unsigned char is needed because isxdigit
            // is undefined for negative values.
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        }
        return UaNodeId::otherId(std::string(whole));
    }
    if (text[0] == 'b') {
        if (identifier.empty()) return std::nullopt;
        for (const char c : identifier)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return std::nullopt;
        return UaNodeId::otherId(std::string(whole));
    }
    return std::nullopt;
}

std::string nodeIdText(const UaNodeId& id) {
    // This text already carries any "ns=" prefix, so it must be returned before one is built. For
    // the other kinds namespace 0 is omitted, so "ns=0;i=85" parses and comes back as "i=85".
    if (id.kind == UaNodeId::Kind::Other) return id.text;
    const std::string prefix = id.namespaceIndex == 0 ? std::string() : fmt::format("ns={};", id.namespaceIndex);
    if (id.kind == UaNodeId::Kind::Numeric) return fmt::format("{}i={}", prefix, id.numeric);
    return fmt::format("{}s={}", prefix, id.text);
}

std::string_view builtinTypeName(std::uint32_t typeId) {
    // Indexed directly by type id, so the order must match the uatype constants: names[12] is
    // "String". Index 0, the empty variant, has an empty name just like ids from 26 up. The
    // returned views point to static storage and stay valid.
    static constexpr std::string_view names[] = {
        "",           "Boolean",       "SByte",        "Byte",          "Int16",          "UInt16",
        "Int32",      "UInt32",        "Int64",        "UInt64",        "Float",          "Double",
        "String",     "DateTime",      "Guid",         "ByteString",    "XmlElement",     "NodeId",
        "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",
        "Variant",    "DiagnosticInfo"};
    return typeId < std::size(names) ? names[typeId] : std::string_view();
}

std::string statusCodeName(UaStatusCode status) {
    struct Named {
        UaStatusCode code;
        const char* name;
    };
    static constexpr Named table[] = {
        {uastatus::Good, "Good"},
        {uastatus::Uncertain, "Uncertain"},
        {uastatus::Bad, "Bad"},
        {uastatus::BadUnexpectedError, "BadUnexpectedError"},
        {uastatus::BadInternalError, "BadInternalError"},
        {uastatus::BadCommunicationError, "BadCommunicationError"},
        {uastatus::BadTimeout, "BadTimeout"},
        {uastatus::BadServiceUnsupported, "BadServiceUnsupported"},
        {uastatus::BadNothingToDo, "BadNothingToDo"},
        {uastatus::BadUserAccessDenied, "BadUserAccessDenied"},
        {uastatus::BadSessionClosed, "BadSessionClosed"},
        {uastatus::BadSubscriptionIdInvalid, "BadSubscriptionIdInvalid"},
        {uastatus::BadNodeIdUnknown, "BadNodeIdUnknown"},
        {uastatus::BadAttributeIdInvalid, "BadAttributeIdInvalid"},
        {uastatus::BadNotWritable, "BadNotWritable"},
        {uastatus::BadOutOfRange, "BadOutOfRange"},
        {uastatus::BadMonitoredItemIdInvalid, "BadMonitoredItemIdInvalid"},
        {uastatus::BadTypeMismatch, "BadTypeMismatch"},
        {uastatus::BadConnectionClosed, "BadConnectionClosed"},
    };
    // The full 32 bits must match. A code with extra low bits, such as 0x80340001, is printed as
    // hex rather than as BadNodeIdUnknown, and 1 gives "0x00000001" although isGood accepts it.
    for (const auto& entry : table)
        if (entry.code == status) return entry.name;
    return fmt::format("0x{:08X}", status);
}

}  // namespace arvane::drivers

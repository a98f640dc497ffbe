#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace arvane::drivers {

// The few OPC UA values the device connection handles, in a form of its own so
// that it depends on no stack's types; the stack adapter maps them.

struct UaNodeId {
    // Other: a GUID or opaque id, kept as the stack's text form.
    enum class Kind : std::uint8_t { Numeric, String, Other };
    std::uint16_t namespaceIndex = 0;
    Kind kind = Kind::Numeric;
    std::uint32_t numeric = 0;
    std::string text;

    static UaNodeId numericId(std::uint16_t ns, std::uint32_t id) { return {ns, Kind::Numeric, id, {}}; }
    static UaNodeId stringId(std::uint16_t ns, std::string id) { return {ns, Kind::String, 0, std::move(id)}; }
    static UaNodeId otherId(std::string text) { return {0, Kind::Other, 0, std::move(text)}; }
    bool operator==(const UaNodeId&) const = default;
};

// "ns=2;s=Line/Speed", "ns=2;i=1001", "i=85" (namespace 0), "s=x", and the GUID
// ("g=...") and opaque ("b=<base64>") forms. Nothing when the text is not in
// that notation.
std::optional<UaNodeId> parseNodeIdText(std::string_view text);
std::string nodeIdText(const UaNodeId& id);

// Built-in type ids of namespace 0.
namespace uatype {
constexpr std::uint32_t Boolean = 1, SByte = 2, Byte = 3, Int16 = 4, UInt16 = 5, Int32 = 6, UInt32 = 7, Int64 = 8,
                        UInt64 = 9, Float = 10, Double = 11, String = 12, DateTime = 13, Guid = 14, ByteString = 15,
                        XmlElement = 16, NodeId = 17, ExpandedNodeId = 18, StatusCode = 19, QualifiedName = 20,
                        LocalizedText = 21, ExtensionObject = 22, DataValue = 23, Variant = 24,
                        DiagnosticInfo = 25;
}
// The name of a built-in type id ("Int32", "LocalizedText"); empty for others.
std::string_view builtinTypeName(std::uint32_t typeId);

// One variant as the connection sees it: the type id (0 = empty), whether it
// is an array, and for the scalar types the connection converts, the value.
// Signed integers and DateTime ticks are carried as int64, unsigned ones as
// uint64, Float and Double as double; any other type carries no payload.
struct UaVariant {
    using Payload = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;
    std::uint32_t typeId = 0;
    bool isArray = false;
    Payload payload;
    std::string typeName;  // the stack's name for a type this table does not know

    bool empty() const { return typeId == 0; }
    static UaVariant of(std::uint32_t typeId, Payload value) { return {typeId, false, std::move(value), {}}; }
};

using UaStatusCode = std::uint32_t;
namespace uastatus {
constexpr UaStatusCode Good = 0, Uncertain = 0x40000000u, Bad = 0x80000000u, BadUnexpectedError = 0x80010000u,
                       BadInternalError = 0x80020000u, BadCommunicationError = 0x80050000u, BadTimeout = 0x800A0000u,
                       BadServiceUnsupported = 0x800B0000u, BadNothingToDo = 0x800F0000u,
                       BadUserAccessDenied = 0x801F0000u, BadSessionClosed = 0x80260000u,
                       BadSubscriptionIdInvalid = 0x80280000u, BadNodeIdUnknown = 0x80340000u,
                       BadAttributeIdInvalid = 0x80350000u, BadNotWritable = 0x803B0000u, BadOutOfRange = 0x803C0000u,
                       BadMonitoredItemIdInvalid = 0x80420000u, BadTypeMismatch = 0x80740000u,
                       BadConnectionClosed = 0x80AE0000u;
}
inline bool isGood(UaStatusCode s) { return (s >> 30) == 0; }
inline bool isBad(UaStatusCode s) { return (s >> 30) >= 2; }
// The symbolic name ("BadNodeIdUnknown"), or "0x80AB0000" for one this table lacks.
std::string statusCodeName(UaStatusCode status);

struct UaDataValue {
    bool hasValue = false;
    UaVariant value;
    UaStatusCode status = uastatus::Good;
};

enum class UaAttribute : std::uint32_t { NodeClass = 2, BrowseName = 3, DisplayName = 4, Value = 13, DataType = 14 };
enum class UaNodeClass : std::uint32_t { Unspecified = 0, Object = 1, Variable = 2, Method = 4, ObjectType = 8,
                                         VariableType = 16, ReferenceType = 32, DataType = 64, View = 128 };

// One forward hierarchical reference of a Browse (and BrowseNext) answer.
struct UaReference {
    UaNodeId target;
    std::uint32_t serverIndex = 0;  // 0: on this server
    std::string browseName;         // the name part
    std::string displayName;        // the text part
    UaNodeClass nodeClass = UaNodeClass::Unspecified;
};

// A single-attribute Read: the service status, then the data value's own.
struct UaReadResult {
    UaStatusCode status = uastatus::BadUnexpectedError;
    UaDataValue value;
    // For DataType reads, the node id read; for NodeClass reads, the class.
    std::optional<UaNodeId> nodeId;
    std::optional<UaNodeClass> nodeClass;
};

enum class UaSecurityMode : std::uint32_t { None = 1, Sign = 2, SignAndEncrypt = 3 };

struct UaEndpoint {
    std::string endpointUrl;
    UaSecurityMode mode = UaSecurityMode::None;
    std::string securityPolicyUri;
    std::vector<std::uint8_t> serverCertificate;  // DER
    std::string applicationUri;                   // of the server description
};

}  // namespace arvane::drivers

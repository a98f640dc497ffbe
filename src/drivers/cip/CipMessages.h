#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::drivers::cip {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- EtherNet/IP encapsulation ------------------------------------------------
inline constexpr std::uint16_t kRegisterSession = 0x65;
inline constexpr std::uint16_t kUnregisterSession = 0x66;
inline constexpr std::uint16_t kSendRRData = 0x6F;
inline constexpr std::uint16_t kSendUnitData = 0x70;
inline constexpr std::size_t kEncapsulationHeaderSize = 24;
// Largest encapsulated payload accepted from a peer.
inline constexpr std::size_t kMaxEncapsulationPayload = 65511;

struct EncapsulationHeader {
    std::uint16_t command = 0;
    std::uint16_t length = 0;
    std::uint32_t session = 0;
    std::uint32_t status = 0;
    std::uint64_t context = 0;
};

Bytes buildEncapsulation(std::uint16_t command, std::uint32_t session, std::uint64_t context, ByteView payload);
std::optional<EncapsulationHeader> parseEncapsulationHeader(ByteView bytes);
Bytes buildRegisterSession(std::uint64_t context);
// An unconnected Message Router request (null address item, unconnected data item).
Bytes buildSendRRData(std::uint32_t session, std::uint64_t context, ByteView request);
// A connected request: connected address item and connected data item with the sequence count.
Bytes buildSendUnitData(std::uint32_t session, std::uint64_t context, std::uint32_t connectionId,
                        std::uint16_t sequence, ByteView request);

// The message carried by a SendRRData or SendUnitData reply payload.
struct CarriedMessage {
    bool ok = false;
    std::string error;
    bool connected = false;
    std::uint32_t connectionId = 0;
    std::uint16_t sequence = 0;
    Bytes message;
};
CarriedMessage parseCarriedMessage(ByteView payload);

// ---- paths ----------------------------------------------------------------------
// A tag name as a CIP request path: ANSI extended symbolic segments for the
// names and member names, element segments for subscripts ("Arr[2,3]" gives two).
// Nothing for an empty piece, a name longer than 255 bytes, a bad subscript or
// a byte outside printable ASCII.
std::optional<Bytes> encodeTagPath(std::string_view name);
// A route such as "1,0" (backplane, slot 0) as port segments; "" gives no route.
// Nothing for anything but comma-separated numbers in pairs.
std::optional<Bytes> encodeRoute(std::string_view route);
// Logical class/instance(/attribute) segments, with 8- or 16-bit forms as needed.
Bytes logicalPath(std::uint16_t classId, std::uint32_t instance, std::optional<std::uint16_t> attribute = std::nullopt);

// ---- Message Router -------------------------------------------------------------
Bytes buildRequest(std::uint8_t service, ByteView path, ByteView data);

struct RouterReply {
    bool ok = false;  // well formed
    std::uint8_t service = 0;
    std::uint8_t generalStatus = 0;
    std::uint16_t extendedStatus = 0;  // first extended word, 0 when none
    Bytes data;
};
RouterReply parseRouterReply(ByteView bytes);

// ---- services ---------------------------------------------------------------------
inline constexpr std::uint8_t kServiceMultiple = 0x0A;
inline constexpr std::uint8_t kServiceGetAttributeList = 0x03;
inline constexpr std::uint8_t kServiceReadTag = 0x4C;
inline constexpr std::uint8_t kServiceWriteTag = 0x4D;
inline constexpr std::uint8_t kServiceReadFragmented = 0x52;
inline constexpr std::uint8_t kServiceWriteFragmented = 0x53;
inline constexpr std::uint8_t kServiceInstanceAttributeList = 0x55;
inline constexpr std::uint8_t kServiceForwardOpen = 0x54;
inline constexpr std::uint8_t kServiceLargeForwardOpen = 0x5B;
inline constexpr std::uint8_t kServiceForwardClose = 0x4E;
inline constexpr std::uint8_t kServiceUnconnectedSend = 0x52;
inline constexpr std::uint8_t kStatusPartial = 0x06;

Bytes buildReadTag(ByteView path, std::uint16_t elements);
Bytes buildReadFragmented(ByteView path, std::uint16_t elements, std::uint32_t offset);
// typeInfo is the type as a read reply gives it: two bytes, or four for a structure.
Bytes buildWriteTag(ByteView path, ByteView typeInfo, std::uint16_t elements, ByteView data);
Bytes buildWriteFragmented(ByteView path, ByteView typeInfo, std::uint16_t elements, std::uint32_t offset,
                           ByteView data);

// Several requests in one Multiple Service Packet to the Message Router.
Bytes buildMultipleService(const std::vector<Bytes>& requests);
// The embedded replies, in request order; nothing when the offsets do not fit.
std::optional<std::vector<Bytes>> parseMultipleServiceReply(ByteView data);
// Bytes a Multiple Service Packet adds around n requests.
std::size_t multipleServiceOverhead(std::size_t requests);

// The symbol object's Get Instance Attribute List from startInstance on, asking
// for name, type, element size and dimensions. scope is a program name path
// ("Program:Main" encoded), or empty for the controller.
Bytes buildSymbolListRequest(ByteView scope, std::uint32_t startInstance);
struct SymbolEntry {
    std::uint32_t instance = 0;
    std::uint16_t type = 0;
    std::uint16_t elementSize = 0;
    std::array<std::uint32_t, 3> dims{};
    std::string name;
};
// Appends the entries of one reply; false when the reply is malformed.
bool parseSymbolList(ByteView data, std::vector<SymbolEntry>& out);

Bytes buildTemplateAttributesRequest(std::uint16_t templateId);
struct TemplateAttributes {
    std::uint16_t handle = 0;
    std::uint16_t memberCount = 0;
    std::uint32_t definitionWords = 0;
    std::uint32_t structureSize = 0;
};
std::optional<TemplateAttributes> parseTemplateAttributes(ByteView data);
Bytes buildTemplateRead(std::uint16_t templateId, std::uint32_t offset, std::uint16_t bytes);
// Bytes of the template definition that the controller serves for its size in words.
std::uint32_t templateDefinitionBytes(std::uint32_t definitionWords);

// ---- connections ------------------------------------------------------------------
struct ForwardOpenRequest {
    bool large = true;
    std::uint32_t toConnectionId = 0;  // chosen by us; the target sends with it
    std::uint16_t serial = 0;
    std::uint16_t vendor = 0x1337;
    std::uint32_t originatorSerial = 0;
    std::uint16_t connectionSize = 4002;
    Bytes route;  // port segments before the Message Router
};
Bytes buildForwardOpen(const ForwardOpenRequest& request);
struct ForwardOpenReply {
    std::uint32_t otConnectionId = 0;  // we send with it
    std::uint32_t toConnectionId = 0;
};
std::optional<ForwardOpenReply> parseForwardOpenReply(ByteView data);
Bytes buildForwardClose(const ForwardOpenRequest& request);
// Wraps a request for a target behind route (Unconnected Send to the connection manager).
Bytes buildUnconnectedSend(ByteView request, ByteView route);

}  // namespace arvane::drivers::cip

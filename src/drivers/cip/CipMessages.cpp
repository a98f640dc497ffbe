#include "drivers/cip/CipMessages.h"

#include <charconv>

namespace arvane::drivers::cip {
namespace {

void put8(Bytes& b, std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); }
void put16(Bytes& b, std::uint32_t v) {
    put8(b, v);
    put8(b, v >> 8);
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v);
    put16(b, v >> 16);
}
void put64(Bytes& b, std::uint64_t v) {
    put32(b, static_cast<std::uint32_t>(v));
    put32(b, static_cast<std::uint32_t>(v >> 32));
}
void putBytes(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

std::uint16_t get16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t get32(ByteView b, std::size_t at) {
    return static_cast<std::uint32_t>(get16(b, at)) | (static_cast<std::uint32_t>(get16(b, at + 2)) << 16);
}

constexpr std::uint16_t kItemNullAddress = 0x0000;
constexpr std::uint16_t kItemConnectedAddress = 0x00A1;
constexpr std::uint16_t kItemConnectedData = 0x00B1;
constexpr std::uint16_t kItemUnconnectedData = 0x00B2;

void putElement(Bytes& path, std::uint32_t index) {
    if (index <= 0xFF) {
        put8(path, 0x28);
        put8(path, index);
    } else if (index <= 0xFFFF) {
        put8(path, 0x29);
        put8(path, 0);
        put16(path, index);
    } else {
        put8(path, 0x2A);
        put8(path, 0);
        put32(path, index);
    }
}

bool parseIndex(std::string_view text, std::uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// One dot-separated piece: a name with optional subscripts "[1,2]".
bool encodePiece(std::string_view piece, Bytes& path) {
    const auto bracket = piece.find('[');
    const std::string_view name = piece.substr(0, bracket);
    if (name.empty() || name.size() > 255) return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E || c == '[' || c == ']')
            return false;
    put8(path, 0x91);
    put8(path, name.size());
    putBytes(path, ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    if (name.size() % 2) put8(path, 0);
    if (bracket == std::string_view::npos) return true;
    if (piece.back() != ']') return false;
    std::string_view inside = piece.substr(bracket + 1, piece.size() - bracket - 2);
    while (true) {
        const auto comma = inside.find(',');
        std::uint32_t index = 0;
        if (!parseIndex(inside.substr(0, comma), index)) return false;
        putElement(path, index);
        if (comma == std::string_view::npos) break;
        inside.remove_prefix(comma + 1);
    }
    return true;
}

}  // namespace

Bytes buildEncapsulation(std::uint16_t command, std::uint32_t session, std::uint64_t context, ByteView payload) {
    Bytes frame;
    frame.reserve(kEncapsulationHeaderSize + payload.size());
    put16(frame, command);
    put16(frame, static_cast<std::uint32_t>(payload.size()));
    put32(frame, session);
    put32(frame, 0);
    put64(frame, context);
    put32(frame, 0);
    putBytes(frame, payload);
    return frame;
}

std::optional<EncapsulationHeader> parseEncapsulationHeader(ByteView bytes) {
    if (bytes.size() < kEncapsulationHeaderSize) return std::nullopt;
    EncapsulationHeader h;
    h.command = get16(bytes, 0);
    h.length = get16(bytes, 2);
    h.session = get32(bytes, 4);
    h.status = get32(bytes, 8);
    h.context = static_cast<std::uint64_t>(get32(bytes, 12)) | (static_cast<std::uint64_t>(get32(bytes, 16)) << 32);
    return h;
}

Bytes buildRegisterSession(std::uint64_t context) {
    const Bytes payload{1, 0, 0, 0};  // protocol version 1, no options
    return buildEncapsulation(kRegisterSession, 0, context, payload);
}

Bytes buildSendRRData(std::uint32_t session, std::uint64_t context, ByteView request) {
    Bytes payload;
    put32(payload, 0);  // interface handle: CIP
    put16(payload, 0);  // time-out: the encapsulated request carries its own
    put16(payload, 2);
    put16(payload, kItemNullAddress);
    put16(payload, 0);
    put16(payload, kItemUnconnectedData);
    put16(payload, static_cast<std::uint32_t>(request.size()));
    putBytes(payload, request);
    return buildEncapsulation(kSendRRData, session, context, payload);
}

Bytes buildSendUnitData(std::uint32_t session, std::uint64_t context, std::uint32_t connectionId,
                        std::uint16_t sequence, ByteView request) {
    Bytes payload;
    put32(payload, 0);
    put16(payload, 0);
    put16(payload, 2);
    put16(payload, kItemConnectedAddress);
    put16(payload, 4);
    put32(payload, connectionId);
    put16(payload, kItemConnectedData);
    put16(payload, static_cast<std::uint32_t>(request.size() + 2));
    put16(payload, sequence);
    putBytes(payload, request);
    return buildEncapsulation(kSendUnitData, session, context, payload);
}

CarriedMessage parseCarriedMessage(ByteView payload) {
    CarriedMessage out;
    if (payload.size() < 8) {
        out.error = "reply shorter than its item list";
        return out;
    }
    const std::size_t count = get16(payload, 6);
    std::size_t at = 8;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 4 > payload.size()) {
            out.error = "truncated item header";
            return out;
        }
        const std::uint16_t type = get16(payload, at);
        const std::size_t length = get16(payload, at + 2);
        at += 4;
        if (at + length > payload.size()) {
            out.error = "item longer than the reply";
            return out;
        }
        const ByteView item = payload.subspan(at, length);
        if (type == kItemConnectedAddress && length == 4) {
            out.connectionId = get32(item, 0);
        } else if (type == kItemConnectedData) {
            if (length < 2) {
                out.error = "connected data item without a sequence count";
                return out;
            }
            out.connected = true;
            out.sequence = get16(item, 0);
            out.message.assign(item.begin() + 2, item.end());
            out.ok = true;
        } else if (type == kItemUnconnectedData) {
            out.message.assign(item.begin(), item.end());
            out.ok = true;
        }
        at += length;
    }
    if (!out.ok) out.error = "reply carries no data item";
    return out;
}

std::optional<Bytes> encodeTagPath(std::string_view name) {
    if (name.empty()) return std::nullopt;
    Bytes path;
    std::size_t start = 0;
    while (true) {
        // A dot inside a subscript never separates members.
        std::size_t dot = start;
        int depth = 0;
        for (; dot < name.size(); ++dot) {
            if (name[dot] == '[') ++depth;
            if (name[dot] == ']') --depth;
            if (name[dot] == '.' && depth == 0) break;
        }
        if (!encodePiece(name.substr(start, dot - start), path)) return std::nullopt;
        if (dot >= name.size()) break;
        start = dot + 1;
    }
    if (path.size() > 510) return std::nullopt;  // the path size is counted in 16-bit words in one byte
    return path;
}

std::optional<Bytes> encodeRoute(std::string_view route) {
    Bytes out;
    if (route.empty()) return out;
    std::vector<std::uint32_t> numbers;
    while (true) {
        const auto comma = route.find(',');
        std::uint32_t n = 0;
        if (!parseIndex(route.substr(0, comma), n) || n > 255) return std::nullopt;
        numbers.push_back(n);
        if (comma == std::string_view::npos) break;
        route.remove_prefix(comma + 1);
    }
    if (numbers.size() % 2 != 0 || numbers.size() > 32) return std::nullopt;
    for (std::size_t i = 0; i < numbers.size(); i += 2) {
        if (numbers[i] < 1 || numbers[i] > 14) return std::nullopt;
        put8(out, numbers[i]);
        put8(out, numbers[i + 1]);
    }
    return out;
}

Bytes logicalPath(std::uint16_t classId, std::uint32_t instance, std::optional<std::uint16_t> attribute) {
    Bytes path;
    if (classId <= 0xFF) {
        put8(path, 0x20);
        put8(path, classId);
    } else {
        put8(path, 0x21);
        put8(path, 0);
        put16(path, classId);
    }
    if (instance <= 0xFF) {
        put8(path, 0x24);
        put8(path, instance);
    } else if (instance <= 0xFFFF) {
        put8(path, 0x25);
        put8(path, 0);
        put16(path, instance);
    } else {
        put8(path, 0x26);
        put8(path, 0);
        put32(path, instance);
    }
    if (attribute) {
        put8(path, 0x30);
        put8(path, *attribute);
    }
    return path;
}

Bytes buildRequest(std::uint8_t service, ByteView path, ByteView data) {
    Bytes out;
    out.reserve(2 + path.size() + 1 + data.size());
    put8(out, service);
    put8(out, static_cast<std::uint32_t>((path.size() + 1) / 2));
    putBytes(out, path);
    if (path.size() % 2) put8(out, 0);
    putBytes(out, data);
    return out;
}

RouterReply parseRouterReply(ByteView bytes) {
    RouterReply r;
    if (bytes.size() < 4 || !(bytes[0] & 0x80)) return r;
    r.service = static_cast<std::uint8_t>(bytes[0] & 0x7F);
    r.generalStatus = bytes[2];
    const std::size_t extWords = bytes[3];
    if (4 + extWords * 2 > bytes.size()) return r;
    if (extWords > 0) r.extendedStatus = get16(bytes, 4);
    r.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(4 + extWords * 2), bytes.end());
    r.ok = true;
    return r;
}

Bytes buildReadTag(ByteView path, std::uint16_t elements) {
    Bytes data;
    put16(data, elements);
    return buildRequest(kServiceReadTag, path, data);
}

Bytes buildReadFragmented(ByteView path, std::uint16_t elements, std::uint32_t offset) {
    Bytes data;
    put16(data, elements);
    put32(data, offset);
    return buildRequest(kServiceReadFragmented, path, data);
}

Bytes buildWriteTag(ByteView path, ByteView typeInfo, std::uint16_t elements, ByteView payload) {
    Bytes data;
    putBytes(data, typeInfo);
    put16(data, elements);
    putBytes(data, payload);
    return buildRequest(kServiceWriteTag, path, data);
}

Bytes buildWriteFragmented(ByteView path, ByteView typeInfo, std::uint16_t elements, std::uint32_t offset,
                           ByteView payload) {
    Bytes data;
    putBytes(data, typeInfo);
    put16(data, elements);
    put32(data, offset);
    putBytes(data, payload);
    return buildRequest(kServiceWriteFragmented, path, data);
}

std::size_t multipleServiceOverhead(std::size_t requests) { return 6 + 2 + 2 * requests; }

Bytes buildMultipleService(const std::vector<Bytes>& requests) {
    const Bytes router = logicalPath(0x02, 1);
    Bytes data;
    put16(data, static_cast<std::uint32_t>(requests.size()));
    std::size_t offset = 2 + 2 * requests.size();
    for (const auto& r : requests) {
        put16(data, static_cast<std::uint32_t>(offset));
        offset += r.size();
    }
    for (const auto& r : requests) putBytes(data, r);
    return buildRequest(kServiceMultiple, router, data);
}

std::optional<std::vector<Bytes>> parseMultipleServiceReply(ByteView data) {
    if (data.size() < 2) return std::nullopt;
    const std::size_t count = get16(data, 0);
    if (2 + 2 * count > data.size()) return std::nullopt;
    std::vector<Bytes> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = get16(data, 2 + 2 * i);
        const std::size_t end = i + 1 < count ? get16(data, 4 + 2 * i) : data.size();
        if (start < 2 + 2 * count || end < start || end > data.size()) return std::nullopt;
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

Bytes buildSymbolListRequest(ByteView scope, std::uint32_t startInstance) {
    Bytes path(scope.begin(), scope.end());
    const Bytes symbols = logicalPath(0x6B, startInstance);
    putBytes(path, symbols);
    Bytes data;
    put16(data, 4);
    put16(data, 1);  // name
    put16(data, 2);  // type
    put16(data, 7);  // element size
    put16(data, 8);  // dimensions
    return buildRequest(kServiceInstanceAttributeList, path, data);
}

bool parseSymbolList(ByteView data, std::vector<SymbolEntry>& out) {
    std::size_t at = 0;
    while (at < data.size()) {
        if (at + 6 > data.size()) return false;
        SymbolEntry e;
        e.instance = get32(data, at);
        const std::size_t nameLength = get16(data, at + 4);
        at += 6;
        if (at + nameLength + 2 + 2 + 12 > data.size()) return false;
        e.name.assign(reinterpret_cast<const char*>(data.data() + at), nameLength);
        at += nameLength;
        e.type = get16(data, at);
        e.elementSize = get16(data, at + 2);
        for (std::size_t d = 0; d < 3; ++d) e.dims[d] = get32(data, at + 4 + 4 * d);
        at += 16;
        out.push_back(std::move(e));
    }
    return true;
}

Bytes buildTemplateAttributesRequest(std::uint16_t templateId) {
    Bytes data;
    put16(data, 4);
    put16(data, 4);  // definition size in words
    put16(data, 5);  // structure size in bytes
    put16(data, 2);  // member count
    put16(data, 1);  // structure handle
    return buildRequest(kServiceGetAttributeList, logicalPath(0x6C, templateId), data);
}

std::optional<TemplateAttributes> parseTemplateAttributes(ByteView data) {
    if (data.size() < 2) return std::nullopt;
    const std::size_t count = get16(data, 0);
    std::size_t at = 2;
    TemplateAttributes t;
    int seen = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 4 > data.size()) return std::nullopt;
        const std::uint16_t id = get16(data, at);
        const std::uint16_t status = get16(data, at + 2);
        at += 4;
        if (status != 0) return std::nullopt;
        const std::size_t width = (id == 4 || id == 5) ? 4 : (id == 1 || id == 2) ? 2 : 0;
        if (width == 0 || at + width > data.size()) return std::nullopt;
        if (id == 1) t.handle = get16(data, at);
        if (id == 2) t.memberCount = get16(data, at);
        if (id == 4) t.definitionWords = get32(data, at);
        if (id == 5) t.structureSize = get32(data, at);
        seen |= 1 << id;
        at += width;
    }
    if (seen != ((1 << 1) | (1 << 2) | (1 << 4) | (1 << 5))) return std::nullopt;
    return t;
}

Bytes buildTemplateRead(std::uint16_t templateId, std::uint32_t offset, std::uint16_t bytes) {
    Bytes data;
    put32(data, offset);
    put16(data, bytes);
    return buildRequest(kServiceReadTag, logicalPath(0x6C, templateId), data);
}

std::uint32_t templateDefinitionBytes(std::uint32_t definitionWords) {
    return definitionWords * 4 > 23 ? definitionWords * 4 - 23 : 0;
}

Bytes buildForwardOpen(const ForwardOpenRequest& request) {
    Bytes data;
    put8(data, 0x0A);  // priority and time tick
    put8(data, 0x0E);  // time-out ticks
    put32(data, 0);    // O->T connection id: the target chooses
    put32(data, request.toConnectionId);
    put16(data, request.serial);
    put16(data, request.vendor);
    put32(data, request.originatorSerial);
    put8(data, 1);  // time-out multiplier
    put8(data, 0);
    put16(data, 0);
    // Point to point, low priority, variable size; the size in the low bits.
    const std::uint32_t params = request.large ? (0x42000000u | request.connectionSize)
                                               : (0x4200u | (request.connectionSize & 0x1FFu));
    for (int direction = 0; direction < 2; ++direction) {
        put32(data, 2000000);  // RPI in microseconds
        if (request.large)
            put32(data, params);
        else
            put16(data, params);
    }
    put8(data, 0xA3);  // transport class 3, application trigger
    Bytes path = request.route;
    const Bytes router = logicalPath(0x02, 1);
    putBytes(path, router);
    put8(data, static_cast<std::uint32_t>(path.size() / 2));
    putBytes(data, path);
    return buildRequest(request.large ? kServiceLargeForwardOpen : kServiceForwardOpen, logicalPath(0x06, 1), data);
}

std::optional<ForwardOpenReply> parseForwardOpenReply(ByteView data) {
    if (data.size() < 8) return std::nullopt;
    return ForwardOpenReply{get32(data, 0), get32(data, 4)};
}

Bytes buildForwardClose(const ForwardOpenRequest& request) {
    Bytes data;
    put8(data, 0x0A);
    put8(data, 0x0E);
    put16(data, request.serial);
    put16(data, request.vendor);
    put32(data, request.originatorSerial);
    Bytes path = request.route;
    const Bytes router = logicalPath(0x02, 1);
    putBytes(path, router);
    put8(data, static_cast<std::uint32_t>(path.size() / 2));
    put8(data, 0);
    putBytes(data, path);
    return buildRequest(kServiceForwardClose, logicalPath(0x06, 1), data);
}

Bytes buildUnconnectedSend(ByteView request, ByteView route) {
    Bytes data;
    put8(data, 0x0A);
    put8(data, 0x0E);
    put16(data, static_cast<std::uint32_t>(request.size()));
    putBytes(data, request);
    if (request.size() % 2) put8(data, 0);
    put8(data, static_cast<std::uint32_t>(route.size() / 2));
    put8(data, 0);
    putBytes(data, route);
    return buildRequest(kServiceUnconnectedSend, logicalPath(0x06, 1), data);
}

}  // namespace arvane::drivers::cip

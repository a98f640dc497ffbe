#include "drivers/dnp3/Dnp3Responses.h"

#include <array>
#include <bit>

#include <spdlog/spdlog.h>

namespace arvane::drivers::Dnp3Protocol {
namespace {

struct SizedObject {
    std::uint8_t group;
    std::uint8_t variation;
    std::size_t size;  // bits per point for static objects, octets after the index for events
};

// Static variations read past rather than decoded (counters and analogs
// without flag, frozen values, double-bit inputs).
constexpr auto kSkippedStatic = std::to_array<SizedObject>({
    {3, 1, 2},   {3, 2, 8},   {20, 5, 32}, {20, 6, 16}, {21, 1, 40}, {21, 2, 24}, {21, 5, 88},
    {21, 6, 72}, {21, 9, 32}, {21, 10, 16}, {30, 3, 32}, {30, 4, 16},
    {31, 1, 40}, {31, 2, 24}, {31, 3, 88}, {31, 4, 72}, {31, 5, 32}, {31, 6, 16}, {31, 7, 40},
    {31, 8, 72},
});

// Event variations read past rather than decoded, including the binary input
// event without time that many outstations send by default.
constexpr auto kSkippedEvents = std::to_array<SizedObject>({
    {2, 1, 1},   {2, 3, 3},   {4, 1, 1},   {4, 2, 7},   {4, 3, 3},   {11, 1, 1},  {11, 2, 7},  {13, 1, 1},
    {13, 2, 7},  {22, 1, 5},  {22, 2, 3},  {22, 5, 11}, {22, 6, 9},  {23, 1, 5},  {23, 2, 3},  {23, 5, 11},
    {23, 6, 9},  {32, 2, 3},  {32, 4, 9},  {42, 1, 5},
    {42, 2, 3},  {42, 3, 11}, {42, 4, 9},  {42, 5, 5},  {42, 6, 9},  {42, 7, 11}, {42, 8, 15}, {43, 1, 5},
    {43, 2, 3},  {43, 3, 11}, {43, 4, 9},  {43, 5, 5},  {43, 6, 9},  {43, 7, 11}, {43, 8, 15},
});

std::optional<std::size_t> lookup(const auto& table, std::uint8_t group, std::uint8_t variation) {
    for (const auto& entry : table) {
        if (entry.group == group && entry.variation == variation) return entry.size;
    }
    return std::nullopt;
}

std::optional<std::size_t> skippedStaticBits(std::uint8_t group, std::uint8_t variation) {
    if (group == 110 && variation > 0) return std::size_t{variation} * 8;  // octet strings: the variation is the length
    return lookup(kSkippedStatic, group, variation);
}

std::optional<std::size_t> skippedEventSize(std::uint8_t group, std::uint8_t variation) {
    if (group == 111 && variation > 0) return std::size_t{variation};
    return lookup(kSkippedEvents, group, variation);
}

std::size_t staticPointSize(Dnp3StaticKind kind) {
    switch (kind) {
        case Dnp3StaticKind::PackedBit: return 0;
        case Dnp3StaticKind::BitWithFlags: return 1;
        case Dnp3StaticKind::Int16WithFlag:
        case Dnp3StaticKind::Counter16WithFlag: return 3;
        case Dnp3StaticKind::Int32WithFlag:
        case Dnp3StaticKind::Counter32WithFlag:
        case Dnp3StaticKind::Float32WithFlag: return 5;
        case Dnp3StaticKind::Float64WithFlag: return 9;
    }
    return 0;
}

std::size_t staticBytes(Dnp3StaticKind kind, std::size_t n) {
    return kind == Dnp3StaticKind::PackedBit ? (n + 7) / 8 : n * staticPointSize(kind);
}

// Octets after the index of the decoded event variations.
std::optional<std::size_t> eventObjectSize(std::uint8_t group, std::uint8_t variation) {
    if (group == 2 && variation == 2) return 7;
    if (group == 32 && variation == 3) return 11;
    if (group == 32 && variation == 1) return 5;
    // Floating-point analogs: single or double precision, with or without time.
    if (group == 32 && variation == 5) return 5;
    if (group == 32 && variation == 6) return 9;
    if (group == 32 && variation == 7) return 11;
    if (group == 32 && variation == 8) return 15;
    return std::nullopt;
}

std::uint32_t readLe(const Dnp3Bytes& bytes, std::size_t offset, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

float readFloat32(const Dnp3Bytes& bytes, std::size_t offset) {
    return std::bit_cast<float>(readLe(bytes, offset, 4));
}

double readFloat64(const Dnp3Bytes& bytes, std::size_t offset) {
    const std::uint64_t bits = readLe(bytes, offset, 4) | (static_cast<std::uint64_t>(readLe(bytes, offset + 4, 4)) << 32);
    return std::bit_cast<double>(bits);
}

std::uint64_t readTime48(const Dnp3Bytes& bytes, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 6; ++i) value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
    return value;
}

std::size_t available(const Dnp3Bytes& fragment, std::size_t offset) {
    return offset < fragment.size() ? fragment.size() - offset : 0;
}

std::size_t rangeCount(const Dnp3ObjectHeader& header) {
    return static_cast<std::size_t>(header.stop) - header.start + 1;
}

bool isRange(std::uint8_t qualifier) {
    return qualifier == kDnp3Range8 || qualifier == kDnp3Range16;
}

bool isIndexPrefixed(std::uint8_t qualifier) {
    return qualifier == kDnp3Count8Index8 || qualifier == kDnp3Count16Index16;
}

// Walks a range header's objects; moves offset past them or sets error.
void readRange(const Dnp3ObjectHeader& header, const Dnp3Bytes& fragment, std::size_t& offset,
               std::vector<Dnp3StaticPoint>& points, std::string& error) {
    const std::size_t n = rangeCount(header);
    if (const auto kind = staticObjectKind(header.group, header.variation)) {
        auto decoded = decodeStaticRangeObjects(header, fragment, offset);
        if (decoded.size() < n) {
            error = "truncated static object data for group " + std::to_string(header.group);
            return;
        }
        points.insert(points.end(), decoded.begin(), decoded.end());
        offset += staticBytes(*kind, n);
        return;
    }
    const auto bits = skippedStaticBits(header.group, header.variation);
    if (!bits) {
        error = "unrecognized static object group " + std::to_string(header.group) + " variation " +
                std::to_string(header.variation);
        return;
    }
    const std::size_t bytes = (n * *bits + 7) / 8;
    spdlog::warn("[Dnp3Protocol] unrecognized static object group {} variation {} — skipping", header.group,
                 header.variation);
    if (available(fragment, offset) < bytes) {
        spdlog::error("[Dnp3Protocol] truncated static object data for group {} variation {} ({} point(s) needs {} "
                      "bytes, {} available)",
                      header.group, header.variation, n, bytes, available(fragment, offset));
        error = "truncated static object data for group " + std::to_string(header.group);
        return;
    }
    offset += bytes;
}

void readEvents(const Dnp3ObjectHeader& header, const Dnp3Bytes& fragment, std::size_t& offset,
                std::vector<Dnp3EventPoint>& events, std::string& error) {
    if (const auto size = eventObjectSize(header.group, header.variation)) {
        auto decoded = decodeEventIndexPrefixedObjects(header, fragment, offset);
        if (decoded.size() < header.count) {
            error = "truncated event object data for group " + std::to_string(header.group);
            return;
        }
        events.insert(events.end(), decoded.begin(), decoded.end());
        offset += header.count * (header.indexSize + *size);
        return;
    }
    const auto size = skippedEventSize(header.group, header.variation);
    if (!size) {
        error = "unrecognized event object group " + std::to_string(header.group) + " variation " +
                std::to_string(header.variation);
        return;
    }
    const std::size_t bytes = header.count * (header.indexSize + *size);
    spdlog::warn("[Dnp3Protocol] unrecognized event object group {} variation {} — skipping", header.group,
                 header.variation);
    if (available(fragment, offset) < bytes) {
        spdlog::error("[Dnp3Protocol] truncated event object data for group {} variation {} ({} object(s) needs {} "
                      "bytes, {} available)",
                      header.group, header.variation, header.count, bytes, available(fragment, offset));
        error = "truncated event object data for group " + std::to_string(header.group);
        return;
    }
    offset += bytes;
}

// The shared walk of both response parsers; events only when general.
template <typename Response>
Response parseResponse(const Dnp3Bytes& fragment, bool general) {
    Response result;
    if (fragment.size() < 4) {
        result.error = "response too short for application control + function + IIN";
        return result;
    }
    if (fragment[1] != kDnp3Response && fragment[1] != kDnp3UnsolicitedResponse) {
        result.error = "not a Response/Unsolicited-Response APDU (function code " + std::to_string(fragment[1]) + ")";
        return result;
    }
    result.iin = decodeIin(fragment[2], fragment[3]);
    std::size_t offset = 4;
    while (offset < fragment.size()) {
        const auto header = parseObjectHeader(fragment, offset);
        if (!header.ok) {
            result.error = "malformed object header at offset " + std::to_string(offset) + ": " + header.error;
            return result;
        }
        offset += header.headerLength;
        if (header.qualifier == kDnp3AllObjects) continue;
        if (isRange(header.qualifier)) {
            readRange(header, fragment, offset, result.points, result.error);
        } else if (general && isIndexPrefixed(header.qualifier)) {
            if constexpr (requires { result.events; }) readEvents(header, fragment, offset, result.events, result.error);
        } else {
            result.error = general
                               ? "object header used a qualifier this driver does not understand in a general object "
                                 "response"
                               : "object header in a static response used an unexpected qualifier for this driver";
        }
        if (!result.error.empty()) return result;
    }
    result.ok = true;
    return result;
}

}  // namespace

Dnp3Iin decodeIin(std::uint8_t iin1, std::uint8_t iin2) {
    const auto bit = [](std::uint8_t octet, int n) { return (octet & (1U << n)) != 0; };
    return Dnp3Iin{bit(iin1, 0), bit(iin1, 1), bit(iin1, 2), bit(iin1, 3), bit(iin1, 4),
                   bit(iin1, 5), bit(iin1, 6), bit(iin1, 7), bit(iin2, 0), bit(iin2, 1),
                   bit(iin2, 2), bit(iin2, 3), bit(iin2, 4), bit(iin2, 5)};
}

bool iinHasCondition(const Dnp3Iin& iin) {
    return iin.deviceRestart || iin.deviceTrouble || iin.needTime || iin.eventBufferOverflow || iin.configCorrupt ||
           iin.parameterError || iin.objectUnknown || iin.functionNotSupported || iin.alreadyExecuting;
}

std::string iinFlagNames(const Dnp3Iin& iin) {
    const std::array<std::pair<bool, const char*>, 14> flags{{
        {iin.deviceRestart, "DEVICE_RESTART"},
        {iin.deviceTrouble, "DEVICE_TROUBLE"},
        {iin.needTime, "NEED_TIME"},
        {iin.localControl, "LOCAL_CONTROL"},
        {iin.eventBufferOverflow, "EVENT_BUFFER_OVERFLOW"},
        {iin.configCorrupt, "CONFIG_CORRUPT"},
        {iin.parameterError, "PARAMETER_ERROR"},
        {iin.objectUnknown, "OBJECT_UNKNOWN"},
        {iin.functionNotSupported, "FUNCTION_NOT_SUPPORTED"},
        {iin.alreadyExecuting, "ALREADY_EXECUTING"},
        {iin.class1Events, "CLASS_1_EVENTS"},
        {iin.class2Events, "CLASS_2_EVENTS"},
        {iin.class3Events, "CLASS_3_EVENTS"},
        {iin.broadcast, "BROADCAST"},
    }};
    std::string names;
    for (const auto& [set, name] : flags) {
        if (!set) continue;
        if (!names.empty()) names += ',';
        names += name;
    }
    return names.empty() ? "none" : names;
}

Dnp3ObjectHeader parseObjectHeader(const Dnp3Bytes& fragment, std::size_t offset) {
    Dnp3ObjectHeader header;
    const std::size_t left = available(fragment, offset);
    if (left < 3) {
        header.error = "truncated object header";
        return header;
    }
    header.group = fragment[offset];
    header.variation = fragment[offset + 1];
    header.qualifier = fragment[offset + 2];
    switch (header.qualifier) {
        case kDnp3AllObjects: header.headerLength = 3; break;
        case kDnp3Range8:
        case kDnp3Range16: {
            const std::size_t width = header.qualifier == kDnp3Range8 ? 1 : 2;
            if (left < 3 + 2 * width) {
                header.error = "truncated range object header";
                return header;
            }
            header.start = readLe(fragment, offset + 3, width);
            header.stop = readLe(fragment, offset + 3 + width, width);
            if (header.stop < header.start) {
                header.error = "range stop index precedes start index";
                return header;
            }
            header.headerLength = 3 + 2 * width;
            break;
        }
        case kDnp3Count8Index8:
        case kDnp3Count16Index16: {
            const std::size_t width = header.qualifier == kDnp3Count8Index8 ? 1 : 2;
            if (left < 3 + width) {
                header.error = "truncated count object header";
                return header;
            }
            header.count = readLe(fragment, offset + 3, width);
            header.indexSize = width;
            header.headerLength = 3 + width;
            break;
        }
        default: header.error = "unsupported object-header qualifier " + std::to_string(header.qualifier); return header;
    }
    header.ok = true;
    return header;
}

std::optional<Dnp3StaticKind> staticObjectKind(std::uint8_t group, std::uint8_t variation) {
    const int key = group * 256 + variation;
    switch (key) {
        case 1 * 256 + 1:
        case 10 * 256 + 1: return Dnp3StaticKind::PackedBit;
        case 1 * 256 + 2:
        case 10 * 256 + 2: return Dnp3StaticKind::BitWithFlags;
        case 30 * 256 + 2:
        case 40 * 256 + 2: return Dnp3StaticKind::Int16WithFlag;
        case 30 * 256 + 1:
        case 40 * 256 + 1: return Dnp3StaticKind::Int32WithFlag;
        case 30 * 256 + 5:
        case 40 * 256 + 3: return Dnp3StaticKind::Float32WithFlag;
        case 30 * 256 + 6:
        case 40 * 256 + 4: return Dnp3StaticKind::Float64WithFlag;
        case 20 * 256 + 2: return Dnp3StaticKind::Counter16WithFlag;
        case 20 * 256 + 1: return Dnp3StaticKind::Counter32WithFlag;
        default: return std::nullopt;
    }
}

std::vector<Dnp3StaticPoint> decodeStaticRangeObjects(const Dnp3ObjectHeader& header, const Dnp3Bytes& fragment,
                                                      std::size_t offset) {
    if (!isRange(header.qualifier)) {
        spdlog::error("[Dnp3Protocol] decodeStaticRangeObjects() requires a range header");
        return {};
    }
    const auto kind = staticObjectKind(header.group, header.variation);
    if (!kind) {
        spdlog::warn("[Dnp3Protocol] unrecognized static object group {} variation {} — skipping", header.group,
                     header.variation);
        return {};
    }
    const std::size_t n = rangeCount(header);
    const std::size_t needed = staticBytes(*kind, n);
    if (available(fragment, offset) < needed) {
        spdlog::error("[Dnp3Protocol] truncated static object data for group {} variation {} ({} point(s) needs {} "
                      "bytes, {} available)",
                      header.group, header.variation, n, needed, available(fragment, offset));
        return {};
    }
    std::vector<Dnp3StaticPoint> points;
    points.reserve(n);
    const std::size_t size = staticPointSize(*kind);
    for (std::size_t i = 0; i < n; ++i) {
        Dnp3StaticPoint point;
        point.group = header.group;
        point.index = header.start + static_cast<std::uint32_t>(i);
        point.hasValue = true;
        if (*kind == Dnp3StaticKind::PackedBit) {
            point.online = true;
            point.value = (fragment[offset + i / 8] & (1U << (i % 8))) != 0;
            points.push_back(std::move(point));
            continue;
        }
        const std::size_t at = offset + i * size;
        const std::uint8_t flags = fragment[at];
        point.online = (flags & 0x01) != 0;
        switch (*kind) {
            case Dnp3StaticKind::BitWithFlags: point.value = (flags & 0x80) != 0; break;
            case Dnp3StaticKind::Int16WithFlag:
                point.value = static_cast<std::int32_t>(static_cast<std::int16_t>(readLe(fragment, at + 1, 2)));
                break;
            case Dnp3StaticKind::Int32WithFlag: point.value = static_cast<std::int32_t>(readLe(fragment, at + 1, 4)); break;
            case Dnp3StaticKind::Counter16WithFlag: point.value = static_cast<std::int64_t>(readLe(fragment, at + 1, 2)); break;
            case Dnp3StaticKind::Counter32WithFlag: point.value = static_cast<std::int64_t>(readLe(fragment, at + 1, 4)); break;
            case Dnp3StaticKind::Float32WithFlag: point.value = readFloat32(fragment, at + 1); break;
            case Dnp3StaticKind::Float64WithFlag: point.value = readFloat64(fragment, at + 1); break;
            case Dnp3StaticKind::PackedBit: break;
        }
        points.push_back(std::move(point));
    }
    return points;
}

std::vector<Dnp3EventPoint> decodeEventIndexPrefixedObjects(const Dnp3ObjectHeader& header,
                                                            const Dnp3Bytes& fragment, std::size_t offset) {
    if (!isIndexPrefixed(header.qualifier)) {
        spdlog::error("[Dnp3Protocol] decodeEventIndexPrefixedObjects() requires an index-prefixed count header");
        return {};
    }
    const auto size = eventObjectSize(header.group, header.variation);
    if (!size) {
        spdlog::warn("[Dnp3Protocol] unrecognized event object group {} variation {} — skipping", header.group,
                     header.variation);
        return {};
    }
    const std::size_t objectSize = header.indexSize + *size;
    const std::size_t needed = header.count * objectSize;
    if (available(fragment, offset) < needed) {
        spdlog::error("[Dnp3Protocol] truncated event object data for group {} variation {} ({} object(s) needs {} "
                      "bytes, {} available)",
                      header.group, header.variation, header.count, needed, available(fragment, offset));
        return {};
    }
    std::vector<Dnp3EventPoint> events;
    events.reserve(header.count);
    for (std::size_t i = 0; i < header.count; ++i) {
        std::size_t at = offset + i * objectSize;
        Dnp3EventPoint event;
        event.group = header.group;
        event.index = readLe(fragment, at, header.indexSize);
        at += header.indexSize;
        const std::uint8_t flags = fragment[at];
        event.online = (flags & 0x01) != 0;
        event.decoded = true;
        if (header.group == 2) {
            event.value = (flags & 0x80) != 0;
            event.timestampMs = readTime48(fragment, at + 1);
            event.hasTimestamp = true;
        } else if (header.variation == 5 || header.variation == 7) {
            event.value = readFloat32(fragment, at + 1);
            if (header.variation == 7) {
                event.timestampMs = readTime48(fragment, at + 5);
                event.hasTimestamp = true;
            }
        } else if (header.variation == 6 || header.variation == 8) {
            event.value = readFloat64(fragment, at + 1);
            if (header.variation == 8) {
                event.timestampMs = readTime48(fragment, at + 9);
                event.hasTimestamp = true;
            }
        } else {
            event.value = static_cast<std::int32_t>(readLe(fragment, at + 1, 4));
            if (header.variation == 3) {
                event.timestampMs = readTime48(fragment, at + 5);
                event.hasTimestamp = true;
            }
        }
        events.push_back(std::move(event));
    }
    return events;
}

Dnp3StaticResponse parseStaticResponse(const Dnp3Bytes& fragment) {
    return parseResponse<Dnp3StaticResponse>(fragment, false);
}

Dnp3GeneralResponse parseGeneralResponse(const Dnp3Bytes& fragment) {
    return parseResponse<Dnp3GeneralResponse>(fragment, true);
}

Dnp3ControlEcho parseControlEcho(const Dnp3Bytes& fragment) {
    Dnp3ControlEcho echo;
    if (fragment.size() < 4) {
        echo.error = "response too short for application control + function + IIN";
        return echo;
    }
    if (fragment[1] != kDnp3Response) {
        echo.error = "not a Response APDU (function code " + std::to_string(fragment[1]) + ")";
        return echo;
    }
    echo.iin = decodeIin(fragment[2], fragment[3]);
    const auto header = parseObjectHeader(fragment, 4);
    if (!header.ok) {
        echo.error = "malformed object header: " + header.error;
        return echo;
    }
    if (header.qualifier != kDnp3Count8Index8 || header.count != 1) {
        echo.error = "expected a single index-prefixed control echo object";
        return echo;
    }
    std::size_t at = 4 + header.headerLength;
    if (at >= fragment.size()) {
        echo.error = "truncated control echo (missing index)";
        return echo;
    }
    echo.index = fragment[at++];
    if (header.group == 12) {
        if (available(fragment, at) < 11) {
            echo.error = "truncated CROB echo";
            return echo;
        }
        echo.crob = Dnp3Crob{fragment[at], fragment[at + 1], readLe(fragment, at + 2, 4), readLe(fragment, at + 6, 4),
                             fragment[at + 10]};
        echo.status = echo.crob->status;
    } else if (header.group == 41) {
        if (available(fragment, at) < 5) {
            echo.error = "truncated Analog Output Block echo";
            return echo;
        }
        echo.analogOutput = Dnp3AnalogOutputBlock{static_cast<std::int32_t>(readLe(fragment, at, 4)), fragment[at + 4]};
        echo.status = echo.analogOutput->status;
    } else {
        echo.error = "unexpected control echo object group " + std::to_string(header.group);
        return echo;
    }
    echo.ok = true;
    return echo;
}

std::string controlStatusName(std::uint8_t code) {
    static constexpr std::array<const char*, 10> kNames{"success",       "timeout",        "no-select",
                                                        "format-error",  "not-supported",  "already-active",
                                                        "hardware-error", "local",          "too-many-ops",
                                                        "not-authorized"};
    return code < kNames.size() ? kNames[code] : "code-" + std::to_string(code);
}

}  // namespace arvane::drivers::Dnp3Protocol

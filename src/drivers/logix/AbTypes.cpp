#include "drivers/logix/AbTypes.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace arvane::drivers {

namespace {

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Integer range [lo, hi] (inclusive) for the integer element types.
struct IntRange {
    long double lo;
    long double hi;
};

std::optional<IntRange> integerRange(std::uint16_t t) {
    switch (t) {
        case 0x00C2: return IntRange{-128.0L, 127.0L};
        case 0x00C3: return IntRange{-32768.0L, 32767.0L};
        case 0x00C4: return IntRange{-2147483648.0L, 2147483647.0L};
        case 0x00C5: return IntRange{-9223372036854775808.0L, 9223372036854775807.0L};
        case 0x00C6: return IntRange{0.0L, 255.0L};
        case 0x00C7: return IntRange{0.0L, 65535.0L};
        case 0x00C8: return IntRange{0.0L, 4294967295.0L};
        case 0x00C9: return IntRange{0.0L, 18446744073709551615.0L};
        default: return std::nullopt;
    }
}

bool fitsInteger(std::uint16_t t, const core::TagValue& value) {
    const auto range = integerRange(t);
    if (std::holds_alternative<bool>(value)) return true;
    if (const auto* i = std::get_if<std::int32_t>(&value)) return *i >= range->lo && *i <= range->hi;
    if (const auto* l = std::get_if<std::int64_t>(&value))
        return static_cast<long double>(*l) >= range->lo && static_cast<long double>(*l) <= range->hi;
    double d = 0;
    if (const auto* f = std::get_if<float>(&value)) d = *f;
    else if (const auto* x = std::get_if<double>(&value)) d = *x;
    else return false;
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    // Half-open: the value itself must be below hi + 1.
    return static_cast<long double>(d) >= range->lo && static_cast<long double>(d) < range->hi + 1.0L;
}

}  // namespace

bool isStringShaped(const UdtTemplate& t) {
    return t.members.size() == 2 && t.members[0].name == "LEN" && t.members[0].typeWord == kTypeDint &&
           t.members[1].name == "DATA" && t.members[1].typeWord == (kArrayBit | kTypeSint);
}

bool isAllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string elementTypeName(std::uint16_t t) {
    switch (t) {
        case 0x00C1: return "Bool";
        case 0x00C2: return "I8";
        case 0x00C3: return "I16";
        case 0x00C4: return "I32";
        case 0x00C5: return "I64";
        case 0x00C6: return "U8";
        case 0x00C7: return "U16";
        case 0x00C8: return "U32";
        case 0x00C9: return "U64";
        case 0x00CA: return "Float";
        case 0x00CB: return "Double";
        case kTypeShortString: return "String";
        default: break;
    }
    if (isStructType(t)) {
        if (templateIdOf(t) == kBuiltinStringTemplate) return "String";
        return fmt::format("UDT: {}", templateIdOf(t));
    }
    return "Unknown";
}

std::uint32_t elementByteSize(std::uint16_t t) {
    switch (t) {
        case 0x00C1: case 0x00C2: case 0x00C6: return 1;
        case 0x00C3: case 0x00C7: return 2;
        case 0x00C4: case 0x00C8: case 0x00CA: return 4;
        case 0x00C5: case 0x00C9: case 0x00CB: return 8;
        case kTypeShortString: return 88;
        default: return 32;
    }
}

bool valueFitsType(std::uint16_t t, const core::TagValue& value) {
    const bool isString = std::holds_alternative<std::string>(value);
    if (t == kTypeBool) {
        if (isString) return false;
        if (const auto* f = std::get_if<float>(&value)) return std::isfinite(*f);
        if (const auto* d = std::get_if<double>(&value)) return std::isfinite(*d);
        return true;
    }
    if (integerRange(t)) return !isString && fitsInteger(t, value);
    if (t == 0x00CA) {
        if (isString) return false;
        double d = 0;
        if (const auto* f = std::get_if<float>(&value)) d = *f;
        else if (const auto* x = std::get_if<double>(&value)) d = *x;
        else return true;
        return std::isfinite(d) && std::fabs(d) <= 3.4028234663852886e38;
    }
    if (t == 0x00CB) {
        if (isString) return false;
        if (const auto* f = std::get_if<float>(&value)) return std::isfinite(*f);
        if (const auto* d = std::get_if<double>(&value)) return std::isfinite(*d);
        return true;
    }
    return true;
}

std::int64_t toInt64(const core::TagValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    if (const auto* i = std::get_if<std::int32_t>(&value)) return *i;
    if (const auto* l = std::get_if<std::int64_t>(&value)) return *l;
    double d = 0;
    if (const auto* f = std::get_if<float>(&value)) d = *f;
    else if (const auto* x = std::get_if<double>(&value)) d = *x;
    else return 0;
    if (!std::isfinite(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
}

std::optional<std::uint64_t> toUint64(const core::TagValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? 1u : 0u;
    if (const auto* i = std::get_if<std::int32_t>(&value))
        return *i < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(*i));
    if (const auto* l = std::get_if<std::int64_t>(&value))
        return *l < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(*l));
    double d = 0;
    if (const auto* f = std::get_if<float>(&value)) d = *f;
    else if (const auto* x = std::get_if<double>(&value)) d = *x;
    else return std::nullopt;
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
}

bool isCipTagName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!isAsciiAlnum(c) && c != '.' && c != '/' && c != ':' && c != '@' && c != '[' && c != ']' && c != '_')
            return false;
    return true;
}

bool isSafeAttributeValue(std::string_view value) {
    if (value.size() > 255) return false;
    for (const char c : value)
        if (!isAsciiAlnum(c) && c != '.' && c != ':' && c != ',' && c != '-' && c != '_' && c != '[' && c != ']')
            return false;
    return true;
}

std::pair<std::string, std::string> splitScope(const std::string& path) {
    static constexpr std::string_view kProgram = "Program:";
    if (!startsWith(path, kProgram)) return {std::string(), path};
    const auto dot = path.find('.', kProgram.size());
    if (dot == std::string::npos) return {path, std::string()};
    return {path.substr(0, dot), path.substr(dot + 1)};
}

std::vector<PathSegment> splitSegments(const std::string& rest) {
    std::vector<PathSegment> out;
    std::size_t start = 0;
    while (true) {
        const auto dot = rest.find('.', start);
        const std::string piece = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        PathSegment segment;
        const auto bracket = piece.find('[');
        if (!piece.empty() && piece.back() == ']' && bracket != std::string::npos) {
            segment.name = piece.substr(0, bracket);
            segment.subscripted = true;
        } else {
            segment.name = piece;
        }
        out.push_back(std::move(segment));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

int classifyListingName(std::string_view name) {
    if (name.size() >= 8 && startsWith(name, "Program:")) return 1;
    for (const std::string_view prefix : {"Task:", "Routine:", "UDI:", "Cxn:", "Map:", "AOI:", "__"})
        if (startsWith(name, prefix)) return 2;
    return 0;
}

}  // namespace arvane::drivers

/*
 * Implements the text forms, time conversions and comparisons of the built-in types. NodeId text
 * goes through the private GUID and base64 helpers in both directions, and parsing reports bad
 * input as an empty optional instead of throwing. Comparison is recursive: a Variant compares its
 * scalars, and a scalar that points to a nested DataValue, Variant or DiagnosticInfo is compared
 * by content through that type's own operator.
 */
#include "opcua/Types.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace arvane::opcua {

namespace {

// Ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters, and one or two leftover bytes are padded with '='. The
// single byte 0x4D gives n = 0x4D0000, whose top two groups are 19 and 16, so the result is
// "TQ==". Empty input gives an empty string.
std::string toBase64(const Bytes& in) {
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        const std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += kBase64[n & 63];
    }
    if (i + 1 == in.size()) {
        const std::uint32_t n = in[i] << 16;
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Collects six bits per character and emits a byte whenever eight are available. For "TQ==", 19
// and 16 make the 12-bit value 1232, and 1232 >> 4 is 0x4D. The four bits left over are dropped,
// so the padding may be absent. A character outside the alphabet, including a space, fails the
// whole text.
std::optional<Bytes> fromBase64(std::string_view s) {
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        const char* p = std::char_traits<char>::find(kBase64, 64, c);
        if (!p) return std::nullopt;
        // Old bits run off the top of acc. This is harmless because the type is unsigned and fewer
        // than eight pending bits ever matter.
        acc = (acc << 6) | static_cast<std::uint32_t>(p - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::string guidText(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

// Accepts only the 36-character form with its four dashes and no braces. Both letter cases are
// read, while guidText writes upper case.
std::optional<Guid> parseGuid(std::string_view s) {
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    auto hex = [&](std::size_t pos, std::size_t len, auto& out) {
        std::uint64_t v = 0;
        auto r = std::from_chars(s.data() + pos, s.data() + pos + len, v, 16);
        // The end pointer must be reached as well, since from_chars stops without an error at the
        // first non-hex character, such as the 'x' in "12x4".
        if (r.ec != std::errc{} || r.ptr != s.data() + pos + len) return false;
        out = static_cast<std::remove_reference_t<decltype(out)>>(v);
        return true;
    };
    Guid g;
    if (!hex(0, 8, g.data1) || !hex(9, 4, g.data2) || !hex(14, 4, g.data3)) return std::nullopt;
    for (int i = 0; i < 2; ++i)
        if (!hex(19 + 2 * i, 2, g.data4[i])) return std::nullopt;
    for (int i = 0; i < 6; ++i)
        if (!hex(24 + 2 * i, 2, g.data4[2 + i])) return std::nullopt;
    return g;
}

// Values of different types are unequal even when the numbers match: Int32 5 is not UInt32 5. The
// index check also guarantees that the std::get below cannot throw.
bool scalarEquals(const Scalar& a, const Scalar& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const auto& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, std::shared_ptr<DataValue>> || std::is_same_v<T, std::shared_ptr<Variant>> ||
                          std::is_same_v<T, std::shared_ptr<DiagnosticInfo>>) {
                // Nested objects are compared by content and not by address. Two null pointers are
                // equal, and a null never equals an object.
                if (!x || !y) return !x && !y;
                return *x == *y;
            } else {
                return x == y;
            }
        },
        a);
}

}  // namespace

DateTime DateTime::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // One tick is 100 nanoseconds, hence the division by 100.
    return DateTime{kUnixEpochTicks + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100};
}

DateTime DateTime::fromUnixMs(std::int64_t ms) { return DateTime{kUnixEpochTicks + ms * 10000}; }

// The part below a millisecond is cut off. Ticks of 0, meaning no time, come out as
// -11644473600000 and not as 0, so test for that case before converting.
std::int64_t DateTime::toUnixMs() const { return (ticks - kUnixEpochTicks) / 10000; }

// Null requires namespace 0 as well as a zero or empty identifier, so "ns=1;i=0" is not null. The
// last line can use std::get because the other three kinds have been ruled out.
bool NodeId::isNull() const {
    if (namespaceIndex != 0) return false;
    if (const auto* n = std::get_if<std::uint32_t>(&identifier)) return *n == 0;
    if (const auto* s = std::get_if<std::string>(&identifier)) return s->empty();
    if (const auto* g = std::get_if<Guid>(&identifier)) return *g == Guid{};
    return std::get<ByteString>(identifier).data.empty();
}

bool NodeId::isNumeric(std::uint32_t id, std::uint16_t ns) const {
    const auto* n = std::get_if<std::uint32_t>(&identifier);
    return n && *n == id && namespaceIndex == ns;
}

std::string NodeId::toString() const {
    std::string out;
    if (namespaceIndex != 0) out = "ns=" + std::to_string(namespaceIndex) + ";";
    if (const auto* n = std::get_if<std::uint32_t>(&identifier)) return out + "i=" + std::to_string(*n);
    if (const auto* s = std::get_if<std::string>(&identifier)) return out + "s=" + *s;
    if (const auto* g = std::get_if<Guid>(&identifier)) return out + "g=" + guidText(*g);
    return out + "b=" + toBase64(std::get<ByteString>(identifier).data);
}

// Reads what toString writes. The namespace part is optional, and leaving it out means namespace
// 0, so "ns=0;i=85" and "i=85" give equal ids.
std::optional<NodeId> NodeId::parse(std::string_view text) {
    std::uint16_t ns = 0;
    if (text.starts_with("ns=")) {
        // Only the first semicolon ends the namespace. In "ns=2;s=a;b" the identifier is "a;b".
        const auto semi = text.find(';');
        if (semi == std::string_view::npos) return std::nullopt;
        unsigned value = 0;
        auto r = std::from_chars(text.data() + 3, text.data() + semi, value);
        // Rejects an empty index, trailing characters and anything above 65535, which the
        // narrowing cast would otherwise wrap: 65536 would become namespace 0.
        if (r.ec != std::errc{} || r.ptr != text.data() + semi || value > 0xFFFF) return std::nullopt;
        ns = static_cast<std::uint16_t>(value);
        text.remove_prefix(semi + 1);
    }
    if (text.size() < 2 || text[1] != '=') return std::nullopt;
    const std::string_view body = text.substr(2);
    switch (text[0]) {
        case 'i': {
            std::uint32_t id = 0;
            auto r = std::from_chars(body.data(), body.data() + body.size(), id);
            if (body.empty() || r.ec != std::errc{} || r.ptr != body.data() + body.size()) return std::nullopt;
            return NodeId(ns, id);
        }
        case 's':
            // Taken over as it stands, with no unescaping. "s=" is accepted and gives an empty
            // string identifier, whereas "i=" is refused.
            return NodeId(ns, std::string(body));
        case 'g': {
            auto g = parseGuid(body);
            if (!g) return std::nullopt;
            return NodeId(ns, *g);
        }
        case 'b': {
            auto b = fromBase64(body);
            if (!b) return std::nullopt;
            return NodeId(ns, ByteString{std::move(*b)});
        }
        default:
            return std::nullopt;
    }
}

// Tests presence and not value: a symbolicId of 0 still counts as content.
bool DiagnosticInfo::empty() const {
    return !symbolicId && !namespaceUri && !localizedText && !locale && !additionalInfo && !innerStatusCode &&
           !innerDiagnosticInfo;
}

bool operator==(const DiagnosticInfo& a, const DiagnosticInfo& b) {
    if (a.symbolicId != b.symbolicId || a.namespaceUri != b.namespaceUri || a.localizedText != b.localizedText ||
        a.locale != b.locale || a.additionalInfo != b.additionalInfo || a.innerStatusCode != b.innerStatusCode)
        return false;
    // Walks the two inner chains in step and ends when either runs out. They are equal only if
    // both end at the same depth.
    if (!a.innerDiagnosticInfo || !b.innerDiagnosticInfo) return !a.innerDiagnosticInfo && !b.innerDiagnosticInfo;
    return *a.innerDiagnosticInfo == *b.innerDiagnosticInfo;
}

// Only the members in use count: `value` is ignored for arrays, and the array members for scalars.
// Two empty arrays of different element types are unequal.
bool operator==(const Variant& a, const Variant& b) {
    if (a.isArray != b.isArray) return false;
    if (!a.isArray) return scalarEquals(a.value, b.value);
    if (a.arrayType != b.arrayType || a.dimensions != b.dimensions || a.array.size() != b.array.size()) return false;
    for (std::size_t i = 0; i < a.array.size(); ++i)
        if (!scalarEquals(a.array[i], b.array[i])) return false;
    return true;
}

const char* builtinTypeName(BuiltinType t) {
    // Indexed by the enum's number, so the order here must follow BuiltinType.
    static constexpr const char* kNames[] = {
        "Null",       "Boolean",       "SByte",          "Byte",       "Int16",         "UInt16",
        "Int32",      "UInt32",        "Int64",          "UInt64",     "Float",         "Double",
        "String",     "DateTime",      "Guid",           "ByteString", "XmlElement",    "NodeId",
        "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",
        "Variant",    "DiagnosticInfo"};
    const auto i = static_cast<std::size_t>(t);
    return i < std::size(kNames) ? kNames[i] : "Unknown";
}

}  // namespace arvane::opcua

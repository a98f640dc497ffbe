/*
 * Translates between tags and OPC UA: paths to node ids and back, values to variants and back,
 * quality and time to their OPC UA forms. The functions keep no state. Values are fitted to the
 * data type fixed when the node was made, not to the type the tag holds at the moment. Both value
 * conversions return false when the value does not fit and then leave the output untouched, so the
 * caller must check the result before using it.
 */
#include "opcua_server/TagNodes.h"

#include <cmath>
#include <limits>

namespace arvane::opcua_server {

using opcua::NodeId;
using opcua::Variant;

// The prefix keeps a tag and a folder of the same name apart, as in "tag:Line1" and
// "folder:Line1".
NodeId tagNodeId(std::uint16_t ns, const std::string& tagPath) { return NodeId(ns, "tag:" + tagPath); }
NodeId folderNodeId(std::uint16_t ns, const std::string& key) { return NodeId(ns, "folder:" + key); }

// Undoes tagNodeId: "tag:Line1" gives "Line1". Ids of another namespace, non-string ids, folder
// ids and a bare "tag:" with no path give no value.
std::optional<std::string> tagPathFromNodeId(const NodeId& id, std::uint16_t ns) {
    if (id.namespaceIndex != ns) return std::nullopt;
    const auto* s = std::get_if<std::string>(&id.identifier);
    if (!s || s->size() <= 4 || s->compare(0, 4, "tag:") != 0) return std::nullopt;
    return s->substr(4);
}

std::uint32_t dataTypeIdOf(NodeDataType type) {
    switch (type) {
        case 0: return 1;
        case 1: return 6;
        case 2: return 8;
        case 3: return 10;
        case 4: return 11;
        case 5: return 12;
        default: return 24;
    }
}

namespace {

// Truncated toward zero into 64 bits; NaN and values beyond the range are refused.
std::optional<std::int64_t> truncated(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    // The bounds are -2^63, which fits, and 2^63, which is one too many. The largest 64-bit
    // integer has no exact double, hence the >= against 2^63. Casting a value outside this range
    // would be undefined.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

}  // namespace

// Here from is the position of the alternative the value holds now, and type the one the node
// promises its clients; the two differ once a tag changes type.
bool tagValueToVariant(const core::TagValue& value, NodeDataType type, Variant& out) {
    const std::size_t from = value.index();
    // Booleans and strings give no value, so an integer node refuses them; text is never parsed as
    // a number.
    auto asInt64 = [&]() -> std::optional<std::int64_t> {
        switch (from) {
            case 1: return std::get<std::int32_t>(value);
            case 2: return std::get<std::int64_t>(value);
            case 3: return truncated(std::get<float>(value));
            case 4: return truncated(std::get<double>(value));
            default: return std::nullopt;
        }
    };
    // A 64-bit integer beyond 2^53 may lose its last digits here: 9007199254740993 becomes
    // 9007199254740992.
    auto asDouble = [&]() -> std::optional<double> {
        switch (from) {
            case 1: return static_cast<double>(std::get<std::int32_t>(value));
            case 2: return static_cast<double>(std::get<std::int64_t>(value));
            case 3: return static_cast<double>(std::get<float>(value));
            case 4: return std::get<double>(value);
            default: return std::nullopt;
        }
    };
    switch (type) {
        case 0: {
            if (from == 0) {
                out = Variant(std::get<bool>(value));
                return true;
            }
            // A NaN counts as non-zero, as C++ compares it.
            if ((from == 3 || from == 4) && !truncated(*asDouble())) {
                out = Variant(true);
                return true;
            }
            // Reached by floating values only if they fit 64 bits, and they are truncated first:
            // 0.5 gives false and 1.5 true. Infinities and values such as 1e30 were answered with
            // true above.
            const auto i = asInt64();
            if (!i) return false;
            out = Variant(*i != 0);
            return true;
        }
        case 1: {
            const auto i = asInt64();
            // Tested before the narrowing cast: 2147483648 is refused instead of wrapping to a
            // negative number, while 3.9 has already become 3.
            if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
                return false;
            out = Variant(static_cast<std::int32_t>(*i));
            return true;
        }
        case 2: {
            const auto i = asInt64();
            if (!i) return false;
            out = Variant(*i);
            return true;
        }
        case 3: {
            const auto d = asDouble();
            if (!d) return false;
            out = Variant(from == 3 ? std::get<float>(value) : static_cast<float>(*d));
            return true;
        }
        case 4: {
            const auto d = asDouble();
            if (!d) return false;
            out = Variant(*d);
            return true;
        }
        case 5:
            // Numbers and Booleans are not formatted as text; a string node takes strings only.
            if (from != 5) return false;
            out = Variant(std::get<std::string>(value));
            return true;
        default: return false;
    }
}

// Stricter than the other direction: it asks for the node's own type and, for numbers, the other
// width of the same kind. An integer node does not ask for floating values, nor a floating node
// for integers. Arrays and empty variants are refused at once.
bool variantToTagValue(const Variant& v, NodeDataType type, core::TagValue& out) {
    if (v.isArray || v.isEmpty()) return false;
    switch (type) {
        case 0:
            if (auto b = v.get<bool>()) {
                out = *b;
                return true;
            }
            return false;
        case 1:
            if (auto i = v.get<std::int32_t>()) {
                out = *i;
                return true;
            }
            // An Int64 is taken when its value fits: 5 is stored, 3000000000 is refused.
            if (auto l = v.get<std::int64_t>(); l && *l >= std::numeric_limits<std::int32_t>::min() &&
                                                 *l <= std::numeric_limits<std::int32_t>::max()) {
                out = static_cast<std::int32_t>(*l);
                return true;
            }
            return false;
        case 2:
            if (auto l = v.get<std::int64_t>()) {
                out = *l;
                return true;
            }
            if (auto i = v.get<std::int32_t>()) {
                out = static_cast<std::int64_t>(*i);
                return true;
            }
            return false;
        case 3:
            if (auto f = v.get<float>()) {
                out = *f;
                return true;
            }
            if (auto d = v.get<double>()) {
                out = static_cast<float>(*d);
                return true;
            }
            return false;
        case 4:
            if (auto d = v.get<double>()) {
                out = *d;
                return true;
            }
            if (auto f = v.get<float>()) {
                out = static_cast<double>(*f);
                return true;
            }
            return false;
        case 5:
            if (auto s = v.get<std::string>()) {
                out = *s;
                return true;
            }
            return false;
        default: return false;
    }
}

// The top two bits carry the severity: 00 good, 01 uncertain, 10 bad. Stale therefore still counts
// as uncertain to a client, and a quality not listed here is reported as bad.
opcua::StatusCode qualityToStatusCode(core::TagQuality quality) {
    switch (quality) {
        case core::TagQuality::Good: return {0x00000000};
        case core::TagQuality::Uncertain: return {0x40000000};
        case core::TagQuality::Stale: return {0x40900000};
        default: return {0x80000000};
    }
}

opcua::DateTime toOpcUaTime(core::TimePoint unixNanos) {
    // OPC UA counts 100-nanosecond steps from the start of 1601; the constant is the number of
    // steps from there to 1970. One second after the Unix epoch gives 10000000 +
    // 116444736000000000 = 116444736010000000. The division drops anything below 100 ns.
    return opcua::DateTime{unixNanos / 100 + 116444736000000000LL};
}

}  // namespace arvane::opcua_server

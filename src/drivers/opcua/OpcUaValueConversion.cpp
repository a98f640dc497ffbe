/*
 * Converts between the variants of the OPC UA side and the gateway's tag values, in both
 * directions. Reads enter through convertDataValue, which leaves the type and payload checks to
 * scalarToTagValue and adds the quality. Writes take a kind from valueKindOfDataType, and
 * tagValueToNodeVariant checks the number against that kind's range. Variant payloads are widened
 * to int64, uint64 or double, so typeId alone tells the real width. The functions share no state,
 * and the two that fill `out` touch it only on success.
 */
#include "drivers/opcua/OpcUaValueConversion.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace arvane::drivers {

namespace {

// 100 ns ticks from 1601-01-01 to 1970-01-01, in milliseconds.
constexpr std::int64_t kUnixEpochOffsetMs = 11644473600000;

// Rounds toward minus infinity, where plain `/` truncates toward zero. With a = -1 and b = 10000
// the quotient is 0 and the remainder -1, so q drops to -1. `b` must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The case numbers are positions in the TagValue variant and have to follow its order, because
// std::get throws when the type does not match. Booleans (0) and strings (5) give nothing. An
// int64 beyond 2^53 may be rounded here, so exact integer paths must not go through this function.
std::optional<double> numberOf(const core::TagValue& value) {
    switch (value.index()) {
        case 1: return static_cast<double>(std::get<std::int32_t>(value));
        case 2: return static_cast<double>(std::get<std::int64_t>(value));
        case 3: return static_cast<double>(std::get<float>(value));
        case 4: return std::get<double>(value);
        default: return std::nullopt;
    }
}

bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

}  // namespace

bool scalarToTagValue(const UaVariant& v, core::TagValue& out) {
    if (v.empty() || v.isArray || std::holds_alternative<std::monostate>(v.payload)) return false;
    const auto* i64 = std::get_if<std::int64_t>(&v.payload);
    const auto* u64 = std::get_if<std::uint64_t>(&v.payload);
    const auto* dbl = std::get_if<double>(&v.payload);
    // The type id picks the target, but the payload must also hold the matching widened form; a
    // disagreement between the two is refused, not converted.
    switch (v.typeId) {
        case uatype::Boolean:
            if (const auto* b = std::get_if<bool>(&v.payload)) {
                out = *b;
                return true;
            }
            return false;
        case uatype::SByte:
        case uatype::Int16:
        case uatype::Int32:
            if (!i64 || !inRange(*i64, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()))
                return false;
            out = static_cast<std::int32_t>(*i64);
            return true;
        case uatype::Byte:
        case uatype::UInt16:
            if (!u64 || *u64 > 65535u) return false;
            out = static_cast<std::int32_t>(*u64);
            return true;
        case uatype::UInt32:
            if (!u64 || *u64 > 0xFFFFFFFFu) return false;
            // Goes to int64 because 4294967295 does not fit an int32.
            out = static_cast<std::int64_t>(*u64);
            return true;
        case uatype::Int64:
            if (!i64) return false;
            out = *i64;
            return true;
        case uatype::UInt64:
            // Tag values have no unsigned 64-bit form, so the upper half of the range is refused;
            // a cast would turn it negative.
            if (!u64 || *u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
            out = static_cast<std::int64_t>(*u64);
            return true;
        case uatype::Float:
            if (!dbl) return false;
            out = static_cast<float>(*dbl);
            return true;
        case uatype::Double:
            if (!dbl) return false;
            out = *dbl;
            return true;
        case uatype::String:
            if (const auto* s = std::get_if<std::string>(&v.payload)) {
                out = *s;
                return true;
            }
            return false;
        case uatype::DateTime:
            if (!i64) return false;
            // Ticks become milliseconds first and are then moved to the Unix epoch:
            // 116444736000000000 / 10000 - 11644473600000 = 0. Flooring puts tick -1 in the
            // millisecond before 1601, not in the one after.
            out = floorDiv(*i64, 10000) - kUnixEpochOffsetMs;
            return true;
        default: return false;
    }
}

ConvertedValue convertDataValue(const UaDataValue& dv) {
    ConvertedValue result;
    const bool goodStatus = isGood(dv.status);
    core::TagValue value{false};
    if (dv.hasValue && scalarToTagValue(dv.value, value)) {
        result.value = std::move(value);
        result.converted = true;
        // A value that converts is kept even under a status that is not good; only its quality
        // drops to Bad.
        result.quality = goodStatus ? core::TagQuality::Good : core::TagQuality::Bad;
        return result;
    }
    result.quality = core::TagQuality::Bad;
    const bool typed = dv.hasValue && !dv.value.empty();
    // A bad status without a typed value is an ordinary failed read and is not flagged. A good
    // status without a usable value is, and so is a typed value that did not convert.
    result.unconvertible = goodStatus || typed;
    return result;
}

std::string describeVariant(const UaVariant& v) {
    if (v.empty()) return "empty";
    std::string type(builtinTypeName(v.typeId));
    if (type.empty()) type = v.typeName;
    if (type.empty()) type = fmt::format("type id {}", v.typeId);
    const bool scalar = !v.isArray && !std::holds_alternative<std::monostate>(v.payload);
    // Types without a payload here (ByteString, Guid, ...) are scalars all the same.
    const bool convertibleType = v.typeId >= uatype::Boolean && v.typeId <= uatype::DateTime;
    // A type that normally has a payload but arrives without one is reported as an array too.
    if (v.isArray || (convertibleType && !scalar)) return "array of " + type;
    return type;
}

std::optional<std::int64_t> tagValueToInt64(const core::TagValue& value) {
    // Integers return before the detour through double, which would turn 9007199254740993 into
    // 9007199254740992.
    if (value.index() == 1) return std::get<std::int32_t>(value);
    if (value.index() == 2) return std::get<std::int64_t>(value);
    const auto number = numberOf(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    // [-2^63, 2^63): both bounds are exact doubles.
    if (*number < -9223372036854775808.0 || *number >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(*number));
}

std::optional<std::int64_t> tagValueToWholeInt64(const core::TagValue& value) {
    // Only float and double can carry a fraction: 2.5 is refused, 2.0 passes on as 2. NaN and the
    // infinities skip this test and are refused by tagValueToInt64.
    if (const auto number = numberOf(value); number && (value.index() == 3 || value.index() == 4))
        if (std::isfinite(*number) && std::trunc(*number) != *number) return std::nullopt;
    return tagValueToInt64(value);
}

bool tagValueToNodeVariant(const core::TagValue& value, NodeValueKind kind, UaVariant& out) {
    const bool isBool = value.index() == 0;
    const bool isString = value.index() == 5;
    auto integer = [&](std::int64_t lo, std::int64_t hi, std::uint32_t type, bool isUnsigned) {
        if (isBool || isString) return false;
        const auto v = tagValueToWholeInt64(value);
        // The range is checked before the cast to unsigned. `lo` is 0 for the unsigned kinds, so a
        // negative number cannot wrap to a large one.
        if (!v || !inRange(*v, lo, hi)) return false;
        out = isUnsigned ? UaVariant::of(type, static_cast<std::uint64_t>(*v)) : UaVariant::of(type, *v);
        return true;
    };
    switch (kind) {
        case NodeValueKind::Boolean: {
            if (isBool) {
                out = UaVariant::of(uatype::Boolean, std::get<bool>(value));
                return true;
            }
            if (isString) return false;
            // Any whole number other than 0 writes true; 0.5 is refused, not rounded.
            const auto v = tagValueToWholeInt64(value);
            if (!v) return false;
            out = UaVariant::of(uatype::Boolean, *v != 0);
            return true;
        }
        case NodeValueKind::SByte: return integer(-128, 127, uatype::SByte, false);
        case NodeValueKind::Byte: return integer(0, 255, uatype::Byte, true);
        case NodeValueKind::Int16: return integer(-32768, 32767, uatype::Int16, false);
        case NodeValueKind::UInt16: return integer(0, 65535, uatype::UInt16, true);
        case NodeValueKind::Int32:
            return integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                           uatype::Int32, false);
        case NodeValueKind::UInt32: return integer(0, 4294967295LL, uatype::UInt32, true);
        case NodeValueKind::Int64:
            return integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                           uatype::Int64, false);
        // The number travels as an int64, so the upper half of UInt64 cannot be written.
        case NodeValueKind::UInt64: return integer(0, std::numeric_limits<std::int64_t>::max(), uatype::UInt64, true);
        case NodeValueKind::Float: {
            const auto number = isBool ? std::nullopt : numberOf(value);
            // The magnitude is tested before narrowing, since casting a double beyond the float
            // range is undefined; 1e39 is refused here.
            if (!number || !std::isfinite(*number) || std::fabs(*number) > std::numeric_limits<float>::max())
                return false;
            // Narrowing and widening again leaves in the payload exactly the float that will be
            // sent.
            out = UaVariant::of(uatype::Float, static_cast<double>(static_cast<float>(*number)));
            return true;
        }
        case NodeValueKind::Double: {
            const auto number = isBool ? std::nullopt : numberOf(value);
            if (!number || !std::isfinite(*number)) return false;
            out = UaVariant::of(uatype::Double, *number);
            return true;
        }
        case NodeValueKind::String:
            if (!isString) return false;
            out = UaVariant::of(uatype::String, std::get<std::string>(value));
            return true;
        case NodeValueKind::Unsupported: return false;
    }
    return false;
}

NodeValueKind valueKindOfDataType(const UaNodeId& dataType) {
    if (dataType.namespaceIndex != 0 || dataType.kind != UaNodeId::Kind::Numeric) return NodeValueKind::Unsupported;
    // Ids 1 to 12 map to kinds 0 to 11, so id 4 becomes Int16 (3) and id 12 String (11). The check
    // also keeps id 0 from wrapping in the subtraction.
    if (dataType.numeric < 1 || dataType.numeric > 12) return NodeValueKind::Unsupported;
    return static_cast<NodeValueKind>(dataType.numeric - 1);
}

std::string valueKindName(NodeValueKind kind) {
    if (kind == NodeValueKind::Unsupported) return "Unknown";
    return std::string(builtinTypeName(static_cast<std::uint32_t>(kind) + 1));
}

}  // namespace arvane::drivers

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/TagValue.h"
#include "drivers/opcua/OpcUaTypes.h"

namespace arvane::drivers {

// The scalar type a write to a node produces, numbered as the built-in types.
enum class NodeValueKind : std::uint32_t {
    Boolean = 0, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double, String, Unsupported
};

struct ConvertedValue {
    core::TagValue value{false};
    core::TagQuality quality = core::TagQuality::Bad;
    bool converted = false;
    // The server claimed a value (Good status, or any type at all) that does
    // not convert; worth a warning.
    bool unconvertible = false;
};

// An OPC UA scalar as a tag value; false (and `out` untouched) when it is not
// a scalar of a type that converts.
bool scalarToTagValue(const UaVariant& variant, core::TagValue& out);
ConvertedValue convertDataValue(const UaDataValue& value);
// What an unconvertible variant carried, for the log: "empty", "ByteString",
// "array of Int32", "type id 15".
std::string describeVariant(const UaVariant& variant);

// A tag value as a scalar of the node's type; false (and `out` untouched) when
// the node cannot hold it.
bool tagValueToNodeVariant(const core::TagValue& value, NodeValueKind kind, UaVariant& out);
// Truncates toward zero; refuses booleans, strings, NaN, the infinities and
// numbers outside int64.
std::optional<std::int64_t> tagValueToInt64(const core::TagValue& value);
// The same, refusing numbers with a fractional part.
std::optional<std::int64_t> tagValueToWholeInt64(const core::TagValue& value);

NodeValueKind valueKindOfDataType(const UaNodeId& dataType);
// "Int16", "Double", ... and "Unknown" for Unsupported.
std::string valueKindName(NodeValueKind kind);

}  // namespace arvane::drivers

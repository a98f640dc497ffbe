#pragma once

// Tag nodes of the OPC UA address space: their node ids and the conversions
// between tag values and OPC UA variants.

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/TagValue.h"
#include "opcua/Types.h"

namespace arvane::opcua_server {

// Position of the tag value's alternative when its node was made:
// 0 Boolean, 1 Int32, 2 Int64, 3 Float, 4 Double, 5 String; 6 names none.
using NodeDataType = std::size_t;
inline constexpr NodeDataType kNoDataType = 6;

inline constexpr const char* kTagNamespaceUri = "urn:arvane:tags";

opcua::NodeId tagNodeId(std::uint16_t ns, const std::string& tagPath);
opcua::NodeId folderNodeId(std::uint16_t ns, const std::string& key);
std::optional<std::string> tagPathFromNodeId(const opcua::NodeId& id, std::uint16_t ns);
// Numeric id (namespace 0) of the node's data type; 24 BaseDataType for none.
std::uint32_t dataTypeIdOf(NodeDataType type);

bool tagValueToVariant(const core::TagValue& value, NodeDataType type, opcua::Variant& out);
bool variantToTagValue(const opcua::Variant& value, NodeDataType type, core::TagValue& out);
opcua::StatusCode qualityToStatusCode(core::TagQuality quality);
// Nanoseconds since the Unix epoch as an OPC UA date.
opcua::DateTime toOpcUaTime(core::TimePoint unixNanos);

}  // namespace arvane::opcua_server

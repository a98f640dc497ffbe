#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/TagValue.h"

namespace arvane::core {

// A tag value as JSON, the same for every door and store. Integers, booleans
// and text are what they are; a floating value is the number its shortest
// round-trip text reads as, so a float 0.1 prints 0.1 and not the double it
// widens to (0.10000000149011612); NaN and the infinities, which JSON cannot
// hold, are null.
nlohmann::json tagValueToJson(const TagValue& value);

// Appends text as a JSON string, quotes included, byte for byte as the JSON
// library dumps it (invalid UTF-8 replaced), for replies and frames written
// as text rather than built as a tree: printable ASCII is copied with its
// quotes and backslashes escaped, anything else goes through the library.
void appendJsonString(std::string& out, std::string_view text);

// A value from JSON, such as one a caller asks to write: booleans and text as
// they are; numbers without a fraction (5 and 5.0 alike) become the
// narrowest integer that holds them (int, then int64), others and integers
// beyond int64 a double. Null, objects and arrays are none.
std::optional<TagValue> tagValueFromJson(const nlohmann::json& value);

}  // namespace arvane::core

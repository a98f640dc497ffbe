#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/base/TagValue.h"

namespace arvane::services {

// A tag value as JSON: null for NaN and the infinities, floats widened to double.
nlohmann::json tagValueToJson(const core::TagValue& value);

// A value a caller asks to write: numbers without a fraction become the
// narrowest integer that holds them; null, objects and arrays are none.
std::optional<core::TagValue> tagValueFromRequestJson(const nlohmann::json& value);

}  // namespace arvane::services

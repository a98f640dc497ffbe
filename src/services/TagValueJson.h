#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/base/TagValue.h"

namespace arvane::services {

// A tag value as JSON: null for NaN and the infinities, floats widened to double.
nlohmann::json tagValueToJson(const core::TagValue& value);

}  // namespace arvane::services

#pragma once
// The map step: the first entry whose condition holds for the input decides
// the output; conditions are numbers, truth words, null, texts or
// expressions over `value`.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "transforms/TransformConfig.h"

namespace arvane::transforms {

nlohmann::json applyMapStep(const MapTransformConfig& config, const nlohmann::json& input,
                            const std::string& timeZone);
// "42" -> 42, "TRUE" -> true, anything else the text as configured.
nlohmann::json mapOutputValue(const std::string& text);

}  // namespace arvane::transforms

#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::core {

// A member read as text: strings as they are, numbers and booleans as their
// JSON text, null or absent as empty; arrays and objects throw
// std::invalid_argument, since no text stands for them.
std::string memberText(const nlohmann::json& object, const char* key);

}  // namespace arvane::core

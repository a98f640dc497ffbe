/*
 * Looks up one JSON member and turns a scalar into text; strings are taken directly because dump
 * would put quotes around them, while true becomes "true" and 1.5 becomes "1.5".
 */
#include "core/base/JsonMember.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace arvane::core {

std::string memberText(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean() || it->is_number()) return it->dump();
    throw std::invalid_argument(std::string("'") + key + "' is not convertible to a string.");
}

}  // namespace arvane::core

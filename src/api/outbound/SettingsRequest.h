#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "web/HttpTypes.h"

namespace arvane::api::outbound_settings {

bool isOptions(const web::HttpRequestPtr& req);

// The member as text, or none when it is missing or not a string.
std::optional<std::string> optionalString(const nlohmann::json& body, const char* key);

// Parses the request body into `body`; a 400 reply when it is not a JSON object,
// null when it is one.
web::HttpResponsePtr objectBodyOrRefusal(const web::HttpRequestPtr& req, nlohmann::json& body);

}  // namespace arvane::api::outbound_settings

/*
 * Request helpers shared by the SMTP and SMS settings handlers: they spot OPTIONS, turn the body
 * into a JSON object or a 400 reply, and read text members from it.
 */
#include "api/outbound/SettingsRequest.h"

#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "web/HttpRequest.h"

namespace arvane::api::outbound_settings {

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

// A missing member and one of the wrong type look alike to the caller; a handler that must tell
// them apart also asks body.contains.
std::optional<std::string> optionalString(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

web::HttpResponsePtr objectBodyOrRefusal(const web::HttpRequestPtr& req, nlohmann::json& body) {
    const auto parsed = req->jsonBody();
    if (!parsed) return jsonErrorReply(400, "Body must be valid JSON");
    body = *parsed;
    if (!body.is_object()) return jsonErrorReply(400, "Body must be an object");
    return nullptr;
}

}  // namespace arvane::api::outbound_settings

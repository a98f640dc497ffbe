/*
 * Builds JSON replies for the config routes and reads JSON out of their requests. A body that
 * cannot be read comes back as JSON null, so callers test is_object() and need no catch for it.
 * memberText is the exception: it throws on a value it cannot turn into text.
 */
#include "api/config/ConfigReplies.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace arvane::api {

using nlohmann::json;

web::HttpResponsePtr configError(int status, std::string_view text) {
    return web::HttpResponse::newJsonResponse(json{{"error", std::string(text)}}, status);
}

web::HttpResponsePtr configReply(const json& value, int status) {
    return web::HttpResponse::newJsonResponse(value, status);
}

json jsonBody(const web::HttpRequestPtr& req) {
    const auto body = req->jsonObject();
    return body ? *body : json();
}

namespace {

// Bodies sent without a JSON content type skip the framework's own parse and
// its bounds; these small settings bodies never nest deeply.
constexpr int kMaxRawDepth = 16;

// Counts open brackets outside strings before the parser runs: 16 levels pass, the 17th is
// refused.
bool shallowEnough(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxRawDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

json rawJsonBody(const web::HttpRequestPtr& req) {
    if (const auto body = req->jsonObject()) return *body;
    const std::string_view text = req->body();
    if (!shallowEnough(text)) return json();
    // With exceptions off, bad JSON yields a discarded value, which is turned into null.
    auto parsed = json::parse(text, nullptr, false, false);
    return parsed.is_discarded() ? json() : parsed;
}

// Missing or null gives an empty string, 4840 gives "4840" and true gives "true".
std::string memberText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean() || it->is_number()) return it->dump();
    throw std::invalid_argument(std::string("'") + key + "' is not convertible to a string.");
}

}  // namespace arvane::api

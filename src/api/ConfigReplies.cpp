#include "api/ConfigReplies.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/base/StorageFull.h"

namespace arvane::api {

using nlohmann::json;

web::HttpResponsePtr configError(int status, std::string_view text) {
    return web::HttpResponse::newJsonResponse(json{{"error", std::string(text)}}, status);
}

web::HttpResponsePtr configFailure(const std::exception& failure) {
    if (core::isStorageFull(failure)) return configError(507, core::kStorageFullReason);
    return configError(500, failure.what());
}

web::HttpResponsePtr configReply(const json& value, int status) {
    return web::HttpResponse::newJsonResponse(value, status);
}

json jsonBody(const web::HttpRequestPtr& req) {
    const auto body = req->jsonObject();
    return body ? *body : json();
}

json rawJsonBody(const web::HttpRequestPtr& req) {
    const auto body = req->jsonBody();
    return body ? *body : json();
}

std::string memberText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean() || it->is_number()) return it->dump();
    throw std::invalid_argument(std::string("'") + key + "' is not convertible to a string.");
}

}  // namespace arvane::api

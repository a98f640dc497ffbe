/*
 * Builds the JSON replies of the configuration handlers and reads their request bodies, turning an
 * absent or unparsable body into a null value.
 */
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
    // Tested first, because the general case below would answer 500 for a full disk too.
    if (core::isStorageFull(failure)) return configError(507, core::kStorageFullReason);
    return configError(500, failure.what());
}

web::HttpResponsePtr configReply(const json& value, int status) {
    return web::HttpResponse::newJsonResponse(value, status);
}

json jsonBody(const web::HttpRequestPtr& req) {
    const auto body = req->jsonObject();
    // A body holding the JSON literal `null` gives the same result as no body, so callers cannot
    // tell the two apart.
    return body ? *body : json();
}

json rawJsonBody(const web::HttpRequestPtr& req) {
    const auto body = req->jsonBody();
    return body ? *body : json();
}

}  // namespace arvane::api

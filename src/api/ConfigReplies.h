#pragma once
// Replies and body reading shared by the configuration handlers.

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/JsonMember.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

// {"error": text} with the status.
web::HttpResponsePtr configError(int status, std::string_view text);
// A change that threw: 507 with the reason when the disk is full, else 500
// with the failure's text.
web::HttpResponsePtr configFailure(const std::exception& failure);
// 200 with the value as compact JSON.
web::HttpResponsePtr configReply(const nlohmann::json& value, int status = 200);
// The request's JSON body when its content type is JSON and it parses; null otherwise.
nlohmann::json jsonBody(const web::HttpRequestPtr& req);
// The raw body parsed as JSON whatever the content type; null when it does not parse.
nlohmann::json rawJsonBody(const web::HttpRequestPtr& req);
using core::memberText;

}  // namespace arvane::api

/*
 * Reads and changes the preferences of the signed-in user. The user name comes from the admitted
 * identity, not from the request body, and keys every store call. A change walks the members of
 * the body one at a time, each removed or validated and stored on its own, and then replies with
 * the full set as the store now holds it. Changes go through saveWorkers_, while reads are bound
 * directly.
 */
#include "api/preferences/UserPreferenceController.h"

#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "core/base/StorageFull.h"
#include "stores/UserPreferenceStore.h"

namespace arvane::api {

using nlohmann::json;

namespace {

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

// Starting from json::object() makes an empty map come out as {} rather than null.
web::HttpResponsePtr preferencesReply(const std::map<std::string, std::string>& preferences) {
    json object = json::object();
    for (const auto& [key, value] : preferences) object[key] = value;
    return web::HttpResponse::newJsonResponse(json{{"preferences", object}});
}

}  // namespace

UserPreferenceController::UserPreferenceController(Deps deps)
    : store_(&deps.store), saveWorkers_(deps.workers, 16, "UserPreferences") {}

void UserPreferenceController::bind(ControllerHandlers& handlers) {
    handlers["getPreferences"] = web::RouteHandler::member(this, &UserPreferenceController::getPreferences);
    handlers["putPreferences"] =
        saveWorkers_.run(web::RouteHandler::member(this, &UserPreferenceController::putPreferences),
                         "Too many preference changes are waiting; try again shortly");
}

void UserPreferenceController::getPreferences(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    cb(preferencesReply(store_->load(caller.username)));
}

void UserPreferenceController::putPreferences(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto body = req->jsonBody();
    if (!body || !body->is_object())
        return cb(jsonErrorReply(400, "Body must be a JSON object of preference key/value pairs"));
    // Members go in name order (the object's own order); earlier changes stay
    // when a later member is refused.
    for (const auto& [name, value] : body->items()) {
        // Null means remove. It is handled before the type and key checks, so null for an unknown
        // name is not refused.
        if (value.is_null()) {
            store_->remove(caller.username, name);
            continue;
        }
        if (!value.is_string()) return cb(jsonErrorReply(400, "Preference '" + name + "' must be a string or null"));
        // Name and value are checked before the store is touched, so these refusals leave this
        // member unchanged.
        if (!stores::isKnownPreferenceKey(name)) return cb(jsonErrorReply(400, "Unknown preference '" + name + "'"));
        const std::string& text = value.get_ref<const std::string&>();
        if (!stores::isValidPreferenceValue(text))
            return cb(jsonErrorReply(400, "Preference '" + name + "' has an empty or over-long value"));
        if (!store_->set(caller.username, name, text)) {
            // A full disk gets 507, so the client can tell it from other failed writes, which get
            // 500.
            if (core::lastStoreWriteFailedForSpace()) return cb(jsonErrorReply(507, core::kStorageFullReason));
            return cb(jsonErrorReply(500, "Could not store preference '" + name + "'"));
        }
    }
    // Loaded again rather than built from the body, so preferences the request did not mention are
    // included.
    cb(preferencesReply(store_->load(caller.username)));
}

}  // namespace arvane::api

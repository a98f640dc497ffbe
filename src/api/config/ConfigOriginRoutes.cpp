// Which browser origins may open a WebSocket, and whether the check enforces
// or only warns. The parsing and the live server belong to the WebSocket
// side; the bootstrap hands them over with the controller's live hooks.

#include <algorithm>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ConfigReplies.h"
#include "api/RequestAuth.h"
#include "api/config/ConfigController.h"
#include "core/config/ConfigService.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Far more than any real deployment lists; keeps a hostile body cheap.
constexpr std::size_t kMaxOrigins = 256;

const char* const kBodyShape =
    "Body must be {\"allowedOrigins\": [\"https://host[:port]\", ...]} and/or {\"originCheck\": \"enforce\" | "
    "\"warn\"}";

std::string formatOriginList(const std::vector<std::string>& origins) {
    if (origins.empty()) return "(none)";
    std::string out;
    for (const auto& origin : origins) {
        if (!out.empty()) out += ", ";
        out += origin;
    }
    return out;
}

// Returns a reference into doc, or to a shared null when "kordo" is missing or not an object, or
// lacks the key. The caller must keep doc alive and must not hold the result across a change to
// it.
const json& kordoMember(const json& doc, const char* key) {
    // Static so that the reference returned for a missing member stays valid after the function
    // ends.
    static const json none;
    const auto kordo = doc.find("kordo");
    if (kordo == doc.end() || !kordo->is_object()) return none;
    const auto it = kordo->find(key);
    return it == kordo->end() ? none : *it;
}

// Origins the server met that the list does not allow yet.
json seenOriginsReport(const ConfigController::OriginHooks& hooks, const std::vector<std::string>& allowed) {
    json report = json::array();
    // The hook is optional; without it the reply carries an empty array.
    if (!hooks.seenOrigins) return report;
    for (const auto& seen : hooks.seenOrigins()) {
        // The comparison uses the parsed form, because the allowed list holds parsed origins too.
        // An origin that cannot be parsed matches nothing, so it is reported with "allowedOrigin"
        // null.
        const auto normal = hooks.parseOrigin(seen.origin);
        if (normal && std::find(allowed.begin(), allowed.end(), *normal) != allowed.end()) continue;
        report.push_back({{"origin", seen.origin},
                          {"allowedOrigin", normal ? json(*normal) : json(nullptr)},
                          {"count", static_cast<std::uint64_t>(seen.count)},
                          {"firstSeenMs", seen.firstSeenMs},
                          {"lastSeenMs", seen.lastSeenMs},
                          {"refused", seen.refused}});
    }
    return report;
}

// Both routes need these three parsers and answer 503 without them. The other hooks are optional
// and are tested where they are called.
bool parsersWired(const ConfigController::OriginHooks& hooks) {
    return hooks.parseOrigin && hooks.parseList && hooks.parseMode;
}

}  // namespace

// Reports the stored policy as the WebSocket side's own parsers read it. Stored values they turn
// down do not fail the request; they come back as messages in "ignored".
void ConfigController::getAllowedOrigins(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    const OriginHooks& hooks = live_.origins;
    if (!parsersWired(hooks)) return cb(configError(503, "The WebSocket origin policy is not available"));
    try {
        const auto doc = document();
        auto [accepted, ignored] = hooks.parseList(kordoMember(*doc, "allowedOrigins"));
        const json& storedMode = kordoMember(*doc, "originCheck");
        auto mode = hooks.parseMode(storedMode);
        // A stored mode the parser rejects is reported as "enforce" together with a message.
        // dump() shows the value as stored, so the string off appears in that message as "off"
        // with its quotes.
        if (!mode) {
            ignored.push_back("Origin check " + storedMode.dump() + " is not \"enforce\" or \"warn\"; the gateway "
                              "enforces it.");
            mode = "enforce";
        }
        cb(configReply(json{{"allowedOrigins", accepted},
                            {"ignored", ignored},
                            {"originCheck", *mode},
                            {"seenOrigins", seenOriginsReport(hooks, accepted)},
                            {"restartRequired", false}}));
    } catch (const std::exception& e) {
        // The exception text goes to the log only; the client gets a fixed sentence.
        spdlog::error("[ConfigController] GET /api/config/allowed-origins failed: {}", e.what());
        cb(configError(500, "Could not read the configuration"));
    }
}

// Either member may be sent alone. The one left out is not saved, not pushed to the live server
// and not audited. Both are checked in full before edit() runs, so a bad mode also keeps a good
// list from being stored.
void ConfigController::putAllowedOrigins(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const OriginHooks& hooks = live_.origins;
    if (!parsersWired(hooks)) return cb(configError(503, "The WebSocket origin policy is not available"));
    // Also reads a body the framework did not parse itself. An unreadable one comes back as null
    // and fails the object test below.
    const json body = rawJsonBody(req);
    if (!body.is_object() || (!body.contains("allowedOrigins") && !body.contains("originCheck")) ||
        (body.contains("allowedOrigins") && !body["allowedOrigins"].is_array()))
        return cb(configError(400, kBodyShape));

    std::optional<std::vector<std::string>> sentList;
    if (body.contains("allowedOrigins")) {
        // Counted before parsing, so an oversized list never reaches parseList. 256 entries pass
        // and 257 are refused.
        if (body["allowedOrigins"].size() > kMaxOrigins)
            return cb(configError(400, "At most " + std::to_string(kMaxOrigins) + " allowed origins can be listed."));
        auto [accepted, ignored] = hooks.parseList(body["allowedOrigins"]);
        // Stricter than the GET: one entry the parser turns down refuses the whole list, and its
        // messages are joined with spaces into one error text.
        if (!ignored.empty()) {
            std::string text;
            for (const auto& message : ignored) text += (text.empty() ? "" : " ") + message;
            return cb(configError(400, text));
        }
        // The parsed list is what gets stored, not the text the client sent.
        sentList = std::move(accepted);
    }
    std::optional<std::string> sentMode;
    if (body.contains("originCheck")) {
        const json& value = body["originCheck"];
        // An explicit null is refused here without asking the parser; it does not mean "reset to
        // the default".
        sentMode = value.is_null() ? std::nullopt : hooks.parseMode(value);
        if (!sentMode) return cb(configError(400, "originCheck must be \"enforce\" or \"warn\""));
    }

    try {
        std::vector<std::string> oldList;
        std::string oldMode;
        // The lambda has nothing left to refuse, because everything was checked above.
        edit([&](json& doc) -> std::optional<Refusal> {
            // The old values are read inside the edit, ahead of the assignments below, so the
            // audit row names exactly what was replaced.
            oldList = hooks.parseList(kordoMember(doc, "allowedOrigins")).first;
            oldMode = hooks.parseMode(kordoMember(doc, "originCheck")).value_or("enforce");
            // A "kordo" that is missing or not an object is replaced first, since assigning by key
            // into, say, a JSON string throws.
            if (!doc.contains("kordo") || !doc["kordo"].is_object()) doc["kordo"] = json::object();
            if (sentList) doc["kordo"]["allowedOrigins"] = *sentList;
            if (sentMode) doc["kordo"]["originCheck"] = *sentMode;
            return std::nullopt;
        });
        // Falls back to the stored value for the member that was not sent, so the reply shows the
        // whole policy.
        const std::vector<std::string> list = sentList ? *sentList : oldList;
        const std::string mode = sentMode ? *sentMode : oldMode;

        // Comes after edit(): if saving throws, these lines are skipped and the live server keeps
        // the policy it has.
        if (sentList && hooks.setAllowedOrigins) hooks.setAllowedOrigins(list);
        if (sentMode && hooks.setMode) hooks.setMode(mode);

        // List and mode each get their own audit row, so a request that changes both writes two.
        if (sentList) {
            const std::string before = formatOriginList(oldList);
            const std::string after = formatOriginList(list);
            audit(caller, req, "ALLOWED_ORIGINS_CHANGE", "kordo.allowedOrigins " + before + " -> " + after, "success");
            spdlog::warn("[ConfigController] WebSocket allowed origins changed {} -> {} by '{}' (live, no restart).",
                         before, after, caller.username);
        }
        if (sentMode) {
            audit(caller, req, "ORIGIN_CHECK_CHANGE", "kordo.originCheck " + oldMode + " -> " + mode, "success");
            spdlog::warn("[ConfigController] WebSocket Origin check changed {} -> {} by '{}' (live, no restart).",
                         oldMode, mode, caller.username);
        }
        // The seen origins are checked against the new list, so one that was just allowed no
        // longer shows up here.
        cb(configReply(json{{"allowedOrigins", list},
                            {"originCheck", mode},
                            {"seenOrigins", seenOriginsReport(hooks, list)},
                            {"restartRequired", false}}));
    } catch (const std::exception& e) {
        spdlog::error("[ConfigController] PUT /api/config/allowed-origins failed: {}", e.what());
        cb(configError(500, "Could not save the configuration"));
    }
}

}  // namespace arvane::api

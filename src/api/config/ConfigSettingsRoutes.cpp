// Gateway settings, client ports, default tag access, providers and the
// gateway scripts' switches.

#include <algorithm>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ConfigReplies.h"
#include "api/RequestAuth.h"
#include "api/config/ConfigController.h"
#include "core/base/Ascii.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "services/TagAccessPolicy.h"
#include "services/TagTreeEdits.h"
#include "settings/GatewaySettingsRules.h"

namespace arvane::api {

using nlohmann::json;

// Reads and changes gateway settings, default tag access, providers and script switches held in
// one JSON configuration document. Readers take the document and turn it into a reply. Writers
// check the body first, then change the document inside the callback given to edit, where
// returning a Refusal turns the request down and nullopt accepts it. Effects on the running
// gateway, such as the historian hook, the tag policy or provider registration, come after edit,
// followed by the audit entry and the reply. Exceptions thrown inside the try blocks become error
// replies.
void ConfigController::getClientConfig(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    // Both keys carry the same port: with httpPort_ at 8080 the reply is {"wsPort": 8080,
    // "httpPort": 8080}. A braced list of pairs that each start with a string becomes a JSON
    // object, not an array.
    cb(configReply(json{{"wsPort", httpPort_}, {"httpPort", httpPort_}}));
}

void ConfigController::getKordoConfig(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    try {
        cb(configReply(settings::readKordoSettings(*document(), httpPort_)));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

// The body is validated as a whole before edit is entered, so a rejected setting leaves the
// document untouched. The hook and the audit entry both depend on edit having returned without
// throwing.
void ConfigController::postKordoConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const json body = jsonBody(req);
    if (!body.is_object()) return cb(configError(400, "Invalid JSON body"));
    if (const auto error = settings::validateKordoSettings(body); !error.empty()) return cb(configError(400, error));
    try {
        json before;
        json after;
        // Both snapshots are taken inside the edit, on the very document being changed, so they
        // differ by this request's write alone. Reading them through readKordoSettings compares
        // the settings as a client sees them.
        edit([&](json& doc) -> std::optional<Refusal> {
            before = settings::readKordoSettings(doc, httpPort_);
            settings::writeKordoSettings(doc, body);
            after = settings::readKordoSettings(doc, httpPort_);
            return std::nullopt;
        });
        // The hook is optional and gets the historian section as read after the edit. It runs even
        // when nothing changed; the audit entry below is skipped in that case.
        if (live_.historianChanged) live_.historianChanged(config_->section("historian"));
        if (before != after) auditChange(caller, req, "UPDATE_KORDO_SETTINGS", "kordo", before.dump(), after.dump());
        cb(configReply(json{{"restartRequired", false}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

void ConfigController::getTagAccess(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    try {
        cb(configReply(
            json{{"defaultTagAccess", settings::readDefaultTagAccess(*document())}, {"restartRequired", false}}));
    } catch (const std::exception& e) {
        // The exception text goes to the log, while the client gets a fixed message.
        spdlog::error("[ConfigController] GET /api/config/tag-access failed: {}", e.what());
        cb(configError(500, "Could not read the configuration"));
    }
}

void ConfigController::putTagAccess(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto value = settings::parseTagAccessBody(rawJsonBody(req));
    if (!value) return cb(configError(400, "Body must be {\"defaultTagAccess\": \"open\" | \"restricted\"}"));
    try {
        std::string previous;
        // The old value is read in the same edit that replaces it, so the audit entry, the log
        // line and the reply name the value this request really overwrote.
        edit([&](json& doc) -> std::optional<Refusal> {
            previous = settings::readDefaultTagAccess(doc);
            doc["defaultTagAccess"] = *value;
            return std::nullopt;
        });
        // The live policy is loaded from the document after the edit, which is why the reply can
        // say that no restart is required. Applied earlier, it would still see the old value.
        services_.tagAccessPolicy.apply(*document());
        audit(caller, req, "TAG_ACCESS_CHANGE", "defaultTagAccess " + previous + " -> " + *value, "success");
        spdlog::warn("[ConfigController] Gateway tag access changed {} -> {} by '{}' (live, no restart).", previous,
                     *value, caller.username);
        cb(configReply(json{{"defaultTagAccess", *value}, {"previous", previous}, {"restartRequired", false}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

void ConfigController::postConfigProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const json body = jsonBody(req);
    if (!body.is_object() || !body.contains("name")) return cb(configError(400, "Required: name"));
    try {
        // Names are kept in upper case: "line1" is validated, stored, registered and audited as
        // "LINE1". The reserved-name tests in deleteConfigProvider rely on the same folding.
        const std::string name = core::upperAscii(memberText(body, "name"));
        if (const auto error = settings::validateProviderName(name); !error.empty()) return cb(configError(400, error));
        // A running provider of that name (DEFAULT among them) would be
        // replaced by an empty one: refuse it like a listed one.
        const bool running = services::TagTreeEdits(&services_.tagManager).hasProvider(name);
        const std::string description = memberText(body, "description");
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            json& providers = doc["providers"];
            if (!providers.is_array()) providers = json::array();
            // Stored names are compared without regard to case, since an entry in the document may
            // be spelled "Line1" and must still clash with "LINE1". An entry without a name counts
            // as the empty string.
            const bool listed = std::any_of(providers.begin(), providers.end(), [&](const json& p) {
                return core::equalsIgnoreCase(p.value("name", std::string()), name);
            });
            if (listed || running) return Refusal{409, "A provider named '" + name + "' already exists"};
            json entry{{"name", name}, {"type", "internal"}, {"defaultHistoryConnection", ""}, {"tags", json::array()}};
            if (!description.empty()) entry["description"] = description;
            providers.push_back(std::move(entry));
            return std::nullopt;
        });
        if (refusal) return cb(configError(refusal->status, refusal->text));
        // Registration waits until the entry has been accepted, so a refused request never creates
        // a running provider.
        services::TagTreeEdits(&services_.tagManager).registerProvider(name, config_->path().string());
        audit(caller, req, "CREATE_PROVIDER", name, "success");
        cb(configReply(json{{"name", name}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

void ConfigController::deleteConfigProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                            std::string rawName) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    // Folding comes first so that "default" and "Default" meet the same 403 as "DEFAULT". The raw
    // spelling is kept for the message about a provider that is not empty.
    const std::string name = core::upperAscii(rawName);
    if (name == "DEFAULT") return cb(configError(403, "The built-in DEFAULT provider cannot be deleted"));
    if (name == "SYSTEM") return cb(configError(403, "SYSTEM cannot be deleted"));
    try {
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            auto it = doc.find("providers");
            if (it == doc.end() || !it->is_array()) return Refusal{404, "Provider not found"};
            auto found = std::find_if(it->begin(), it->end(), [&](const json& p) {
                return core::equalsIgnoreCase(p.value("name", std::string()), name);
            });
            if (found == it->end()) return Refusal{404, "Provider not found"};
            // Both a null result and an empty container count as having no tags. Anything else
            // blocks the deletion with 409, so erasing the entry cannot take tags along with it.
            const json& tags = settings::providerTags(*found);
            if (!tags.is_null() && !tags.empty())
                return Refusal{409, "Provider '" + rawName + "' is not empty — delete or move its tags first"};
            it->erase(found);
            return std::nullopt;
        });
        if (refusal) return cb(configError(refusal->status, refusal->text));
        audit(caller, req, "DELETE_PROVIDER", name, "success");
        cb(configReply(json::object()));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

void ConfigController::getConfigScripts(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    try {
        // The document is fetched once and held, because the iterator and the end it is compared
        // with must come from the same JSON object. A missing "scripts" key gives an empty list.
        const auto doc = document();
        const auto it = doc->find("scripts");
        cb(configReply(json{{"scripts", it == doc->end() ? json::array() : *it}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

void ConfigController::patchConfigScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const json body = jsonBody(req);
    if (!body.is_object() || !body.contains("enabled")) return cb(configError(400, "Required: enabled (bool)"));
    try {
        bool before = false;
        bool after = false;
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            const auto scripts = doc.find("scripts");
            if (scripts == doc.end()) return Refusal{404, "Script not found"};
            for (auto& script : *scripts) {
                // Script names must match exactly, including case, unlike provider names. The
                // first match is changed and the search ends there.
                if (script.value("name", std::string()) != name) continue;
                // A script without an "enabled" key counts as enabled, so switching such a script
                // off is audited as going from "enabled" to "disabled".
                before = script.is_object() && script.value("enabled", true);
                after = settings::switchValue(body.at("enabled"));
                script["enabled"] = after;
                return std::nullopt;
            }
            return Refusal{404, "Script not found"};
        });
        if (refusal) return cb(configError(refusal->status, refusal->text));
        auditChange(caller, req, "UPDATE_SCRIPT_SWITCH", name, before ? "enabled" : "disabled",
                    after ? "enabled" : "disabled");
        cb(configReply(json::object()));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

}  // namespace arvane::api

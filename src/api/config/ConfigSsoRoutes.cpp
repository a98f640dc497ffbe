// The single sign-on settings. The client secret lives in the secret store
// and is never shown; the store is changed only once the document is saved,
// and the running sign-in service is told after that.

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ConfigReplies.h"
#include "api/RequestAuth.h"
#include "api/config/ConfigController.h"
#include "core/base/ISecretStore.h"
#include "core/config/BackupSecrets.h"
#include "core/config/SecretReference.h"
#include "security/auth/AuthManager.h"
#include "settings/SsoSettingsRules.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Serves and updates the "sso" section of the configuration document while keeping the client
// secret out of replies. An update first checks what the caller may change, then validates and
// merges the body, and decides inside the edit whether the secret is stored, removed or left
// alone. The secret store is touched after the edit succeeds, and the running service is notified
// last. A missing section, or a document that is not an object, reads as an empty object, so
// first-time setup follows the same path as a later change.
json storedSsoSection(const json& document) {
    if (!document.is_object()) return json::object();
    const auto it = document.find("sso");
    return it == document.end() ? json::object() : *it;
}

}  // namespace

void ConfigController::getSsoConfig(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    try {
        cb(configReply(settings::redactSsoClientSecret(settings::normaliseSsoSection(storedSsoSection(*document())))));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

void ConfigController::putSsoConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const json body = rawJsonBody(req);
    if (body.is_null()) return cb(configError(400, "Invalid JSON body"));
    security::auth::AuthManager* auth = &services_.authManager;
    core::ISecretStore* store = &services_.secretStore;

    // The judge answers role questions for this caller. Its canAssignRole lambda holds the caller
    // by reference, so the judge must not outlive the request.
    settings::SsoRoleJudge judge;
    judge.canManageUsers = auth->hasCapability(caller, security::auth::Capability::UserManagement);
    judge.roleExists = [auth](const std::string& role) { return auth->roleExists(role); };
    judge.canAssignRole = [auth, &caller](const std::string& role) { return auth->canAssignRole(caller, role); };

    json section;
    // These defaults describe a validation failure; the role check overwrites both, so a denied
    // change is audited under "sso." plus the field concerned.
    std::string auditTarget = "sso";
    std::string auditResult = "failure";
    // What the secret store must do once the document is saved.
    std::optional<std::string> secretName;
    std::optional<std::string> secretValue;
    std::optional<Refusal> refusal;
    try {
        refusal = edit([&](json& doc) -> std::optional<Refusal> {
            const json stored = storedSsoSection(doc);
            // An empty field name means the change is permitted. The check runs before validation,
            // so a caller without the rights gets 403 even if the values are also invalid.
            if (const auto field = settings::ssoRefusedChangeField(judge, stored, body, false); !field.empty()) {
                auditTarget = "sso." + field;
                auditResult = "denied-role-above-caller";
                return Refusal(403, "Changing sso." + field +
                                        " needs the UserManagement capability and, while the configuration maps "
                                        "users to a role holding a capability you do not have, is not allowed at all");
            }
            std::vector<std::string> errors;
            std::optional<std::string> newSecret;
            auto merged = settings::validateAndMergeSsoConfig(stored, body, judge.roleExists, errors, newSecret);
            if (!merged)
                return Refusal(400, "Invalid SSO configuration",
                               std::make_shared<const json>(
                                   json{{"error", "Invalid SSO configuration"}, {"errors", errors}}));
            // An absent secret is treated as "", which the test for a plain stored secret below
            // ignores.
            const json& previous = stored.is_object() && stored.contains("clientSecret") ? stored["clientSecret"]
                                                                                         : json("");
            const auto referenced = core::secretReferenceName(previous);
            // An existing reference keeps its name, so a new secret replaces the old value in the
            // store instead of leaving it behind under another name.
            const std::string name = referenced ? *referenced : std::string(settings::kSsoClientSecretName);
            if (!newSecret && previous.is_string() && !previous.get_ref<const std::string&>().empty())
                newSecret = previous.get<std::string>();  // a plain stored secret moves into the store
            // There are three outcomes. A non-empty secret is queued for the store and the
            // document gets a reference to it. An empty one clears the setting, and queues a
            // removal only if a reference existed. With none, the previous value is carried over.
            // For example, a stored plain "abc" with no new secret in the body takes the first
            // branch and becomes a reference.
            if (newSecret && !newSecret->empty()) {
                (*merged)["clientSecret"] = core::makeSecretReference(name);
                secretName = name;
                secretValue = *newSecret;
            } else if (newSecret) {
                (*merged)["clientSecret"] = "";
                if (referenced) secretName = name;
            } else {
                (*merged)["clientSecret"] = previous;
            }
            section = *merged;
            doc["sso"] = section;
            return std::nullopt;
        });
        // A name with a value means put, and a name alone means remove. If the edit refuses or
        // throws, neither happens and the old secret stays in place.
        if (!refusal && secretName) {
            if (secretValue) store->put(*secretName, *secretValue);
            else store->remove(*secretName);
        }
    } catch (const std::exception& e) {
        // secretValue is declared outside the try block, so this early return has to wipe it
        // itself; the other exits share the wipe below.
        if (secretValue) core::wipeString(*secretValue);
        audit(caller, req, "SSO_CONFIG_CHANGE", "sso", "failure");
        return cb(configFailure(e));
    }
    if (secretValue) core::wipeString(*secretValue);
    if (refusal) {
        audit(caller, req, "SSO_CONFIG_CHANGE", auditTarget, auditResult);
        return refuse(cb, *refusal);
    }
    // The section is saved either way; a caller who is only told "200" would
    // believe sign-ins already follow it, so a failed hand-over is in the reply.
    std::string reloadFailure;
    // The hook receives the merged section, in which a newly stored secret appears as a reference,
    // not as its text.
    if (live_.ssoChanged) {
        try {
            live_.ssoChanged(section);
        } catch (const std::exception& e) {
            reloadFailure = e.what();
            spdlog::error("[ConfigController] SSO hot-reload hook threw: {}", e.what());
        }
    }
    // Success is recorded even if the hook threw, because the audit entry concerns the saved
    // settings.
    audit(caller, req, "SSO_CONFIG_CHANGE", "sso", "success");
    spdlog::info("[ConfigController] SSO configuration updated by '{}'.", caller.username);
    json reply = settings::redactSsoClientSecret(section);
    if (!reloadFailure.empty())
        reply["warning"] = "The settings were saved, but the running sign-in service could not take them (" +
                           reloadFailure + "); they apply at the next start.";
    cb(configReply(reply));
}

}  // namespace arvane::api

// Local accounts, roles, and the password and lockout policies. Accounts and
// roles live in the authentication manager; the policies are saved in the
// gateway document and put into force in the authentication manager.

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ConfigReplies.h"
#include "api/RequestAuth.h"
#include "api/config/ConfigController.h"
#include "core/base/Ascii.h"
#include "core/base/StorageFull.h"
#include "security/auth/AccountNames.h"
#include "security/auth/AuthManager.h"
#include "settings/SecurityPolicyRules.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Serves the configuration console's users, roles, password policy and lockout policy. A change of
// an account or role takes the caller from the admitted request, checks the body, compares the
// caller's capabilities with those of the target, and then writes through storeChange; a false
// result goes to refusalOfStore, and success is audited before the reply. The two policies take
// another path: edit saves them in the document first, and the authentication manager gets the new
// value only after that. Refusals therefore leave the running policy as it was.
constexpr const char* kRoleAboveCaller = "You cannot give a user a role that holds capabilities you do not have";
constexpr const char* kTargetAboveCaller = "You cannot change a user whose role holds capabilities you do not have";

// Runs one change of the account store with the full-disk note cleared, so
// that refusalOfStore tells the store's own refusals from a full disk.
template <class Change>
bool storeChange(Change&& change) {
    // The note outlives a single write, so one left by an earlier failure would turn a plain
    // refusal, such as a duplicate name, into a 507.
    core::noteStoreWrite(false);
    return change();
}

// Call this straight after a storeChange that returned false, because it reads the note of the
// latest store write. The status and text passed in are used only when that write did not fail for
// space; a duplicate user name gives 409, the same request on a full disk 507.
web::HttpResponsePtr refusalOfStore(int status, const std::string& text) {
    return core::lastStoreWriteFailedForSpace() ? configError(507, core::kStorageFullReason) : configError(status, text);
}

// Used for comparing names, not for storing them. With " Designer" and a trailing tab, first is 1
// and last is 8, so eight characters are kept and the result is "designer".
std::string trimmedLower(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text that is empty or all blanks has no first character to keep; without this return the
    // length below would be computed from npos.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return core::lowerAscii(std::string_view(text).substr(first, last - first + 1));
}

}  // namespace

void ConfigController::getConfigUsers(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    security::auth::AuthManager* auth = &services_.authManager;
    // Starting from an explicit array makes an empty list go out as [] and not as null.
    json users = json::array();
    for (const auto& u : auth->listUsers())
        users.push_back(json{{"username", u.username}, {"role", u.role}, {"mfaEnabled", u.mfaEnabled}});
    cb(configReply(json{{"users", users}}));
}

// Checks run from the cheapest to the store itself: body shape, empty fields, role, name, the
// caller's ceiling, password, and last whether the name is free. Nothing is written until all of
// them pass, and anything thrown on the way is answered by configFailure.
void ConfigController::postConfigUser(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    security::auth::AuthManager* auth = &services_.authManager;
    const json body = jsonBody(req);
    if (!body.is_object() || !body.contains("username") || !body.contains("password") || !body.contains("role"))
        return cb(configError(400, "Required: username, password, role"));
    try {
        const std::string username = memberText(body, "username");
        const std::string password = memberText(body, "password");
        const std::string role = memberText(body, "role");
        if (username.empty() || password.empty())
            return cb(configError(400, "username and password must not be empty"));
        if (!auth->roleExists(role)) return cb(configError(400, "Invalid role: " + role));
        // Zero means the name is acceptable; any other code is turned into its message, which also
        // needs the current minimum password length.
        if (const int code = security::auth::validateAccountName(username); code != 0)
            return cb(configError(400, security::auth::credentialProblemMessage(code, auth->minPasswordLength())));
        // Without this ceiling, an account manager could create a user stronger than themselves
        // and sign in as that user. The attempt is both logged and audited.
        if (!auth->canAssignRole(caller, role)) {
            spdlog::warn("[ConfigController] '{}' ({}) refused: cannot create a user with role '{}' (it holds "
                         "capabilities the caller does not, or it is Admin).",
                         caller.username, caller.role, role);
            audit(caller, req, "CREATE_USER", username, "denied-role-above-caller");
            return cb(configError(403, kRoleAboveCaller));
        }
        // Must precede validatePassword, which judges by the policy the manager holds at that
        // moment.
        syncPasswordPolicy();
        if (const auto error = auth->validatePassword(password)) return cb(configError(400, *error));
        if (const auto error = auth->checkNewAccountName(username)) return cb(configError(409, *error));
        // The check above does not reserve the name, so addUser can still refuse it if another
        // request took it in between; hence the same 409.
        if (!storeChange([&] { return auth->addUser(username, password, role); }))
            return cb(refusalOfStore(409, "User '" + username + "' already exists"));
        audit(caller, req, "CREATE_USER", username, "success");
        spdlog::info("[ConfigController] User '{}' created with role '{}'.", username, role);
        cb(configReply(json{{"username", username}, {"role", role}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

// Changes the role, the password or both. Both values are validated, and the caller's right to the
// target checked, before the first write, so a bad password does not leave a role already changed.
void ConfigController::patchConfigUser(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                       std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    security::auth::AuthManager* auth = &services_.authManager;
    const json body = jsonBody(req);
    if (!body.is_object()) return cb(configError(400, "Invalid JSON body"));
    // Presence of the key is what counts, not its value: an empty password is a refused change,
    // while an absent one means the password is left alone.
    const bool hasRole = body.contains("role");
    const bool hasPassword = body.contains("password");
    if (!hasRole && !hasPassword) return cb(configError(400, "No updatable fields provided"));
    try {
        const std::string role = hasRole ? memberText(body, "role") : std::string();
        const std::string password = hasPassword ? memberText(body, "password") : std::string();
        if (hasRole && !auth->roleExists(role)) return cb(configError(400, "Invalid role: " + role));
        if (hasPassword) {
            if (password.empty()) return cb(configError(400, "password must not be empty"));
            syncPasswordPolicy();
            if (const auto error = auth->validatePassword(password)) return cb(configError(400, *error));
        }
        // This looks at the role the target has now; canAssignRole below looks at the role it
        // would get. Both are needed: a caller may be entitled to manage a low-ranked user and
        // still not be entitled to raise that user to Admin.
        if (!auth->canManageUser(caller, name)) {
            audit(caller, req, "UPDATE_USER", name, "denied-target-above-caller");
            return cb(configError(403, kTargetAboveCaller));
        }
        if (hasRole) {
            if (!auth->canAssignRole(caller, role)) {
                audit(caller, req, "UPDATE_USER", name, "denied-role-above-caller");
                return cb(configError(403, kRoleAboveCaller));
            }
            // A false result has two possible causes here, an unknown user or the last Admin
            // losing the role, so the text names both.
            if (!storeChange([&] { return auth->updateUserRole(name, role); }))
                return cb(refusalOfStore(409, "Cannot update user '" + name + "' (not found or last Admin)"));
        }
        // Wrapped separately from the role change, so that a refusal is judged by the note of this
        // write alone.
        if (hasPassword && !storeChange([&] { return auth->changePassword(name, password); }))
            return cb(refusalOfStore(404, "User '" + name + "' not found"));
        audit(caller, req, "UPDATE_USER", name, "success");
        cb(configReply(json{{"updated", true}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

void ConfigController::deleteConfigUser(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                        std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    security::auth::AuthManager* auth = &services_.authManager;
    const auto users = auth->listUsers();
    // Looking the name up first, by exact match, gives an unknown user a 404 and lets a later
    // false from removeUser be reported as the last Admin account.
    if (std::none_of(users.begin(), users.end(), [&](const security::auth::UserSummary& u) { return u.username == name; }))
        return cb(configError(404, "User '" + name + "' not found"));
    if (!auth->canManageUser(caller, name))
        return cb(configError(403, "You cannot remove a user whose role holds capabilities you do not have"));
    if (!storeChange([&] { return auth->removeUser(name); }))
        return cb(refusalOfStore(409, "Cannot remove the last Admin account"));
    audit(caller, req, "DELETE_USER", name, "success");
    cb(configReply(json{{"deleted", true}}));
}

void ConfigController::postRevokeUserTokens(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                            std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    security::auth::AuthManager* auth = &services_.authManager;
    // Ending someone's sessions is managing them: the same ceiling applies.
    if (!auth->canManageUser(caller, name)) {
        audit(caller, req, "REVOKE_TOKENS", name, "denied-target-above-caller");
        return cb(configError(403, kTargetAboveCaller));
    }
    // Not wrapped in storeChange: a false result is answered as an unknown user, with no full-disk
    // case to tell apart.
    if (!auth->revokeAllTokens(name)) return cb(configError(404, "User '" + name + "' not found"));
    audit(caller, req, "REVOKE_TOKENS", name, "success");
    cb(configReply(json{{"revoked", true}}));
}

// An administrator's reset for a user who can no longer pass the second step. It answers 404 for
// an unknown user, 403 above the caller's ceiling and 409 when there is nothing to clear, and
// changes the store only after all three.
void ConfigController::deleteUserMfa(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    security::auth::AuthManager* auth = &services_.authManager;
    const auto status = auth->mfaStatus(name);
    // An empty status means there is no such user; a user without two-step sign-in has a status
    // whose enrolled is false, handled below.
    if (!status) return cb(configError(404, "User '" + name + "' not found"));
    if (!auth->canManageUser(caller, name)) {
        audit(caller, req, "MFA_ADMIN_RESET", name, "denied-target-above-caller");
        return cb(configError(403, kTargetAboveCaller));
    }
    if (!status->enrolled)
        return cb(configError(409, "Two-step sign-in is not on for '" + name + "'. Nothing was changed."));
    if (!storeChange([&] { return auth->clearMfa(name); }))
        return cb(refusalOfStore(409, "Two-step sign-in could not be cleared for '" + name + "'."));
    audit(caller, req, "MFA_ADMIN_RESET", name, "success");
    spdlog::warn("[ConfigController] Two-step sign-in of '{}' cleared by '{}'", name, caller.username);
    // Sessions opened before the reset are ended too. The reset has already succeeded by now, so a
    // false result does not fail the request; it only leaves out the second audit entry.
    if (auth->revokeAllTokens(name)) audit(caller, req, "REVOKE_TOKENS", name, "success");
    // The two flags are independent: mfaEnabled is false after the reset, while required tells
    // whether local accounts must use two-step sign-in all the same.
    cb(configReply(
        json{{"username", name}, {"mfaEnabled", false}, {"required", auth->requireMfaForLocalAccounts()}}));
}

void ConfigController::getConfigRoles(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    security::auth::AuthManager* auth = &services_.authManager;
    json roles = json::array();
    for (const auto& r : auth->listRoles())
        roles.push_back(json{{"name", r.name}, {"capabilities", security::auth::capabilityNames(r.capabilities)}});
    cb(configReply(json{{"roles", roles}}));
}

// Creates a role from a name and a capability list. The caller must hold every capability in the
// list, otherwise they could build a role stronger than their own.
void ConfigController::postConfigRole(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    security::auth::AuthManager* auth = &services_.authManager;
    const json body = jsonBody(req);
    if (!body.is_object() || !body.contains("name") || !body.contains("capabilities"))
        return cb(configError(400, "Required: name, capabilities[]"));
    try {
        const std::string name = memberText(body, "name");
        if (name.empty()) return cb(configError(400, "name must not be empty"));
        // The comparison ignores case and outer blanks, so " DESIGNER " is refused as well; a role
        // of that name could not be told from Developer on screen. Other names are passed on as
        // sent, untrimmed.
        if (trimmedLower(name) == "designer")
            return cb(configError(
                422, "'Designer' is the built-in display name of the Developer role; choose another name"));
        // The parser returns either an error text or the set. The set below is a reference into
        // this variant, so the variant has to live until the store call is done.
        auto parsed = settings::parseCapabilityList(body.at("capabilities"));
        if (auto* error = std::get_if<std::string>(&parsed)) return cb(configError(400, *error));
        const auto& set = std::get<security::auth::CapabilitySet>(parsed);
        if (!auth->roleCoversCapabilities(caller, set)) {
            audit(caller, req, "CREATE_ROLE", name, "denied-capability-above-caller");
            return cb(configError(403, "You cannot give a role a capability you do not have"));
        }
        if (!storeChange([&] { return auth->addRole(name, set); }))
            return cb(refusalOfStore(409, "Role '" + name + "' already exists or is invalid"));
        audit(caller, req, "CREATE_ROLE", name, "success");
        cb(configReply(json::object()));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

// The list is the role's complete new set, not an addition: a capability left out is taken away.
void ConfigController::putConfigRole(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    security::auth::AuthManager* auth = &services_.authManager;
    const json body = jsonBody(req);
    if (!body.is_object() || !body.contains("capabilities")) return cb(configError(400, "Required: capabilities[]"));
    auto parsed = settings::parseCapabilityList(body.at("capabilities"));
    if (auto* error = std::get_if<std::string>(&parsed)) return cb(configError(400, *error));
    const auto& set = std::get<security::auth::CapabilitySet>(parsed);
    if (!auth->roleExists(name)) return cb(configError(404, "Role '" + name + "' not found"));
    // The first test covers the role as it stands, the second the set it would get. If a role
    // holds A and B and the caller only A, the new list [A] passes the second test, yet the first
    // refuses it, since the edit would take B from a role above the caller.
    if (!auth->canAssignRole(caller, name) || !auth->roleCoversCapabilities(caller, set)) {
        audit(caller, req, "UPDATE_ROLE", name, "denied-capability-above-caller");
        return cb(configError(403, "You cannot edit a role that holds, or give it, a capability you do not have"));
    }
    if (!storeChange([&] { return auth->updateRole(name, set); }))
        return cb(refusalOfStore(409, "Cannot remove core flags from the protected Admin role"));
    audit(caller, req, "UPDATE_ROLE", name, "success");
    cb(configReply(json::object()));
}

// Answers 404 for an unknown role before the ceiling is checked. A role that still has users is
// refused by the store, so no account is left pointing at a missing role.
void ConfigController::deleteConfigRole(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                        std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    security::auth::AuthManager* auth = &services_.authManager;
    if (!auth->roleExists(name)) return cb(configError(404, "Role '" + name + "' not found"));
    if (!auth->canAssignRole(caller, name))
        return cb(configError(403, "You cannot delete a role that holds a capability you do not have"));
    if (!storeChange([&] { return auth->deleteRole(name); }))
        return cb(refusalOfStore(409, "Cannot delete the Admin role or a role with assigned users"));
    audit(caller, req, "DELETE_ROLE", name, "success");
    cb(configReply(json{{"deleted", true}}));
}

void ConfigController::getPasswordPolicy(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    security::auth::AuthManager* auth = &services_.authManager;
    // Done before the minimum is read, so the reply shows the policy as synced and not an older
    // value held by the manager.
    syncPasswordPolicy();
    cb(configReply(json{{"minLength", auth->minPasswordLength()},
                        {"defaultMinLength", settings::kDefaultMinPasswordLength},
                        {"maxMinLength", settings::kHighestMinPasswordLength},
                        {"restartRequired", false}}));
}

void ConfigController::putPasswordPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    security::auth::AuthManager* auth = &services_.authManager;
    const json body = rawJsonBody(req);
    // Only a JSON integer passes: "12" is a string and 12.0 a floating-point number, and both get
    // 400.
    if (!body.is_object() || !body.contains("minLength") || !body.at("minLength").is_number_integer())
        return cb(configError(400, "Body must be {\"minLength\": a whole number}"));
    // The range is checked on the JSON value itself, ahead of the conversion to a 64-bit integer
    // below.
    if (const auto error = settings::checkMinPasswordLength(body.at("minLength"))) return cb(configError(400, *error));
    const auto minLength = body.at("minLength").get<std::int64_t>();
    // Has to be read before the new value is put into force, since the audit entry and the reply
    // report it as the old one.
    const auto previous = static_cast<std::int64_t>(auth->minPasswordLength());
    try {
        // Saving comes before setMinPasswordLength: if the save throws, the reply is 500 and the
        // old minimum stays in force. The edit step has no refusal of its own, so its result is
        // not looked at.
        edit([&](json& doc) -> std::optional<Refusal> {
            // Indexing creates the section as null when it is absent; that, or any other
            // non-object, is replaced by an empty object. An existing object keeps its other keys.
            json& section = doc["passwordPolicy"];
            if (!section.is_object()) section = json::object();
            section["minLength"] = minLength;
            return std::nullopt;
        });
    } catch (const std::exception& e) {
        spdlog::error("[ConfigController] PUT /api/config/password-policy failed: {}", e.what());
        return cb(configError(500, "Could not save the configuration"));
    }
    auth->setMinPasswordLength(static_cast<std::size_t>(minLength));
    // Records the old and new values separately as well as in the text; going from 8 to 12 reads
    // "minLength 8 -> 12".
    auditChange(caller, req, "PASSWORD_POLICY_CHANGE", fmt::format("minLength {} -> {}", previous, minLength),
                std::to_string(previous), std::to_string(minLength));
    spdlog::warn("[ConfigController] Minimum password length changed {} -> {} by '{}' (live, no restart).", previous,
                 minLength, caller.username);
    cb(configReply(json{{"minLength", minLength}, {"previous", previous}, {"restartRequired", false}}));
}

void ConfigController::getLockoutPolicy(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    security::auth::AuthManager* auth = &services_.authManager;
    // Reports the policy in force in the manager, built by the same helper as the reply to a
    // change, so both have one shape.
    cb(configReply(settings::lockoutPolicyReply(auth->lockoutPolicy())));
}

void ConfigController::putLockoutPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    security::auth::AuthManager* auth = &services_.authManager;
    const json body = rawJsonBody(req);
    if (!body.is_object()) return cb(configError(400, "Body must be a JSON object"));
    // Both are declared outside the edit step because the code after it still needs them: the new
    // policy to put into force, the previous one for the audit entry.
    security::auth::LockoutPolicy previous;
    security::auth::LockoutPolicy policy;
    try {
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            previous = auth->lockoutPolicy();
            // The new policy starts as a copy of the current one, so whatever the check does not
            // set from the body keeps its present value.
            policy = previous;
            // Returning here comes before the document is touched; the refusal travels out through
            // edit and becomes the reply.
            if (const auto error = settings::checkLockoutPolicySection(body, policy)) return Refusal{400, *error};
            doc["lockoutPolicy"] = settings::lockoutPolicyToJson(policy);
            return std::nullopt;
        });
        if (refusal) return cb(configError(refusal->status, refusal->text));
    } catch (const std::exception& e) {
        spdlog::error("[ConfigController] PUT /api/config/lockout-policy failed: {}", e.what());
        return cb(configError(500, "Could not save the configuration"));
    }
    // Reached only when the save neither refused nor threw, so the running policy does not get
    // ahead of the saved one.
    auth->setLockoutPolicy(policy);
    const auto oldMode = security::auth::lockoutModeName(previous.mode);
    const auto newMode = security::auth::lockoutModeName(policy.mode);
    auditChange(caller, req, "LOCKOUT_POLICY_CHANGE", "mode " + oldMode + " -> " + newMode,
                settings::lockoutPolicyToJson(previous).dump(), settings::lockoutPolicyToJson(policy).dump());
    // Switching lockout off gets its own log text, since failed password checks are no longer
    // slowed down from this moment.
    if (policy.mode == security::auth::LockoutMode::Off)
        spdlog::warn("[ConfigController] Login lockout switched OFF by '{}': failed password checks are no longer "
                     "throttled.",
                     caller.username);
    else
        spdlog::warn("[ConfigController] Login lockout policy changed by '{}' (mode {}, live, no restart).",
                     caller.username, newMode);
    cb(configReply(settings::lockoutPolicyReply(policy)));
}

}  // namespace arvane::api

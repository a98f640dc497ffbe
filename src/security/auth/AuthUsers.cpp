// Accounts, roles, single-sign-on names and the authority checks, kept by the
// user store; what an account change means for tokens, refresh chains and
// two-step sign-ins under way is settled here.

#include <thread>

#include <spdlog/spdlog.h>

#include "security/auth/AuthManager.h"
#include "core/base/ISecretStore.h"

namespace arvane::security::auth {

// The password is hashed before the store judges the name and role, so a refused request costs a
// full derivation too.
bool AuthManager::addUser(const std::string& username, std::string_view password, const std::string& role) {
    return users_.addUser(username, hashPassword(password), role, false);
}

// Differs from addUser only in the final flag. Nothing here tests whether accounts already exist;
// that is left to the store.
bool AuthManager::addFirstUser(const std::string& username, std::string_view password, const std::string& role) {
    return users_.addUser(username, hashPassword(password), role, true);
}

// Takes a finished hash and passes it on as it is. Plain text given here would not be hashed on
// the way.
bool AuthManager::importUser(const std::string& username, const std::string& passwordHash, const std::string& role) {
    return users_.importUser(username, passwordHash, role);
}

std::optional<std::string> AuthManager::checkNewAccountName(const std::string& username) const {
    return users_.checkNewAccountName(username);
}

bool AuthManager::changePassword(const std::string& username, std::string_view newPassword) {
    if (!users_.changePassword(username, hashPassword(newPassword))) return false;
    // Makes verifications kept under the old count stale. It follows the store's change, so a
    // check that reads the new count also sees the new password's effect.
    ++revocationCounter_;
    spdlog::info("[AuthManager] password changed for user '{}' (existing tokens revoked)", username);
    return true;
}

bool AuthManager::updateUserRole(const std::string& username, const std::string& role) {
    bool changed = false;
    if (!users_.updateUserRole(username, role, &changed)) return false;
    // Giving a user the role they already have succeeds without touching the counter, so kept
    // verifications go on being used.
    if (!changed) return true;
    ++revocationCounter_;
    spdlog::info("[AuthManager] role updated for user '{}' -> '{}' (existing tokens revoked)", username, role);
    return true;
}

// The account goes first: from then on issueToken finds no local user and refuses, so nothing new
// can be issued while the refresh records, pending enrolment and two-step secret are cleared away.
bool AuthManager::removeUser(const std::string& username) {
    // The removed record is kept because it names the two-step secret, which could not be looked
    // up once the account is gone.
    const auto removed = users_.removeUser(username);
    if (!removed) return false;
    refresh_.eraseLocalRecordsOf(username);
    ++revocationCounter_;
    spdlog::info("[AuthManager] removed user '{}'", username);
    pending_.endEnrollment(username);
    // There may be no secret store, and an empty name means there is no secret to erase. Either
    // way this step is skipped and the removal goes on.
    if (core::ISecretStore* store = secretStore_.load(); store && !removed->mfaSecretName.empty()) {
        try {
            store->remove(removed->mfaSecretName);
        } catch (const std::exception& e) {
            // Logged and not passed on: the account is already removed, so a secret left behind
            // must not make the removal look failed or skip the save below.
            spdlog::warn("[AuthManager] the two-step secret of removed user '{}' could not be erased: {}", username,
                         e.what());
        }
    }
    // Writes out the erasure of the refresh records made above, which until here was not saved by
    // this method.
    refresh_.save();
    return true;
}

// Ends every token of the user, then gives the caller a fresh one. An empty result can also mean
// that the revocation went through but no new token could be issued.
std::optional<std::string> AuthManager::revokeAllTokensAndReissue(const std::string& username) {
    if (!revokeAllTokens(username)) return std::nullopt;
    // Issue times carry milliseconds; the new token must lie after the cut-off.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The empty role is a placeholder: for a local user issueToken takes the role from the
    // account.
    return issueToken(username, {}, "local");
}

bool AuthManager::addRole(const std::string& name, const CapabilitySet& capabilities) {
    return users_.addRole(name, capabilities);
}

bool AuthManager::updateRole(const std::string& name, const CapabilitySet& capabilities) {
    return users_.updateRole(name, capabilities);
}

bool AuthManager::deleteRole(const std::string& name) { return users_.deleteRole(name); }

bool AuthManager::registerFederatedUser(const std::string& username) {
    return users_.registerFederatedUser(username);
}

bool AuthManager::revokeAllFederatedTokens() {
    if (!users_.revokeAllFederatedTokens()) return false;
    // The counter is shared by all users, so local tokens lose their kept verifications too. They
    // are not revoked by this; they just go through a full check next time.
    ++revocationCounter_;
    spdlog::warn("[AuthManager] revoked all federated (SSO) tokens");
    return true;
}

// Only the role name is taken from the caller's claims, here and in the two checks below; the
// store decides what that role may do.
bool AuthManager::roleCoversCapabilities(const TokenClaims& caller, const CapabilitySet& capabilities) const {
    return users_.roleCoversCapabilities(caller.role, capabilities);
}

bool AuthManager::canAssignRole(const TokenClaims& caller, const std::string& role) const {
    return users_.canAssignRole(caller.role, role);
}

bool AuthManager::canManageUser(const TokenClaims& caller, const std::string& username) const {
    return users_.canManageUser(caller.role, username);
}

std::vector<UserSummary> AuthManager::listUsers() const { return users_.listUsers(); }

std::vector<RoleSummary> AuthManager::listRoles() const { return users_.listRoles(); }

}  // namespace arvane::security::auth

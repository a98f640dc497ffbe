// Accounts, roles, single-sign-on names and the authority checks. Every
// change is written to the users file while the users lock is held; a change
// that cannot be written is undone and reported as failed.

#include <thread>

#include <spdlog/spdlog.h>

#include "security/auth/AccountNames.h"
#include "security/CryptoUtils.h"
#include "security/auth/AuthManager.h"
#include "security/auth/AuthManagerDetail.h"
#include "security/ISecretStore.h"

namespace arvane::security::auth {

using namespace auth_detail;

namespace {

bool isBuiltInRoleName(const std::string& name) {
    return name == "Admin" || name == "Developer" || name == "Operator" || name == "Viewer";
}

std::size_t countAdmins(const std::unordered_map<std::string, UserRecord>& users) {
    std::size_t n = 0;
    for (const auto& [name, rec] : users)
        if (rec.role == "Admin") ++n;
    return n;
}

}  // namespace

bool AuthManager::hasLocalUserIgnoringCase(const std::string& username) const {
    const std::string folded = core::lowerAscii(username);
    for (const auto& [name, rec] : users_)
        if (core::lowerAscii(name) == folded) return true;
    return false;
}

std::optional<std::string> AuthManager::roleOfLocked(const std::string& username) const {
    const auto it = users_.find(username);
    if (it == users_.end()) return std::nullopt;
    return it->second.role;
}

bool AuthManager::addUser(const std::string& username, std::string_view password, const std::string& role) {
    const std::string hash = hashPassword(password);
    std::unique_lock lock(usersMutex_);
    return addUserLocked(username, hash, role, false);
}

bool AuthManager::addFirstUser(const std::string& username, std::string_view password, const std::string& role) {
    const std::string hash = hashPassword(password);
    std::unique_lock lock(usersMutex_);
    return addUserLocked(username, hash, role, true);
}

bool AuthManager::addUserLocked(const std::string& username, const std::string& passwordHash,
                                const std::string& role, bool firstAccount) {
    if (refuseIfCorrupt("adding a user")) return false;
    if (firstAccount && !users_.empty()) {
        spdlog::warn("[AuthManager] first-user creation refused: accounts already exist");
        return false;
    }
    if (users_.count(username) || hasLocalUserIgnoringCase(username)) {
        spdlog::warn("[AuthManager] user '{}' already exists", username);
        return false;
    }
    if (federatedUsers_.count(core::lowerAscii(username))) {
        spdlog::warn("[AuthManager] addUser('{}') refused: an SSO user signs in under that name", username);
        return false;
    }
    if (!roles_.count(role)) {
        spdlog::warn("[AuthManager] addUser('{}') refers to unknown role '{}'", username, role);
        return false;
    }
    users_[username] = UserRecord{username, passwordHash, role, SysTime{}, CryptoUtils::randomHex(16)};
    if (!writeUsersFile()) {
        users_.erase(username);
        return false;
    }
    spdlog::info("[AuthManager] added user '{}' with role '{}'", username, role);
    return true;
}

bool AuthManager::importUser(const std::string& username, const std::string& passwordHash, const std::string& role) {
    std::unique_lock lock(usersMutex_);
    if (refuseIfCorrupt("importing a user")) return false;
    if (users_.count(username)) return false;
    if (isReservedAccountName(username) || hasLocalUserIgnoringCase(username) ||
        federatedUsers_.count(core::lowerAscii(username))) {
        spdlog::warn(
            "[AuthManager] import of user '{}' skipped: reserved name or a name already in use (names are not "
            "case-sensitive)",
            username);
        return false;
    }
    users_[username] = UserRecord{username, passwordHash, role, SysTime{}, CryptoUtils::randomHex(16)};
    return true;
}

std::optional<std::string> AuthManager::checkNewAccountName(const std::string& username) const {
    std::shared_lock lock(usersMutex_);
    if (hasLocalUserIgnoringCase(username))
        return "An account with that name already exists (account names are not case-sensitive).";
    if (federatedUsers_.count(core::lowerAscii(username)))
        return "That name belongs to a single sign-on (SSO) user. Choose a different name.";
    return std::nullopt;
}

bool AuthManager::changePassword(const std::string& username, std::string_view newPassword) {
    const std::string hash = hashPassword(newPassword);
    {
        std::unique_lock lock(usersMutex_);
        if (refuseIfCorrupt("changing a password")) return false;
        const auto it = users_.find(username);
        if (it == users_.end()) return false;
        const UserRecord previous = it->second;
        it->second.passwordHash = hash;
        it->second.tokensInvalidBefore = systemNow();
        if (!writeUsersFile()) {
            it->second = previous;
            return false;
        }
    }
    ++revocationCounter_;
    spdlog::info("[AuthManager] password changed for user '{}' (existing tokens revoked)", username);
    return true;
}

bool AuthManager::updateUserRole(const std::string& username, const std::string& role) {
    {
        std::unique_lock lock(usersMutex_);
        if (refuseIfCorrupt("changing a user's role")) return false;
        const auto it = users_.find(username);
        if (it == users_.end()) return false;
        if (!roles_.count(role)) {
            spdlog::warn("[AuthManager] updateUserRole('{}') to unknown role '{}'", username, role);
            return false;
        }
        if (it->second.role == role) return true;
        if (it->second.role == "Admin" && countAdmins(users_) < 2) {
            spdlog::warn("[AuthManager] refused to demote last Admin user '{}'", username);
            return false;
        }
        const UserRecord previous = it->second;
        it->second.role = role;
        it->second.tokensInvalidBefore = systemNow();
        if (!writeUsersFile()) {
            it->second = previous;
            return false;
        }
    }
    ++revocationCounter_;
    spdlog::info("[AuthManager] role updated for user '{}' -> '{}' (existing tokens revoked)", username, role);
    return true;
}

bool AuthManager::removeUser(const std::string& username) {
    std::string secretName;
    {
        std::unique_lock lock(usersMutex_);
        if (refuseIfCorrupt("removing a user")) return false;
        const auto it = users_.find(username);
        if (it == users_.end()) {
            spdlog::warn("[AuthManager] removeUser called for unknown user '{}'", username);
            return false;
        }
        if (it->second.role == "Admin" && countAdmins(users_) <= 1) {
            spdlog::warn("[AuthManager] refused to delete last Admin user '{}'", username);
            return false;
        }
        const UserRecord previousUser = it->second;
        std::optional<MfaRecord> previousMfa;
        if (const auto m = mfaRecords_.find(username); m != mfaRecords_.end()) {
            previousMfa = m->second;
            mfaRecords_.erase(m);
        }
        users_.erase(it);
        if (!writeUsersFile()) {
            users_[username] = previousUser;
            if (previousMfa) mfaRecords_[username] = *previousMfa;
            return false;
        }
        if (previousMfa) secretName = previousMfa->secretName;
        eraseLocalRefreshRecordsOf(username);
    }
    ++revocationCounter_;
    spdlog::info("[AuthManager] removed user '{}'", username);
    {
        std::lock_guard lock(mfaPendingMutex_);
        pendingEnrollments_.erase(username);
    }
    if (security::ISecretStore* store = secretStore_.load(); store && !secretName.empty()) {
        try {
            store->remove(secretName);
        } catch (const std::exception& e) {
            spdlog::warn("[AuthManager] the two-step secret of removed user '{}' could not be erased: {}", username,
                         e.what());
        }
    }
    saveRefreshStore();
    return true;
}

std::optional<std::string> AuthManager::revokeAllTokensAndReissue(const std::string& username) {
    if (!revokeAllTokens(username)) return std::nullopt;
    // Issue times carry milliseconds; the new token must lie after the cut-off.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return issueToken(username, {}, "local");
}

bool AuthManager::addRole(const std::string& name, const CapabilitySet& capabilities) {
    std::unique_lock lock(usersMutex_);
    if (refuseIfCorrupt("adding a role")) return false;
    if (name.empty() || roles_.count(name)) {
        spdlog::warn("[AuthManager] addRole rejected — empty or duplicate name '{}'", name);
        return false;
    }
    roles_[name] = capabilities;
    const bool wasDeleted = deletedBuiltInRoles_.erase(name) > 0;
    if (!writeUsersFile()) {
        roles_.erase(name);
        if (wasDeleted) deletedBuiltInRoles_.insert(name);
        return false;
    }
    spdlog::info("[AuthManager] added role '{}' ({} capabilities)", name, capabilities.size());
    return true;
}

bool AuthManager::updateRole(const std::string& name, const CapabilitySet& capabilities) {
    std::unique_lock lock(usersMutex_);
    if (refuseIfCorrupt("updating a role")) return false;
    const auto it = roles_.find(name);
    if (it == roles_.end()) return false;
    if (!keepsAdminCoreCapabilities(name, capabilities)) {
        spdlog::warn("[AuthManager] refused to strip core flags from protected '{}' role", name);
        return false;
    }
    CapabilitySet previous = std::move(it->second);
    it->second = capabilities;
    if (!writeUsersFile()) {
        it->second = std::move(previous);
        return false;
    }
    spdlog::info("[AuthManager] updated role '{}' ({} capabilities)", name, capabilities.size());
    return true;
}

bool AuthManager::deleteRole(const std::string& name) {
    std::unique_lock lock(usersMutex_);
    if (refuseIfCorrupt("deleting a role")) return false;
    if (name == "Admin") {
        spdlog::warn("[AuthManager] refused to delete the protected Admin role");
        return false;
    }
    const auto it = roles_.find(name);
    if (it == roles_.end()) return false;
    for (const auto& [user, rec] : users_) {
        if (rec.role == name) {
            spdlog::warn("[AuthManager] refused to delete role '{}' — users still assigned", name);
            return false;
        }
    }
    CapabilitySet previous = std::move(it->second);
    roles_.erase(it);
    // Remembered so the built-in role does not come back at the next start.
    const bool builtIn = isBuiltInRoleName(name);
    if (builtIn) deletedBuiltInRoles_.insert(name);
    if (!writeUsersFile()) {
        roles_[name] = std::move(previous);
        if (builtIn) deletedBuiltInRoles_.erase(name);
        return false;
    }
    spdlog::info("[AuthManager] deleted role '{}'", name);
    return true;
}

bool AuthManager::registerFederatedUser(const std::string& username) {
    if (username.empty()) return false;
    const std::string folded = core::lowerAscii(username);
    {
        std::shared_lock lock(usersMutex_);
        if (hasLocalUserIgnoringCase(username)) return false;
        if (federatedUsers_.count(folded)) return true;
    }
    std::unique_lock lock(usersMutex_);
    if (hasLocalUserIgnoringCase(username)) return false;
    if (federatedUsers_.count(folded)) return true;
    if (federatedUsers_.size() >= kMaxFederatedUsers) {
        // An unrecorded name could later be taken by a new local account.
        spdlog::warn("[AuthManager] single sign-on user '{}' refused: the list of SSO names is full ({})", username,
                     kMaxFederatedUsers);
        return false;
    }
    federatedUsers_.insert(folded);
    if (!writeUsersFile()) {
        federatedUsers_.erase(folded);
        return false;
    }
    return true;
}

bool AuthManager::revokeAllFederatedTokens() {
    {
        std::unique_lock lock(usersMutex_);
        const SysTime previous = federatedCutoff_;
        federatedCutoff_ = systemNow();
        if (!writeUsersFile()) {
            federatedCutoff_ = previous;
            return false;
        }
    }
    ++revocationCounter_;
    spdlog::warn("[AuthManager] revoked all federated (SSO) tokens");
    return true;
}

bool AuthManager::roleCoversCapabilities(const TokenClaims& caller, const CapabilitySet& capabilities) const {
    std::shared_lock lock(usersMutex_);
    const auto role = roles_.find(caller.role);
    if (role == roles_.end()) return capabilities.empty();
    for (Capability c : capabilities)
        if (!role->second.count(c)) return false;
    return true;
}

bool AuthManager::canAssignRole(const TokenClaims& caller, const std::string& roleName) const {
    std::shared_lock lock(usersMutex_);
    const auto role = roles_.find(roleName);
    if (role == roles_.end()) return false;
    if (roleName == "Admin" && caller.role != "Admin") return false;
    const auto own = roles_.find(caller.role);
    if (own == roles_.end()) return role->second.empty();
    for (Capability c : role->second)
        if (!own->second.count(c)) return false;
    return true;
}

bool AuthManager::canManageUser(const TokenClaims& caller, const std::string& username) const {
    std::optional<std::string> role;
    bool roleKnown = false;
    {
        std::shared_lock lock(usersMutex_);
        role = roleOfLocked(username);
        roleKnown = role && roles_.count(*role);
    }
    if (!role) return true;  // the operation that follows refuses an unknown account
    // An account whose role is gone cannot be judged by capabilities: only an
    // Admin may touch it.
    if (!roleKnown) return caller.role == "Admin";
    return canAssignRole(caller, *role);
}

std::vector<UserSummary> AuthManager::listUsers() const {
    std::shared_lock lock(usersMutex_);
    std::vector<UserSummary> out;
    for (const auto& [name, rec] : users_) out.push_back(UserSummary{name, rec.role, mfaRecords_.count(name) > 0});
    return out;
}

std::vector<RoleSummary> AuthManager::listRoles() const {
    std::shared_lock lock(usersMutex_);
    std::vector<RoleSummary> out;
    for (const auto& [name, caps] : roles_) out.push_back(RoleSummary{name, caps});
    return out;
}

}  // namespace arvane::security::auth

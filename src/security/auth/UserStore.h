#pragma once

// The accounts, roles, single-sign-on names, token cut-offs and two-step
// records of the gateway, and the users file (arvane_users.json) they live
// in. Every change is written to the file while the store's lock is held; a
// change that cannot be written is undone and reported as failed, so memory
// and file never disagree. A file that exists but cannot be read is kept
// byte for byte and never overwritten. Safe to call from any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/AtomicFile.h"
#include "core/base/ReentrantSharedMutex.h"
#include "security/auth/AuthTypes.h"
#include "security/auth/Capability.h"
#include "security/auth/TokenClaims.h"

namespace arvane::security::auth {

// False only for "Admin" without KordoConfig, UserManagement and AuditLogAccess.
bool keepsAdminCoreCapabilities(std::string_view roleName, const CapabilitySet& capabilities);

class UserStore final {
public:
    // An empty path keeps everything in memory; an empty clock is the real one;
    // `rename` publishes each new version of the file (empty: rename(2)).
    UserStore(std::string path, core::RenameFn rename, std::function<SysTime()> clock = {});
    UserStore(const UserStore&) = delete;
    UserStore& operator=(const UserStore&) = delete;

    // Reads the file once, before the store is shared.
    void load();
    const std::string& path() const { return path_; }
    bool corrupt() const;
    std::size_t userCount() const;
    bool save();

    // ---- roles ----
    bool roleExists(const std::string& role) const;
    bool roleHasCapability(const std::string& role, Capability capability) const;
    std::optional<CapabilitySet> role(const std::string& role) const;
    bool addRole(const std::string& name, const CapabilitySet& capabilities);
    bool updateRole(const std::string& name, const CapabilitySet& capabilities);
    bool deleteRole(const std::string& name);
    std::vector<RoleSummary> listRoles() const;
    bool roleCoversCapabilities(const std::string& callerRole, const CapabilitySet& capabilities) const;
    bool canAssignRole(const std::string& callerRole, const std::string& role) const;
    bool canManageUser(const std::string& callerRole, const std::string& username) const;

    // ---- accounts ----
    std::optional<UserRecord> find(const std::string& username) const;
    // `firstAccount` refuses when any account exists.
    bool addUser(const std::string& username, const std::string& passwordHash, const std::string& role,
                 bool firstAccount);
    // In memory only; the caller saves once after a batch.
    bool importUser(const std::string& username, const std::string& passwordHash, const std::string& role);
    std::optional<std::string> checkNewAccountName(const std::string& username) const;
    // These three also end every token the account holds.
    bool changePassword(const std::string& username, const std::string& passwordHash);
    // `changed` tells a new role from the one the account already had.
    bool updateUserRole(const std::string& username, const std::string& role, bool* changed = nullptr);
    bool revokeAllTokens(const std::string& username);
    struct Removed {
        std::string mfaSecretName;  // empty: the account had no two-step sign-in
    };
    std::optional<Removed> removeUser(const std::string& username);
    std::vector<UserSummary> listUsers() const;

    // ---- single sign-on ----
    bool registerFederatedUser(const std::string& username);
    bool revokeAllFederatedTokens();
    SysTime federatedCutoff() const;

    // True when the account behind the token is gone, was re-created, or
    // ended its tokens after this one was issued.
    bool accountRefuses(const TokenClaims& claims, bool uidPresent) const;

    // ---- two-step records (kept in the users file) ----
    struct MfaView {
        std::string userId;
        std::optional<MfaRecord> record;
    };
    // Nothing when there is no such account.
    std::optional<MfaView> mfaView(const std::string& username) const;
    // The record a change applies to: the account must still have this id and
    // the record this secret (and this recovery salt when given).
    struct MfaKey {
        std::string userId;
        std::string secretName;
        std::optional<std::string> recoverySalt;
    };
    enum class MfaChange { Saved, Gone, Refused, NotSaved };
    // Runs `change` on the record under the write lock and saves. Gone: no
    // such record (or not the one `key` names); Refused: `change` returned
    // false; NotSaved: the file could not be written. Only Saved changes it.
    MfaChange changeMfa(const std::string& username, const MfaKey* key,
                        const std::function<bool(MfaRecord&)>& change);
    // AccountChanged, AlreadyEnrolled or Unavailable when refused.
    std::optional<MfaErrorCode> enrolMfa(const std::string& username, const std::string& userId,
                                         const MfaRecord& record);
    // The removed record's secret name; nothing when there was none to remove
    // or the file could not be written.
    std::optional<std::string> clearMfa(const std::string& username);

private:
    SysTime now() const;
    // The caller holds mutex_ for all of these.
    void installBuiltInRoles();
    void markCorrupt(const std::string& reason);
    bool writeFile();
    bool refuseIfCorrupt(std::string_view action) const;
    bool hasUserIgnoringCase(const std::string& username) const;
    MfaRecord* sameMfaRecord(const std::string& username, const MfaKey* key);

    const std::string path_;
    const core::RenameFn rename_;
    const std::function<SysTime()> clock_;

    mutable core::ReentrantSharedMutex mutex_;
    std::unordered_map<std::string, UserRecord> users_;
    std::unordered_map<std::string, CapabilitySet> roles_;
    std::unordered_set<std::string> deletedBuiltInRoles_;
    SysTime federatedCutoff_{};
    std::unordered_set<std::string> federatedUsers_;
    std::unordered_map<std::string, MfaRecord> mfaRecords_;
    bool corrupt_ = false;
};

}  // namespace arvane::security::auth

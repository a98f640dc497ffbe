#pragma once

// The one owner of local accounts, roles, sign-in throttling, access and
// refresh tokens and two-step sign-in. Created once by the bootstrap; every
// consumer holds a non-owning pointer. All public operations are safe to call
// from any thread. Refusals return false / nothing with one "[AuthManager]"
// log line; exceptions only for failing resources (random source, PBKDF2).
//
// It composes parts that each keep their own lock: the user store (accounts,
// roles and two-step records in the users file), the refresh-token store
// (refresh chains and logouts), the token issuer, the two-step sign-ins under
// way and the login throttle. Where one operation needs two of them it takes
// them one after the other; the only nesting is the refresh-token store's
// lock, then the user store's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/AtomicFile.h"
#include "security/auth/AuthTypes.h"
#include "security/auth/Capability.h"
#include "security/auth/LockoutPolicy.h"
#include "security/auth/LoginThrottle.h"
#include "security/auth/MfaPendingState.h"
#include "security/auth/RefreshTokenStore.h"
#include "security/auth/TokenClaims.h"
#include "security/auth/TokenIssuer.h"
#include "security/auth/UserStore.h"

namespace arvane::core {
class ISecretStore;
}

namespace arvane::security::auth {

// PBKDF2 of a normalised recovery code with the record's salt, as hex.
std::string hashRecoveryCode(std::string_view normalizedCode, std::string_view saltHex);

class AuthManager final {
public:
    // The time sources; an empty one means the real clock. Tests pass their
    // own to step through expiries and lockouts without waiting.
    struct Clocks {
        std::function<SysTime()> system;
        std::function<MonoTime()> steady;
    };

    // `rename` publishes each new version of the users file and the refresh
    // store (empty: rename(2)).
    AuthManager(std::string jwtSecret, unsigned accessTokenLifetimeSeconds, std::string usersFilePath,
                unsigned refreshChainCapSeconds, std::string refreshStorePath, Clocks clocks = {},
                core::RenameFn rename = {});
    ~AuthManager();
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    // ---- roles and capabilities ----
    bool roleExists(const std::string& role) const;
    bool roleHasCapability(const std::string& role, Capability capability) const;
    bool hasCapability(const TokenClaims& claims, Capability capability) const;
    std::optional<CapabilitySet> getRole(const std::string& role) const;

    // ---- users file ----
    bool usersFileCorrupt() const;
    std::size_t userCount() const;
    bool saveUsers();
    const std::string& usersFilePath() const { return users_.path(); }

    // ---- passwords ----
    static std::string hashPassword(std::string_view password);
    static bool verifyPassword(std::string_view password, std::string_view storedHash);
    std::optional<std::string> validatePassword(std::string_view password) const;
    std::size_t minPasswordLength() const { return minPasswordLength_.load(); }
    void setMinPasswordLength(std::size_t length) { minPasswordLength_.store(length); }

    // ---- throttling ----
    void setLockoutPolicy(const LockoutPolicy& policy);
    LockoutPolicy lockoutPolicy() const;
    Outcome<VerifiedAccount, PasswordCheckError> checkPassword(const std::string& username,
                                                               std::string_view password,
                                                               const std::string& clientAddress,
                                                               std::int32_t* retryAfterSeconds = nullptr);
    std::optional<MfaError> checkMfaThrottle(const std::string& username, const std::string& clientAddress);
    void recordMfaFailure(const std::string& username, const std::string& clientAddress);
    void clearMfaFailures(const std::string& username);
    bool isRateLimited(const std::string& key, std::int32_t threshold);
    void recordRateLimitHit(const std::string& key);
    void clearRateLimit(const std::string& key);
    void rememberKnownAddress(const std::string& username, const std::string& clientAddress);

    // ---- access tokens ----
    std::optional<std::string> issueToken(const std::string& username, std::string role,
                                          const std::string& authSource,
                                          const std::optional<std::string>& expectedPasswordHash = std::nullopt,
                                          std::string* roleOut = nullptr);
    std::optional<std::string> issueLocalToken(const VerifiedAccount& account, std::string* roleOut = nullptr);
    LoginResult login(const std::string& username, std::string_view password, const std::string& clientAddress);
    std::optional<std::string> issueTokenFor(const std::string& username, const std::string& role);
    std::optional<TokenClaims> verifyToken(std::string_view token) const;
    // What a verification tells about later requests with the same token: it
    // holds for them while nothing has been revoked since (the revocations
    // counted before the token was checked) and the token has not expired.
    struct KeptVerification {
        TokenClaims claims;
        SysTime validUntil{};
        std::uint64_t revocations = 0;
    };
    std::optional<KeptVerification> verifyTokenToKeep(std::string_view token) const;
    bool keptVerificationHolds(SysTime validUntil, std::uint64_t revocations) const;
    bool isRevoked(const TokenClaims& claims) const;
    bool revokeAccessToken(std::string_view token);
    bool revokeAllTokens(const std::string& username);
    std::uint64_t revocationCounter() const { return revocationCounter_.load(); }
    unsigned accessTokenLifetimeSeconds() const { return tokens_.lifetimeSeconds(); }

    // ---- refresh tokens ----
    std::string issueRefreshChain(const std::string& username, const std::string& role,
                                  const std::string& authSource);
    Outcome<RefreshRotation, RefreshFailure> rotateRefreshToken(const std::string& refreshToken);
    bool revokeRefreshChain(const std::string& refreshToken);
    bool saveRefreshStore();

    // ---- two-step sign-in ----
    void setSecretStore(core::ISecretStore* store);
    core::ISecretStore* secretStore() const { return secretStore_.load(); }
    void setRequireMfaForLocalAccounts(bool required) { requireMfa_.store(required); }
    bool requireMfaForLocalAccounts() const { return requireMfa_.load(); }
    Outcome<std::optional<MfaChallengeStart>, MfaErrorCode> beginMfaChallenge(const VerifiedAccount& account);
    Outcome<MfaSignInResult, MfaError> completeMfaSignIn(const std::string& challengeId, const std::string& code,
                                                         const std::string& clientAddress);
    Outcome<MfaEnrollmentStart, MfaError> beginMfaEnrollment(const std::string& username);
    Outcome<std::vector<std::string>, MfaError> confirmMfaEnrollment(const std::string& username,
                                                                     const std::string& code,
                                                                     const std::string& clientAddress);
    Outcome<MfaCodeCheck, MfaError> disableMfa(const std::string& username, const std::string& code,
                                               const std::string& clientAddress);
    Outcome<std::vector<std::string>, MfaError> regenerateRecoveryCodes(const std::string& username,
                                                                        const std::string& code,
                                                                        const std::string& clientAddress);
    bool clearMfa(const std::string& username);
    std::optional<MfaStatus> mfaStatus(const std::string& username) const;

    // ---- accounts and roles ----
    bool addUser(const std::string& username, std::string_view password, const std::string& role);
    bool addFirstUser(const std::string& username, std::string_view password, const std::string& role);
    bool importUser(const std::string& username, const std::string& passwordHash, const std::string& role);
    bool changePassword(const std::string& username, std::string_view newPassword);
    bool updateUserRole(const std::string& username, const std::string& role);
    bool removeUser(const std::string& username);
    std::optional<std::string> revokeAllTokensAndReissue(const std::string& username);
    std::optional<std::string> checkNewAccountName(const std::string& username) const;
    bool addRole(const std::string& name, const CapabilitySet& capabilities);
    bool updateRole(const std::string& name, const CapabilitySet& capabilities);
    bool deleteRole(const std::string& name);
    bool registerFederatedUser(const std::string& username);
    bool revokeAllFederatedTokens();
    bool roleCoversCapabilities(const TokenClaims& caller, const CapabilitySet& capabilities) const;
    bool canAssignRole(const TokenClaims& caller, const std::string& role) const;
    bool canManageUser(const TokenClaims& caller, const std::string& username) const;
    std::vector<UserSummary> listUsers() const;
    std::vector<RoleSummary> listRoles() const;

private:
    enum class CodeUse { CodeOnly, CodeOrRecovery };

    SysTime systemNow() const;
    static const std::string& timingGuardHash();
    std::int64_t twoStepNow() const;
    Outcome<MfaCodeCheck, MfaErrorCode> verifySecondFactor(const std::string& username, const std::string& code,
                                                           CodeUse use, const std::string& expectedUserId);
    Outcome<std::vector<std::string>, MfaErrorCode> finishMfaEnrollment(const std::string& username,
                                                                        const std::string& userId,
                                                                        const std::vector<unsigned char>& secret,
                                                                        std::uint64_t acceptedStep);
    void removeSecretQuietly(const std::string& secretName, const std::string& username, bool warn);

    Clocks clocks_;
    const unsigned refreshChainCapSeconds_;
    UserStore users_;
    RefreshTokenStore refresh_;
    TokenIssuer tokens_;
    MfaPendingState pending_;
    LoginThrottle throttle_;

    std::atomic<std::size_t> minPasswordLength_{8};
    std::atomic<std::uint64_t> revocationCounter_{0};
    std::atomic<bool> requireMfa_{false};
    std::atomic<core::ISecretStore*> secretStore_{nullptr};
};

}  // namespace arvane::security::auth

// Access tokens: issue, password sign-in, verification with the revocation
// test, logout of one token and of every token of an account.

#include <spdlog/spdlog.h>

#include "security/auth/AuthManager.h"

namespace arvane::security::auth {

// Signs an access token for either kind of user. With "oidc" the given role is used as it stands;
// for any other source the account must exist and its current role replaces the argument, which is
// why revokeAllTokensAndReissue can pass an empty one.
std::optional<std::string> AuthManager::issueToken(const std::string& username, std::string role,
                                                   const std::string& authSource,
                                                   const std::optional<std::string>& expectedPasswordHash,
                                                   std::string* roleOut) {
    TokenIssuer::Grant grant;
    grant.username = username;
    grant.authSource = authSource;
    if (authSource == "oidc") {
        grant.issuedAt = systemNow();
    } else {
        const auto account = users_.find(username);
        if (!account) {
            spdlog::warn("[AuthManager] no token for '{}': the account was removed while signing in", username);
            return std::nullopt;
        }
        // Set when a password has just been proved. If the stored hash differs by now, the
        // password was changed between the check and this point, and the old one must not earn a
        // token.
        if (expectedPasswordHash && *expectedPasswordHash != account->passwordHash) {
            spdlog::warn("[AuthManager] no token for '{}': the password changed while signing in", username);
            return std::nullopt;
        }
        role = account->role;
        grant.uid = account->id;
        grant.issuedAt = systemNow();
    }
    // Must come before the role is moved into the grant below, or the caller would get a
    // moved-from string.
    if (roleOut) *roleOut = role;
    // A role the store does not know leaves the capability list empty; the token is signed all the
    // same.
    if (const auto caps = users_.role(role)) grant.capabilities = capabilityNames(*caps);
    grant.role = std::move(role);
    return tokens_.sign(grant);
}

std::optional<std::string> AuthManager::issueLocalToken(const VerifiedAccount& account, std::string* roleOut) {
    return issueToken(account.username, account.role, "local", account.passwordHash, roleOut);
}

// Password first, then the two-step question, then the token. The result carries either a token or
// a failure; TwoStepPending is the failure that means the password was right and a challenge is
// waiting.
LoginResult AuthManager::login(const std::string& username, std::string_view password,
                               const std::string& clientAddress) {
    LoginResult result;
    std::int32_t retryAfter = 0;
    auto checked = checkPassword(username, password, clientAddress, &retryAfter);
    if (!checked) {
        result.failure = checked.error() == PasswordCheckError::Throttled ? LoginFailure::Throttled
                                                                          : LoginFailure::BadCredentials;
        result.retryAfterSeconds = checked.error() == PasswordCheckError::Throttled ? retryAfter : 0;
        return result;
    }
    const VerifiedAccount& account = checked.value();
    auto challenge = beginMfaChallenge(account);
    if (!challenge) {
        result.failure = LoginFailure::BadCredentials;
        return result;
    }
    // Two layers are unpacked here: a failed Outcome has already ended the sign-in, a filled inner
    // value means a second step is due, and an empty one lets the token be issued now.
    if (challenge.value()) {
        result.failure = LoginFailure::TwoStepPending;
        result.role = account.role;
        result.challenge = std::move(*challenge.value());
        return result;
    }
    std::string role;
    if (auto token = issueLocalToken(account, &role)) {
        result.token = std::move(token);
        result.role = std::move(role);
    } else {
        // The account was removed or its password changed after the check. The caller is told the
        // same as for a wrong password, and the cause goes to the log in issueToken.
        result.failure = LoginFailure::BadCredentials;
    }
    return result;
}

// For single sign-on: the "oidc" source skips the local account, so nothing there would correct a
// bad role. The role is therefore checked here first.
std::optional<std::string> AuthManager::issueTokenFor(const std::string& username, const std::string& role) {
    if (!roleExists(role)) {
        spdlog::warn("[AuthManager] issueTokenFor('{}') refers to unknown role '{}'", username, role);
        return std::nullopt;
    }
    return issueToken(username, role, "oidc");
}

std::optional<TokenClaims> AuthManager::verifyToken(std::string_view token) const {
    auto kept = verifyTokenToKeep(token);
    if (!kept) return std::nullopt;
    return std::move(kept->claims);
}

// Returns the claims with what a cache needs to reuse them: the last valid instant and the
// revocation count. verifyToken is the same check without these two.
std::optional<AuthManager::KeptVerification> AuthManager::verifyTokenToKeep(std::string_view token) const {
    // Counted first: a revocation while the token is checked makes what is kept stale at once.
    const std::uint64_t revocations = revocationCounter_.load();
    auto entry = tokens_.verify(token, systemNow());
    if (!entry) return std::nullopt;
    // A valid signature is not enough: the refresh store refuses tokens that were logged out, and
    // the user store those its accounts no longer stand behind.
    if (refresh_.refuses(entry->claims) || users_.accountRefuses(entry->claims, entry->uidPresent)) {
        spdlog::debug("[AuthManager] token rejected - revoked, or unknown user '{}' ({})", entry->claims.username,
                      entry->claims.authSource);
        return std::nullopt;
    }
    return KeptVerification{std::move(entry->claims), entry->validUntil, revocations};
}

// Two cheap comparisons replace a full check. With a count of 7 kept, any revocation makes it 8
// and the kept result fails, even if it concerned another user; the token must then be verified
// anew.
bool AuthManager::keptVerificationHolds(SysTime validUntil, std::uint64_t revocations) const {
    // As the verified-token cache judges expiry: valid up to and at its last instant.
    return revocationCounter_.load() == revocations && systemNow() <= validUntil;
}

// Works on claims already taken from a token and checks no signature. The uidPresent flag is not
// at hand here, so a non-empty uid stands in for it.
bool AuthManager::isRevoked(const TokenClaims& claims) const {
    return refresh_.refuses(claims) || users_.accountRefuses(claims, !claims.uid.empty());
}

bool AuthManager::revokeAccessToken(std::string_view token) {
    const auto claims = verifyToken(token);
    // A logout is remembered by token id, so a token without one cannot be revoked singly and
    // gives false, as does one that no longer verifies.
    if (!claims || claims->jti.empty()) return false;
    refresh_.rememberLogout(claims->jti, claims->expiresAt);
    refresh_.saveAfterLogout();
    // Counted after the logout is stored. The other way round, a check running in between could
    // read the new count, miss the logout and be kept as still good.
    ++revocationCounter_;
    spdlog::info("[AuthManager] access token revoked (logout) for user '{}'", claims->username);
    return true;
}

bool AuthManager::revokeAllTokens(const std::string& username) {
    if (!users_.revokeAllTokens(username)) return false;
    // Follows the store's change for the same reason as in revokeAccessToken, and is skipped when
    // the store made none.
    ++revocationCounter_;
    spdlog::warn("[AuthManager] revoked all tokens for user '{}'", username);
    return true;
}

}  // namespace arvane::security::auth

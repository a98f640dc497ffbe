// Access tokens: issue, password sign-in, verification with the revocation
// test, logout of one token and of every token of an account.

#include <cmath>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "security/CryptoUtils.h"
#include "security/auth/AuthManager.h"
#include "security/auth/AuthManagerDetail.h"
#include "security/jwt/Jwt.h"

namespace arvane::security::auth {

using namespace auth_detail;
using nlohmann::json;

std::optional<std::string> AuthManager::issueToken(const std::string& username, std::string role,
                                                   const std::string& authSource,
                                                   const std::optional<std::string>& expectedPasswordHash,
                                                   std::string* roleOut) {
    SysTime issuedAt;
    std::string uid;
    if (authSource == "oidc") {
        issuedAt = systemNow();
    } else {
        std::shared_lock lock(usersMutex_);
        const auto it = users_.find(username);
        if (it == users_.end()) {
            lock.unlock();
            spdlog::warn("[AuthManager] no token for '{}': the account was removed while signing in", username);
            return std::nullopt;
        }
        if (expectedPasswordHash && *expectedPasswordHash != it->second.passwordHash) {
            lock.unlock();
            spdlog::warn("[AuthManager] no token for '{}': the password changed while signing in", username);
            return std::nullopt;
        }
        role = it->second.role;
        uid = it->second.id;
        issuedAt = systemNow();
    }
    if (roleOut) *roleOut = role;
    try {
        const auto expires = issuedAt + std::chrono::seconds(tokenLifetimeSeconds_);
        const auto caps = getRole(role);
        json claims{{"iss", kIssuer},
                    {"aud", kAudience},
                    {"sub", username},
                    {"role", role},
                    {"authSource", authSource},
                    {"caps", caps ? capabilityNames(*caps) : std::vector<std::string>{}},
                    {"ims", unixMillis(issuedAt)},
                    {"jti", CryptoUtils::randomHex(16)},
                    {"iat", unixSeconds(issuedAt)},
                    {"nbf", unixSeconds(issuedAt)},
                    {"exp", unixSeconds(expires)}};
        if (!uid.empty()) claims["uid"] = uid;
        auto token = security::jwt::signHs256(claims, jwtSecret_);
        spdlog::info("[AuthManager] issued {} token for user '{}'", authSource, username);
        return token;
    } catch (const std::exception& e) {
        spdlog::error("[AuthManager] JWT signing failed — {}", e.what());
        return std::nullopt;
    }
}

std::optional<std::string> AuthManager::issueLocalToken(const VerifiedAccount& account, std::string* roleOut) {
    return issueToken(account.username, account.role, "local", account.passwordHash, roleOut);
}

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
        result.failure = LoginFailure::BadCredentials;
    }
    return result;
}

std::optional<std::string> AuthManager::issueTokenFor(const std::string& username, const std::string& role) {
    if (!roleExists(role)) {
        spdlog::warn("[AuthManager] issueTokenFor('{}') refers to unknown role '{}'", username, role);
        return std::nullopt;
    }
    return issueToken(username, role, "oidc");
}

std::optional<TokenClaims> AuthManager::verifyToken(std::string_view token) const {
    const SysTime now = systemNow();
    auto entry = verifiedTokens_.find(token, now);
    if (!entry) {
        entry = checkTokenSignature(token, now);
        if (!entry) return std::nullopt;
        verifiedTokens_.remember(token, *entry, now);
    }
    std::shared_lock lock(usersMutex_);
    if (isRevokedLocked(entry->claims, entry->uidPresent)) {
        spdlog::debug("[AuthManager] token rejected - revoked, or unknown user '{}' ({})", entry->claims.username,
                      entry->claims.authSource);
        return std::nullopt;
    }
    return std::move(entry->claims);
}

std::optional<VerifiedTokenCache::Entry> AuthManager::checkTokenSignature(std::string_view token, SysTime now) const {
    security::jwt::ClaimRules rules;
    rules.issuer = kIssuer;
    rules.audience = kAudience;
    rules.now = now;
    const auto verified = security::jwt::verifyHs256(token, jwtSecret_, rules);
    auto refuse = [](const std::string& why) {
        spdlog::warn("[AuthManager] token validation failed — {}", why);
        return std::nullopt;
    };
    if (!verified) return refuse(verified.error);

    const json& c = verified.claims;
    VerifiedTokenCache::Entry entry;
    TokenClaims& claims = entry.claims;
    const auto text = [&c](const char* key) -> const json* {
        const auto it = c.find(key);
        return it != c.end() && it->is_string() ? &*it : nullptr;
    };
    if (const json* sub = text("sub")) claims.username = sub->get<std::string>();
    else return refuse("the token has no subject");
    if (const json* src = text("authSource")) claims.authSource = src->get<std::string>();
    if (const auto ims = c.find("ims"); ims != c.end() && (ims->is_number_integer() || ims->is_number_unsigned())) {
        claims.issuedAt = SysTime(std::chrono::duration_cast<SysTime::duration>(
            std::chrono::milliseconds(ims->get<std::int64_t>())));
    } else if (const auto iat = c.find("iat"); iat != c.end() && iat->is_number()) {
        const auto secs = iat->is_number_float() ? std::llround(iat->get<double>()) : iat->get<std::int64_t>();
        claims.issuedAt = fromUnixSeconds(secs);
    }
    if (const json* jti = text("jti")) claims.jti = jti->get<std::string>();
    entry.uidPresent = c.contains("uid");
    if (const json* uid = text("uid")) claims.uid = uid->get<std::string>();
    if (const json* role = text("role")) claims.role = role->get<std::string>();
    else return refuse("the token has no role");
    const auto exp = c.find("exp");
    if (exp == c.end() || !exp->is_number()) return refuse("the token has no expiry");
    claims.expiresAt =
        fromUnixSeconds(exp->is_number_float() ? std::llround(exp->get<double>()) : exp->get<std::int64_t>());
    // A fractional expiry is kept rounded down, so a remembered token never
    // outlives the instant its signature allows.
    entry.validUntil = exp->is_number_float() ? fromUnixSeconds(static_cast<std::int64_t>(std::floor(exp->get<double>())))
                                              : claims.expiresAt;
    return entry;
}

bool AuthManager::isRevoked(const TokenClaims& claims) const {
    std::shared_lock lock(usersMutex_);
    return isRevokedLocked(claims, !claims.uid.empty());
}

bool AuthManager::isRevokedLocked(const TokenClaims& claims, bool uidPresent) const {
    if (!claims.jti.empty() && revokedAccessTokens_.count(claims.jti)) return true;
    if (isSet(storeCutoff_) && claims.issuedAt <= storeCutoff_) return true;
    if (claims.authSource == "oidc") return isSet(federatedCutoff_) && claims.issuedAt <= federatedCutoff_;
    const auto it = users_.find(claims.username);
    if (it == users_.end()) return true;
    if (uidPresent && claims.uid != it->second.id) return true;
    return isSet(it->second.tokensInvalidBefore) && claims.issuedAt <= it->second.tokensInvalidBefore;
}

void AuthManager::pruneRevokedAccessTokens(SysTime now) {
    for (auto it = revokedAccessTokens_.begin(); it != revokedAccessTokens_.end();)
        it = it->second <= now ? revokedAccessTokens_.erase(it) : std::next(it);
}

bool AuthManager::revokeAccessToken(std::string_view token) {
    const auto claims = verifyToken(token);
    if (!claims || claims->jti.empty()) return false;
    {
        std::unique_lock lock(usersMutex_);
        pruneRevokedAccessTokens(systemNow());
        if (revokedAccessTokens_.size() >= kMaxRevokedAccessTokens) {
            auto earliest = std::min_element(revokedAccessTokens_.begin(), revokedAccessTokens_.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
            revokedAccessTokens_.erase(earliest);
        }
        revokedAccessTokens_[claims->jti] = claims->expiresAt;
    }
    saveLogout();
    ++revocationCounter_;
    spdlog::info("[AuthManager] access token revoked (logout) for user '{}'", claims->username);
    return true;
}

bool AuthManager::revokeAllTokens(const std::string& username) {
    {
        std::unique_lock lock(usersMutex_);
        const auto it = users_.find(username);
        if (it == users_.end()) return false;
        const SysTime previous = it->second.tokensInvalidBefore;
        it->second.tokensInvalidBefore = systemNow();
        if (!writeUsersFile()) {
            // Not persisted: the revocation would silently vanish at the next start.
            it->second.tokensInvalidBefore = previous;
            return false;
        }
    }
    ++revocationCounter_;
    spdlog::warn("[AuthManager] revoked all tokens for user '{}'", username);
    return true;
}

}  // namespace arvane::security::auth

/*
 * Signs access tokens from a Grant and turns a presented token back into claims. sign() builds the
 * JSON claims and signs them with secret_; verify() asks the cache first and goes through
 * checkSignature() on a miss, remembering what passes. The resulting entry carries what
 * UserStore::accountRefuses() later compares with the account: username, source, issue time and
 * uid. A refused token gives an empty optional. The two free functions choose the secret and
 * measure its length before an issuer is built.
 */
#include "security/auth/TokenIssuer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "security/CryptoUtils.h"
#include "security/auth/AuthManagerDetail.h"
#include "security/jwt/Jwt.h"

namespace arvane::security::auth {

using namespace auth_detail;
using nlohmann::json;

// The result is the refusal, so an empty optional means the length is accepted. The text gives the
// length only, never the secret.
std::optional<std::string> checkJwtSecretLength(std::size_t length) {
    if (length >= kMinJwtSecretBytes) return std::nullopt;
    return "the JWT signing secret is " + std::to_string(length) + " bytes; at least " +
           std::to_string(kMinJwtSecretBytes) + " are required";
}

// An override that is too short is not an error: the generated secret is returned, and `reason` is
// written only in that case. Without an override `reason` stays untouched.
std::string resolveJwtSecret(const std::optional<std::string>& override, const std::string& generated,
                             std::string* reason) {
    if (!override) return generated;
    auto refusal = checkJwtSecretLength(override->size());
    if (!refusal) return *override;
    if (reason) *reason = std::move(*refusal);
    return generated;
}

TokenIssuer::TokenIssuer(std::string secret, unsigned lifetimeSeconds)
    : secret_(std::move(secret)), lifetimeSeconds_(lifetimeSeconds) {
    // Tests the member, because the parameter has already been moved from.
    if (secret_.empty()) throw std::invalid_argument("[AuthManager] JWT secret must not be empty");
}

std::optional<std::string> TokenIssuer::sign(const Grant& grant) const {
    try {
        // Counted from the grant's issue time, not from the clock: issued at 1700000000 with a
        // lifetime of 900, the token expires at 1700000900.
        const auto expires = grant.issuedAt + std::chrono::seconds(lifetimeSeconds_);
        json claims{{"iss", kIssuer},
                    {"aud", kAudience},
                    {"sub", grant.username},
                    {"role", grant.role},
                    {"authSource", grant.authSource},
                    {"caps", grant.capabilities},
                    {"ims", unixMillis(grant.issuedAt)},
                    {"jti", CryptoUtils::randomHex(16)},
                    {"iat", unixSeconds(grant.issuedAt)},
                    {"nbf", unixSeconds(grant.issuedAt)},
                    {"exp", unixSeconds(expires)}};
        // Left out rather than written empty, so that uidPresent stays false when the token is
        // read back.
        if (!grant.uid.empty()) claims["uid"] = grant.uid;
        auto token = security::jwt::signHs256(claims, secret_);
        spdlog::info("[AuthManager] issued {} token for user '{}'", grant.authSource, grant.username);
        return token;
    } catch (const std::exception& e) {
        spdlog::error("[AuthManager] JWT signing failed — {}", e.what());
        return std::nullopt;
    }
}

std::optional<VerifiedTokenCache::Entry> TokenIssuer::verify(std::string_view token, SysTime now) const {
    if (auto entry = verified_.find(token, now)) return entry;
    auto entry = checkSignature(token, now);
    // Only accepted tokens are remembered; a refused one is checked afresh each time it is
    // presented.
    if (entry) verified_.remember(token, *entry, now);
    return entry;
}

std::optional<VerifiedTokenCache::Entry> TokenIssuer::checkSignature(std::string_view token, SysTime now) const {
    security::jwt::ClaimRules rules;
    rules.issuer = kIssuer;
    rules.audience = kAudience;
    rules.now = now;
    // A bearer that is not even shaped as a token (an MCP key, a client's
    // stray text) is no failed validation: every request of such a client
    // would write a warning.
    if (std::count(token.begin(), token.end(), '.') != 2) {
        spdlog::debug("[AuthManager] a bearer that is not a token was refused");
        return std::nullopt;
    }
    const auto verified = security::jwt::verifyHs256(token, secret_, rules);
    auto refuse = [](const std::string& why) {
        spdlog::warn("[AuthManager] token validation failed — {}", why);
        return std::nullopt;
    };
    if (!verified) return refuse(verified.error);

    const json& c = verified.claims;
    VerifiedTokenCache::Entry entry;
    TokenClaims& claims = entry.claims;
    // Yields null both for a missing claim and for one that is not a string. The pointer refers
    // into `verified`, so it must not outlive this call.
    const auto text = [&c](const char* key) -> const json* {
        const auto it = c.find(key);
        return it != c.end() && it->is_string() ? &*it : nullptr;
    };
    if (const json* sub = text("sub"))
        claims.username = sub->get<std::string>();
    else
        return refuse("the token has no subject");
    // Without this claim the source stays "local", the default in TokenClaims, and the token is
    // judged against a local account.
    if (const json* src = text("authSource")) claims.authSource = src->get<std::string>();
    // Milliseconds win over "iat" because cut-offs fall within a second: with a cut-off at
    // 1700000000.250, a token issued at .600 passes by "ims", but by "iat" it would count as
    // issued at .000 and be refused.
    if (const auto ims = c.find("ims"); ims != c.end() && (ims->is_number_integer() || ims->is_number_unsigned())) {
        claims.issuedAt =
            SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::milliseconds(ims->get<std::int64_t>())));
    } else if (const auto iat = c.find("iat"); iat != c.end() && iat->is_number()) {
        const auto secs = iat->is_number_float() ? std::llround(iat->get<double>()) : iat->get<std::int64_t>();
        claims.issuedAt = fromUnixSeconds(secs);
    }
    if (const json* jti = text("jti")) claims.jti = jti->get<std::string>();
    // Set for a uid of any type. One that is not a string leaves claims.uid empty, which cannot
    // match an account's id.
    entry.uidPresent = c.contains("uid");
    if (const json* uid = text("uid")) claims.uid = uid->get<std::string>();
    if (const json* role = text("role"))
        claims.role = role->get<std::string>();
    else
        return refuse("the token has no role");
    const auto exp = c.find("exp");
    // An expiry is required here, since validUntil is derived from it.
    if (exp == c.end() || !exp->is_number()) return refuse("the token has no expiry");
    claims.expiresAt =
        fromUnixSeconds(exp->is_number_float() ? std::llround(exp->get<double>()) : exp->get<std::int64_t>());
    // A fractional expiry is kept rounded down, so a remembered token never
    // outlives the instant its signature allows.
    entry.validUntil = exp->is_number_float()
                           ? fromUnixSeconds(static_cast<std::int64_t>(std::floor(exp->get<double>())))
                           : claims.expiresAt;
    return entry;
}

}  // namespace arvane::security::auth

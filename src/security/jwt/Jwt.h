#pragma once

// Compact JSON Web Tokens (RFC 7519) over OpenSSL: HS256 issue and verify, and
// RS256 verify against JWK keys for OpenID Connect. Every other algorithm,
// "none" included, is refused. The module knows nothing of users or roles;
// callers pass the claim rules they need.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace arvane::security::jwt {

struct ClaimRules {
    // Required value of "iss"; not checked when empty.
    std::string issuer;
    // Must equal "aud" (a text) or be one of its elements (an array of texts);
    // not checked when empty.
    std::string audience;
    // The instant the time claims are judged at; the system clock when unset.
    std::optional<std::chrono::system_clock::time_point> now;
    // Tolerance for the time claims. Zero means the instants are exact.
    std::chrono::seconds leeway{0};
    // Refuse a token without "exp".
    bool requireExpiry = false;
};

struct VerifyResult {
    bool ok = false;
    std::string error;      // why the token was refused (never holds the token)
    nlohmann::json header;  // the decoded header object when ok
    nlohmann::json claims;  // the decoded payload object when ok
    explicit operator bool() const noexcept { return ok; }
};

// Signs `claims` (a JSON object) as header {"alg":"HS256","typ":"JWT"}.
// Throws std::invalid_argument for an empty key or non-object claims and
// std::runtime_error when OpenSSL fails.
std::string signHs256(const nlohmann::json& claims, std::string_view key);

// Verifies signature, header and claim rules. Never throws for bad input.
VerifyResult verifyHs256(std::string_view token, std::string_view key, const ClaimRules& rules);

// An RSA public key usable for RS256 verification.
class RsaPublicKey final {
public:
    // From a JWK object (kty "RSA", base64url "n" and "e"). A key that states
    // "use" other than "sig" or "alg" other than "RS256" is refused.
    static std::optional<RsaPublicKey> fromJwk(const nlohmann::json& jwk, std::string* error = nullptr);
    // From a PEM "PUBLIC KEY" block.
    static std::optional<RsaPublicKey> fromPem(std::string_view pem, std::string* error = nullptr);

    const std::string& keyId() const noexcept { return kid_; }
    bool verifySha256(std::string_view data, std::string_view signature) const;

    struct Impl;

private:
    explicit RsaPublicKey(std::shared_ptr<Impl> impl, std::string kid);
    std::shared_ptr<Impl> impl_;
    std::string kid_;
};

// The signing keys of an identity provider (its "jwks_uri" document).
class JwkSet final {
public:
    // Keeps every usable RSA signing key of {"keys": [...]}; other keys are
    // skipped. Fails when the document is malformed or holds no usable key.
    static std::optional<JwkSet> parse(const nlohmann::json& document, std::string* error = nullptr);

    // The key with that "kid"; with an empty kid, the only key when there is
    // exactly one.
    const RsaPublicKey* find(std::string_view kid) const;
    std::size_t size() const noexcept { return keys_.size(); }
    void add(RsaPublicKey key) { keys_.push_back(std::move(key)); }

private:
    std::vector<RsaPublicKey> keys_;
};

VerifyResult verifyRs256(std::string_view token, const JwkSet& keys, const ClaimRules& rules);

}  // namespace arvane::security::jwt

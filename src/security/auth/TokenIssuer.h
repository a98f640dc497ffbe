#pragma once

// Signs access tokens and checks the signature and claims of those presented.
// Whether a token was revoked is not its question: the stores answer that on
// every use. Its only state is the cache of tokens already checked, which
// has its own lock, so it is safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/auth/AuthTypes.h"
#include "security/auth/VerifiedTokenCache.h"

namespace arvane::security::auth {

// The refusal text for a signing secret shorter than 32 bytes.
std::optional<std::string> checkJwtSecretLength(std::size_t length);
// The override when it is long enough, else the generated secret (and the
// refusal in `reason` when one was given).
std::string resolveJwtSecret(const std::optional<std::string>& override, const std::string& generated,
                             std::string* reason = nullptr);

class TokenIssuer final {
public:
    // What one access token vouches for.
    struct Grant {
        std::string username;
        std::string role;
        std::string authSource;  // "local" or "oidc"
        std::string uid;         // empty: none (single sign-on)
        std::vector<std::string> capabilities;
        SysTime issuedAt{};
    };

    // Throws std::invalid_argument for an empty secret.
    TokenIssuer(std::string secret, unsigned lifetimeSeconds);
    TokenIssuer(const TokenIssuer&) = delete;
    TokenIssuer& operator=(const TokenIssuer&) = delete;

    unsigned lifetimeSeconds() const { return lifetimeSeconds_; }
    // Nothing (after an error line) when signing fails.
    std::optional<std::string> sign(const Grant& grant) const;
    // The claims when the signature, issuer, audience and times hold at `now`.
    std::optional<VerifiedTokenCache::Entry> verify(std::string_view token, SysTime now) const;

private:
    std::optional<VerifiedTokenCache::Entry> checkSignature(std::string_view token, SysTime now) const;

    const std::string secret_;
    const unsigned lifetimeSeconds_;
    mutable VerifiedTokenCache verified_;
};

}  // namespace arvane::security::auth

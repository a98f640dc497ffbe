// The two steps of a sign-in: the authorisation redirect with PKCE, state
// and nonce, and the completion that exchanges the code and maps the role.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "security/jwt/Base64Url.h"
#include "security/oidc/OidcService.h"

namespace arvane::security::oidc {

using nlohmann::json;

namespace {

// Goes into both the authorisation URL and the token request. OAuth requires the two to be
// identical, so both must keep building it here.
std::string redirectUri(const SsoSection& config) { return config.publicBaseUrl + "/api/auth/oidc/callback"; }

// Checks the shape only: a SHA-256 digest is 32 bytes, 256 bits, which unpadded base64url writes
// in 43 characters of 6 bits each. Whether a verifier matches is settled at redemption.
bool isChallenge(const std::string& text) {
    if (text.size() != 43) return false;
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

}  // namespace

std::string OidcService::urlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type matters: a byte such as 0xC3 held in a signed char would be negative,
    // which breaks both isalnum and the index into kHex. As it is, 0xC3 becomes %C3 and a space
    // becomes %20, not a plus sign.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

// Hashes the verifier's text exactly as completeLogin later sends it, and encodes the raw digest
// bytes rather than their hex form, as PKCE's S256 method asks.
std::string OidcService::pkceChallengeS256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return security::jwt::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string OidcService::buildAuthorizeUrl(const std::string& endpoint, const SsoSection& config,
                                           const std::string& state, const std::string& nonce,
                                           const std::string& challenge) {
    std::string scopes;
    // Joins with single spaces, so the scopes openid and email end up as scope=openid%20email.
    for (const auto& s : config.scopes) scopes += (scopes.empty() ? "" : " ") + s;
    // The endpoint goes in unencoded and may already carry a query of its own; the parameters are
    // then appended with an ampersand, since a second question mark would spoil the first
    // parameter.
    return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + "response_type=code" +
           "&client_id=" + urlEncode(config.clientId) + "&redirect_uri=" + urlEncode(redirectUri(config)) +
           "&scope=" + urlEncode(scopes) + "&state=" + urlEncode(state) + "&nonce=" + urlEncode(nonce) +
           "&code_challenge=" + urlEncode(challenge) + "&code_challenge_method=S256";
}

// The order of the configured mappings decides, not the order of the user's groups: with admins
// mapped before ops, a user in both gets the admins role. Names must match exactly, including
// case. Without a match or a default role the result is empty, and completeLogin refuses the
// sign-in.
std::optional<std::string> OidcService::mapRole(const std::vector<std::string>& groups, const SsoSection& config) {
    for (const auto& mapping : config.roleMappings) {
        if (std::find(groups.begin(), groups.end(), mapping.group) != groups.end()) return mapping.role;
    }
    if (!config.defaultRole.empty()) return config.defaultRole;
    return std::nullopt;
}

OidcResult<OidcLoginStart> OidcService::beginLogin(OidcClientKind kind, std::int32_t brisalPort,
                                                   const std::string& handoffChallenge) {
    SsoSection config;
    {
        std::lock_guard lock(mutex_);
        if (!usableLocked()) {
            spdlog::warn("[OidcService] beginLogin called while not usable/configured");
            return OidcError{OidcErrorKind::NotConfigured, "SSO not enabled or misconfigured"};
        }
        // Work on a copy from here on, so that the mutex is free while the discovery document is
        // obtained and a configuration change cannot alter the values halfway.
        config = config_;
    }
    if (kind == OidcClientKind::Brisal) {
        // The cast turns a negative port into a huge number, -1 into 4294967295, so the upper
        // bound rejects it too.
        if (static_cast<std::uint32_t>(brisalPort) < 1024 || static_cast<std::uint32_t>(brisalPort) > 65535) {
            spdlog::warn("[OidcService] beginLogin rejected invalid brisalPort={}", brisalPort);
            return OidcError{OidcErrorKind::InvalidRequest, "brisalPort out of range 1024-65535"};
        }
    } else if (brisalPort != 0) {
        spdlog::warn("[OidcService] beginLogin rejected nonzero brisalPort={} for Web client", brisalPort);
        return OidcError{OidcErrorKind::InvalidRequest, "brisalPort must be 0 for Web client"};
    }
    // Checked before discovery, so a malformed request costs no exchange with the provider and
    // leaves no pending entry.
    if (!isChallenge(handoffChallenge)) {
        spdlog::warn("[OidcService] beginLogin rejected a missing or malformed hand-off challenge");
        return OidcError{OidcErrorKind::InvalidRequest, "handoffChallenge must be a 43-character S256 challenge"};
    }
    const auto discovery = getDiscovery(config);
    if (!discovery) {
        spdlog::error("[OidcService] beginLogin: discovery document unavailable for issuer '{}'", config.issuer);
        return OidcError{OidcErrorKind::DiscoveryUnavailable, "discovery document not available"};
    }
    PendingAuth pending;
    // Each value has its own route. The state travels in the URL and is the key to the pending
    // entry; the nonce travels there too and is expected back in the ID token. The verifier stays
    // here, with only its hash in the URL, and the binding goes to the caller outside the URL.
    const std::string state = randomToken();
    pending.nonce = randomToken();
    pending.codeVerifier = randomToken();
    pending.binding = randomToken();
    pending.clientKind = kind;
    pending.brisalPort = brisalPort;
    pending.handoffChallenge = handoffChallenge;
    // Built before the pending entry is moved into the map, because it still reads the nonce,
    // verifier and binding from it.
    OidcLoginStart start{buildAuthorizeUrl(discovery->authorizationEndpoint, config, state, pending.nonce,
                                           pkceChallengeS256(pending.codeVerifier)),
                         pending.binding};
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        // Sweep before testing the cap, so that expired entries do not cost a live sign-in its
        // place.
        sweepExpiredLocked(now);
        if (pending_.size() >= kMaxPending) {
            // The map cannot be empty here, so the iterator is valid to erase. One eviction is
            // enough: 10000 entries drop to 9999 and the insertion restores 10000. The evicted
            // user's callback will meet an unknown state.
            const auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                return a.second.createdAt < b.second.createdAt;
            });
            spdlog::warn("[OidcService] pending-auth cap ({}) reached \xE2\x80\x94 evicting oldest entry", kMaxPending);
            pending_.erase(oldest);
        }
        // The lifetime starts now, so time spent waiting for discovery does not shorten it.
        pending.createdAt = now;
        pending_[state] = std::move(pending);
    }
    spdlog::info("[OidcService] beginLogin issued authorization URL (clientKind={})",
                 kind == OidcClientKind::Brisal ? "Brisal" : "Web");
    return start;
}

// Takes the pending entry out first, then checks the binding, exchanges the code, validates the ID
// token and maps the role. A failure after the entry is taken is final for that state, and the
// user has to begin again.
OidcResult<OidcLoginResult> OidcService::completeLogin(const std::string& state, const std::string& code,
                                                       const std::string& binding) {
    PendingAuth pending;
    SsoSection config;
    HttpPostHook post;
    {
        std::lock_guard lock(mutex_);
        // The lookup below does not test age itself; it relies on this sweep to have removed
        // expired entries.
        sweepExpiredLocked(clock_());
        const auto it = pending_.find(state);
        if (it == pending_.end()) {
            spdlog::warn("[OidcService] completeLogin: unknown or expired state");
            return OidcError{OidcErrorKind::InvalidRequest, "unknown or expired state"};
        }
        // Finding and erasing under one lock makes the state single-use: of two callbacks racing
        // with the same state, only one gets the entry.
        pending = std::move(it->second);
        pending_.erase(it);
        // Switched off (or broken) while the user was at the provider.
        if (!usableLocked()) {
            spdlog::warn("[OidcService] completeLogin: SSO was switched off during the sign-in");
            return OidcError{OidcErrorKind::NotConfigured, "SSO not enabled or misconfigured"};
        }
        config = config_;
        // Copied so that the request can run after the mutex is released, even if the hooks are
        // replaced meanwhile.
        post = postHook_;
    }
    // The sizes must be compared first, because CRYPTO_memcmp reads the same number of bytes from
    // both buffers. It takes the same time wherever the difference lies, so timing does not show
    // how much of a guess matched.
    if (binding.size() != pending.binding.size() ||
        CRYPTO_memcmp(binding.data(), pending.binding.data(), binding.size()) != 0) {
        spdlog::warn(
            "[OidcService] completeLogin: the callback did not carry this login's browser binding (login CSRF, or a "
            "browser that blocks cookies)");
        return OidcError{OidcErrorKind::InvalidRequest, "browser binding mismatch"};
    }
    const auto discovery = getDiscovery(config);
    if (!discovery) {
        spdlog::error("[OidcService] completeLogin: discovery document unavailable");
        return OidcError{OidcErrorKind::DiscoveryUnavailable, "discovery document not available"};
    }
    // Calling an empty std::function would throw, so a missing hook is turned into an ordinary
    // error.
    if (!post) {
        spdlog::error("[OidcService] completeLogin: no HTTP POST hook installed");
        return OidcError{OidcErrorKind::TokenExchangeFailed, "no HTTP hooks installed"};
    }
    // The verifier is sent in clear here, so that the provider can hash it and compare it with the
    // challenge from the authorisation URL.
    std::string form = "grant_type=authorization_code&code=" + urlEncode(code) +
                       "&redirect_uri=" + urlEncode(redirectUri(config)) + "&client_id=" + urlEncode(config.clientId) +
                       "&code_verifier=" + urlEncode(pending.codeVerifier);
    // A client configured without a secret omits the parameter altogether rather than sending it
    // empty.
    if (!config.clientSecret.empty()) form += "&client_secret=" + urlEncode(config.clientSecret);
    const auto answer = post(discovery->tokenEndpoint, form, config.idpCaCertPath);
    if (!answer) {
        spdlog::error("[OidcService] completeLogin: token exchange request failed");
        return OidcError{OidcErrorKind::TokenExchangeFailed, "token endpoint request failed"};
    }
    std::string idToken;
    try {
        // Malformed JSON, a missing id_token and one that is not a string all throw, and the one
        // handler below covers them.
        idToken = json::parse(*answer).at("id_token").get<std::string>();
    } catch (const std::exception& e) {
        spdlog::error("[OidcService] completeLogin: token response missing/unparseable id_token \xE2\x80\x94 {}",
                      e.what());
        return OidcError{OidcErrorKind::TokenExchangeFailed, "token response missing id_token"};
    }
    // The nonce ties the token to this very sign-in. The keys come through a callback because
    // validateIdToken is const and signingKeyFor is not.
    const auto identity = validateIdToken(idToken, config, pending.nonce,
                                          [this, &config](const std::string& kid) { return signingKeyFor(config, kid); });
    if (!identity) {
        spdlog::warn("[OidcService] completeLogin: ID token validation failed \xE2\x80\x94 {}", identity.error().message);
        return identity.error();
    }
    const auto role = mapRole(identity.value().groups, config);
    if (!role) {
        spdlog::warn("[OidcService] completeLogin: no role mapping matched for user '{}' \xE2\x80\x94 denying",
                     identity.value().username);
        return OidcError{OidcErrorKind::NotAuthorized, "no role mapping matched and no defaultRole set"};
    }
    spdlog::info("[OidcService] completeLogin succeeded for user '{}' \xE2\x86\x92 role '{}'", identity.value().username,
                 *role);
    // The challenge given to beginLogin is handed back, so that the hand-off code can be issued
    // against it.
    return OidcLoginResult{identity.value().username, *role, pending.clientKind, pending.brisalPort,
                           pending.handoffChallenge};
}

}  // namespace arvane::security::oidc

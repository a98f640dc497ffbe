#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "security/jwt/Jwt.h"
#include "security/oidc/OidcTypes.h"

namespace arvane::security::oidc {

// The gateway's OpenID Connect relying party: the provider's discovery
// document and signing keys, the sign-ins in progress (keyed by their state)
// and the one-time hand-off codes that carry a finished sign-in to the
// client that began it. Exchanges with the provider go through two hooks and
// never run under the service's mutex.
class OidcService final {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using HttpGetHook = std::function<std::optional<std::string>(const std::string& url, const std::string& caFile)>;
    using HttpPostHook = std::function<std::optional<std::string>(const std::string& url, const std::string& form,
                                                                  const std::string& caFile)>;
    using KeyLookup = std::function<std::optional<security::jwt::RsaPublicKey>(const std::string& kid)>;
    struct HttpHooks {
        HttpGetHook get;
        HttpPostHook post;
    };

    static constexpr std::size_t kMaxPending = 10000;
    static constexpr std::size_t kMaxHandoffs = 10000;
    static constexpr std::chrono::seconds kPendingLifetime{300};
    static constexpr std::chrono::seconds kHandoffLifetime{60};
    static constexpr std::chrono::seconds kKeyRefetchCooldown{60};

    explicit OidcService(SsoSection config, Clock clock = {});

    void updateConfig(SsoSection config);
    void setHttpHooks(HttpGetHook get, HttpPostHook post);
    // libcurl over HTTPS only, bounded in time and size.
    static HttpHooks makeHttpHooks();

    bool isUsable() const;
    SsoSection currentConfig() const;
    std::optional<OidcDiscovery> getDiscovery(const SsoSection& config);

    // `handoffChallenge` is the S256 challenge of a verifier the client keeps;
    // only that client can redeem the sign-in's hand-off code.
    OidcResult<OidcLoginStart> beginLogin(OidcClientKind kind, std::int32_t brisalPort,
                                          const std::string& handoffChallenge);
    OidcResult<OidcLoginResult> completeLogin(const std::string& state, const std::string& code,
                                              const std::string& binding);

    std::string issueHandoff(OidcHandoff handoff, std::string challenge);
    // The payload once, within 60 s, and only with the verifier of the
    // challenge given at issue. Any attempt uses the code up.
    std::optional<OidcHandoff> redeemHandoff(const std::string& code, const std::string& verifier);

    OidcResult<OidcIdentity> validateIdToken(const std::string& idToken, const SsoSection& config,
                                             const std::string& expectedNonce, const KeyLookup& keys) const;
    std::optional<security::jwt::RsaPublicKey> signingKeyFor(const SsoSection& config, const std::string& kid);
    bool refreshJwks(const SsoSection& config);

    static std::string buildAuthorizeUrl(const std::string& endpoint, const SsoSection& config,
                                         const std::string& state, const std::string& nonce,
                                         const std::string& challenge);
    static std::optional<std::string> mapRole(const std::vector<std::string>& groups, const SsoSection& config);
    static std::string urlEncode(std::string_view text);
    static std::string pkceChallengeS256(std::string_view verifier);
    static std::string randomToken();

private:
    struct PendingAuth {
        std::string nonce;
        std::string codeVerifier;
        std::string binding;
        OidcClientKind clientKind = OidcClientKind::Web;
        std::int32_t brisalPort = 0;
        std::string handoffChallenge;
        std::chrono::steady_clock::time_point createdAt;
    };
    struct HandoffEntry {
        OidcHandoff handoff;
        std::string challenge;
        std::chrono::steady_clock::time_point createdAt;
    };

    bool usableLocked() const;
    void sweepExpiredLocked(std::chrono::steady_clock::time_point now);
    std::optional<OidcDiscovery> fetchDiscovery(const SsoSection& config, std::uint64_t generation);

    Clock clock_;
    mutable std::mutex mutex_;
    SsoSection config_;
    // Counts configuration changes, so a fetch made for an older one is not kept.
    std::uint64_t generation_ = 0;
    HttpGetHook getHook_;
    HttpPostHook postHook_;
    std::unordered_map<std::string, PendingAuth> pending_;
    std::unordered_map<std::string, HandoffEntry> handoffs_;
    std::optional<OidcDiscovery> discovery_;
    std::unordered_map<std::string, security::jwt::RsaPublicKey> signingKeys_;
    std::optional<std::chrono::steady_clock::time_point> lastKeyRefetch_;
    // A key-set download in progress; concurrent lookups wait for it.
    std::optional<std::shared_future<bool>> keyDownload_;
};

}  // namespace arvane::security::oidc

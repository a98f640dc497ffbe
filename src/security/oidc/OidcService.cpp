/*
 * Holds the single sign-on state: the configuration, the cached discovery document and signing
 * keys, and the short-lived hand-off codes. mutex_ guards this state, and methods ending in Locked
 * expect the caller to hold it. Network calls run outside the lock, so a result may arrive after
 * the configuration was replaced; generation_ lets fetchDiscovery notice that. A hand-off is
 * stored by issueHandoff under a random code and taken out once by redeemHandoff.
 */
#include "security/oidc/OidcService.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "security/CryptoUtils.h"
#include "security/oidc/OidcHttp.h"

namespace arvane::security::oidc {

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. Two empty texts do not match.
bool sameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string withoutOneTrailingSlash(std::string text) {
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Scans the whole map for the smallest createdAt, so the cost grows with its size. The caller must
// hold the lock that guards the map.
template <typename Map>
void evictOldest(Map& map, const char* what) {
    const auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
        return a.second.createdAt < b.second.createdAt;
    });
    if (oldest == map.end()) return;
    spdlog::warn("[OidcService] {} cap ({}) reached \xE2\x80\x94 evicting oldest entry", what, map.size());
    map.erase(oldest);
}

}  // namespace

OidcService::OidcService(SsoSection config, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      config_(std::move(config)) {
    spdlog::info("[OidcService] initialized (enabled={}, usable={})", config_.enabled, isUsable());
}

void OidcService::updateConfig(SsoSection config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    // A discovery fetch begun under generation 3 finds 4 when it ends, so its document is returned
    // to its caller but not cached for the new configuration.
    ++generation_;
    discovery_.reset();
    signingKeys_.clear();
    // Lets the first key lookup under the new configuration download at once, without waiting out
    // the old cooldown.
    lastKeyRefetch_.reset();
    spdlog::info("[OidcService] config updated (enabled={}, usable={})", config_.enabled, usableLocked());
}

void OidcService::setHttpHooks(HttpGetHook get, HttpPostHook post) {
    std::lock_guard lock(mutex_);
    getHook_ = std::move(get);
    postHook_ = std::move(post);
}

OidcService::HttpHooks OidcService::makeHttpHooks() { return HttpHooks{&oidcHttpGet, &oidcHttpPostForm}; }

bool OidcService::usableLocked() const {
    return config_.enabled && isAcceptedProviderUrl(config_.issuer) && !config_.clientId.empty() &&
           !config_.publicBaseUrl.empty();
}

bool OidcService::isUsable() const {
    std::lock_guard lock(mutex_);
    return usableLocked();
}

SsoSection OidcService::currentConfig() const {
    std::lock_guard lock(mutex_);
    return config_;
}

std::string OidcService::randomToken() {
    try {
        return CryptoUtils::randomHex(32);
    } catch (const std::exception& e) {
        spdlog::error("[OidcService] token generation failed \xE2\x80\x94 {}", e.what());
        // The failure is passed on as an exception, so no caller goes on with an empty or partial
        // token.
        throw std::runtime_error("[OidcService] RAND_bytes failed");
    }
}

// Once fetched, the document is reused until updateConfig drops it. The generation is read under
// the same lock as the cache miss, before the download starts.
std::optional<OidcDiscovery> OidcService::getDiscovery(const SsoSection& config) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (discovery_) return discovery_;
        generation = generation_;
    }
    return fetchDiscovery(config, generation);
}

std::optional<OidcDiscovery> OidcService::fetchDiscovery(const SsoSection& config, std::uint64_t generation) {
    HttpGetHook get;
    {
        std::lock_guard lock(mutex_);
        get = getHook_;
    }
    if (!get) {
        spdlog::error("[OidcService] discovery fetch failed \xE2\x80\x94 no HTTP hooks installed");
        return std::nullopt;
    }
    // Avoids a double slash: "host/" and "host" give the same address. The issuer comparison below
    // still uses the configured text unchanged, so a trailing slash matters there.
    const std::string url = withoutOneTrailingSlash(config.issuer) + "/.well-known/openid-configuration";
    const auto body = get(url, config.idpCaCertPath);
    if (!body) {
        spdlog::error("[OidcService] discovery fetch failed for '{}'", url);
        return std::nullopt;
    }
    OidcDiscovery doc;
    try {
        const json parsed = json::parse(*body);
        // A document that speaks for another issuer could send sign-ins elsewhere.
        if (parsed.at("issuer").get<std::string>() != config.issuer)
            throw std::runtime_error("its issuer is not the configured issuer");
        doc.authorizationEndpoint = parsed.at("authorization_endpoint").get<std::string>();
        doc.tokenEndpoint = parsed.at("token_endpoint").get<std::string>();
        doc.jwksUri = parsed.at("jwks_uri").get<std::string>();
        if (!isAcceptedProviderUrl(doc.tokenEndpoint) || !isAcceptedProviderUrl(doc.jwksUri) ||
            !isAcceptedProviderUrl(doc.authorizationEndpoint))
            throw std::runtime_error("its endpoints must be https:// addresses");
    } catch (const std::exception& e) {
        spdlog::error("[OidcService] discovery document parse failed for '{}' \xE2\x80\x94 {}", url, e.what());
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // Made for a configuration that has since been replaced: use, don't keep.
    if (generation == generation_) discovery_ = doc;
    return doc;
}

// The comparison is strict, so an entry exactly as old as its lifetime is still kept.
void OidcService::sweepExpiredLocked(SteadyTime now) {
    std::erase_if(pending_, [now](const auto& e) { return now - e.second.createdAt > kPendingLifetime; });
    std::erase_if(handoffs_, [now](const auto& e) { return now - e.second.createdAt > kHandoffLifetime; });
}

std::string OidcService::issueHandoff(OidcHandoff handoff, std::string challenge) {
    std::string code = randomToken();
    std::lock_guard lock(mutex_);
    const SteadyTime now = clock_();
    // Expired entries go first, so a live hand-off is evicted only when the map is still full.
    // Evicting at the cap leaves room for the new entry.
    sweepExpiredLocked(now);
    if (handoffs_.size() >= kMaxHandoffs) evictOldest(handoffs_, "handoff");
    handoffs_[code] = HandoffEntry{std::move(handoff), std::move(challenge), now};
    return code;
}

std::optional<OidcHandoff> OidcService::redeemHandoff(const std::string& code, const std::string& verifier) {
    std::lock_guard lock(mutex_);
    // Sweeping before the lookup makes an expired code look the same as an unknown one.
    sweepExpiredLocked(clock_());
    const auto it = handoffs_.find(code);
    if (it == handoffs_.end()) return std::nullopt;
    HandoffEntry entry = std::move(it->second);
    // Erased before the verifier is checked, so a code allows one attempt, right or wrong, and a
    // second caller with the same code finds nothing.
    handoffs_.erase(it);
    if (!sameSecret(pkceChallengeS256(verifier), entry.challenge)) {
        spdlog::warn("[OidcService] a hand-off code was presented without its client's verifier; the code is void");
        return std::nullopt;
    }
    return std::move(entry.handoff);
}

}  // namespace arvane::security::oidc

// The ID token check and the provider's signing keys.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "security/jwt/Base64Url.h"
#include "security/oidc/OidcService.h"

namespace arvane::security::oidc {

using nlohmann::json;

namespace {

OidcError refused(std::string message) { return OidcError{OidcErrorKind::InvalidIdToken, std::move(message)}; }

// Reads the header before any signature is checked, so its values may only serve to choose a key
// or to refuse the token. For "a.b.c" the first dot is at 1 and the second at 3, and only "a" is
// decoded. On failure the result is empty and error holds the reason.
std::optional<json> decodedHeader(const std::string& token, std::string& error) {
    const auto dot = token.find('.');
    if (dot == std::string::npos || token.find('.', dot + 1) == std::string::npos) {
        error = "the token does not have three parts";
        return std::nullopt;
    }
    const auto bytes = security::jwt::base64UrlDecode(std::string_view(token).substr(0, dot));
    if (!bytes) {
        error = "the header is not base64url";
        return std::nullopt;
    }
    try {
        json header = json::parse(*bytes);
        // Thrown into the handler just below, so broken JSON and JSON of the wrong shape are
        // reported the same way.
        if (!header.is_object()) throw std::runtime_error("the header is not a JSON object");
        return header;
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

// A claim of the wrong type counts as absent: a numeric "nonce" gives the same result as no
// "nonce". Callers need no type check of their own.
std::optional<std::string> textClaim(const json& claims, const std::string& name) {
    const auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// Works from cheap checks to costly ones: header, algorithm, key, then signature with issuer and
// expiry, and last the audience, nonce and identity claims. Claims are read only after verifyRs256
// has accepted the token. Each refusal returns at once with kind InvalidIdToken.
OidcResult<OidcIdentity> OidcService::validateIdToken(const std::string& idToken, const SsoSection& config,
                                                      const std::string& expectedNonce, const KeyLookup& keys) const {
    std::string error;
    const auto header = decodedHeader(idToken, error);
    if (!header) return refused("token decode failed \xE2\x80\x94 " + error);
    const auto alg = textClaim(*header, "alg");
    if (!alg) return refused("ID token missing 'alg' header");
    // Tested before the key lookup, so a token with another algorithm cannot set off a lookup.
    if (*alg != "RS256") {
        spdlog::warn("[OidcService] ID token rejected \xE2\x80\x94 disallowed alg '{}'", *alg);
        return refused("disallowed algorithm: " + *alg);
    }
    const auto kid = textClaim(*header, "kid");
    if (!kid) return refused("ID token missing 'kid' header");
    // An unset lookup function is treated like an unknown key, not called.
    auto key = keys ? keys(*kid) : std::nullopt;
    if (!key) return refused("unknown signing key id: " + *kid);

    // The set holds just the key found for this token's kid, so no other provider key can be
    // tried.
    security::jwt::JwkSet set;
    set.add(std::move(*key));
    security::jwt::ClaimRules rules;
    // The audience rule stays empty, which turns that check off in verifyRs256; the client id is
    // compared further down instead.
    rules.issuer = config.issuer;
    // Allows for clocks that differ by up to a minute between this host and the provider.
    rules.leeway = std::chrono::seconds(60);
    rules.requireExpiry = true;
    const auto verified = security::jwt::verifyRs256(idToken, set, rules);
    if (!verified) {
        spdlog::warn("[OidcService] ID token signature/claims verification failed \xE2\x80\x94 {}", verified.error);
        return refused("verification failed: " + verified.error);
    }
    const json& claims = verified.claims;
    // An issuer that leaves out "iat" leaves no way to judge the token's age.
    if (const auto iat = claims.find("iat"); iat == claims.end() || !iat->is_number())
        return refused("ID token missing 'iat' claim");

    // Both allowed forms of "aud" are brought to one list: "app" becomes a list of one, and
    // ["app", "other"] is copied as it is. One element that is not a text refuses the whole token.
    std::vector<std::string> audiences;
    const auto aud = claims.find("aud");
    if (aud == claims.end()) return refused("ID token missing 'aud' claim");
    if (aud->is_string()) {
        audiences.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
        for (const auto& a : *aud) {
            if (!a.is_string()) return refused("ID token missing 'aud' claim");
            audiences.push_back(a.get<std::string>());
        }
    } else {
        return refused("ID token missing 'aud' claim");
    }
    if (std::find(audiences.begin(), audiences.end(), config.clientId) == audiences.end())
        return refused("audience does not contain configured clientId");

    const auto nonce = textClaim(claims, "nonce");
    if (!nonce) return refused("ID token missing 'nonce' claim");
    // Ties the token to the sign-in that expectedNonce was made for; a correctly signed token from
    // another sign-in stops here.
    if (*nonce != expectedNonce) return refused("nonce mismatch");

    OidcIdentity identity;
    // Falls back to "sub" when the configured claim is absent or is not a text.
    auto username = textClaim(claims, config.usernameClaim);
    if (!username) username = textClaim(claims, "sub");
    if (!username) return refused("ID token missing subject");
    identity.username = *username;
    // Groups are optional, and a missing claim leaves the list empty. ["a", 7, "b"] yields a and
    // b, while the single text "a" yields one group.
    if (const auto groups = claims.find(config.groupsClaim); groups != claims.end()) {
        if (groups->is_array()) {
            for (const auto& g : *groups)
                if (g.is_string()) identity.groups.push_back(g.get<std::string>());
        } else if (groups->is_string()) {
            identity.groups.push_back(groups->get<std::string>());
        }
    }
    return identity;
}

// Downloads the provider's key set and refills signingKeys_ from it. It takes mutex_ itself, in
// separate steps, so callers must not hold it.
bool OidcService::refreshJwks(const SsoSection& config) {
    const auto discovery = getDiscovery(config);
    if (!discovery) {
        spdlog::error("[OidcService] cannot fetch JWKS \xE2\x80\x94 discovery unavailable");
        return false;
    }
    // The hook is copied under the lock and called after its release, so a slow provider does not
    // block other users of the service.
    HttpGetHook get;
    {
        std::lock_guard lock(mutex_);
        get = getHook_;
    }
    if (!get) {
        spdlog::error("[OidcService] JWKS fetch failed \xE2\x80\x94 no HTTP hooks installed");
        return false;
    }
    const auto body = get(discovery->jwksUri, config.idpCaCertPath);
    if (!body) {
        spdlog::error("[OidcService] JWKS fetch failed for '{}'", discovery->jwksUri);
        return false;
    }
    // Held from the clear to the last insert, so a lookup cannot run in the middle of the refill.
    std::lock_guard lock(mutex_);
    try {
        const json doc = json::parse(*body);
        signingKeys_.clear();
        if (!doc.is_object() || !doc.contains("keys")) throw std::runtime_error("no \"keys\" member");
        const json& list = doc["keys"];
        if (!list.is_array()) throw std::runtime_error("\"keys\" is not a list");
        for (const auto& entry : list) {
            if (!entry.is_object()) throw std::runtime_error("a key entry is not an object");
            // An absent member reads as an empty text, which makes the entry be skipped below; a
            // member of another type throws and ends the parse.
            const auto text = [&entry](const char* name) {
                const auto it = entry.find(name);
                if (it == entry.end()) return std::string();
                if (!it->is_string()) throw std::runtime_error(std::string("\"") + name + "\" is not a text");
                return it->get<std::string>();
            };
            const std::string kty = text("kty"), kid = text("kid"), n = text("n"), e = text("e");
            if (kty != "RSA" || kid.empty() || n.empty() || e.empty()) continue;
            std::string why;
            auto key = security::jwt::RsaPublicKey::fromJwk(entry, &why);
            if (!key) {
                spdlog::warn("[OidcService] JWKS key '{}' could not be converted to PEM \xE2\x80\x94 {}", kid, why);
                continue;
            }
            // When two entries share a kid, the later one wins.
            signingKeys_.insert_or_assign(kid, std::move(*key));
        }
    } catch (const std::exception& e) {
        spdlog::error("[OidcService] JWKS parse failed for '{}' \xE2\x80\x94 {}", discovery->jwksUri, e.what());
        return false;
    }
    return true;
}

// Answers from signingKeys_ when it can. On a miss one caller becomes the downloader and publishes
// a shared future in keyDownload_; callers that miss meanwhile wait on it and then look again. An
// empty result means the key is unknown, the download failed or the cooldown is running.
std::optional<security::jwt::RsaPublicKey> OidcService::signingKeyFor(const SsoSection& config, const std::string& kid) {
    std::promise<bool> download;
    {
        std::unique_lock lock(mutex_);
        if (const auto it = signingKeys_.find(kid); it != signingKeys_.end()) return it->second;
        if (keyDownload_) {
            // Another sign-in is downloading the key set: share its result.
            auto running = *keyDownload_;
            // The downloader needs mutex_ both to store the keys and to finish, so waiting with
            // the lock held would deadlock. The local copy of the future stays valid after
            // keyDownload_ is reset.
            lock.unlock();
            running.wait();
            lock.lock();
            if (const auto it = signingKeys_.find(kid); it != signingKeys_.end()) return it->second;
            spdlog::warn("[OidcService] JWKS refetched but kid='{}' still unknown", kid);
            return std::nullopt;
        }
        const auto now = clock_();
        if (lastKeyRefetch_ && now - *lastKeyRefetch_ < kKeyRefetchCooldown) {
            spdlog::warn("[OidcService] JWKS refetch skipped for kid='{}' \xE2\x80\x94 cooldown active", kid);
            return std::nullopt;
        }
        // Set before the download starts, so failed attempts count towards the cooldown too, and
        // tokens with made-up kids cannot cause a download each.
        lastKeyRefetch_ = now;
        keyDownload_ = download.get_future().share();
    }
    // Clears keyDownload_ and wakes the waiters under one lock, so a caller sees either a running
    // download or none. It must run exactly once on each path, since a promise accepts only one
    // value.
    const auto finish = [&](bool ok) {
        std::lock_guard lock(mutex_);
        keyDownload_.reset();
        download.set_value(ok);
    };
    bool ok = false;
    try {
        ok = refreshJwks(config);
        if (ok) {
            bool known = false;
            {
                std::lock_guard lock(mutex_);
                known = signingKeys_.count(kid) != 0;
            }
            if (!known) ok = refreshJwks(config);
        }
    } catch (...) {
        // Without this, keyDownload_ would stay set and later misses would join a finished
        // download instead of starting a new one.
        finish(false);
        throw;
    }
    finish(ok);
    std::lock_guard lock(mutex_);
    if (const auto it = signingKeys_.find(kid); it != signingKeys_.end()) return it->second;
    if (ok) spdlog::warn("[OidcService] JWKS refetched but kid='{}' still unknown", kid);
    return std::nullopt;
}

}  // namespace arvane::security::oidc

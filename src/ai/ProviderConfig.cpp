/*
 * Joins provider settings with the API key from the secret store and decides whether a provider
 * can be called. providerConfig() picks the provider, checks that it is enabled, fetches the key
 * and withholds one that would cross the network unencrypted; the result has either ok set or
 * error filled. The URL helpers serve that last check. The store pointer is atomic and may be
 * null, so the methods that need it load it once and test that copy.
 */
#include "ai/ProviderConfig.h"

#include <arpa/inet.h>

#include "ai/AnthropicProvider.h"
#include "ai/OpenAiProvider.h"
#include "core/base/ISecretStore.h"

namespace arvane::ai {

namespace {

// Cuts path, query and fragment first, then user info up to the last @, then the port. A bracketed
// IPv6 host is handled before the port cut because it contains colons itself: u@[::1]:80/x after
// the scheme gives ::1. Text without a scheme separator gives an empty host.
std::string hostOf(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

bool schemeIs(std::string_view url, std::string_view scheme) {
    bool userInfo = false;
    return urlScheme(url, userInfo) == scheme;
}

}  // namespace

bool isLoopbackUrl(std::string_view url) {
    std::string host = hostOf(url);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

ProviderSet::ProviderSet()
    : openai(std::make_shared<const OpenAiProvider>()), anthropic(std::make_shared<const AnthropicProvider>()) {}

ProviderSet::~ProviderSet() = default;

bool ProviderSet::storeProviderKey(const std::string& providerId, const std::string& key) {
    core::ISecretStore* store = secrets_.load();
    // False tells the caller that no store is set and the key was not kept.
    if (store == nullptr) return false;
    store->put(providerKeyName(providerId), key);
    return true;
}

void ProviderSet::deleteProviderKey(const std::string& providerId) {
    if (core::ISecretStore* store = secrets_.load()) store->remove(providerKeyName(providerId));
}

bool ProviderSet::hasProviderKey(const std::string& providerId) const {
    const core::ISecretStore* store = secrets_.load();
    if (store == nullptr) return false;
    const auto value = store->get(providerKeyName(providerId));
    // An empty stored value counts as no key, as it does in providerConfig().
    return value && !value->empty();
}

ProviderConfig ProviderSet::providerConfig(const AiSettings& settings, const std::string& providerId) const {
    ProviderConfig config;
    const ProviderSettings* provider =
        findProvider(settings, providerId.empty() ? settings.defaultProviderId : providerId);
    if (provider == nullptr) {
        config.error = providerId.empty()
                           ? "No Vyra provider is configured. An administrator adds one in Wendloria > Vyra AI."
                           : "No provider named '" + providerId + "'.";
        return config;
    }
    if (!provider->enabled) {
        config.error = "Provider '" + provider->name + "' is disabled.";
        return config;
    }
    // Copies just the settings part and leaves apiKey, ok and error alone. An unknown or disabled
    // provider has returned by now with default settings.
    static_cast<ProviderSettings&>(config) = *provider;
    if (!provider->expectsKey) {
        config.ok = true;
        return config;
    }
    if (const core::ISecretStore* store = secrets_.load())
        if (auto key = store->get(providerKeyName(provider->id))) config.apiKey = std::move(*key);
    if (config.apiKey.empty()) {
        config.error = "Provider '" + provider->name + "' has no API key stored.";
        return config;
    }
    // A key crosses the network only encrypted, unless the provider runs on
    // this machine or is declared local to the plant.
    if (schemeIs(provider->baseUrl, "http") && provider->locality != ProviderLocality::Local &&
        !isLoopbackUrl(provider->baseUrl)) {
        // The key is dropped as well, so a caller that overlooks ok has none to send.
        config.apiKey.clear();
        config.error = "Provider '" + provider->name +
                       "' would send its API key over plain http. Use an https:// base URL, or mark the provider "
                       "local when it runs inside the plant.";
        return config;
    }
    config.ok = true;
    return config;
}

}  // namespace arvane::ai

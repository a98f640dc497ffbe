#pragma once
// A provider's settings joined with its API key from the secret store, and
// the three key operations of the provider endpoints. The key lives only in
// the secret store under providerKeyName(id); a ProviderConfig holding it is
// kept in memory for one call and never logged.

#include <atomic>
#include <memory>
#include <string>

#include "ai/AiSettings.h"

namespace arvane::core {
class ISecretStore;
}

namespace arvane::ai {

class OpenAiProvider;
class AnthropicProvider;

struct ProviderConfig : ProviderSettings {
    std::string apiKey;
    bool ok = false;
    std::string error;
};

// True when the URL's host is a loopback address or "localhost".
bool isLoopbackUrl(std::string_view url);

class ProviderSet final {
public:
    ProviderSet();
    ~ProviderSet();

    std::shared_ptr<const OpenAiProvider> openai;
    std::shared_ptr<const AnthropicProvider> anthropic;

    void setSecretStore(core::ISecretStore* store) { secrets_.exchange(store); }
    core::ISecretStore* secretStore() const { return secrets_.load(); }

    bool storeProviderKey(const std::string& providerId, const std::string& key);
    void deleteProviderKey(const std::string& providerId);
    bool hasProviderKey(const std::string& providerId) const;
    ProviderConfig providerConfig(const AiSettings& settings, const std::string& providerId) const;

private:
    std::atomic<core::ISecretStore*> secrets_{nullptr};
};

}  // namespace arvane::ai

/*
 * Delivers a published tag change to the callbacks subscribed to its path, to its provider or to
 * everything. Subscribing and publishing pass paths and provider names through the same key
 * helpers, so both sides meet at one map key. The three subscription tables and the id counter
 * share lock_: changes take it exclusively, publishing and counting take it shared. Publishing
 * copies the callback pointers under the lock and calls them after releasing it, which lets a
 * callback subscribe or unsubscribe itself.
 */
#include "core/tags/EventBus.h"

#include <algorithm>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/tags/TagPath.h"

namespace arvane::core {

namespace {

// The canonical key of a path, without a copy in the common case (provider
// already upper-case): either `path` itself or `scratch` filled with the
// normalised form.
const std::string& canonicalPathKey(const std::string& path, std::string& scratch) {
    if (path.size() < 2 || path[0] != '[') return path;
    // For "[default]Area1/Pump3" the bracket closes at 8, so the seven characters "default" are
    // tested and lower case there leads to the normalised copy. A path without a bracketed,
    // non-empty provider comes back unchanged.
    const auto close = path.find(']');
    if (close == std::string::npos || close == 1) return path;
    if (!hasLowerAscii(std::string_view(path).substr(1, close - 1))) return path;
    scratch = normaliseTagPath(path);
    return scratch;
}

const std::string& providerKey(const std::string& provider, std::string& scratch) {
    if (!hasLowerAscii(provider)) return provider;
    scratch = upperAscii(provider);
    return scratch;
}

}  // namespace

SubscriptionId EventBus::subscribe(const std::string& tagPath, TagChangeCallback callback) {
    std::string scratch;
    // The key refers either to the argument or to scratch, so scratch has to outlive the map
    // access below.
    const std::string& key = canonicalPathKey(tagPath, scratch);
    auto holder = std::make_shared<const TagChangeCallback>(std::move(callback));
    std::unique_lock lk(lock_);
    // One counter serves all three tables, so an id names a single subscription wherever it is
    // kept.
    const SubscriptionId id = nextId_++;
    byPath_[key].push_back(Subscription{id, std::move(holder)});
    spdlog::debug("[EventBus] New subscription (ID: {}) for path: {}", id, tagPath);
    return id;
}

SubscriptionId EventBus::subscribeProvider(const std::string& provider, TagChangeCallback callback) {
    std::string scratch;
    const std::string& key = providerKey(provider, scratch);
    auto holder = std::make_shared<const TagChangeCallback>(std::move(callback));
    std::unique_lock lk(lock_);
    const SubscriptionId id = nextId_++;
    byProvider_[key].push_back(Subscription{id, std::move(holder)});
    spdlog::debug("[EventBus] New subscription (ID: {}) for provider: {}", id, provider);
    return id;
}

SubscriptionId EventBus::subscribeGlobal(TagChangeCallback callback) {
    auto holder = std::make_shared<const TagChangeCallback>(std::move(callback));
    std::unique_lock lk(lock_);
    const SubscriptionId id = nextId_++;
    global_.push_back(Subscription{id, std::move(holder)});
    spdlog::debug("[EventBus] New global subscription registered (ID: {})", id);
    return id;
}

void EventBus::unsubscribe(SubscriptionId id) {
    const auto matches = [id](const Subscription& s) { return s.id == id; };
    std::unique_lock lk(lock_);
    std::size_t removed = 0;
    // An id does not tell which table holds it, so all of them are searched. remove_if keeps the
    // order of the remaining subscribers; a list that becomes empty stays in its map and simply
    // adds nothing to a publish.
    const auto eraseFrom = [&](List& list) {
        const auto it = std::remove_if(list.begin(), list.end(), matches);
        removed += static_cast<std::size_t>(list.end() - it);
        list.erase(it, list.end());
    };
    for (auto& entry : byPath_) eraseFrom(entry.second);
    for (auto& entry : byProvider_) eraseFrom(entry.second);
    eraseFrom(global_);
    if (removed > 0) {
        spdlog::debug("[EventBus] Subscription ID {} removed.", id);
    } else {
        spdlog::warn("[EventBus] Attempted to unsubscribe non-existent ID: {}", id);
    }
}

void EventBus::publish(const TagChangeEvent& event) {
    std::string pathScratch;
    std::string providerScratch;
    const std::string& pathKey = canonicalPathKey(event.fullPath, pathScratch);
    const std::string& provKey = providerKey(event.provider, providerScratch);

    std::vector<std::shared_ptr<const TagChangeCallback>> callbacks;
    {
        std::shared_lock lk(lock_);
        const auto byPath = byPath_.find(pathKey);
        const auto byProvider = byProvider_.find(provKey);
        // Counting first lets a change nobody listens to return before any allocation. Two path
        // subscribers, none for the provider and one global give 3.
        const std::size_t n = (byPath != byPath_.end() ? byPath->second.size() : 0) +
                              (byProvider != byProvider_.end() ? byProvider->second.size() : 0) + global_.size();
        if (n == 0) return;
        callbacks.reserve(n);
        if (byPath != byPath_.end()) {
            for (const auto& s : byPath->second) callbacks.push_back(s.callback);
        }
        if (byProvider != byProvider_.end()) {
            for (const auto& s : byProvider->second) callbacks.push_back(s.callback);
        }
        for (const auto& s : global_) callbacks.push_back(s.callback);
    }
    // The copied pointers keep the callables alive, so one that is unsubscribed meanwhile can
    // still run for this event. A std::exception from one callback is logged and the rest are
    // still called.
    for (const auto& cb : callbacks) {
        try {
            (*cb)(event);
        } catch (const std::exception& e) {
            spdlog::error("[EventBus] Callback exception during publish for {}: {}", event.fullPath, e.what());
        }
    }
}

std::size_t EventBus::subscriptionCount() const {
    std::shared_lock lk(lock_);
    std::size_t n = global_.size();
    for (const auto& entry : byPath_) n += entry.second.size();
    for (const auto& entry : byProvider_) n += entry.second.size();
    return n;
}

}  // namespace arvane::core

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tags/TagChangeEvent.h"

namespace arvane::core {

using TagChangeCallback = std::function<void(const TagChangeEvent&)>;
using SubscriptionId = std::uint64_t;

// Fans tag changes out to path, provider and global subscribers, synchronously
// on the publishing thread and with no bus lock held while callbacks run.
class EventBus final {
public:
    EventBus() = default;
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    SubscriptionId subscribe(const std::string& tagPath, TagChangeCallback callback);
    SubscriptionId subscribeProvider(const std::string& provider, TagChangeCallback callback);
    SubscriptionId subscribeGlobal(TagChangeCallback callback);
    void unsubscribe(SubscriptionId id);
    void publish(const TagChangeEvent& event);
    std::size_t subscriptionCount() const;

private:
    struct Subscription {
        SubscriptionId id;
        std::shared_ptr<const TagChangeCallback> callback;
    };
    using List = std::vector<Subscription>;

    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, List> byPath_;
    std::unordered_map<std::string, List> byProvider_;
    List global_;
    SubscriptionId nextId_ = 1;
};

}  // namespace arvane::core

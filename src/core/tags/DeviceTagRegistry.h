#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace arvane::core {

struct DeviceTagBinding {
    std::string tagPath;  // stored normalised
    std::string device;   // exact, never normalised
    std::string address;  // driver syntax; never read here
};

// Which tag is served by which device connection at which address. Device
// connections subscribe and re-read their bindings when their device is named.
class DeviceTagRegistry final {
public:
    using ChangeCallback = std::function<void(const std::string& device)>;

    static std::string normaliseKey(const std::string& tagPath);

    void addBinding(DeviceTagBinding binding);
    void addBindings(std::vector<DeviceTagBinding> bindings);
    void replaceBindings(std::vector<DeviceTagBinding> bindings);
    bool removeBinding(const std::string& tagPath);
    void removeBindings(const std::vector<std::string>& tagPaths);
    std::string deviceForTag(const std::string& tagPath) const;
    std::vector<DeviceTagBinding> tagsForDevice(const std::string& device) const;
    std::vector<DeviceTagBinding> allBindings() const;
    std::size_t bindingCount() const;

    // Counts binding changes, so a reader that keeps its own view of the
    // bindings knows when to look again.
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

    std::uint64_t subscribe(ChangeCallback callback);
    void unsubscribe(std::uint64_t id);

private:
    void dropTag(const std::string& device, const std::string& key);
    void bindLocked(DeviceTagBinding&& binding, std::vector<std::string>& changed);
    void notify(const std::vector<std::string>& devices);

    mutable std::shared_mutex indexLock_;
    std::unordered_map<std::string, std::vector<DeviceTagBinding>> byDevice_;
    std::unordered_map<std::string, std::string> deviceByTag_;
    std::mutex subscriberLock_;
    std::map<std::uint64_t, ChangeCallback> subscribers_;
    std::uint64_t nextId_ = 1;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace arvane::core

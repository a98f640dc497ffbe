/*
 * Keeps two indexes in step under indexLock_: the device of each tag, and the list of bindings of
 * each device. Tag paths are normalised on the way in and on lookup, while device names are
 * compared exactly. Methods that change bindings collect the names of the affected devices under
 * the lock, release it and then call notify. Subscribers therefore run with no registry lock held
 * and can read their new bindings from inside the callback.
 */
#include "core/tags/DeviceTagRegistry.h"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "core/tags/TagPath.h"

namespace arvane::core {

std::string DeviceTagRegistry::normaliseKey(const std::string& tagPath) { return normaliseTagPath(tagPath); }

// Updates byDevice_ only. The caller holds indexLock_ exclusively, passes a normalised key and
// takes care of deviceByTag_ itself.
void DeviceTagRegistry::dropTag(const std::string& device, const std::string& key) {
    const auto it = byDevice_.find(device);
    if (it == byDevice_.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const DeviceTagBinding& b) { return b.tagPath == key; }),
               list.end());
    // Devices without bindings are not kept, so the keys of byDevice_ are just the devices that
    // serve some tag.
    if (list.empty()) byDevice_.erase(it);
}

// Binds an already normalised binding; `changed` receives the previous device
// (when it differs) and then the new one.
void DeviceTagRegistry::bindLocked(DeviceTagBinding&& binding, std::vector<std::string>& changed) {
    if (const auto it = deviceByTag_.find(binding.tagPath); it != deviceByTag_.end()) {
        const std::string previous = it->second;
        if (previous != binding.device) changed.push_back(previous);
        // The old entry goes first even when the device stays the same, so a new address replaces
        // the old one and a tag is listed once. Moving a tag from "plc1" to "plc2" reports both; a
        // new address on "plc1" reports "plc1" once.
        dropTag(previous, binding.tagPath);
    }
    changed.push_back(binding.device);
    deviceByTag_[binding.tagPath] = binding.device;
    // Copied because the binding, with its device name, is moved from in the next statement.
    const std::string device = binding.device;
    byDevice_[device].push_back(std::move(binding));
}

void DeviceTagRegistry::addBinding(DeviceTagBinding binding) {
    if (binding.tagPath.empty() || binding.device.empty()) {
        spdlog::warn("[DeviceTagRegistry] Ignoring binding with an empty tag path or device.");
        return;
    }
    binding.tagPath = normaliseKey(binding.tagPath);
    std::vector<std::string> changed;
    {
        std::unique_lock lk(indexLock_);
        bindLocked(std::move(binding), changed);
    }
    notify(changed);
}

void DeviceTagRegistry::addBindings(std::vector<DeviceTagBinding> bindings) {
    // A set, so a device is announced once per batch however many of its tags changed.
    std::set<std::string> changed;
    {
        std::unique_lock lk(indexLock_);
        std::vector<std::string> scratch;
        for (auto& binding : bindings) {
            if (binding.tagPath.empty() || binding.device.empty()) {
                spdlog::warn("[DeviceTagRegistry] Ignoring binding with an empty tag path or device.");
                continue;
            }
            binding.tagPath = normaliseKey(binding.tagPath);
            scratch.clear();
            bindLocked(std::move(binding), scratch);
            changed.insert(scratch.begin(), scratch.end());
        }
    }
    notify(std::vector<std::string>(changed.begin(), changed.end()));
}

void DeviceTagRegistry::replaceBindings(std::vector<DeviceTagBinding> bindings) {
    std::set<std::string> changed;
    {
        std::unique_lock lk(indexLock_);
        // Taken before clearing, so a device that loses all its tags is still told. Devices whose
        // bindings come back identical are announced as well.
        for (const auto& entry : byDevice_) changed.insert(entry.first);
        byDevice_.clear();
        deviceByTag_.clear();
        std::vector<std::string> scratch;
        for (auto& binding : bindings) {
            // Incomplete entries are skipped without a log line here. If a tag occurs twice, the
            // later entry wins, and an empty list leaves the registry empty.
            if (binding.tagPath.empty() || binding.device.empty()) continue;
            binding.tagPath = normaliseKey(binding.tagPath);
            scratch.clear();
            bindLocked(std::move(binding), scratch);
            changed.insert(scratch.begin(), scratch.end());
        }
    }
    notify(std::vector<std::string>(changed.begin(), changed.end()));
}

bool DeviceTagRegistry::removeBinding(const std::string& tagPath) {
    const std::string key = normaliseKey(tagPath);
    std::string device;
    {
        std::unique_lock lk(indexLock_);
        const auto it = deviceByTag_.find(key);
        // An unknown tag changes nothing, so no subscriber is called.
        if (it == deviceByTag_.end()) return false;
        // Copied before the erase, which destroys the string it points at.
        device = it->second;
        deviceByTag_.erase(it);
        dropTag(device, key);
    }
    notify({device});
    return true;
}

void DeviceTagRegistry::removeBindings(const std::vector<std::string>& tagPaths) {
    std::set<std::string> changed;
    {
        std::unique_lock lk(indexLock_);
        for (const auto& path : tagPaths) {
            const std::string key = normaliseKey(path);
            const auto it = deviceByTag_.find(key);
            if (it == deviceByTag_.end()) continue;
            const std::string device = it->second;
            changed.insert(device);
            dropTag(device, key);
            deviceByTag_.erase(key);
        }
    }
    notify(std::vector<std::string>(changed.begin(), changed.end()));
}

std::string DeviceTagRegistry::deviceForTag(const std::string& tagPath) const {
    const std::string key = normaliseKey(tagPath);
    std::shared_lock lk(indexLock_);
    const auto it = deviceByTag_.find(key);
    // An empty result clearly means unbound, because bindings with an empty device are never
    // stored.
    return it == deviceByTag_.end() ? std::string{} : it->second;
}

std::vector<DeviceTagBinding> DeviceTagRegistry::tagsForDevice(const std::string& device) const {
    std::shared_lock lk(indexLock_);
    const auto it = byDevice_.find(device);
    // Returns a copy, which stays valid after the lock is released.
    return it == byDevice_.end() ? std::vector<DeviceTagBinding>{} : it->second;
}

std::vector<DeviceTagBinding> DeviceTagRegistry::allBindings() const {
    std::shared_lock lk(indexLock_);
    std::vector<DeviceTagBinding> out;
    // The size is exact, since each bound tag sits in one device list. The order between devices
    // is unspecified.
    out.reserve(deviceByTag_.size());
    for (const auto& entry : byDevice_) out.insert(out.end(), entry.second.begin(), entry.second.end());
    return out;
}

std::size_t DeviceTagRegistry::bindingCount() const {
    std::shared_lock lk(indexLock_);
    return deviceByTag_.size();
}

std::uint64_t DeviceTagRegistry::subscribe(ChangeCallback callback) {
    std::lock_guard lk(subscriberLock_);
    // Ids start at 1 and are not reused, so an old id cannot remove a later subscriber.
    const std::uint64_t id = nextId_++;
    subscribers_.emplace(id, std::move(callback));
    return id;
}

void DeviceTagRegistry::unsubscribe(std::uint64_t id) {
    // Declared before the lock guard so that it is destroyed after the unlock: whatever the
    // callback captured is released outside subscriberLock_. A notify already under way has its
    // own copy and may still call it.
    ChangeCallback doomed;
    std::lock_guard lk(subscriberLock_);
    const auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    doomed = std::move(it->second);
    subscribers_.erase(it);
}

void DeviceTagRegistry::notify(const std::vector<std::string>& devices) {
    if (devices.empty()) return;
    // Raised once per batch and before the callbacks, so a subscriber that reads generation()
    // already sees the new count.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    std::vector<ChangeCallback> callbacks;
    {
        // The callbacks are copied so that they run without the lock and may subscribe or
        // unsubscribe themselves.
        std::lock_guard lk(subscriberLock_);
        callbacks.reserve(subscribers_.size());
        for (const auto& entry : subscribers_) callbacks.push_back(entry.second);
    }
    for (const auto& device : devices) {
        for (const auto& cb : callbacks) {
            // A standard exception from one subscriber is logged, and the remaining ones are still
            // called.
            try {
                if (cb) cb(device);
            } catch (const std::exception& e) {
                spdlog::error("[DeviceTagRegistry] Binding-change subscriber threw for device '{}': {}", device,
                              e.what());
            }
        }
    }
}

}  // namespace arvane::core

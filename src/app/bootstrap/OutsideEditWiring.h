#pragma once
// How an edit of the project files made outside the gateway (by hand, by
// another program) reaches the running tags, alarms and devices, as the same
// change saved through the API would.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace arvane::core {
class ConfigService;
struct RuntimeBundle;
}  // namespace arvane::core

namespace arvane::drivers {
class DeviceConnectionManager;
}

namespace arvane::services {
class TagAccessPolicy;
}

namespace arvane::app {

// Device connections added, removed or changed between two documents: the
// names of those gone, and the entries new or different, in document order.
struct DeviceEdits {
    std::vector<std::string> removed;
    std::vector<nlohmann::json> added;
    std::vector<nlohmann::json> changed;
};
DeviceEdits deviceEditsBetween(const nlohmann::json& before, const nlohmann::json& after);

// One tag definition as the loader finds it: in a provider's `tags` at the
// top of the document or in a project.
struct TagDefinition {
    std::string fullPath;  // canonical: "[PROVIDER]path"
    std::string provider;  // as the provider entry names it
    std::string defaultHistoryConnection;
    nlohmann::json entry;
};

// Tag definitions added, removed or changed between two documents, keyed by
// canonical path (a later entry of one path stands, as it does at start).
struct TagEdits {
    std::vector<std::string> removed;
    std::vector<TagDefinition> added;
    // With the entry it replaces.
    std::vector<std::pair<TagDefinition, nlohmann::json>> changed;
};
TagEdits tagEditsBetween(const nlohmann::json& before, const nlohmann::json& after);

// What an outside edit is applied to; any member may be null or empty.
struct OutsideEditTargets {
    drivers::DeviceConnectionManager* devices = nullptr;
    // The tags, their expressions, device bindings and UDT instances.
    core::RuntimeBundle* runtime = nullptr;
    services::TagAccessPolicy* tagAccess = nullptr;
    // Groups, tag policies and alarm limits, as after an API save.
    std::function<void(const nlohmann::json& document)> reloadTags;
};

// Brings the running tag definitions (providers, tags, UDT types and
// instances) from `before` to `after` through the steps the tag and UDT
// routes take: an entry the API would refuse is left as it runs, with a
// warning. `configPath` places a new provider's memory store.
void applyTagEdits(const nlohmann::json& before, const nlohmann::json& after, const OutsideEditTargets& targets,
                   const std::string& configPath);

// Follows outside edits only (an API save applies its own change) on a
// thread of its own, so that no edit is applied on the thread of a save that
// still holds a lock of what it saves. Edits that arrive while one is being
// applied are applied together next.
class OutsideEditFollower final {
public:
    OutsideEditFollower(core::ConfigService& config, OutsideEditTargets targets);
    ~OutsideEditFollower();
    OutsideEditFollower(const OutsideEditFollower&) = delete;
    OutsideEditFollower& operator=(const OutsideEditFollower&) = delete;

    // Hears no more edits and ends the thread once the edit under way is applied.
    void stop();

private:
    void run(std::stop_token stop);
    void apply(const nlohmann::json& before, const nlohmann::json& after) const;

    core::ConfigService& config_;
    const OutsideEditTargets targets_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::shared_ptr<const nlohmann::json> pendingBefore_;  // guarded by mutex_
    std::shared_ptr<const nlohmann::json> pendingAfter_;   // guarded by mutex_
    std::uint64_t subscription_ = 0;
    // Last member: it stops and is joined before anything it uses goes.
    std::jthread worker_;
};

std::unique_ptr<OutsideEditFollower> followOutsideEdits(core::ConfigService& config, OutsideEditTargets targets);

}  // namespace arvane::app

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/tags/EventBus.h"
#include "core/tags/ITagProvider.h"
#include "core/tags/InternalProvider.h"
#include "core/base/ReentrantSharedMutex.h"
#include "core/tags/TagChangeEvent.h"
#include "core/tags/TagWriteResult.h"
#include "core/tags/WriteRateLimiter.h"

namespace arvane::core {

class IAlarmEvaluator;

// Why a tag refuses a value write: 0 writable, 1 ReadOnly, 2 CanWrite false,
// 3 Enabled false.
enum class WriteBlock : int { None = 0, ReadOnly = 1, CannotWrite = 2, Disabled = 3 };

// What a value write to one tag must honour.
struct TagWriteChecks {
    WriteBlock block = WriteBlock::None;
    bool requiresSignature = false;
    std::optional<TagValue> engLow;
    std::optional<TagValue> engHigh;
};

struct HistoryReading {
    TagValue value{false};
    TagQuality quality = TagQuality::Bad;
    TimePoint timestamp = 0;
    std::string historyConnection;
};

// The registry of tag providers and the single entry point for creating,
// reading and writing tags. Paths are "[PROVIDER]inner/path"; the provider
// name is case-insensitive.
class TagManager final {
public:
    TagManager(std::unique_ptr<InternalProvider> defaultProvider, std::unique_ptr<EventBus> bus);
    ~TagManager();
    TagManager(const TagManager&) = delete;
    TagManager& operator=(const TagManager&) = delete;

    // Providers and registration.
    void registerProvider(const std::string& name, std::shared_ptr<ITagProvider> provider);
    // Throws std::invalid_argument (unknown provider) or std::runtime_error
    // (not an internal provider).
    void registerTagInProvider(const std::string& provider, const std::string& path, const TagSample& initial,
                               bool persistent, const std::string& historyConnection,
                               RegistrationMode mode = RegistrationMode::KeepLive);
    void registerTagInProvider(const std::string& provider, const std::string& path, const TagSample& initial,
                               bool persistent, const std::string& historyConnection, int mode) {
        registerTagInProvider(provider, path, initial, persistent, historyConnection,
                              static_cast<RegistrationMode>(mode));
    }
    void createTag(const std::string& provider, const std::string& path, const TagSample& initial,
                   bool persistent = false, const std::string& historyConnection = {});
    InternalProvider& defaultProvider() noexcept { return *owned_; }
    std::shared_ptr<ITagProvider> provider(const std::string& name) const;

    // Throws std::invalid_argument for a path without "[...]".
    std::pair<std::string, std::string> parsePath(const std::string& tagPath) const;

    // Reads.
    std::optional<TagSample> readTag(const std::string& tagPath) const;
    bool tagExists(const std::string& tagPath) const;
    bool requiresWitness(const std::string& tagPath) const;
    std::optional<TimePoint> lastTagReadAt(const std::string& tagPath) const;

    // The write path. The context says who writes (it rides on the change
    // event, so device write forwarding can tell a command from a reading) and
    // may carry a completion that hears how the device write ended. A write
    // without one counts as Unknown: forwarded to a bound device like any
    // command, never treated as a device reading. The outcome says whether the
    // value is live and, for a persistent memory tag, whether it was saved
    // (NotSaved: a restart brings back the previous value). Throws for an
    // unknown provider.
    TagWriteResult writeTag(const std::string& tagPath, const TagSample& sample, const WriteContext& context = {});
    TagWriteResult writeToProvider(const std::string& tagPath, const std::string& provider,
                                 const std::string& innerPath, const TagSample& sample,
                                 const WriteContext& context = {});
    void commandWriteTag(const std::string& tagPath, const TagValue& value, const WriteContext& context = {});
    void setQuality(const std::string& tagPath, TagQuality quality);
    void noteTagRead(const std::string& tagPath);
    void noteTagRead(const std::string& tagPath, const std::string& provider, const std::string& innerPath);
    void setAlarmManager(IAlarmEvaluator* alarms) noexcept { alarms_.store(alarms); }

    // Start-up bulk operations.
    void migrateMemoryRows();
    void loadPersistedValues();
    void replayHistoryRouting();

    // The device side.
    // A device value (or, with its origin, an expression result) through the
    // tag's enable check and scaling into the write path.
    bool applyDeviceValue(const std::string& tagPath, const TagSample& raw,
                          ChangeOrigin origin = ChangeOrigin::DeviceReading);
    bool ingestReading(const std::string& tagPath, const TagSample& raw);
    bool ingestUnchangedReading(const std::string& tagPath, const TagSample& raw);
    // The raw device form of a value written to a device tag. Empty when the
    // value must not be sent: unknown tag or provider, or a value the device
    // type cannot hold.
    std::optional<UnscaledValue> toDeviceValue(const std::string& tagPath, const TagValue& value) const;
    void setSafeState(const std::string& tagPath, const TagSample& sample);
    void clearSafeStates();
    // Swaps the whole safe-state table in one step, so no writer ever sees a
    // half-applied policy.
    void replaceSafeStates(std::unordered_map<std::string, TagSample> byPath);
    // After a device loss: safe values are written with Bad quality.
    void driveSafeStatesForTags(const std::vector<std::string>& tagPaths);
    void driveSafeStatesUnder(const std::string& prefix);
    void driveSafeState(const std::unordered_map<std::string, TagSample>& table, const std::string& context,
                        std::optional<TagQuality> qualityOverride = std::nullopt);

    // Folders, renames, removal, listings.
    void createFolder(const std::string& provider, const std::string& folderPath);
    void removeTag(const std::string& tagPath);
    void removeFolderCascade(const std::string& folderPath);
    void renameTag(const std::string& oldPath, const std::string& newPath);
    int renameFolder(const std::string& oldPath, const std::string& newPath);
    std::vector<std::string> providerNames() const;
    std::vector<std::string> listFolders() const;
    std::vector<TagSnapshot> snapshotTags() const;
    // Moves on every change to the tree's shape in any provider (tags and
    // folders created, removed or renamed, CanRead changed, providers
    // registered), whichever road the change took; never moves back.
    std::uint64_t structureVersion() const;

    // Subscriptions.
    SubscriptionId subscribe(const std::string& tagPath, TagChangeCallback callback);
    SubscriptionId subscribeToAll(TagChangeCallback callback);
    void unsubscribe(SubscriptionId id);
    EventBus* eventBus() noexcept { return bus_.get(); }
    std::int32_t countTags() const noexcept { return registeredTags_.load(); }

    // Properties and permissions.
    std::optional<TagValue> getTagProperty(const std::string& tagPath, const std::string& name) const;
    PropertyList getTagProperties(const std::string& tagPath) const;
    // The tag's sample and properties in one look-up; empty for a tag that is
    // not there. Throws std::invalid_argument for a path without "[...]".
    std::optional<SampleWithProperties> readTagWithProperties(const std::string& tagPath) const;
    bool hasCustomProperty(const std::string& tagPath, const std::string& name) const;
    bool setTagProperty(const std::string& tagPath, const std::string& name, const TagValue& value);
    bool applyPropertyChanges(const std::string& tagPath, const std::vector<PropertyChange>& changes);
    bool removeTagProperty(const std::string& tagPath, const std::string& name);
    std::optional<ScalingConfig> scalingFor(const std::string& tagPath) const;
    bool requiresSignature(const std::string& tagPath) const;
    WriteBlock writePermissions(const std::string& tagPath) const;
    // The two above and the engineering range, from one look-up of the tag:
    // a write reads them all, on every write.
    TagWriteChecks writeChecks(const std::string& tagPath) const;

    // Policies and hooks.
    bool isAlarmEvalEnabled(const std::string& tagPath) const;
    bool isAlarmEvalEnabled(const std::string& provider, const std::string& innerPath) const;
    void setHistoryRoutingCallback(HistoryRoutingListener callback);
    std::optional<HistoryReading> readForHistory(const std::string& tagPath) const;
    bool setHistoryConnection(const std::string& tagPath, const std::string& connection);
    bool setHistoryMaxInterval(const std::string& tagPath, std::int64_t seconds);
    void clearNonFiniteWarning(const std::string& tagPath);
    std::size_t nonFiniteWarningCount() const noexcept { return warningCount_.load(); }

    // Write-rate caps for writes from outside.
    void configureWriteRateLimit(double writesPerSec);
    void setWriteRateLimit(const std::string& tagPath, double writesPerSec);
    void clearWriteRateOverrides();
    // Swaps every per-tag cap in one step (see replaceSafeStates).
    void replaceWriteRateLimits(std::unordered_map<std::string, double> limitsByPath);
    bool allowWrite(const std::string& tagPath);

private:
    using ProviderPtr = std::shared_ptr<ITagProvider>;
    ITagProvider* findLocked(const std::string& upperName) const;
    ProviderPtr findShared(const std::string& upperName) const;
    std::vector<ProviderPtr> allProviders() const;
    void guardNonFinite(const std::string& tagPath);
    void handOffToAlarms(const std::string& tagPath, const std::string& provider, const std::string& innerPath,
                         const TagSample& sample);
    void publishBadReading(const std::string& tagPath, const std::string& provider, const std::string& innerPath,
                           TimePoint timestamp);
    void reportScalingProblem(const std::string& tagPath, const std::optional<ScalingConfig>& cfg) const;
    // A security flag: true when it holds `restrictive`, is not a bool, or
    // cannot be read; false only when absent or holding the other bool.
    bool restrictiveFlag(const std::string& tagPath, const std::string& name, bool restrictive) const;
    // The named properties of the tag into `out` (left empty for an unknown
    // provider or tag); false when the path cannot be read at all.
    bool readTagProperties(const std::string& tagPath, std::span<const std::string> names,
                           std::span<std::optional<TagValue>> out) const;

    std::unordered_map<std::string, ProviderPtr> providers_;
    std::unique_ptr<InternalProvider> owned_;
    std::unique_ptr<EventBus> bus_;
    mutable ReentrantSharedMutex providerLock_;
    std::uint64_t registrations_ = 0;  // under providerLock_
    std::atomic<std::int32_t> registeredTags_{0};
    std::atomic<IAlarmEvaluator*> alarms_{nullptr};
    HistoryRoutingListener historyRouting_;
    WriteRateLimiter limiter_;
    std::unordered_map<std::string, TagSample> safeStates_;
    std::mutex safeStateLock_;
    std::unordered_set<std::string> nonFiniteWarned_;
    std::mutex nonFiniteLock_;
    bool suppressed_ = false;
    std::atomic<std::size_t> warningCount_{0};
};

}  // namespace arvane::core

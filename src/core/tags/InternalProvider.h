/*
 * Declares the in-memory tag provider together with the types its registration and history calls
 * use. Callers register tags, install the listeners, load the persisted values and then read and
 * write through the ITagProvider interface. Tag values live in one store, persisted rows and
 * folders in another, and the sets and maps here record which tags are persistent and where their
 * history goes. A counter tells index holders when the set of visible tags has changed.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/ReentrantSharedMutex.h"
#include "core/tags/ITagProvider.h"
#include "core/tags/Tag.h"
#include "core/tags/TagChangeEvent.h"

namespace arvane::core {

// Declared only, so that users of this header need neither store's definition; the destructor is
// defined in the source file for the same reason.
class TagStore;
class PersistenceStore;

// Consulted only when the path is already registered with the same value type; a new tag or a
// changed type takes the initial value in any mode. The numbers matter, since one registerTag
// overload accepts them as int.
enum class RegistrationMode : std::int32_t {
    KeepLive = 0,              // nothing about the value changed: keep the live value
    ApplyConfiguredValue = 1,  // the configured initial value changed: apply it
    BindingChanged = 2,        // the device/address binding changed: reset to the placeholder
};

// A tag's current sample with the connection that should record it, empty when the tag has no
// route or its HistoryEnabled is false.
struct HistorySample {
    TagSample sample;
    std::string historyConnection;
};

using TagChangeListener = std::function<void(const TagChangeEvent&)>;
using HistoryRoutingListener = std::function<void(const HistoryRoutingChange&)>;

// The provider that keeps memory, expression and device tags in memory, the
// values of persistent memory tags and its folders in its own SQLite file, and
// turns every change into one TagChangeEvent for its change listener.
class InternalProvider final : public ITagProvider {
public:
    // Opens the memory-tag store at `memoryStorePath`; throws when it cannot.
    InternalProvider(std::string name, const std::string& memoryStorePath);
    ~InternalProvider() override;
    InternalProvider(const InternalProvider&) = delete;
    InternalProvider& operator=(const InternalProvider&) = delete;

    // ITagProvider
    std::string getName() const override { return name_; }
    // Call it after the tags are registered: rows for paths not yet known as persistent are
    // skipped, not kept for later. It applies the rows silently and returns true.
    bool loadPersisted() override;
    // Marks the provider as not loaded and gives the tags Bad quality, with an event for each tag;
    // it does not remove them.
    void markOffline() override;
    bool isLoaded() const override { return loaded_.load(); }
    std::optional<TagSample> readTag(const std::string& path) const override;
    TagWriteResult writeTag(const std::string& path, const TagSample& sample) override;
    void markAllBad() override;
    void writeTagQuality(const std::string& path, TagQuality quality) override;
    void noteLiveRead(const std::string& path) override;
    std::optional<TimePoint> lastTagReadAt(const std::string& path) const override;
    // Raises an event for the requested value but leaves the stored one alone, unlike writeTag.
    void commandWriteTag(const std::string& path, const TagSample& sample) override;
    TagWriteResult writeTagFrom(const std::string& path, const TagSample& sample, const WriteContext& context) override;
    void commandWriteTagFrom(const std::string& path, const TagSample& sample, const WriteContext& context) override;
    bool setProperty(const std::string& path, const std::string& name, const TagValue& value) override;
    std::optional<TagValue> getProperty(const std::string& path, const std::string& name) const override;
    void getProperties(const std::string& path, std::span<const std::string> names,
                       std::span<std::optional<TagValue>> out) const override;
    bool removeProperty(const std::string& path, const std::string& name) override;
    bool applyPropertyChanges(const std::string& path, const std::vector<PropertyChange>& changes) override;
    std::optional<ScalingConfig> scalingConfig(const std::string& path) const override;
    ScalingConfig scaleIncoming(const std::string& path, TagSample& sample) override;
    std::optional<UnscaledValue> unscaleForWrite(const std::string& path, const TagValue& value) const override;
    bool setHistoryConnection(const std::string& path, const std::string& connection) override;
    PropertyList properties(const std::string& path) const override;
    std::optional<SampleWithProperties> readTagWithProperties(const std::string& path) const override;
    std::vector<TagSnapshotEntry> snapshot() const override;
    std::vector<std::string> listFolders() const override;
    // The acquire load pairs with the release in structureChanged: a reader that sees the new
    // count also sees the change made before it.
    std::uint64_t structureVersion() const override { return structure_.load(std::memory_order_acquire); }

    // An empty function removes the listener. It is called without lock_ held and may call back
    // into the provider; a call already under way can still reach the listener that was replaced.
    void setChangeListener(TagChangeListener listener);
    // Tells of later changes only; follow it with replayHistoryRouting to hear about routes that
    // are already set.
    void setHistoryRoutingListener(HistoryRoutingListener listener);
    void setHistoryRoutingCallback(HistoryRoutingListener listener) { setHistoryRoutingListener(std::move(listener)); }

    // Registers a new tag (true) or re-registers an existing one (false).
    bool registerTag(const std::string& path, const TagSample& initial, bool persistent,
                     const std::string& historyConnection, RegistrationMode mode = RegistrationMode::KeepLive);
    // Accepts the mode as a number: 2 selects BindingChanged, and a value outside 0 to 2 falls
    // into the default branch, which keeps the live value.
    bool registerTag(const std::string& path, const TagSample& initial, bool persistent,
                     const std::string& historyConnection, int mode) {
        return registerTag(path, initial, persistent, historyConnection, static_cast<RegistrationMode>(mode));
    }
    bool removeTag(const std::string& path);
    bool hasTag(const std::string& path) const;
    // Zero or less removes the interval. Returns false only for an unknown tag; setting the same
    // interval again is a success without an announcement.
    bool setHistoryMaxInterval(const std::string& path, std::int64_t seconds);
    void replayHistoryRouting();
    std::optional<HistorySample> historySample(const std::string& path) const;
    // Returns a copy, so the caller can walk it without a lock; later registrations do not show in
    // it.
    std::unordered_set<std::string> persistentPathsCopy() const;
    std::unordered_set<std::string> persistentPaths() const { return persistentPathsCopy(); }
    // The provider keeps ownership, so the reference must not outlive it.
    PersistenceStore& persistenceStore() noexcept { return *persistence_; }

    // Folders and renames.
    void createFolder(const std::string& path);
    bool removeFolderEntry(const std::string& path);
    bool removeFolder(const std::string& path) { return removeFolderEntry(path); }
    void removeFolderTree(const std::string& path);
    void removeFoldersUnder(const std::string& path) { removeFolderTree(path); }
    std::int32_t removeTagsUnder(const std::string& path);
    bool renameTag(const std::string& oldPath, const std::string& newPath, bool* persistedCopyConfirmed = nullptr);
    std::int32_t renameFolder(const std::string& oldPath, const std::string& newPath);
    void migrateFromSharedStore(PersistenceStore& shared, const std::unordered_set<std::string>& defaultPersistent,
                                std::int32_t& migrated, std::int32_t& ambiguous, std::int32_t& notMigrated);

private:
    // Reads the HistoryEnabled property from the store, so the result can change while the route
    // stays the same.
    std::string effectiveConnection(const std::string& path, const std::string& route) const;
    void notify(const Tag& tag, const Tag::Pending& change);
    bool isPersistent(const std::string& path) const;
    // Under lock_: sets the tag's history connection, returns the one before.
    std::string setRouteLocked(const std::string& path, const std::string& connection);
    void announceRouting(const std::string& path, bool opened);
    // After the change is visible, so an index built from the old shape
    // always sees the count move.
    void structureChanged() noexcept { structure_.fetch_add(1, std::memory_order_acq_rel); }

    // Has to stay above canonicalName_: members are initialised in declaration order, and the
    // canonical name is computed from this one. Both are const and are read without the lock.
    const std::string name_;
    const std::string canonicalName_;
    std::unique_ptr<TagStore> store_;
    std::unique_ptr<PersistenceStore> persistence_;
    // Taken shared to read and exclusive to change the path sets, routing maps, folders and
    // listener pointers. Property calls hold it shared around the store, while plain sample reads
    // go to the store without it. Release it before calling a listener.
    mutable ReentrantSharedMutex lock_;
    std::unordered_set<std::string> persistentPaths_;
    std::unordered_map<std::string, std::string> historyRoutes_;  // non-empty connections only
    // Seconds, above zero only; a tag without an entry is announced with interval 0.
    std::unordered_map<std::string, std::int64_t> historyIntervals_;
    // Null when nobody listens. Callers copy the pointer under lock_ and call through the copy,
    // which keeps the function alive if it is replaced meanwhile.
    std::shared_ptr<const HistoryRoutingListener> routingListener_;
    std::unordered_set<std::string> folders_;
    // Atomic, so isLoaded needs no lock; set at the start of loadPersisted and cleared by
    // markOffline.
    std::atomic<bool> loaded_{false};
    std::atomic<std::uint64_t> structure_{0};
    std::shared_ptr<const TagChangeListener> changeListener_;
};

}  // namespace arvane::core

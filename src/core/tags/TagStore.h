#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/ReentrantSharedMutex.h"
#include "core/tags/Tag.h"

namespace arvane::core {

// The tags of one internal provider, keyed by their exact provider-relative
// path. Only its provider uses it.
class TagStore final {
public:
    TagStore() = default;
    TagStore(const TagStore&) = delete;
    TagStore& operator=(const TagStore&) = delete;

    // False (the tag stays with the caller) when the path is taken.
    bool addTag(std::unique_ptr<Tag>& tag);
    // The same for a tag made with std::make_shared, whose count lives in the
    // tag's own allocation rather than one of its own.
    bool addTag(std::shared_ptr<Tag>& tag);
    bool removeTag(const std::string& path);
    bool contains(const std::string& path) const;
    // Stores the sample without an event; false for an unknown path.
    bool updateValue(const std::string& path, const TagSample& sample);
    void noteLiveRead(const std::string& path, TimePoint at);
    std::optional<TimePoint> lastLiveReadAt(const std::string& path) const;
    std::optional<TagSample> getTag(const std::string& path) const;
    std::vector<TagSnapshotEntry> snapshot() const;
    std::vector<std::string> allPaths() const;
    std::optional<TagValue> getProperty(const std::string& path, const std::string& name) const;
    void getProperties(const std::string& path, std::span<const std::string> names,
                       std::span<std::optional<TagValue>> out) const;
    bool setProperty(const std::string& path, const std::string& name, const TagValue& value);
    bool removeProperty(const std::string& path, const std::string& name);
    bool applyPropertyChanges(const std::string& path, const std::vector<PropertyChange>& changes);
    PropertyList properties(const std::string& path) const;
    std::optional<SampleWithProperties> sampleWithProperties(const std::string& path) const;
    std::optional<ScalingConfig> scalingConfig(const std::string& path) const;
    std::optional<ScalingConfig> scaleIncoming(const std::string& path, TagSample& sample);
    std::optional<std::optional<UnscaledValue>> unscaleForWrite(const std::string& path, const TagValue& v) const;
    std::size_t size() const;

    // The tag itself, kept alive while a change is committed and delivered
    // outside the store's lock. Empty for an unknown path.
    std::shared_ptr<Tag> find(const std::string& path) const;

private:
    template <class Take>
    bool insert(const Tag& tag, Take&& take);

    mutable ReentrantSharedMutex lock_;
    // Keyed by a view of the tag's own path, which lives as long as the
    // entry: a store of many tags keeps one copy of each path, not two.
    std::unordered_map<std::string_view, std::shared_ptr<Tag>> tags_;
};

}  // namespace arvane::core

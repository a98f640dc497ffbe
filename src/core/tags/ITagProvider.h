#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tags/ChangeOrigin.h"
#include "core/tags/Scaling.h"
#include "core/tags/TagSample.h"
#include "core/tags/TagWriteResult.h"

namespace arvane::core {

// A holder of tags. Paths are provider-relative ("Area1/Pump3").
class ITagProvider {
public:
    virtual ~ITagProvider() = default;

    virtual std::string getName() const = 0;
    virtual bool loadPersisted() = 0;
    virtual void markOffline() = 0;
    virtual bool isLoaded() const = 0;
    virtual std::optional<TagSample> readTag(const std::string& path) const = 0;
    // Returns once the value is stored and, for a persistent memory tag, its
    // row committed or refused.
    virtual TagWriteResult writeTag(const std::string& path, const TagSample& sample) = 0;
    virtual void markAllBad() = 0;
    virtual void writeTagQuality(const std::string& path, TagQuality quality) = 0;
    virtual void noteLiveRead(const std::string& path) = 0;
    virtual std::optional<TimePoint> lastTagReadAt(const std::string& path) const = 0;
    virtual void commandWriteTag(const std::string& path, const TagSample& sample) = 0;
    virtual bool setProperty(const std::string& path, const std::string& name, const TagValue& value) = 0;
    virtual std::optional<TagValue> getProperty(const std::string& path, const std::string& name) const = 0;
    // Several properties of one tag, each slot as getProperty would answer
    // it; a provider that can find the tag once for all of them does.
    virtual void getProperties(const std::string& path, std::span<const std::string> names,
                               std::span<std::optional<TagValue>> out) const {
        for (std::size_t i = 0; i < names.size() && i < out.size(); ++i) out[i] = getProperty(path, names[i]);
    }
    virtual bool removeProperty(const std::string& path, const std::string& name) = 0;
    virtual bool applyPropertyChanges(const std::string& path, const std::vector<PropertyChange>& changes) = 0;
    virtual std::optional<ScalingConfig> scalingConfig(const std::string& path) const = 0;
    // Replaces the sample's value by its engineering value; the default
    // configuration (and an untouched sample) for an unknown path.
    virtual ScalingConfig scaleIncoming(const std::string& path, TagSample& sample) = 0;
    // Empty for an unknown path or a value the device type cannot hold.
    virtual std::optional<UnscaledValue> unscaleForWrite(const std::string& path, const TagValue& value) const = 0;
    virtual bool setHistoryConnection(const std::string& path, const std::string& connection) = 0;
    virtual PropertyList properties(const std::string& path) const = 0;
    // A tag's sample and its properties together, empty for an unknown path;
    // a provider that can find the tag once for both does.
    virtual std::optional<SampleWithProperties> readTagWithProperties(const std::string& path) const {
        auto sample = readTag(path);
        if (!sample) return std::nullopt;
        return SampleWithProperties{std::move(*sample), properties(path)};
    }
    virtual std::vector<TagSnapshotEntry> snapshot() const = 0;
    virtual std::vector<std::string> listFolders() const = 0;
    // Counts the changes to this provider's shape (tags and folders added,
    // removed or renamed, CanRead changed); indexes over the tree rebuild
    // when it moves. A provider whose tag set never changes may keep 0.
    virtual std::uint64_t structureVersion() const { return 0; }
    // The same writes with the writer's context carried onto the change event;
    // a provider that raises no events may ignore it.
    virtual TagWriteResult writeTagFrom(const std::string& path, const TagSample& sample, const WriteContext& context) {
        (void)context;
        return writeTag(path, sample);
    }
    virtual void commandWriteTagFrom(const std::string& path, const TagSample& sample, const WriteContext& context) {
        (void)context;
        commandWriteTag(path, sample);
    }

    // Older names of the same operations.
    bool persistedLoaded() const { return isLoaded(); }
    PropertyList getProperties(const std::string& path) const { return properties(path); }
    ScalingConfig scaleRawValue(const std::string& path, TagSample& sample) { return scaleIncoming(path, sample); }
    std::optional<UnscaledValue> toDeviceValue(const std::string& path, const TagValue& value) const {
        return unscaleForWrite(path, value);
    }
};

}  // namespace arvane::core

/*
 * Finds a tag by its path and hands the work on to it, under two levels of locking. The store's
 * lock guards the map, while the tag's own lock guards its contents. Adding and removing tags take
 * the store's lock exclusively; calls that change a value or property take it shared, since the
 * map itself stays as it is. An unknown path is an ordinary answer rather than an exception:
 * false, an empty optional, an empty list or null.
 */
#include "core/tags/TagStore.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace arvane::core {

// The lambda runs after the path has proved free, so a duplicate leaves the caller's pointer
// untouched. The pointer must not be null, because insert reads the tag's path first.
bool TagStore::addTag(std::unique_ptr<Tag>& tag) {
    return insert(*tag, [&] { return std::shared_ptr<Tag>(tag.release()); });
}

// On success the move leaves the caller's pointer empty.
bool TagStore::addTag(std::shared_ptr<Tag>& tag) {
    return insert(*tag, [&] { return std::move(tag); });
}

// Claims the map slot first and calls take() for a new slot only; that order is what lets a
// refused tag stay with its caller.
template <class Take>
bool TagStore::insert(const Tag& tag, Take&& take) {
    std::unique_lock lk(lock_);
    // A duplicate path keeps the existing entry and its key. The key of a new entry points into
    // this tag's path text, so the same object has to be stored under it.
    const auto [it, inserted] = tags_.try_emplace(std::string_view(tag.path()));
    if (!inserted) {
        spdlog::error("[TagStore] Failed to add tag: {} already exists.", tag.path());
        return false;
    }
    // Ownership moves here but the Tag object stays where it is, so the key made above remains
    // valid.
    it->second = take();
    // A project of many tags registers them all at start-up: one line each
    // at info would make the log the start-up's largest cost.
    spdlog::debug("[TagStore] Registered new tag: {}", it->first);
    return true;
}

// This drops the store's share of the tag. A pointer obtained from find() earlier still keeps the
// tag alive, though it can no longer be reached by path.
bool TagStore::removeTag(const std::string& path) {
    std::unique_lock lk(lock_);
    if (tags_.erase(path) == 0) {
        spdlog::warn("[TagStore] Failed to remove tag: {} not found.", path);
        return false;
    }
    spdlog::info("[TagStore] Removed tag: {}", path);
    return true;
}

bool TagStore::contains(const std::string& path) const {
    std::shared_lock lk(lock_);
    return tags_.count(path) != 0;
}

std::shared_ptr<Tag> TagStore::find(const std::string& path) const {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    return it == tags_.end() ? nullptr : it->second;
}

// Values change under the tag's own lock while the store is held shared, so
// writes of different tags do not wait for each other; readers still see the
// three fields of one update together because they read them under the same
// tag lock.
bool TagStore::updateValue(const std::string& path, const TagSample& sample) {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) {
        spdlog::warn("[TagStore] Attempted to write to non-existent tag: {}", path);
        return false;
    }
    it->second->store(sample);
    return true;
}

void TagStore::noteLiveRead(const std::string& path, TimePoint at) {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    // Unlike updateValue, an unknown path is passed over here without a warning.
    if (it == tags_.end()) return;
    it->second->noteLiveRead(at);
    spdlog::trace("[TagStore] Noted live read for: {}", path);
}

std::optional<TimePoint> TagStore::lastLiveReadAt(const std::string& path) const {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) return std::nullopt;
    return it->second->lastLiveRead();
}

std::optional<TagSample> TagStore::getTag(const std::string& path) const {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) return std::nullopt;
    return it->second->sample();
}

// Other writers may hold the shared lock too, so entries can come from slightly different moments.
// Their order is that of the hash map, which is unspecified.
std::vector<TagSnapshotEntry> TagStore::snapshot() const {
    std::shared_lock lk(lock_);
    std::vector<TagSnapshotEntry> out;
    out.reserve(tags_.size());
    for (const auto& [path, tag] : tags_) {
        auto s = tag->sample();
        out.push_back(TagSnapshotEntry{std::string(path), std::move(s.value), s.quality, s.timestamp});
    }
    return out;
}

std::vector<std::string> TagStore::allPaths() const {
    std::shared_lock lk(lock_);
    std::vector<std::string> out;
    out.reserve(tags_.size());
    for (const auto& entry : tags_) out.emplace_back(entry.first);
    return out;
}

std::optional<TagValue> TagStore::getProperty(const std::string& path, const std::string& name) const {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) return std::nullopt;
    return it->second->property(name);
}

void TagStore::getProperties(const std::string& path, std::span<const std::string> names,
                             std::span<std::optional<TagValue>> out) const {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it != tags_.end()) return it->second->properties(names, out);
    // Clearing the slots for an unknown path keeps a reused buffer from showing the values of an
    // earlier call.
    for (auto& slot : out) slot.reset();
}

bool TagStore::setProperty(const std::string& path, const std::string& name, const TagValue& value) {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) return false;
    it->second->setProperty(name, value);
    return true;
}

bool TagStore::removeProperty(const std::string& path, const std::string& name) {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    return it != tags_.end() && it->second->removeProperty(name);
}

bool TagStore::applyPropertyChanges(const std::string& path, const std::vector<PropertyChange>& changes) {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) return false;
    it->second->applyPropertyChanges(changes);
    return true;
}

PropertyList TagStore::properties(const std::string& path) const {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) return {};
    return it->second->properties();
}

std::optional<SampleWithProperties> TagStore::sampleWithProperties(const std::string& path) const {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) return std::nullopt;
    return SampleWithProperties{it->second->sample(), it->second->properties()};
}

std::optional<ScalingConfig> TagStore::scalingConfig(const std::string& path) const {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) return std::nullopt;
    return it->second->scalingConfig();
}

// The tag works on the caller's sample directly. For an unknown path the sample is left as it
// came.
std::optional<ScalingConfig> TagStore::scaleIncoming(const std::string& path, TagSample& sample) {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) return std::nullopt;
    return it->second->scaleIncoming(sample);
}

// The two optionals answer different questions: an empty outer one means there is no such tag,
// while the inner one is the tag's own answer.
std::optional<std::optional<UnscaledValue>> TagStore::unscaleForWrite(const std::string& path,
                                                                      const TagValue& v) const {
    std::shared_lock lk(lock_);
    const auto it = tags_.find(path);
    if (it == tags_.end()) return std::nullopt;
    return it->second->unscaleForWrite(v);
}

std::size_t TagStore::size() const {
    std::shared_lock lk(lock_);
    return tags_.size();
}

}  // namespace arvane::core

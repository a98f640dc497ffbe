/*
 * Adapts the core tag group manager to the interface that polled connections use. Calls are
 * forwarded to the referenced manager, which must outlive this object, and the listener ids are
 * the manager's own.
 */
#include "drivers/TagGroupManagerSource.h"

#include "core/groups/TagGroupManager.h"

namespace arvane::drivers {

std::uint64_t TagGroupManagerSource::addDueTagsListener(DueTagsListener listener) {
    return groups_.addDueTagsListener(std::move(listener));
}

std::uint64_t TagGroupManagerSource::addDeviceDueTagsListener(const std::string& device, DueTagsListener listener) {
    // The manager takes the device second; without it, as above, the listener is not tied to a
    // device.
    return groups_.addDueTagsListener(std::move(listener), device);
}

void TagGroupManagerSource::removeDueTagsListener(std::uint64_t id) { groups_.removeDueTagsListener(id); }

TagGroupSettings TagGroupManagerSource::groupInfoFor(const std::string& tagPath) const {
    const core::TagGroup group = groups_.groupInfoFor(tagPath);
    // Copies three fields over, so callers need not know the core type.
    return TagGroupSettings{group.name, group.rateMs, group.readAfterWrite};
}

std::vector<std::string> TagGroupManagerSource::groupNamesFor(const std::vector<std::string>& tagPaths) const {
    return groups_.groupNamesFor(tagPaths);
}

}  // namespace arvane::drivers

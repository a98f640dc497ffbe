#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace arvane::drivers {

// What a polled device connection needs of the tag groups: due-tag
// notifications from the scan scheduler and each tag's group settings. The tag
// group manager implements it; tests give a small fake.
struct TagGroupSettings {
    std::string name;
    std::int64_t rateMs = 0;
    bool readAfterWrite = false;
};

class ITagGroupSource {
public:
    using DueTagsListener = std::function<void(const std::vector<std::string>& dueTagPaths)>;

    virtual ~ITagGroupSource() = default;
    virtual std::uint64_t addDueTagsListener(DueTagsListener listener) = 0;
    // Told only the due tags bound to `device`; a source that cannot tell
    // devices apart tells it every due tag.
    virtual std::uint64_t addDeviceDueTagsListener(const std::string& device, DueTagsListener listener) {
        (void)device;
        return addDueTagsListener(std::move(listener));
    }
    virtual void removeDueTagsListener(std::uint64_t id) = 0;
    virtual TagGroupSettings groupInfoFor(const std::string& tagPath) const = 0;
    // One group name per path, in the same order.
    virtual std::vector<std::string> groupNamesFor(const std::vector<std::string>& tagPaths) const = 0;
};

}  // namespace arvane::drivers

#pragma once

#include "drivers/ITagGroupSource.h"

namespace arvane::core {
class TagGroupManager;
}

namespace arvane::drivers {

// Lets polled device connections read due tags and group settings from the
// gateway's tag group manager.
class TagGroupManagerSource final : public ITagGroupSource {
public:
    explicit TagGroupManagerSource(core::TagGroupManager& groups) noexcept : groups_(groups) {}

    std::uint64_t addDueTagsListener(DueTagsListener listener) override;
    std::uint64_t addDeviceDueTagsListener(const std::string& device, DueTagsListener listener) override;
    void removeDueTagsListener(std::uint64_t id) override;
    TagGroupSettings groupInfoFor(const std::string& tagPath) const override;
    std::vector<std::string> groupNamesFor(const std::vector<std::string>& tagPaths) const override;

private:
    core::TagGroupManager& groups_;
};

}  // namespace arvane::drivers

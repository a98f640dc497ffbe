#include "core/groups/TagGroupRate.h"

namespace arvane::core {

std::int64_t rateFor(const TagGroup& group, std::int32_t leaseCount, bool drivenFast) noexcept {
    if (!group.enabled) return 0;
    switch (group.mode) {
        case TagGroupMode::Leased:
            return leaseCount > 0 ? group.rateMs : group.slowRateMs;
        case TagGroupMode::Driven:
            return drivenFast ? group.rateMs : group.slowRateMs;
        case TagGroupMode::Direct:
            break;
    }
    return group.rateMs;
}

const TagGroup& builtInDefaultGroup() {
    static const TagGroup group = [] {
        TagGroup g;
        g.name = "default";
        return g;
    }();
    return group;
}

}  // namespace arvane::core

/*
 * Answers rate queries by asking the group itself, and keeps one shared default group, built on
 * first use and never destroyed early.
 */
#include "core/groups/TagGroupRate.h"

namespace arvane::core {

std::int64_t rateFor(const TagGroup& group, std::int32_t leaseCount, bool drivenFast) noexcept {
    return group.rateFor(leaseCount, drivenFast);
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

#pragma once

#include <cstdint>

#include "core/config/ConfigLoader.h"

namespace arvane::core {

// The scan period in ms a group gives a tag with this many leases and this
// driven state; 0 means the tag is not scanned.
std::int64_t rateFor(const TagGroup& group, std::int32_t leaseCount, bool drivenFast) noexcept;

// The "default" group with every member at its default, the last resort of a
// lookup in a set that lacks one.
const TagGroup& builtInDefaultGroup();

}  // namespace arvane::core

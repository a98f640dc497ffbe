#pragma once

#include "core/base/TagValue.h"

namespace arvane::core {

// Wall-clock now in nanoseconds since the Unix epoch.
TimePoint wallClockNow() noexcept;

// Monotonic now in nanoseconds; only differences are meaningful.
std::int64_t steadyClockNow() noexcept;

}  // namespace arvane::core

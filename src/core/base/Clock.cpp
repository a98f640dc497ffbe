/*
 * Reads the system clock and the steady clock as plain nanosecond counts; the system clock can
 * jump when it is set, so durations need the steady one.
 */
#include "core/base/Clock.h"

#include <chrono>

namespace arvane::core {

TimePoint wallClockNow() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t steadyClockNow() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace arvane::core

#pragma once

#include <chrono>
#include <cstdint>

#include "alarms/AlarmTypes.h"

namespace arvane::alarms {

// The two clocks the alarm manager reads: the wall clock for the times it
// records and a monotonic clock for activation and clear delays. Tests drive
// delays through a clock of their own.
class AlarmClock {
public:
    virtual ~AlarmClock() = default;
    virtual AlarmTime systemNow() const = 0;
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
};

const AlarmClock& systemAlarmClock() noexcept;

}  // namespace arvane::alarms

/*
 * Supplies the real wall and monotonic clocks through one shared, stateless instance, built on
 * first use.
 */
#include "alarms/AlarmClock.h"

namespace arvane::alarms {

namespace {

class SystemAlarmClock final : public AlarmClock {
public:
    AlarmTime systemNow() const override {
        // The tick of system_clock differs between platforms, so the count is converted to
        // nanoseconds explicitly.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const AlarmClock& systemAlarmClock() noexcept {
    static const SystemAlarmClock clock;
    return clock;
}

}  // namespace arvane::alarms

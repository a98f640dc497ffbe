#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::alarms {

// Times inside the alarm subsystem are nanoseconds since the Unix epoch on the
// system clock; the journal and the wire carry milliseconds.
using AlarmTime = std::int64_t;

constexpr std::int64_t alarmTimeToMillis(AlarmTime t) noexcept { return t / 1'000'000; }
constexpr AlarmTime millisToAlarmTime(std::int64_t ms) noexcept { return ms * 1'000'000; }

enum AlarmPriority : std::int32_t { Diagnostic = 0, Low = 1, Medium = 2, High = 3, Critical = 4 };

enum class AlarmState : std::int32_t { Normal = 0, Unacknowledged = 1, Acknowledged = 2 };

enum class AlarmMode : std::int32_t { AboveSetpoint = 0, BelowSetpoint = 1, Equal = 2, NotEqual = 3, BitState = 4 };

inline constexpr std::array<const char*, 4> kLimitKeys{"hiHi", "hi", "lo", "loLo"};
inline constexpr std::string_view kPlausibilityKey = "plausibility";

struct AlarmLimitConfig {
    bool enabled = false;
    double setpoint = 0.0;
    double deadband = 0.0;
    std::int32_t priority = AlarmPriority::Low;
    std::string message;
    std::string pipelineId;
    std::optional<AlarmMode> mode;
    std::int64_t activeDelayMs = 0;
    std::int64_t clearDelayMs = 0;
};

// Slots in the order hiHi, hi, lo, loLo (the order of kLimitKeys).
struct TagAlarmConfig {
    std::array<AlarmLimitConfig, 4> limits;
    bool anyEnabled() const noexcept;
};

struct AlarmRecord {
    std::string id;
    std::string tagPath;
    std::string limitKey;
    std::string message;
    std::string pipelineId;
    std::int32_t priority = AlarmPriority::Low;
    AlarmState state = AlarmState::Unacknowledged;
    bool active = true;
    AlarmTime activeTime = 0;
    AlarmTime ackTime = 0;
    std::string ackedBy;
    // Filled only on copies handed out; the manager's own records keep them empty.
    bool shelved = false;
    AlarmTime shelvedUntil = 0;
    std::string shelvedBy;
    std::string shelveReason;
};

struct AlarmShelf {
    std::string alarmId;
    std::string tagPath;
    std::string limitKey;
    std::string message;
    std::int32_t priority = AlarmPriority::Low;
    std::string shelvedBy;
    std::string reason;
    AlarmTime shelvedAt = 0;
    AlarmTime expiresAt = 0;
};

struct AlarmShelveLogEntry {
    std::int64_t id = 0;
    AlarmTime time = 0;
    std::string event;  // "shelve" or "unshelve"
    std::string alarmId;
    std::string tagPath;
    std::string limitKey;
    std::string user;
    std::string reason;
    std::int64_t durationMs = 0;
    bool automatic = false;
};

// "diagnostic" .. "critical"; anything outside 0..4 is "low".
const char* alarmPriorityName(std::int32_t priority) noexcept;
// Exact lower-case names; anything else (the empty text too) is low.
std::int32_t alarmPriorityFromName(std::string_view name) noexcept;
// "normal", "unacknowledged", "acknowledged"; unknown values are "unacknowledged".
const char* alarmStateName(AlarmState state) noexcept;
AlarmState alarmStateFromName(std::string_view name) noexcept;
std::optional<AlarmMode> parseAlarmMode(std::string_view name) noexcept;
const char* alarmModeName(AlarmMode mode) noexcept;
// The configured mode, else aboveSetpoint for hiHi and hi, belowSetpoint otherwise.
AlarmMode effectiveAlarmMode(std::string_view limitKey, const AlarmLimitConfig& limit) noexcept;
constexpr bool isLevelMode(AlarmMode mode) noexcept {
    return mode == AlarmMode::AboveSetpoint || mode == AlarmMode::BelowSetpoint;
}
// -1 for a key that is none of the four limit slots.
int limitSlotIndex(std::string_view limitKey) noexcept;

std::string alarmKey(std::string_view tagPath, std::string_view limitKey);

// 128 bits from the operating system's random source, written as a
// lower-case 8-4-4-4-12 hex text.
std::string newAlarmId();
// A whole value below 2^63 as an integer, otherwise six significant digits.
std::string formatSetpoint(double setpoint);
// A new active, unacknowledged record of one limit, stamped `now`.
AlarmRecord makeAlarmRecord(const std::string& tagPath, const std::string& limitKey, const AlarmLimitConfig& limit,
                            AlarmMode mode, AlarmTime now);

}  // namespace arvane::alarms

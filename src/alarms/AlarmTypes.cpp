/*
 * Converts alarm priorities, states and modes to and from their text names, and builds the keys,
 * ids, texts and records that alarms are made of. The name functions map unknown input to a fixed
 * fallback, except parseAlarmMode, which returns empty. makeAlarmRecord draws on newAlarmId and
 * formatSetpoint to fill a fresh record. The only state kept between calls is the per-thread pool
 * of random bytes in newAlarmId.
 */
#include "alarms/AlarmTypes.h"

#include <sys/random.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "security/CryptoUtils.h"

namespace arvane::alarms {

bool TagAlarmConfig::anyEnabled() const noexcept {
    for (const auto& limit : limits)
        if (limit.enabled) return true;
    return false;
}

const char* alarmPriorityName(std::int32_t priority) noexcept {
    switch (priority) {
        case AlarmPriority::Diagnostic: return "diagnostic";
        case AlarmPriority::Medium: return "medium";
        case AlarmPriority::High: return "high";
        case AlarmPriority::Critical: return "critical";
        default: return "low";
    }
}

// The comparison is exact, so "High" gives Low just as an unknown word does.
std::int32_t alarmPriorityFromName(std::string_view name) noexcept {
    if (name == "diagnostic") return AlarmPriority::Diagnostic;
    if (name == "medium") return AlarmPriority::Medium;
    if (name == "high") return AlarmPriority::High;
    if (name == "critical") return AlarmPriority::Critical;
    return AlarmPriority::Low;
}

const char* alarmStateName(AlarmState state) noexcept {
    switch (state) {
        case AlarmState::Normal: return "normal";
        case AlarmState::Acknowledged: return "acknowledged";
        default: return "unacknowledged";
    }
}

AlarmState alarmStateFromName(std::string_view name) noexcept {
    if (name == "acknowledged") return AlarmState::Acknowledged;
    if (name == "normal") return AlarmState::Normal;
    return AlarmState::Unacknowledged;
}

// Empty for an unknown name, so the caller can tell a bad mode from a real one; in
// AlarmLimitConfig an empty mode makes effectiveAlarmMode choose by limit key.
std::optional<AlarmMode> parseAlarmMode(std::string_view name) noexcept {
    if (name == "aboveSetpoint") return AlarmMode::AboveSetpoint;
    if (name == "belowSetpoint") return AlarmMode::BelowSetpoint;
    if (name == "equal") return AlarmMode::Equal;
    if (name == "notEqual") return AlarmMode::NotEqual;
    if (name == "bitState") return AlarmMode::BitState;
    return std::nullopt;
}

const char* alarmModeName(AlarmMode mode) noexcept {
    switch (mode) {
        case AlarmMode::AboveSetpoint: return "aboveSetpoint";
        case AlarmMode::BelowSetpoint: return "belowSetpoint";
        case AlarmMode::Equal: return "equal";
        case AlarmMode::NotEqual: return "notEqual";
        case AlarmMode::BitState: return "bitState";
    }
    // Reached only by a value outside the enumerators, such as a number cast to AlarmMode.
    return "aboveSetpoint";
}

AlarmMode effectiveAlarmMode(std::string_view limitKey, const AlarmLimitConfig& limit) noexcept {
    if (limit.mode) return *limit.mode;
    return (limitKey == "hiHi" || limitKey == "hi") ? AlarmMode::AboveSetpoint : AlarmMode::BelowSetpoint;
}

// The index fits TagAlarmConfig::limits: "hiHi" gives 0 and "loLo" gives 3, while "plausibility"
// gives -1 and must not be used as an index.
int limitSlotIndex(std::string_view limitKey) noexcept {
    for (std::size_t i = 0; i < kLimitKeys.size(); ++i)
        if (limitKey == kLimitKeys[i]) return static_cast<int>(i);
    return -1;
}

// Path "Tank/Level" and limit "hi" give "Tank/Level:hi". Shelves are deleted by this key, so its
// form must match the one they were saved under.
std::string alarmKey(std::string_view tagPath, std::string_view limitKey) {
    std::string key;
    key.reserve(tagPath.size() + 1 + limitKey.size());
    key.append(tagPath).append(1, ':').append(limitKey);
    return key;
}

std::string newAlarmId() {
    // A flood of new alarms asks for thousands of ids a second: the kernel's
    // random bytes are drawn for 64 ids at a time rather than one call each.
    constexpr std::size_t kIdBytes = 16;
    // One pool per thread needs no lock. `left` counts the unused bytes at its end.
    thread_local unsigned char pool[kIdBytes * 64];
    thread_local std::size_t left = 0;
    // Only a full read of 1024 bytes counts; a failed or short one leaves the pool empty, this id
    // comes from randomHex, and the next call tries again.
    if (left < kIdBytes && ::getrandom(pool, sizeof pool, 0) == static_cast<ssize_t>(sizeof pool)) left = sizeof pool;
    std::string hex;
    if (left >= kIdBytes) {
        // With 1024 bytes left the id uses offset 0, with 1008 left offset 16, so no bytes serve
        // twice.
        hex = security::CryptoUtils::toHex(pool + sizeof pool - left, kIdBytes);
        left -= kIdBytes;
    } else {
        hex = security::CryptoUtils::randomHex(16);
    }
    std::string id;
    id.reserve(36);
    // The 32 hex digits are cut into 8, 4, 4, 4 and 12; with four dashes that makes the 36
    // characters reserved.
    id.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4).append(1, '-');
    id.append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
    return id;
}

// 80.0 gives "80", 2.5 gives "2.5" and 1234567.5 gives "1.23457e+06". The bound of 2^63 keeps the
// cast to a 64-bit integer defined; NaN and infinities go to %g.
std::string formatSetpoint(double setpoint) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isfinite(setpoint) && std::trunc(setpoint) == setpoint && std::fabs(setpoint) < kTwo63) {
        return std::to_string(static_cast<std::int64_t>(setpoint));
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", setpoint);
    return buffer;
}

// Each call draws a new id, so the same limit raised again gets a different one. The mode comes
// from the caller; limit.mode is not read here.
AlarmRecord makeAlarmRecord(const std::string& tagPath, const std::string& limitKey, const AlarmLimitConfig& limit,
                            AlarmMode mode, AlarmTime now) {
    AlarmRecord r;
    r.id = newAlarmId();
    r.tagPath = tagPath;
    r.limitKey = limitKey;
    // A configured message wins over the generated text.
    if (!limit.message.empty()) {
        r.message = limit.message;
    } else {
        switch (mode) {
            case AlarmMode::NotEqual: r.message = tagPath + " not equal " + formatSetpoint(limit.setpoint); break;
            // For BitState the setpoint is the bit number: 3 gives "Tank/Level bit 3 set".
            case AlarmMode::BitState: r.message = tagPath + " bit " + formatSetpoint(limit.setpoint) + " set"; break;
            case AlarmMode::Equal: r.message = tagPath + " equals " + formatSetpoint(limit.setpoint); break;
            // The level modes name the limit instead of the setpoint, as in "Tank/Level hi alarm".
            default: r.message = tagPath + " " + limitKey + " alarm"; break;
        }
    }
    r.priority = limit.priority;
    r.pipelineId = limit.pipelineId;
    r.state = AlarmState::Unacknowledged;
    r.active = true;
    r.activeTime = now;
    return r;
}

}  // namespace arvane::alarms

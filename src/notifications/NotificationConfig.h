/*
 * Defines the in-memory notification settings, in which policies hold stages, stages name rosters,
 * and roster entries name contacts. These links are plain string ids, not pointers, so a config
 * can be copied freely but an id may match no object until it is checked. The small methods apply
 * limits and matching rules on read, leaving the stored values as they were. ConfigIssue carries
 * the problems found along the way.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/notify/IDeliveryDriver.h"

namespace arvane::notifications {

struct WeekTime;

std::string channelName(core::notify::NotificationChannel channel);
// Case-insensitive "email", "sms" or "voice"; anything else leaves `out` alone.
bool parseChannel(std::string_view text, core::notify::NotificationChannel& out);

struct NotificationContact {
    std::string id;
    std::string name;
    std::string email;
    std::string phone;
    bool hasAddressFor(core::notify::NotificationChannel channel) const;
};

// The defaults cover a whole day, but with `days` empty the window never matches.
struct OnCallWindow {
    std::vector<std::int32_t> days;  // 0 = Sunday .. 6 = Saturday
    std::int32_t startMinute = 0;
    std::int32_t endMinute = 1440;
    bool matches(const WeekTime& t) const;
};

struct RosterEntry {
    std::string contact;
    std::vector<core::notify::NotificationChannel> channels;
    std::vector<OnCallWindow> windows;  // none: always on call
    bool hasChannel(core::notify::NotificationChannel channel) const;
    bool isOnCallAt(const WeekTime& t) const;
};

struct Roster {
    std::string id;
    std::string name;
    std::vector<RosterEntry> entries;
    std::vector<std::string> fallbackContacts;
};

// `kind` selects the fields that count: the parser fills `agent` and `waitSec` for VyraRca, and
// `roster`, `channels` and `ackTimeoutSec` for Notify.
struct EscalationStage {
    enum class Kind : std::uint8_t { Notify = 0, VyraRca = 1 };
    Kind kind = Kind::Notify;
    std::string agent;
    std::int64_t waitSec = 10;
    std::string roster;
    std::vector<core::notify::NotificationChannel> channels;
    std::int64_t ackTimeoutSec = 300;
    // Clamps to 0 to 30 seconds, so a stored 45 acts as 30 and -5 as 0.
    std::int64_t effectiveWaitSec() const;
};

struct EscalationPolicy {
    std::string id;
    std::string name;
    std::vector<EscalationStage> stages;
    std::int32_t minPriority = 2;
    std::int32_t maxRepeats = 0;
    bool notifyOnClear = false;
    // The threshold is inclusive: with the default of 2, priorities 2 and 3 pass and 1 does not.
    bool admits(std::int32_t priority) const { return minPriority <= priority; }
    // Clamps to 0 to 10, whatever `maxRepeats` holds.
    std::int32_t effectiveMaxRepeats() const;
};

struct NotificationConfig {
    bool enabled = false;
    std::vector<NotificationContact> contacts;
    std::vector<Roster> rosters;
    std::vector<EscalationPolicy> policies;
};

bool stageSharesChannel(const EscalationStage& stage, const RosterEntry& entry);

// "7:05" and "07:05" are 425; "24:00", "9:3" and "" fail and leave `minutes` alone.
bool parseTimeOfDay(std::string_view text, std::int32_t& minutes);
std::string formatTimeOfDay(std::int32_t minutes);

enum class IssueSeverity : std::int32_t { Error = 0, Warning = 1 };

struct ConfigIssue {
    std::string path;
    std::string message;
    IssueSeverity severity = IssueSeverity::Error;
};

void addError(std::vector<ConfigIssue>& issues, std::string path, std::string message);
void addWarning(std::vector<ConfigIssue>& issues, std::string path, std::string message);
std::string issueSeverityName(IssueSeverity severity);
// True if at least one finding is an Error; warnings alone, or an empty list, give false.
bool hasBlockingFinding(const std::vector<ConfigIssue>& issues);

}  // namespace arvane::notifications

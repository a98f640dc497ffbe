#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notifications/NotificationConfig.h"

namespace arvane::notifications {

// A moment of the local week: 0 = Sunday, minutes since local midnight.
struct WeekTime {
    std::int32_t weekday = 0;
    std::int32_t minuteOfDay = 0;
};

WeekTime currentWeekTime();

struct RosterRecipient {
    std::string contactId;
    core::notify::NotificationChannel channel = core::notify::NotificationChannel::Email;
    std::string address;
};

enum class RosterOutcome : std::int32_t { Scheduled = 0, Fallback = 1, NoOneOnCall = 2, NoReachableChannel = 3 };

std::string rosterOutcomeName(RosterOutcome outcome);

struct RosterResolution {
    RosterOutcome outcome = RosterOutcome::NoOneOnCall;
    std::vector<RosterRecipient> recipients;
};

const NotificationContact* findContact(const std::vector<NotificationContact>& contacts, const std::string& id);

void addRecipients(const NotificationContact& contact, const std::vector<core::notify::NotificationChannel>& channels,
                   std::vector<RosterRecipient>& out);

// Who is reached through `roster` at `t`. An empty `filter` allows every
// channel. When the on-call people cannot be reached on any allowed channel,
// or nobody is on call, the roster's fallback contacts are tried.
RosterResolution resolveRoster(const Roster& roster, const std::vector<NotificationContact>& contacts,
                               const WeekTime& t, const std::vector<core::notify::NotificationChannel>& filter);

}  // namespace arvane::notifications

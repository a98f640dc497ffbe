/*
 * Turns a roster and a moment of the week into a list of addresses to notify, plus an outcome
 * telling how that list came about. resolveRoster walks the entries on call, looks up their
 * contacts with findContact and lets addRecipients turn channels into addresses. The same two
 * helpers serve the fallback pass, which runs only when the first pass produced no address. The
 * moment is a parameter, so resolving does not itself read the clock.
 */
#include "notifications/RosterResolution.h"

#include <algorithm>
#include <ctime>

namespace arvane::notifications {

// localtime_r fills the local buffer instead of shared static storage. Monday 08:30 gives weekday
// 1 and minute 8 * 60 + 30 = 510.
WeekTime currentWeekTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return WeekTime{local.tm_wday, local.tm_hour * 60 + local.tm_min};
}

std::string rosterOutcomeName(RosterOutcome outcome) {
    switch (outcome) {
        case RosterOutcome::Scheduled: return "scheduled";
        case RosterOutcome::Fallback: return "fallback";
        case RosterOutcome::NoReachableChannel: return "no-reachable-channel";
        default: return "no-one-on-call";
    }
}

// The result points into `contacts`, so it holds only while that vector is unchanged. With
// duplicate ids the first one wins.
const NotificationContact* findContact(const std::vector<NotificationContact>& contacts, const std::string& id) {
    const auto it = std::find_if(contacts.begin(), contacts.end(), [&](const auto& c) { return c.id == id; });
    return it == contacts.end() ? nullptr : &*it;
}

void addRecipients(const NotificationContact& contact, const std::vector<core::notify::NotificationChannel>& channels,
                   std::vector<RosterRecipient>& out) {
    for (const core::notify::NotificationChannel channel : channels) {
        if (!contact.hasAddressFor(channel)) continue;
        out.push_back({contact.id, channel, channel == core::notify::NotificationChannel::Email ? contact.email : contact.phone});
    }
}

RosterResolution resolveRoster(const Roster& roster, const std::vector<NotificationContact>& contacts,
                               const WeekTime& t, const std::vector<core::notify::NotificationChannel>& filter) {
    RosterResolution result;
    bool someoneOnCall = false;
    for (const RosterEntry& entry : roster.entries) {
        if (!entry.isOnCallAt(t)) continue;
        const NotificationContact* contact = findContact(contacts, entry.contact);
        if (contact == nullptr) continue;
        std::vector<core::notify::NotificationChannel> channels;
        if (filter.empty()) {
            channels = entry.channels;
        } else {
            for (const core::notify::NotificationChannel c : filter)
                if (entry.hasChannel(c)) channels.push_back(c);
        }
        addRecipients(*contact, channels, result.recipients);
        // Set even when no address was added, which lets the end tell NoReachableChannel from
        // NoOneOnCall.
        someoneOnCall = true;
    }
    if (!result.recipients.empty()) {
        result.outcome = RosterOutcome::Scheduled;
        return result;
    }
    // Fallback contacts are plain ids with no channel list, so without a filter Email is used.
    const std::vector<core::notify::NotificationChannel> fallbackChannels =
        filter.empty() ? std::vector<core::notify::NotificationChannel>{core::notify::NotificationChannel::Email} : filter;
    for (const std::string& id : roster.fallbackContacts) {
        if (const NotificationContact* contact = findContact(contacts, id))
            addRecipients(*contact, fallbackChannels, result.recipients);
    }
    if (!result.recipients.empty()) result.outcome = RosterOutcome::Fallback;
    else result.outcome = someoneOnCall ? RosterOutcome::NoReachableChannel : RosterOutcome::NoOneOnCall;
    return result;
}

}  // namespace arvane::notifications

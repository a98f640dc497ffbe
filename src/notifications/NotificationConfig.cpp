/*
 * Implements the rules behind the notification settings: channel names, on-call windows, clamped
 * limits, time-of-day text and the list of findings. A roster entry's on-call test asks its
 * windows one by one, and these compare minutes of the day with a weekday. The time parser and
 * formatter use the same minute count, so window bounds can move between text and numbers.
 */
#include "notifications/NotificationConfig.h"

#include <algorithm>

#include "core/base/Ascii.h"
#include "notifications/RosterResolution.h"

namespace arvane::notifications {

std::string channelName(core::notify::NotificationChannel channel) {
    switch (channel) {
        case core::notify::NotificationChannel::Sms: return "sms";
        case core::notify::NotificationChannel::Voice: return "voice";
        default: return "email";
    }
}

bool parseChannel(std::string_view text, core::notify::NotificationChannel& out) {
    const std::string lower = core::lowerAscii(text);
    if (lower == "email") out = core::notify::NotificationChannel::Email;
    else if (lower == "sms") out = core::notify::NotificationChannel::Sms;
    else if (lower == "voice") out = core::notify::NotificationChannel::Voice;
    else return false;
    return true;
}

// SMS and voice share the phone number, so one number serves both. A channel value outside the
// enum has no address.
bool NotificationContact::hasAddressFor(core::notify::NotificationChannel channel) const {
    switch (channel) {
        case core::notify::NotificationChannel::Email: return !email.empty();
        case core::notify::NotificationChannel::Sms:
        case core::notify::NotificationChannel::Voice: return !phone.empty();
        default: return false;
    }
}

// The start is inclusive and the end exclusive. A window whose end is not after its start runs
// past midnight and belongs to the day it starts on.
bool OnCallWindow::matches(const WeekTime& t) const {
    // The unsigned casts turn negative values into huge ones, so one comparison checks both ends
    // of each range. The end may be 1440, meaning midnight at the close of the day, while the
    // start stops at 1439.
    if (static_cast<std::uint32_t>(t.minuteOfDay) > 1439u || static_cast<std::uint32_t>(t.weekday) > 6u ||
        static_cast<std::uint32_t>(startMinute) > 1439u || static_cast<std::uint32_t>(endMinute) > 1440u)
        return false;
    const auto hasDay = [this](std::int32_t day) { return std::find(days.begin(), days.end(), day) != days.end(); };
    if (startMinute < endMinute) return hasDay(t.weekday) && startMinute <= t.minuteOfDay && t.minuteOfDay < endMinute;
    if (hasDay(t.weekday) && t.minuteOfDay >= startMinute) return true;
    // The part after midnight is checked against the previous day; adding 6 avoids a negative
    // remainder. With days {5}, 22:00 to 06:00 (1320 to 360), Saturday 02:00 is weekday 6, minute
    // 120: (6 + 6) % 7 is 5 and 120 < 360, so it matches.
    return hasDay((t.weekday + 6) % 7) && t.minuteOfDay < endMinute;
}

bool RosterEntry::hasChannel(core::notify::NotificationChannel channel) const {
    return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

bool RosterEntry::isOnCallAt(const WeekTime& t) const {
    // Needed because any_of over an empty list is false, which would take an entry without windows
    // off call.
    if (windows.empty()) return true;
    return std::any_of(windows.begin(), windows.end(), [&](const OnCallWindow& w) { return w.matches(t); });
}

std::int64_t EscalationStage::effectiveWaitSec() const { return std::clamp<std::int64_t>(waitSec, 0, 30); }

std::int32_t EscalationPolicy::effectiveMaxRepeats() const { return std::clamp<std::int32_t>(maxRepeats, 0, 10); }

bool stageSharesChannel(const EscalationStage& stage, const RosterEntry& entry) {
    return std::any_of(stage.channels.begin(), stage.channels.end(),
                       [&](core::notify::NotificationChannel c) { return entry.hasChannel(c); });
}

bool parseTimeOfDay(std::string_view text, std::int32_t& minutes) {
    const auto colon = text.find(':');
    if (text.empty() || colon == std::string_view::npos) return false;
    const std::string_view hours = text.substr(0, colon);
    const std::string_view mins = text.substr(colon + 1);
    // The length limits also keep empty parts away from `digits`, which would accept them, and
    // hold the hour to two digits so it cannot overflow.
    if (hours.empty() || hours.size() > 2 || mins.size() != 2) return false;
    const auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(hours) || !digits(mins)) return false;
    int h = 0;
    for (char c : hours) h = h * 10 + (c - '0');
    const int m = (mins[0] - '0') * 10 + (mins[1] - '0');
    if (h > 23 || m > 59) return false;
    minutes = h * 60 + m;
    return true;
}

// Inverse of parseTimeOfDay for 0 to 1439, always padded: 425 gives 7 and 5, so "07:05". Values
// outside that range, 1440 included, become "00:00".
std::string formatTimeOfDay(std::int32_t minutes) {
    if (minutes < 0 || minutes > 1439) return "00:00";
    const int h = minutes / 60;
    const int m = minutes % 60;
    std::string out(5, '0');
    out[0] = static_cast<char>('0' + h / 10);
    out[1] = static_cast<char>('0' + h % 10);
    out[2] = ':';
    out[3] = static_cast<char>('0' + m / 10);
    out[4] = static_cast<char>('0' + m % 10);
    return out;
}

void addError(std::vector<ConfigIssue>& issues, std::string path, std::string message) {
    issues.push_back({std::move(path), std::move(message), IssueSeverity::Error});
}

void addWarning(std::vector<ConfigIssue>& issues, std::string path, std::string message) {
    issues.push_back({std::move(path), std::move(message), IssueSeverity::Warning});
}

std::string issueSeverityName(IssueSeverity severity) {
    return severity == IssueSeverity::Warning ? "warning" : "error";
}

bool hasBlockingFinding(const std::vector<ConfigIssue>& issues) {
    return std::any_of(issues.begin(), issues.end(),
                       [](const ConfigIssue& i) { return i.severity == IssueSeverity::Error; });
}

}  // namespace arvane::notifications

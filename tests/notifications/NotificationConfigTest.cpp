/*
 * Follows the notification settings from project JSON to the people who get a message. The parser
 * turns the document into a config plus a list of findings, validateRosters then checks references
 * and reachability on that config, and the writer turns it back into canonical JSON. The later
 * tests build windows and rosters by hand and check who is on call at a given weekday and minute.
 * Findings are compared as whole ordered lists, so an extra, missing or reordered one fails the
 * test.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notifications/NotificationConfigParser.h"
#include "notifications/RosterResolution.h"

namespace arvane::notifications {
namespace {

using json = nlohmann::json;

// Flattens each finding to "path: message" so that a mismatch prints readably. Severity is lost
// here, so tests that care about it must look at the issues themselves.
std::vector<std::string> findings(const std::vector<ConfigIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.path + ": " + i.message);
    return out;
}

// One row of the parser table. The document must be well-formed JSON, because json::parse throws
// before the parser under test sees anything else. The expected findings are listed in the order
// in which the parser reports them.
struct ParseCase {
    const char* name;
    const char* document;
    std::vector<std::string> expected;
};

// What a failing case prints as its parameter.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// Holds no state of its own; it only ties the parameter type to the TEST_P below.
class ParserFindings : public ::testing::TestWithParam<ParseCase> {};

// Bad content comes back as findings next to a config, not as an exception, so one run can list
// several problems at once.
TEST_P(ParserFindings, ListsEveryProblemWithItsPath) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(findings(parseNotificationConfig(json::parse(c.document)).issues), c.expected);
}

// A missing section is no problem, while a root that is not an object is reported with an empty
// path, hence the leading colon. Unknown fields come before missing required ones. A day of 3.0 is
// refused because JSON reads it as a floating-point number. A roster with a duplicate id gets just
// that finding: its entry of 5 goes unreported. The function at the end names each case after its
// row; googletest needs these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sections, ParserFindings,
    ::testing::Values(
        ParseCase{"NoSection", R"({})", {}},
        ParseCase{"NotAnObject", R"([])", {": project document must be an object"}},
        ParseCase{"SectionArray", R"({"notification": []})", {"notification: must be an object"}},
        ParseCase{"EnabledText", R"({"notification": {"enabled": "true"}})", {"notification.enabled: must be a boolean"}},
        ParseCase{"ContactKeys",
                  R"({"notification": {"contacts": [{"email": "a@b", "mail": "x"}]}})",
                  {"notification.contacts[0].mail: unknown field", "notification.contacts[0].id: missing required field"}},
        ParseCase{"DuplicateContact",
                  R"({"notification": {"contacts": [{"id": "ops", "phone": "1"}, {"id": "ops", "email": "e"},
                      {"id": "x", "email": ""}]}})",
                  {"notification.contacts[1].id: duplicate contact id 'ops'",
                   "notification.contacts[2]: contact has neither an email nor a phone number"}},
        ParseCase{"EntryChannels",
                  R"({"notification": {"rosters": [{"id": "r", "entries": [
                      {"contact": "c", "channels": ["EMAIL", "fax"]},
                      {"contact": "c", "channels": "sms", "windows": {}}]}]}})",
                  {"notification.rosters[0].entries[0].channels[1]: unknown channel 'fax' (expected email, sms or voice)",
                   "notification.rosters[0].entries[1].channels: must be an array of channel names",
                   "notification.rosters[0].entries[1].channels: at least one channel is required",
                   "notification.rosters[0].entries[1].windows: must be an array"}},
        ParseCase{"WindowDays",
                  R"({"notification": {"rosters": [{"id": "r", "entries": [{"contact": "c", "channels": ["sms"],
                      "windows": [{"days": [1, 7, -1, "2", 3.0], "start": "24:00", "end": ""}, {"start": "8:30", "end": "9:00"}]}]}]}})",
                  {"notification.rosters[0].entries[0].windows[0].days[1]: weekday must be 0 (Sunday) to 6 (Saturday)",
                   "notification.rosters[0].entries[0].windows[0].days[2]: weekday must be 0 (Sunday) to 6 (Saturday)",
                   "notification.rosters[0].entries[0].windows[0].days[3]: must be a whole number",
                   "notification.rosters[0].entries[0].windows[0].days[4]: must be a whole number",
                   "notification.rosters[0].entries[0].windows[0].start: must be a time of day like \"08:00\"",
                   "notification.rosters[0].entries[0].windows[0].end: must not be empty",
                   "notification.rosters[0].entries[0].windows[1].days: missing required field"}},
        ParseCase{"DuplicateRosterSkipsItsInside",
                  R"({"notification": {"rosters": [{"id": "r"}, {"id": "r", "entries": [5]}]}})",
                  {"notification.rosters[1].id: duplicate roster id 'r'"}},
        ParseCase{"PolicyMembers",
                  R"({"notification": {"policies": [{"id": "p", "minPriority": "urgent", "maxRepeats": 11,
                      "stages": [{"kind": "VyraRca"}, {"kind": "vyraRca", "agent": "a", "roster": "r", "waitSec": 31},
                                 {"roster": "r", "ackTimeoutSec": -5}]},
                      {"id": "q", "maxRepeats": 2.5, "stages": []}]}})",
                  {"notification.policies[0].minPriority: unknown priority 'urgent' (expected diagnostic, low, medium, high or critical)",
                   "notification.policies[0].maxRepeats: must be between 0 and 10",
                   "notification.policies[0].stages[0].kind: must be \"notify\" or \"vyraRca\"",
                   "notification.policies[0].stages[1].roster: unknown field",
                   "notification.policies[0].stages[1].waitSec: must be between 0 and 30 seconds (the hard bound on how long Vyra may hold a notification)",
                   "notification.policies[0].stages[2].ackTimeoutSec: must not be negative (0 means do not wait for an acknowledgment)",
                   "notification.policies[1].maxRepeats: must be a whole number",
                   "notification.policies[1].stages: a policy needs at least one stage"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the same kinds of bad members as the table above, but looks at the config that comes out.
// One bad member does not discard the object around it.
TEST(NotificationParser, KeepsDefaultsWhereMembersAreBad) {
    const auto parsed = parseNotificationConfig(json::parse(R"({"notification": {"enabled": true,
        "rosters": [{"id": "r", "entries": [{"contact": "c", "channels": ["Sms", "sms"],
            "windows": [{"days": [1], "start": "24:00"}]}]}],
        "policies": [{"id": "p", "minPriority": "HIGH", "maxRepeats": -1, "stages": [
            {"kind": "vyraRca", "agent": "a", "waitSec": 31}, {"roster": "r", "ackTimeoutSec": -5}]},
            {"id": "q", "minPriority": "", "stages": [{"roster": "r", "ackTimeoutSec": 0}]}]}})"));
    const NotificationConfig& c = parsed.config;
    EXPECT_TRUE(c.enabled);
    ASSERT_EQ(c.rosters.size(), 1u);
    const RosterEntry& entry = c.rosters[0].entries.at(0);
    // Channel names ignore case, and a repeated channel is kept twice.
    EXPECT_EQ(entry.channels, (std::vector{core::notify::NotificationChannel::Sms, core::notify::NotificationChannel::Sms}));
    // The refused "24:00" leaves the start at its default of 0, and the absent end stays at 1440,
    // so the window covers the whole of its day.
    EXPECT_EQ(entry.windows.at(0).startMinute, 0);
    EXPECT_EQ(entry.windows.at(0).endMinute, 1440);
    ASSERT_EQ(c.policies.size(), 2u);
    EXPECT_EQ(c.policies[0].minPriority, 3);
    // Unlike the waits below, an out-of-range repeat count is stored as written. Code that runs a
    // policy has to use effectiveMaxRepeats(), which turns -1 into 0.
    EXPECT_EQ(c.policies[0].maxRepeats, -1);
    EXPECT_EQ(c.policies[0].effectiveMaxRepeats(), 0);
    // The refused 31 and -5 give way to the defaults of 10 s and 300 s.
    EXPECT_EQ(c.policies[0].stages.at(0).waitSec, 10);
    EXPECT_EQ(c.policies[0].stages.at(1).ackTimeoutSec, 300);
    // Text that names no priority leaves the default 2.
    EXPECT_EQ(c.policies[1].minPriority, 2);
    // 0 is a valid setting that means do not wait, so it must not be mistaken for an absent value
    // and replaced by 300.
    EXPECT_EQ(c.policies[1].stages.at(0).ackTimeoutSec, 0);
}

TEST(NotificationTexts, TimeOfDayAndChannelNames) {
    for (const auto& [text, minutes] : std::vector<std::pair<std::string, int>>{
             {"0:00", 0}, {"9:30", 570}, {"09:30", 570}, {"7:05", 425}, {"23:59", 1439}}) {
        // Starts at -1 so that a parse of "0:00" that wrote nothing would be noticed.
        std::int32_t out = -1;
        EXPECT_TRUE(parseTimeOfDay(text, out)) << text;
        EXPECT_EQ(out, minutes) << text;
    }
    // The hour may have one or two digits, the minutes need exactly two, and signs, spaces and
    // seconds are refused. The 99 must survive, because callers such as the config parser rely on
    // a failed parse leaving the earlier value in place.
    for (const std::string bad : {"24:00", "9:3", "09-30", "", "07:60", "123:00", "07:00:00", " 7:00", "+7:00"}) {
        std::int32_t out = 99;
        EXPECT_FALSE(parseTimeOfDay(bad, out)) << bad;
        EXPECT_EQ(out, 99);
    }
    EXPECT_EQ(formatTimeOfDay(480), "08:00");
    // Minute 1440 prints as "00:00" because "24:00" would not parse again. An end of 00:00 still
    // means midnight at the close of the day, since a window whose end is not after its start runs
    // into the next day.
    EXPECT_EQ(formatTimeOfDay(1440), "00:00");
    EXPECT_EQ(formatTimeOfDay(-1), "00:00");
    core::notify::NotificationChannel channel = core::notify::NotificationChannel::Email;
    EXPECT_TRUE(parseChannel("Voice", channel));
    EXPECT_EQ(channel, core::notify::NotificationChannel::Voice);
    EXPECT_TRUE(parseChannel("SMS", channel));
    EXPECT_FALSE(parseChannel(" email", channel));
    EXPECT_FALSE(parseChannel("e-mail", channel));
    // The two refused names left the channel at Sms from the last success.
    EXPECT_EQ(channel, core::notify::NotificationChannel::Sms);
    EXPECT_EQ(channelName(static_cast<core::notify::NotificationChannel>(7)), "email");
    EXPECT_EQ(issueSeverityName(static_cast<IssueSeverity>(5)), "error");
    // Neither an empty list nor a lone warning blocks; a single error among warnings does.
    EXPECT_FALSE(hasBlockingFinding({}));
    EXPECT_FALSE(hasBlockingFinding({{"a", "b", IssueSeverity::Warning}}));
    EXPECT_TRUE(hasBlockingFinding({{"a", "b", IssueSeverity::Warning}, {"c", "d", IssueSeverity::Error}}));
}

// The document is valid in form but wrong in meaning: ids that match nothing, channels a contact
// cannot receive, and stages in an order that cannot work. The parser accepts it, and only
// validateRosters objects.
TEST(RosterChecks, ReportReferencesAndReachability) {
    const auto parsed = parseNotificationConfig(json::parse(R"({"notification": {
        "contacts": [{"id": "ann", "email": "ann@x"}, {"id": "bob", "phone": "+1"}],
        "rosters": [
          {"id": "day", "entries": [
             {"contact": "ghost", "channels": ["email"], "windows": [{"days": [], "start": "08:00", "end": "09:00"}]},
             {"contact": "ann", "channels": ["email", "sms", "voice"],
              "windows": [{"days": [1], "start": "08:00", "end": "17:00"}, {"days": [], "start": "08:00", "end": "17:00"}]}],
           "fallbackContacts": ["Ann", "bob"]},
          {"id": "empty"}],
        "policies": [
          {"id": "p1", "stages": [{"kind": "vyraRca", "agent": "a"}, {"kind": "vyraRca", "agent": "b"}]},
          {"id": "p2", "stages": [{"roster": "nope", "channels": ["sms"]}, {"roster": "empty", "channels": ["sms", "voice"]},
                                  {"roster": "day", "channels": ["sms"]}, {"roster": "empty"}]}]}})"));
    // front() is safe to write here because googletest evaluates the streamed text only when the
    // assertion fails, and then the list is not empty.
    ASSERT_TRUE(parsed.issues.empty()) << findings(parsed.issues).front();
    // Rosters are checked before policies. The entry for the unknown contact gets one finding
    // although its window has no days either, so the rest of that entry is skipped. Ids are
    // case-sensitive, so "Ann" does not find "ann". The stage that asks roster "day" for sms
    // passes, because the check looks at what entries offer; that ann has no phone is reported at
    // her entry. The last stage names no channels and gets no finding, even though its roster is
    // empty.
    const auto issues = validateRosters(parsed.config);
    EXPECT_EQ(findings(issues),
              (std::vector<std::string>{
                  "notification.rosters[0].entries[0].contact: no contact with id 'ghost'",
                  "notification.rosters[0].entries[1].windows[1].days: no days selected, so this window can never "
                  "match \xE2\x80\x94 remove the window to be on call at all times, or choose the days it covers",
                  "notification.rosters[0].entries[1].channels[1]: contact 'ann' has no phone number, so the 'sms' "
                  "channel can never reach them",
                  "notification.rosters[0].entries[1].channels[2]: contact 'ann' has no phone number, so the 'voice' "
                  "channel can never reach them",
                  "notification.rosters[0].fallbackContacts[0]: no contact with id 'Ann'",
                  "notification.policies[0].stages[0]: an vyraRca stage must not be followed by another vyraRca stage",
                  "notification.policies[0].stages[1]: an vyraRca stage must be followed by a notification stage (it "
                  "only holds that stage back)",
                  "notification.policies[1].stages[0].roster: no roster with id 'nope'",
                  "notification.policies[1].stages[1].channels: roster 'empty' has no entry offering sms/voice, so "
                  "this stage can never reach anyone"}));
    // Index 2 is the sms channel of a contact without a phone. That is only a warning, so the
    // blocking result below comes from another finding.
    EXPECT_EQ(issues[2].severity, IssueSeverity::Warning);
    EXPECT_TRUE(hasBlockingFinding(issues));
}

// The input varies case and the hour's digits and leaves out optional members, so that the output
// shows what the writer normalizes.
TEST(NotificationWriter, WritesTheCanonicalFormThatParsesBackTheSame) {
    const auto parsed = parseNotificationConfig(json::parse(R"({"notification": {"enabled": true,
        "contacts": [{"id": "ann", "email": "ann@x"}],
        "rosters": [{"id": "day", "entries": [{"contact": "ann", "channels": ["EMAIL"],
            "windows": [{"days": [1, 2, 3, 4, 5], "start": "8:00", "end": "17:00"}]}, {"contact": "ann", "channels": ["sms"]}]}],
        "policies": [{"id": "p", "minPriority": "High", "stages": [
            {"kind": "vyraRca", "agent": "a"}, {"kind": "notify", "roster": "day"}]}]}})"));
    ASSERT_TRUE(parsed.issues.empty());
    const json written = notificationConfigToJson(parsed.config);
    // Names come out in lower case, 8:00 becomes 08:00, and defaults such as waitSec 10 and
    // ackTimeoutSec 300 are spelled out. Two things are left out instead: the kind of a notify
    // stage and an empty window list. Comparing parsed JSON ignores key order and spacing.
    EXPECT_EQ(written, json::parse(R"({"enabled": true,
        "contacts": [{"id": "ann", "name": "", "email": "ann@x", "phone": ""}],
        "rosters": [{"id": "day", "name": "", "entries": [
            {"contact": "ann", "channels": ["email"], "windows": [{"days": [1, 2, 3, 4, 5], "start": "08:00", "end": "17:00"}]},
            {"contact": "ann", "channels": ["sms"]}]}],
        "policies": [{"id": "p", "name": "", "minPriority": "high", "maxRepeats": 0, "notifyOnClear": false, "stages": [
            {"kind": "vyraRca", "agent": "a", "waitSec": 10}, {"roster": "day", "channels": [], "ackTimeoutSec": 300}]}]})"));
    // The writer returns the section alone, while the parser expects the whole project document,
    // so the result is wrapped before it goes back in. Writing the second config must give the
    // same JSON, which shows that saving again changes nothing.
    const auto again = parseNotificationConfig(json{{"notification", written}});
    EXPECT_TRUE(again.issues.empty());
    EXPECT_EQ(notificationConfigToJson(again.config), written);
    EXPECT_EQ(notificationConfigToJson({}),
              json::parse(R"({"enabled": false, "contacts": [], "rosters": [], "policies": []})"));
}

// Weekdays count from 0 for Sunday, and the time is the minute of the day: 23:30 becomes 23 * 60 +
// 30 = 1410. Values are not range-checked, which a test below makes use of.
WeekTime at(int weekday, int hour, int minute) { return {weekday, hour * 60 + minute}; }

// A window belongs to the day it starts on. The Monday night window from 22:00 to 06:00 therefore
// covers Tuesday 05:59 but not Sunday 23:00, and its end minute is already outside.
TEST(OnCallWindows, CoverTheirDaysAndRunPastMidnight) {
    OnCallWindow night{{1}, 22 * 60, 6 * 60};
    EXPECT_TRUE(night.matches(at(1, 23, 30)));
    EXPECT_TRUE(night.matches(at(2, 5, 59)));
    EXPECT_FALSE(night.matches(at(2, 6, 0)));
    EXPECT_FALSE(night.matches(at(1, 21, 59)));
    EXPECT_FALSE(night.matches(at(0, 23, 0)));
    // Equal start and end mean 24 hours, not an empty window: Monday 08:00 up to, but not
    // including, Tuesday 08:00.
    OnCallWindow fullDay{{1}, 8 * 60, 8 * 60};
    EXPECT_TRUE(fullDay.matches(at(2, 7, 59)));
    EXPECT_FALSE(fullDay.matches(at(2, 8, 0)));
    EXPECT_TRUE((OnCallWindow{{3}, 0, 1440}).matches(at(3, 23, 59)));
    // A window without days matches no time, unlike an entry without windows, which is on call at
    // all times.
    EXPECT_FALSE((OnCallWindow{{}, 0, 1440}).matches(at(3, 12, 0)));
    // Hour 1440 gives minute 86,400, far outside a day, and must not match even an all-day window.
    EXPECT_FALSE((OnCallWindow{{3}, 0, 1440}).matches(at(3, 1440, 0)));
}

TEST(RosterResolutionTest, PicksOnCallChannelsAndFallsBack) {
    // The contacts differ in what can reach them: ann by e-mail only, bob by e-mail and phone, cy
    // by phone only.
    const std::vector<NotificationContact> contacts{{"ann", "", "ann@x", ""}, {"bob", "", "bob@x", "+1"},
                                                    {"cy", "", "", "+2"}};
    Roster roster{"r", "", {}, {"bob", "ghost", "cy"}};
    roster.entries.push_back({"bob", {core::notify::NotificationChannel::Email, core::notify::NotificationChannel::Voice}, {}});
    roster.entries.push_back({"ghost", {core::notify::NotificationChannel::Email}, {}});
    // Ann is on call on Monday from 00:00 to 01:00 only, so she is off at the Tuesday noon used
    // below.
    roster.entries.push_back({"ann", {core::notify::NotificationChannel::Email}, {{{1}, 0, 60}}});

    // Both recipients are bob, since the unknown contact is skipped and ann is off. Voice comes
    // first because the order follows the stage's channels, not the entry's. With someone reached
    // on schedule, the fallback contacts are left out.
    auto r = resolveRoster(roster, contacts, at(2, 12, 0), {core::notify::NotificationChannel::Voice, core::notify::NotificationChannel::Email});
    EXPECT_EQ(r.outcome, RosterOutcome::Scheduled);
    ASSERT_EQ(r.recipients.size(), 2u);
    EXPECT_EQ(r.recipients[0].channel, core::notify::NotificationChannel::Voice);
    EXPECT_EQ(r.recipients[0].address, "+1");

    // On call, but nobody reachable on the stage's channel: the fallback contacts step in.
    Roster smsOnly{"s", "", {{"ann", {core::notify::NotificationChannel::Email}, {}}}, {"cy"}};
    r = resolveRoster(smsOnly, contacts, at(2, 12, 0), {core::notify::NotificationChannel::Sms});
    EXPECT_EQ(r.outcome, RosterOutcome::Fallback);
    ASSERT_EQ(r.recipients.size(), 1u);
    EXPECT_EQ(r.recipients[0].address, "+2");
    smsOnly.fallbackContacts.clear();
    // Someone is on call but cannot be reached, which is reported differently from nobody being on
    // call, as in the last check of this test.
    EXPECT_EQ(resolveRoster(smsOnly, contacts, at(2, 12, 0), {core::notify::NotificationChannel::Sms}).outcome,
              RosterOutcome::NoReachableChannel);

    // Nobody on call: fallback by e-mail only when the stage names no channel.
    Roster nightOnly{"n", "", {{"ann", {core::notify::NotificationChannel::Email}, {{{1}, 0, 60}}}}, {"cy", "bob"}};
    r = resolveRoster(nightOnly, contacts, at(2, 12, 0), {});
    EXPECT_EQ(r.outcome, RosterOutcome::Fallback);
    ASSERT_EQ(r.recipients.size(), 1u);
    // Cy is listed first but has no e-mail address, so bob is the one who gets the message.
    EXPECT_EQ(r.recipients[0].contactId, "bob");
    EXPECT_EQ(resolveRoster(Roster{}, contacts, at(2, 12, 0), {}).outcome, RosterOutcome::NoOneOnCall);
}

}  // namespace
}  // namespace arvane::notifications

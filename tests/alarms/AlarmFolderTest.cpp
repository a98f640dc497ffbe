/*
 * Checks the views built on top of the alarm list: folders, counts per folder, live subscriptions
 * to those counts, and filtered queries. Folder texts are parsed into an AlarmFolder, which the
 * manager uses to count alarms by priority and state. The subscription registry asks for such a
 * summary when a subscriber is added and again when an alarm event touches the folder, and sends a
 * message if the counts differ. The remaining tests cover sorting and filtering of a fixed
 * snapshot, and the texts, ids and names used in records.
 */
#include <gtest/gtest.h>

#include "AlarmTestSupport.h"
#include "core/tags/TagPath.h"
#include "alarms/AlarmFolder.h"
#include "alarms/AlarmQuery.h"
#include "alarms/AlarmSummaryRegistry.h"

namespace kordo::alarmtest {
namespace {

using json = nlohmann::json;

TEST(AlarmFolder, ParsesFolderTextsAndListsTheKeysOfATag) {
    struct Case {
        const char* text;
        std::optional<AlarmFolder> expected;
    };
    // The first member is true when the text names no provider, and the folder then spans
    // providers. Trailing slashes and blank text are dropped and the provider is upper-cased; an
    // empty, unclosed or space-containing provider is rejected.
    const std::vector<Case> cases = {
        {"", AlarmFolder{true, "", ""}},
        {"  \t", AlarmFolder{true, "", ""}},
        {"Area1//", AlarmFolder{true, "", "Area1"}},
        {"[default]Area1", AlarmFolder{false, "DEFAULT", "Area1"}},
        {"[Plant]/", AlarmFolder{false, "PLANT", ""}},
        {"[Pl ant]X", std::nullopt},
        {"[]", std::nullopt},
        {"[Plant", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseAlarmFolderText(c.text), c.expected) << c.text;
    // The "@ALARMS" prefix is matched by case, unlike the provider name behind it.
    EXPECT_FALSE(parseAlarmFolderPath("[@alarms]x"));
    EXPECT_EQ(parseAlarmFolderPath("[@ALARMS] "), (AlarmFolder{true, "", ""}));

    // Each level from the root down to the tag gives two keys, one with the provider and one
    // without. Area1/Pump/Speed has the root plus three levels, hence 4 x 2 = 8 keys.
    EXPECT_EQ(alarmFolderKeysForTag("[Plant]Area1/Pump/Speed"),
              (std::vector<std::string>{"[PLANT]", "", "[PLANT]Area1", "Area1", "[PLANT]Area1/Pump", "Area1/Pump",
                                        "[PLANT]Area1/Pump/Speed", "Area1/Pump/Speed"}));
    EXPECT_EQ(alarmFolderKeysForTag("[DEFAULT]Tank"), (std::vector<std::string>{"[DEFAULT]", "", "[DEFAULT]Tank", "Tank"}));
    // A path without a provider in brackets belongs to no folder.
    EXPECT_TRUE(alarmFolderKeysForTag("Tank").empty());
    EXPECT_TRUE(alarmInFolder("[DEFAULT]Area1/Pump", AlarmFolder{true, "", "Area1"}));
    // A folder matches whole path segments: "Area10" begins with "Area1" but is a different
    // folder.
    EXPECT_FALSE(alarmInFolder("[DEFAULT]Area10/Pump", AlarmFolder{true, "", "Area1"}));
    EXPECT_FALSE(alarmInFolder("[A]X", AlarmFolder{false, "B", ""}));
}

TEST(AlarmFolder, SummariesCountByPriorityAndSkipShelvedAndFilteredAlarms) {
    AlarmRig rig;
    const json doc = {{"providers", json::array({
                                        {{"name", "PLANT"},
                                         {"tags", json::array({
                                                      {{"path", "Tank/A"}, {"alarms", {{"hi", {{"enabled", true}, {"priority", "high"}}}}}},
                                                      {{"path", "Tank2/B"}, {"alarms", {{"hi", {{"enabled", true}, {"priority", "high"}}}}}},
                                                      {{"path", "Pumps/P1"}, {"alarms", {{"hi", {{"enabled", true}, {"priority", "critical"}}}}}},
                                                  })}},
                                        {{"name", "B"},
                                         {"tags", json::array({{{"path", "Pumps/P2"}, {"alarms", {{"hi", {{"enabled", true}, {"priority", "low"}}}}}},
                                                               {{"path", "Valves/V1"}, {"alarms", {{"hi", {{"enabled", true}}}}}}})}},
                                    })}};
    rig.alarms->loadConfig(doc);
    // The limits give no setpoint; 1.0 trips each of them, and the -1.0 written to P1 below clears
    // it.
    for (const char* path : {"[PLANT]Tank/A", "[PLANT]Tank2/B", "[PLANT]Pumps/P1", "[B]Pumps/P2", "[B]Valves/V1"})
        rig.alarms->onTagValue(path, 1.0);
    // Works because each tag here has a single limit. An empty string comes back when the tag has
    // no listed alarm.
    const auto idOf = [&](const std::string& tag) {
        for (const auto& r : rig.alarms->getActiveAlarms(true))
            if (r.tagPath == tag) return r.id;
        return std::string();
    };
    ASSERT_TRUE(rig.alarms->acknowledge(idOf("[PLANT]Tank/A"), "op"));  // active, acknowledged
    rig.alarms->onTagValue("[PLANT]Pumps/P1", -1.0);                      // cleared, unacknowledged

    const auto tank = rig.alarms->summarizeFolder(AlarmFolder{false, "PLANT", "Tank"});
    // The arrays are indexed by priority: 1 is low, 3 is high and 4 is critical. Tank2/B is not
    // inside "Tank", so a single high alarm is counted, and being acknowledged it is missing from
    // activeUnacked.
    EXPECT_EQ(tank.active, (std::array<std::int32_t, 5>{0, 0, 0, 1, 0}));
    EXPECT_EQ(tank.activeUnacked, (std::array<std::int32_t, 5>{}));
    // Without a provider the folder covers both Pumps branches: P2 is active at low, while P1 has
    // cleared without acknowledgement at critical.
    const auto pumps = rig.alarms->summarizeFolder(AlarmFolder{true, "", "Pumps"});
    EXPECT_EQ(pumps.active, (std::array<std::int32_t, 5>{0, 1, 0, 0, 0}));
    EXPECT_EQ(pumps.clearedUnacked, (std::array<std::int32_t, 5>{0, 0, 0, 0, 1}));
    const auto everything = rig.alarms->summarizeFolder(AlarmFolder{});
    // Two high alarms under Tank and Tank2 plus two low ones in B. V1 names no priority and counts
    // as low; P1 has cleared and is left out.
    EXPECT_EQ(everything.active[1] + everything.active[3], 4);

    const auto onlyB = rig.alarms->summarizeFolder(AlarmFolder{}, [](const std::string& p) { return p.starts_with("[B]"); });
    EXPECT_EQ(onlyB.active, (std::array<std::int32_t, 5>{0, 2, 0, 0, 0}));
    ASSERT_EQ(rig.alarms->shelve(idOf("[B]Pumps/P2"), "op", "why", 60'000), ShelveResult::Shelved);
    // P2 is still in alarm, but shelving it takes it out of the count.
    EXPECT_EQ(rig.alarms->summarizeFolder(AlarmFolder{true, "", "Pumps"}).active, (std::array<std::int32_t, 5>{}));
}

// Stands in for the WebSocket server: one connection's delivered messages.
struct FakeSubscriber {
    std::vector<std::string> messages;
    // The callback holds a pointer to this object, so it must not be called once the subscriber is
    // gone.
    AlarmSummaryRegistry::Deliver deliver() {
        return [this](const std::string& text) { messages.push_back(text); };
    }
};

TEST(AlarmSummaryRegistry, SubscribersHearCountsOnlyWhenTheyChange) {
    AlarmRig rig;
    rig.addTag("Area1/Pump");
    rig.addTag("Other/X");
    rig.alarms->loadConfig(projectWithAlarms({{"Area1/Pump", {{"hi", {{"enabled", true}, {"setpoint", 1}, {"priority", "high"}}}}},
                                              {"Other/X", {{"hi", {{"enabled", true}, {"setpoint", 1}}}}}}));
    AlarmManager* manager = rig.alarms.get();
    // The registry is given its summary function and its clock. A fixed time of 42 lets the first
    // message be compared as complete text.
    AlarmSummaryRegistry registry(
        [manager](const AlarmFolder& folder, bool anonymousOnly) {
            // For anonymous subscribers the filter rejects each tag, so their counts stay at zero
            // whatever happens in the folder.
            return manager->summarizeFolder(folder, anonymousOnly ? AlarmManager::TagFilter([](const std::string&) { return false; })
                                                                  : AlarmManager::TagFilter());
        },
        [] { return std::int64_t{42}; });
    rig.alarms->setEventCallback([&registry](const AlarmRecord& r) { registry.onAlarmEvent(r); });

    FakeSubscriber signedIn, anonymous;
    // A connection is identified by address alone, and the values of these two integers are not
    // used. Both connections take the id "s1" to show that ids are separate per connection.
    int first = 0, second = 0;
    const void* connA = &first;
    const void* connB = &second;
    const auto folder = *parseAlarmFolderPath("[@ALARMS][default]Area1");
    registry.add(connA, "s1", "[@ALARMS][default]Area1", folder, false, signedIn.deliver());
    registry.add(connB, "s1", "[@ALARMS][default]Area1", folder, true, anonymous.deliver());
    ASSERT_EQ(signedIn.messages.size(), 1u);
    // Adding a subscription sends the current counts at once, even when they are zero. The path is
    // returned as the client wrote it, with "default" in lower case.
    EXPECT_EQ(signedIn.messages[0],
              R"({"id":"s1","path":"[@ALARMS][default]Area1","quality":"Good","timestamp":42,"type":"tagUpdate",)"
              R"("value":{"active":[0,0,0,0,0],"activeUnacked":[0,0,0,0,0],"clearedUnacked":[0,0,0,0,0]}})");

    rig.write("Other/X", 5.0);  // another folder: nothing sent
    EXPECT_EQ(signedIn.messages.size(), 1u);
    rig.write("Area1/Pump", 5.0);
    ASSERT_EQ(signedIn.messages.size(), 2u);
    // A high priority lands at index 3, in both arrays because it is not yet acknowledged.
    EXPECT_NE(signedIn.messages[1].find(R"("active":[0,0,0,1,0],"activeUnacked":[0,0,0,1,0])"), std::string::npos);
    EXPECT_EQ(anonymous.messages.size(), 1u);  // filtered out: its counts did not change
    rig.write("Area1/Pump", 6.0);               // still in alarm: no change, no message
    EXPECT_EQ(signedIn.messages.size(), 2u);

    registry.add(connA, "s1", "[@ALARMS][default]Area1", folder, false, signedIn.deliver());  // resubscribe sends again
    EXPECT_EQ(signedIn.messages.size(), 3u);
    // Adding the same connection and id again replaces the subscription, so there are two and not
    // three.
    EXPECT_EQ(registry.subscriptionCount(), 2u);
    EXPECT_FALSE(registry.remove(connA, "never"));
    registry.removeAllForConnection(connA);
    EXPECT_EQ(registry.subscriptionCountFor(connA), 0u);
    // Dropping one connection leaves the equal id of the other in place.
    EXPECT_TRUE(registry.hasSubscription(connB, "s1"));
}

TEST(AlarmQuery, FiltersByPathStateAndPriorityThenSortsByUrgency) {
    const auto rec = [](std::string path, std::int32_t priority, bool active, AlarmState state, AlarmTime t) {
        AlarmRecord r;
        r.tagPath = std::move(path);
        r.priority = priority;
        r.active = active;
        r.state = state;
        r.activeTime = t;
        return r;
    };
    // The times are chosen so that order by time differs from order by priority: the record with
    // priority 4 has an earlier time than both with priority 3.
    const std::vector<AlarmRecord> snapshot = {
        rec("[DEFAULT]Tank/Level", 3, true, AlarmState::Unacknowledged, 10),
        rec("[PLANT]Tank2", 3, false, AlarmState::Unacknowledged, 20),
        rec("[DEFAULT]Area/Tank", 4, true, AlarmState::Acknowledged, 5),
        rec("[DEFAULT]Norm", 1, true, AlarmState::Normal, 1),
    };
    const auto paths = [](const std::vector<AlarmRecord>& rs) {
        std::vector<std::string> out;
        for (const auto& r : rs) out.push_back(r.tagPath);
        return out;
    };
    // The text must match the start of the path behind the provider, which leaves out Area/Tank.
    // Unlike a folder it need not end at a slash, so Tank2 matches. At equal priority the later
    // time comes first, 20 before 10.
    EXPECT_EQ(paths(filterAndSortAlarms(snapshot, {"Tank", "all", {}})),
              (std::vector<std::string>{"[PLANT]Tank2", "[DEFAULT]Tank/Level"}));
    // The query does not upper-case the provider as folder parsing does, so this text matches
    // nothing.
    EXPECT_TRUE(filterAndSortAlarms(snapshot, {"[default]Tank", "all", {}}).empty());
    // State names ignore case, and an alarm that has cleared without acknowledgement is included.
    EXPECT_EQ(paths(filterAndSortAlarms(snapshot, {"", "UNACKNOWLEDGED", {}})),
              (std::vector<std::string>{"[PLANT]Tank2", "[DEFAULT]Tank/Level"}));
    // The priority is a minimum, not an exact match: 4 passes, 1 does not. Priority sorts before
    // time, which puts the record from time 5 first.
    EXPECT_EQ(paths(filterAndSortAlarms(snapshot, {"", "all", 3})),
              (std::vector<std::string>{"[DEFAULT]Area/Tank", "[PLANT]Tank2", "[DEFAULT]Tank/Level"}));
    // An unknown state gives an empty list instead of being ignored.
    EXPECT_TRUE(filterAndSortAlarms(snapshot, {"", "open", {}}).empty());
    EXPECT_EQ(parseAlarmPriority("HIGH"), 3);
    // Case is ignored, but surrounding blanks are not trimmed.
    EXPECT_FALSE(parseAlarmPriority(" high"));
    EXPECT_TRUE(parseAlarmStateFilter("Active"));
}

TEST(AlarmRecords, DefaultMessagesIdsAndNames) {
    AlarmLimitConfig limit;
    limit.setpoint = 5;
    // Level modes name the limit in the message; the discrete modes below state the condition and
    // the setpoint instead.
    EXPECT_EQ(makeAlarmRecord("[DEFAULT]Tank/Level", "hi", limit, AlarmMode::AboveSetpoint, 0).message, "[DEFAULT]Tank/Level hi alarm");
    EXPECT_EQ(makeAlarmRecord("[D]T", "hi", limit, AlarmMode::Equal, 0).message, "[D]T equals 5");
    limit.setpoint = 3;
    EXPECT_EQ(makeAlarmRecord("[D]T", "hi", limit, AlarmMode::BitState, 0).message, "[D]T bit 3 set");
    limit.setpoint = 0.1;
    EXPECT_EQ(makeAlarmRecord("[D]T", "hi", limit, AlarmMode::NotEqual, 0).message, "[D]T not equal 0.1");
    // Negative zero loses its sign, whole numbers show no decimals, and longer values are cut to
    // six significant digits.
    EXPECT_EQ(formatSetpoint(-0.0), "0");
    EXPECT_EQ(formatSetpoint(1234567.25), "1.23457e+06");
    EXPECT_EQ(formatSetpoint(-3.0), "-3");

    const std::string a = newAlarmId(), b = newAlarmId();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // Groups of 8, 4, 4, 4 and 12 characters with four dashes make 36, the usual text layout of a
    // UUID.
    for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[dash], '-');

    // Unlike parseAlarmPriority, this lookup is case-sensitive and falls back to Low. Numbers
    // outside the known priorities and states also get a default name, so the result is a
    // printable string.
    EXPECT_EQ(alarmPriorityFromName("High"), AlarmPriority::Low);
    EXPECT_STREQ(alarmPriorityName(7), "low");
    EXPECT_STREQ(alarmStateName(static_cast<AlarmState>(5)), "unacknowledged");
    // With no mode configured, the limit key decides, and loLo compares below its setpoint.
    EXPECT_EQ(effectiveAlarmMode("loLo", AlarmLimitConfig{}), AlarmMode::BelowSetpoint);
    EXPECT_EQ(arvane::core::normaliseTagPath("[default]Tank/Level"), "[DEFAULT]Tank/Level");
}

}  // namespace
}  // namespace kordo::alarmtest

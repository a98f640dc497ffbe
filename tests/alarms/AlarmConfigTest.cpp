/*
 * Checks how an alarm configuration document becomes a table of limits per tag, and what a reload
 * does to alarms already raised. Parsed limits and rejected documents are examined by calling
 * readAlarmConfigs directly. The reload test goes through AlarmManager::loadConfig, where a new
 * document replaces the old table once it has been read successfully. Bad input ends in one of two
 * ways: an exception for a member of the wrong JSON type, or an empty result for a document that
 * yields no tag entry.
 */
#include <gtest/gtest.h>

#include "AlarmTestSupport.h"
#include "alarms/AlarmConfigLoader.h"
#include "support/LogCapture.h"

namespace kordo::alarmtest {
namespace {

using json = nlohmann::json;

TEST(AlarmConfig, ReadsLimitsWithTheirDefaultsAndConversions) {
    testsupport::LogCapture log;
    const json doc = {
        {"providers", json::array({
                          {{"tags", json::array({
                                        {{"path", "A"},
                                         {"alarms",
                                          {{"hi", {{"enabled", true}, {"setpoint", 5}, {"priority", "critical"}, {"activeDelayMs", 1500.9},
                                                   {"clearDelayMs", -5}, {"mode", "AboveSetpoint"}, {"pipelineId", "p1"}}},
                                           {"lo", {{"setpoint", 3}, {"priority", "High"}}},
                                           {"other", 7}}}},
                                        {{"path", "Empty"}, {"alarms", json::object()}},
                                        {{"path", "Null"}, {"alarms", nullptr}},
                                        {{"path", "NoAlarms"}},
                                        {{"path", ""}, {"alarms", json::object()}},
                                        7,
                                    })}},
                          {{"name", "Plant"}, {"tags", json::array({{{"path", "A"}, {"alarms", {{"hiHi", {{"enabled", true}}}}}}})}},
                          {{"name", "PLANT"}, {"tags", json::array({{{"path", "A"}, {"alarms", json::object()}}})}},
                      })},
        {"projects", json::array({{{"providers", json::array({{{"name", "default"},
                                                                {"tags", json::array({{{"path", "A"}, {"alarms", json::object()}},
                                                                                      {{"path", "P"}, {"alarms", json::object()}}})}}})}}})},
    };
    const auto read = readAlarmConfigs(doc);
    ASSERT_TRUE(read);
    // Counts definitions read, not distinct tags: three from the unnamed provider, two from Plant
    // and PLANT, two from the project. The entry without "alarms", the one with the empty path and
    // the bare 7 are skipped.
    EXPECT_EQ(read->loaded, 7);
    EXPECT_EQ(read->table.size(), 5u);  // [DEFAULT]A, Empty, Null, [PLANT]A, [DEFAULT]P
    const auto& a = read->table.at("[DEFAULT]A").limits;
    EXPECT_TRUE(a[1].enabled);
    EXPECT_EQ(a[1].priority, AlarmPriority::Critical);
    // The fraction is cut off, not rounded, and a negative delay is kept as given.
    EXPECT_EQ(a[1].activeDelayMs, 1500);
    EXPECT_EQ(a[1].clearDelayMs, -5);
    // An unknown mode name leaves the mode unset and logs a warning instead of failing the load.
    EXPECT_FALSE(a[1].mode);
    EXPECT_EQ(a[1].pipelineId, "p1");
    EXPECT_FALSE(a[2].enabled);  // a setpoint without "enabled" stays off
    // Priority names are case-sensitive here, so "High" falls back to Low.
    EXPECT_EQ(a[2].priority, AlarmPriority::Low);
    EXPECT_TRUE(read->table.at("[PLANT]A").limits[0].enabled);  // the first definition wins
    EXPECT_FALSE(read->table.at("[DEFAULT]Null").anyEnabled());
    EXPECT_EQ(log.count("'[DEFAULT]A' limit 'hi': unrecognized mode 'AboveSetpoint'"), 1u);
}

TEST(AlarmConfig, AWronglyTypedMemberFailsTheWholeLoad) {
    const std::vector<json> limits = {
        json(5), json{{"enabled", "true"}}, json{{"setpoint", "1"}}, json{{"priority", 3}},
        json{{"mode", 1}}, json{{"activeDelayMs", true}},
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.dump());
        EXPECT_THROW(readAlarmConfigs(projectWithAlarms({{"T", {{"hiHi", limit}}}})), json::type_error);
    }
    // A document of the wrong overall shape gives an empty result rather than an exception.
    EXPECT_FALSE(readAlarmConfigs(json::array()));
    EXPECT_FALSE(readAlarmConfigs(json{{"providers", json::array({1, 2})}}));
}

TEST(AlarmConfig, ReloadsKeepTheOldTableOnFailureAndClearDroppedTags) {
    AlarmRig rig;
    rig.addTag("Keep");
    rig.addTag("Drop");
    const json both = projectWithAlarms({{"Keep", {{"hi", {{"enabled", true}, {"setpoint", 1}}}}},
                                         {"Drop", {{"hi", {{"enabled", true}, {"setpoint", 1}}}}}});
    ASSERT_TRUE(rig.alarms->loadConfig(both));
    rig.write("Drop", 5.0);
    rig.alarms->evaluatePlausibility("[DEFAULT]Drop", AlarmPriority::Low, "stuck");

    // The exception leaves the manager on its previous table, so Drop is still configured
    // afterwards.
    EXPECT_THROW(rig.alarms->loadConfig(projectWithAlarms({{"Keep", {{"hi", 5}}}})), json::type_error);
    EXPECT_TRUE(rig.alarms->hasAlarmConfig("[DEFAULT]Drop"));
    EXPECT_FALSE(rig.alarms->loadConfig(json{{"providers", json::array()}}));
    EXPECT_TRUE(rig.alarms->hasAlarmConfig("[DEFAULT]Drop"));
    // The lookup does not normalise its argument; the provider must already be upper-case.
    EXPECT_FALSE(rig.alarms->hasAlarmConfig("[default]Drop"));

    // The second argument orders documents: after 7 is accepted, 6 is refused below.
    ASSERT_TRUE(rig.alarms->loadConfig(projectWithAlarms({{"Keep", {{"hi", {{"enabled", true}, {"setpoint", 1}}}}}}), 7));
    EXPECT_FALSE(rig.alarms->hasAlarmConfig("[DEFAULT]Drop"));
    // Losing its configuration clears the limit alarm, which stays listed because nobody
    // acknowledged it. The plausibility alarm does not depend on configured limits, so it remains
    // active.
    EXPECT_FALSE(rig.current("Drop", "hi")->active);
    EXPECT_TRUE(rig.current("Drop", "plausibility")->active);
    // An older document never wins over a newer one.
    EXPECT_FALSE(rig.alarms->loadConfig(both, 6));
    EXPECT_FALSE(rig.alarms->hasAlarmConfig("[DEFAULT]Drop"));
}

}  // namespace
}  // namespace kordo::alarmtest

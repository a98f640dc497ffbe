/*
 * Drives tag values through an AlarmManager and checks which alarms are raised, cleared, published
 * and journaled. In most tests a write to a tag reaches the manager through the tag manager, and a
 * manually advanced clock decides when delayed changes commit, so deadlines can be checked to the
 * millisecond. Results are read from three places that must agree: the list of current alarms, the
 * stream of events and the journal table. A configuration has to be loaded before the write that
 * should trip a limit, while plausibility alarms need none. Two tests use real threads, one for
 * the timer and one for racing writers.
 */
#include <gtest/gtest.h>

#include "AlarmTestSupport.h"
#include "support/LogCapture.h"

#include <atomic>
#include <thread>

namespace kordo::alarmtest {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

// None means that no record is listed at all. Cleared means that a record is still listed but
// inactive, which is where an unacknowledged alarm stays after its value returns to normal.
enum class Expect { None, Active, Cleared };

// One limit on one tag, with the values written in order and the state expected after each. Steps
// build on each other, because the deadband matters only once the alarm is active.
struct ModeCase {
    const char* name;
    const char* limitKey;
    json limit;
    std::vector<std::pair<double, Expect>> steps;
};

const char* expectName(Expect e) { return e == Expect::None ? "none" : e == Expect::Active ? "active" : "cleared"; }

Expect observed(const AlarmRig& rig, const std::string& path, const std::string& limit) {
    const auto r = rig.current(path, limit);
    if (!r) return Expect::None;
    return r->active ? Expect::Active : Expect::Cleared;
}

TEST(AlarmEvaluation, EveryModeTripsAndClearsByItsOwnRule) {
    // The deadband delays clearing, not tripping: with setpoint 80 and deadband 2, 80 trips, 78
    // still holds and 77.9 clears. Equal ignores the deadband, so 4 clears against setpoint 3
    // despite a deadband of 5, yet 3.0000000001 still counts as equal. For bitState the setpoint
    // is a bit number: 4 is binary 100 and has bit 2 set, 3 is 011 and has not, and 5.5 trips
    // because 5 (101) and 6 (110) both have it.
    const std::vector<ModeCase> cases = {
        {"above with deadband", "hi", {{"enabled", true}, {"setpoint", 80}, {"deadband", 2}},
         {{79.9, Expect::None}, {80, Expect::Active}, {79, Expect::Active}, {78, Expect::Active}, {77.9, Expect::Cleared}}},
        {"below with deadband", "lo", {{"enabled", true}, {"setpoint", 10}, {"deadband", 1}},
         {{10.1, Expect::None}, {10, Expect::Active}, {11, Expect::Active}, {11.01, Expect::Cleared}}},
        {"equal clears without deadband", "hi", {{"enabled", true}, {"setpoint", 3}, {"deadband", 5}, {"mode", "equal"}},
         {{3.0, Expect::Active}, {3.0000000001, Expect::Active}, {4, Expect::Cleared}}},
        {"not equal", "hi", {{"enabled", true}, {"setpoint", 5}, {"mode", "notEqual"}},
         {{5, Expect::None}, {6, Expect::Active}, {5, Expect::Cleared}}},
        {"bit state rounds the value", "hi", {{"enabled", true}, {"setpoint", 2}, {"mode", "bitState"}},
         {{3, Expect::None}, {4, Expect::Active}, {3, Expect::Cleared}, {5.5, Expect::Active}}},
        {"bit outside 0..63 never trips", "hi", {{"enabled", true}, {"setpoint", 64}, {"mode", "bitState"}},
         {{-1, Expect::None}, {1e18, Expect::None}}},
        {"lo defaults to below", "lo", {{"enabled", true}, {"setpoint", 0}},
         {{1, Expect::None}, {-1, Expect::Active}, {0.5, Expect::Cleared}}},
        {"disabled slot never trips", "hi", {{"enabled", false}, {"setpoint", 0}}, {{5, Expect::None}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case starts with no alarms and an empty journal, which the row check below
        // relies on.
        AlarmRig rig;
        rig.addTag("T");
        rig.alarms->loadConfig(projectWithAlarms({{"T", json{{c.limitKey, c.limit}}}}));
        int step = 0;
        for (const auto& [value, expect] : c.steps) {
            rig.write("T", value);
            // The std::string on one side makes this compare text instead of two char pointers,
            // and a failure prints the state names.
            EXPECT_EQ(expectName(observed(rig, "T", c.limitKey)), std::string(expectName(expect)))
                << "after step " << step << " value " << value;
            ++step;
        }
        // One journal row per occurrence, re-trips included, showing where it ended.
        bool raised = false;
        for (const auto& [value, expect] : c.steps) raised = raised || expect == Expect::Active;
        const auto rows = rig.journalRows("SELECT limit_key, active FROM alarm_journal");
        if (!raised) {
            EXPECT_TRUE(rows.empty());
        } else {
            // The one row carries the state after the last step. The bitState case trips, clears
            // and trips again, and still expects the single row "hi|1".
            EXPECT_EQ(rows, (std::vector<std::string>{std::string(c.limitKey) + "|" +
                                                      (c.steps.back().second == Expect::Active ? "1" : "0")}));
        }
    }
}

TEST(AlarmEvaluation, JournalKeepsOneRowPerOccurrence) {
    AlarmRig rig;
    rig.addTag("Tank/Level");
    rig.alarms->loadConfig(projectWithAlarms({{"Tank/Level", {{"hi", {{"enabled", true}, {"setpoint", 80}, {"priority", "high"}}}}}}));

    rig.write("Tank/Level", 85.0);
    const auto first = rig.current("Tank/Level", "hi");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message, "[DEFAULT]Tank/Level hi alarm");
    const std::int64_t firstMs = alarmTimeToMillis(first->activeTime);

    // Cleared unacknowledged, then tripping again: same id, row keeps its first time.
    rig.write("Tank/Level", 70.0);
    // Without this step both trips would carry the same time, and the comparison of activeTime
    // below could not tell them apart.
    rig.clock.advance(milliseconds(1500));
    rig.write("Tank/Level", 90.0);
    const auto again = rig.current("Tank/Level", "hi");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_TRUE(again->active);
    EXPECT_GT(again->activeTime, first->activeTime);
    // The current alarm takes the time of the new trip, but the journal row still holds firstMs,
    // the start of the occurrence.
    EXPECT_EQ(rig.journalRows("SELECT id,priority,state,active,active_time FROM alarm_journal"),
              (std::vector<std::string>{first->id + "|high|unacknowledged|1|" + std::to_string(firstMs)}));

    // Acknowledged while active stays listed; its clear removes it.
    ASSERT_TRUE(rig.alarms->acknowledge(first->id, "operator"));
    ASSERT_TRUE(rig.current("Tank/Level", "hi"));
    EXPECT_EQ(rig.current("Tank/Level", "hi")->state, AlarmState::Acknowledged);
    rig.write("Tank/Level", 10.0);
    EXPECT_FALSE(rig.current("Tank/Level", "hi"));
    // The clock has not moved since the acknowledgement, so reading it now gives the time stored
    // in ack_time.
    const std::string ackMs = std::to_string(alarmTimeToMillis(rig.clock.systemNow()));
    EXPECT_EQ(rig.journalRows("SELECT state,active,active_time,ack_time,acked_by FROM alarm_journal"),
              (std::vector<std::string>{"acknowledged|0|" + std::to_string(firstMs) + "|" + ackMs + "|operator"}));
    EXPECT_FALSE(rig.alarms->acknowledge("no-such-id", "operator"));

    // Events: trigger, clear, re-trigger, ack, clear.
    const auto events = rig.events.events();
    // The acknowledgement is published as an event too, at index 3, between the second trip and
    // the final clear.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_FALSE(events[1].active);
    EXPECT_EQ(events[3].ackedBy, "operator");
    EXPECT_FALSE(events[4].active);
}

TEST(AlarmEvaluation, StringAndBadQualityValuesAreNotEvaluated) {
    AlarmRig rig;
    rig.addTag("S", std::string("x"));
    rig.addTag("B");
    // With a setpoint of 0, both "999" read as a number and 5.0 would trip, so an empty list shows
    // that the values were skipped and not merely found to be in range.
    rig.alarms->loadConfig(projectWithAlarms({{"S", {{"hi", {{"enabled", true}, {"setpoint", 0}}}}},
                                              {"B", {{"hi", {{"enabled", true}, {"setpoint", 0}}}}}}));
    rig.write("S", std::string("999"));
    rig.tags->writeTag("[DEFAULT]B", TagSample{5.0, TagQuality::Bad, 1});
    // Handed straight to the manager, without a tag write, to cover NaN on its own.
    rig.alarms->onTagValue("[DEFAULT]B", std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(rig.alarms->getActiveAlarms(true).empty());
}

TEST(AlarmEvaluation, ActivationDelayCommitsAtItsDeadlineWithTheLastValue) {
    AlarmRig rig;
    testsupport::LogCapture log;
    rig.addTag("P");
    rig.alarms->loadConfig(projectWithAlarms({{"P", {{"hi", {{"enabled", true}, {"setpoint", 80}, {"activeDelayMs", 5000}}}}}}));
    // The deadline counts from the first tripping write: 1000 + 1000 + 2999 ms leaves the alarm
    // pending at 4999 ms, and the last millisecond commits it.
    const AlarmTime armedAt = rig.clock.systemNow();
    rig.write("P", 81.0);
    rig.advance(milliseconds(1000));
    rig.write("P", 85.0);
    rig.advance(milliseconds(1000));
    rig.write("P", 83.0);  // later values do not move the deadline
    rig.advance(milliseconds(2999));
    // While the delay runs, the pending alarm is neither listed nor published.
    EXPECT_FALSE(rig.current("P", "hi"));
    EXPECT_EQ(rig.events.size(), 0u);
    rig.advance(milliseconds(1));
    const auto alarm = rig.current("P", "hi");
    ASSERT_TRUE(alarm);
    // Record times are in nanoseconds, so this is exactly 5000 ms. The alarm is dated at its
    // deadline, not at the write that armed it, and the journal row agrees.
    EXPECT_EQ(alarm->activeTime - armedAt, 5'000'000'000);
    EXPECT_EQ(log.count("Alarm activated after 5000ms active delay: [DEFAULT]P (hi) value=83.000"), 1u);
    EXPECT_EQ(rig.journalRows("SELECT active_time FROM alarm_journal"),
              (std::vector<std::string>{std::to_string(alarmTimeToMillis(armedAt) + 5000)}));
}

TEST(AlarmEvaluation, ChatterInsideTheDelaysIsAbsorbed) {
    AlarmRig rig;
    rig.addTag("P");
    rig.alarms->loadConfig(projectWithAlarms(
        {{"P", {{"hi", {{"enabled", true}, {"setpoint", 80}, {"deadband", 2}, {"activeDelayMs", 5000}, {"clearDelayMs", 3000}}}}}}));
    // Trips, stops tripping before the deadline: nothing at all happens.
    rig.write("P", 90.0);
    rig.advance(milliseconds(3000));
    rig.write("P", 70.0);
    // Goes well past the original 5000 ms deadline, so an activation that had not been cancelled
    // would show up here.
    rig.advance(milliseconds(5000));
    EXPECT_FALSE(rig.current("P", "hi"));
    EXPECT_EQ(rig.events.size(), 0u);
    EXPECT_TRUE(rig.journalRows("SELECT id FROM alarm_journal").empty());

    rig.write("P", 90.0);
    rig.advance(milliseconds(5000));
    ASSERT_TRUE(rig.current("P", "hi"));
    // Beyond the deadband, then back inside it a second later: the clear is dropped.
    rig.write("P", 70.0);
    rig.advance(milliseconds(1000));
    // 79 is below the setpoint of 80 but not below 78, where the deadband ends. That is enough to
    // cancel the pending clear, so the 5000 ms that follow exceed the 3000 ms clear delay without
    // effect.
    rig.write("P", 79.0);
    rig.advance(milliseconds(5000));
    EXPECT_TRUE(rig.current("P", "hi")->active);
    // A clear that persists commits at its deadline.
    rig.write("P", 70.0);
    rig.advance(milliseconds(2999));
    EXPECT_TRUE(rig.current("P", "hi")->active);
    rig.advance(milliseconds(1));
    EXPECT_FALSE(rig.current("P", "hi")->active);
    // Two absorbed episodes and one real occurrence leave a single row.
    EXPECT_EQ(rig.journalRows("SELECT state,active FROM alarm_journal"), (std::vector<std::string>{"unacknowledged|0"}));
}

TEST(AlarmEvaluation, TheGreaterLevelLimitSuppressesTheLesser) {
    AlarmRig rig;
    rig.addTag("L");
    rig.addTag("E");
    rig.alarms->loadConfig(projectWithAlarms({
        {"L", {{"hiHi", {{"enabled", true}, {"setpoint", 90}}}, {"hi", {{"enabled", true}, {"setpoint", 80}, {"activeDelayMs", 1000}}}}},
        {"E", {{"hiHi", {{"enabled", true}, {"setpoint", 90}}}, {"hi", {{"enabled", true}, {"setpoint", 95}, {"mode", "equal"}}}}},
    }));
    rig.write("L", 85.0);  // arms hi
    rig.write("L", 95.0);  // hiHi trips and drops the pending hi
    // Twice the delay of hi, so an activation still pending would have committed by now.
    rig.advance(milliseconds(2000));
    EXPECT_TRUE(rig.current("L", "hiHi"));
    EXPECT_FALSE(rig.current("L", "hi"));

    // A lesser limit in a discrete mode is evaluated while the greater is active.
    rig.write("E", 95.0);
    EXPECT_TRUE(rig.current("E", "hiHi"));
    EXPECT_TRUE(rig.current("E", "hi"));
}

TEST(AlarmEvaluation, DelayedActivationCommitsOnTheRealTimerThread) {
    testsupport::TempDir dir("alarms");
    auto tags = tagsupport::makeTagManager(dir);
    AlarmManager alarms(dir.file("arvane_alarms.db"));
    tags->setAlarmManager(&alarms);
    tags->createTag("DEFAULT", "D", tagsupport::good(0.0));
    alarms.loadConfig(projectWithAlarms({{"D", {{"hi", {{"enabled", true}, {"setpoint", 1}, {"activeDelayMs", 200}}}}}}));
    // Read before the write, so the measured wait cannot come out shorter than the delay itself.
    const auto armed = std::chrono::system_clock::now();
    tags->writeTag("[DEFAULT]D", tagsupport::good(2.0));
    EXPECT_TRUE(alarms.getActiveAlarms(true).empty());
    ASSERT_TRUE(testsupport::waitFor([&] { return !alarms.getActiveAlarms(true).empty(); }));
    const auto activeTime = alarms.getActiveAlarms(true).front().activeTime;
    const auto waited = activeTime - std::chrono::duration_cast<std::chrono::nanoseconds>(armed.time_since_epoch()).count();
    EXPECT_GE(waited, 200'000'000);
    // Generous for a loaded machine; the exact deadline is checked on the manual clock.
    EXPECT_LT(waited, 2'000'000'000);
    // alarms is declared after tags and is therefore destroyed first; detaching it keeps the tag
    // manager from holding a pointer to a dead object.
    tags->setAlarmManager(nullptr);
}

TEST(AlarmEvaluation, DisabledEvaluationClearsLimitAlarmsAndCancelsPending) {
    AlarmRig rig;
    rig.addTag("V");
    rig.alarms->loadConfig(projectWithAlarms({{"V", {{"hi", {{"enabled", true}, {"setpoint", 1}}}, {"lo", {{"enabled", true}, {"setpoint", -1}, {"activeDelayMs", 100}}}}}}));
    rig.write("V", 5.0);
    rig.alarms->evaluatePlausibility("[DEFAULT]V", AlarmPriority::High, "stuck");
    // Returns true because hi was active. With false as the second argument the plausibility alarm
    // is left alone, and the repeated call finds nothing more to clear.
    EXPECT_TRUE(rig.alarms->clearForDisabledEvaluation("[DEFAULT]V", false));
    EXPECT_FALSE(rig.current("V", "hi")->active);
    EXPECT_TRUE(rig.current("V", "plausibility")->active);
    EXPECT_FALSE(rig.alarms->clearForDisabledEvaluation("[DEFAULT]V", false));

    rig.write("V", -5.0);  // arms lo
    // Switched off on the tag itself: the tag manager's next write clears everything.
    ASSERT_TRUE(rig.tags->setTagProperty("[DEFAULT]V", "AlarmEvalEnabled", false));
    rig.write("V", -6.0);
    // Longer than the 100 ms delay of lo, to show that the armed activation was dropped along with
    // the active alarms.
    rig.advance(milliseconds(500));
    EXPECT_FALSE(rig.current("V", "lo"));
    EXPECT_FALSE(rig.current("V", "plausibility")->active);
    // 5.0 is beyond the limit of hi, but with evaluation off the old record stays cleared.
    rig.write("V", 5.0);
    EXPECT_FALSE(rig.current("V", "hi")->active);
    ASSERT_TRUE(rig.tags->setTagProperty("[DEFAULT]V", "AlarmEvalEnabled", true));
    // The property change is followed by a write, and it is this write that evaluates the value
    // and trips hi again.
    rig.write("V", 5.0);
    EXPECT_TRUE(rig.current("V", "hi")->active);
}

TEST(AlarmEvaluation, PlausibilityAlarmsRaiseUpdateClearAndReraise) {
    AlarmRig rig;
    const std::string tag = "[DEFAULT]Q";  // no alarm configuration at all
    rig.alarms->evaluatePlausibility(tag, AlarmPriority::High, "out of range");
    // An identical repeat is absorbed without a second event.
    rig.alarms->evaluatePlausibility(tag, AlarmPriority::High, "out of range");
    EXPECT_EQ(rig.events.size(), 1u);
    const auto raised = rig.current("Q", "plausibility");
    ASSERT_TRUE(raised);
    ASSERT_TRUE(rig.alarms->acknowledge(raised->id, "op"));
    // Moves time on so that an update which wrongly restarted activeTime would be noticed.
    rig.clock.advance(milliseconds(10));
    // A different message on an active alarm changes the text in place; the acknowledgement, the
    // start time and the journal row are kept.
    rig.alarms->evaluatePlausibility(tag, AlarmPriority::High, "too fast");
    auto updated = rig.current("Q", "plausibility");
    EXPECT_EQ(updated->state, AlarmState::Acknowledged);
    EXPECT_EQ(updated->activeTime, raised->activeTime);
    EXPECT_EQ(updated->message, "too fast");

    EXPECT_TRUE(rig.alarms->clearPlausibilityAlarm(tag, "plausible again"));
    EXPECT_FALSE(rig.alarms->clearPlausibilityAlarm(tag, "twice"));
    EXPECT_FALSE(rig.current("Q", "plausibility"));  // acknowledged, so gone
    // The reason for clearing is appended to the last message, in the same row.
    EXPECT_EQ(rig.journalRows("SELECT message,active FROM alarm_journal"),
              (std::vector<std::string>{"too fast (cleared: plausible again)|0"}));

    rig.alarms->evaluatePlausibility(tag, AlarmPriority::Low, "stuck");
    const auto fresh = rig.current("Q", "plausibility");
    ASSERT_TRUE(fresh);
    // The earlier alarm was acknowledged and cleared, which ended it, so the next one gets a new
    // id. Below, the alarm clears without acknowledgement and the same id is reused.
    EXPECT_NE(fresh->id, raised->id);
    ASSERT_TRUE(rig.alarms->clearPlausibilityAlarm(tag, ""));
    rig.alarms->evaluatePlausibility(tag, AlarmPriority::Low, "stuck");
    EXPECT_EQ(rig.current("Q", "plausibility")->id, fresh->id);  // re-raised while awaiting acknowledgement
    EXPECT_TRUE(rig.current("Q", "plausibility")->active);
}

TEST(AlarmEvaluation, AConsumerThatThrowsDoesNotBreakTheWriter) {
    AlarmRig rig;
    rig.addTag("X");
    rig.alarms->loadConfig(projectWithAlarms({{"X", {{"hi", {{"enabled", true}, {"setpoint", 1}}}}}}));
    rig.alarms->setEventCallback([](const AlarmRecord&) { throw std::runtime_error("consumer down"); });
    // The new state must be kept even though publishing it fails, and the exception must not
    // travel back into the tag write.
    EXPECT_NO_THROW(rig.write("X", 5.0));
    EXPECT_TRUE(rig.current("X", "hi"));
}

}  // namespace
}  // namespace kordo::alarmtest

namespace kordo::alarmtest {
namespace {

// Two writers racing on one tag, round after round: whichever change comes
// last, the journal ends where memory ends, because each change's journal
// job is queued in the order the changes were made.
TEST(AlarmEvaluation, RacingWritersLeaveTheJournalWhereMemoryIs) {
    AlarmRig rig;
    rig.addTag("Race");
    rig.alarms->loadConfig(projectWithAlarms({{"Race", {{"hi", {{"enabled", true}, {"setpoint", 80}}}}}}));
    rig.write("Race", 85.0);
    const std::string id = rig.current("Race", "hi")->id;
    int mismatches = 0;
    for (int round = 0; round < 200; ++round) {
        // Holds both threads back until each has started, so that their writes overlap. The
        // counter belongs to one round and is captured by reference, so both threads must be
        // joined before the round ends.
        std::atomic<int> ready{0};
        const auto writer = [&](double value) {
            ++ready;
            while (ready.load() < 2) {
            }
            rig.write("Race", value);
        };
        std::thread trip(writer, 85.0), clear(writer, 50.0);
        trip.join();
        clear.join();
        // Read after both joins, when no writer can change it. The result may be either state,
        // depending on which write came last: 85 trips and 50 clears.
        const bool active = rig.current("Race", "hi")->active;  // never acknowledged: same id throughout
        // Journal jobs are queued, so they must be finished before the row can be compared with
        // memory.
        rig.alarms->flushJournal();
        const auto rows = rig.alarms->queryJournal(5, 0, 0);
        // Adds 1 for a bad round. The size test comes first so that rows[0] is read only when a
        // row exists.
        mismatches += rows.size() != 1 || rows[0].active != active;
    }
    EXPECT_EQ(mismatches, 0);
    const std::string last = rig.current("Race", "hi")->active ? "1" : "0";
    // After 200 rounds the journal still has one row under the first id, since an alarm that was
    // not acknowledged is reused and not replaced.
    EXPECT_EQ(rig.journalRows("SELECT id, active FROM alarm_journal"), (std::vector<std::string>{id + "|" + last}));
}

}  // namespace
}  // namespace kordo::alarmtest

/*
 * Drives an alarm manager on a hand-moved clock through shelving, expiry, a restart and journal
 * pruning, checking the outcome in memory and in the SQLite journal. The tests write tag values,
 * take the id of the alarm this raises, and shelve or acknowledge by that id. A shelf belongs to a
 * tag's limit, not to one occurrence, so it outlives the alarm it was set on. Moving the clock
 * alone lifts no shelf; that takes a timer pass, which the rig's own advance runs and its clock's
 * does not.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "AlarmTestSupport.h"

namespace kordo::alarmtest {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

// The tag starts at 0.0, below the setpoint of 80, so no alarm exists until raise() writes 90.
struct ShelfRig : AlarmRig {
    ShelfRig() {
        addTag("Tank/Level");
        alarms->loadConfig(projectWithAlarms({{"Tank/Level", {{"hi", {{"enabled", true}, {"setpoint", 80}}}}}}));
    }
    std::string raise() {
        write("Tank/Level", 90.0);
        // The optional is read unchecked: this holds only while the write leaves an alarm in
        // memory, as 90 against 80 does.
        return current("Tank/Level", "hi")->id;
    }
};

TEST(AlarmShelving, RefusesBadRequestsWithTheirOwnResult) {
    ShelfRig rig;
    const std::string id = rig.raise();
    // 500 bytes is the longest reason accepted; the table tries 500 and 501.
    const std::string reason500(500, 'r');
    struct Case {
        const char* name;
        std::string id;
        std::string reason;
        std::int64_t ms;
        ShelveResult expected;
    };
    // The order of the rows matters. The refused ones must leave no shelf behind, or the exact-day
    // row could not succeed, and the last row needs the shelf which that one sets. A day is 24 *
    // 60 * 60 * 1000 = 86'400'000 ms, so 86'400'001 is the first duration refused.
    const std::vector<Case> cases = {
        {"zero duration", id, "maintenance", 0, ShelveResult::InvalidDuration},
        {"over a day", id, "maintenance", 86'400'001, ShelveResult::InvalidDuration},
        {"blank reason", id, "   \t", 60'000, ShelveResult::InvalidReason},
        {"reason of 501 bytes", id, reason500 + "x", 60'000, ShelveResult::InvalidReason},
        {"unknown id", "nope", "maintenance", 60'000, ShelveResult::NotFound},
        {"exactly a day, 500 bytes padded", id, "  " + reason500 + "\n", 86'400'000, ShelveResult::Shelved},
        {"twice", id, "maintenance", 60'000, ShelveResult::AlreadyShelved},
    };
    for (const auto& c : cases) EXPECT_EQ(rig.alarms->shelve(c.id, "op", c.reason, c.ms), c.expected) << c.name;
    // The reason was sent as 503 bytes, two spaces and a newline around the 500, so the limit
    // applies after trimming and the trimmed text is what is kept.
    EXPECT_EQ(rig.alarms->listShelves().front().reason, reason500);

    // A fresh rig is used because the first one's limit is already shelved. The cleared alarm
    // still awaits acknowledgement and so stays known, which is why the answer is NotActive and
    // not NotFound.
    ShelfRig cleared;
    const std::string clearedId = cleared.raise();
    cleared.write("Tank/Level", 0.0);
    EXPECT_EQ(cleared.alarms->shelve(clearedId, "op", "why", 60'000), ShelveResult::NotActive);
}

TEST(AlarmShelving, AShelfHidesEveryOccurrenceOfItsLimitUntilLifted) {
    ShelfRig rig;
    const std::string first = rig.raise();
    ASSERT_EQ(rig.alarms->shelve(first, "op", "sensor swap", 600'000), ShelveResult::Shelved);
    // The manual clock has not moved since the call, so this is exactly the time of shelving.
    const AlarmTime shelvedAt = rig.clock.systemNow();

    const auto shelvedEvent = rig.events.events().back();
    EXPECT_TRUE(shelvedEvent.shelved);
    // Durations go in as milliseconds while alarm times are nanoseconds: 600'000 ms is
    // 600'000'000'000 ns.
    EXPECT_EQ(shelvedEvent.shelvedUntil, shelvedAt + 600'000'000'000);
    EXPECT_EQ(shelvedEvent.shelvedBy, "op");
    EXPECT_EQ(shelvedEvent.shelveReason, "sensor swap");
    // With false the list leaves shelved alarms out; with true it includes them, marked as
    // shelved.
    EXPECT_TRUE(rig.alarms->getActiveAlarms(false).empty());
    ASSERT_EQ(rig.alarms->getActiveAlarms(true).size(), 1u);
    EXPECT_TRUE(rig.alarms->getActiveAlarms(true).front().shelved);

    // Cleared, acknowledged and raised again: a new occurrence, still shelved.
    rig.write("Tank/Level", 0.0);
    // Both the clearing and the acknowledgement are needed. An alarm that is only cleared keeps
    // its id when it trips again, and no second occurrence would arise.
    ASSERT_TRUE(rig.alarms->acknowledge(first, "op"));
    const std::string second = rig.raise();
    EXPECT_NE(second, first);
    EXPECT_TRUE(rig.alarms->getActiveAlarms(false).empty());
    // The shelf was set through the first id but is now listed under the occurrence that is
    // current.
    EXPECT_EQ(rig.alarms->listShelves().front().alarmId, second);

    // 90 s is well short of the 600 s asked for, so the shelf is lifted by hand and not by expiry.
    rig.clock.advance(milliseconds(90'000));
    EXPECT_TRUE(rig.alarms->unshelve(second, "lead"));
    EXPECT_FALSE(rig.alarms->unshelve(second, "lead"));
    EXPECT_EQ(rig.alarms->getActiveAlarms(false).size(), 1u);
    EXPECT_FALSE(rig.events.events().back().shelved);
    // Both log rows carry the id the shelf was set on, even though it was lifted through the
    // second. The shelve row holds the duration asked for, the unshelve row the time really spent
    // shelved, 90000 ms.
    EXPECT_EQ(rig.journalRows("SELECT event,alarm_id,username,reason,duration_ms,automatic FROM alarm_shelve_log ORDER BY id"),
              (std::vector<std::string>{"shelve|" + first + "|op|sensor swap|600000|0",
                                        "unshelve|" + first + "|lead|sensor swap|90000|0"}));
    // This table holds only shelves in force; the history stays in the log.
    EXPECT_TRUE(rig.journalRows("SELECT shelf_key FROM alarm_shelves").empty());
}

TEST(AlarmShelving, ExpiryUnshelvesAutomaticallyAndAnnouncesOnlyLiveAlarms) {
    ShelfRig rig;
    const std::string id = rig.raise();
    ASSERT_EQ(rig.alarms->shelve(id, "op", "night shift", 60'000), ShelveResult::Shelved);
    // The key joins the full tag path and the limit with a colon. It has no alarm id, so the shelf
    // can survive the occurrence.
    EXPECT_EQ(rig.journalRows("SELECT shelf_key,shelved_by,expires_at - shelved_at FROM alarm_shelves"),
              (std::vector<std::string>{"[DEFAULT]Tank/Level:hi|op|60000"}));
    rig.write("Tank/Level", 0.0);
    ASSERT_TRUE(rig.alarms->acknowledge(id, "op"));  // the alarm is gone; the shelf stays
    // Counted after the clear and the acknowledgement, so only an event sent by the expiry itself
    // could change it.
    const auto eventsBefore = rig.events.size();
    // 59'999 + 1 = 60'000 ms: the shelf holds one millisecond before its end and is lifted on the
    // end itself.
    rig.advance(milliseconds(59'999));
    EXPECT_EQ(rig.alarms->listShelves().size(), 1u);
    rig.advance(milliseconds(1));
    EXPECT_TRUE(rig.alarms->listShelves().empty());
    EXPECT_EQ(rig.events.size(), eventsBefore);
    EXPECT_EQ(rig.journalRows("SELECT username,automatic,duration_ms FROM alarm_shelve_log WHERE event='unshelve'"),
              (std::vector<std::string>{"system|1|60000"}));
}

TEST(AlarmRestart, OpenRowsAreReattachedOrClosedAndExpiredShelvesLifted) {
    AlarmRig rig;
    rig.addTag("Tank/Level");
    rig.addTag("Gone");
    rig.addTag("Twice");
    // Each tag takes another way through the restart: Tank/Level is still configured, Gone loses
    // its configuration, and Twice comes back with two open rows.
    const json config = projectWithAlarms({
        {"Tank/Level", {{"hi", {{"enabled", true}, {"setpoint", 80}}}}},
        {"Gone", {{"hi", {{"enabled", true}, {"setpoint", 80}}}}},
        {"Twice", {{"hi", {{"enabled", true}, {"setpoint", 80}}}}},
    });
    rig.alarms->loadConfig(config);
    rig.write("Tank/Level", 90.0);
    const std::string levelId = rig.current("Tank/Level", "hi")->id;
    rig.write("Gone", 90.0);
    rig.write("Twice", 90.0);
    const std::string olderTwice = rig.current("Twice", "hi")->id;
    rig.write("Twice", 0.0);  // cleared, unacknowledged
    // This alarm comes from a check and not from a configured limit, so after the restart no limit
    // takes it up and its row is closed with a note in the message.
    rig.alarms->evaluatePlausibility("[DEFAULT]Tank/Level", AlarmPriority::High, "stuck");
    // One second is far less than the ten the clock moves before the restart, so the shelf is
    // overdue when the new manager starts.
    ASSERT_EQ(rig.alarms->shelve(levelId, "op", "short", 1000), ShelveResult::Shelved);
    rig.alarms->flushJournal();
    // A newer open row of the same limit, as if written just before a crash.
    rig.clock.advance(milliseconds(5000));
    // Written straight into the file, past the manager. The 5 s advance makes it newer than the
    // manager's own row, and the lower-case provider must still match the tag and come back as
    // [DEFAULT].
    sqliteRows(rig.journal(),
               "INSERT INTO alarm_journal VALUES ('newer-twice','[default]Twice','hi','m','low','unacknowledged',1," +
                   std::to_string(alarmTimeToMillis(rig.clock.systemNow())) + ",0,'')");

    rig.clock.advance(milliseconds(5000));
    rig.start();  // the restart: open rows wait for the configuration
    EXPECT_TRUE(rig.alarms->getActiveAlarms(true).empty());
    const json withoutGone = projectWithAlarms({
        {"Tank/Level", {{"hi", {{"enabled", true}, {"setpoint", 80}}}}},
        {"Twice", {{"hi", {{"enabled", true}, {"setpoint", 80}}}}},
    });
    rig.alarms->loadConfig(withoutGone);

    const auto level = rig.current("Tank/Level", "hi");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->id, levelId);
    EXPECT_TRUE(level->active);
    const auto gone = rig.current("Gone", "hi");
    ASSERT_TRUE(gone);  // closed but still awaiting acknowledgement
    EXPECT_FALSE(gone->active);
    // Of two open rows for one limit the later activation is kept; the older is closed as
    // acknowledged by the system.
    EXPECT_EQ(rig.current("Twice", "hi")->id, "newer-twice");
    EXPECT_EQ(rig.current("Twice", "hi")->tagPath, "[DEFAULT]Twice");
    EXPECT_EQ(rig.journalRows("SELECT state,acked_by FROM alarm_journal WHERE id='" + olderTwice + "'"),
              (std::vector<std::string>{"acknowledged|system (superseded after restart)"}));
    EXPECT_EQ(rig.journalRows("SELECT message,active FROM alarm_journal WHERE limit_key='plausibility'"),
              (std::vector<std::string>{"stuck (cleared: gateway restarted)|0"}));

    // The shelf expired while the gateway was down: the first pass lifts it.
    EXPECT_EQ(rig.alarms->listShelves().size(), 1u);
    rig.alarms->runDelayTimerPass();
    EXPECT_TRUE(rig.alarms->listShelves().empty());
    EXPECT_EQ(rig.journalRows("SELECT username,automatic FROM alarm_shelve_log WHERE event='unshelve'"),
              (std::vector<std::string>{"system|1"}));

    // The re-attached row clears like any alarm and is updated under its old id.
    rig.write("Tank/Level", 0.0);
    EXPECT_EQ(rig.journalRows("SELECT active FROM alarm_journal WHERE id='" + levelId + "'"),
              (std::vector<std::string>{"0"}));
}

TEST(AlarmJournalFile, RetentionRemovesOnlyClosedRowsAndAnUnwritableJournalLeavesAlarmsInMemory) {
    AlarmRig rig;
    rig.addTag("R");
    rig.alarms->loadConfig(projectWithAlarms({{"R", {{"hi", {{"enabled", true}, {"setpoint", 1}}}}}}));
    rig.write("R", 5.0);
    const std::string closedId = rig.current("R", "hi")->id;
    // Acknowledged while active and then cleared, this occurrence is closed, so the next 5.0 opens
    // a second row.
    ASSERT_TRUE(rig.alarms->acknowledge(closedId, "op"));
    rig.write("R", 0.0);
    rig.write("R", 5.0);
    rig.write("R", 0.0);  // cleared, unacknowledged: never pruned
    rig.alarms->flushJournal();
    // Puts the cutoff later than both rows, so age alone would let either go and only the open
    // state saves the second.
    rig.clock.advance(milliseconds(1000));
    EXPECT_EQ(rig.alarms->pruneJournalBatch(rig.clock.systemNow(), 500), 1);
    EXPECT_EQ(rig.journalRows("SELECT state FROM alarm_journal"), (std::vector<std::string>{"unacknowledged"}));

    // Jobs still queued when the manager goes are written before it is gone.
    {
        AlarmManager burst(rig.dir.file("burst.db"), AlarmManager::Options{&rig.clock, false});
        burst.loadConfig(projectWithAlarms({{"R", {{"hi", {{"enabled", true}, {"setpoint", 1}}}}}}));
        // Even steps write 5.0 and odd ones 0.0, so step 499 leaves the alarm cleared. Nothing
        // acknowledges it, hence all 500 changes belong to one occurrence and one row.
        for (int i = 0; i < 500; ++i) burst.onTagValue("[DEFAULT]R", i % 2 ? 0.0 : 5.0);
    }
    EXPECT_EQ(sqliteRows(rig.dir.file("burst.db"), "SELECT count(*), sum(active) FROM alarm_journal"),
              (std::vector<std::string>{"1|0"}));

    // A journal under a plain file cannot be created, whoever runs the test.
    std::ofstream(rig.dir.file("plain")) << "x";
    AlarmManager memoryOnly(rig.dir.file("plain") + "/arvane_alarms.db", AlarmManager::Options{&rig.clock, false});
    EXPECT_FALSE(memoryOnly.journalOpen());
    memoryOnly.loadConfig(projectWithAlarms({{"R", {{"hi", {{"enabled", true}, {"setpoint", 1}}}}}}));
    memoryOnly.onTagValue("[DEFAULT]R", 5.0);
    // Flushing must return even with no journal open.
    memoryOnly.flushJournal();
    EXPECT_EQ(memoryOnly.getActiveAlarms(true).size(), 1u);
    EXPECT_TRUE(memoryOnly.queryJournal(10, 0, 0).empty());
}

}  // namespace
}  // namespace kordo::alarmtest

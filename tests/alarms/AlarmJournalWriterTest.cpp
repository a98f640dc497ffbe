// The journal writer under a stream of changes: jobs gathered into batches
// of many rows still reach the file in the order they were made, a
// chattering alarm's many changes in one commit leave its last state, a
// statement the database refuses costs only its own row, and what the WAL
// holds reaches the file while the writer goes on.
#include <gtest/gtest.h>

#include "AlarmTestSupport.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>

#include <SQLiteCpp/SQLiteCpp.h>

namespace kordo::alarmtest {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr int kTags = 1200;  // each round of changes spans more than one batch (1024 jobs)

std::string tagName(int i) { return "S/T" + std::to_string(i); }

json hiAlarmsOnEveryTag() {
    std::vector<std::pair<std::string, json>> tags;
    for (int i = 0; i < kTags; ++i) tags.push_back({tagName(i), {{"hi", {{"enabled", true}, {"setpoint", 80}}}}});
    return projectWithAlarms(tags);
}

// id -> "state|active" of the alarms the manager holds.
std::map<std::string, std::string> memoryRows(const AlarmManager& alarms) {
    std::map<std::string, std::string> out;
    for (const auto& r : alarms.getActiveAlarms(true))
        out[r.id] = std::string(alarmStateName(r.state)) + "|" + (r.active ? "1" : "0");
    return out;
}

TEST(AlarmJournalWriter, AStreamOfChangesOverManyBatchesEndsWhereMemoryIs) {
    AlarmRig rig;
    for (int i = 0; i < kTags; ++i) rig.addTag(tagName(i));
    rig.alarms->loadConfig(hiAlarmsOnEveryTag());

    // Another connection holds the file's write lock meanwhile, so the jobs
    // pile up behind the writer and reach it as one backlog of many batches.
    auto blocker = std::make_unique<SQLite::Database>(rig.journal(), SQLite::OPEN_READWRITE);
    blocker->exec("BEGIN IMMEDIATE");

    // Trip all, clear all, trip all again, then clear the even ones and
    // acknowledge every third: inserts followed by updates of the same rows,
    // far more jobs than one batch holds.
    for (int i = 0; i < kTags; ++i) rig.write(tagName(i), 85.0);
    std::map<std::string, std::int64_t> firstActivation;
    for (const auto& r : rig.alarms->getActiveAlarms(true)) firstActivation[r.id] = alarmTimeToMillis(r.activeTime);
    ASSERT_EQ(firstActivation.size(), static_cast<std::size_t>(kTags));
    rig.clock.advance(milliseconds(1000));
    for (int i = 0; i < kTags; ++i) rig.write(tagName(i), 10.0);
    for (int i = 0; i < kTags; ++i) rig.write(tagName(i), 90.0);
    for (int i = 0; i < kTags; i += 2) rig.write(tagName(i), 10.0);
    for (int i = 0; i < kTags; i += 3) ASSERT_TRUE(rig.alarms->acknowledge(rig.current(tagName(i), "hi")->id, "op"));
    blocker->exec("ROLLBACK");
    blocker.reset();

    // Acknowledged and cleared alarms leave memory; the rest must match
    // their rows exactly, and every row keeps its first activation time.
    const auto memory = memoryRows(*rig.alarms);
    std::map<std::string, std::string> journalOfMemory;
    std::size_t closed = 0;
    for (const std::string& row :
         rig.journalRows("SELECT id || '|' || state || '|' || active || '|' || active_time FROM alarm_journal")) {
        const auto bar = row.find('|');
        const std::string id = row.substr(0, bar);
        const auto timeBar = row.rfind('|');
        ASSERT_TRUE(firstActivation.count(id)) << row;
        EXPECT_EQ(row.substr(timeBar + 1), std::to_string(firstActivation[id])) << row;
        const std::string stateActive = row.substr(bar + 1, timeBar - bar - 1);
        if (memory.count(id)) {
            journalOfMemory[id] = stateActive;
        } else {
            EXPECT_EQ(stateActive, "acknowledged|0") << row;
            ++closed;
        }
    }
    EXPECT_EQ(journalOfMemory, memory);
    EXPECT_EQ(journalOfMemory.size() + closed, static_cast<std::size_t>(kTags));
    EXPECT_EQ(closed, static_cast<std::size_t>(kTags / 6));  // even and a multiple of three

    // A later single change right after the stream is there once flushed.
    const std::string id = rig.current(tagName(1), "hi")->id;
    rig.write(tagName(1), 10.0);
    EXPECT_EQ(rig.journalRows("SELECT active FROM alarm_journal WHERE id='" + id + "'"),
              (std::vector<std::string>{"0"}));

    // A new manager on the file finds exactly the open rows memory held.
    rig.start();
    EXPECT_EQ(rig.alarms->queryJournal(-1, 0, 0).size(), static_cast<std::size_t>(kTags));
}

TEST(AlarmJournalWriter, AChatteringAlarmInOneCommitLeavesItsLastStateForOneUpdate) {
    AlarmRig rig;
    rig.addTag("C");
    rig.alarms->loadConfig(projectWithAlarms({{"C", {{"hi", {{"enabled", true}, {"setpoint", 80}}}}}}));
    rig.alarms->flushJournal();
    ASSERT_EQ(sqliteRows(rig.journal(), "CREATE TABLE updates (n INTEGER); INSERT INTO updates VALUES (0); "
                                        "CREATE TRIGGER counted AFTER UPDATE ON alarm_journal BEGIN "
                                        "UPDATE updates SET n = n + 1; END;"),
              std::vector<std::string>{});

    // The changes pile up behind another connection's write lock, so they
    // reach the writer as one backlog: the first occurrence chatters, is
    // acknowledged and cleared (it leaves memory), then a second occurrence
    // chatters and stays active and acknowledged.
    auto blocker = std::make_unique<SQLite::Database>(rig.journal(), SQLite::OPEN_READWRITE);
    blocker->exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 40; ++i) rig.write("C", i % 2 == 0 ? 85.0 : 10.0);
    const std::string first = rig.current("C", "hi")->id;
    ASSERT_TRUE(rig.alarms->acknowledge(first, "op1"));
    ASSERT_FALSE(rig.current("C", "hi"));
    rig.clock.advance(milliseconds(1000));
    for (int i = 0; i < 41; ++i) rig.write("C", i % 2 == 0 ? 90.0 : 10.0);
    const auto second = rig.current("C", "hi");
    ASSERT_TRUE(second);
    ASSERT_NE(second->id, first);
    ASSERT_TRUE(rig.alarms->acknowledge(second->id, "op2"));
    const auto last = rig.current("C", "hi");
    ASSERT_TRUE(last);
    blocker->exec("ROLLBACK");
    blocker.reset();

    EXPECT_EQ(rig.journalRows("SELECT id, state, active, acked_by, ack_time > 0 FROM alarm_journal ORDER BY "
                              "active_time"),
              (std::vector<std::string>{first + "|acknowledged|0|op1|1",
                                        second->id + "|" + alarmStateName(last->state) + "|1|op2|1"}));
    // About 80 changes of two rows; at most the first pass (which may take
    // one early change alone) and the backlog each update a row once.
    const auto updates = sqliteRows(rig.journal(), "SELECT n FROM updates");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_LE(std::stoi(updates[0]), 3) << "updates run";

    // A new manager on the file takes the open occurrence up as it was.
    rig.start();
    const auto rows = rig.alarms->queryJournal(-1, 0, 0);
    ASSERT_EQ(rows.size(), 2u);
}

TEST(AlarmJournalWriter, ARefusedRowCostsOnlyItselfInsideABatch) {
    AlarmRig rig;
    for (int i = 0; i < kTags; ++i) rig.addTag(tagName(i));
    rig.alarms->loadConfig(hiAlarmsOnEveryTag());
    rig.alarms->flushJournal();
    ASSERT_EQ(sqliteRows(rig.journal(), "CREATE TRIGGER refuse BEFORE INSERT ON alarm_journal WHEN NEW.tag_path = "
                                        "'[DEFAULT]S/T7' BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              std::vector<std::string>{});

    for (int i = 0; i < kTags; ++i) rig.write(tagName(i), 85.0);
    // The refused insert leaves no row, and the update that follows it in a
    // later batch finds none to change; every other row is written.
    for (int i = 0; i < kTags; ++i) rig.write(tagName(i), 10.0);
    EXPECT_EQ(rig.journalRows("SELECT count(*), sum(active) FROM alarm_journal"),
              (std::vector<std::string>{std::to_string(kTags - 1) + "|0"}));
    EXPECT_EQ(rig.journalRows("SELECT count(*) FROM alarm_journal WHERE tag_path = '[DEFAULT]S/T7'"),
              (std::vector<std::string>{"0"}));
    EXPECT_EQ(rig.alarms->getActiveAlarms(true).size(), static_cast<std::size_t>(kTags));
}

// The writer leaves the copy of its WAL into the file to a thread of its
// own: a long stream must still reach the file itself (read here from a
// copy of the file alone) while the journal stays open, or the WAL grows
// for as long as the gateway runs. What the last thousand pages of WAL hold
// may wait there for the next copy, as with SQLite's own checkpoints.
TEST(AlarmJournalWriter, ALongStreamReachesTheFileWhileTheJournalIsOpen) {
    testsupport::TempDir dir{"alarm-journal-wal"};
    AlarmJournal journal(dir.file("journal.db"));
    ASSERT_TRUE(journal.isOpen());
    constexpr int kRows = 30000;  // well over a thousand pages of WAL
    std::vector<JournalJob> batch;
    for (int i = 0; i < kRows; ++i) {
        AlarmRecord record;
        record.id = "id-" + std::to_string(i * 7919 % kRows);  // all over the key's index, as real ids land
        record.tagPath = "[DEFAULT]S/T" + std::to_string(i);
        record.limitKey = "hi";
        record.message = record.tagPath + " hi alarm";
        record.activeTime = 1700000000000 + i;
        batch.emplace_back(JournalInsert(record));
        if (batch.size() == 1024 || i == kRows - 1) {
            journal.run(batch);
            batch.clear();
        }
    }
    const std::string copy = dir.file("copy.db");
    std::string seen;
    const bool reached = testsupport::waitFor(
        [&] {
            std::error_code ignored;
            std::filesystem::copy_file(dir.file("journal.db"), copy, std::filesystem::copy_options::overwrite_existing,
                                       ignored);
            std::filesystem::remove(copy + "-wal", ignored);
            std::filesystem::remove(copy + "-shm", ignored);
            const auto rows = sqliteRows(copy, "SELECT count(*) FROM alarm_journal");
            seen = rows.empty() ? "" : rows.front();
            return !seen.empty() && std::isdigit(static_cast<unsigned char>(seen[0])) && std::stoi(seen) >= kRows / 2;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(reached) << "the file alone holds " << seen << " of " << kRows << " rows";
    EXPECT_EQ(journal.load(-1, 0, 0, false).size(), static_cast<std::size_t>(kRows));
}

}  // namespace
}  // namespace kordo::alarmtest

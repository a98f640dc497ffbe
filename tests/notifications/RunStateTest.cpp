/*
 * Pins the registry of active notification runs and the file that carries them over a restart. The
 * registry tests cover the cap on runs, the order in which runs fall due, cleanup and restoring
 * from a list. The file tests save sample runs, look at the JSON written, load it back and damage
 * it piece by piece, to show which faults cost the whole file, one run or just one value. They
 * share a sample run with nearly all fields filled and a fixture that gives each test an empty
 * directory.
 */
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notifications/NotificationStateStore.h"

namespace arvane::notifications {
namespace {

using json = nlohmann::json;

// Values are chosen to show loss: the message holds a multi-byte UTF-8 dash, the two escalation
// deadlines have digits below the millisecond, and pipelineId holds a text that must not come back
// from the file.
NotificationRun sampleRun(const std::string& id) {
    NotificationRun run;
    run.alarmId = id;
    run.alarm.alarmId = id;
    run.alarm.tagPath = "[default]Tank/Level";
    run.alarm.limitKey = "hi";
    run.alarm.message = "Level \xE2\x80\x94 high";
    run.alarm.priority = 4;
    run.alarm.timestamp = "2026-01-02 03:04:05";
    run.alarm.pipelineId = "not stored";
    run.pipeline = {id, {{"P", "D", true, 1'700'000'000'123'000'000}}, 3, 1, false};
    run.escalation = EscalationState{EscalationPhase::AwaitingAck, 1, 2, 1'700'000'000'456'789'000};
    run.policyId = "pol";
    run.escalationMessage = "fixed text";
    run.pipelineDeadline = 1'700'000'000'123'000'000;
    run.escalationDeadline = 1'700'000'000'456'789'999;
    run.messagesSent = 7;
    return run;
}

TEST(RunRegistry, StartCapDueOrderAndFinish) {
    NotificationRunRegistry registry;
    for (std::size_t i = 0; i < NotificationRunRegistry::kMaxConcurrentRuns; ++i)
        ASSERT_EQ(registry.start("r" + std::to_string(i), {}, {}), StartResult::Started);
    // The registry is full here, so this also shows that a known id is recognised before the cap
    // is tested.
    EXPECT_EQ(registry.start("r1", {}, {}), StartResult::AlreadyRunning);
    EXPECT_EQ(registry.start("new", {}, {}), StartResult::TooManyRuns);
    EXPECT_TRUE(registry.remove("r0"));
    EXPECT_FALSE(registry.remove("r0"));
    EXPECT_EQ(registry.start("new", {}, {}), StartResult::Started);
    // Runs without a deadline are not due even at the largest possible time.
    EXPECT_TRUE(registry.dueRuns(INT64_MAX).empty());
    EXPECT_FALSE(registry.nextWakeUp());

    registry.updatePipeline("r2", {}, 50);
    registry.updatePipeline("r1", {}, 50);
    registry.updatePipeline("r3", {}, 10);
    // Had this taken effect, the next wake-up below would be 5 instead of 10.
    registry.updateEscalation("r3", 5, {});  // no escalation yet: nothing changes
    registry.setEscalation("r4", "p", 70, {});
    // A deadline equal to now is already due. The earliest comes first, and r1 precedes r2 on the
    // tie at 50 although r2 was updated first; r4 waits for 70.
    EXPECT_EQ(registry.dueRuns(50), (std::vector<std::string>{"r3", "r1", "r2"}));
    EXPECT_EQ(*registry.nextWakeUp(), 10);
    // An empty deadline clears the old one, so r3 is no longer due at all.
    registry.updatePipeline("r3", {}, std::nullopt);
    EXPECT_EQ(registry.dueRuns(70), (std::vector<std::string>{"r1", "r2", "r4"}));

    NotificationRunRegistry small;
    PipelineRunState finished;
    finished.finished = true;
    small.start("done", {}, finished);
    small.start("exhausted", {}, finished);
    small.setEscalation("exhausted", "p", std::nullopt, {EscalationPhase::Exhausted, 0, 0, 0});
    small.start("waiting", {}, finished);
    small.setEscalation("waiting", "p", 5, {EscalationPhase::AwaitingAck, 0, 0, 5});
    small.start("walking", {}, {});
    // A run goes when its pipeline is finished and its escalation is absent or exhausted: "done"
    // and "exhausted". "waiting" still awaits an acknowledgement, and "walking" has an unfinished
    // pipeline.
    EXPECT_EQ(small.removeFinished(), 2u);
    EXPECT_EQ(small.runIds(), (std::vector<std::string>{"waiting", "walking"}));
    // The cast fixes the numeric value as well as the name, so reordering the enumerators fails
    // here.
    EXPECT_EQ(startResultName(static_cast<StartResult>(2)), "too-many-runs");
}

TEST(RunRegistry, RestoreKeepsTheFirstDistinctRunsUnderTheCap) {
    std::vector<NotificationRun> runs;
    for (int i = 0; i < 300; ++i) runs.push_back(sampleRun("a" + std::to_string(i)));
    runs[1].policyId = "first";
    // The list now reads a0, a1, a1, a2 and so on to a299: 301 entries, 300 distinct ids.
    runs.insert(runs.begin() + 2, sampleRun("a1"));
    runs[2].policyId = "second";
    NotificationRunRegistry registry;
    registry.start("old", {}, {});
    registry.restore(runs);
    // The repeated a1 takes no second slot, so a0 to a255 fill the 256 places. Its later entry
    // replaces the earlier, and "old" is gone because restoring discards what was there.
    EXPECT_EQ(registry.size(), 256u);
    EXPECT_FALSE(registry.find("old"));
    EXPECT_EQ(registry.find("a1")->policyId, "second");
    EXPECT_TRUE(registry.find("a254"));
    EXPECT_FALSE(registry.find("a256"));
}

// The process id in the directory name keeps parallel test processes apart, and removing the
// directory after each test means the next one starts without a state file.
class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("notify-state-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = dir_ / "arvane_notification_state.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // following load.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

TEST_F(StateFile, RoundTripsRunsToTheMillisecond) {
    // The counterpart with the optional parts left out. An absent escalation is written as null,
    // while an empty escalation message is not written at all.
    NotificationRun bare = sampleRun("b");
    bare.escalation.reset();
    bare.escalationMessage.clear();
    bare.pipelineDeadline.reset();
    bare.escalationDeadline.reset();
    bare.messagesSent = 0;
    ASSERT_TRUE(NotificationStateStore::save(path_, {sampleRun("a"), bare}));
    const json written = json::parse(read());
    EXPECT_EQ(written["version"], 1);
    EXPECT_TRUE(written["runs"][1]["escalation"].is_null());
    EXPECT_FALSE(written["runs"][1].contains("escalationMessage"));
    EXPECT_EQ(written["runs"][0]["escalation"]["phase"], "awaiting-ack");
    EXPECT_EQ(written["runs"][0]["alarm"]["priority"], "critical");
    EXPECT_EQ(read().find('\n'), std::string::npos);

    const auto loaded = NotificationStateStore::load(path_);
    ASSERT_EQ(loaded.size(), 2u);
    NotificationRun expected = sampleRun("a");
    expected.alarm.pipelineId.clear();
    // The file holds whole milliseconds and cuts off the rest: 456'789'000 ns becomes 456'000'000,
    // where rounding would give 457'000'000. The pipeline deadline is already whole and returns
    // unchanged.
    expected.escalation->deadline = 1'700'000'000'456'000'000;
    expected.escalationDeadline = 1'700'000'000'456'000'000;
    const NotificationRun& got = loaded[0];
    EXPECT_EQ(got.alarm.message, expected.alarm.message);
    EXPECT_EQ(got.alarm.priority, 4);
    EXPECT_EQ(got.alarm.pipelineId, "");
    EXPECT_EQ(got.pipeline, expected.pipeline);
    EXPECT_EQ(got.escalation, expected.escalation);
    EXPECT_EQ(got.escalationDeadline, expected.escalationDeadline);
    EXPECT_EQ(got.pipelineDeadline, expected.pipelineDeadline);
    EXPECT_EQ(got.messagesSent, 7);
    EXPECT_FALSE(loaded[1].escalation);
}

TEST_F(StateFile, RejectsBadFilesAndDropsBadRuns) {
    EXPECT_TRUE(NotificationStateStore::load(path_).empty());
    // Each of these costs the whole file. The version must be the integer 1: 1.0 compares equal to
    // it in JSON but has the wrong type.
    for (const std::string bad : {"", "[]", R"({"version": 1.0, "runs": []})", R"({"version": "1", "runs": []})",
                                  R"({"version": 2, "runs": []})", R"({"version": 1, "runs": {}})"}) {
        write(bad);
        EXPECT_TRUE(NotificationStateStore::load(path_).empty()) << bad;
    }
    ASSERT_TRUE(NotificationStateStore::save(path_, {sampleRun("keep")}));
    json good = json::parse(read())["runs"][0];
    json runs = json::array({good, "text"});
    // Works on a fresh copy of the good run, so each broken run has exactly one fault and its loss
    // can be put down to that.
    const auto broken = [&](auto change) {
        json run = good;
        change(run);
        runs.push_back(run);
    };
    broken([](json& r) { r.erase("pipeline"); });
    broken([](json& r) { r["alarm"].erase("limitKey"); });
    broken([](json& r) { r["alarm"]["priority"] = "urgent"; });
    broken([](json& r) { r["escalation"]["phase"] = "Idle"; });
    broken([](json& r) { r["escalation"].erase("deadlineMs"); });
    broken([](json& r) { r["pipeline"]["frontier"][0]["wakeAtMs"] = 1.5; });
    broken([](json& r) { r["policyId"] = 5; });
    // Two deviations that do not cost the run: priority names ignore case, so "HIGH" loads as 3,
    // and an unreadable pipeline deadline loads as none.
    json lenient = good;
    lenient["alarm"]["priority"] = "HIGH";
    lenient["pipelineDeadlineMs"] = "soon";
    runs.push_back(lenient);
    // Text after the JSON document does not stop the load. Of the ten entries, the good run and
    // the lenient one survive, in file order.
    write(json{{"version", 1}, {"runs", runs}}.dump() + " trailing text");
    const auto loaded = NotificationStateStore::load(path_);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].alarm.priority, 3);
    EXPECT_FALSE(loaded[1].pipelineDeadline);
}

TEST_F(StateFile, AFailedSaveLeavesThePreviousFile) {
    ASSERT_TRUE(NotificationStateStore::save(path_, {}));
    const std::string before = read();
    EXPECT_EQ(before, R"({"runs":[],"version":1})");
    NotificationRun bad = sampleRun("x");
    // The byte 0xFF cannot occur in UTF-8, so the run cannot be written as JSON. The save must
    // report false before the existing file is touched.
    bad.alarm.message = "bad \xFF byte";
    EXPECT_FALSE(NotificationStateStore::save(path_, {bad}));
    EXPECT_EQ(read(), before);
}

}  // namespace
}  // namespace arvane::notifications

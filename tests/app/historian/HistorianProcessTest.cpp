// The real kordo process with a historian section: rows reach the SQLite
// file at the flush interval, idle tags get heartbeats, a restart writes no
// duplicate initial sample, and a changed retention prunes. The database is
// read with the sqlite3 command-line tool, as an operator would.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;
using Clock = std::chrono::steady_clock;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// Error text comes back as if it were the result, because stderr is merged in. The SQL sits inside
// double quotes in a shell command, so it must hold no double quote, dollar sign or backtick.
// Trailing line ends are cut so that a single value can be compared directly; line ends between
// rows stay.
std::string sqlite(const fs::path& db, const std::string& sql) {
    const std::string command = "sqlite3 -batch -noheader '" + db.string() + "' \"" + sql + "\" 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Gives -1 when the answer is not a number, for instance while the file or the table does not
// exist yet. No expected count is negative, so a polling caller simply tries again.
long count(const fs::path& db, const std::string& where) {
    const std::string text = sqlite(db, "SELECT COUNT(*) FROM tag_history WHERE " + where);
    try {
        return std::stol(text);
    } catch (...) {
        return -1;
    }
}

// Returns the stamps in the order the rows were inserted. For "100\n102" the first end is 3 and
// the next start 4; the last line has no line end, so substr runs to the end of the text and the
// loop stops. An empty result gives an empty list.
std::vector<long> stampsOf(const fs::path& db, const std::string& path) {
    std::vector<long> out;
    std::string text = sqlite(db, "SELECT timestamp FROM tag_history WHERE tag_path = '" + path + "' ORDER BY id");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(std::stol(text.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

using kordo::testsupport::waitFor;

class HistorianProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs apart; the removal below clears what
        // an earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("kordo-historian-process-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(data());
        bearer_ = kordo::testsupport::adminBearer(data(), kJwtSecret);
        ASSERT_FALSE(bearer_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path data() const { return dir_ / "data"; }
    fs::path historyDb() const { return data() / "plant_history.db"; }

    // Writes the whole configuration anew, so it is called only while no gateway runs. Zero days
    // switches retention off. Each tag has its part: Speed is written to, Const never changes,
    // Idle shows the 2 s heartbeat and Untracked must leave no rows.
    void writeProject(int retentionDays) const {
        nlohmann::json project = {
            {"schemaVersion", 5},
            {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
            {"historian",
             {{"flushIntervalMs", 500},
              {"retentionDays", retentionDays},
              {"connections", nlohmann::json::array({{{"name", "plant"}, {"backend", "sqlite"}}})}}},
            {"providers",
             nlohmann::json::array(
                 {{{"name", "DEFAULT"},
                   {"tags", nlohmann::json::array({
                                {{"path", "Speed"}, {"type", "memory"}, {"dataType", "double"},
                                 {"initialValue", 1.5}, {"historyEnabled", true}, {"historyConnection", "plant"}},
                                // Its long heartbeat also makes a 10-minute window for
                                // recognising its stored reading after a restart.
                                {{"path", "Const"}, {"type", "memory"}, {"dataType", "double"},
                                 {"initialValue", 5}, {"historyEnabled", true}, {"historyConnection", "plant"},
                                 {"historyMaxIntervalSec", 600}},
                                {{"path", "Idle"}, {"type", "memory"}, {"dataType", "double"},
                                 {"initialValue", 7}, {"historyEnabled", true}, {"historyConnection", "plant"},
                                 {"historyMaxIntervalSec", 2}},
                                {{"path", "Untracked"}, {"type", "memory"}, {"dataType", "double"},
                                 {"initialValue", 1}},
                            })}}})}};
        std::ofstream(data() / "arvane_project.json") << project.dump(2);
    }

    std::unique_ptr<ChildProcess> startKordo(const std::string& tag) {
        auto kordo = std::make_unique<ChildProcess>(dir_, std::vector<std::string>{kKordo, "--data-dir", data().string()},
                                                    std::map<std::string, std::string>{{"ARVANE_JWT_SECRET", kJwtSecret}},
                                                    tag);
        EXPECT_TRUE(kordo->waitForOutput("[Kordo] Startup complete in")) << kordo->output();
        std::smatch m;
        // The match results point into the searched string, so the output needs a named copy that
        // outlives them. If no port is found port_ becomes 0, which the first start is checked
        // for.
        const std::string out = kordo->output();
        port_ = std::regex_search(out, m, std::regex("HTTP port ([0-9]+)")) ? std::stoi(m[1]) : 0;
        return kordo;
    }

    bool writeTag(const std::string& path, double value) {
        const auto reply = httpRequest(port_, "POST", "/api/tags/" + path,
                                       {{"Authorization", bearer_}, {"Content-Type", "application/json"}},
                                       nlohmann::json{{"value", value}}.dump());
        return reply && reply->status == 200;
    }

    fs::path dir_;
    std::string bearer_;
    std::uint16_t port_ = 0;
};

TEST_F(HistorianProcessTest, RowsHeartbeatsRestartAndRetentionThroughTheRealGateway) {
    writeProject(0);
    {
        auto kordo = startKordo("kordo-1");
        ASSERT_NE(port_, 0);
        EXPECT_NE(kordo->output().find("[Historian] Started. Flush interval: 500 ms."), std::string::npos);

        // Initial samples for every historized tag, none for the other. A busy
        // machine spreads the initial samples over more than one flush.
        ASSERT_TRUE(waitFor(
            [&] {
                return count(historyDb(), "tag_path = '[DEFAULT]Const'") == 1 &&
                       count(historyDb(), "tag_path = '[DEFAULT]Speed'") == 1;
            },
            std::chrono::seconds(10)))
            << sqlite(historyDb(), "SELECT * FROM tag_history") << kordo->output();
        EXPECT_EQ(sqlite(historyDb(), "SELECT value, quality, connection_name FROM tag_history WHERE tag_path = "
                                      "'[DEFAULT]Speed'"),
                  "d:1.5|0|plant");
        EXPECT_EQ(count(historyDb(), "tag_path = '[DEFAULT]Untracked'"), 0);
        // WAL mode is recorded in the database file itself, which is why another process can read
        // it here.
        EXPECT_EQ(sqlite(historyDb(), "PRAGMA journal_mode"), "wal");

        // A write reaches the file within one flush interval, not at once.
        for (const double v : {10.0, 20.0, 30.0}) {
            ASSERT_TRUE(writeTag("[DEFAULT]Speed", v)) << kordo->output();
            const auto written = Clock::now();
            // The value is stored as short text, "d:10" for 10.0. Going through int matters,
            // because std::to_string(10.0) would give "10.000000" and match nothing.
            const std::string where = "tag_path = '[DEFAULT]Speed' AND value = 'd:" + std::to_string(int(v)) + "'";
            ASSERT_TRUE(waitFor([&] { return count(historyDb(), where) == 1; }, std::chrono::seconds(5)))
                << kordo->output();
            // One flush interval of 500 ms plus 2000 ms of slack for a slow machine and the
            // polling.
            EXPECT_LT(Clock::now() - written, std::chrono::milliseconds(500 + 2000));
        }

        // The idle tag gets a row about every 2 s.
        std::this_thread::sleep_for(std::chrono::seconds(7));
        const auto idle = stampsOf(historyDb(), "[DEFAULT]Idle");
        // In 7 s a tag with a 2 s heartbeat gets its initial sample and at least three more rows.
        ASSERT_GE(idle.size(), 4u) << sqlite(historyDb(), "SELECT * FROM tag_history");
        // The gap between the first two rows is not measured. Stamps are whole seconds, so a true
        // gap of 2 s can read as 1 or 3; the upper bound leaves further room for a late flush.
        for (std::size_t i = 2; i < idle.size(); ++i) {
            EXPECT_GE(idle[i] - idle[i - 1], 1);
            EXPECT_LE(idle[i] - idle[i - 1], 5);
        }
        EXPECT_EQ(sqlite(historyDb(), "SELECT DISTINCT value FROM tag_history WHERE tag_path = '[DEFAULT]Idle'"),
                  "d:7");

        kordo->signal(SIGINT);
        EXPECT_EQ(kordo->wait(std::chrono::seconds(60)), 0) << kordo->output();
        EXPECT_NE(kordo->output().find("[Historian] Stopped."), std::string::npos);
    }
    // One initial sample and three writes, counted after the stop, so the shutdown must neither
    // lose nor repeat a row.
    EXPECT_EQ(count(historyDb(), "tag_path = '[DEFAULT]Speed'"), 4);

    // Rows older than 30 days, added while the gateway is down.
    sqlite(historyDb(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) INSERT INTO tag_history "
           "(tag_path, timestamp, value, quality, connection_name) SELECT '[DEFAULT]Old', CAST(strftime('%s','now') AS "
           "INTEGER) - 86400 * 100 - i, 'd:1', 0, 'plant' FROM n");
    // The recursive query counts from 1 to 50 and sets each row 100 days and that many seconds
    // back, so all stamps differ and all are well past 30 days.
    ASSERT_EQ(count(historyDb(), "tag_path = '[DEFAULT]Old'"), 50);

    {
        // The restart keeps retention off: the old rows stay, and the unchanged
        // tag gets no second initial sample; the changed one does.
        auto kordo = startKordo("kordo-2");
        // Speed starts again at 1.5 while its last stored value is 30, so a fifth row is due.
        // Const starts at the 5 it already has, inside its 600 s window, and gets none.
        ASSERT_TRUE(waitFor([&] { return count(historyDb(), "tag_path = '[DEFAULT]Speed'") == 5; },
                            std::chrono::seconds(10)))
            << kordo->output();
        // Four flush intervals, enough for an unwanted second Const row to show up before it is
        // counted.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(count(historyDb(), "tag_path = '[DEFAULT]Const'"), 1);
        EXPECT_EQ(count(historyDb(), "tag_path = '[DEFAULT]Old'"), 50);
        kordo->signal(SIGINT);
        EXPECT_EQ(kordo->wait(std::chrono::seconds(60)), 0) << kordo->output();
    }

    // Only the retention changes, and the gateway is down while the file is replaced.
    writeProject(30);
    {
        auto kordo = startKordo("kordo-3");
        ASSERT_TRUE(waitFor([&] { return count(historyDb(), "tag_path = '[DEFAULT]Old'") == 0; },
                            std::chrono::seconds(10)))
            << kordo->output();
        EXPECT_TRUE(kordo->waitForOutput("[Historian] Retention removed 50 record(s) older than 30 day(s).",
                                         std::chrono::seconds(10)))
            << kordo->output();
        // Pruning must go by age alone: the recent Const row survives, and the third start adds no
        // duplicate either.
        EXPECT_EQ(count(historyDb(), "tag_path = '[DEFAULT]Const'"), 1);
        kordo->signal(SIGINT);
        EXPECT_EQ(kordo->wait(std::chrono::seconds(60)), 0) << kordo->output();
    }
}

}  // namespace

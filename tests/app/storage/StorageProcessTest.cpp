// The gateway's stores through the real kordo process: an outside reader of
// any database (a backup, a monitoring tool) leaves its WAL and the gateway's
// locks alone; a full disk is answered 507 and nothing answered as done is
// missing after a restart; leftovers of killed work are gone after a start;
// an edit made by hand while the gateway runs is read and never written over.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kordo::testsupport::commandOutput;

// A project that opens every store: memory tags kept across restarts,
// history, an alarm, report runs, preferences, the AI stores and the audit.
json everyStoreProject() {
    // The setpoint of 90 lets a test raise the alarm by writing 95. The flush interval of 100 ms
    // brings history to disk well within the time that eventually() waits.
    return kordo_test::loopbackProject(
        {{"providers",
          {{{"name", "DEFAULT"},
            {"tags",
             {{{"path", "Level"},
               {"type", "memory"},
               {"dataType", "double"},
               {"value", 1.5},
               {"persistent", true},
               {"historyEnabled", true},
               {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 90}, {"priority", "high"}}}}}}}}}}},
         {"historian", {{"flushIntervalMs", 100}}}});
}

// "major:minor:inode" as /proc/locks writes a file's identity.
std::string lockIdentity(const fs::path& file) {
    struct stat st {};
    // A file that cannot be examined yields an empty string, which matches no well-formed line of
    // the lock table.
    if (::stat(file.c_str(), &st) != 0) return {};
    char text[64];
    // Device numbers are hexadecimal with at least two digits, the inode is decimal. Major 8,
    // minor 1 and inode 1234 give "08:01:1234".
    std::snprintf(text, sizeof text, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return text;
}

// Whether process `pid` holds a POSIX lock on `file`.
bool holdsPosixLock(int pid, const fs::path& file) {
    const std::string identity = lockIdentity(file);
    std::ifstream locks("/proc/locks");
    // A line looks like "1: POSIX ADVISORY WRITE 3568 08:01:1234 0 EOF". Reading by words ignores
    // the varying column widths, and the byte range at the end is not needed.
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, kind, advisory, mode, owner, id;
        words >> number >> kind;
        // An entry that waits for another lock has "->" in the second column, which shifts all
        // later words by one.
        if (kind == "->") words >> kind;
        words >> advisory >> mode >> owner >> id;
        if (kind == "POSIX" && owner == std::to_string(pid) && id == identity) return true;
    }
    return false;
}

// Looks only at the top level of the folder. Companion files do not count, since "x.db-wal" has
// the extension ".db-wal". Sorting gives a stable order, which directory iteration does not
// promise.
std::vector<fs::path> databasesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".db") out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Repeats the check every 50 ms until it holds or the limit has passed, so the check must be
// harmless to run many times. The steady clock keeps a change of system time from shortening or
// stretching the wait.
template <class Check>
bool eventually(Check check, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last try after the deadline catches a condition that came true during the final sleep.
    // It also means that the check runs at least once, even with a limit of zero.
    return check();
}

class StorageProcessTest : public kordo_test::RunningGatewayTest {
protected:
    StorageProcessTest() : RunningGatewayTest("kordo-storage") {}
};

// POSIX locks belong to a process, and closing any descriptor of a file drops all its locks on
// that file. A gateway that opened and closed its own database a second time would lose SQLite's
// locks; the next outside reader would then take itself for the last user and delete the WAL on
// closing.
TEST_F(StorageProcessTest, AnOutsideReaderOfAnyStoreLeavesItsWalAndTheGatewaysLock) {
    if (commandOutput("command -v sqlite3").empty()) GTEST_SKIP() << "the sqlite3 tool is not installed";
    // A fatal assertion inside a helper returns only from that helper. The wrapper makes the test
    // stop as well, instead of going on without a gateway.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(everyStoreProject()));
    // Something in the audit trail, the history and the preferences.
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Level", {{"value", 95.0}}).status, 200);
    requestAs(bearer_, "PUT", "/api/auth/preferences", {{"theme", "dark"}});

    // Every store the gateway opened at start, and at least these.
    const std::set<std::string> expected = {"arvane_ai.db",          "arvane_alarms.db",        "arvane_audit.db",
                                            "arvane_history.db",     "arvane_history_buffer.db", "arvane_memory.db",
                                            "arvane_report_runs.db", "arvane_user_prefs.db"};
    std::vector<fs::path> stores;
    // The list is captured by reference, so the loops below use the result of the last poll,
    // including stores beyond the expected ones. std::includes needs sorted ranges, which both
    // sets provide.
    ASSERT_TRUE(eventually([&] {
        stores = databasesIn(data());
        std::set<std::string> names;
        for (const auto& s : stores) names.insert(s.filename().string());
        return std::includes(names.begin(), names.end(), expected.begin(), expected.end());
    })) << "stores found: " << stores.size();

    const int pid = kordo_->pid();
    // The WAL and the lock must be there for every store before the first outside read; otherwise
    // their absence afterwards would prove nothing about the reader.
    for (const auto& store : stores) {
        SCOPED_TRACE(store.filename().string());
        ASSERT_TRUE(eventually([&] { return fs::exists(store.string() + "-wal") && holdsPosixLock(pid, store); }))
            << "before any outside reader";
    }
    // A backup tool, a monitoring probe: one read each, as an operator runs it.
    for (const auto& store : stores) commandOutput("sqlite3 '" + store.string() + "' 'select 1;' 2>&1");
    // Checked only after every store has been read from outside, so harm that a read of one store
    // does to another would show as well.
    for (const auto& store : stores) {
        SCOPED_TRACE(store.filename().string());
        EXPECT_TRUE(fs::exists(store.string() + "-wal")) << "the outside reader took the WAL the gateway writes to";
        EXPECT_TRUE(holdsPosixLock(pid, store)) << "the gateway holds no lock on its own database";
        struct stat st {};
        ASSERT_EQ(::stat(store.c_str(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions: read and
        // write for the owner, nothing for group and others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "a store readable by others";
    }
    // And the gateway goes on writing where a reader finds it.
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Level", {{"value", 12.5}}).status, 200);
    // Stopping first means that the count below is taken from a database no longer being written.
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    const std::string rows = commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                                           "' \"SELECT count(*) FROM audit_events WHERE action = 'TAG_WRITE';\"");
    // The two tag writes are 95.0 and 12.5. The preference request is not a TAG_WRITE, and the
    // newline comes from the sqlite3 tool.
    EXPECT_EQ(rows, "2\n");
}

// Plants all files before the gateway's first start, pairing names that must go with close
// look-alikes that must stay. A cleanup rule that is too broad fails on the second list, one that
// is too narrow on the first.
TEST_F(StorageProcessTest, LeftoversOfKilledWorkAreRemovedAtStartAndNothingElse) {
    fs::create_directories(data());
    // A pid that surely names no process: a child that has ended.
    const pid_t child = ::fork();
    // _exit ends the child without running exit handlers or flushing output buffers copied from
    // the test process, which would otherwise print text twice.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for by now. Without that it would remain as a zombie, whose pid
    // still counts as existing when a program probes it with signal 0.
    const std::string dead = std::to_string(child);

    // Temporary files with a writer's pid in their name carry the dead one, so nobody can still be
    // finishing them.
    const std::vector<fs::path> leftovers = {
        data() / "maps" / "plant.pmtiles.part",
        data() / "uploads" / "body-Ab12Cd",
        data() / "uploads" / "upload-x9Y8z7",
        data() / "runs" / ("0123456789abcdef0123456789abcdef.pdf." + dead + ".3.a1b2c3.tmp"),
        data() / "runs" / "fedcba9876543210fedcba9876543210.pdf",  // a run document with no run row
        data() / ("arvane_users.json." + dead + ".0.ffee.tmp"),
        data() / "certs" / ("kordo.key." + dead + ".1.beef.tmp"),
        data() / "arvane_alarms.db.creating-Q1w2E3",
        data() / "report-output" / ".daily.pdf.4242.part",
    };
    // Each entry misses one trait of a leftover: the download has no ".part" ending,
    // "logo.part.png" has it only in the middle, and the last name differs from a leftover just in
    // its pid, that of this test's living parent process.
    const std::vector<fs::path> kept = {
        data() / "maps" / "plant.pmtiles",
        data() / "uploads" / "notes.txt",
        data() / "runs" / "readme.txt",
        data() / "report-output" / "daily.pdf",
        data() / "assets" / "logo.part.png",
        data() / ("arvane_users.json." + std::to_string(::getppid()) + ".0.ffee.tmp"),  // its writer still runs
    };
    for (const auto& file : leftovers) {
        fs::create_directories(file.parent_path());
        // The unnamed stream is destroyed at the end of the statement, so the content is written
        // and the file closed before the gateway starts.
        std::ofstream(file) << "half";
    }
    for (const auto& file : kept) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "mine";
    }
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(everyStoreProject()));
    // There is no polling here: the cleanup must be finished by the time startGatewayWith returns.
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file << " was left";
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file << " was removed";
    EXPECT_NE(kordo_->output().find("left behind by an interrupted write"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

// Covers two kinds of outside edit, a query file replaced by rename and the main project file
// rewritten in place. The second is followed at once by a save through the API, which must not put
// older content back.
TEST_F(StorageProcessTest, AHandEditOfTheProjectIsReadAndNeverWrittenOver) {
    fs::create_directories(data());
    json project = kordo_test::loopbackProject(
        {{"projects", {{{"name", "Plant"}, {"namedQueries", {{{"name", "answer"}, {"sql", "SELECT 1 AS v"}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const std::string run = "/api/projects/Plant/named-queries/answer/execute";
    // Runs the query and returns its single value, or -1 for another status or a body that is no
    // JSON object. Polling can therefore treat a passing error as "not yet".
    const auto answer = [&] {
        const auto r = requestAs(bearer_, "POST", run, json::object());
        const json body = json::parse(r.body, nullptr, false);
        return r.status == 200 && body.is_object() ? body["rows"][0].value("v", -1) : -1;
    };
    ASSERT_EQ(answer(), 1);

    // Someone edits the query in its tree file with an editor.
    fs::path file;
    // Finds the file by its content, so the test does not depend on how the gateway lays out the
    // project tree.
    for (const auto& entry : fs::recursive_directory_iterator(data() / "projects"))
        if (entry.is_regular_file() && kordo::testsupport::readFile(entry.path()).find("SELECT 1 AS v") != std::string::npos)
            file = entry.path();
    ASSERT_FALSE(file.empty());
    std::string text = kordo::testsupport::readFile(file);
    // The old text is 13 characters long, and so is its replacement; only the digit changes.
    text.replace(text.find("SELECT 1 AS v"), 13, "SELECT 2 AS v");
    // Writing beside the file and renaming over it means that a reader sees either the old text or
    // the complete new one, not a half-written file.
    std::ofstream(file.string() + ".edit") << text;
    fs::rename(file.string() + ".edit", file);
    // No restart takes place: the running gateway has to pick up the new SQL by itself.
    EXPECT_TRUE(eventually([&] { return answer() == 2; })) << "the hand-changed query still answers the old SQL";

    // A save of something else right after another hand edit keeps it.
    json gateway = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    // The key is foreign to the rest of this project, so it survives only if the save starts from
    // the file as it now stands on disk.
    gateway["handEdit"] = "kept";
    std::ofstream(data() / "arvane_project.json", std::ios::trunc) << gateway.dump(2);
    // Sent without a pause after the edit, so the gateway cannot count on having noticed the
    // change beforehand.
    const auto saved = requestAs(bearer_, "POST", "/api/projects/Other", {{"name", "Other"}, {"screens", json::array()}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json::parse(kordo::testsupport::readFile(data() / "arvane_project.json")).value("handEdit", ""), "kept");
    // Saving the project Other must not bring back the old SQL in the tree file of Plant, neither
    // on disk nor in the answers.
    EXPECT_NE(kordo::testsupport::readFile(file).find("SELECT 2 AS v"), std::string::npos);
    EXPECT_EQ(answer(), 2);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

// Sends the same anonymous caller through two routes, reading the project and running its query,
// and expects the same status from both. A route with its own default for a missing requireAuth
// would answer differently from the other.
TEST_F(StorageProcessTest, AProjectThatSaysNothingOfSignInIsReadAlikeByEveryDoor) {
    fs::create_directories(data());
    // Open to anonymous screens, and silent on requireAuth; a second project
    // that asks for sign-in.
    json project = kordo_test::loopbackProject(
        {{"projects",
          {{{"name", "Plant"},
            {"anonymousRuntime", true},
            {"namedQueries", {{{"name", "answer"}, {"sql", "SELECT 42 AS v"}}}}},
           {{"name", "Closed"},
            {"anonymousRuntime", true},
            {"requireAuth", true},
            {"namedQueries", {{{"name", "answer"}, {"sql", "SELECT 42 AS v"}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    // Both projects allow anonymousRuntime and differ in requireAuth alone. The second row shows
    // that an explicit requireAuth wins over anonymousRuntime.
    const struct {
        const char* project;
        int expected;
    } cases[] = {{"Plant", 200}, {"Closed", 401}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project);
        const std::string base = std::string("/api/projects/") + c.project;
        EXPECT_EQ(requestAs("", "GET", base).status, c.expected);
        const auto run = requestAs("", "POST", base + "/named-queries/answer/execute", json::object());
        EXPECT_EQ(run.status, c.expected) << run.body;
    }
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

// One connection points outside the data folder, the other names its backend in an unusual
// spelling. Neither may cost a sample: the rows of the first stay in the buffer, those of the
// second reach a SQLite file.
TEST_F(StorageProcessTest, HistoryOfAConnectionRefusedAtStartWaitsInTheBuffer) {
    fs::create_directories(data());
    json project = kordo_test::loopbackProject(
        {{"historian",
          {{"flushIntervalMs", 100},
           {"connections",
            {{{"name", "outside"}, {"backend", "sqlite"}, {"dbPath", "../outside_history.db"}},
             {{"name", "odd"}, {"backend", "SQLite3"}}}}}},
         {"providers",
          {{{"name", "DEFAULT"},
            {"tags",
             {{{"path", "Far"}, {"type", "memory"}, {"dataType", "double"}, {"value", 1.0},
               {"historyEnabled", true}, {"historyConnection", "outside"}},
              {{"path", "Odd"}, {"type", "memory"}, {"dataType", "double"}, {"value", 1.0},
               {"historyEnabled", true}, {"historyConnection", "odd"}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    // Each tag starts at 1.0 and then receives 2.0 and 3.0, which makes the three rows awaited
    // below.
    for (double v : {2.0, 3.0}) {
        ASSERT_EQ(requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Far", {{"value", v}}).status, 200);
        ASSERT_EQ(requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Odd", {{"value", v}}).status, 200);
    }
    // Errors are discarded and empty output counts as zero rows, so a table that does not exist
    // yet just makes eventually() try again. The condition stands inside double quotes for the
    // shell and may itself use only single quotes.
    const auto rows = [&](const fs::path& db, const std::string& where) {
        const std::string text = commandOutput("sqlite3 '" + db.string() +
                                               "' \"SELECT count(*) FROM tag_history WHERE " + where + ";\" 2>/dev/null");
        return text.empty() ? 0 : std::stoi(text);
    };
    // A file outside the data folder is never made; its rows wait locally:
    // the first sample and both writes.
    EXPECT_TRUE(eventually([&] {
        return rows(data() / "arvane_history_buffer.db", "connection_name = 'outside' AND tag_path LIKE '%Far'") >= 3;
    })) << kordo_->output();
    // Looked at after the rows have arrived in the buffer, when the gateway has already had to
    // decide where they go. An earlier look could pass simply because nothing had happened yet.
    EXPECT_FALSE(fs::exists(dir_ / "outside_history.db"));
    // An unknown backend name is stored as SQLite in the connection's file.
    EXPECT_TRUE(eventually([&] { return rows(data() / "odd_history.db", "tag_path LIKE '%Odd'") >= 3; }))
        << kordo_->output();
    EXPECT_EQ(kordo_->output().find("Dropping"), std::string::npos) << kordo_->output();
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

// The four contents are valid JSON but not objects, so they get past a check for syntax errors
// alone. Treating them as an empty list would forget earlier logouts, so tokens from before the
// start have to be refused.
TEST_F(StorageProcessTest, ARefreshTokenStoreThatIsNoObjectRefusesTheTokensOfBeforeTheStart) {
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject()));
    // Shows that the token is good before the file is damaged, so the 401 later is due to the
    // restart with the broken store.
    ASSERT_EQ(requestAs(bearer_, "GET", "/api/config/users").status, 200);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    // Each of these lost whatever logouts the file held.
    for (const char* broken : {"null", "[]", "5", "\"tokens\""}) {
        SCOPED_TRACE(broken);
        // Written while no gateway runs, so the content is what the next start reads and a running
        // process cannot replace it.
        std::ofstream(data() / "arvane_refresh_tokens.json", std::ios::trunc) << broken;
        ASSERT_NO_FATAL_FAILURE(startGateway());
        EXPECT_EQ(requestAs(bearer_, "GET", "/api/config/users").status, 401)
            << "a token issued before the start works again";
        // Stops the process before the next round overwrites the file again.
        ASSERT_NO_FATAL_FAILURE(stopGateway());
    }
}

TEST_F(StorageProcessTest, AlarmsWaitingForANotificationSlotAreStillNotifiedAfterARestart) {
    // One alarm more than there are run slots; every run waits an hour for
    // its acknowledgement, so the last alarm waits for a slot.
    json tags = json::array();
    // The bound is inclusive: 0 to 256 makes 257 tags, which fill 256 runs and leave one alarm
    // waiting.
    for (int i = 0; i <= 256; ++i)
        tags.push_back({{"path", "T" + std::to_string(i)},
                        {"type", "memory"},
                        {"dataType", "double"},
                        {"value", 0.0},
                        {"persistent", true},
                        {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 80}, {"priority", "high"}}}}}});
    json project = kordo_test::loopbackProject({{"providers", {{{"name", "DEFAULT"}, {"tags", tags}}}}});
    // The parts refer to each other by ID: the pipeline's notification node names the policy
    // "plant", its stage the roster "day", and that the contact "ann". Renaming one of them breaks
    // the path to a notification.
    project["notification"] = json::parse(R"({"enabled": true,
        "contacts": [{"id": "ann", "email": "ann@plant.example"}],
        "rosters": [{"id": "day", "entries": [{"contact": "ann", "channels": ["email"]}]}],
        "policies": [{"id": "plant", "stages": [{"roster": "day", "ackTimeoutSec": 3600}]}]})");
    project["alarmPipelines"] = json::parse(R"({"enabled": true, "pipelines": [{"id": "main", "nodes": [
        {"id": "s", "type": "start"}, {"id": "n", "type": "notification", "props": {"policy": "plant"}},
        {"id": "e", "type": "end"}],
        "edges": [{"fromNode": "s", "toNode": "n"}, {"fromNode": "n", "toNode": "e"}]}]})");
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const fs::path stateFile = data() / "arvane_notification_state.json";
    // The file may be missing or unreadable at the moment of a poll. Parsing without exceptions
    // then gives a value that is not an object, which the checks below test for first.
    const auto state = [&] { return json::parse(kordo::testsupport::readFile(stateFile), nullptr, false); };
    for (int i = 0; i <= 256; ++i)
        ASSERT_EQ(requestAs(bearer_, "POST", "/api/tags/[DEFAULT]T" + std::to_string(i), {{"value", 95.0}}).status, 200);
    // Both numbers are required together, since 256 runs alone could also be seen before the last
    // alarm has been queued.
    ASSERT_TRUE(eventually([&] {
        const json s = state();
        return s.is_object() && s["runs"].size() == 256 && s.contains("waiting") && s["waiting"].size() == 1;
    })) << state().dump().substr(0, 400);
    // Both IDs are copied out before the kill, because the state file goes on changing after the
    // restart.
    const std::string waiting = state()["waiting"][0]["alarmId"];
    const std::string running = state()["runs"][0]["alarmId"];
    // SIGKILL leaves the process no chance to save anything on its way out, so the waiting alarm
    // can survive only through what was already on disk.
    kordo_->signal(SIGKILL);
    // The old process must be gone before a new one starts on the same data folder.
    kordo_->wait();

    ASSERT_NO_FATAL_FAILURE(startGateway());
    // A slot frees up: the alarm that waited across the restart takes it.
    const auto ack = requestAs(bearer_, "POST", "/api/alarms/" + running + "/ack");
    ASSERT_EQ(ack.status, 200) << ack.body;
    // An empty queue is not enough, as an alarm that was simply dropped would look the same. Its
    // ID must also turn up among the runs.
    EXPECT_TRUE(eventually([&] {
        const json s = state();
        if (!s.is_object() || s.contains("waiting")) return false;
        for (const auto& run : s["runs"])
            if (run.value("alarmId", "") == waiting) return true;
        return false;
    })) << "the alarm that waited for a slot was never notified\n" << kordo_->output().substr(0, 20000);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

// The data folder on a small file system of its own, filled to the last
// byte while the gateway runs.
class FullDiskProcessTest : public StorageProcessTest {
protected:
    // The mount has to come before anything is written to the data folder, since it would hide
    // files already there. The folder itself must exist first, as a mount needs a directory to sit
    // on.
    void SetUp() override {
        StorageProcessTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        fs::create_directories(data());
        if (::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=48m,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        // Set only after the mount succeeded, so that after a skip TearDown does not try to
        // unmount a plain folder.
        mounted_ = true;
    }
    void TearDown() override {
        // The gateway goes first because it keeps files open on the mounted file system.
        // MNT_DETACH removes the mount from the tree even if something still uses it.
        kordo_.reset();
        if (mounted_) ::umount2(data().c_str(), MNT_DETACH);
        StorageProcessTest::TearDown();
    }
    // Writes until the file system has no byte left.
    void fill() {
        std::FILE* out = std::fopen((data() / "filler").c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::vector<char> block(1 << 16, 'x');
        // Each round asks for 65536 bytes; a shorter count means that the space has run out.
        while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
        }
        std::fclose(out);
        // Small files go after gaps that a large block could not fill, up to 64 times 512 or 32768
        // bytes. Failed writes are ignored, because running out of space is the goal.
        for (int i = 0; i < 64; ++i) std::ofstream(data() / ("crumb" + std::to_string(i))) << std::string(512, 'x');
    }
    bool mounted_ = false;
};

// Each write is tried on the full disk and its status kept. After space is freed and the gateway
// restarted, the status must agree with what is really there: an answer of success means present,
// a refusal means absent.
TEST_F(FullDiskProcessTest, WritesOnAFullDiskAreRefusedWith507AndNoAnsweredWriteIsLost) {
    json project = everyStoreProject();
    const json tinyReport = {
        {"id", "tiny"},
        {"name", "Tiny"},
        {"pageSize", "a4"},
        {"layout",
         {{"bands",
           {{{"type", "pageHeader"},
             {"height", 40},
             {"shapes", {{{"type", "label"}, {"width", 200}, {"properties", {{"text", "Tiny"}}}}}}}}}}}};
    // The report exists so that the render request below has something valid to work on and can
    // fail only for lack of space.
    project["projects"] = {{{"name", "Plant"}, {"reporting", {{"enabled", true}, {"reports", {tinyReport}}}}}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    // Something for a commit to take: an edit made outside the gateway.
    json gateway = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    gateway["note"] = "edited by hand";
    std::ofstream(data() / "arvane_project.json", std::ios::trunc) << gateway.dump(2);
    ASSERT_EQ(requestAs(bearer_, "GET", "/api/git/status").status, 200) << "version control is on";
    ASSERT_NO_FATAL_FAILURE(fill());

    // Pairs a request with the means to find its effect. The landed functions ask through the API
    // or read the project file, so they need a running gateway or a settled file and are called
    // only after the restart.
    struct Write {
        const char* name;
        std::string method;
        std::string target;
        json body;
        std::function<bool()> landed;  // after the restart: the write is there
        // A database may still have room inside its own file: such a write
        // may be done, but then it must be there after the restart.
        bool mayFit = false;
    };
    // Each body carries a value that the setup does not contain, such as "fulldisk" or "FULLDISK",
    // so finding it later can only mean that this write took effect.
    const std::vector<Write> writes = {
        {"a new account", "POST", "/api/config/users",
         {{"username", "fulldisk"}, {"password", "a long password 1"}, {"role", "Operator"}},
         [&] { return requestAs(bearer_, "GET", "/api/config/users").body.find("fulldisk") != std::string::npos; }},
        {"a new role", "POST", "/api/config/roles", {{"name", "FullDiskRole"}, {"capabilities", {"RuntimeAccess"}}},
         [&] { return requestAs(bearer_, "GET", "/api/config/roles").body.find("FullDiskRole") != std::string::npos; }},
        {"a tag provider", "POST", "/api/config/providers", {{"name", "FULLDISK"}},
         [&] { return kordo::testsupport::readFile(data() / "arvane_project.json").find("FULLDISK") != std::string::npos; }},
        {"an MCP key", "POST", "/api/ai/mcp/keys", {{"name", "full-disk-key"}, {"role", "Operator"}},
         [&] { return requestAs(bearer_, "GET", "/api/ai/mcp/keys").body.find("full-disk-key") != std::string::npos; }},
        {"AI settings", "PUT", "/api/ai/settings", {{"proposeTagWrites", true}},
         [&] { return json::parse(requestAs(bearer_, "GET", "/api/ai/settings").body).value("proposeTagWrites", false); }},
        {"a project", "POST", "/api/projects/FullDisk", {{"name", "FullDisk"}, {"screens", json::array()}},
         [&] { return requestAs(bearer_, "GET", "/api/projects/FullDisk").status == 200; }},
        {"a report run", "POST", "/api/reports/Plant/Tiny/render", json::object(),
         [&] {
             // Accepts the list either inside an object or as a bare array. A body that does not
             // parse is neither and counts as no run. The list is a reference into runs, which
             // must therefore stay in scope.
             const json runs = json::parse(requestAs(bearer_, "GET", "/api/reports/Plant/Tiny/runs").body, nullptr, false);
             const json& list = runs.is_object() && runs.contains("runs") ? runs["runs"] : runs;
             return list.is_array() && !list.empty();
         }},
        {"a commit", "POST", "/api/git/commit", {{"message", "full disk commit"}},
         [&] { return requestAs(bearer_, "GET", "/api/git/log").body.find("full disk commit") != std::string::npos; }},
        {"a preference", "PUT", "/api/auth/preferences", {{"theme", "dark"}},
         [&] { return requestAs(bearer_, "GET", "/api/auth/preferences").body.find("dark") != std::string::npos; },
         true},
    };
    // Runs parallel to writes: answers[i] belongs to writes[i], which the loop after the restart
    // relies on.
    std::vector<int> answers;
    for (const auto& write : writes) {
        const auto r = requestAs(bearer_, write.method, write.target, write.body);
        answers.push_back(r.status);
        // Not a byte is left: none of them can be done.
        if (write.mayFit) {
            // Only the preference is marked mayFit. It may succeed or be refused, but another
            // error is wrong even on a full disk.
            EXPECT_TRUE(r.status == 507 || (r.status >= 200 && r.status < 300)) << write.name << ": " << r.body;
        } else {
            EXPECT_EQ(r.status, 507) << write.name << ": " << r.body;
        }
        if (r.status == 507) {
            EXPECT_NE(r.body.find("disk is full"), std::string::npos) << write.name << ": " << r.body;
        }
    }
    // The test means nothing unless the disk refused something.
    EXPECT_NE(std::count(answers.begin(), answers.end(), 507), 0);

    // Gives the space back before stop and start, so that both run with room to write. The crumb
    // files may stay, as they are tiny beside the filler.
    fs::remove(data() / "filler");
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    ASSERT_NO_FATAL_FAILURE(startGateway());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(writes[i].name);
        const bool answeredDone = answers[i] >= 200 && answers[i] < 300;
        // The comparison works in both directions. A write answered with success must be found,
        // and one answered with 507 must not appear after all, for instance from memory or a
        // half-finished file.
        EXPECT_EQ(writes[i].landed(), answeredDone) << "answered " << answers[i];
        // With room again the same write goes through.
        if (!answeredDone) {
            // Repeating the identical request shows that the refusal left nothing behind, such as
            // a reserved name, that would block a second try.
            const auto again = requestAs(bearer_, writes[i].method, writes[i].target, writes[i].body);
            EXPECT_TRUE(again.status >= 200 && again.status < 300) << again.status << ": " << again.body;
            EXPECT_TRUE(writes[i].landed());
        }
    }
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

}  // namespace

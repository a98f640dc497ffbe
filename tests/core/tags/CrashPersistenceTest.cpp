/*
 * Checks that persistent tags survive a process killed with SIGKILL. Each parent test starts this
 * same binary again with a filter that selects one child test, and passes the database folder in
 * the environment; that variable also tells the two roles apart, since child tests skip without it
 * and parent tests skip with it. The child writes until it is killed, and the parent then examines
 * the database. The first pair compares stored text and restored bits for chosen values; the
 * second compares rows with the acknowledgements the child sent through a pipe.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "TagTestSupport.h"
#include "core/tags/MemoryTagStore.h"
#include "core/tags/TagManager.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

using namespace arvane::core;

namespace {

constexpr const char* kChildDirVar = "KORDO_TAGS_CRASH_CHILD_DIR";
// Rows hold whole seconds, so this time must come back as 1700000000 s. Rounding instead of
// cutting off would give 1700000001.
constexpr TimePoint kStamp = 1'700'000'000'900'000'000;  // 900 ms past a whole second

struct Expected {
    const char* path;
    TagValue value;
    const char* text;  // the stored row
};

// Picks values that a careless text conversion would damage: subnormals, the float maximum,
// negative zero, the smallest int64 and a string with a colon of its own, where only the first
// colon ends the type prefix. Decimals are the shortest text that parses back to the same bits, so
// the smallest double is 5e-324.
std::vector<Expected> expectedValues() {
    return {
        {"Mem/pi", 3.141592653589793, "d:3.141592653589793"},
        {"Mem/third", 1.0 / 3.0, "d:0.3333333333333333"},
        {"Mem/dsub", std::numeric_limits<double>::denorm_min(), "d:5e-324"},
        {"Mem/fsub", std::numeric_limits<float>::denorm_min(), "f:1e-45"},
        {"Mem/fmax", std::numeric_limits<float>::max(), "f:3.4028235e+38"},
        {"Mem/negzero", -0.0, "d:-0"},
        {"Mem/i64", std::numeric_limits<std::int64_t>::min(), "i64:-9223372036854775808"},
        {"Mem/text", std::string("a:b — c"), "s:a:b — c"},
        {"Mem/flag", true, "b:1"},
    };
}

// A placeholder of the same type that differs from the expected value, so a
// restore that did nothing shows.
TagValue placeholderFor(const TagValue& v) {
    // The case numbers follow the order of the alternatives in TagValue and must change with it.
    // Index 5, the string, falls to default.
    switch (v.index()) {
        case 0: return false;
        case 1: return std::int32_t{7};
        case 2: return std::int64_t{7};
        case 3: return 7.0f;
        case 4: return 7.0;
        default: return std::string("placeholder");
    }
}

std::unique_ptr<TagManager> openRuntime(const std::string& folder) {
    auto bus = std::make_unique<EventBus>();
    auto provider = std::make_unique<InternalProvider>("DEFAULT", folder + "/arvane_memory_DEFAULT.db");
    // Taken before the bus is moved into the manager. Moving a unique_ptr leaves the object where
    // it is, so the listener's pointer stays valid while the manager owns the bus.
    EventBus* raw = bus.get();
    provider->setChangeListener([raw](const TagChangeEvent& e) { raw->publish(e); });
    auto tm = std::make_unique<TagManager>(std::move(provider), std::move(bus));
    for (const auto& e : expectedValues()) {
        tm->registerTagInProvider("DEFAULT", e.path, TagSample{placeholderFor(e.value), TagQuality::Bad, 0}, true, "");
    }
    tm->registerTagInProvider("DEFAULT", "Mem/counter", TagSample{std::int32_t{0}, TagQuality::Bad, 0}, true, "");
    // Comes after registration, so the tags already exist with Bad placeholders when stored rows
    // are loaded over them.
    tm->loadPersistedValues();
    return tm;
}

// Compares bytes for floating-point values because == treats -0.0 and 0.0 as equal. The index
// check comes first, since std::get throws when the types differ.
bool sameBits(const TagValue& a, const TagValue& b) {
    if (a.index() != b.index()) return false;
    if (const auto* d = std::get_if<double>(&a)) return std::memcmp(d, &std::get<double>(b), sizeof(double)) == 0;
    if (const auto* f = std::get_if<float>(&a)) return std::memcmp(f, &std::get<float>(b), sizeof(float)) == 0;
    return a == b;
}

// Returns an empty string if the command cannot be started, which makes the caller's row checks
// fail. Output longer than the buffer is joined piece by piece.
std::string runCommand(const std::string& cmd) {
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ::pclose(pipe);
    return out;
}

// Runs only inside the child process started by the test below: writes the
// exact values, says so, then keeps writing until it is killed.
TEST(MemoryTagCrash, ChildWritesUntilKilled) {
    const char* folder = std::getenv(kChildDirVar);
    if (folder == nullptr) GTEST_SKIP() << "runs only as the crash test's child process";
    auto tm = openRuntime(folder);
    for (const auto& e : expectedValues()) {
        tm->writeTag(std::string("[DEFAULT]") + e.path, TagSample{e.value, TagQuality::Good, kStamp});
    }
    // Created after the exact values, so once the parent sees the file, those writeTag calls have
    // returned. The temporary stream closes at the end of this statement.
    std::ofstream(std::string(folder) + "/ready") << "ready";
    for (std::int32_t i = 1;; ++i) {
        tm->writeTag("[DEFAULT]Mem/counter", TagSample{i, TagQuality::Good, kStamp});
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(MemoryTagCrash, PersistentValuesSurviveKill9Exactly) {
    if (std::getenv(kChildDirVar) != nullptr) GTEST_SKIP();
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "sqlite3 tool missing";
    tagtest::TempDir dir;
    const std::string folder = dir.path().string();
    const std::string env = std::string(kChildDirVar) + "=" + folder;
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    envStore.push_back(env);
    std::vector<char*> envp;
    // The pointers refer into envStore, so it must be complete first: a later push_back could move
    // the strings and leave them dangling.
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=MemoryTagCrash.ChildWritesUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);

    // Opens a new read-only connection for each poll and waits up to two seconds for a lock. A
    // missing database, table or row reads as 0, meaning not there yet; "i32:25" gives 25 once the
    // four-character prefix is skipped.
    const auto counterRow = [&]() -> std::int32_t {
        try {
            SQLite::Database db(folder + "/arvane_memory_DEFAULT.db", SQLite::OPEN_READONLY);
            db.setBusyTimeout(2000);
            SQLite::Statement st(db, "SELECT value FROM memory_tags WHERE path = 'Mem/counter'");
            if (!st.executeStep()) return 0;
            const std::string text = st.getColumn(0).getString();
            return text.rfind("i32:", 0) == 0 ? std::atoi(text.c_str() + 4) : 0;
        } catch (const std::exception&) {
            return 0;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!ready) ready = ::access((folder + "/ready").c_str(), F_OK) == 0;
        // Waiting for 20 stored counter values means the kill lands while the child is in its
        // write loop.
        if (ready && counterRow() >= 20) break;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is running, so a match means it ended
        // without being killed here.
        if (::waitpid(child, &status, WNOHANG) == child) FAIL() << "child ended early";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Checked only after the kill and the wait, so a timeout does not leave the child running.
    ASSERT_TRUE(ready) << "child never became ready";

    // The rows as the sqlite3 tool reads them.
    const std::string rows = runCommand("/usr/bin/sqlite3 -separator '|' '" + folder +
                                        "/arvane_memory_DEFAULT.db' "
                                        "\"SELECT path, value, quality, timestamp FROM memory_tags ORDER BY path\"");
    for (const auto& e : expectedValues()) {
        // A full line looks like "Mem/flag|b:1|0|1700000000", where 0 is the stored form of Good.
        const std::string line = std::string(e.path) + "|" + e.text + "|0|1700000000\n";
        EXPECT_NE(rows.find(line), std::string::npos) << line << "in\n" << rows;
    }

    // A fresh start restores every value bit for bit.
    auto tm = openRuntime(folder);
    for (const auto& e : expectedValues()) {
        const auto s = tm->readTag(std::string("[DEFAULT]") + e.path);
        ASSERT_TRUE(s) << e.path;
        EXPECT_TRUE(sameBits(s->value, e.value)) << e.path;
        // Registration set Bad, so Good can only have come from the stored row.
        EXPECT_EQ(s->quality, TagQuality::Good) << e.path;
        EXPECT_EQ(s->timestamp, 1'700'000'000'000'000'000) << e.path;
    }
    const auto counter = tm->readTag("[DEFAULT]Mem/counter");
    ASSERT_TRUE(counter);
    // The parent saw at least 20 in the database before the kill; the child may have gone further
    // since.
    EXPECT_GE(std::get<std::int32_t>(counter->value), 20);
}

constexpr const char* kAckFdVar = "KORDO_TAGS_CRASH_ACK_FD";
constexpr int kAckWriters = 8;

// Child of the test below: writers on several threads, each reporting on a
// pipe every value that was answered Saved, until the process is killed.
TEST(MemoryTagCrash, ChildAcknowledgesSavedWritesUntilKilled) {
    const char* folder = std::getenv(kChildDirVar);
    const char* ackFd = std::getenv(kAckFdVar);
    if (folder == nullptr || ackFd == nullptr) GTEST_SKIP() << "runs only as the crash test's child process";
    auto tm = openRuntime(folder);
    for (int k = 0; k < kAckWriters; ++k) {
        tm->registerTagInProvider("DEFAULT", "Acked/" + std::to_string(k), TagSample{std::int32_t{0}, TagQuality::Bad, 0},
                                  true, "");
    }
    const int fd = std::atoi(ackFd);
    std::vector<std::thread> writers;
    for (int k = 0; k < kAckWriters; ++k) {
        writers.emplace_back([&, k] {
            const std::string path = "[DEFAULT]Acked/" + std::to_string(k);
            for (std::int32_t i = 1;; ++i) {
                // A value with any other result is not reported, and the writer moves on to the
                // next number.
                if (tm->writeTag(path, TagSample{i, TagQuality::Good, kStamp}) != TagWriteResult::Saved) continue;
                const std::string line = std::to_string(k) + " " + std::to_string(i) + "\n";
                // Sent in one call after the Saved answer. POSIX keeps pipe writes this short
                // whole, so lines from the eight threads do not mix.
                if (::write(fd, line.data(), line.size()) < 0) return;
            }
        });
    }
    for (auto& w : writers) w.join();
}

TEST(MemoryTagCrash, EveryWriteAnsweredSavedSurvivesKill9) {
    if (std::getenv(kChildDirVar) != nullptr) GTEST_SKIP();
    tagtest::TempDir dir;
    const std::string folder = dir.path().string();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    envStore.push_back(std::string(kChildDirVar) + "=" + folder);
    // The child inherits the descriptor under the same number, because pipe() does not mark it
    // close-on-exec.
    envStore.push_back(std::string(kAckFdVar) + "=" + std::to_string(fds[1]));
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=MemoryTagCrash.ChildAcknowledgesSavedWritesUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    ::close(fds[1]);

    std::map<int, std::int32_t> acked;
    std::string pending;
    // Reads acknowledgements and keeps the highest value per writer. With false it returns once
    // all eight writers have reached 200; with true it reads on to the end of the pipe. That end
    // comes when the child is gone, because the parent has already closed its own write end.
    const auto drain = [&](bool untilEnd) {
        char buf[4096];
        for (;;) {
            const auto n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
                int k = 0;
                std::int32_t v = 0;
                if (std::sscanf(pending.c_str() + start, "%d %d", &k, &v) == 2) acked[k] = std::max(acked[k], v);
                start = nl + 1;
            }
            // Keeps an unfinished line for the next read: "3 41\n5 1" followed by "7\n" yields 3
            // 41 and then 5 17.
            pending.erase(0, start);
            if (!untilEnd && acked.size() == static_cast<std::size_t>(kAckWriters) &&
                std::all_of(acked.begin(), acked.end(), [](const auto& a) { return a.second >= 200; })) {
                return;
            }
        }
    };
    drain(false);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Data already in the pipe outlives the process that wrote it, so these late acknowledgements
    // count as well.
    drain(true);  // what was acknowledged before the kill
    ::close(fds[0]);
    ASSERT_EQ(acked.size(), static_cast<std::size_t>(kAckWriters));

    PersistenceStore store(folder + "/arvane_memory_DEFAULT.db");
    for (const auto& [k, value] : acked) {
        const auto row = store.loadOne("Acked/" + std::to_string(k));
        ASSERT_TRUE(row) << k;
        // A row may be ahead of its acknowledgement, since the kill can fall between the save and
        // the pipe write. With 213 acknowledged, 214 passes and 212 means a lost write.
        EXPECT_GE(std::get<std::int32_t>(row->value), value) << "writer " << k;
    }
}

}  // namespace

/*
 * Checks how project settings become a historian: which connections are built, where their files
 * go and which values are clamped or refused. The settings pass through HistorianFactory::create,
 * and the result is started and judged by its connection status, by the files on disk and by the
 * rows waiting in the buffer. The small helpers for paths, ports and TLS modes are checked
 * directly with tables of inputs. Each test that creates files uses its own scratch folder, which
 * also serves as the data directory because the buffer file lies in it.
 */
#include <optional>

#include <gtest/gtest.h>

#include "TestDir.h"
#include "core/config/ProjectConfig.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/HistorianFactory.h"
#include "historian/IHistorianBackend.h"
#include "historian/SqliteBackend.h"

namespace {

using namespace arvane::historian;
using arvane::core::HistorianConnectionSettings;
using arvane::core::HistorianSettings;
using kordo_test::ScratchDir;

HistorianConnectionSettings connection(std::string name, std::string backend, std::string dbPath = {}) {
    HistorianConnectionSettings c;
    c.name = std::move(name);
    c.backend = std::move(backend);
    // Reads `c.name` because `name` has already been moved from. With no path given, `plant` gets
    // `plant_history.db`.
    c.dbPath = dbPath.empty() ? c.name + "_history.db" : std::move(dbPath);
    return c;
}

TEST(HistorianFactory, BuildsOneBackendPerNamedConnection) {
    ScratchDir dir;
    HistorianSettings s;
    s.flushIntervalMs = 250;
    s.retentionDays = 50000;
    // Eight entries give six connections: the one without a name is left out, and of the two
    // called `plant` the first wins.
    s.connections = {connection("plant", "sqlite"), connection("", "sqlite"), connection("plant", "sqlite", "other.db"),
                     connection("lab", "MariaDB", "sub/lab.db"), connection("remote", "postgresql"),
                     connection("nested", "sqlite", "sub/nested.db"), connection("escape", "sqlite", "../up.db"),
                     connection("elsewhere", "sqlite", (dir / "abs.db").string())};
    // The folder of the buffer file is the data directory that relative database paths are
    // resolved against.
    auto h = HistorianFactory::create(s, dir / "arvane_history_buffer.db");
    EXPECT_EQ(h->flushInterval(), 250);
    // 50000 days is clamped to 36500, which is 876000 hours.
    EXPECT_EQ(h->retentionHours(), 36500 * 24);
    ASSERT_TRUE(h->start());
    // A server that cannot be reached stays unavailable and its rows wait in
    // the buffer; an unknown backend name (names are lower case) is built as
    // SQLite; a file outside the data directory is never opened, and its
    // connection stays registered but unavailable, so its rows wait too.
    EXPECT_EQ(h->connectionStatus(), (std::map<std::string, bool>{{"elsewhere", false},
                                                                  {"escape", false},
                                                                  {"lab", true},
                                                                  {"nested", true},
                                                                  {"plant", true},
                                                                  {"remote", false}}));
    EXPECT_TRUE(std::filesystem::exists(dir / "plant_history.db"));
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "nested.db"));
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "lab.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "abs.db"));
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "up.db"));
    // Shows that the second `plant` entry was not opened under its own path either.
    EXPECT_FALSE(std::filesystem::exists(dir / "other.db"));
    for (const std::string name : {"remote", "escape", "elsewhere"}) {
        SCOPED_TRACE(name);
        const std::string tag = "[A]" + name;
        // Storing to an unavailable connection still reports success, because the row is taken
        // into the buffer.
        EXPECT_TRUE(h->registry()->store(name, std::vector<HistoryRecord>{{tag, 1.0, TagQuality::Good, 0, ""}}));
        // The buffer keeps rows of several connections in one file, so the query names the
        // connection. The range 0 to 0 covers exactly the one second the row was written at.
        EXPECT_EQ(h->registry()->buffer().queryRange(tag, 0, 0, name).size(), 1u);
    }
    h->stop();
}

// Empty settings still give a working historian: one connection called `default`, a flush each
// second and a retention of 0 hours.
TEST(HistorianFactory, NoConnectionsGiveTheDefaultSqliteFile) {
    ScratchDir dir;
    auto h = HistorianFactory::create(HistorianSettings{}, dir / "arvane_history_buffer.db");
    EXPECT_EQ(h->flushInterval(), 1000);
    EXPECT_EQ(h->retentionHours(), 0);
    ASSERT_TRUE(h->start());
    EXPECT_EQ(h->connectionStatus(), (std::map<std::string, bool>{{"default", true}}));
    EXPECT_TRUE(std::filesystem::exists(dir / "arvane_history.db"));
    EXPECT_TRUE(std::filesystem::exists(dir / "arvane_history_buffer.db"));
}

TEST(HistorianFactory, PathsPortsAndTlsModes) {
    // The table covers an empty text, which gives the default file, and paths that are refused:
    // absolute ones, ones that climb out of the data directory even by way of a subfolder, one
    // with a zero byte and one of 1025 characters. The explicit length of 6 keeps the text after
    // the zero byte.
    const std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> paths = {
        {"", "/data/arvane_history.db"},
        {"sub/h.db", "/data/sub/h.db"},
        {"/abs/h.db", std::nullopt},
        {"../h.db", std::nullopt},
        {"sub/../../h.db", std::nullopt},
        {std::string("a\0b.db", 6), std::nullopt},
        {std::string(1025, 'h'), std::nullopt},
    };
    for (const auto& [text, expected] : paths) EXPECT_EQ(resolveSqlitePath(text, "/data"), expected) << text;
    EXPECT_EQ(defaultPortFor("mariadb"), 3306);
    EXPECT_EQ(defaultPortFor("postgres"), 5432);
    EXPECT_EQ(defaultPortFor("postgresql"), 5432);
    // SQLite has no server, and 0 stands for no port.
    EXPECT_EQ(defaultPortFor("sqlite"), 0);
    // Modes are matched exactly and in lower case. An empty text means Prefer, but an unknown one
    // becomes Invalid and does not fall back to a weaker mode.
    const std::vector<std::pair<std::string, TlsMode>> modes = {
        {"", TlsMode::Prefer},         {"off", TlsMode::Off},
        {"prefer", TlsMode::Prefer},   {"require", TlsMode::Require},
        {"verify-full", TlsMode::VerifyFull}, {"disable", TlsMode::Invalid}, {"Require", TlsMode::Invalid},
    };
    for (const auto& [text, mode] : modes) {
        HistorianConnectionSettings c;
        c.tls = text;
        EXPECT_EQ(tlsModeOf(c), mode) << text;
    }
}

TEST(HistorianFactory, ABufferThatCannotOpenStopsTheStart) {
    ScratchDir dir;
    // SQLite cannot open a folder as a database file, which gives a reliable failure without
    // touching permissions.
    std::filesystem::create_directories(dir / "arvane_history_buffer.db");  // a folder, not a database
    auto h = HistorianFactory::create(HistorianSettings{}, dir / "arvane_history_buffer.db");
    // Without a buffer there is no place for the rows of an unavailable connection, so the
    // historian does not start at all.
    EXPECT_FALSE(h->start());
    EXPECT_FALSE(h->isRunning());
}

}  // namespace

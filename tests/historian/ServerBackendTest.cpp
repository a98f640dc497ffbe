// What the PostgreSQL and MariaDB backends add to the shared conformance
// cases: TLS settings, all-or-nothing stores, caller SQL that the server
// itself keeps read-only, typed rows, byte-exact tag paths.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HistoryTestTime.h"
#include "historian/MariaDbBackend.h"
#include "historian/PostgreSqlBackend.h"
#include "support/ServerDatabases.h"

namespace {

using namespace arvane::historian;
using kordo::testsupport::ServerKind;

using kordo::historian_test::S;

// Returns the first value under the key, or nothing, which lets the table tell an absent parameter
// from an empty one.
std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& p, const std::string& key) {
    for (const auto& [k, v] : p) {
        if (k == key) return v;
    }
    return std::nullopt;
}

TEST(PostgreSqlBackend, TlsModesBecomeLibpqParameters) {
    struct Row {
        DbTlsMode mode;
        std::string ca;
        std::string sslmode;
        std::optional<std::string> rootcert;
    };
    // With TLS off the CA path is left out even though it is set, and an empty path yields no
    // sslrootcert at all.
    const std::vector<Row> table = {
        {DbTlsMode::Off, "/etc/ca.pem", "disable", std::nullopt},
        {DbTlsMode::Prefer, "", "prefer", std::nullopt},
        {DbTlsMode::Prefer, "/etc/ca.pem", "prefer", "/etc/ca.pem"},
        {DbTlsMode::Require, "/etc/ca.pem", "require", "/etc/ca.pem"},
        {DbTlsMode::VerifyFull, "/etc/ca.pem", "verify-full", "/etc/ca.pem"},
    };
    for (const auto& row : table) {
        PostgreSqlSettings s;
        s.tls = row.mode;
        s.tlsCaPath = row.ca;
        s.password = "pw";
        // Only the parameter list is built here; connect() is not called, so this case needs no
        // server.
        const auto p = PostgreSqlBackend(s).connectionParameters();
        SCOPED_TRACE(std::string(tlsModeName(row.mode)) + " " + row.ca);
        EXPECT_EQ(param(p, "sslmode"), row.sslmode);
        EXPECT_EQ(param(p, "sslrootcert"), row.rootcert);
        EXPECT_EQ(param(p, "password"), "pw");
        // A server that stops answering never holds a caller for long.
        EXPECT_EQ(param(p, "connect_timeout"), "10");
        EXPECT_EQ(param(p, "options"), "-c statement_timeout=60000");
    }
}

TEST(ServerBackends, AnInvalidTlsSettingNeverConnectsAndDescribeHidesCredentials) {
    PostgreSqlSettings p;
    p.host = "127.0.0.1";
    p.port = 1;
    p.username = "scada";
    p.password = "secret";
    p.tls = DbTlsMode::Invalid;
    MariaDbSettings m;
    // Copies just the shared base part, so both backends get the same address, credentials and
    // invalid TLS mode.
    static_cast<ServerBackendSettings&>(m) = p;
    std::vector<std::unique_ptr<IHistorianBackend>> backends;
    backends.push_back(std::make_unique<PostgreSqlBackend>(p));
    backends.push_back(std::make_unique<MariaDbBackend>(m));
    for (auto& b : backends) {
        EXPECT_FALSE(b->connect()) << b->backendType();
        EXPECT_FALSE(b->isConnected());
        // The exact match proves that neither the user name nor the password appears. The database
        // name was not set above, so it is the settings' default.
        EXPECT_EQ(b->describe(), "127.0.0.1:1 (arvane_history)");
        // connect() reports failure by returning false, while a query without a connection throws.
        EXPECT_THROW(b->runQuery("SELECT 1"), std::runtime_error);
    }
}

// Runs each case against every configured server kind, on a fresh database with an already
// connected backend.
class ServerBackend : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        auto fresh = GetParam().fresh();
        // A skip in SetUp also keeps the test body from running, so the cases may use backend_
        // without a null check.
        if (!fresh) GTEST_SKIP() << GetParam().name << " is not configured on this machine";
        settings_ = *fresh;
        backend_ = GetParam().backend(settings_);
        ASSERT_TRUE(backend_->connect());
    }
    // Asks through the test helper instead of backend_, so the count does not rest on the code
    // under test. No result counts as zero rows.
    std::int64_t rows() const {
        return std::stoll(GetParam().scalar(settings_, "SELECT COUNT(*) FROM tag_history").value_or("0"));
    }
    ServerBackendSettings settings_;
    std::unique_ptr<IHistorianBackend> backend_;
};

TEST_P(ServerBackend, RequiredTlsNeverFallsBackToClearText) {
    // The test servers speak no TLS: "prefer" connects in clear, "require"
    // and "verify-full" refuse.
    for (const DbTlsMode mode : {DbTlsMode::Prefer, DbTlsMode::Require, DbTlsMode::VerifyFull}) {
        // Copies the working settings and changes the TLS mode alone, so a refusal can only come
        // from that mode.
        ServerBackendSettings s = settings_;
        s.tls = mode;
        auto b = GetParam().backend(s);
        EXPECT_EQ(b->connect(), mode == DbTlsMode::Prefer) << tlsModeName(mode);
        EXPECT_EQ(b->isConnected(), mode == DbTlsMode::Prefer) << tlsModeName(mode);
    }
}

TEST_P(ServerBackend, AStoreIsAllOrNothingAcrossInsertBatches) {
    std::vector<HistoryRecord> batch;
    // Times run from 0 to 500 seconds, one row per second, which puts exactly one row past the
    // first 500.
    for (int i = 0; i < 501; ++i) batch.push_back({"[P]a", double(i), TagQuality::Good, i * S, ""});
    batch.back().tagPath = std::string(600, 'x');  // longer than the column allows, in the second INSERT
    EXPECT_THROW(backend_->store(batch), std::runtime_error);
    // Zero rows means that the first INSERT, whose rows were all valid, was rolled back with the
    // second.
    EXPECT_EQ(rows(), 0);
    // A refused row is not a lost connection.
    EXPECT_TRUE(backend_->isConnected());
    batch.back().tagPath = "[P]a";
    // Quotes and a backslash would break or change the value if it were pasted into the SQL
    // without proper escaping. At 600 seconds it is later than the rest, so queryLatest must
    // return it.
    batch.push_back({"[P]a", std::string("quote ' ; \\ \"x\""), TagQuality::Good, 600 * S, ""});
    backend_->store(batch);
    // The 501 repaired rows plus the quoted one.
    EXPECT_EQ(rows(), 502);
    EXPECT_EQ(backend_->queryLatest("[P]a", "")->value, TagValue{std::string("quote ' ; \\ \"x\"")});
}

// Batches of the same size repeat one statement text, which a backend may
// keep prepared: a table replaced under it still receives the next batch.
TEST_P(ServerBackend, RepeatedBatchesReachTheTableAsItIsNow) {
    // Builds 500 rows whose value equals their second, so the latest value tells which batch
    // arrived: the one starting at 1000 ends at 1499.
    const auto batchAt = [](std::int64_t first) {
        std::vector<HistoryRecord> batch;
        for (std::int64_t i = first; i < first + 500; ++i) batch.push_back({"[P]a", double(i), TagQuality::Good, i * S, ""});
        return batch;
    };
    // Two equal batches come before the swap, so a backend that keeps its statement prepared has
    // already reused it once.
    backend_->store(batchAt(0));
    backend_->store(batchAt(500));
    EXPECT_EQ(rows(), 1000);
    const bool maria = GetParam().name == "MariaDB";
    // The swap goes through the helper, so the backend gets no notice of it.
    GetParam().exec(settings_, maria ? "RENAME TABLE tag_history TO tag_history_before"
                                     : "ALTER TABLE tag_history RENAME TO tag_history_before");
    // Both forms copy the columns and indexes but no rows, so the new table accepts the same
    // INSERT and starts empty.
    GetParam().exec(settings_, maria ? "CREATE TABLE tag_history LIKE tag_history_before"
                                     : "CREATE TABLE tag_history (LIKE tag_history_before INCLUDING ALL)");
    backend_->store(batchAt(1000));
    // The third batch must be in the new table only: 500 rows here, and still 1000 in the renamed
    // one.
    EXPECT_EQ(rows(), 500);
    EXPECT_EQ(GetParam().scalar(settings_, "SELECT COUNT(*) FROM tag_history_before").value_or(""), "1000");
    EXPECT_EQ(backend_->queryLatest("[P]a", "")->value, TagValue{1499.0});
}

TEST_P(ServerBackend, CallerStatementsAreGatedAndQueriesCannotWrite) {
    // One stored row gives the destructive statements below something to remove; it must still be
    // there afterwards.
    backend_->store(std::vector<HistoryRecord>{{"[P]a", 1.0, TagQuality::Good, S, ""}});
    // Creates the function that the last refusal calls as wipe().
    GetParam().exec(settings_, GetParam().writingFunction);
    struct Refusal {
        bool query;
        std::string sql;
        std::string message;  // prefix of the error text
    };
    // The first four fail on their keyword. The last two begin with SELECT and pass that check, so
    // their "runQuery failed: " prefix shows a refusal during execution.
    const std::vector<Refusal> refusals = {
        {true, "SHOW TABLES", "runQuery is restricted to SELECT/WITH statements"},
        {true, "EXPLAIN SELECT 1", "runQuery is restricted to SELECT/WITH statements"},
        {false, "TRUNCATE tag_history", "runNonQuery is restricted to INSERT/UPDATE/DELETE; got 'TRUNCATE'"},
        {false, "SELECT 1", "runNonQuery is restricted to INSERT/UPDATE/DELETE; got 'SELECT'"},
        {true, "SELECT 1; DELETE FROM tag_history", "runQuery failed: "},
        // The first keyword is SELECT, but the function writes: the server's
        // read-only transaction refuses it.
        {true, "SELECT wipe() AS w", "runQuery failed: "},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.sql);
        try {
            if (r.query) {
                backend_->runQuery(r.sql);
            } else {
                backend_->runNonQuery(r.sql);
            }
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // Compares the start of the message only, as the rest of a server's error text differs
            // between servers.
            EXPECT_EQ(std::string(e.what()).substr(0, r.message.size()), r.message) << e.what();
        }
    }
    EXPECT_EQ(rows(), 1);
    EXPECT_TRUE(backend_->isConnected());
    // Leading comments and lower case pass the keyword check.
    EXPECT_EQ(backend_->runQuery("  -- count\n select count(*) AS n from tag_history").at(0).at("n"), "1");
    // A statement that matches nothing returns 0 affected rows and is not an error.
    EXPECT_EQ(backend_->runNonQuery("update tag_history set quality = 1 where quality = 7"), 0);
    EXPECT_EQ(backend_->runNonQuery("UPDATE tag_history SET quality = :q WHERE tag_path = :p",
                                    {{"q", 2}, {"p", "[P]a"}}),
              1);
}

TEST_P(ServerBackend, TypedRowsAndExactParameters) {
    // The arithmetic puts :x and :n in a numeric context while :s stands bare, so one row covers a
    // float, an integer, text and NULL.
    const auto rows = backend_->runQuery("SELECT :x * 1.0 AS x, :n + 0 AS n, :s AS s, NULL AS z",
                                         {{"x", 1e-7}, {"n", 42}, {"s", "it's"}});
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    ASSERT_TRUE(row.at("x").is_number_float()) << row.at("x");
    // Written with six decimals, 1e-7 would arrive as 0.000000.
    EXPECT_EQ(row.at("x").get<double>(), 1e-7);  // not rounded to six decimals
    EXPECT_EQ(row.at("n"), 42);
    EXPECT_EQ(row.at("s"), "it's");
    EXPECT_TRUE(row.at("z").is_null());
    // The call without parameters returns text, so NULL becomes an empty string there, while the
    // call above keeps it as a JSON null.
    EXPECT_EQ(backend_->runQuery("SELECT NULL AS z").at(0).at("z"), "");
    // A name without a value throws; it is not bound as NULL.
    EXPECT_THROW(backend_->runQuery("SELECT :missing AS m", {}), std::runtime_error);
}

TEST_P(ServerBackend, TagPathsCompareByteForByte) {
    // The paths differ only in case or a trailing blank, and share one timestamp. A collation that
    // ignores either would mix them up.
    backend_->store(std::vector<HistoryRecord>{{"[A]x", 1.0, TagQuality::Good, S, ""},
                                               {"[a]x", 2.0, TagQuality::Good, S, ""},
                                               {"[A]x ", 3.0, TagQuality::Good, S, ""}});
    for (const auto& [path, value] : std::vector<std::pair<std::string, double>>{{"[A]x", 1}, {"[a]x", 2}, {"[A]x ", 3}}) {
        // Exactly one row per path is required, so a loose comparison fails on the count before
        // the value is looked at.
        const auto found = backend_->queryRange(path, 0, 2 * S, "");
        ASSERT_EQ(found.size(), 1u) << "'" << path << "'";
        EXPECT_EQ(found[0].value, TagValue{value});
    }
    EXPECT_EQ(backend_->getAllPaths("").size(), 3u);
}

// Repeats every case above for each server kind, with the kind's name in the test name.
INSTANTIATE_TEST_SUITE_P(Servers, ServerBackend, ::testing::ValuesIn(kordo::testsupport::serverKinds()),
                         kordo::testsupport::serverKindName);

}  // namespace

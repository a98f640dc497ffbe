// Caller-written SQL ends at its caller's deadline on every backend, and the
// connection it ran on is free and unchanged afterwards.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "historian/SqliteBackend.h"
#include "historian/StatementDeadline.h"
#include "support/ServerDatabases.h"
#include "TestDir.h"

namespace {

using namespace std::chrono_literals;
using arvane::historian::HistoryRecord;
using arvane::historian::IHistorianBackend;
using arvane::historian::SqliteBackend;
using arvane::historian::StatementClock;
using arvane::historian::StatementDeadlineExceeded;
using arvane::historian::StatementDeadlineScope;
using arvane::historian::StatementRowLimitExceeded;
using arvane::historian::StatementRowLimitScope;
using arvane::historian::TagQuality;

// Counts to 400,000,000 one row at a time: minutes of work.
const std::string kCount = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400000000) "
                           "SELECT count(*) FROM c";
// MariaDB stops recursion itself after max_recursive_iterations (1000 by
// default); a cross join of its built-in number sequences is its runaway
// instead. It reads no table at all, so it cannot touch the databases other
// test processes are changing at the same time (the server's catalogue
// would).
const std::string kMariaDbCount = "SELECT count(*) FROM seq_1_to_1000000 a, seq_1_to_1000000 b, seq_1_to_1000000 c";

struct Runaway {
    std::string count;  // a scalar query that takes minutes

    std::string query() const {
        return count.starts_with("WITH") ? count.substr(0, count.rfind("SELECT")) + "SELECT count(*) AS n FROM c"
                                         : "SELECT (" + count + ") AS n";
    }
    std::string update() const { return "UPDATE tag_history SET quality = (" + count + ")"; }
};

enum class Call { Query, QueryWithParams, NonQuery };

void run(IHistorianBackend& backend, const Runaway& runaway, Call call) {
    switch (call) {
        case Call::Query: backend.runQuery(runaway.query()); break;
        case Call::QueryWithParams: backend.runQuery(runaway.query(), {}); break;
        case Call::NonQuery: backend.runNonQuery(runaway.update()); break;
    }
}

// Every way in, with a deadline a moment away and with one already gone;
// the next statement (without a deadline) runs as usual.
void expectRunawaysEndAtTheirDeadline(IHistorianBackend& backend, const Runaway& runaway = {kCount}) {
    backend.store(std::vector<HistoryRecord>{{"[P]a", 1.0, TagQuality::Good, 1000, ""}});
    for (const Call call : {Call::Query, Call::QueryWithParams, Call::NonQuery}) {
        for (const auto lead : {300ms, 0ms}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(call)) + " after " + std::to_string(lead.count()) + " ms");
            const StatementDeadlineScope deadline(StatementClock::now() + lead);
            EXPECT_THROW(run(backend, runaway, call), StatementDeadlineExceeded);
        }
    }
    EXPECT_TRUE(backend.isConnected());
    EXPECT_EQ(backend.runQuery("SELECT 2 + 3 AS n").at(0).at("n"), "5");
    EXPECT_EQ(backend.runNonQuery("UPDATE tag_history SET quality = 192 WHERE tag_path = :p", {{"p", "[P]a"}}), 1);
}

// A row limit lets an answer of that many rows through and refuses a longer
// one whole, by either way in; without one, nothing is refused.
void expectRowLimitHolds(IHistorianBackend& backend) {
    const std::string three = "SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3";
    const std::string four = three + " UNION ALL SELECT 4";
    {
        const StatementRowLimitScope limit(3);
        EXPECT_EQ(backend.runQuery(three).size(), 3u);
        EXPECT_EQ(backend.runQuery(three, {}).size(), 3u);
        EXPECT_THROW(backend.runQuery(four), StatementRowLimitExceeded);
        EXPECT_THROW(backend.runQuery(four, {}), StatementRowLimitExceeded);
    }
    EXPECT_EQ(backend.runQuery(four).size(), 4u);
    EXPECT_EQ(backend.runQuery(four, {}).size(), 4u);
}

TEST(StatementDeadline, SqliteRunawaysEndAtTheirDeadline) {
    kordo_test::ScratchDir dir;
    SqliteBackend backend((dir / "history.db").string());
    ASSERT_TRUE(backend.connect());
    expectRunawaysEndAtTheirDeadline(backend);
    expectRowLimitHolds(backend);
}

TEST(StatementDeadline, ASqliteRunawayNeverHoldsUpHistoryReads) {
    kordo_test::ScratchDir dir;
    SqliteBackend backend((dir / "history.db").string());
    ASSERT_TRUE(backend.connect());
    backend.store(std::vector<HistoryRecord>{{"[P]a", 4.0, TagQuality::Good, 1000, ""}});
    std::promise<void> started;
    auto runaway = std::async(std::launch::async, [&] {
        const StatementDeadlineScope deadline(StatementClock::now() + 4s);
        started.set_value();
        backend.runQuery(Runaway{kCount}.query());
    });
    started.get_future().wait();
    std::this_thread::sleep_for(200ms);
    // Reads share one connection; the caller's query has one of its own.
    const auto latest = backend.queryLatest("[P]a", "");
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(runaway.wait_for(0s), std::future_status::timeout) << "the runaway ended before the read was answered";
    EXPECT_THROW(runaway.get(), StatementDeadlineExceeded);
}

class ServerStatementDeadline : public ::testing::TestWithParam<kordo::testsupport::ServerKind> {};

TEST_P(ServerStatementDeadline, RunawaysEndAtTheirDeadlineAndTheSessionKeepsItsUsualLimit) {
    const auto fresh = GetParam().fresh();
    if (!fresh) GTEST_SKIP() << GetParam().name << " is not configured on this machine";
    auto backend = GetParam().backend(*fresh);
    ASSERT_TRUE(backend->connect());
    const std::string usualLimit = GetParam().name == "PostgreSQL"
                                       ? "SELECT current_setting('statement_timeout') AS t"
                                       : "SELECT @@SESSION.max_statement_time AS t";
    const std::string before = backend->runQuery(usualLimit).at(0).at("t");
    expectRunawaysEndAtTheirDeadline(*backend, Runaway{GetParam().name == "MariaDB" ? kMariaDbCount : kCount});
    EXPECT_EQ(backend->runQuery(usualLimit).at(0).at("t"), before);
    expectRowLimitHolds(*backend);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerStatementDeadline, ::testing::ValuesIn(kordo::testsupport::serverKinds()),
                         kordo::testsupport::serverKindName);

}  // namespace

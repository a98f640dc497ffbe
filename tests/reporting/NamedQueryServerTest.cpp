// Named queries on a named history connection of a real PostgreSQL or
// MariaDB server (started by scripts/test): rows come back typed, the cap
// holds, and a statement that would write is refused by the server's
// read-only transaction. Skipped where no server is configured.

#include <gtest/gtest.h>

#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/SqliteBackend.h"
#include "support/ServerDatabases.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportDataPreparation.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using nlohmann::json;

// Holds no state; the server kind comes in as the test parameter, and each kind runs the same test
// body.
class NamedQueryServerTest : public testing::TestWithParam<kordo::testsupport::ServerKind> {};

TEST_P(NamedQueryServerTest, RunsReadOnlyOnTheNamedConnection) {
    const auto& kind = GetParam();
    // An empty result means that this server is not set up, which skips the test instead of
    // failing it.
    const auto settings = kind.fresh();
    if (!settings) GTEST_SKIP() << kind.name << " is not configured for tests";
    kind.exec(*settings, "CREATE TABLE batches (line VARCHAR(8), kg DOUBLE PRECISION)");
    kind.exec(*settings, "INSERT INTO batches VALUES ('L1', 1.5), ('L1', 2.25), ('L2', 10)");
    // The delete sits inside a function, so the statement run later is a plain SELECT whose text
    // shows no write; only the server can notice it.
    kind.exec(*settings, kind.name == "PostgreSQL"
                             ? "CREATE FUNCTION wipe_batches() RETURNS integer AS $$ BEGIN DELETE FROM batches; RETURN 1; "
                               "END $$ LANGUAGE plpgsql"
                             : "CREATE FUNCTION wipe_batches() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM batches; "
                               "RETURN 1; END");
    kordo::testsupport::TempDir dir("report-server");
    auto registry = std::make_unique<arvane::historian::DatabaseConnectionRegistry>(
        std::make_unique<arvane::historian::SqliteBackend>(dir.file("buffer.db")), 60000);
    // The connection is added while the registry is still owned here; after the move it is reached
    // through historian.registry().
    ASSERT_TRUE(registry->addConnection("plant", kind.backend(*settings)));
    arvane::historian::Historian historian(std::move(registry), {});
    historian.registry()->start();
    ReportSourceServices services{nullptr, &historian, ""};
    ReportContext context;
    // The query declares a parameter of this name, and its value comes from the context: the L1
    // rows add up to 1.5 + 2.25 = 3.75.
    context.setParameter("line", "L1");
    const json query{{"name", "perLine"},
                     {"database", "plant"},
                     {"sql", "SELECT line, SUM(kg) AS total FROM batches WHERE line = :line GROUP BY line"},
                     {"parameters", {{{"name", "line"}}}}};
    const auto rows = runNamedQuerySource("src", query, context, services);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["line"], "L1");
    EXPECT_DOUBLE_EQ(rows[0]["total"].get<double>(), 3.75);
    try {
        runNamedQuerySource("src", json{{"database", "plant"}, {"sql", "SELECT wipe_batches()"}}, context, services);
        // Records the failure without leaving the test, so the row count and the stop() below
        // still run.
        ADD_FAILURE() << "a writing statement ran";
    } catch (const SourceFetchError& e) {
        EXPECT_EQ(e.status(), RunStatus::Failed);
        // rfind with position 0 asks whether the text starts so; what follows is the server's own
        // wording and differs between servers.
        EXPECT_EQ(std::string(e.what()).rfind("Query failed on connection 'plant': ", 0), 0u) << e.what();
    }
    // The three inserted rows must still be there: an error reply alone would not prove that
    // nothing was deleted.
    EXPECT_EQ(kind.scalar(*settings, "SELECT COUNT(*) FROM batches"), std::optional<std::string>("3"));
    try {
        runNamedQuerySource("src", json{{"database", "other"}, {"sql", "SELECT 1"}}, context, services);
        ADD_FAILURE();
    } catch (const SourceFetchError& e) {
        // A connection name that is not registered has its own status, apart from a query that
        // failed.
        EXPECT_EQ(e.status(), RunStatus::NotFound);
    }
    historian.registry()->stop();
}

// One instance for each known server kind, named after it in the test output.
INSTANTIATE_TEST_SUITE_P(Servers, NamedQueryServerTest, testing::ValuesIn(kordo::testsupport::serverKinds()),
                         kordo::testsupport::serverKindName);

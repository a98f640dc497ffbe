// Named queries over HTTP against real databases: the default history file
// (SQLite, opened read-only per run), and named connections on the
// PostgreSQL and MariaDB servers scripts/test starts. Selects need
// RuntimeAccess or HistoryRead, or anonymous runtime access; updates need
// TagWrite and leave an audit row whether they ran, failed or were refused.

#include <sqlite3.h>

#include "api/namedqueries/NamedQueryController.h"
#include "api/tags/TagApiFixture.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/SqliteBackend.h"
#include "reporting/ReportRunner.h"
#include "support/ServerDatabases.h"

namespace arvane::test {
namespace {

// The named-query routes over `history`, with `defaultFile` as the default
// history connection's file.
void addNamedQueries(api::ControllerProviders& providers, const TestParts& parts, historian::Historian* history,
                     std::string defaultFile) {
    // The callback keeps copies of parts and the path, but history and the services behind parts
    // are held by pointer, so they must outlive the server. An empty defaultFile falls back to the
    // path in the controller configuration.
    providers.add(api::kNamedQueryControllerRow, [parts, history, defaultFile](const api::ControllerConfig& config) {
        return std::make_unique<api::NamedQueryController>(api::NamedQueryDeps{
            .auth = *parts.auth,
            .audit = *parts.audit,
            .configService = *parts.config,
            .historian = history,
            .defaultDatabaseFile = defaultFile.empty() ? config.historianDbPath : defaultFile,
        });
    });
}

// Holds the default history file, as the gateway's runner does.
reporting::ReportRunnerServices runnerServices(const std::filesystem::path& historyFile) {
    reporting::ReportRunnerServices services;
    services.historianDbPath = historyFile.string();
    return services;
}

using nlohmann::json;
using security::auth::Capability;

// For test setup only. A failed ASSERT leaves this function but not its caller, so a test carries
// on with the failure recorded.
void sqliteExec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free() releases it, and the database is closed before
    // the check, so a failing statement does not leave the file open.
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The shared set of queries, all on the connection named by database. wipe and sneakyWrite are
// declared as selects but try to delete rows, and badUpdate names a table that does not exist. The
// list test compares the route's answer with this same value, so an edit here changes both sides.
json queries(const std::string& database) {
    return json::array({
        {{"name", "batches"},
         {"database", database},
         {"sql", "SELECT line, kg FROM batches WHERE line = :line ORDER BY kg"},
         {"parameters", {{{"name", "line"}, {"type", "string"}, {"defaultValue", "L1"}}}}},
        {{"name", "firstN"},
         {"database", database},
         {"sql", "SELECT kg FROM batches ORDER BY kg LIMIT :n"},
         {"parameters", {{{"name", "n"}, {"type", "integer"}}}}},
        {{"name", "wipe"}, {"database", database}, {"sql", "SELECT wipe_batches()"}},
        {{"name", "sneakyWrite"}, {"database", database}, {"sql", "WITH x AS (SELECT 1) DELETE FROM batches"}},
        {{"name", "addBatch"},
         {"database", database},
         {"queryType", "update"},
         {"sql", "INSERT INTO batches (line, kg) VALUES (:line, :kg)"},
         {"parameters", {{{"name", "line"}}, {{"name", "kg"}, {"type", "number"}}}}},
        {{"name", "badUpdate"}, {"database", database}, {"queryType", "update"}, {"sql", "UPDATE missing SET a = 1"}},
    });
}

// With anonymous false neither access key is written, so the plant project runs on the defaults.
// The second project has no namedQueries entry at all, which the list test relies on.
json projectWith(const std::string& database, bool anonymous) {
    json project{{"name", "plant"}, {"namedQueries", queries(database)}};
    if (anonymous) {
        project["requireAuth"] = false;
        project["anonymousRuntime"] = true;
    }
    return json{{"projects", json::array({project, json{{"name", "empty"}, {"requireAuth", false}}})}};
}

// Each test builds its own server with serve(), over a history file in dir_ that historyRows() can
// read back independently of the server.
class NamedQueryHttp : public ::testing::Test {
protected:
    // A server whose default history file holds three batches.
    std::unique_ptr<TagApiServer> serve(const json& document, historian::Historian* history = nullptr) {
        // Runs on every serve() call. The table is created only if absent and emptied first, so a
        // second server in one test starts from the same three rows rather than six.
        sqliteExec(dir_.path() / "history.db",
                   "CREATE TABLE IF NOT EXISTS batches (line TEXT, kg REAL); DELETE FROM batches;"
                   "INSERT INTO batches VALUES ('L1', 2.25), ('L1', 1.5), ('L2', 10);");
        return std::make_unique<TagApiServer>(
            document, [this, history](TagApiServer& gw, TestParts& parts, api::ControllerProviders& providers) {
                addNamedQueries(providers, parts, history, runner_.historianDbPath());
                // Each role has a single capability, so an accepted or refused request points to
                // exactly that capability.
                gw.auth().addRole("Screens", {Capability::RuntimeAccess});
                gw.auth().addRole("Trends", {Capability::HistoryRead});
                gw.auth().addRole("Writer", {Capability::TagWrite});
                gw.auth().addRole("Designer", {Capability::DesignerAccess});
            });
    }
    // Reads the file with the sqlite3 command-line program, in a separate process, so the result
    // does not pass through the code under test. The three kg values differ, so the ordered text
    // can be compared directly.
    std::string historyRows() {
        return runCommand("sqlite3 " + shellQuote((dir_.path() / "history.db").string()) +
                          " 'SELECT line, kg FROM batches ORDER BY kg'")
            .output;
    }

    // Declared before runner_, whose initializer already uses its path. The history file itself
    // does not exist until serve() creates it.
    TempDir dir_;
    reporting::ReportRunner runner_{runnerServices(dir_.path() / "history.db")};
};

TEST_F(NamedQueryHttp, SelectsNeedRuntimeOrHistoryReadAndRunOnTheDefaultFile) {
    auto gw = serve(projectWith("default", false));
    const std::string run = "/api/projects/plant/named-queries/batches/execute";
    // An empty role sends no caller and expects 401, while Writer and Designer are known callers
    // without a fitting capability and expect 403.
    struct Case {
        const char* role;
        int status;
    } cases[] = {{"Screens", 200}, {"Trends", 200}, {"Admin", 200}, {"Writer", 403}, {"Designer", 403}, {"", 401}};
    for (const auto& c : cases) {
        const auto reply = gw->call("POST", run, c.role, json{{"parameters", {{"line", "L1"}}}});
        EXPECT_EQ(reply.status, c.status) << c.role << ": " << reply.body;
        if (c.status != 200) continue;
        // The rows were inserted as 2.25 then 1.5, so this order comes from ORDER BY, and the L2
        // row is missing because :line was bound to L1.
        EXPECT_EQ(bodyOf(reply),
                  (json{{"rows", {{{"kg", 1.5}, {"line", "L1"}}, {{"kg", 2.25}, {"line", "L1"}}}}, {"rowCount", 2}}));
    }
    // The declared default applies without a body; a body that is no object supplies nothing.
    EXPECT_EQ(bodyOf(gw->call("POST", run, "Screens"))["rowCount"], 2);
    EXPECT_EQ(bodyOf(gw->call("POST", run, "Screens", json::array({1})))["rowCount"], 2);
    // A token that does not verify is refused rather than ignored.
    EXPECT_EQ(gw->call("POST", run, {}, nullptr, {{"Authorization", "Bearer forged"}}).status, 401);
    EXPECT_EQ(gw->call("OPTIONS", run).status, 200);

    // n is declared as an integer without a default. Text in its place is the caller's mistake, so
    // the answer is 400 and names the parameter.
    const auto notInt = gw->call("POST", "/api/projects/plant/named-queries/firstN/execute", "Screens",
                                 json{{"parameters", {{"n", "x"}}}});
    EXPECT_EQ(notInt.status, 400);
    EXPECT_EQ(bodyOf(notInt)["error"], "parameter 'n' not an integer");
    // Two of the three rows come back, so the supplied value really reached LIMIT.
    EXPECT_EQ(bodyOf(gw->call("POST", "/api/projects/plant/named-queries/firstN/execute", "Screens",
                              json{{"parameters", {{"n", 2}}}}))["rowCount"],
              2);
    EXPECT_EQ(gw->call("POST", "/api/projects/nope/named-queries/batches/execute", "Screens").status, 404);
    EXPECT_EQ(bodyOf(gw->call("POST", "/api/projects/plant/named-queries/nope/execute", "Screens"))["error"],
              "Named query not found: nope");
}

// Run as Admin, so that what stops the writes is the handling of selects and not a missing
// capability.
TEST_F(NamedQueryHttp, TheDefaultFileIsNeverWrittenThroughASelect) {
    auto gw = serve(projectWith("default", false));
    const auto before = historyRows();
    // sneakyWrite opens with WITH like a select but ends in DELETE. wipe calls a function this
    // SQLite file does not have. Either error status will do, since the unchanged file is what
    // counts.
    for (const char* name : {"sneakyWrite", "wipe"}) {
        const auto reply =
            gw->call("POST", std::string("/api/projects/plant/named-queries/") + name + "/execute", "Admin");
        EXPECT_TRUE(reply.status == 400 || reply.status == 500) << name << ": " << reply.status << " " << reply.body;
    }
    EXPECT_EQ(historyRows(), before);
}

TEST_F(NamedQueryHttp, AnonymousSelectsOnlyWhereAnonymousRuntimeIsOn) {
    {
        // The inner block destroys this server before serve() runs again below, because the second
        // call rewrites the same history file.
        auto gw = serve(projectWith("default", true));
        const auto reply = gw->call("POST", "/api/projects/plant/named-queries/batches/execute");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(bodyOf(reply)["rowCount"], 2);
        // An anonymous update is still refused, and audited.
        EXPECT_EQ(gw->call("POST", "/api/projects/plant/named-queries/addBatch/execute", "",
                           json{{"parameters", {{"line", "L3"}, {"kg", 1}}}})
                      .status,
                  401);
        // One row only: the select that ran just before is not recorded under the update action. A
        // caller without a token appears as anonymous.
        EXPECT_EQ(gw->auditRows("action = 'EXECUTE_NAMED_QUERY_UPDATE'"),
                  "EXECUTE_NAMED_QUERY_UPDATE|anonymous|plant/addBatch|denied|\n");
    }
    // requireAuth off alone does not open the project to anonymous runs.
    auto closed = projectWith("default", false);
    // Index 0 is the plant project. Its anonymousRuntime key is still absent, which is the
    // difference from projectWith with anonymous set to true.
    closed["projects"][0]["requireAuth"] = false;
    auto gw = serve(closed);
    EXPECT_EQ(gw->call("POST", "/api/projects/plant/named-queries/batches/execute").status, 401);
}

TEST_F(NamedQueryHttp, ListIsForDesigners) {
    auto gw = serve(projectWith("default", false));
    const auto list = gw->call("GET", "/api/projects/plant/named-queries", "Designer");
    ASSERT_EQ(list.status, 200);
    // Designers get the definitions exactly as stored, SQL text and parameters included.
    EXPECT_EQ(bodyOf(list), queries("default"));
    // A project without a namedQueries entry gives an empty array, while an unknown project gives
    // 404.
    EXPECT_EQ(bodyOf(gw->call("GET", "/api/projects/empty/named-queries", "Designer")), json::array());
    EXPECT_EQ(gw->call("GET", "/api/projects/nope/named-queries", "Designer").status, 404);
    // Screens may run these queries but not read their definitions.
    EXPECT_EQ(gw->call("GET", "/api/projects/plant/named-queries", "Screens").status, 403);
    EXPECT_EQ(gw->call("GET", "/api/projects/plant/named-queries").status, 401);
}

TEST_F(NamedQueryHttp, BoundsAreRefusedBeforeAnyWork) {
    auto gw = serve(projectWith("default", false));
    const std::string run = "/api/projects/plant/named-queries/batches/execute";
    // p0 to p64 make 65 entries, more than one run may carry. The body is small and well formed,
    // so the count is what earns the 400.
    json many = json::object();
    for (int i = 0; i < 65; ++i) many["p" + std::to_string(i)] = i;
    EXPECT_EQ(gw->call("POST", run, "Screens", json{{"parameters", many}}).status, 400);
    // The single value alone is 71680 bytes, and an oversized body is answered with 413, not with
    // the 400 used for too many parameters.
    const auto huge = gw->call("POST", run, "Screens", json{{"parameters", {{"line", std::string(70 * 1024, 'x')}}}});
    EXPECT_EQ(huge.status, 413);
    // A 300-character name is answered like any other name that is not found.
    EXPECT_EQ(
        gw->call("POST", "/api/projects/plant/named-queries/" + std::string(300, 'q') + "/execute", "Screens").status,
        404);
    // Sent with request() because gw->call() takes a JSON value and so cannot carry broken text.
    // The token has to be added by hand, or the answer would be about the missing caller.
    const auto broken =
        request(gw->server().port(), "POST", run,
                {{"Authorization", gw->token("Screens")}, {"Content-Type", "application/json"}}, "{nope");
    EXPECT_EQ(broken.status, 400);
}

// Update runs on a named connection, then selects, on each server kind.
class NamedQueryServerHttp : public testing::TestWithParam<kordo::testsupport::ServerKind> {};

// Goes through one server kind from start to end. The order of requests matters, since the row
// counts and the final audit comparison build on the earlier steps.
TEST_P(NamedQueryServerHttp, SelectsReadOnlyAndUpdatesAreAuditedWhateverTheOutcome) {
    const auto& kind = GetParam();
    const auto settings = kind.fresh();
    // A kind without settings skips its test rather than failing it, so the suite also runs where
    // that server is absent.
    if (!settings) GTEST_SKIP() << kind.name << " is not configured for tests";
    kind.exec(*settings, "CREATE TABLE batches (line VARCHAR(8), kg DOUBLE PRECISION)");
    kind.exec(*settings, "INSERT INTO batches VALUES ('L1', 1.5), ('L1', 2.25), ('L2', 10)");
    // A function that deletes rows when it is selected, so the statement text looks like a plain
    // read. The two servers need different syntax for the same body.
    kind.exec(*settings,
              kind.name == "PostgreSQL"
                  ? "CREATE FUNCTION wipe_batches() RETURNS integer AS $$ BEGIN DELETE FROM batches; RETURN 1; "
                    "END $$ LANGUAGE plpgsql"
                  : "CREATE FUNCTION wipe_batches() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM batches; "
                    "RETURN 1; END");
    TempDir dir;
    auto registry = std::make_unique<historian::DatabaseConnectionRegistry>(
        std::make_unique<historian::SqliteBackend>((dir.path() / "buffer.db").string()), 60000);
    // The name must match the database given to projectWith() below, as the queries find their
    // connection by it.
    ASSERT_TRUE(registry->addConnection("plant", kind.backend(*settings)));
    // The registry is moved into history, so from here on it is reached through
    // history.registry().
    historian::Historian history(std::move(registry), {});
    history.registry()->start();
    {
        // The block ends the server before the registry is stopped, because its controller holds a
        // pointer to history.
        TagApiServer gw(projectWith("plant", false),
                        [&](TagApiServer& server, TestParts& parts, api::ControllerProviders& providers) {
                            // The empty path selects the configured default file, which plays no
                            // part here because the queries all name the plant connection.
                            addNamedQueries(providers, parts, &history, {});
                            server.auth().addRole("Screens", {Capability::RuntimeAccess});
                            server.auth().addRole("Writer", {Capability::TagWrite});
                        });
        const auto rows = gw.call("POST", "/api/projects/plant/named-queries/batches/execute", "Screens",
                                  json{{"parameters", {{"line", "L1"}}}});
        ASSERT_EQ(rows.status, 200) << rows.body;
        EXPECT_EQ(bodyOf(rows)["rowCount"], 2);
        // Index 1 is the heavier of the two L1 batches, since the query orders by kg.
        EXPECT_DOUBLE_EQ(bodyOf(rows)["rows"][1]["kg"].get<double>(), 2.25);

        // A select that hides a write is stopped by the server's read-only transaction.
        const auto wipe = gw.call("POST", "/api/projects/plant/named-queries/wipe/execute", "Admin");
        EXPECT_EQ(wipe.status, 503) << wipe.body;
        // rfind with position 0 matches only at the start of the text, so this checks the prefix
        // and leaves the server's own wording open.
        EXPECT_EQ(bodyOf(wipe)["error"].get<std::string>().rfind("Query failed on connection 'plant': ", 0), 0u);
        EXPECT_EQ(gw.call("POST", "/api/projects/plant/named-queries/sneakyWrite/execute", "Admin").status, 503);
        // Counted on the server itself, not through the gateway: the three rows from the setup are
        // still there after both attempts.
        EXPECT_EQ(kind.scalar(*settings, "SELECT COUNT(*) FROM batches"), std::optional<std::string>("3"));

        const std::string add = "/api/projects/plant/named-queries/addBatch/execute";
        const json batch{{"parameters", {{"line", "L3"}, {"kg", 4}}}};
        // Screens has RuntimeAccess, which is enough for selects but not for an update.
        EXPECT_EQ(gw.call("POST", add, "Screens", batch).status, 403);
        // The same parameters from a role that may write, but with binding set to true, give 422.
        // The row count further down shows that nothing was inserted.
        EXPECT_EQ(gw.call("POST", add, "Writer", json{{"parameters", batch["parameters"]}, {"binding", true}}).status,
                  422);
        const auto added = gw.call("POST", add, "Writer", batch);
        ASSERT_EQ(added.status, 200) << added.body;
        EXPECT_EQ(bodyOf(added), (json{{"affectedRows", 1}}));
        // Three rows from the setup plus one, so of the three addBatch requests only the last had
        // an effect.
        EXPECT_EQ(kind.scalar(*settings, "SELECT COUNT(*) FROM batches"), std::optional<std::string>("4"));
        EXPECT_EQ(gw.call("POST", "/api/projects/plant/named-queries/badUpdate/execute", "Writer").status, 503);
        // One row per update request, in the order sent: the 403 and the 422 both count as denied,
        // the insert as success, and the update on a missing table as failure. wipe and
        // sneakyWrite are declared as selects and leave no row here.
        EXPECT_EQ(gw.auditRows("action = 'EXECUTE_NAMED_QUERY_UPDATE'"),
                  "EXECUTE_NAMED_QUERY_UPDATE|user-Screens|plant/addBatch|denied|\n"
                  "EXECUTE_NAMED_QUERY_UPDATE|user-Writer|plant/addBatch|denied|\n"
                  "EXECUTE_NAMED_QUERY_UPDATE|user-Writer|plant/addBatch|success|\n"
                  "EXECUTE_NAMED_QUERY_UPDATE|user-Writer|plant/badUpdate|failure|\n");
    }
    // Stopped once the server is gone, so no request can still be using a connection.
    history.registry()->stop();
}

// Creates one run of the test per server kind, with the kind's name in the test name.
INSTANTIATE_TEST_SUITE_P(Servers, NamedQueryServerHttp, testing::ValuesIn(kordo::testsupport::serverKinds()),
                         kordo::testsupport::serverKindName);

}  // namespace
}  // namespace arvane::test

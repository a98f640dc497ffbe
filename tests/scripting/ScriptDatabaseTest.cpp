/*
 * Runs Python snippets through a started script engine against real SQLite files, and checks what
 * the database, history, aggregate and named query calls return, whom they refuse and what reaches
 * the audit log. The fixture opens the stores in the test's temporary directory and hands the
 * engine plain pointers to them before it starts. Tests seed data through a second connection to
 * the same files, or through the historian's queue, which they flush before querying. They then
 * evaluate code and compare the JSON result or the error text.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/SqliteBackend.h"
#include "scripting/ScriptEngineFixture.h"
#include "security/AuditLogger.h"

namespace arvane::scripting::test {

namespace {

// A real historian with one SQLite connection "plant", and a real audit log.
class ScriptDatabaseTest : public ScriptEngineFixture {
protected:
    // The base class builds the engine but leaves it stopped, so the query backend and the audit
    // logger are in place before a script can run. If the start fails, gtest skips the test body.
    void SetUp() override {
        ScriptEngineFixture::SetUp();
        auto registry = std::make_unique<historian::DatabaseConnectionRegistry>(
            std::make_unique<historian::SqliteBackend>(dir.file("buffer.db")), 30000);
        // Scripts pass 'plant' to reach this connection. Tests open the same plant.db file
        // directly when they need a table in it.
        registry->addConnection("plant", std::make_unique<historian::SqliteBackend>(dir.file("plant.db")));
        // The registry is moved into the historian, so from here on it is reached through
        // history->registry().
        history = std::make_unique<historian::Historian>(std::move(registry), historian::HistorianOptions{});
        history->registry()->start();
        audit = std::make_unique<security::AuditLogger>(dir.file("audit.db"));
        engine->services().setQueryBackend(history.get());
        engine->services().setAuditLogger(audit.get());
        ASSERT_TRUE(engine->start());
    }
    // The base class goes first: it stops and destroys the engine, so no script run can still be
    // querying when the registry stops.
    void TearDown() override {
        ScriptEngineFixture::TearDown();
        history->registry()->stop();
    }
    // Opens its own connection to the audit file and joins three columns of each matching row with
    // spaces, so a test can compare a whole row with one literal, such as 'system enabled
    // success'. An action that was not logged gives an empty vector.
    std::vector<std::string> auditRows(const std::string& action) {
        SQLite::Database db(dir.file("audit.db"));
        SQLite::Statement q(db, "SELECT username || ' ' || target || ' ' || result FROM audit_events WHERE action = ?");
        q.bind(1, action);
        std::vector<std::string> rows;
        while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
        return rows;
    }

    // The engine gets plain pointers to these two. Members of a derived class are destroyed before
    // those of its base, so it is the engine.reset() in the base TearDown that keeps the engine
    // from outliving them.
    std::unique_ptr<historian::Historian> history;
    std::unique_ptr<security::AuditLogger> audit;
};

TEST_F(ScriptDatabaseTest, ScriptsQueryAndWriteNamedConnectionsWithinTheirRights) {
    // This temporary connection closes at the end of the statement. Without OPEN_CREATE it throws
    // when the file is absent, so it relies on the 'plant' backend having created plant.db in
    // SetUp.
    SQLite::Database(dir.file("plant.db"), SQLite::OPEN_READWRITE).exec("CREATE TABLE batch (id INTEGER, name TEXT)");
    // evaluate() runs as the gateway by default, and even that caller is turned away until raw
    // writes are switched on below.
    const std::string insert = "arvane.db.run_non_query('INSERT INTO batch VALUES (1, 2)', 'plant')";
    EXPECT_TRUE(evaluate(insert).error.starts_with("RuntimeError: [arvane.db.run_non_query] disabled")) << insert;

    engine->services().setAllowRawNonQuery(true);
    const Evaluation inserted = evaluate(
        "return arvane.db.run_non_query('INSERT INTO batch VALUES (:id, :name)', 'plant', {'id': 7, 'name': 'mix'})");
    EXPECT_EQ(inserted.result, "1") << inserted.error;

    struct Case {
        const char* code;
        const char* result;
        const char* errorStart;
    };
    // The id column comes back as the number 7 when parameters are passed and as the string "7"
    // when none are. The row limit is tried both with and without parameters as well.
    const Case cases[] = {
        {"return arvane.db.run_query('SELECT id, name FROM batch WHERE id = :id', 'plant', {'id': 7})",
         R"([{"id":7,"name":"mix"}])", ""},
        {"return arvane.db.run_query('SELECT id FROM batch', 'plant')", R"([{"id":"7"}])", ""},
        {"return arvane.db.run_query('DELETE FROM batch', 'plant')", "null", "RuntimeError: [arvane.db.run_query] "},
        {"return arvane.db.run_query('SELECT 1', 'nowhere')", "null", "RuntimeError: [arvane.db.run_query] "},
        {"return arvane.db.run_query('SELECT 1', 'plant', [1])", "null",
         "RuntimeError: [arvane.db.run_query] params must be a dict or None"},
        // Up to 50000 rows come back; one more is refused whole, never cut short.
        {"return len(arvane.db.run_query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
         "50000) SELECT x FROM c', 'plant'))",
         "50000", ""},
        {"return len(arvane.db.run_query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
         "50001) SELECT x FROM c', 'plant'))",
         "null", "RuntimeError: [arvane.db.run_query] the query answered with more than 50000 rows"},
        {"return len(arvane.db.run_query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
         ":n) SELECT x FROM c', 'plant', {'n': 10 ** 9}))",
         "null", "RuntimeError: [arvane.db.run_query] the query answered with more than 50000 rows"},
    };
    for (const auto& c : cases) {
        const Evaluation e = evaluate(c.code);
        EXPECT_EQ(e.result, c.result) << c.code;
        // An empty errorStart matches any text, so the successful rows are decided by their
        // result.
        EXPECT_TRUE(e.error.starts_with(c.errorStart)) << c.code << " -> " << e.error;
    }

    // Sessions need their rights; anonymous ones hold none here.
    EXPECT_EQ(evaluate("return arvane.db.run_query('SELECT 1', 'plant')", "null", anonymousScriptCaller()).error,
              "RuntimeError: [arvane.db.run_query] refused: this caller needs the HistoryRead capability");
    EXPECT_EQ(evaluate("return arvane.db.run_non_query('DELETE FROM batch', 'plant')", "null", anonymousScriptCaller()).error,
              "RuntimeError: [arvane.db.run_non_query] refused: this caller needs the KordoConfig capability");
    // Only the insert that ran is expected here. The call made while raw writes were off and the
    // anonymous DELETE were both refused, and neither leaves a row under this action.
    const auto rows = auditRows("SCRIPT_DB_NONQUERY");
    ASSERT_EQ(rows.size(), 1u);
    // The row holds the statement with its placeholders :id and :name, so the bound values 7 and
    // 'mix' stay out of it.
    EXPECT_EQ(rows[0], "script plant: INSERT INTO batch VALUES (:id, :name) attempt");
}

TEST_F(ScriptDatabaseTest, HistoryOfATagComesBackInSeconds) {
    // Records carry nanoseconds since the epoch, while scripts work in seconds. The std::int64_t
    // operand makes the product 64-bit: 1.7e18 fits below the limit of about 9.2e18, where a
    // 32-bit int would overflow.
    history->enqueue(historian::HistoryRecord{"[DEFAULT]Input", std::int32_t{5}, core::TagQuality::Good,
                                              std::int64_t{1'700'000'000} * 1'000'000'000, "plant"});
    // The record is only queued so far; the flush gets it written before the query below looks for
    // it.
    history->flush();
    const Evaluation e = evaluate(
        "return arvane.query_history('[DEFAULT]Input', 1699999999, 1700000001, 'plant')");
    EXPECT_EQ(e.result, R"([{"value":5,"quality":"Good","timestamp":1700000000}])") << e.error;
    // A range without records answers an empty list and not an error, here with an empty
    // connection name too.
    EXPECT_EQ(evaluate("return arvane.query_history('[DEFAULT]Input', 0, 1, '')").result, "[]");
    EXPECT_EQ(evaluate("return arvane.query_history('[DEFAULT]Input', 0, 1, 'plant')", "null", anonymousScriptCaller()).error,
              "RuntimeError: [arvane.query_history] refused: this caller needs the HistoryRead capability");
}

TEST_F(ScriptDatabaseTest, HistoryAggregatesIntoBucketsByMode) {
    constexpr std::int64_t t0 = 1'700'000'000;
    // Ten samples one second apart hold the values 0 to 9, so a single bucket over the range
    // averages 45 / 10 = 4.5, with a minimum of 0 and a maximum of 9.
    for (std::int32_t i = 0; i < 10; ++i) {
        history->enqueue(historian::HistoryRecord{"[DEFAULT]Input", i, core::TagQuality::Good,
                                                  (t0 + i) * 1'000'000'000, "plant"});
    }
    history->flush();
    const std::string range = "'[DEFAULT]Input', " + std::to_string(t0) + ", " + std::to_string(t0 + 10);
    // Each args text brings its own leading comma, because it is appended to the tag and the two
    // ends of the range.
    const auto aggregate = [&](const std::string& args) {
        return evaluate("return arvane.query_history_aggregate(" + range + args + ")");
    };
    // Gives the only bucket of a run, or a null JSON value when the run failed or answered another
    // number of buckets.
    const auto bucket = [](const Evaluation& e) {
        const auto buckets = nlohmann::json::parse(e.ok ? e.result : "[]");
        return buckets.size() == 1 ? buckets[0] : nlohmann::json();
    };

    const auto avg = bucket(aggregate(", 'avg', 1, 'plant'"));
    EXPECT_EQ(avg["value"], 4.5) << avg;
    EXPECT_EQ(avg["count"], 10);
    EXPECT_EQ(avg["timestamp"], t0);
    EXPECT_EQ(avg["quality"], "Good");
    EXPECT_TRUE(avg["covered_seconds"].is_number());
    // The mode is accepted in upper case. Its value is null, and the answer lies in min and max.
    const auto spread = bucket(aggregate(", 'RANGE', 1, 'plant'"));
    EXPECT_TRUE(spread["value"].is_null()) << spread;
    EXPECT_EQ(spread["min"], 0.0);
    EXPECT_EQ(spread["max"], 9.0);
    // Ten seconds split five ways put two samples in each bucket, so none is empty.
    EXPECT_EQ(nlohmann::json::parse(aggregate(", 'max', 5, 'plant'").result).size(), 5u);
    // 5000 buckets and a hold of 0 are the outermost values accepted; 5001 and -1 are refused
    // below.
    EXPECT_EQ(aggregate(", 'avg', 5000, 'plant', 0").ok, true);
    EXPECT_EQ(aggregate(", 'avg'").result, "[]");

    // Bad arguments raise ValueError, whereas a missing right raises RuntimeError, so a script can
    // tell the two apart.
    const std::pair<const char*, const char*> refusals[] = {
        {", 'median', 1, 'plant'",
         "ValueError: arvane.query_history_aggregate: mode must be avg, min, max, first, last, range, "
         "timeWeightedAvg or integral, not 'median'"},
        {", 'avg', 0, 'plant'", "ValueError: arvane.query_history_aggregate: buckets must be between 1 and 5000"},
        {", 'avg', 5001, 'plant'", "ValueError: arvane.query_history_aggregate: buckets must be between 1 and 5000"},
        {", 'avg', 1, 'plant', -1", "ValueError: arvane.query_history_aggregate: max_hold_seconds must be >= 0"},
    };
    for (const auto& [args, error] : refusals) EXPECT_EQ(aggregate(args).error, error) << args;
    EXPECT_EQ(evaluate("return arvane.query_history_aggregate(" + range + ", 'avg', 1, 'plant')", "null",
                       sessionScriptCaller("viewer", "no-such-role"))
                  .error,
              "RuntimeError: [arvane.query_history_aggregate] refused: this caller needs the HistoryRead capability");
}

TEST_F(ScriptDatabaseTest, NamedQueriesBindTheirTypedParameters) {
    const std::string config = dir.file("project.json");
    const std::string defaultDb = dir.file("history.db");
    {
        // The inner block closes this connection before the engine uses the file. The blob
        // x'000102' shows how bytes come back to a script: as base64, here AAEC.
        SQLite::Database db(defaultDb, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE runs (id INTEGER, line TEXT, rate REAL, raw BLOB)");
        db.exec("INSERT INTO runs VALUES (1, 'A', 1.5, x'000102'), (2, 'B', 2.5, NULL), (3, 'A', 3.5, NULL)");
    }
    SQLite::Database(dir.file("plant.db"), SQLite::OPEN_READWRITE).exec("CREATE TABLE batch (id INTEGER, name TEXT)");
    // A query with no database, or an empty one, runs on the default database. 'sneaky' opens with
    // WITH, as a read might, but deletes; 'twice' puts a DELETE behind a SELECT.
    const nlohmann::json queries = nlohmann::json::array({
        {{"name", "byLine"},
         {"sql", "SELECT id, rate, raw FROM runs WHERE line = :line AND id >= :from ORDER BY id"},
         {"parameters", {{{"name", "line"}}, {{"name", "from"}, {"type", "int"}, {"defaultValue", 0}}}}},
        {{"name", "sneaky"}, {"database", ""}, {"sql", "WITH x AS (SELECT 1) DELETE FROM runs"}},
        {{"name", "twice"}, {"sql", "SELECT 1; DELETE FROM runs"}},
        {{"name", "addBatch"},
         {"database", "plant"},
         {"queryType", "update"},
         {"sql", "INSERT INTO batch VALUES (:id, 'mix')"},
         {"parameters", {{{"name", "id"}, {"type", "int"}}}}},
        {{"name", "batches"}, {"database", "plant"}, {"sql", "SELECT id, name FROM batch"}},
        {{"name", "empty"}, {"sql", ""}},
    });
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before a query needs it.
    std::ofstream(config) << nlohmann::json{{"projects", {{{"name", "plant"}, {"namedQueries", queries}}}}}.dump();

    const std::string prefix = "RuntimeError: [arvane.queries.execute] ";
    EXPECT_EQ(evaluate("return arvane.queries.execute('byLine')").error, prefix + "named-query context not configured");
    core::ConfigStore configStore;
    const core::ConfigService configService(configStore, config);
    // The context points to a local config service while the engine lives on until TearDown, so
    // the context is emptied again before the test returns.
    engine->services().setNamedQueryContext({&configService, defaultDb});
    struct Case {
        const char* call;
        const char* result;
        std::string error;
    };
    // For 'byLine' the text '2' is converted to the int 2, which leaves only id 3 on line A;
    // without 'from' the default 0 applies and ids 1 and 3 come back. Order matters at the end:
    // 'batches' reads the row that 'addBatch' has just inserted.
    const Case cases[] = {
        {"'byLine', {'line': 'A', 'from': '2'}", R"([{"id":3,"rate":3.5,"raw":null}])", ""},
        {"'byLine', {'line': 'A'}", R"([{"id":1,"rate":1.5,"raw":"AAEC"},{"id":3,"rate":3.5,"raw":null}])", ""},
        {"'byLine', {'line': 'A', 'from': 'soon'}", "null", prefix + "parameter 'from' is not a valid int"},
        {"'byLine'", "null", prefix + "missing value for parameter 'line'"},
        {"'byLine', ['A']", "null", prefix + "params must be a dict or None"},
        {"'sneaky'", "null", prefix + "a named query on the default database may only read"},
        {"'twice'", "null", prefix + "a named query runs a single statement"},
        {"'nothing'", "null", prefix + "named query not found: nothing"},
        {"'empty'", "null", prefix + "named query has no SQL"},
        {"'addBatch', {'id': 4}", "1", ""},
        {"'batches'", R"([{"id":4,"name":"mix"}])", ""},
    };
    for (const auto& c : cases) {
        const Evaluation e = evaluate(std::string("return arvane.queries.execute(") + c.call + ")");
        EXPECT_EQ(e.result, c.result) << c.call << " -> " << e.error;
        EXPECT_EQ(e.error, c.error) << c.call;
    }
    // The three seeded rows are still there, so neither 'sneaky' nor 'twice' deleted anything.
    EXPECT_EQ(SQLite::Database(defaultDb).execAndGet("SELECT count(*) FROM runs").getInt(), 3);
    EXPECT_EQ(evaluate("return arvane.queries.execute('byLine', {'line': 'A'})", "null", anonymousScriptCaller()).error,
              prefix + "refused: this caller needs the HistoryRead capability");
    // A config path that does not exist shows up when a query is executed, as an error of that
    // call.
    const core::ConfigService missingConfig(configStore, config + ".missing");
    engine->services().setNamedQueryContext({&missingConfig, defaultDb});
    EXPECT_EQ(evaluate("return arvane.queries.execute('byLine')").error, prefix + "cannot open project config");
    engine->services().setNamedQueryContext({});
}

// A query that would count for minutes ends with the run that asked for it
// (the evaluation's few seconds), whichever way the script reached the
// database; the engine answers the next script as usual.
TEST_F(ScriptDatabaseTest, RunawayQueriesEndWithTheirRun) {
    // count(*) folds 400 million rows into one, so the limit on returned rows cannot end this
    // query and only time can. The text holds no single quotes, which lets it sit inside a Python
    // '...' literal below.
    const std::string runaway =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400000000) SELECT count(*) AS n FROM c";
    const std::string config = dir.file("project.json");
    const std::string defaultDb = dir.file("history.db");
    SQLite::Database(defaultDb, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t (x INTEGER)");
    std::ofstream(config) << nlohmann::json{{"projects", {{{"name", "plant"},
                                                           {"namedQueries", {{{"name", "count"}, {"sql", runaway}}}}}}}}
                                 .dump();
    core::ConfigStore configStore;
    const core::ConfigService configService(configStore, config);
    engine->services().setNamedQueryContext({&configService, defaultDb});
    // The three ways are a call without parameters, one with an empty dict, and a named query. The
    // last element is made a std::string so that the list has one element type.
    for (const std::string& call : {"arvane.db.run_query('" + runaway + "', 'plant')",
                                    "arvane.db.run_query('" + runaway + "', 'plant', {})",
                                    std::string("arvane.queries.execute('count')")}) {
        const Evaluation e = evaluate("return " + call);
        EXPECT_FALSE(e.ok) << call << " -> " << e.result;
        // Which of the two notices first is left open: the query reaching its deadline or the time
        // limit of the run itself.
        const bool stopped = e.error.find("ran past its caller's deadline") != std::string::npos ||
                             e.error.starts_with("Timeout: ");
        EXPECT_TRUE(stopped) << call << " -> " << e.error;
    }
    EXPECT_EQ(evaluate("return 1 + 1").result, "2");
    engine->services().setNamedQueryContext({});
}

// A hosted run's query comes back to the gateway as a call, and the call
// carries what is left of the run's time: a gateway script's runaway query
// ends with the script's own limit, which the script learns in time to say so.
TEST_F(ScriptDatabaseTest, AForwardedQueryEndsWithItsHostedRun) {
    // SetUp has already started the engine, so it is stopped here and comes up again below with
    // two script hosts.
    engine->stop();
    ScriptHostOptions options;
    options.executable = KORDO_SCRIPT_HOST;
    options.size = 2;
    engine->setScriptHosts(options);
    // The script catches BaseException because an interruption need not be an Exception. Its last
    // write tells how the query ended: 'finished' for a full count, otherwise 'stopped: ' and the
    // exception type.
    core::ScriptDefinition counting;
    counting.name = "counting";
    counting.trigger = core::ScriptTrigger::Startup;
    counting.timeoutMs = 1500;
    counting.source =
        "try:\n    arvane.db.run_query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
        "400000000) SELECT count(*) AS n FROM c', 'plant')\n    arvane.write_tag('[DEFAULT]Text', 'finished')\n"
        "except BaseException as e:\n    arvane.write_tag('[DEFAULT]Text', 'stopped: ' + type(e).__name__)\n";
    engine->loadScripts({counting});
    ASSERT_TRUE(engine->start());
    // The fixture creates Text as 'idle', so the first other value is the script's verdict. The
    // wait is far longer than the script's 1500 ms limit.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return std::get<std::string>(value("[DEFAULT]Text")) != "idle"; },
                                            std::chrono::seconds(20)));
    EXPECT_TRUE(std::get<std::string>(value("[DEFAULT]Text")).starts_with("stopped: "))
        << std::get<std::string>(value("[DEFAULT]Text"));
}

TEST_F(ScriptDatabaseTest, LegacyImportsSwitchIsAuditedAsTheGateway) {
    engine->setLegacyImports(true);
    // Repeating the current setting leaves no second row, so three calls make two audit rows.
    engine->setLegacyImports(true);
    engine->setLegacyImports(false);
    EXPECT_EQ(auditRows("SCRIPT_SANDBOX_LEGACY_IMPORTS"),
              (std::vector<std::string>{"system enabled success", "system disabled success"}));
}

}  // namespace

}  // namespace arvane::scripting::test

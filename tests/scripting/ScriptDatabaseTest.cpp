#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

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
    void SetUp() override {
        ScriptEngineFixture::SetUp();
        auto registry = std::make_unique<historian::DatabaseConnectionRegistry>(
            std::make_unique<historian::SqliteBackend>(dir.file("buffer.db")), 30000);
        registry->addConnection("plant", std::make_unique<historian::SqliteBackend>(dir.file("plant.db")));
        history = std::make_unique<historian::Historian>(std::move(registry), historian::HistorianOptions{});
        history->registry()->start();
        audit = std::make_unique<api::AuditLogger>(dir.file("audit.db"));
        setModuleQueryBackend(history.get());
        setModuleAuditLogger(audit.get());
        ASSERT_TRUE(engine->start());
    }
    void TearDown() override {
        ScriptEngineFixture::TearDown();
        setModuleQueryBackend(nullptr);
        setModuleAuditLogger(nullptr);
        setAllowRawNonQuery(false);
        history->registry()->stop();
    }
    std::vector<std::string> auditRows(const std::string& action) {
        SQLite::Database db(dir.file("audit.db"));
        SQLite::Statement q(db, "SELECT username || ' ' || target || ' ' || result FROM audit_events WHERE action = ?");
        q.bind(1, action);
        std::vector<std::string> rows;
        while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
        return rows;
    }

    std::unique_ptr<historian::Historian> history;
    std::unique_ptr<api::AuditLogger> audit;
};

TEST_F(ScriptDatabaseTest, ScriptsQueryAndWriteNamedConnectionsWithinTheirRights) {
    SQLite::Database(dir.file("plant.db"), SQLite::OPEN_READWRITE).exec("CREATE TABLE batch (id INTEGER, name TEXT)");
    const std::string insert = "arvane.db.run_non_query('INSERT INTO batch VALUES (1, 2)', 'plant')";
    EXPECT_TRUE(evaluate(insert).error.starts_with("RuntimeError: [arvane.db.run_non_query] disabled")) << insert;

    setAllowRawNonQuery(true);
    const Evaluation inserted = evaluate(
        "return arvane.db.run_non_query('INSERT INTO batch VALUES (:id, :name)', 'plant', {'id': 7, 'name': 'mix'})");
    EXPECT_EQ(inserted.result, "1") << inserted.error;

    struct Case {
        const char* code;
        const char* result;
        const char* errorStart;
    };
    const Case cases[] = {
        {"return arvane.db.run_query('SELECT id, name FROM batch WHERE id = :id', 'plant', {'id': 7})",
         R"([{"id":7,"name":"mix"}])", ""},
        {"return arvane.db.run_query('SELECT id FROM batch', 'plant')", R"([{"id":"7"}])", ""},
        {"return arvane.db.run_query('DELETE FROM batch', 'plant')", "null", "RuntimeError: [arvane.db.run_query] "},
        {"return arvane.db.run_query('SELECT 1', 'nowhere')", "null", "RuntimeError: [arvane.db.run_query] "},
        {"return arvane.db.run_query('SELECT 1', 'plant', [1])", "null",
         "RuntimeError: [arvane.db.run_query] params must be a dict or None"},
    };
    for (const auto& c : cases) {
        const Evaluation e = evaluate(c.code);
        EXPECT_EQ(e.result, c.result) << c.code;
        EXPECT_TRUE(e.error.starts_with(c.errorStart)) << c.code << " -> " << e.error;
    }

    // Sessions need their rights; anonymous ones hold none here.
    EXPECT_EQ(evaluate("return arvane.db.run_query('SELECT 1', 'plant')", "null", ScriptCaller{}).error,
              "RuntimeError: [arvane.db.run_query] refused: this caller needs the HistoryRead capability");
    EXPECT_EQ(evaluate("return arvane.db.run_non_query('DELETE FROM batch', 'plant')", "null", ScriptCaller{}).error,
              "RuntimeError: [arvane.db.run_non_query] refused: this caller needs the KordoConfig capability");
    const auto rows = auditRows("SCRIPT_DB_NONQUERY");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "script plant: INSERT INTO batch VALUES (:id, :name) attempt");
}

TEST_F(ScriptDatabaseTest, HistoryOfATagComesBackInSeconds) {
    history->enqueue(historian::HistoryRecord{"[DEFAULT]Input", std::int32_t{5}, core::TagQuality::Good,
                                              std::int64_t{1'700'000'000} * 1'000'000'000, "plant"});
    history->flush();
    const Evaluation e = evaluate(
        "return arvane.query_history('[DEFAULT]Input', 1699999999, 1700000001, 'plant')");
    EXPECT_EQ(e.result, R"([{"value":5,"quality":"Good","timestamp":1700000000}])") << e.error;
    EXPECT_EQ(evaluate("return arvane.query_history('[DEFAULT]Input', 0, 1, '')").result, "[]");
    EXPECT_EQ(evaluate("return arvane.query_history('[DEFAULT]Input', 0, 1, 'plant')", "null", ScriptCaller{}).error,
              "RuntimeError: [arvane.query_history] refused: this caller needs the HistoryRead capability");
}

TEST_F(ScriptDatabaseTest, LegacyImportsSwitchIsAuditedAsTheGateway) {
    engine->setLegacyImports(true);
    engine->setLegacyImports(true);
    engine->setLegacyImports(false);
    EXPECT_EQ(auditRows("SCRIPT_SANDBOX_LEGACY_IMPORTS"),
              (std::vector<std::string>{"system enabled success", "system disabled success"}));
}

}  // namespace

}  // namespace arvane::scripting::test

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "reporting/ReportContext.h"
#include "reporting/ReportDataPreparation.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using nlohmann::json;

TEST(ReportDataPreparation, ParameterCoercion) {
    EXPECT_EQ(coerceParameterValue("n", "integer", "", json(nullptr)), json(nullptr));
    EXPECT_EQ(coerceParameterValue("n", "integer", "12", json(nullptr)), 12);
    EXPECT_EQ(coerceParameterValue("n", "integer", "x", json(nullptr)), "x");
    EXPECT_EQ(coerceParameterValue("n", "integer", "", json(7.9)), 7);
    EXPECT_EQ(coerceParameterValue("n", "integer", "", json("42")), 42);
    EXPECT_EQ(coerceParameterValue("b", "boolean", "", json("No")), false);
    EXPECT_EQ(coerceParameterValue("s", "string", "", json(3)), "3");
    EXPECT_EQ(coerceParameterValue("f", "number", "", json("2.5")), 2.5);
    try {
        coerceParameterValue("n", "integer", "", json(true));
        FAIL();
    } catch (const InvalidParameterError& e) {
        EXPECT_STREQ(e.what(), "parameter 'n' expected integer");
    }
    EXPECT_THROW(coerceParameterValue("n", "integer", "", json(1e300)), InvalidParameterError);
}

TEST(ReportDataPreparation, NamedQueriesOnTheDefaultConnection) {
    kordo::testsupport::TempDir dir("report-nq");
    {
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE t (line TEXT, kg REAL)");
        db.exec("INSERT INTO t VALUES ('L1', 1.5), ('L2', 2.5)");
    }
    ReportSourceServices services;
    services.historianDbPath = dir.file("h.db");
    ReportContext c;
    c.setParameter("line", "L2");
    const json q{{"name", "byLine"}, {"sql", "SELECT kg FROM t WHERE line = :line"},
                 {"parameters", json::array({json{{"name", "line"}}, json{{"name", ""}}})}};
    EXPECT_EQ(runNamedQuerySource("src", q, c, services), (std::vector<json>{json{{"kg", 2.5}}}));

    struct Case {
        json query;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {json{{"name", "e"}}, 400, "Named query 'e' has no SQL"},
        {json{{"sql", "WITH x AS (SELECT 1) SELECT * FROM x"}}, 400,
         "Named query execution failed: QueryExecutor: only SELECT statements are allowed"},
        {json{{"sql", "SELECT :other"}}, 400, "Named query execution failed: QueryExecutor: missing value for parameter ':other'"},
        {json{{"sql", "SELECT * FROM nowhere"}}, 500, "Named query execution failed"},
        {json{{"sql", "SELECT 1"}, {"database", "Default"}}, 501, "Historian registry is unavailable"},
        {json{{"sql", "SELECT 1"}, {"parameters", json::array({json{{"name", "n"}, {"type", "integer"}}})}}, 200, ""},
    };
    ReportContext bad;
    bad.setParameter("n", "not a number");
    for (const auto& k : cases) {
        try {
            runNamedQuerySource("src", k.query, k.status == 200 ? bad : c, services);
            ADD_FAILURE() << k.query.dump();
        } catch (const SourceFetchError& e) {
            EXPECT_EQ(e.status(), k.status == 200 ? 400 : k.status) << k.query.dump();
            if (k.status != 200) EXPECT_EQ(std::string(e.what()), k.message);
            else EXPECT_EQ(std::string(e.what()), "Named query parameter coercion failed: parameter 'n' not an integer");
        }
    }
    services.historianDbPath = dir.file("missing.db");
    try {
        runNamedQuerySource("src", json{{"sql", "SELECT 1"}}, c, services);
        FAIL();
    } catch (const SourceFetchError& e) {
        EXPECT_EQ(e.status(), 501);
    }
}

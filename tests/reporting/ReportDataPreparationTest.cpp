/*
 * Checks how parameter values get their types and how named queries run with them. The first and
 * last tests feed default text and supplied JSON straight into the coercion functions and compare
 * the result or the exception. The middle test builds a small SQLite file, points the source
 * services at it and checks either the rows that come back or the status and message of the thrown
 * error. Its cases share one services object and one context, so a change to either reaches the
 * runs after it.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "reporting/ReportContext.h"
#include "reporting/ReportDataPreparation.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using nlohmann::json;

// The arguments are name, type, default text and supplied value; with a null supplied value the
// default text decides. An unreadable default such as "x" stays text, while a supplied value that
// does not fit the type throws.
TEST(ReportDataPreparation, ParameterCoercion) {
    EXPECT_EQ(coerceParameterValue("n", "integer", "", json(nullptr)), json(nullptr));
    EXPECT_EQ(coerceParameterValue("n", "integer", "12", json(nullptr)), 12);
    EXPECT_EQ(coerceParameterValue("n", "integer", "x", json(nullptr)), "x");
    // The fraction is cut off, not rounded: 7.9 gives 7.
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
    // 1e300 is a valid JSON number but far beyond the integer range, so it is refused instead of
    // being clamped.
    EXPECT_THROW(coerceParameterValue("n", "integer", "", json(1e300)), InvalidParameterError);
}

TEST(ReportDataPreparation, NamedQueriesOnTheDefaultConnection) {
    kordo::testsupport::TempDir dir("report-nq");
    {
        // The inner scope closes this connection before the query runner opens the same file.
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE t (line TEXT, kg REAL)");
        db.exec("INSERT INTO t VALUES ('L1', 1.5), ('L2', 2.5)");
    }
    ReportSourceServices services;
    services.historianDbPath = dir.file("h.db");
    ReportContext c;
    c.setParameter("line", "L2");
    // The second parameter entry has a blank name; it must not stop the query, which binds :line
    // alone.
    const json q{{"name", "byLine"}, {"sql", "SELECT kg FROM t WHERE line = :line"},
                 {"parameters", json::array({json{{"name", "line"}}, json{{"name", ""}}})}};
    EXPECT_EQ(runNamedQuerySource("src", q, c, services), (std::vector<json>{json{{"kg", 2.5}}}));

    struct Case {
        json query;
        RunStatus status;
        std::string message;
    };
    // Rendered is a marker here, not an expected status: it picks the context whose "n" cannot
    // become an integer, and the run must then end as Invalid. The "Default" case fails although
    // historianDbPath is set, because naming a database goes through the registry.
    const std::vector<Case> cases{
        {json{{"name", "e"}}, RunStatus::Invalid, "Named query 'e' has no SQL"},
        {json{{"sql", "WITH x AS (SELECT 1) SELECT * FROM x"}}, RunStatus::Invalid,
         "Named query execution failed: QueryExecutor: only SELECT statements are allowed"},
        {json{{"sql", "SELECT :other"}}, RunStatus::Invalid, "Named query execution failed: QueryExecutor: missing value for parameter ':other'"},
        {json{{"sql", "SELECT * FROM nowhere"}}, RunStatus::Failed, "Named query execution failed"},
        {json{{"sql", "SELECT 1"}, {"database", "Default"}}, RunStatus::Unsupported, "Historian registry is unavailable"},
        {json{{"sql", "SELECT 1"}, {"parameters", json::array({json{{"name", "n"}, {"type", "integer"}}})}}, RunStatus::Rendered, ""},
    };
    ReportContext bad;
    bad.setParameter("n", "not a number");
    for (const auto& k : cases) {
        try {
            runNamedQuerySource("src", k.query, k.status == RunStatus::Rendered ? bad : c, services);
            // Reaching this line means the query ran without an error; ADD_FAILURE records that
            // and lets the remaining cases run.
            ADD_FAILURE() << k.query.dump();
        } catch (const SourceFetchError& e) {
            EXPECT_EQ(e.status(), k.status == RunStatus::Rendered ? RunStatus::Invalid : k.status) << k.query.dump();
            if (k.status != RunStatus::Rendered) EXPECT_EQ(std::string(e.what()), k.message);
            else EXPECT_EQ(std::string(e.what()), "Named query parameter coercion failed: parameter 'n' not an integer");
        }
    }
    // A path with no database file behind it gives Unsupported, unlike the missing table above,
    // which gives Failed.
    services.historianDbPath = dir.file("missing.db");
    try {
        runNamedQuerySource("src", json{{"sql", "SELECT 1"}}, c, services);
        FAIL();
    } catch (const SourceFetchError& e) {
        EXPECT_EQ(e.status(), RunStatus::Unsupported);
    }
}

// Every form a boolean or number parameter arrives in, supplied or as the
// declared default, for named queries (coerce) and for report parameters
// (typeReportParameter, which reads any word given to a boolean).
TEST(ReportDataPreparation, BooleanAndNumberParameterForms) {
    // A null `supplied` means the default text is under test; otherwise the default is empty.
    struct Case {
        const char* type;
        const char* defaultText;
        json supplied;
        json coerced;      // null with `refused`: refused
        json reportTyped;  // what a report parameter gets
        bool refused = false;
    };
    const Case cases[] = {
        {"boolean", "Yes", nullptr, true, true},
        {"boolean", "TRUE", nullptr, true, true},
        {"boolean", "1", nullptr, true, true},
        {"boolean", "off", nullptr, false, false},
        {"boolean", "", "YES", true, true},
        {"boolean", "", "False", false, false},
        {"boolean", "", "maybe", nullptr, false, true},
        {"integer", "10abc", nullptr, 10, 10},
        {"integer", " -7 left", nullptr, -7, -7},
        {"integer", "n/a", nullptr, "n/a", "n/a"},
        {"integer", "", "25 rows", 25, 25},
        {"integer", "", "many", nullptr, nullptr, true},
        {"integer", "", "", nullptr, nullptr, true},
        {"integer", "", "99999999999999999999", nullptr, nullptr, true},
        {"number", "2.5kg", nullptr, 2.5, 2.5},
        {"number", "", "7.5 bar", 7.5, 7.5},
        {"number", "", "1e3x", 1000.0, 1000.0},
        {"number", "", "heavy", nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the assertions below are shared by the whole
        // table.
        SCOPED_TRACE(std::string(c.type) + " default '" + c.defaultText + "' given " + c.supplied.dump());
        if (c.refused) {
            EXPECT_THROW(coerceParameterValue("p", c.type, c.defaultText, c.supplied), InvalidParameterError);
        } else {
            EXPECT_EQ(coerceParameterValue("p", c.type, c.defaultText, c.supplied), c.coerced);
        }
        // The refused flag covers both functions except for booleans: "maybe" throws in
        // coerceParameterValue but becomes true in typeReportParameter.
        if (c.refused && std::string(c.type) != "boolean") {
            EXPECT_THROW(typeReportParameter("p", c.type, c.defaultText, c.supplied), InvalidParameterError);
        } else {
            EXPECT_EQ(typeReportParameter("p", c.type, c.defaultText, c.supplied), c.reportTyped);
        }
    }
    // A named query's declared default reaches its values the same way.
    const json definition{{"parameters", {{{"name", "limit"}, {"type", "integer"}, {"defaultValue", "10abc"}},
                                          {{"name", "all"}, {"type", "boolean"}, {"defaultValue", "Yes"}}}}};
    // No values are supplied, so both entries come from their defaults: "10abc" gives 10 and "Yes"
    // gives true.
    const auto values = buildParameterValues(definition, json::object());
    EXPECT_EQ(values.at("limit"), 10);
    EXPECT_EQ(values.at("all"), true);
}

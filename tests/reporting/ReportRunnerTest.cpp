/*
 * Runs reports from an in-memory JSON document through the runner, with a small SQLite file as the
 * data behind the named query. One request succeeds and is followed from rendered bytes to file
 * name, recorded parameters and stored artifact. The same request object is then changed to walk
 * through the refusals, each of which must return a status with no bytes and no recorded run.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "reporting/ReportRunStore.h"
#include "reporting/ReportRunner.h"
#include "reporting/ReportTestSupport.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using nlohmann::json;

namespace {

// Report r1 is complete, r2 names a query the project does not define, and r3 carries its own SQL
// for a named connection. The last two exist only to be refused.
std::shared_ptr<const json> document() {
    return std::make_shared<const json>(json{
        {"projects",
         {{{"name", "Plant"},
           {"namedQueries", {{{"name", "all"}, {"sql", "SELECT line, kg FROM batches ORDER BY line"}}}},
           {"reporting",
            {{"reports",
              {{{"id", "r1"},
                {"name", "Daily"},
                {"format", "csv"},
                {"parameters", {{{"name", "pw"}, {"type", "password"}, {"defaultValue", "hunter2"}},
                                {{"name", "n"}, {"type", "integer"}, {"defaultValue", "3"}}}},
                {"dataSources", {{{"name", "rows"}, {"type", "namedQuery"}, {"definition", "all"}}}}},
               {{"id", "r2"}, {"dataSources", {{{"name", "x"}, {"type", "namedQuery"}, {"definition", "missing"}}}}},
               {{"id", "r3"}, {"dataSources", {{{"name", "q"}, {"type", "query"}, {"connectionName", "plant"}, {"definition", "SELECT 1"}}}}}}}}}}}}});
}

}  // namespace

TEST(ReportRunner, RunsAreRenderedRecordedAndRedacted) {
    kordo::testsupport::TempDir dir("report-runner");
    {
        // The enclosing block closes this writing connection before the runner is given the path.
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE batches (line TEXT, kg REAL)");
        db.exec("INSERT INTO batches VALUES ('L1', 1.5)");
    }
    ReportRunStore store(dir.file("runs.db"), dir.file("runs"), 100);
    ReportRunnerServices services;
    services.historianDbPath = dir.file("h.db");
    // The services hold a bare pointer, so the store is declared before the runner and outlives
    // it.
    services.runStore = &store;
    services.assetsRoot = dir.file("assets");
    ReportRunner runner(services);
    ReportRunRequest request;
    request.document = document();
    request.project = "Plant";
    request.reportId = "r1";
    request.user = "alice";
    // No format is set, so the report's own csv applies. No parameters are set either, which is
    // why the recorded ones below show n as null, not its default 3, and have no pw entry.
    const auto ok = runner.run(request);
    ASSERT_EQ(ok.status, RunStatus::Rendered) << ok.error;
    // The columns come out as kg, line although the query selects line, kg, so the CSV does not
    // keep the select order. Rows end in CRLF.
    EXPECT_EQ(std::string(ok.rendered.bytes.begin(), ok.rendered.bytes.end()), "kg,line\r\n1.5,L1\r\n");
    // The download name is the report name plus the extension of the format used.
    EXPECT_EQ(ok.fileName, "Daily.csv");
    ASSERT_TRUE(ok.run);
    // What the caller sent, not the defaults typed: a password it did not send
    // is left out.
    EXPECT_EQ(ok.run->params, R"({"n":null})");
    // The stored artifact must hold the same bytes that the caller received.
    EXPECT_EQ(kordo_reporting_test::readText(ok.run->artifactPath), "kg,line\r\n1.5,L1\r\n");

    // A caller's own refusal answers but leaves no run; a 404 is no run at all.
    struct Case {
        std::string project, report, format;
        RunStatus status;
    };
    // An unknown project and an unknown report both count as NotFound. An unknown format and the
    // direct query of r3 are Unsupported, while the missing named query of r2 is Invalid. An empty
    // format leaves the choice to the report.
    const Case cases[] = {
        {"Nope", "r1", "", RunStatus::NotFound},
        {"Plant", "zz", "", RunStatus::NotFound},
        {"Plant", "r1", "docx", RunStatus::Unsupported},
        {"Plant", "r2", "", RunStatus::Invalid},
        {"Plant", "r3", "", RunStatus::Unsupported},
    };
    // The request is reused, so each pass must set all three fields or it would inherit them from
    // the case before.
    for (const auto& c : cases) {
        request.project = c.project;
        request.reportId = c.report;
        request.format = c.format;
        const auto out = runner.run(request);
        EXPECT_EQ(out.status, c.status) << c.report << ": " << out.error;
        EXPECT_TRUE(out.rendered.bytes.empty());
        // This holds for direct requests. The scheduler tests show that a scheduled run with the
        // same kind of missing query does leave a failed run in the store.
        EXPECT_FALSE(out.run.has_value()) << c.report;
    }
}

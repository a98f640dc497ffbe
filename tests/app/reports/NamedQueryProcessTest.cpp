// Named queries through the real kordo process, on the default history file
// the gateway resolves in its data folder: a runtime user reads rows, a
// caller without a token or without the capability is refused, a select that
// would write leaves the file as it was, an update is audited, and requests
// over a bound are refused without harm.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class NamedQueryProcessTest : public kordo_test::RunningGatewayTest {
protected:
    NamedQueryProcessTest() : RunningGatewayTest("kordo-named-queries") {}

    std::int64_t batchCount() {
        SQLite::Database db((data() / "arvane_history.db").string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM batches").getInt64();
    }
};

TEST_F(NamedQueryProcessTest, RunsSelectsForRuntimeUsersAndRefusesTheRest) {
    fs::create_directories(data());
    {
        SQLite::Database db((data() / "arvane_history.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE batches (line TEXT, kg REAL)");
        db.exec("INSERT INTO batches VALUES ('L1', 1.5), ('L1', 2.25), ('L2', 10.0)");
    }
    const json project = kordo_test::loopbackProject(
        {{"projects",
          {{{"name", "Plant"},
            {"namedQueries",
             {{{"name", "perLine"},
               {"sql", "SELECT line, SUM(kg) AS total FROM batches WHERE line = :line GROUP BY line"},
               {"parameters", {{{"name", "line"}, {"defaultValue", "L1"}}}}},
              // Defaults and values written as people write them.
              {{"name", "forms"},
               {"sql", "SELECT :all AS everything, :limit AS cap, :rows AS asked"},
               {"parameters", {{{"name", "all"}, {"type", "boolean"}, {"defaultValue", "TRUE"}},
                               {{"name", "limit"}, {"type", "integer"}, {"defaultValue", "10abc"}},
                               {{"name", "rows"}, {"type", "integer"}}}}},
              {{"name", "sneaky"}, {"sql", "SELECT 1; DELETE FROM batches"}},
              {{"name", "clear"}, {"queryType", "update"}, {"database", "default"}, {"sql", "DELETE FROM batches"}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const std::string run = "/api/projects/Plant/named-queries/perLine/execute";

    auto r = requestAs(bearer_, "POST", run, {{"parameters", {{"line", "L1"}}}});
    ASSERT_EQ(r.status, 200) << r.body << kordo_->output();
    EXPECT_EQ(json::parse(r.body), (json{{"rowCount", 1}, {"rows", {{{"line", "L1"}, {"total", 3.75}}}}}));

    r = requestAs(bearer_, "POST", "/api/projects/Plant/named-queries/forms/execute", {{"parameters", {{"rows", "25 rows"}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["rows"], (json{{{"asked", 25}, {"cap", 10}, {"everything", 1}}})) << r.body;

    const std::string screens = bearerFor("screens", json::array({"RuntimeAccess"}));
    r = requestAs(screens, "POST", run, {{"parameters", {{"line", "L2"}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["rows"][0]["total"], 10.0);

    EXPECT_EQ(requestAs("", "POST", run, json::object()).status, 401);
    const std::string reportsOnly = bearerFor("reportsonly", json::array({"ReportView"}));
    EXPECT_EQ(requestAs(reportsOnly, "POST", run, json::object()).status, 403);
    // The list shows statements: designers only.
    EXPECT_EQ(requestAs(screens, "GET", "/api/projects/Plant/named-queries").status, 403);
    r = requestAs(bearer_, "GET", "/api/projects/Plant/named-queries");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).size(), 4u);

    // Over a bound: too many parameters, a body over the limit, a long name.
    json many = json::object();
    for (int i = 0; i < 65; ++i) many["p" + std::to_string(i)] = i;
    EXPECT_EQ(requestAs(screens, "POST", run, {{"parameters", many}}).status, 400);
    const int huge = requestAs(screens, "POST", run, {{"parameters", {{"line", std::string(100 * 1024, 'x')}}}}).status;
    EXPECT_EQ(huge, 413);
    EXPECT_EQ(requestAs(screens, "POST", "/api/projects/Plant/named-queries/" + std::string(200, 'q') + "/execute",
                        json::object())
                  .status,
              404);

    // Neither a chained statement nor an update reaches the file through a
    // select or without TagWrite; the refused update is audited.
    EXPECT_EQ(requestAs(bearer_, "POST", "/api/projects/Plant/named-queries/sneaky/execute", json::object()).status, 400);
    EXPECT_EQ(requestAs(screens, "POST", "/api/projects/Plant/named-queries/clear/execute", json::object()).status, 403);
    EXPECT_EQ(batchCount(), 3);
    r = requestAs(bearer_, "GET", "/api/audit/log?action=EXECUTE_NAMED_QUERY_UPDATE");
    EXPECT_NE(r.body.find("Plant/clear"), std::string::npos) << r.body;
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

}  // namespace

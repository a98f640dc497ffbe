// Reports through the real kordo process, as someone who should not get
// everything: tag sources read as the render's caller (on demand) or as the
// gateway (scheduled) and leave out a tag nobody may read; uploads go only
// where the outbound rules allow and credentials only to their own host;
// delivery limits saved at run time apply to the next delivery; run history,
// parameters and exports behave for the forms people really write.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string shell(const std::string& command) { return kordo::testsupport::commandOutput(command + " 2>&1"); }

json memoryTag(const std::string& path, json initial, json extra = json::object()) {
    json tag = {{"path", path}, {"type", "memory"}, {"dataType", "double"}, {"initialValue", std::move(initial)}};
    tag.update(extra);
    return tag;
}

// Two tags: one anybody signed in may read, one whose CanRead is false.
json plantTags() {
    return {{{"name", "DEFAULT"},
             {"tags", {memoryTag("Boiler/Temp", 21.5), memoryTag("Vault/Key", 4242, {{"canRead", false}})}}}};
}

json label(const std::string& text, int y = 0) {
    return {{"type", "label"}, {"y", y}, {"width", 500}, {"properties", {{"text", text}}}};
}

// A page that prints both tags; a query source named like a word of its text.
json boardReport(const std::string& id, const std::string& name) {
    return {{"id", id},
            {"name", name},
            {"format", "html"},
            {"parameters",
             {{{"name", "all"}, {"type", "boolean"}, {"defaultValue", "Yes"}},
              {{"name", "limit"}, {"type", "integer"}, {"defaultValue", "10abc"}},
              {{"name", "rows"}, {"type", "integer"}, {"defaultValue", "1"}}}},
            {"dataSources",
             {{{"name", "temp"}, {"type", "tag"}, {"definition", "[DEFAULT]Boiler/Temp"}},
              {{"name", "key"}, {"type", "tag"}, {"definition", "[DEFAULT]Vault/Key"}},
              {{"name", "Temp"}, {"type", "query"}, {"definition", "SELECT broken FROM nowhere"}}}},
            {"layout",
             {{"bands",
               {{{"type", "detail"},
                 {"height", 60},
                 {"shapes",
                  {label("T={tag.[DEFAULT]Boiler/Temp} K={tag.[DEFAULT]Vault/Key}"),
                   label("all={param.all} limit={param.limit} rows={param.rows}", 20)}}}}}}}};
}

class ReportAccessProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ReportAccessProcessTest() : RunningGatewayTest("kordo-report-access") {}


    // Rows of the audit database, one line each, fields joined by '|'.
    std::string auditRows(const std::string& where) const {
        return shell("sqlite3 -separator '|' 'file:" + (data() / "arvane_audit.db").string() +
                     "?mode=ro' \"SELECT action, target, result, ip FROM audit_events WHERE " + where + " ORDER BY id\"");
    }

    static std::size_t lines(const std::string& text) {
        std::size_t n = 0;
        for (const char c : text) n += c == '\n';
        return n;
    }

    // Waits (on the condition, up to the next minute boundary and a little)
    // until `ready` holds.
    template <typename Ready>
    bool waitUntil(Ready ready, std::chrono::seconds limit = std::chrono::seconds(100)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    }
};

TEST_F(ReportAccessProcessTest, OnDemandRendersReadAsTheCallerAndKeepEveryRun) {
    fs::create_directories(data());
    {
        SQLite::Database db((data() / "arvane_history.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE batches (line TEXT, kg REAL)");
        db.exec("INSERT INTO batches VALUES ('L1', 1.5), ('L2', 2.5)");
    }
    json sheet{{"id", "sheet"},
               {"name", "Sheet"},
               {"format", "csv"},
               {"dataSources",
                {{{"name", "Sales"}, {"type", "namedQuery"}, {"definition", "lines"}},
                 {{"name", "Sales"}, {"type", "query"}, {"definition", "SELECT kg FROM batches ORDER BY kg"}},
                 {{"name", "Odd"},
                  {"type", "query"},
                  {"definition", "SELECT char(9) || '=1+1' AS tab, char(13) || '=2+2' AS cr, '@x' AS at, "
                                 "CAST(X'4DFC6C6C6572' AS TEXT) AS latin"}}}}};
    const json project = kordo_test::loopbackProject(
        {{"reportRunRetention", 0},
         {"providers", plantTags()},
         {"projects",
          {{{"name", "Plant"},
            {"namedQueries", {{{"name", "lines"}, {"sql", "SELECT line FROM batches ORDER BY line"}}}},
            {"reporting", {{"enabled", true}, {"reports", {boardReport("board", "Board"), sheet}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));

    // A viewer sees the tag it may read; nobody sees the one whose CanRead
    // is false (REST answers 404 for it), and the unused broken query whose
    // name is only a word of the page's text does not run.
    const std::string viewer = bearerFor("viewer", json::array({"ReportView", "RuntimeAccess", "HistoryRead"}));
    EXPECT_EQ(requestAs(viewer, "GET", "/api/tags/[DEFAULT]Vault/Key").status, 404);
    for (const auto& who : {viewer, bearer_}) {
        const auto r = requestAs(who, "POST", "/api/reports/Plant/Board/render", {{"parameters", {{"rows", "25 rows"}}}});
        ASSERT_EQ(r.status, 200) << r.body << kordo_->output();
        EXPECT_NE(r.body.find("T=21.5 K={tag.[DEFAULT]Vault/Key}"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("4242"), std::string::npos) << r.body;
        // Defaults and values read as people write them.
        EXPECT_NE(r.body.find("all=true limit=10 rows=25"), std::string::npos) << r.body;
    }
    // A viewer without runtime access reads no tag at all through a report.
    const std::string reportsOnly = bearerFor("reportsonly", json::array({"ReportView"}));
    auto r = requestAs(reportsOnly, "POST", "/api/reports/Plant/Board/render", json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(requestAs(reportsOnly, "GET", "/api/tags/[DEFAULT]Boiler/Temp").status, 403);
    EXPECT_NE(r.body.find("T={tag.[DEFAULT]Boiler/Temp}"), std::string::npos) << r.body;

    // A retention of 0 keeps every run.
    r = requestAs(bearer_, "GET", "/api/reports/Plant/Board/runs");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).size(), 3u) << r.body;

    // The export runs the query source, not the named query's rows of the
    // same name, and guards every leading formula character.
    r = requestAs(bearer_, "POST", "/api/reports/Plant/Sheet/render", json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("# data source: Sales\r\nline\r\nL1\r\nL2\r\n\r\n# data source: Sales\r\nkg\r\n1.5\r\n2.5\r\n"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("at,cr,latin,tab\r\n'@x,\"'\r=2+2\",M\xFCller,'\t=1+1\r\n"), std::string::npos) << r.body;

    r = requestAs(bearer_, "POST", "/api/reports/Plant/Sheet/render", {{"format", "excel"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const fs::path xlsx = dir_ / "sheet.xlsx";
    std::ofstream(xlsx, std::ios::binary) << r.body;
    const std::string read = shell("/usr/bin/python3 -W ignore -c \"import openpyxl,json; wb=openpyxl.load_workbook('" + xlsx.string() +
                                   "'); print(json.dumps([wb.sheetnames, [[c.value for c in row] for ws in wb.worksheets for row in ws.iter_rows()]]))\"");
    const json got = json::parse(read, nullptr, false);
    ASSERT_TRUE(got.is_array()) << read;
    EXPECT_EQ(got[0], (json{"Sales", "Sales (2)", "Odd"}));
    EXPECT_EQ(got[1][4], (json{1.5}));
    EXPECT_EQ(got[1][7][2], "M\xEF\xBF\xBDller") << read;
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

// One minute boundary of the real clock: the document's own report runs as
// project "default" with the gateway's reading of the tags and without its
// broken history source; uploads to loopback are refused by the default
// outbound rules, a credential named for another host is never sent; a run
// whose delivery failed keeps its document, and no audit row's address field
// carries a cause.
TEST_F(ReportAccessProcessTest, AScheduledRunReadsAsTheGatewayAndUploadsOnlyWhereAllowed) {
    if (shell("/usr/bin/python3 -c 'import pyftpdlib' && echo ok").find("ok") == std::string::npos)
        GTEST_SKIP() << "python3-pyftpdlib is not installed";
    fs::create_directories(data());
    fs::create_directories(dir_ / "ftp-root");
    const auto ftpPort = kordo::testsupport::reserveTcpPort();
    kordo::testsupport::ChildProcess ftp(dir_, {"/usr/bin/python3", std::string(KORDO_SOURCE_DIR) + "/tests/peers/ftp_server.py",
                                        std::to_string(ftpPort), (dir_ / "ftp-root").string(), "reporter", "s3cret"},
                                 {}, "ftp");
    ASSERT_TRUE(ftp.waitForOutput("starting FTP server")) << ftp.output();
    std::ofstream(data() / "arvane_secrets.json")
        << json{{"jwtSecret", kordo_test::kTestJwtSecret},
                {"secrets", {{"report-ftp:plant", "reporter:s3cret"}, {"report-ftp:127.0.0.1", "reporter:s3cret"}}}}.dump();
    fs::permissions(data() / "arvane_secrets.json", fs::perms::owner_read | fs::perms::owner_write);

    const json everyMinute = {{{"enabled", true}, {"cronExpression", "* * * * *"}, {"timezone", "UTC"}}};
    json top = boardReport("top", "Top");
    top["dataSources"].push_back({{"name", "trend"}, {"type", "tagHistory"}, {"definition", R"({"tags": []})"}});
    top["schedules"] = everyMinute;
    top["distribution"] = {{"filePath", "top/{name}.html"}};
    const std::string url = "ftp://127.0.0.1:" + std::to_string(ftpPort) + "/in";
    const json layout = {{"bands", {{{"type", "detail"}, {"height", 14}, {"shapes", {label("tick")}}}}}};
    // Its script source fails with a credential in its error: the run goes on
    // without it, and the log says so redacted.
    const std::string scriptSecret = "kx-51d04b867f3a9c2e";
    json leak{{"id", "leak"}, {"name", "Leak"}, {"format", "csv"}, {"layout", layout}, {"schedules", everyMinute},
              {"dataSources", {{{"name", "rows"}, {"type", "script"}, {"definition", "failing"}}}},
              {"distribution", {{"ftpUrl", url}, {"ftpCredentialRef", "report-ftp:plant"}}}};
    json loop = leak;
    loop.erase("dataSources");
    loop["id"] = "loop";
    loop["name"] = "Loop";
    loop["distribution"]["ftpCredentialRef"] = "report-ftp:127.0.0.1";
    const json project = kordo_test::loopbackProject(
        {{"providers", plantTags()},
         {"reporting", {{"enabled", true}, {"reports", {top}}}},
         {"projects",
          {{{"name", "Plant"},
            {"projectScripts", {{{"name", "failing"}, {"body", "raise ValueError('token=" + scriptSecret + "')\n"}}}},
            {"reporting", {{"enabled", true}, {"reports", {leak, loop}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));

    const fs::path page = data() / "report-output" / "top" / "Top.html";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(page); })) << kordo_->output();
    const std::string html = kordo::testsupport::readFile(page);
    EXPECT_NE(html.find("T=21.5 K={tag.[DEFAULT]Vault/Key}"), std::string::npos) << html;
    EXPECT_EQ(html.find("4242"), std::string::npos) << html;
    EXPECT_TRUE(kordo_->waitForOutput("tagHistory source 'trend' has an invalid definition", std::chrono::seconds(5)));

    json runs;
    for (const char* name : {"Leak", "Loop"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(waitUntil([&] {
            const auto r = requestAs(bearer_, "GET", std::string("/api/reports/Plant/") + name + "/runs");
            runs = json::parse(r.body, nullptr, false);
            return r.status == 200 && runs.is_array() && !runs.empty();
        })) << kordo_->output();
        EXPECT_EQ(runs[0]["user"], "system");
        EXPECT_EQ(runs[0]["status"], "failure");
        EXPECT_FALSE(runs[0].contains("error")) << runs.dump();
        // The rendered document stays downloadable.
        const auto r = requestAs(bearer_, "GET", std::string("/api/reports/Plant/") + name + "/runs/" +
                                                     runs[0]["id"].get<std::string>() + "/download");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.rfind("# report '", 0), 0u) << r.body;
    }
    EXPECT_EQ(ftp.output().find("session opened"), std::string::npos) << ftp.output();
    EXPECT_TRUE(fs::is_empty(dir_ / "ftp-root"));
    EXPECT_TRUE(kordo_->waitForOutput("[SchedulerService] script source 'rows' failed: ", std::chrono::seconds(5)));
    // Stopped, not dropped: its output is read after the last line is written.
    kordo_->signal(SIGTERM);
    EXPECT_EQ(kordo_->wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(kordo_->output().find(scriptSecret), std::string::npos) << kordo_->output();
    EXPECT_EQ(kordo::testsupport::readFile(data() / "logs" / "arvane_kordo.log").find(scriptSecret), std::string::npos);

    const std::string uploads = auditRows("action = 'REPORT_FTP'");
    EXPECT_NE(uploads.find("REPORT_FTP|Leak|failure|refused: the credential 'report-ftp:plant' is made for host 'plant', "
                           "not '127.0.0.1'"),
              std::string::npos)
        << uploads;
    EXPECT_NE(uploads.find("REPORT_FTP|Loop|failure|refused: 127.0.0.1 is a loopback address"), std::string::npos) << uploads;
    const std::string runRows = auditRows("action = 'REPORT_SCHEDULED_RUN'");
    EXPECT_NE(runRows.find("REPORT_SCHEDULED_RUN|Plant/Leak|failure|delivery failed\n"), std::string::npos) << runRows;
    EXPECT_NE(runRows.find("REPORT_SCHEDULED_RUN|Plant/Loop|failure|delivery failed\n"), std::string::npos) << runRows;
    EXPECT_NE(runRows.find("REPORT_SCHEDULED_RUN|default/Top|success|\n"), std::string::npos) << runRows;
    const std::string recorded = shell("sqlite3 -separator '|' 'file:" + (data() / "arvane_report_runs.db").string() +
                                       "?mode=ro' \"SELECT report_name, user, status FROM report_runs ORDER BY report_name\"");
    EXPECT_NE(recorded.find("Top|system|success"), std::string::npos) << recorded;
}

// Two minute boundaries: an invalid limit at start-up gives the strict limits
// the security profile names (10 recipients), and limits saved while the
// gateway runs hold for the next run (one delivery per hour).
TEST_F(ReportAccessProcessTest, DeliveryLimitsAreTheOnesInForceAndApplyLive) {
    fs::create_directories(data());
    const json everyMinute = {{{"enabled", true}, {"cronExpression", "* * * * *"}, {"timezone", "UTC"}}};
    const json layout = {{"bands", {{{"type", "detail"}, {"height", 14}, {"shapes", {label("tick")}}}}}};
    json crowd{{"id", "crowd"}, {"name", "Crowd"}, {"format", "csv"}, {"layout", layout}, {"schedules", everyMinute}};
    json recipients = json::array();
    for (int i = 0; i < 11; ++i) recipients.push_back("ops" + std::to_string(i) + "@plant.example");
    crowd["distribution"] = {{"emailRecipients", recipients}};
    json one = crowd;
    one["id"] = "one";
    one["name"] = "One";
    one["distribution"] = {{"filePath", "one.csv"}};
    json two = one;
    two["id"] = "two";
    two["name"] = "Two";
    two["distribution"] = {{"filePath", "two.csv"}};
    const json project = kordo_test::loopbackProject(
        {{"reportDelivery", {{"maxDeliveriesPerHour", "lots"}}},
         {"projects", {{{"name", "Plant"}, {"reporting", {{"enabled", true}, {"reports", {crowd, one, two}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    EXPECT_TRUE(kordo_->waitForOutput("stay in force", std::chrono::seconds(5)));

    const auto runRows = [&] { return lines(auditRows("action = 'REPORT_SCHEDULED_RUN'")); };
    ASSERT_TRUE(waitUntil([&] { return runRows() >= 3; })) << kordo_->output();
    EXPECT_NE(auditRows("action = 'REPORT_EMAIL'").find("REPORT_EMAIL|Crowd|failure|refused: recipients per report limit"),
              std::string::npos)
        << auditRows("action = 'REPORT_EMAIL'");
    EXPECT_TRUE(fs::exists(data() / "report-output" / "one.csv"));
    EXPECT_TRUE(fs::exists(data() / "report-output" / "two.csv"));
    EXPECT_EQ(auditRows("action = 'REPORT_DELIVERY'"), "");

    auto r = requestAs(bearer_, "PUT", "/api/config/report-limits", {{"maxDeliveriesPerHour", 1}, {"maxRecipientsPerReport", 0}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["restartRequired"], false);
    // The two files of the first minute spent the hour: every delivery of the
    // next minute is refused, the mail now within its limit included.
    ASSERT_TRUE(waitUntil([&] { return runRows() >= 6; })) << kordo_->output();
    const std::string refused = auditRows("action = 'REPORT_DELIVERY'");
    EXPECT_EQ(lines(refused), 3u) << refused;
    EXPECT_NE(refused.find("REPORT_DELIVERY|One|failure|refused: deliveries per hour limit"), std::string::npos) << refused;
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

}  // namespace

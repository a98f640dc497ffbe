// Reports through the real kordo process: a shift report over a tag, a named
// query and a query source in the default history file, rendered over HTTP
// to PDF, HTML, CSV and XLSX, read back by the outside readers, recorded as
// runs that can be listed, downloaded and deleted; callers without a token,
// without the capability and over a bound are refused and change nothing.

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

// Folds the tool's error stream into the returned text, so a check can match messages a tool
// prints there and a failed check shows them. The redirect is appended to the whole string, so in
// a chain joined by && it covers the last command alone.
std::string shellOutput(const std::string& command) { return kordo::testsupport::commandOutput(command + " 2>&1"); }

// Base definition that the tests below use as it stands or copy and override. Its three sources
// are of three kinds (tag, named query, query), and the parameter default "0" lets all five seeded
// batches through. The query sorts by line first, so the rows of one line sit together for the
// bands grouped by line. The space and the two-byte ë in the name exercise path encoding, file
// names and output text at once.
json shiftReport() {
    return json{
        {"id", "shift"},
        {"name", "Shift Zoë"},
        {"pageSize", "a4"},
        {"parameters", {{{"name", "minKg"}, {"type", "number"}, {"defaultValue", "0"}}}},
        {"dataSources",
         {{{"name", "temp"}, {"type", "tag"}, {"definition", "[DEFAULT]Boiler/Temp"}},
          {{"name", "totals"}, {"type", "namedQuery"}, {"definition", "lineTotals"}},
          {{"name", "batches"}, {"type", "query"}, {"definition", "SELECT line, kg FROM batches WHERE kg >= :minKg ORDER BY line, kg"}}}},
        {"layout",
         {{"bands",
           {{{"type", "pageHeader"}, {"height", 40},
             {"shapes", {{{"type", "label"}, {"width", 400}, {"properties", {{"text", "Kesselhaus {tag.[DEFAULT]Boiler/Temp} \xC2\xB0" "C page {page.current}/{page.total}"}}}},
                         {{"type", "image"}, {"x", 450}, {"width", 40}, {"height", 30}, {"properties", {{"src", "../../arvane_secrets.json"}}}}}}},
            {{"type", "group-header"}, {"groupBy", "line"}, {"height", 20},
             {"shapes", {{{"type", "textField"}, {"width", 300}, {"binding", "=concat(\"Line \", ds(batches, line))"}}}}},
            {{"type", "detail"}, {"repeatDataSource", "batches"}, {"height", 14},
             {"shapes", {{{"type", "textField"}, {"width", 300}, {"binding", "{row.line} {row.kg}"}}}}},
            {{"type", "group-footer"}, {"height", 20},
             {"shapes", {{{"type", "textField"}, {"width", 300}, {"binding", "=concat(\"Sum \", sum(ds.batches, kg))"}}}}},
            {{"type", "summary"}, {"height", 140},
             {"shapes", {{{"type", "table"}, {"width", 300}, {"height", 80}, {"properties", {{"dataSource", "totals"}, {"fields", "line,total"}}}},
                         {{"type", "barcode"}, {"x", 320}, {"width", 150}, {"height", 120}, {"properties", {{"symbology", "qr"}, {"value", "shift-42"}}}}}}}}}}}};
}

// The report's name in a path: routes name reports as the report list does.
const std::string kShift = "Shift%20Zo%C3%AB";

// Fixture for the report tests. startWithReports serves the tests that need the history table and
// the shift report; the others build their own project and call startGatewayWith themselves. The
// base class supplies the running process, the admitted token, the request helper and the folders
// used here.
class ReportProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ReportProcessTest() : RunningGatewayTest("kordo-reports") {}

    // Prepares the history file, then starts the gateway with the shift report first and any extra
    // reports after it. A fatal assertion in here returns from this helper alone, so callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE to stop their own test as well.
    void startWithReports(const json& moreReports = json::array()) {
        fs::create_directories(data());
        {
            // The inner block closes this connection before the gateway starts on the same file.
            // The folder has to exist by now, since SQLite creates a missing database file but not
            // a missing directory.
            SQLite::Database db((data() / "arvane_history.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            db.exec("CREATE TABLE batches (line TEXT, kg REAL)");
            // Unfiltered, the lines total 3.75, 10.5 and 7. With minKg at 1 the 0.5 row drops out
            // and L2 comes to 10, which lets a test tell the filtered query from the named query,
            // which takes no parameter.
            db.exec("INSERT INTO batches VALUES ('L1', 1.5), ('L1', 2.25), ('L2', 10.0), ('L2', 0.5), ('L3', 7.0)");
        }
        json reports = json::array({shiftReport()});
        for (const auto& r : moreReports) reports.push_back(r);
        // The tag's 21.5 is the value the page header prints, and lineTotals is the name the
        // report's "totals" source refers to. Renaming either here breaks the report without
        // touching its definition.
        const json project = kordo_test::loopbackProject(
            {{"providers",
              {{{"name", "DEFAULT"},
                {"tags", json::array({{{"path", "Boiler/Temp"}, {"type", "memory"}, {"dataType", "double"}, {"initialValue", 21.5}}})}}}},
             {"projects",
              {{{"name", "Plant"},
                {"namedQueries",
                 {{{"name", "lineTotals"}, {"sql", "SELECT line, SUM(kg) AS total FROM batches GROUP BY line ORDER BY line"}}}},
                {"reporting", {{"enabled", true}, {"reports", reports}}}}}}});
        ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    }

    // The report name goes into the path as given, so a name with spaces or non-ASCII letters must
    // arrive percent-encoded, as kShift is. An empty bearer stands for a caller without a token.
    kordo::testsupport::HttpReply render(const std::string& bearer, const json& body, const std::string& report = kShift) {
        return requestAs(bearer, "POST", "/api/reports/Plant/" + report + "/render", body);
    }


    // Writes a reply body to disk for the outside readers. The stream is a temporary, so it is
    // flushed and closed at the end of its statement, before the path is handed to another
    // process. Binary mode keeps PDF and XLSX bytes unchanged. A second call with the same name
    // overwrites the file.
    fs::path saved(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << body;
        return path;
    }
};

// Makes five successful renders in a row and later expects exactly that many runs, so adding or
// removing a render here means changing the count below.
TEST_F(ReportProcessTest, RendersEveryFormatAndRecordsTheRuns) {
    ASSERT_NO_FATAL_FAILURE(startWithReports());
    auto r = render(bearer_, {{"parameters", {{"minKg", "1"}}}});
    ASSERT_EQ(r.status, 200) << r.body << kordo_->output();
    EXPECT_EQ(r.headers["content-type"], "application/pdf");
    // One "_" for each byte outside [A-Za-z0-9_-], then the UTC time of the reply.
    const std::string disposition = r.headers["content-disposition"];
    // rfind with position 0 tests for a prefix. The space gives one underscore and ë, two bytes in
    // UTF-8, gives two, hence the three in a row; the "20" after them begins the year.
    EXPECT_EQ(disposition.rfind("attachment; filename=\"Shift_Zo___20", 0), 0u) << disposition;
    // The time itself differs on each run of the test, but its width is fixed, so a sample name of
    // the same shape is compared by length alone.
    EXPECT_EQ(disposition.size(), std::string("attachment; filename=\"Shift_Zo___20240501T120000Z.pdf\"").size()) << disposition;
    const std::string runId = r.headers["x-report-run-id"];
    // Fatal, because the id is used below to build paths and file names.
    ASSERT_EQ(runId.size(), 32u);
    const fs::path pdf = saved("shift.pdf", r.body);
    EXPECT_NE(shellOutput("qpdf --check " + pdf.string()).find("No syntax or stream encoding errors"),
              std::string::npos);
    // -layout keeps words of one printed line together, which the phrase searches below rely on,
    // and the final "-" sends the text to standard output.
    const std::string text = shellOutput("pdftotext -enc UTF-8 -layout " + pdf.string() + " -");
    // The literal is split before the C because C is a hex digit: written together, the escape
    // would read as \xB0C. The match also shows that the tag value and both page numbers were
    // filled in.
    EXPECT_NE(text.find("Kesselhaus 21.5 \xC2\xB0" "C page 1/1"), std::string::npos) << text;
    // L2's 0.5 is below the parameter; group sums are those of SQL over the same rows.
    EXPECT_NE(text.find("Sum 3.75"), std::string::npos) << text;
    // L2 has 10.0 and 0.5; with minKg at 1 only the 10.0 is left to sum. The 10.5 looked for below
    // comes from the named query, which ignores the parameter.
    EXPECT_NE(text.find("Sum 10"), std::string::npos) << text;
    EXPECT_NE(text.find("Sum 7"), std::string::npos) << text;
    EXPECT_EQ(text.find("L2 0.5"), std::string::npos) << text;
    EXPECT_NE(text.find("10.5"), std::string::npos) << "the named query's table: " << text;
    // The image outside the assets folder is never read.
    EXPECT_TRUE(kordo_->waitForOutput("is not inside the assets folder", std::chrono::seconds(5)));
    // pdftoppm turns the prefix "page" into page-1.png in the current folder, so the command first
    // changes into the test folder. Reading the picture back proves that the drawn code can be
    // scanned, which a search of the PDF text could not show.
    const auto raster = shellOutput("cd " + dir_.string() + " && pdftoppm -r 150 -png " + pdf.string() +
                                    " page && zbarimg --quiet page-1.png");
    EXPECT_NE(raster.find("QR-Code:shift-42"), std::string::npos) << raster;

    // The body's page settings replace the definition's for this render only.
    r = render(bearer_, {{"orientation", "landscape"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto info = shellOutput("pdfinfo " + saved("landscape.pdf", r.body).string());
    // A4 is 595 by 842 points, so landscape swaps the two. The run of spaces is pdfinfo's own
    // column padding and has to match exactly.
    EXPECT_NE(info.find("Page size:       842 x 595"), std::string::npos) << info;
    // Checks the first file again, rendered without an orientation, to show that the definition's
    // portrait page is what a plain render uses.
    EXPECT_NE(shellOutput("pdfinfo " + pdf.string()).find("Page size:       595 x 842"), std::string::npos);

    r = render(bearer_, {{"format", "xlsx"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    const fs::path xlsx = saved("shift.xlsx", r.body);
    // The Python snippet is in double quotes for the shell, so its own strings use single quotes.
    // It prints the sheet names and the first column of one sheet on a single line that can be
    // searched.
    const auto sheets =
        shellOutput("/usr/bin/python3 -W ignore -c \"import openpyxl; wb=openpyxl.load_workbook('" + xlsx.string() +
                    "'); print(wb.sheetnames, [c.value for c in wb['batches']['A']])\"");
    // The tag source gets no sheet, and the other two keep the order of the definition. Column A
    // is kg although the query selects line first. This render sends no minKg, so the default 0
    // applies and the 0.5 row is back, sorted before the 10 of its line.
    EXPECT_NE(sheets.find("['totals', 'batches'] ['kg', 1.5, 2.25, 0.5, 10, 7]"), std::string::npos) << sheets;

    r = render(bearer_, {{"format", "csv"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/csv; charset=utf-8");
    // Anchored at position 0, so this also shows that the tag source writes no section ahead of
    // the first table. Lines end in CRLF.
    EXPECT_EQ(r.body.rfind("# data source: totals\r\nline,total\r\nL1,3.75\r\n", 0), 0u) << r.body;

    r = render(bearer_, {{"format", "html"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("<title>Shift Zoë</title>"), std::string::npos);

    r = requestAs(bearer_, "GET", "/api/reports/Plant/" + kShift + "/runs");
    ASSERT_EQ(r.status, 200) << r.body;
    const json runs = json::parse(r.body);
    // One run for each render above: PDF, landscape PDF, XLSX, CSV and HTML.
    ASSERT_EQ(runs.size(), 5u);
    // Starts as null and is set only when the id is found, so the is_object check below fails if
    // the run is absent. Searching by id keeps the test independent of the order of the list.
    json pdfRun;
    for (const auto& run : runs)
        if (run["id"] == runId) pdfRun = run;
    ASSERT_TRUE(pdfRun.is_object()) << r.body;
    EXPECT_EQ(pdfRun["status"], "success");
    EXPECT_EQ(pdfRun["trigger"], "on-demand");
    EXPECT_FALSE(pdfRun.contains("error"));
    r = requestAs(bearer_, "GET", "/api/reports/Plant/" + kShift + "/runs/" + runId + "/download");
    ASSERT_EQ(r.status, 200);
    // The download has to equal the reply of the first render byte for byte, although other
    // renders of the same report came after it.
    EXPECT_EQ(r.body, kordo::testsupport::readFile(pdf));
    // Here the run id takes the place that the time has in the name of a fresh render.
    EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"Shift_Zo___" + runId + ".pdf\"");
    // A run is found only under its own project and report.
    EXPECT_EQ(requestAs(bearer_, "GET", "/api/reports/Plant/Other/runs/" + runId + "/download").status, 404);
    EXPECT_EQ(requestAs(bearer_, "GET", "/api/reports/Elsewhere/" + kShift + "/runs/" + runId + "/download").status, 404);
    EXPECT_EQ(requestAs(bearer_, "DELETE", "/api/reports/Plant/Other/runs/" + runId).status, 404);
    // Looks at the disk after the refused delete: the 404 above must have left the stored file
    // alone.
    EXPECT_TRUE(fs::exists(data() / "runs" / (runId + ".pdf")));
    EXPECT_TRUE(fs::exists(data() / "arvane_report_runs.db"));
}

// Goes through the refusals first, then a viewer's successful render and an allowed delete, and
// finally reads the audit database. The audit checks depend on the requests made here and on their
// order, so a new request may change which row a search finds first.
TEST_F(ReportProcessTest, RefusesCallersWithoutTheRightAndRequestsOverABound) {
    const json tall{{"id", "tall"}, {"name", "Tall"},
                    {"layout", {{"bands", json::array({{{"type", "detail"}, {"height", 5000}, {"shapes", json::array()}}})}}}};
    // The connectionName is what makes this report fail; its SQL would be valid by itself. The
    // definition loads with the rest, and the refusal comes when the report is rendered.
    const json elsewhere{{"id", "elsewhere"}, {"name", "Elsewhere"},
                         {"dataSources", {{{"name", "remote"}, {"type", "query"}, {"connectionName", "plant"}, {"definition", "SELECT 1"}}}}};
    ASSERT_NO_FATAL_FAILURE(startWithReports({tall, elsewhere}));
    EXPECT_EQ(render("", json::object()).status, 401);
    // This token is valid but carries another capability, which separates the 403 cases from the
    // 401 of a caller with no token.
    const std::string noReports = bearerFor("historyonly", json::array({"HistoryRead"}));
    EXPECT_EQ(render(noReports, json::object()).status, 403);
    EXPECT_EQ(requestAs(noReports, "GET", "/api/reports/Plant/" + kShift + "/runs").status, 403);

    json many = json::object();
    // Builds 65 distinct names, p0 to p64, so that no key overwrites another and the object really
    // holds 65 entries.
    for (int i = 0; i < 65; ++i) many["p" + std::to_string(i)] = i;
    auto r = render(bearer_, {{"parameters", many}});
    EXPECT_EQ(r.status, 400) << r.body;
    r = render(bearer_, {{"parameters", {{"minKg", std::string(5000, '1')}}}});
    EXPECT_EQ(r.status, 400) << r.body;
    // Sent in capitals while the expected message names 'docx': the format is folded to lower case
    // before it is looked up or reported.
    r = render(bearer_, {{"format", "DOCX"}});
    EXPECT_EQ(r.status, 501) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"error":"Output format 'docx' is not supported \u2014 use pdf, html, csv, or excel"})"_json.dump()) << r.body;
    r = render(bearer_, {{"parameters", {{"minKg", "heavy"}}}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, R"({"error":"parameter 'minKg' not a number"})") << r.body;
    EXPECT_FALSE(r.headers.count("x-report-run-id")) << "a refused parameter is no run";
    r = render(bearer_, json::object(), "Elsewhere");
    EXPECT_EQ(r.status, 501) << r.body;
    EXPECT_NE(r.body.find("Data source 'remote' uses unsupported connection 'plant'"), std::string::npos) << r.body;
    // A band taller than the page is a failed render, and kept as a failed run.
    r = render(bearer_, json::object(), "Tall");
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_NE(r.body.find("Report content exceeds single-page capacity: "), std::string::npos) << r.body;
    EXPECT_TRUE(kordo_->waitForOutput("[ReportRenderController] Band too large: ", std::chrono::seconds(5)));
    r = requestAs(bearer_, "GET", "/api/reports/Plant/Tall/runs");
    ASSERT_EQ(r.status, 200) << r.body;
    const json tallRuns = json::parse(r.body);
    // The failed render still counts as a run, unlike the refused parameter above, which got no
    // run id.
    ASSERT_EQ(tallRuns.size(), 1u) << r.body;
    EXPECT_EQ(tallRuns[0]["status"], "failure");
    // The run keeps the layout code's own error text, which differs from the sentence sent to the
    // caller.
    EXPECT_EQ(tallRuns[0]["error"], "BandFlow: band exceeds page content area");
    r = render(bearer_, json::object(), "nope");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Report not found: nope"})");

    // A viewer renders and reads runs, but may not delete them.
    const std::string viewer = bearerFor("viewer1", json::array({"ReportView"}));
    r = render(viewer, json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string runId = r.headers["x-report-run-id"];
    const std::string runs_ = "/api/reports/Plant/" + kShift + "/runs";
    // The download that follows succeeds, so it also shows that the refused delete left the run in
    // place.
    EXPECT_EQ(requestAs(viewer, "DELETE", runs_ + "/" + runId).status, 403);
    EXPECT_EQ(requestAs(viewer, "GET", runs_ + "/" + runId + "/download").status, 200);
    // %2F keeps the slashes inside one path segment, so the text reaches the route as a single run
    // id. Whether the routing or the id check turns it down is left open, hence two accepted
    // statuses.
    const int traversal = requestAs(bearer_, "GET", runs_ + "/..%2F..%2Farvane_secrets/download").status;
    EXPECT_TRUE(traversal == 400 || traversal == 404) << traversal;
    r = requestAs(bearer_, "DELETE", runs_ + "/" + runId);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(fs::exists(data() / "runs" / (runId + ".pdf")));
    EXPECT_EQ(requestAs(bearer_, "GET", runs_ + "/" + runId + "/download").status, 404);
    // Deleting twice is reported, not ignored: the second call answers 404 and names the run.
    r = requestAs(bearer_, "DELETE", runs_ + "/" + runId);
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("Run not found: " + runId), std::string::npos) << r.body;
    // The refusals above left no run of the shift report.
    r = requestAs(bearer_, "GET", runs_);
    for (const auto& run : json::parse(r.body)) EXPECT_EQ(run["status"], "success") << r.body;
    // Stopped before the audit database is read, so that sqlite3 opens a file the gateway has
    // finished writing.
    ASSERT_NO_FATAL_FAILURE(stopGateway());

    // One audit event per outcome; the caller's parameters only where they
    // were typed, as sent, and never for a refusal before that.
    const std::string rows = shellOutput(
        "sqlite3 -separator '|' '" + (data() / "arvane_audit.db").string() +
        "' \"SELECT username, result, target FROM audit_events WHERE action = 'REPORT_RENDER' ORDER BY id\"");
    // Returns the first row that contains the needle, or an empty string, and the query's ORDER BY
    // id makes "first" mean oldest. With newlines at 10 and 25 around the match it takes 14
    // characters from 11. In the first row rfind gives npos, and npos + 1 wraps to 0, so the same
    // sums start at the beginning. If no newline follows, the length is too large and substr cuts
    // it at the end.
    const auto line = [&](const std::string& needle) {
        const auto at = rows.find(needle);
        return at == std::string::npos ? std::string() : rows.substr(rows.rfind('\n', at) + 1, rows.find('\n', at) - rows.rfind('\n', at) - 1);
    };
    // The target holds the decoded report name, not the percent-encoded one from the path, and a
    // caller without a token is written as anonymous.
    EXPECT_NE(line("status=401").find("anonymous|failure|project=Plant report=Shift Zo\xC3\xAB duration_ms="), std::string::npos) << rows;
    EXPECT_NE(line("status=403").find("page_count=0 status=403 bytes_out=0"), std::string::npos) << rows;
    EXPECT_EQ(line("status=403").find("params="), std::string::npos) << rows;
    // The needle includes "params=" to pass over the two earlier 400 rows, for too many parameters
    // and for an overlong value, which were refused before typing and carry none.
    EXPECT_NE(line("status=400 bytes_out=0 params=").find(R"(params={"minKg":"heavy"})"), std::string::npos) << rows;
    EXPECT_EQ(line("status=404").find("params="), std::string::npos) << rows;
    // Tall declares no parameters, so its object is empty but present: this render got past the
    // typing step before it failed.
    EXPECT_NE(line("report=Tall").find(R"(status=413 bytes_out=0 params={})"), std::string::npos) << rows;
    // The viewer sent no minKg. The row shows null and not the default "0", so the audit tells an
    // omitted value from one that was typed in.
    EXPECT_NE(line("viewer1|success").find(R"( params={"minKg":null})"), std::string::npos) << rows;
}

// A script source runs its project script in the gateway's interpreter, with
// the render's typed parameters, as the user who asked for the render.
TEST_F(ReportProcessTest, AScriptSourceFillsATableThroughTheScriptEngine) {
    fs::create_directories(data());
    // HTML output lets the test search the reply body directly. The parameter's default is 3 and
    // the request below sends 2, so the number of rows shows which of the two reached the script.
    json report{{"id", "scripted"},
                {"name", "Scripted"},
                {"format", "html"},
                {"parameters", {{{"name", "count"}, {"type", "integer"}, {"defaultValue", "3"}}}},
                {"dataSources", {{{"name", "made"}, {"type", "script"}, {"definition", "makeRows"}}}},
                {"layout", {{"bands", json::array({{{"type", "summary"}, {"height", 120},
                                                    {"shapes", {{{"type", "table"}, {"width", 300}, {"height", 100},
                                                                 {"properties", {{"dataSource", "made"}, {"fields", "line"}}}}}}}})}}}};
    // A copy that differs in its script name. The name is changed along with the id because the
    // routes find a report by name.
    json broken = report;
    broken["id"] = "broken";
    broken["name"] = "Broken";
    broken["dataSources"][0]["definition"] = "nowhere";
    // For a count of 2 the script returns Row0, Row1 and the bare number 42. The last item is not
    // an object with fields, and the render is still expected to succeed. range() needs an
    // integer, so the parameter must arrive typed and not as text.
    const json project = kordo_test::loopbackProject(
        {{"projects",
          {{{"name", "Plant"},
            {"projectScripts",
             {{{"name", "makeRows"},
               {"body", "result = [{'line': 'Row%d' % i} for i in range(params['count'])] + [42]\n"}}}},
            {"reporting", {{"enabled", true}, {"reports", {report, broken}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    auto r = requestAs(bearer_, "POST", "/api/reports/Plant/Scripted/render", {{"parameters", {{"count", 2}}}});
    ASSERT_EQ(r.status, 200) << r.body << kordo_->output();
    EXPECT_NE(r.body.find(">Row0<"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(">Row1<"), std::string::npos) << r.body;
    // The default of 3 would have produced Row2; its absence shows that the value sent in the
    // request was used.
    EXPECT_EQ(r.body.find(">Row2<"), std::string::npos) << r.body;
    r = requestAs(bearer_, "POST", "/api/reports/Plant/Broken/render", json::object());
    EXPECT_EQ(r.status, 400) << r.body;
    // The unknown script did not keep the gateway from starting with this project; it is reported
    // at render time, naming both the source and the script.
    EXPECT_EQ(r.body, R"({"error":"Script data source 'made' references unknown script 'nowhere'"})");
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

TEST_F(ReportProcessTest, ListsAProjectsReportsToViewersOnly) {
    ASSERT_NO_FATAL_FAILURE(startWithReports());
    const std::string viewer = bearerFor("lister", json::array({"ReportView"}));
    auto r = requestAs(viewer, "GET", "/api/reports/Plant");
    ASSERT_EQ(r.status, 200) << r.body;
    const json list = json::parse(r.body);
    ASSERT_EQ(list.size(), 1u) << r.body;
    EXPECT_EQ(list[0]["id"], "shift");
    EXPECT_EQ(list[0]["name"], "Shift Zo\xC3\xAB");
    EXPECT_EQ(list[0]["format"], "pdf");  // the definition names none
    // A description missing from the definition is listed as an empty string, so clients can read
    // the field without testing for it.
    EXPECT_EQ(list[0]["description"], "");
    EXPECT_EQ(list[0]["parameters"][0]["name"], "minKg");

    EXPECT_EQ(requestAs("", "GET", "/api/reports/Plant").status, 401);
    const std::string noReports = bearerFor("historyonly2", json::array({"HistoryRead"}));
    EXPECT_EQ(requestAs(noReports, "GET", "/api/reports/Plant").status, 403);
    EXPECT_EQ(requestAs(viewer, "GET", "/api/reports/plant").status, 404);  // names match exactly
    // A name of 300 characters is answered with 400 where an unknown name of ordinary length gets
    // 404, so the length is judged apart from the lookup.
    EXPECT_EQ(requestAs(viewer, "GET", "/api/reports/" + std::string(300, 'p')).status, 400);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

// Waits for the next minute boundary of the real clock: the scheduler's own
// tests drive it with an injected clock; this one shows the gateway runs it.
TEST_F(ReportProcessTest, AScheduledReportIsWrittenToTheOutputFolder) {
    fs::create_directories(data());
    // Keeps the name with its ë to check the delivered file name, but drops the data sources,
    // because this test does not seed the batches table.
    json report = shiftReport();
    report["format"] = "csv";
    report["dataSources"] = json::array();
    report["layout"] = {{"bands", json::array({{{"type", "detail"}, {"height", 14},
                                                {"shapes", {{{"type", "label"}, {"properties", {{"text", "tick"}}}}}}}})}};
    // Five stars fire every minute. Berlin's offset from UTC is a whole number of hours, so the
    // minute boundary falls at the same moment in either zone.
    report["schedules"] = {{{"enabled", true}, {"cronExpression", "* * * * *"}, {"timezone", "Europe/Berlin"}}};
    // {name} is replaced by the report's name, and the path is taken relative to the report-output
    // folder: the file lands in shifts/Shift Zoë.csv with the ë intact, unlike the underscores of
    // a download name.
    report["distribution"] = {{"filePath", "shifts/{name}.csv"}, {"emailRecipients", json::array()}};
    const json project = kordo_test::loopbackProject(
        {{"projects", {{{"name", "Plant"}, {"reporting", {{"enabled", true}, {"reports", {report}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const fs::path expected = data() / "report-output" / "shifts" / "Shift Zo\xC3\xAB.csv";
    // The next boundary is at most 60 seconds away, which leaves about 30 for the render and the
    // write. The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!fs::exists(expected) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(fs::exists(expected)) << kordo_->output();
    // The run is recorded once its delivery is over, just after the file lands.
    kordo::testsupport::HttpReply r;
    json runs = json::array();
    // Asks at once, then up to 99 more times at 100 ms intervals, about ten seconds in all, and
    // stops as soon as the list has an entry.
    for (int i = 0; i < 100 && runs.empty(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = requestAs(bearer_, "GET", "/api/reports/Plant/" + kShift + "/runs");
        ASSERT_EQ(r.status, 200) << r.body;
        runs = json::parse(r.body);
    }
    ASSERT_FALSE(runs.empty()) << r.body;
    EXPECT_EQ(runs[0]["trigger"], "scheduled");
    // No caller asked for this render, so the run is booked to "system" and not to a user.
    EXPECT_EQ(runs[0]["user"], "system");
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

// The scheduler runs the document's own reports as project "default"; their
// runs are listed, downloaded and deleted under that name, apart from those
// of a namesake in a project.
TEST_F(ReportProcessTest, RunsOfTheDocumentsOwnReportsAreServedUnderDefault) {
    fs::create_directories(data());
    // Builds reports that share the name from shiftReport but differ in id and in the label they
    // print. With equal names in both places, the project part of the path is all that tells their
    // runs apart.
    auto tick = [](const std::string& id) {
        json report = shiftReport();
        report["id"] = id;
        report["format"] = "csv";
        report["dataSources"] = json::array();
        report["layout"] = {
            {"bands", json::array({{{"type", "detail"},
                                    {"height", 14},
                                    {"shapes", {{{"type", "label"}, {"properties", {{"text", id}}}}}}}})}};
        return report;
    };
    json own = tick("daily");
    // Only the document's own report gets a schedule. The one in Plant is rendered once by
    // request, so its list has a known length whatever the clock does.
    own["schedules"] = {{{"enabled", true}, {"cronExpression", "* * * * *"}, {"timezone", "UTC"}}};
    own["distribution"] = {{"filePath", "own/{name}.csv"}, {"emailRecipients", json::array()}};
    // One reporting section stands at the top level of the document and the other inside the
    // project, which is the difference this test is about.
    const json project = kordo_test::loopbackProject(
        {{"reporting", {{"enabled", true}, {"reports", {own}}}},
         {"projects", {{{"name", "Plant"}, {"reporting", {{"enabled", true}, {"reports", {tick("shift")}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    auto r = render(bearer_, json::object());
    ASSERT_EQ(r.status, 200) << r.body << kordo_->output();
    const std::string plantRun = r.headers["x-report-run-id"];

    const fs::path delivered = data() / "report-output" / "own" / "Shift Zo\xC3\xAB.csv";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!fs::exists(delivered) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(fs::exists(delivered)) << kordo_->output();
    const std::string defaultRuns = "/api/reports/default/" + kShift + "/runs";
    json runs = json::array();
    for (int i = 0; i < 100 && runs.empty(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = requestAs(bearer_, "GET", defaultRuns);
        ASSERT_EQ(r.status, 200) << r.body;
        runs = json::parse(r.body);
    }
    ASSERT_FALSE(runs.empty()) << r.body;
    // A slow machine may see the next minute's run too; never the project's.
    for (const auto& run : runs) EXPECT_EQ(run["trigger"], "scheduled") << r.body;
    const std::string ownRun = runs[0]["id"];
    // The cross lookups below would prove nothing if both names led to the same run.
    ASSERT_NE(ownRun, plantRun);

    r = requestAs(bearer_, "GET", "/api/reports/Plant/" + kShift + "/runs");
    ASSERT_EQ(r.status, 200) << r.body;
    runs = json::parse(r.body);
    // Exactly one: the scheduled run of the namesake must not show up under Plant.
    ASSERT_EQ(runs.size(), 1u) << r.body;
    EXPECT_EQ(runs[0]["id"], plantRun);

    r = requestAs(bearer_, "GET", defaultRuns + "/" + ownRun + "/download");
    ASSERT_EQ(r.status, 200) << r.body;
    // The downloaded run and the delivered file must be the same bytes.
    EXPECT_EQ(r.body, kordo::testsupport::readFile(delivered));
    EXPECT_EQ(requestAs(bearer_, "GET", defaultRuns + "/" + plantRun + "/download").status, 404);
    EXPECT_EQ(requestAs(bearer_, "GET", "/api/reports/Plant/" + kShift + "/runs/" + ownRun + "/download").status, 404);
    EXPECT_EQ(requestAs(bearer_, "GET", "/api/reports/default/Other/runs").status, 404);
    // Tried under the wrong project before the right one: the 200 of the next delete shows that
    // this 404 removed nothing.
    EXPECT_EQ(requestAs(bearer_, "DELETE", "/api/reports/Plant/" + kShift + "/runs/" + ownRun).status, 404);
    EXPECT_EQ(requestAs(bearer_, "DELETE", defaultRuns + "/" + ownRun).status, 200);
    EXPECT_EQ(requestAs(bearer_, "GET", defaultRuns + "/" + ownRun + "/download").status, 404);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

// A due schedule's report goes out by mail (npm smtp-server), to an implicit
// FTPS server (npm ftp-srv), to an explicit one (pyftpdlib) and to an SFTP
// server (Debian's sshd with a test key),
// with credentials from the secret store and host keys the gateway knows.
TEST_F(ReportProcessTest, AScheduledReportIsMailedAndUploaded) {
    const std::string peers = KORDO_SOURCE_DIR "/tests/peers";
    // require.resolve finds the modules without loading them, and the cd makes node search the
    // peers folder. The echo runs only if both are found, so a missing package skips the test
    // instead of failing it.
    if (shellOutput("cd " + peers +
                    " && node -e \"require.resolve('ftp-srv'); require.resolve('smtp-server')\" && echo ok")
            .find("ok") == std::string::npos)
        GTEST_SKIP() << "npm ftp-srv or smtp-server is not installed in tests/peers";
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "openssh-server is not installed";
    if (shellOutput("/usr/bin/python3 -c 'import pyftpdlib, OpenSSL' && echo ok").find("ok") == std::string::npos)
        GTEST_SKIP() << "python3-pyftpdlib (with python3-openssl) is not installed";
    fs::create_directories(data());
    const fs::path peerDir = dir_ / "peers";
    fs::create_directories(peerDir / "mail");
    fs::create_directories(peerDir / "ftp-root");
    const std::string cert = (peerDir / "cert.pem").string();
    const std::string key = (peerDir / "key.pem").string();
    shellOutput(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert);
    shellOutput("ssh-keygen -q -t ed25519 -N '' -f " + (peerDir / "host_key").string());
    shellOutput("ssh-keygen -q -t ed25519 -N '' -f " + (data() / "report_sftp_key").string());
    // The private half stays in the data folder for the gateway to log in with; the public half
    // moves to the server's side as its list of accepted keys.
    fs::rename(data() / "report_sftp_key.pub", peerDir / "authorized_keys");
    // The certificate is self-signed, so the same file serves as the authority that vouches for
    // it.
    fs::copy_file(cert, data() / "report_ftp_ca.pem");

    const auto smtpPort = kordo::testsupport::reserveTcpPort();
    const auto ftpPort = kordo::testsupport::reserveTcpPort();
    // FTP opens a second connection for the file data; this port is handed to the server for that
    // purpose.
    const auto passivePort = kordo::testsupport::reserveTcpPort();
    const auto sshPort = kordo::testsupport::reserveTcpPort();
    kordo::testsupport::ChildProcess smtp(peerDir, {"node", peers + "/smtp_sink.js", std::to_string(smtpPort), "plain", (peerDir / "mail").string()},
                                  {}, "smtp");
    kordo::testsupport::ChildProcess ftp(peerDir, {"node", peers + "/ftps_server.js", std::to_string(ftpPort), (peerDir / "ftp-root").string(),
                                           "reporter", "s3cret", cert, key, std::to_string(passivePort)},
                                 {}, "ftp");
    // Only key logins are possible. StrictModes is off because the keys lie in a test folder whose
    // owner and modes sshd would otherwise judge, and prohibit-password still admits a key when
    // the tests run as root. internal-sftp needs no helper program.
    std::ofstream(peerDir / "sshd_config") << "Port " << sshPort << "\nListenAddress 127.0.0.1\nHostKey " << (peerDir / "host_key").string()
                                           << "\nPidFile none\nUsePAM no\nPasswordAuthentication no\nStrictModes no\n"
                                           << "PermitRootLogin prohibit-password\nAuthorizedKeysFile " << (peerDir / "authorized_keys").string()
                                           << "\nSubsystem sftp internal-sftp\n";
    // Debian's sshd expects this folder for privilege separation and will not start without it;
    // the call changes nothing if it is already there.
    fs::create_directories("/run/sshd");
    // -D keeps sshd in the foreground, so the child process object holds the real server, and -e
    // sends its log to standard error, where a failed check can print it.
    kordo::testsupport::ChildProcess sshd(peerDir, {"/usr/sbin/sshd", "-D", "-e", "-f", (peerDir / "sshd_config").string()}, {}, "sshd");
    // Explicit FTPS (ftp:// upgraded with AUTH TLS) to pyftpdlib, which
    // requires TLS on the control and the data connections.
    const auto explicitPort = kordo::testsupport::reserveTcpPort();
    fs::create_directories(peerDir / "explicit-root");
    kordo::testsupport::ChildProcess explicitFtp(peerDir, {"/usr/bin/python3", peers + "/ftp_server.py", std::to_string(explicitPort),
                                                   (peerDir / "explicit-root").string(), "reporter", "s3cret", cert, key},
                                         {}, "explicit-ftp");
    // The peers must be listening before the gateway starts, as a minute boundary may come right
    // afterwards.
    ASSERT_TRUE(smtp.waitForOutput("listening")) << smtp.output();
    ASSERT_TRUE(ftp.waitForOutput("READY")) << ftp.output();
    ASSERT_TRUE(explicitFtp.waitForOutput("starting FTP+SSL server")) << explicitFtp.output();
    const std::string hostKey = kordo::testsupport::readFile(peerDir / "host_key.pub");
    std::ofstream(data() / "report_known_hosts")
        << "[127.0.0.1]:" << sshPort << " " << hostKey.substr(0, hostKey.find(' ', hostKey.find(' ') + 1)) << "\n";
    // The SFTP login uses the account that runs the test; the cut removes the newline that id
    // prints.
    const std::string user = shellOutput("id -un").substr(0, shellOutput("id -un").find('\n'));
    // The names under "secrets" must equal the ftpCredentialRef values in the reports below, and
    // each value is user and password joined by a colon. The SFTP password is a filler, since that
    // server accepts keys only.
    std::ofstream(data() / "arvane_secrets.json")
        << json{{"jwtSecret", kordo_test::kTestJwtSecret},
                {"secrets", {{"report-ftp:ftps@127.0.0.1", "reporter:s3cret"}, {"report-ftp:sftp@127.0.0.1", user + ":unused"}}}}.dump();
    fs::permissions(data() / "arvane_secrets.json", fs::perms::owner_read | fs::perms::owner_write);

    json mailed = shiftReport();
    mailed["id"] = "mailed";
    mailed["name"] = "Mailed";
    mailed["format"] = "csv";
    mailed["dataSources"] = json::array();
    mailed["layout"] = {{"bands", json::array({{{"type", "detail"}, {"height", 14},
                                               {"shapes", {{{"type", "label"}, {"properties", {{"text", "tick"}}}}}}}})}};
    mailed["schedules"] = {{{"enabled", true}, {"cronExpression", "* * * * *"}, {"timezone", "UTC"}}};
    // Copied before mailed gets its distribution, so this report takes over the schedule and
    // layout without the mail address.
    json uploaded = mailed;
    uploaded["id"] = "sftp";
    uploaded["name"] = "Uploaded";
    mailed["distribution"] = {{"emailRecipients", {"ops@plant.example"}},
                              {"ftpUrl", "ftps://127.0.0.1:" + std::to_string(ftpPort) + "/in"},
                              {"ftpCredentialRef", "report-ftp:ftps@127.0.0.1"}};
    // The folder's path is absolute and begins with its own slash, so it can follow the port
    // directly. The test does not create sftp-in; it has to come into being during the upload.
    uploaded["distribution"] = {{"ftpUrl", "sftp://127.0.0.1:" + std::to_string(sshPort) + (peerDir / "sftp-in").string()},
                                {"ftpCredentialRef", "report-ftp:sftp@127.0.0.1"}};
    json upgraded = mailed;
    upgraded["id"] = "explicit";
    upgraded["name"] = "Upgraded";
    // Replaces the whole distribution copied from mailed, including its recipient, so this report
    // goes to the explicit server alone and a single message is expected at the mail sink.
    upgraded["distribution"] = {{"ftpUrl", "ftp://127.0.0.1:" + std::to_string(explicitPort) + "/in"},
                                {"ftpCredentialRef", "report-ftp:ftps@127.0.0.1"}};
    const json project = kordo_test::loopbackProject(
        {{"smtp", {{"host", "127.0.0.1"}, {"port", smtpPort}, {"useTls", false}, {"fromAddress", "kordo@plant.example"}}},
         // The peers listen on loopback, which the outbound rules allow only when told.
         {"outboundHttp", {{"allow", {"127.0.0.0/8"}}}},
         {"projects", {{{"name", "Plant"}, {"reporting", {{"enabled", true}, {"reports", {mailed, uploaded, upgraded}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));

    const fs::path viaFtps = peerDir / "ftp-root" / "in" / "Mailed.csv";
    const fs::path viaSftp = peerDir / "sftp-in" / "Uploaded.csv";
    const fs::path viaExplicit = peerDir / "explicit-root" / "in" / "Upgraded.csv";
    const fs::path mail = peerDir / "mail" / "mail-1.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Waits for all four deliveries, or until the time is up. The separate checks below then say
    // which one is missing and print the log of the peer concerned.
    while ((!fs::exists(viaFtps) || !fs::exists(viaSftp) || !fs::exists(viaExplicit) || !fs::exists(mail)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(fs::exists(mail)) << kordo_->output() << smtp.output();
    const json message = json::parse(kordo::testsupport::readFile(mail));
    EXPECT_EQ(message["rcptTo"], json::array({"ops@plant.example"}));
    ASSERT_EQ(message["attachments"].size(), 1u) << message.dump();
    EXPECT_EQ(message["attachments"][0]["filename"], "Mailed.csv");
    ASSERT_TRUE(fs::exists(viaFtps)) << kordo_->output() << ftp.output();
    ASSERT_TRUE(fs::exists(viaSftp)) << kordo_->output() << sshd.output();
    // The report has no data sources, so its CSV opens with a line naming the report. That tells
    // the three uploads apart by content as well as by file name.
    EXPECT_EQ(kordo::testsupport::readFile(viaFtps).rfind("# report 'Mailed'", 0), 0u) << kordo::testsupport::readFile(viaFtps);
    EXPECT_EQ(kordo::testsupport::readFile(viaSftp).rfind("# report 'Uploaded'", 0), 0u) << kordo::testsupport::readFile(viaSftp);
    ASSERT_TRUE(fs::exists(viaExplicit)) << kordo_->output() << explicitFtp.output();
    EXPECT_EQ(kordo::testsupport::readFile(viaExplicit).rfind("# report 'Upgraded'", 0), 0u) << kordo::testsupport::readFile(viaExplicit);

    // Both runs are recorded as successes, and the credential never reached the log.
    const auto r = requestAs(bearer_, "GET", "/api/reports/Plant/Mailed/runs");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_FALSE(json::parse(r.body).empty());
    EXPECT_EQ(json::parse(r.body)[0]["status"], "success") << r.body;
    // Searched after the deliveries have been seen, so the text covers the logins that used the
    // password.
    EXPECT_EQ(kordo_->output().find("s3cret"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

}  // namespace

// How an on-demand render of a faulty report is answered: each fault of the
// definition, of a parameter, of a data source and of the render itself has
// its own status and text, and only faults of the render itself are kept as
// failed runs.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <chrono>
#include <thread>
#include <vector>

#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/SqliteBackend.h"
#include "reporting/BandFlow.h"
#include "reporting/PdfDocument.h"
#include "reporting/QueryExecutor.h"
#include "reporting/ReportDataPreparation.h"
#include "reporting/ReportRunStore.h"
#include "reporting/ReportRunner.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using nlohmann::json;

namespace {

// The store and the historian are passed as plain pointers, so the caller's objects have to
// outlive the runner. The fields not set here keep their defaults.
ReportRunnerServices runnerServices(arvane::historian::Historian* historian, std::string historianDbPath,
                                    ReportRunStore* store) {
    ReportRunnerServices services;
    services.historian = historian;
    services.historianDbPath = std::move(historianDbPath);
    services.runStore = store;
    return services;
}


const std::string kDash = "\xE2\x80\x94";

// The repeat member is left out when empty, as a band without a source differs from one that names
// an unknown source.
json band(double height, const std::string& repeat = "") {
    json b{{"type", "detail"}, {"height", height}, {"shapes", json::array()}};
    if (!repeat.empty()) b["repeatDataSource"] = repeat;
    return b;
}

// Takes the members by value, as it adds to them. A format given by the caller stays; pdf is only
// the default.
json reportWith(const std::string& name, json members) {
    members["id"] = name;
    members["name"] = name;
    if (!members.contains("format")) members["format"] = "pdf";
    return members;
}

json source(const std::string& name, const std::string& type, const std::string& definition,
            const std::string& connection = "") {
    json s{{"name", name}, {"type", type}, {"definition", definition}};
    if (!connection.empty()) s["connectionName"] = connection;
    return s;
}

// Each report is named after its one fault. Those whose fault should appear during the render have
// a band: "writes" and "noTable" repeat over their query, "unknownRows" over a source that is not
// declared, "tagRows" over a source that is no table.
std::shared_ptr<const json> faultyReports() {
    json reports = json::array({
        reportWith("docxDefault", {{"format", "DOCX"}}),
        reportWith("otherConnection", {{"dataSources", {source("q", "query", "SELECT 1", "plant")}}}),
        reportWith("typed", {{"parameters", {{{"name", "n"}, {"type", "integer"}},
                                             {{"name", "flag"}, {"type", "boolean"}},
                                             {{"name", "pw"}, {"type", "password"}},
                                             {{"name", "key"}, {"type", "secret"}}}}}),
        reportWith("history", {{"dataSources", {source("trend", "tagHistory", "")}}}),
        reportWith("missingQuery", {{"dataSources", {source("x", "namedQuery", "gone")}}}),
        reportWith("scripted", {{"dataSources", {source("s", "script", "makeRows")}}}),
        reportWith("writes", {{"dataSources", {source("w", "query", "DELETE FROM batches")}},
                              {"layout", {{"bands", {band(20, "w")}}}}}),
        reportWith("noTable", {{"dataSources", {source("n", "query", "SELECT * FROM nowhere")}},
                               {"layout", {{"bands", {band(20, "n")}}}}}),
        reportWith("tall", {{"layout", {{"bands", {band(5000)}}}}}),
        reportWith("unknownRows", {{"layout", {{"bands", {band(20, "ghost")}}}}}),
        reportWith("tagRows", {{"dataSources", {source("t", "tag", "[DEFAULT]A")}},
                               {"layout", {{"bands", {band(20, "t")}}}}}),
    });
    return std::make_shared<const json>(json{{"projects", {{{"name", "Plant"}, {"reporting", {{"reports", reports}}}}}}});
}

}  // namespace

TEST(RenderRefusal, EachFaultHasItsStatusTextAndRecord) {
    kordo::testsupport::TempDir dir("render-refusal");
    {
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE batches (line TEXT, kg REAL)");
    }
    ReportRunStore store(dir.file("runs.db"), dir.file("runs"), 100);
    // The two runners share database and store and differ in the historian alone, so the same
    // report "history" can be refused for two reasons: no historian at all, or a definition that
    // is empty.
    ReportRunner withoutHistorian(runnerServices(nullptr, dir.file("h.db"), &store));
    arvane::historian::Historian historian(
        std::make_unique<arvane::historian::DatabaseConnectionRegistry>(
            std::make_unique<arvane::historian::SqliteBackend>(dir.file("buffer.db")), 60000),
        {});
    ReportRunner withHistorian(runnerServices(&historian, dir.file("h.db"), &store));

    struct Case {
        const ReportRunner* runner;
        std::string report;
        json parameters;
        std::string format;
        RunStatus status;
        std::string text;  // the whole reply text, or its start when `prefix`
        bool prefix;
        bool recorded;
    };
    // An empty format falls back on the report's own, so DOCX is refused, in lower case, while
    // XLSX in the request overrides it and renders. Faults found while preparing leave no run. The
    // SQL of a query source runs only in the render, so "writes" and "noTable" are recorded. The
    // reply for "noTable" keeps the database's own message from the caller.
    const Case cases[] = {
        {&withoutHistorian, "docxDefault", json::object(), "", RunStatus::Unsupported,
         "Output format 'docx' is not supported " + kDash + " use pdf, html, csv, or excel", false, false},
        {&withoutHistorian, "docxDefault", json::object(), "XLSX", RunStatus::Rendered, "", false, true},
        {&withoutHistorian, "otherConnection", json::object(), "", RunStatus::Unsupported,
         "Data source 'q' uses unsupported connection 'plant' " + kDash + " only 'historian' is supported", false, false},
        {&withoutHistorian, "typed", {{"n", "many"}}, "", RunStatus::Invalid, "parameter 'n' not an integer", false, false},
        {&withoutHistorian, "typed", {{"n", {1}}}, "", RunStatus::Invalid, "parameter 'n' expected integer", false, false},
        // Any word is a boolean: never refused.
        {&withoutHistorian, "typed", {{"flag", "maybe"}}, "", RunStatus::Rendered, "", false, true},
        {&withoutHistorian, "history", json::object(), "", RunStatus::Unsupported,
         "tagHistory data source 'trend' requires a historian backend", false, false},
        {&withHistorian, "history", json::object(), "", RunStatus::Invalid, "tagHistory data source 'trend' has an invalid definition: ",
         true, false},
        {&withoutHistorian, "missingQuery", json::object(), "", RunStatus::Invalid, "Named query 'gone' not found", false, false},
        {&withoutHistorian, "scripted", json::object(), "", RunStatus::Unsupported, "Script data source 's' requires the script engine",
         false, false},
        {&withoutHistorian, "writes", json::object(), "", RunStatus::Invalid, "Invalid query: QueryExecutor: ", true, true},
        {&withoutHistorian, "noTable", json::object(), "", RunStatus::Failed, "Database error during render", false, true},
        {&withoutHistorian, "tall", json::object(), "", RunStatus::TooLarge, "Report content exceeds single-page capacity: ", true, true},
        {&withoutHistorian, "unknownRows", json::object(), "", RunStatus::NotFound, "BandFlow: band ", true, true},
        {&withoutHistorian, "tagRows", json::object(), "", RunStatus::Failed, "BandFlow: band ", true, true},
    };
    // One request serves all cases; report, parameters and format are set anew in each round, so
    // nothing carries over from the case before.
    ReportRunRequest request;
    request.document = faultyReports();
    request.project = "Plant";
    request.user = "alice";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report + " " + c.parameters.dump() + " " + c.format);
        request.reportName = c.report;
        request.parameters = c.parameters;
        request.format = c.format;
        const auto out = c.runner->run(request);
        EXPECT_EQ(out.status, c.status) << out.error;
        // Used where the text goes on with details such as a position or a parser message. substr
        // also copes with a reply shorter than the expected start, which then simply differs.
        if (c.prefix) EXPECT_EQ(out.error.substr(0, c.text.size()), c.text) << out.error;
        else EXPECT_EQ(out.error, c.text);
        // An ASSERT, because the lines below read the run: if it were missing they would access an
        // empty optional.
        ASSERT_EQ(out.run.has_value(), c.recorded);
        if (!out.run || c.status == RunStatus::Rendered) continue;
        EXPECT_EQ(out.run->status, "failure");
        EXPECT_EQ(out.run->ext, "pdf");  // the format asked for, as nothing was written
        // The run keeps an error even where the reply to the caller is only a general one.
        EXPECT_FALSE(out.run->error.empty());
        EXPECT_FALSE(out.failureLog.empty());
    }
}

TEST(RenderRefusal, AuditedParametersAreWhatTheCallerSentWithSecretsRedacted) {
    kordo::testsupport::TempDir dir("render-summary");
    ReportRunStore store(dir.file("runs.db"), dir.file("runs"), 100);
    ReportRunner runner(runnerServices(nullptr, "", &store));
    ReportRunRequest request;
    request.document = faultyReports();
    request.project = "Plant";
    request.reportName = "typed";
    // One value of each sort: a number sent as text, a password, a name the report does not
    // declare, and a secret sent as null. The declared flag is not sent.
    request.parameters = {{"n", "7"}, {"pw", "hunter2"}, {"undeclared", 1}, {"key", nullptr}};
    const auto ok = runner.run(request);
    ASSERT_EQ(ok.status, RunStatus::Rendered) << ok.error;
    // The number stays the text "7" and is not shown as typed. A declared parameter that was not
    // sent appears as null, the undeclared one is dropped, and so is the secret that was sent as
    // null.
    EXPECT_EQ(ok.auditParams, R"({"flag":null,"n":"7","pw":"<redacted>"})");
    ASSERT_TRUE(ok.run);
    // The stored run has to carry the same redacted text, or the password would stay in the run
    // database.
    EXPECT_EQ(ok.run->params, ok.auditParams);
    EXPECT_EQ(ok.run->params.find("hunter2"), std::string::npos);

    request.parameters["n"] = "seven";
    // A value that fails its type check is still audited as it was sent, with the password
    // redacted as before.
    const auto refused = runner.run(request);
    EXPECT_EQ(refused.status, RunStatus::Invalid);
    EXPECT_EQ(refused.auditParams, R"({"flag":null,"n":"seven","pw":"<redacted>"})");
    // A refusal before the parameters are typed carries none.
    request.reportName = "otherConnection";
    EXPECT_EQ(runner.run(request).auditParams, "");
}

// The script engine's answers as the render meets them, injected: the real
// engine's road is shown through the gateway process.
TEST(RenderRefusal, ScriptSourcesAnswerWithRowsOrTheirOwnRefusal) {
    kordo::testsupport::TempDir dir("render-scripts");
    ReportRunStore store(dir.file("runs.db"), dir.file("runs"), 100);
    struct Answer {
        bool answers;
        std::string rows;
        bool ok;
        std::string error;
    };
    // The callback below holds this by reference, so assigning to it before a run picks the answer
    // of that run.
    Answer next{};
    std::vector<std::thread> late;
    std::string seenParameters;
    std::string seenUser;
    ReportRunnerServices services = runnerServices(nullptr, "", &store);
    // Half the delay of the late answer further down: the wait ends at 200 ms, the answer comes at
    // 400 ms.
    services.scriptTimeout = std::chrono::milliseconds(200);
    services.scripts = [&](const std::string& code, const std::string& parameters, const std::string& user,
                           const std::string&, ReportScriptAnswer answer) {
        EXPECT_EQ(code, "result = rows()");
        seenParameters = parameters;
        seenUser = user;
        // Answers within the call itself, before the service has returned to the runner, so a
        // runner has to accept an answer that early.
        if (next.answers) return answer(next.rows, next.ok, next.error);
        // Answers after the wait is over: dropped, and harmless.
        late.emplace_back([answer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            answer("[]", true, "");
        });
    };
    ReportRunner runner(services);
    // The default is the text "4" for an integer parameter; the script has to receive it typed, as
    // seen in the check of seenParameters. The table prints the field line only, which makes the
    // rows easy to find in the HTML.
    json reports = json::array({
        reportWith("scripted", {{"parameters", {{{"name", "n"}, {"type", "integer"}, {"defaultValue", "4"}}}},
                                {"dataSources", {source("s", "script", "makeRows")}},
                                {"layout", {{"bands", {{{"type", "summary"}, {"height", 100},
                                                        {"shapes", {{{"type", "table"}, {"width", 300}, {"height", 80},
                                                                     {"properties", {{"dataSource", "s"}, {"fields", "line"}}}}}}}}}}}}),
        reportWith("noScript", {{"dataSources", {source("s", "script", "gone")}}}),
    });
    ReportRunRequest request;
    // The script "gone" exists in the project, but its body is empty.
    request.document = std::make_shared<const json>(json{
        {"projects",
         {{{"name", "Plant"},
           {"projectScripts", {{{"name", "makeRows"}, {"body", "result = rows()"}}, {{"name", "gone"}, {"body", ""}}}},
           {"reporting", {{"reports", reports}}}}}}});
    request.project = "Plant";
    request.reportName = "scripted";
    request.user = "alice";
    request.format = "html";

    struct Case {
        Answer answer;
        RunStatus status;
        std::string text;
    };
    // Elements of the list that are no objects are skipped, so 7 and "x" do not spoil the rows
    // around them. A single object and text that is not JSON are refused with the same words. The
    // engine's own error is passed on behind the name of the source.
    const Case cases[] = {
        {{true, R"([{"line":"L1"},7,"x",{"line":"L2"}])", true, ""}, RunStatus::Rendered, ""},
        {{true, "", false, "NameError: rows"}, RunStatus::Failed, "Script data source 's' failed: NameError: rows"},
        {{true, R"({"line":"L1"})", true, ""}, RunStatus::Failed, "Script data source 's' must return a list of rows"},
        {{true, "not json", true, ""}, RunStatus::Failed, "Script data source 's' must return a list of rows"},
        {{false, "", false, ""}, RunStatus::Failed, "Script data source 's' timed out"},
    };
    for (const auto& c : cases) {
        next = c.answer;
        const auto out = runner.run(request);
        EXPECT_EQ(out.status, c.status) << out.error;
        EXPECT_EQ(out.error, c.text);
        // Script sources are fetched before the render starts, so their refusals are not stored as
        // failed runs.
        EXPECT_EQ(out.run.has_value(), c.status == RunStatus::Rendered) << "a source's refusal is no run";
    }
    // Filled by the callback in the loop above: the default has become the number 4, and the
    // script runs under the name of the requesting user.
    EXPECT_EQ(seenParameters, R"({"n":4})");
    EXPECT_EQ(seenUser, "alice");
    next = {true, R"([{"line":"L1"},7,{"line":"L2"}])", true, ""};
    const auto ok = runner.run(request);
    ASSERT_EQ(ok.status, RunStatus::Rendered) << ok.error;
    const std::string html(ok.rendered.bytes.begin(), ok.rendered.bytes.end());
    // Looks for the value as the whole text between two tags. L2 stands behind the skipped 7 and
    // shows that reading went on after it.
    EXPECT_NE(html.find(">L1<"), std::string::npos) << html;
    EXPECT_NE(html.find(">L2<"), std::string::npos) << html;

    request.reportName = "noScript";
    const auto missing = runner.run(request);
    EXPECT_EQ(missing.status, RunStatus::Invalid);
    // A script without a body is refused as if it did not exist, and as invalid: the fault lies in
    // the definition, not in the run.
    EXPECT_EQ(missing.error, "Script data source 's' references unknown script 'gone'");
    // A thread that is still joinable ends the program when it is destroyed, so the late one has
    // to be waited for.
    for (auto& t : late) t.join();
}

TEST(RenderRefusal, FaultsThatNoReportCanProvokeStillHaveTheirAnswer) {
    // The faults are handed over as exception pointers, the way a catch-all would hold them, so no
    // report has to provoke them.
    struct Case {
        std::exception_ptr failure;
        RunStatus status;
        std::string reply;
        bool isError;
    };
    // Errors from libraries get a general reply that leaves out their own words, and isError is
    // set. A ReportRenderError is meant for the caller, so its text is passed on unchanged. Its
    // status still varies: a missing image is NotFound, too many pages is Failed.
    const Case cases[] = {
        {std::make_exception_ptr(PdfRenderError("libharu error 4101")), RunStatus::Failed, "Renderer failed", true},
        {std::make_exception_ptr(SQLite::Exception("disk I/O error")), RunStatus::Failed, "Database error during render", true},
        {std::make_exception_ptr(std::out_of_range("vector")), RunStatus::Failed, "Internal server error", true},
        {std::make_exception_ptr(ReportRenderError("image missing")), RunStatus::NotFound, "image missing", false},
        {std::make_exception_ptr(ReportRenderError("the report would exceed 10000 pages")), RunStatus::Failed,
         "the report would exceed 10000 pages", false},
    };
    for (const auto& c : cases) {
        const auto f = describeRenderFailure(c.failure);
        EXPECT_EQ(f.status, c.status) << c.reply;
        EXPECT_EQ(f.reply, c.reply);
        EXPECT_EQ(f.isError, c.isError) << c.reply;
        // Whatever the caller is told, a text describing the fault must be there as well.
        EXPECT_FALSE(f.text.empty());
    }
}

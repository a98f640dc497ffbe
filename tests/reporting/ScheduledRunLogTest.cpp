/*
 * Drives a table of report runs, schedule polls and deliveries, and checks the log text each one
 * leaves behind. The helpers build a one-report document, wire in a fake script engine or delivery
 * settings, and call the real classes; each table row then runs under its own log capture. The
 * expected texts depend on the names in the helpers ('rows', 'calc', 'Daily', 'r1'), so the two
 * have to change together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <date/date.h>

#include "reporting/ReportDistributor.h"
#include "reporting/ReportRunner.h"
#include "reporting/ReportScheduler.h"
#include "support/LogCapture.h"
#include "support/PortReservation.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using nlohmann::json;
using std::chrono::system_clock;

namespace {

// One project whose report reads a script source; `scripts` are its project
// scripts.
std::shared_ptr<const json> scriptReport(json scripts) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, and
    // other lists become arrays, hence the extra brace level around one-element arrays. The
    // schedule stands for 08:00 UTC each day, which the "schedule minute fired before" case relies
    // on.
    return std::make_shared<const json>(
        json{{"projects",
              {{{"name", "Plant"},
                {"projectScripts", std::move(scripts)},
                {"reporting",
                 {{"reports",
                   {{{"id", "r1"},
                     {"name", "Daily"},
                     {"format", "csv"},
                     {"schedules", {{{"enabled", true}, {"cronExpression", "0 8 * * *"}, {"timezone", "UTC"}}}},
                     {"dataSources", {{{"name", "rows"}, {"type", "script"}, {"definition", "calc"}}}}}}}}}}}}});
}

// An array holding one script whose name matches the source's definition. Its body is never
// executed here, as the answer comes from the function given to runReport.
const json kCalc = {{{"name", "calc"}, {"body", "return []"}}};

// A run of that report, with the script source answered by `answer` (none: no
// script engine is wired).
void runReport(json scripts, std::function<void(ReportScriptAnswer)> answer, const char* trigger = "scheduled") {
    ReportRunnerServices services;
    // Kept short because the "no answer in time" case never calls done and so has to sit through
    // the whole wait.
    services.scriptTimeout = std::chrono::milliseconds(50);
    // An empty function must leave services.scripts unset. Wrapped in the lambda it would look
    // like a wired engine and throw std::bad_function_call when called.
    if (answer)
        services.scripts = [answer](const std::string&, const std::string&, const std::string&, const std::string&,
                                    ReportScriptAnswer done) { answer(std::move(done)); };
    ReportRunner runner(services);
    ReportRunRequest request;
    request.document = scriptReport(std::move(scripts));
    request.project = "Plant";
    request.reportId = "r1";
    request.trigger = trigger;
    runner.run(request);
}

SchedulerServices schedulerOver(std::shared_ptr<const json> document) {
    SchedulerServices services;
    services.document = [document] { return document; };
    return services;
}

ReportData dailyReport() {
    ReportData report;
    report.name = "Daily";
    return report;
}

DeliverySettings uploadSettings() {
    DeliverySettings settings;
    // Answers every credential reference alike, so the reference's spelling plays no part in these
    // cases.
    settings.secretLookup = [](const std::string&) -> std::optional<std::string> { return "reporter:s3cret"; };
    // No text means no objection, for whatever host is asked about; the closed-port case needs
    // this to get as far as the upload.
    settings.connectionGuard = [](const std::string&, const std::string&) -> std::optional<std::string> {
        return std::nullopt;
    };
    settings.connectTimeoutMs = 5000;
    settings.transferTimeoutMs = 5000;
    return settings;
}

}  // namespace

// What a report run and its delivery log, in the gateway's own words, driven
// through the real runner, scheduler and distributor.
TEST(ScheduledRunLog, EachOutcomeLogsItsOwnLine) {
    const std::uint16_t closedPort = kordo::testsupport::reserveTcpPort();
    ASSERT_NE(closedPort, 0);
    const std::string closedUrl = "ftps://127.0.0.1:" + std::to_string(closedPort) + "/";
    struct Case {
        const char* what;
        // Stored rather than run while the table is built, so that its log lines fall inside the
        // capture opened for that row.
        std::function<void()> drive;
        // "level|text"; a text ending in "..." is a prefix.
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no script engine",
         [] { runReport(kCalc, nullptr); },
         {"warning|[SchedulerService] script source 'rows' skipped for report 'Daily' — no script engine wired."}},
        {"unknown script",
         [] { runReport(json::array(), [](ReportScriptAnswer done) { done("[]", true, ""); }); },
         {"warning|[SchedulerService] script source 'rows' references unknown script 'calc' — skipped."}},
        {"no answer in time",
         [] { runReport(kCalc, [](ReportScriptAnswer) {}); },
         {"warning|[SchedulerService] script source 'rows' timed out — skipped."}},
        {"script failed",
         [] { runReport(kCalc, [](ReportScriptAnswer done) { done("", false, "ValueError: no shift"); }); },
         {"warning|[SchedulerService] script source 'rows' failed: ValueError: no shift — skipped."}},
        {"answer not a list",
         [] { runReport(kCalc, [](ReportScriptAnswer done) { done(R"({"a":1})", true, ""); }); },
         {"warning|[SchedulerService] script source 'rows' did not return a list — skipped."}},
        {"rows of an on-demand render",
         [] {
             // The only case that overrides the default "scheduled" trigger. The count in the
             // expected line is the length of the answered list: two objects, 2 rows.
             runReport(
                 kCalc, [](ReportScriptAnswer done) { done(R"([{"a":1},{"a":2}])", true, ""); }, "on-demand");
         },
         {"info|[ReportRenderController] script DS 'rows' → 2 rows"}},
        {"schedule minute fired before",
         [] {
             // Both calls fall in the minute 08:00 of 6 May 2024, twenty seconds apart. The first
             // fires the schedule, the second finds its key taken: report id r1, schedule index 0,
             // then the minute as 202405060800.
             SchedulerService scheduler(schedulerOver(scriptReport(kCalc)));
             const auto eight = date::sys_days{date::year{2024} / 5 / 6} + std::chrono::hours(8);
             scheduler.collectDue(eight);
             scheduler.collectDue(eight + std::chrono::seconds(20));
         },
         {"debug|[SchedulerService] Report 'Daily' schedule 0 already fired for key 'r1_0_202405060800'."}},
        {"poll loop",
         [] {
             // The log is read as soon as this function returns, so the "exited" line has to be
             // written before stop() comes back.
             SchedulerService scheduler(schedulerOver(nullptr));
             scheduler.start();
             scheduler.stop();
         },
         {"debug|[SchedulerService] Poll loop entered.", "debug|[SchedulerService] Poll loop exited."}},
        {"mail sender throws",
         [] {
             // The exception has to end as a log line inside deliver; if it came out, the
             // remaining cases would not run.
             auto report = dailyReport();
             report.distribution.emailRecipients = {"ops@plant.test"};
             DeliverySettings settings;
             settings.sendMail = [](const std::vector<std::string>&, const std::string&,
                                    const std::vector<std::uint8_t>&,
                                    const std::string&) { throw std::runtime_error("relay said 554"); };
             ReportDistributor::deliver(report, {'x'}, "csv", settings);
         },
         {"error|[ReportDistributor] Email delivery failed for 'Daily': relay said 554"}},
        {"upload URL refused",
         [] {
             auto report = dailyReport();
             // The scheme is what sets this URL apart from the closed-port case, which gets past
             // the same settings with ftps and fails only on connecting.
             report.distribution.ftpUrl = "http://files.plant.test/";
             ReportDistributor::deliver(report, {'x'}, "csv", uploadSettings());
         },
         {"error|[ReportDistributor] Refused FTP delivery for 'Daily': ..."}},
        {"nobody listens",
         [&] {
             auto report = dailyReport();
             report.distribution.ftpUrl = closedUrl;
             report.distribution.ftpCredentialRef = "report-ftp:127.0.0.1";
             ReportDistributor::deliver(report, {'x'}, "csv", uploadSettings());
         },
         {"error|[ReportDistributor] FTP upload to '" + closedUrl + "Daily.csv' failed: ..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so a line logged by an earlier case cannot satisfy a later
        // one.
        kordo::testsupport::LogCapture log;
        c.drive();
        const auto lines = log.leveled();
        for (const auto& want : c.expected) {
            // The size test keeps a bare "..." from turning into an empty prefix, which would
            // match nearly everything.
            const bool prefix = want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0;
            const std::string text = prefix ? want.substr(0, want.size() - 3) : want;
            // A prefix has to be followed by at least one more character, so "failed: ..." also
            // demands that some reason was logged. Without the dots the whole line must be equal.
            const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return prefix ? line.rfind(text, 0) == 0 && line.size() > text.size() : line == text;
            });
            // Only presence is checked: extra lines, repeats and the order of the expected lines
            // do not matter.
            EXPECT_TRUE(found) << want << "\nlogged:\n" << testing::PrintToString(lines);
        }
    }
}

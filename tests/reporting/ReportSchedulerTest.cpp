/*
 * Drives the report scheduler against a real store and runner in a temporary directory. Some tests
 * ask only which schedules are due at a given time, others call tick to render, deliver, record
 * and audit in one synchronous step, and one lets the background thread do it. The scheduler
 * remembers which minutes it has handled, so the calls within a test form a sequence and their
 * times cannot be reordered freely. A shared harness supplies the document and collects the audit
 * rows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <date/date.h>

#include "reporting/ReportRunStore.h"
#include "reporting/ReportRunner.h"
#include "reporting/ReportScheduler.h"
#include "reporting/ReportTestSupport.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using namespace arvane::reporting;
using nlohmann::json;
using std::chrono::system_clock;
namespace fs = std::filesystem;

namespace {

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
    return date::sys_days{date::year{y} / m / d} + std::chrono::hours(hh) + std::chrono::minutes(mm) +
           std::chrono::seconds(ss);
}

// The parameter "day" defaults to "none", so a date found in a recorded run must have come from
// the schedule. The file path stays empty in tests that only ask what is due and never deliver.
json report(const std::string& id, const std::string& name, json schedules, const std::string& filePath = "") {
    return {{"id", id},
            {"name", name},
            {"format", "csv"},
            {"parameters", {{{"name", "day"}, {"type", "string"}, {"defaultValue", "none"}}}},
            {"schedules", std::move(schedules)},
            {"distribution", {{"filePath", filePath}}}};
}

json schedule(const std::string& cron, const std::string& zone = "UTC", bool enabled = true) {
    return {{"enabled", enabled}, {"cronExpression", cron}, {"timezone", zone}};
}

// Members are built from top to bottom: the store and runner need paths from the directory, and
// the scheduler gets a pointer to the runner. The mutex guards doc and audits, which the callbacks
// can touch from the scheduler's thread.
struct Harness {
    kordo::testsupport::TempDir dir{"report-scheduler"};
    std::mutex mutex;
    std::shared_ptr<const json> doc = std::make_shared<const json>(json::object());
    std::vector<std::vector<std::string>> audits;
    ReportRunStore store{dir.file("runs.db"), dir.file("runs"), 100};
    // The lambda is called on the spot, so the services are filled in before the runner is
    // constructed from them.
    ReportRunner runner{[&] {
        ReportRunnerServices services;
        services.runStore = &store;
        services.assetsRoot = dir.file("assets");
        return services;
    }()};
    std::unique_ptr<SchedulerService> scheduler;
    // Atomic because one test moves it while the scheduler's thread reads it through the clock
    // callback. It starts half a minute before the 08:00 that test schedules.
    std::atomic<system_clock::time_point> now{utc(2024, 5, 6, 7, 59, 30)};  // a Monday

    explicit Harness(bool withClock = false) {
        SchedulerServices services;
        // Hands out a shared pointer under the lock. Updates install a new document and never edit
        // the old one, so a reader keeps a consistent version for as long as it holds the pointer.
        services.document = [this] {
            std::lock_guard lock(mutex);
            return doc;
        };
        services.runner = &runner;
        services.delivery.reportOutputDir = dir.file("out");
        services.delivery.audit = [this](const std::string& a, const std::string& t, const std::string& r,
                                         const std::string& d) {
            std::lock_guard lock(mutex);
            audits.push_back({a, t, r, d});
        };
        SchedulerService::Clock clock;
        // Without the flag the clock stays empty, and those tests pass their times to collectDue
        // or tick themselves.
        if (withClock) clock = [this] { return now.load(); };
        scheduler = std::make_unique<SchedulerService>(std::move(services), clock);
    }
    void setProjects(json projects) {
        std::lock_guard lock(mutex);
        doc = std::make_shared<const json>(json{{"projects", std::move(projects)}});
    }
    // Gives each due schedule as project/report#index, where the index is its position in the
    // report's list. Asking is not free of effects: collectDue marks the minutes as handled, so a
    // repeat within the same minute returns nothing.
    std::vector<std::string> due(system_clock::time_point at) {
        std::vector<std::string> out;
        for (const auto& d : scheduler->collectDue(at))
            out.push_back(d.project + "/" + d.reportId + "#" + std::to_string(d.scheduleIndex));
        return out;
    }
};

using Names = std::vector<std::string>;

}  // namespace

TEST(ReportScheduler, FiresOncePerMatchingMinuteInTheSchedulesTimeZone) {
    Harness h;
    // The four schedules of "broken" are a weekday written as a name, an unknown time zone, a
    // disabled entry and an empty expression. None may fire or keep the other reports from firing,
    // even at Monday 08:00 UTC, which three of them would otherwise match.
    h.setProjects({{{"name", "Plant"},
                    {"reporting",
                     {{"reports",
                       {report("weekly", "Weekly", {schedule("0 8 * * 1")}),
                        report("berlin", "Berlin", {schedule("0 8 * * *", "Europe/Berlin")}),
                        report("broken", "Broken",
                               {schedule("0 8 * * MON"), schedule("0 8 * * *", "Mars/Olympus"),
                                schedule("0 8 * * *", "UTC", false), schedule("")})}}}}}});
    // 06:00 UTC is 08:00 in Berlin in summer time.
    EXPECT_EQ(h.due(utc(2024, 5, 6, 6, 0, 10)), Names{"Plant/berlin#0"});
    // 08:00 UTC is already 10:00 in Berlin, so only the weekly report matches.
    EXPECT_EQ(h.due(utc(2024, 5, 6, 8, 0, 30)), Names{"Plant/weekly#0"});
    // The same minute again (a clock set back, or a second tick) fires nothing.
    EXPECT_EQ(h.due(utc(2024, 5, 6, 8, 0, 50)), Names{});
    // Berlin's 08:00 on this day was 06:00 UTC, two hours earlier, and is too old to be caught up.
    EXPECT_EQ(h.due(utc(2024, 5, 7, 8, 0, 0)), Names{});  // Tuesday
    // In winter Berlin is UTC+1.
    EXPECT_EQ(h.due(utc(2024, 12, 2, 7, 0, 0)), Names{"Plant/berlin#0"});
}

TEST(ReportScheduler, MissedMinutesAreCaughtUpOnceAndKeysFollowProjects) {
    Harness h;
    // Both projects use identical report ids, so the remembered state must be kept by project as
    // well as by report.
    const json reports = {{"reports",
                           {report("r", "Every", {schedule("* * * * *")}),
                            report("eight", "Eight", {schedule("0 8 * * *")})}}};
    h.setProjects({{{"name", "A"}, {"reporting", reports}}, {{"name", "B"}, {"reporting", reports}}});
    // The first call has no earlier minute to catch up from. Results follow document order:
    // projects first, then the reports within each.
    EXPECT_EQ(h.due(utc(2024, 5, 6, 7, 58)), (Names{"A/r#0", "B/r#0"}));
    // A slow run swallowed 07:59 to 08:02: 08:00 is caught up, each schedule once.
    EXPECT_EQ(h.due(utc(2024, 5, 6, 8, 3, 5)), (Names{"A/r#0", "A/eight#0", "B/r#0", "B/eight#0"}));
    // 08:03 was handled by the call before, so later seconds of that minute add nothing.
    EXPECT_EQ(h.due(utc(2024, 5, 6, 8, 3, 40)), Names{});
    // More than an hour down: only the last hour counts.
    EXPECT_EQ(h.due(utc(2024, 5, 7, 9, 30)), (Names{"A/r#0", "B/r#0"}));

    // A schedule that goes away is forgotten; back again, it fires at its next match.
    h.setProjects({{{"name", "A"}, {"reporting", reports}}});
    // Dropping B leaves A's state alone: A still fires for its next minute.
    EXPECT_EQ(h.due(utc(2024, 5, 7, 9, 31)), Names{"A/r#0"});
    h.setProjects({{{"name", "A"}, {"reporting", reports}}, {{"name", "B"}, {"reporting", reports}}});
    // B returns with only its every-minute report due. Its 08:00 schedule is not replayed.
    EXPECT_EQ(h.due(utc(2024, 5, 7, 9, 32)), (Names{"A/r#0", "B/r#0"}));
}

TEST(ReportScheduler, ARunRendersDeliversRecordsAndAudits) {
    Harness h;
    // Relative to the output folder this path climbs one level up, to escape.csv in the temporary
    // directory, where the check below looks for it.
    json bad = report("bad", "Bad", {schedule("0 8 * * *")}, "../escape.csv");
    // The report name contains a colon and a slash on purpose, as it is put into the path through
    // {name}.
    json ok = report("ok", "Daily: A/B", {schedule("0 8 * * *")}, "shift/{name}.csv");
    ok["schedules"][0]["parameters"] = {{"day", "{today}"}};
    json failing = report("fails", "Fails", {schedule("0 8 * * *")}, "never.csv");
    failing["dataSources"] = {{{"name", "x"}, {"type", "namedQuery"}, {"definition", "missing"}}};
    h.setProjects({{{"name", "Plant"}, {"reporting", {{"reports", {ok, bad, failing}}}}}});

    // One tick collects and runs all three, and the results keep document order: ok, bad, failing.
    const auto results = h.scheduler->tick(utc(2024, 5, 6, 8, 0, 30));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].status, RunStatus::Rendered) << results[0].error;
    ASSERT_TRUE(results[0].delivery);
    EXPECT_TRUE(results[0].delivery->delivered);
    // Colon and slash in the name each become an underscore, so "Daily: A/B" gives one file called
    // "Daily_ A_B.csv" and no extra folder. The slash written in the path pattern itself still
    // makes the "shift" folder.
    const std::string written = kordo_reporting_test::readText(h.dir.file("out/shift/Daily_ A_B.csv"));
    EXPECT_FALSE(written.empty());

    // Rendering and delivery are judged apart: the status stays Rendered although the file could
    // not be delivered.
    EXPECT_EQ(results[1].status, RunStatus::Rendered);
    ASSERT_TRUE(results[1].delivery);
    EXPECT_FALSE(results[1].delivery->delivered);
    EXPECT_FALSE(fs::exists(h.dir.file("escape.csv")));

    EXPECT_EQ(results[2].status, RunStatus::Invalid);
    EXPECT_EQ(results[2].error, "Named query 'missing' not found");
    // A run that fails to render never reaches delivery, so the field stays empty instead of
    // holding a failed attempt.
    EXPECT_FALSE(results[2].delivery);
    EXPECT_FALSE(fs::exists(h.dir.file("out/never.csv")));

    // The address field of the run's own rows never carries a cause.
    std::vector<std::vector<std::string>> runAudits;
    // Rows for the file delivery itself are set aside, which leaves one row for each run.
    for (const auto& a : h.audits)
        if (a[0] != "REPORT_FILE") runAudits.push_back(a);
    // The action differs by how far a run got: once rendered it is audited as
    // REPORT_SCHEDULED_RUN, even if delivery failed, while a failed render appears as
    // REPORT_RENDER.
    EXPECT_EQ(runAudits, (std::vector<std::vector<std::string>>{
                             {"REPORT_SCHEDULED_RUN", "Plant/Daily: A/B", "success", ""},
                             {"REPORT_SCHEDULED_RUN", "Plant/Bad", "failure", "delivery failed"},
                             {"REPORT_RENDER", "Plant/Fails", "failure", ""}}));

    for (const char* name : {"Daily: A/B", "Bad", "Fails"}) {
        const auto runs = h.store.list(name, -1);
        ASSERT_EQ(runs.size(), 1u) << name;
        EXPECT_EQ(runs[0].trigger, "scheduled");
        EXPECT_EQ(runs[0].user, "system");
        // A run whose delivery failed is a failed run, not a success.
        EXPECT_EQ(runs[0].status, std::string(name) == "Daily: A/B" ? "success" : "failure") << name;
    }
    // It keeps what it rendered, with no error of its own: the render went well.
    const auto badRun = h.store.list("Bad", -1)[0];
    EXPECT_EQ(badRun.error, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(kordo_reporting_test::readText(badRun.artifactPath).rfind("# report 'Bad'", 0), 0u);
    // A failed render is still recorded: the row carries the message and its artifact reads back
    // empty.
    EXPECT_EQ(h.store.list("Fails", -1)[0].error, "Named query 'missing' not found");
    EXPECT_EQ(kordo_reporting_test::readText(h.store.list("Fails", -1)[0].artifactPath), "");
    EXPECT_FALSE(kordo_reporting_test::readText(h.store.list("Daily: A/B", -1)[0].artifactPath).empty());
    // The schedule's date token was resolved at the tick, not left as text.
    EXPECT_EQ(h.store.list("Daily: A/B", -1)[0].params.find("{today}"), std::string::npos);
}

TEST(ReportScheduler, DateTokensAreTheSchedulesDay) {
    Harness h;
    // The token stands in the folder part of the path and, below, in a parameter, so both places
    // are checked for the same day.
    json night = report("night", "Night", {schedule("30 0 * * *", "Europe/Berlin")}, "{today}/{name}.csv");
    night["schedules"][0]["parameters"] = {{"day", "{today}"}};
    h.setProjects({{{"name", "Plant"}, {"reporting", {{"reports", {night}}}}}});
    // 22:30 UTC on 6 May is 00:30 on 7 May in Berlin.
    const auto results = h.scheduler->tick(utc(2024, 5, 6, 22, 30, 5));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, RunStatus::Rendered) << results[0].error;
    // The day comes from the schedule's time zone. Taken from the UTC time of the tick, the folder
    // would be 2024-05-06.
    EXPECT_TRUE(fs::exists(h.dir.file("out/2024-05-07/Night.csv")));
    const auto runs = h.store.list("Night", -1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(json::parse(runs[0].params)["day"], "2024-05-07");
}

TEST(ReportScheduler, TheThreadFollowsAnInjectedClock) {
    Harness h(true);
    h.setProjects({{{"name", "Plant"},
                    {"reporting", {{"reports", {report("r", "Every", {schedule("0 8 * * *")}, "{name}.csv")}}}}}});
    h.scheduler->start();
    h.scheduler->start();  // a second start is ignored
    // The thread is already running at 07:59:30, when nothing is due; moving the clock past 08:00
    // is what makes the report fire.
    h.now = utc(2024, 5, 6, 8, 0, 1);
    // The file is written on another thread, so the test has to wait for it to appear.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return fs::exists(h.dir.file("out/Every.csv")); }));
    // Stopping ends the thread before the harness it uses is destroyed; the second call must do no
    // harm.
    h.scheduler->stop();
    h.scheduler->stop();
}

// The document's own reporting section runs as project "default", after the
// projects; a report id and schedule index met twice in one minute runs once.
// A scheduled run goes on without a history source it cannot read.
TEST(ReportScheduler, TheDocumentsOwnReportsRunAsDefaultAndSkipBrokenHistory) {
    Harness h;
    json top = report("top", "Top", {schedule("0 8 * * *")}, "top/{name}.csv");
    // This history definition cannot be read. Unlike a missing named query, which makes a run
    // Invalid, it is skipped and the report still renders.
    top["dataSources"] = {{{"name", "trend"}, {"type", "tagHistory"}, {"definition", "not a definition"}}};
    // The project is literally named "default", so its twin and the one in the document's own
    // section share project, id and schedule index. Different file names reveal which of the two
    // ran.
    json twin = report("twin", "Twin", {schedule("0 8 * * *")}, "twin-project.csv");
    json twinTop = report("twin", "Twin", {schedule("0 8 * * *")}, "twin-top.csv");
    {
        // The document is set by hand because setProjects builds one with projects only and could
        // not add the top-level section.
        std::lock_guard lock(h.mutex);
        h.doc = std::make_shared<const json>(json{
            {"projects", {{{"name", "default"}, {"reporting", {{"reports", {twin}}}}}}},
            {"reporting", {{"enabled", true}, {"reports", {top, twinTop}}}}});
    }
    const auto results = h.scheduler->tick(utc(2024, 5, 6, 8, 0, 5));
    // Three schedules match but two runs result: the second twin counts as a repeat of the first.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].due.reportId, "twin");
    // Both results belong to a project called "default", so this flag is what tells a real project
    // from the document's own section.
    EXPECT_FALSE(results[0].due.documentSection);
    EXPECT_EQ(results[1].due.project, "default");
    EXPECT_TRUE(results[1].due.documentSection);
    EXPECT_EQ(results[1].status, RunStatus::Rendered) << results[1].error;
    ASSERT_TRUE(results[1].delivery);
    EXPECT_TRUE(results[1].delivery->delivered);
    EXPECT_TRUE(fs::exists(h.dir.file("out/top/Top.csv")));
    EXPECT_TRUE(fs::exists(h.dir.file("out/twin-project.csv")));
    EXPECT_FALSE(fs::exists(h.dir.file("out/twin-top.csv")));
    const auto runs = h.store.list("Top", -1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "success");
}

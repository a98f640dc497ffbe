/*
 * Exercises the SQL-style record store and the governor that decides whether a request may run.
 * Usage recorded through the governor ends up in the store as rows per day, provider, principal
 * and feature, and budgets are judged against those totals. Time is supplied by the tests, so day
 * changes and one-minute windows are reached by moving a clock value instead of waiting. Dates are
 * stored as text, which makes key format and string comparison matter in the range queries.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai/AiGovernor.h"
#include "ai/AiStore.h"
#include "support/TempDir.h"

namespace arvane::ai {
namespace {

using namespace std::chrono;
using json = nlohmann::json;

// Builds a UTC instant, at noon unless told otherwise. tm counts years from 1900 and months from
// 0, so March 2026 becomes 126 and 2. timegm reads the fields as UTC; mktime would apply the local
// zone and could shift the day keys.
system_clock::time_point at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return system_clock::from_time_t(timegm(&tm));
}

TEST(AiStore, TimeKeysSortAsTime) {
    EXPECT_EQ(formatUtcTimestamp(at(2026, 3, 1, 0, 0, 5)), "2026-03-01T00:00:05Z");
    EXPECT_EQ(formatUtcDay(at(2026, 3, 1)), "2026-03-01");
    EXPECT_EQ(formatUtcMonthStart(at(2026, 3, 17)), "2026-03-01");
    // Zero padding makes text order equal time order: "2026-02-28" sorts before "2026-03-01".
    // Range queries and purges depend on this.
    EXPECT_LT(formatUtcDay(at(2026, 2, 28)), formatUtcMonthStart(at(2026, 3, 17)));
}

TEST(AiStore, FileIsOwnerOnlyWithRowsThatSurviveReopening) {
    kordo::testsupport::TempDir dir("ai-store");
    // Nothing here creates "sub"; opening the store has to do it.
    const auto path = dir / "sub" / "arvane_ai.db";
    {
        // The inner scope destroys this store before the file is opened again, so the later reads
        // come from disk.
        AiStore store(path);
        ASSERT_EQ(store.openError(), "");
        store.addUsage("2026-03-01", "lab", "user:ann", "operatorChat", {10, 5, false});
        // Same day, provider, principal and feature as the call before, so it adds to that row: 2
        // calls and 10 + 1 = 11 prompt tokens. The summaries call differs in feature and gets a
        // second row, for 3 calls in total.
        store.addUsage("2026-03-01", "lab", "user:ann", "operatorChat", {1, 1, false});
        store.addUsage("2026-03-01", "lab", "user:ann", "summaries", {2, 0, false});
        TranscriptRow row;
        row.ts = "2026-03-01T10:00:00Z";
        row.principal = "user:ann";
        row.tools = {"read_tag"};
        row.body = json{{"reply", "ok"}};
        EXPECT_GT(store.insertTranscript(row), 0);
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    AiStore store(path);
    const auto rows = store.usageRowsSince("2026-03-01");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].calls, 2);
    EXPECT_EQ(rows[0].promptTokens, 11);
    const auto sum = store.sumUsageSince("2026-03-01", "lab", "user:ann");
    EXPECT_EQ(sum.calls, 3);
    EXPECT_EQ(store.sumUsageSince("2026-03-02", "", "").calls, 0);
    const auto t = store.getTranscript(1);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tools, std::vector<std::string>{"read_tag"});
    EXPECT_EQ(t->body["reply"], "ok");
    EXPECT_FALSE(store.getTranscript(99));
}

TEST(AiStore, UnwritableTranscriptsAndBadJsonColumns) {
    AiStore store("");
    TranscriptRow bad;
    bad.ts = "t";
    bad.principal = "p";
    // These bytes are not valid UTF-8, which the JSON library refuses to serialise by default. The
    // insert has to turn that into a 0 id and leave no partial row.
    bad.body = json{{"reply", std::string("\xff\xfe")}};
    EXPECT_EQ(store.insertTranscript(bad), 0);
    EXPECT_EQ(store.countTranscripts(), 0);
    AgentRunRow run;
    run.agent = "a";
    run.started = "2026-01-01T00:00:00Z";
    run.proposals = {3, 7};
    // Unlike a transcript, an agent run is still inserted when its outputs cannot be written, so
    // the run keeps an id and its outcome can be followed.
    run.outputs = json::array({std::string("\xff")});
    const auto id = store.insertAgentRun(run);
    ASSERT_GT(id, 0);
    EXPECT_EQ(store.getAgentRun(id)->outcome, "running");
    EXPECT_EQ(store.getAgentRun(id)->proposals, (std::vector<std::int64_t>{3, 7}));
    // The run is still marked running, so a purge of finished runs must pass over it. Marking it
    // interrupted then reports one changed row.
    EXPECT_EQ(store.purgeFinishedAgentRuns(), 0);
    EXPECT_EQ(store.markRunningRunsInterrupted("2026-01-02T00:00:00Z"), 1);
    EXPECT_EQ(store.getAgentRun(id)->outcome, "interrupted");
    EXPECT_EQ(store.listTranscriptsPage(1000, 0, "").size(), 0u);
}

TEST(AiStore, PagesAndExportsCompareKeysAsText) {
    AiStore store("");
    // Rows 1-4 fall on 1 March at hours 0 to 3, rows 5-7 on 2 March at seconds 4 to 6. Even i
    // gives ann four rows and odd i gives bob three; the counts below follow from this.
    for (int i = 0; i < 7; ++i) {
        TranscriptRow row;
        row.ts = i < 4 ? "2026-03-01T0" + std::to_string(i) + ":00:00Z" : "2026-03-02T00:00:0" + std::to_string(i) + "Z";
        row.principal = i % 2 == 0 ? "user:ann" : "user:bob";
        row.body = json::object();
        ASSERT_GT(store.insertTranscript(row), 0);
    }
    EXPECT_TRUE(store.listTranscriptsPage(0, 0, "").empty());
    const auto newest = store.listTranscriptsPage(3, 0, "");
    ASSERT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest[0].id, 7);
    // List pages leave the body out; it has to be fetched through the single transcript lookup.
    EXPECT_TRUE(newest[0].body.is_null());
    // Paging runs from newest to oldest, with the last id seen as an exclusive cursor: the first
    // page holds 7, 6, 5, so passing 5 continues at 4. A cursor of 0 starts at the newest row.
    const auto older = store.listTranscriptsPage(3, newest.back().id, "");
    ASSERT_EQ(older.size(), 3u);
    EXPECT_EQ(older[0].id, 4);
    EXPECT_EQ(store.listTranscriptsPage(1000, 0, "user:bob").size(), 3u);
    // Rows an earlier version labelled "user:" + name are found by the name,
    // beside the rows labelled by the bare name; other labels only by themselves.
    AiStore mixed("");
    for (const char* label : {"user:bob", "bob", "key:bob", "ann"}) {
        TranscriptRow row;
        row.ts = "2026-03-02T00:00:00Z";
        row.principal = label;
        row.body = json::object();
        ASSERT_GT(mixed.insertTranscript(row), 0);
    }
    EXPECT_EQ(mixed.listTranscriptsPage(100, 0, "bob").size(), 2u);
    EXPECT_EQ(mixed.listTranscriptsAscending("", "", "bob", 100).size(), 2u);
    // The export extent has to use the same name matching as the listing, or the announced count
    // would differ from the rows delivered.
    EXPECT_EQ(mixed.transcriptExportExtent("", "", "bob", 100).count, 2);
    EXPECT_EQ(mixed.listTranscriptsPage(100, 0, "key:bob").size(), 1u);
    EXPECT_EQ(mixed.listTranscriptsPage(100, 0, "user:bob").size(), 1u);
    // A bare day as the upper bound leaves that day's transcripts out.
    EXPECT_EQ(store.listTranscriptsAscending("", "2026-03-01", "", 100).size(), 0u);
    // As a lower bound a bare day includes the whole day, since "2026-03-02" sorts before any
    // longer text that starts with it.
    EXPECT_EQ(store.listTranscriptsAscending("2026-03-02", "", "", 100).size(), 3u);
    EXPECT_EQ(store.purgeTranscriptsBefore("2026-03-02T00:00:00Z"), 4);
    EXPECT_EQ(store.countTranscripts(), 3);
}

TEST(AiStore, ClosedStoreAnswersEmpty) {
    // A directory cannot be created under /proc, so opening fails. Calls on such a store must then
    // do nothing and return empty results instead of throwing.
    AiStore store("/proc/forbidden/arvane_ai.db");
    EXPECT_NE(store.openError(), "");
    store.addUsage("d", "p", "u", "f", {1, 1, false});
    EXPECT_EQ(store.sumUsageSince("d", "", "").calls, 0);
    EXPECT_EQ(store.insertTranscript({}), 0);
}

// Connects a governor to a store of its own and a clock that reads now_ on every call, so a test
// advances time by assigning to now_. now_ and store_ are declared before governor_ because it is
// built from them.
class GovernorTest : public ::testing::Test {
protected:
    system_clock::time_point now_ = at(2026, 3, 17, 12);
    AiStore store_{""};
    AiGovernor governor_{store_, [this] { return now_; }};
    AiSettings settings_;
    ProviderSettings provider_;
    GovernorTest() {
        provider_.id = "lab";
        provider_.name = "Lab";
    }
};

TEST_F(GovernorTest, BudgetsAdmitBelowTheLimitAndReportUsage) {
    provider_.budget.dailyTokens = 100000;
    // 99990 + 9 leaves the total at 99999, one below the limit, so a request is still admitted.
    // One more token reaches 100000 and is refused. The provider budget is shared: ann's usage
    // counts against bob.
    governor_.recordUsage(provider_, "user:ann", "operatorChat", {99990, 9, false});
    EXPECT_TRUE(governor_.checkBudget(provider_, settings_, "user:bob").ok);
    governor_.recordUsage(provider_, "user:bob", "operatorChat", {1, 0, false});
    const auto refused = governor_.checkBudget(provider_, settings_, "user:bob");
    EXPECT_EQ(refused.code, "BUDGET_EXCEEDED");
    EXPECT_EQ(refused.message,
              "The daily token budget for provider 'Lab' is used up (100000 of 100000 tokens). It resets at 00:00 UTC.");
    // Noon plus 24 hours lands on the next UTC day, where the daily total starts from zero.
    now_ += hours(24);
    EXPECT_TRUE(governor_.checkBudget(provider_, settings_, "user:bob").ok);
}

TEST_F(GovernorTest, TheFirstRecordingOfADayPrunesUsageOlderThan400Days) {
    store_.addUsage(formatUtcDay(now_ - hours(24 * 401)), "lab", "user:old", "summaries", {1, 1, false});
    store_.addUsage(formatUtcDay(now_ - hours(24 * 399)), "lab", "user:kept", "summaries", {1, 1, false});
    governor_.recordUsage(provider_, "user:ann", "operatorChat", {1, 1, false});
    const auto rows = store_.usageRowsSince("2000-01-01");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].principal, "user:kept");
    // Pruning ran with the first recording of this day, so a 500-day-old row added afterwards
    // survives the second one. That leaves ann's row, the 399-day-old row and this one.
    store_.addUsage(formatUtcDay(now_ - hours(24 * 500)), "lab", "user:later", "summaries", {1, 1, false});
    governor_.recordUsage(provider_, "user:ann", "operatorChat", {1, 1, false});
    EXPECT_EQ(store_.usageRowsSince("2000-01-01").size(), 3u);
}

TEST_F(GovernorTest, ColdCacheAdmissionLeavesBudgetPending) {
    settings_.perPrincipal.monthlyTokens = 10;
    // Written straight to the store, so the governor has not yet seen these 50 tokens.
    store_.addUsage(formatUtcDay(now_), "lab", "user:ann", "operatorChat", {50, 0, false});
    // With no total at hand the request is let through and marked budgetPending, which tells the
    // caller to run checkBudget. That call finds 50 tokens against a limit of 10, and from then on
    // admitRequest refuses by itself.
    const auto admitted = governor_.admitRequest(provider_, settings_, "user:ann");
    EXPECT_TRUE(admitted.ok);
    EXPECT_TRUE(admitted.budgetPending);
    EXPECT_EQ(governor_.checkBudget(provider_, settings_, "user:ann").message.substr(0, 36),
              "Your monthly Vyra token budget is us");
    EXPECT_FALSE(governor_.admitRequest(provider_, settings_, "user:ann").ok);
}

TEST_F(GovernorTest, ScriptLabelsAndOverrides) {
    settings_.scriptBudget = {1, 1, 1};
    settings_.principalOverrides["script:gateway"] = {2, 2, 2};
    // An exact override wins, then the "script:" prefix selects the script budget. The bare word
    // "script" lacks the colon and gets the ordinary per-user default of 30.
    EXPECT_EQ(settings_.budgetFor("script:nightly").requestsPerMinute, 1u);
    EXPECT_EQ(settings_.budgetFor("script").requestsPerMinute, 30u);
    EXPECT_EQ(settings_.budgetFor("script:gateway").requestsPerMinute, 2u);
}

TEST_F(GovernorTest, WindowsRefuseWithoutTakingRoom) {
    settings_.perPrincipal.requestsPerMinute = 3;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(governor_.admitRequest(provider_, settings_, "user:ann").ok);
    EXPECT_EQ(governor_.admitRequest(provider_, settings_, "user:ann").message,
              "You are limited to 3 Vyra requests per minute. Try again in a moment.");
    provider_.budget.requestsPerMinute = 1;
    // The three earlier admissions, made before this provider limit was set, do not use it up, so
    // bob gets the single place. ann is now over both limits, and the provider's message is the
    // one returned.
    EXPECT_TRUE(governor_.admitRequest(provider_, settings_, "user:bob").ok);
    EXPECT_EQ(governor_.admitRequest(provider_, settings_, "user:ann").message.substr(0, 15), "Provider 'Lab' ");
    // A minute later the earlier requests have left both windows.
    now_ += seconds(60);
    EXPECT_TRUE(governor_.admitRequest(provider_, settings_, "user:ann").ok);
}

TEST_F(GovernorTest, SessionAllowance) {
    settings_.sessionTokenCap = 1000;
    // A session with no recorded usage is let through even when the requested amount exceeds the
    // cap. Once 600 is recorded the sum counts: 600 + 401 is over 1000, 600 + 400 just fits.
    EXPECT_TRUE(governor_.checkSessionAllowance(settings_, "s", 5000).ok);
    governor_.recordSessionUsage("s", {600, 0, false});
    EXPECT_FALSE(governor_.checkSessionAllowance(settings_, "s", 401).ok);
    EXPECT_TRUE(governor_.checkSessionAllowance(settings_, "s", 400).ok);
    // The rate check takes no planned amount and goes by recorded usage alone: 600 passes, while
    // 1000 has reached the cap and is refused.
    EXPECT_TRUE(governor_.checkRateLimit(settings_, "s").ok);
    governor_.recordSessionUsage("s", {400, 0, false});
    EXPECT_EQ(governor_.checkRateLimit(settings_, "s").code, "BUDGET_EXCEEDED");
    now_ += hours(24);
    EXPECT_TRUE(governor_.checkRateLimit(settings_, "s").ok);
}

TEST_F(GovernorTest, UsageReportClampsDaysAndListsEveryProvider) {
    settings_.providers = {provider_};
    governor_.recordUsage(provider_, "user:ann", "operatorChat", {120, 30, false});
    // 25 days before the test clock: recent enough for the daily list, which therefore has two
    // entries, but not counted among the principals, which cover a shorter span.
    store_.addUsage("2026-02-20", "lab", "user:old", "summaries", {5, 5, false});
    // The requested number of days is held between 1 and 90, so 365 becomes 90 and 0 becomes 1
    // instead of producing an error.
    const json report = governor_.usageReport(settings_, 365);
    EXPECT_EQ(report["days"], 90);
    EXPECT_EQ(report["providers"][0]["today"]["tokens"], 150);
    ASSERT_EQ(report["principals"].size(), 1u);
    EXPECT_EQ(report["principals"][0]["principal"], "user:ann");
    EXPECT_EQ(report["daily"].size(), 2u);
    EXPECT_EQ(governor_.usageReport(settings_, 0)["days"], 1);
}

}  // namespace
}  // namespace arvane::ai

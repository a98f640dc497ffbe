/*
 * Checks how reports turn text into history queries and instants: tag-history definitions,
 * interval texts, parameter times and {token} placeholders. Parsed requests go straight into
 * aggregateTagHistory together with handmade samples, so no historian is read. The instants are
 * fixed epoch values and the results exact, except where an unreadable parameter falls back to the
 * clock. One test changes the process's TZ variable and clears it at its end.
 */
#include <gtest/gtest.h>

#include "reporting/DynamicParamResolver.h"
#include "reporting/ReportContext.h"
#include "reporting/TagHistorySource.h"

using namespace arvane::reporting;
using arvane::historian::HistoryRecord;
using nlohmann::json;

namespace {

// Nanoseconds in a second; record timestamps and range bounds are in nanoseconds, while the tests
// count in seconds.
constexpr std::int64_t kSec = 1'000'000'000LL;

HistoryRecord sample(std::int64_t sec, arvane::core::TagValue v) {
    HistoryRecord r;
    r.timestamp = sec * kSec;
    r.value = std::move(v);
    return r;
}

}  // namespace

TEST(TagHistorySource, DefinitionForms) {
    struct Case {
        const char* definition;
        bool ok;
        const char* errorPart;
    };
    // Letter case matters for intervals ("1H" is refused) but not for aggregates ("MAX" is taken).
    // A number among the tags does not spoil the list. 99999999999999 days are about 8.6e18
    // seconds, which still fits in 64 bits but no longer does as nanoseconds.
    const Case cases[] = {
        {"  \t\n", false, "the definition is empty"},
        {"[DEFAULT]Line1/Temp", true, ""},
        {"{\"tags\": [\"a\"", false, "it is not valid JSON"},
        {"123", false, "or a bare tag path -- got: 123"},
        {"[\"a\", 5, \"b\"]", true, ""},
        {"{\"tags\": \"a\"}", false, "it lists no tags"},
        {"{\"tags\": [\"a\"], \"interval\": 5}", false, "a field has the wrong type"},
        {"{\"tags\": [\"a\"], \"aggregate\": \"MAX\"}", true, ""},
        {"{\"tags\": [\"a\"], \"aggregate\": \"median\"}", false, "aggregate 'median' is not supported"},
        {"{\"tags\": [\"a\"], \"interval\": \"1H\"}", false, "interval '1H' is not valid"},
        {"{\"tags\": [\"a\"], \"interval\": \"99999999999999d\"}", false, "is not valid"},
    };
    for (const auto& c : cases) {
        const auto request = ReportDataSources::parseTagHistory(c.definition);
        EXPECT_EQ(request.ok, c.ok) << c.definition;
        // An empty errorPart is found in any text, so for the accepted forms this line checks
        // nothing and ok decides.
        EXPECT_NE(request.error.find(c.errorPart), std::string::npos) << c.definition << " -> " << request.error;
    }
    EXPECT_EQ(ReportDataSources::parseTagHistory("{\"tags\": [\"a\"], \"aggregate\": \"MAX\"}").aggregate, "max");
    EXPECT_EQ(ReportDataSources::parseIntervalSeconds("90s"), 90);
    // The fraction is dropped, not rounded or refused: 1.5 hours count as one hour, 3600 seconds.
    // A negative interval gives 0.
    EXPECT_EQ(ReportDataSources::parseIntervalSeconds("1.5h"), 3600);
    EXPECT_EQ(ReportDataSources::parseIntervalSeconds("-5m"), 0);
    const std::string long81(81, 'x');
    // One character over the limit: the message shows the first 80 and then the dots.
    EXPECT_NE(ReportDataSources::tagHistoryUsageMessage(long81, "").find(std::string(80, 'x') + "..."), std::string::npos);
}

TEST(TagHistorySource, BucketsAlignToTheStartAndSkipUnreadableSamples) {
    TagHistorySpec request = ReportDataSources::parseTagHistory(R"({"tags": ["[D]a", "[D]b"], "interval": "1h", "aggregate": "count"})");
    ASSERT_TRUE(request.ok);
    // One list per tag, in the order of request.tags. In the first hour [D]a has four samples, of
    // which "abc" is not a number and is left out, while the text "3.5" counts, giving 3. Second
    // 3600 opens the next bucket.
    const std::vector<std::vector<HistoryRecord>> samples{
        {sample(0, 1.0), sample(10, std::string("3.5")), sample(20, std::string("abc")), sample(3599, 2),
         sample(3600, 9.0), sample(7200, 1.0)},
        {sample(3600, true)},
    };
    const auto rows = ReportDataSources::aggregateTagHistory(request, 0, 7200 * kSec, samples);
    // The sample at second 7200 lies exactly on the end of the range, which is exclusive, so it
    // opens no third row.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (json{{"timestamp", "1970-01-01T00:00:00Z"}, {"[D]a", 3.0}}));
    // [D]b appears only here: a tag without samples in a bucket has no key in that row, rather
    // than a zero.
    EXPECT_EQ(rows[1], (json{{"timestamp", "1970-01-01T01:00:00Z"}, {"[D]a", 1.0}, {"[D]b", 1.0}}));
    // A range that ends where it starts holds nothing, even though samples exist.
    EXPECT_TRUE(ReportDataSources::aggregateTagHistory(request, 5, 5, samples).empty());
    // A one-second interval over a century costs only the buckets that hold samples.
    request.interval = "1s";
    // The readable samples fall in the seconds 0, 10, 3599, 3600 and 7200, the last now inside the
    // range. Both tags share 3600, so five rows come out.
    EXPECT_EQ(ReportDataSources::aggregateTagHistory(request, 0, 3'155'760'000LL * kSec, samples).size(), 5u);
}

TEST(TagHistorySource, ParameterInstantsReadIsoTextsAsUtc) {
    ReportContext c;
    c.setParameter("from", "2024-03-01");
    c.setParameter("to", "2024-03-01T10:00:00+02:00");
    c.setParameter("bad", "yesterday");
    // 1709251200 is midnight UTC on 1 March 2024; a date without a time means its first instant.
    EXPECT_EQ(ReportDataSources::parameterInstantNs(c, "from"), 1709251200LL * kSec);
    // 10:00 at two hours ahead of UTC is 08:00 UTC, hence the eight hours added.
    EXPECT_EQ(ReportDataSources::parameterInstantNs(c, "to"), (1709251200LL + 8 * 3600) * kSec);
    const auto now = ReportDataSources::parameterInstantNs(c, "bad");
    // An unreadable text yields the current time, so only a lower bound can be checked; the bound
    // lies in November 2023.
    EXPECT_GT(now, 1'700'000'000LL * kSec);
}

TEST(DynamicParamResolver, TokensOfOneMomentInTheGivenZone) {
    // The server's own zone plays no part.
    setenv("TZ", "America/New_York", 1);
    // Changing the variable alone is not enough: tzset makes the C library read it again.
    tzset();
    // Sunday, 1 March 2026, 07:04:09 UTC.
    const auto moment = std::chrono::system_clock::from_time_t(1772348649);
    // Weeks start on Monday, so a Sunday reaches back six days, to 23 February.
    EXPECT_EQ(DynamicParamResolver::resolve("{now}|{today}|{weekStart}|{monthStart}|{yearStart}", moment, "UTC"),
              "2026-03-01T07:04:09|2026-03-01|2026-02-23|2026-03-01|2026-01-01");
    EXPECT_EQ(DynamicParamResolver::resolve("{now}|{today}", moment, ""), "2026-03-01T07:04:09|2026-03-01");
    // Afternoon in Tokyo; in Honolulu it is still 21:04 on 28 February.
    EXPECT_EQ(DynamicParamResolver::resolve("{now}|{weekStart}", moment, "Asia/Tokyo"), "2026-03-01T16:04:09|2026-02-23");
    EXPECT_EQ(DynamicParamResolver::resolve("{today}|{monthStart}", moment, "Pacific/Honolulu"), "2026-02-28|2026-02-01");
    // New Year's Eve in UTC is already next year in Auckland.
    EXPECT_EQ(DynamicParamResolver::resolve("{yearStart}", std::chrono::system_clock::from_time_t(1798750800), "Pacific/Auckland"),
              "2027-01-01");
    EXPECT_EQ(DynamicParamResolver::resolve("today", moment, "UTC"), "today");
    // The inner braces form a token and are replaced, leaving the outer pair; an unclosed brace
    // stays as written.
    EXPECT_EQ(DynamicParamResolver::resolve("{{today}} {now", moment, "UTC"), "{2026-03-01} {now");
    EXPECT_EQ(DynamicParamResolver::resolve("/out/{today}/{name}.pdf", moment, "UTC"), "/out/2026-03-01/{name}.pdf");
    // An unknown zone leaves the token in place, whereas an empty zone name above counts as UTC.
    EXPECT_EQ(DynamicParamResolver::resolve("{today}", moment, "Mars/Olympus"), "{today}");
    // Friday, 1 January 2027: the week began in the previous year.
    EXPECT_EQ(DynamicParamResolver::resolve("{weekStart}", std::chrono::system_clock::from_time_t(1798761600), "UTC"),
              "2026-12-28");
    // The variable belongs to the whole process, so it would otherwise reach tests that run later.
    unsetenv("TZ");
    tzset();
}

TEST(TagHistorySource, WallClockParametersAreReadInTheRunsZone) {
    ReportContext c;
    c.setParameter("from", "2024-03-01");
    c.setParameter("to", "2024-07-01T08:00:00");
    c.setParameter("fixed", "2024-03-01T10:00:00+02:00");
    const std::string berlin = "Europe/Berlin";
    // Midnight in Berlin is 23:00 UTC the day before in winter, 22:00 in summer.
    EXPECT_EQ(ReportDataSources::parameterInstantNs(c, "from", berlin), (1709251200LL - 3600) * kSec);
    // 1719792000 is midnight UTC on 1 July 2024; 08:00 in Berlin is 06:00 UTC in summer.
    EXPECT_EQ(ReportDataSources::parameterInstantNs(c, "to", berlin), (1719792000LL + 6 * 3600) * kSec);
    // An offset written in the text wins over the zone passed in, so the result is the same as
    // without one.
    EXPECT_EQ(ReportDataSources::parameterInstantNs(c, "fixed", berlin), (1709251200LL + 8 * 3600) * kSec);
    // An unknown zone falls back to reading the text as UTC, giving the same instant as the call
    // without a zone.
    EXPECT_EQ(ReportDataSources::parameterInstantNs(c, "from", "Mars/Olympus"), 1709251200LL * kSec);
}

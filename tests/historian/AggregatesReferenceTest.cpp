// Aggregates read through the historian equal an independent Python
// computation over the same rows of the same SQLite file.
#include <cstdio>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HistoryTestTime.h"
#include "TestDir.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/SqliteBackend.h"
#include "support/ServerDatabases.h"

namespace {

using namespace arvane::historian;
using nlohmann::json;
using kordo_test::ScratchDir;

using kordo::historian_test::S;

// Draws one of twenty equally likely kinds: 0 to 5 give a bool, two integer widths, a float, text
// and not-a-number at 5 % each, and the other fourteen give a plain double, about 70 % of the
// rows. The caller's generator is advanced, so the order of calls is part of what the seed fixes.
TagValue randomValue(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> kind(0, 19);
    std::uniform_real_distribution<double> real(-500.0, 500.0);
    switch (kind(rng)) {
        case 0: return static_cast<bool>(rng() & 1);
        // The cast comes before the subtraction, so the arithmetic is signed: 0 to 1999 becomes
        // -1000 to 999. Subtracting from the unsigned draw would wrap instead.
        case 1: return static_cast<std::int32_t>(rng() % 2000) - 1000;
        case 2: return static_cast<std::int64_t>(rng() % 100000) - 50000;
        case 3: return static_cast<float>(real(rng));
        case 4: return std::string("state-") + std::to_string(rng() % 5);
        case 5: return std::numeric_limits<double>::quiet_NaN();
        default: return real(rng);
    }
}

// Runs the script in a child process and parses what it prints. All times go over in whole
// seconds, unlike the historian's, and the single quotes keep the shell from reading the brackets
// of a tag path as a pattern.
json pythonReference(const std::filesystem::path& db, const std::string& path, std::int64_t from, std::int64_t to,
                     int buckets, std::int64_t hold, std::int64_t now) {
    const std::string command = "/usr/bin/python3 '" KORDO_SOURCE_DIR "/tests/historian/history_reference.py' '" +
                                db.string() + "' '" + path + "' " + std::to_string(from) + " " + std::to_string(to) +
                                " " + std::to_string(buckets) + " " + std::to_string(hold) + " " +
                                std::to_string(now);
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    // If the script did not start or printed nothing, `out` is empty, which is not valid JSON;
    // parse then throws and the test fails instead of comparing against nothing.
    return json::parse(out);
}

void expectNumber(const json& reference, const char* key, const std::optional<double>& got, std::int64_t bucket) {
    SCOPED_TRACE(std::string(key) + " of bucket " + std::to_string(bucket));
    // The reference leaves a key out where a statistic has no value, and the historian must then
    // hold an empty optional, not a zero.
    if (!reference.contains(key)) {
        EXPECT_FALSE(got.has_value());
        return;
    }
    ASSERT_TRUE(got.has_value());
    const double want = reference[key].get<double>();
    // The tolerance is relative with a floor: a wanted 400 allows 4e-7, while anything below 1 in
    // size allows 1e-9. Sums added up in a different order may differ in the last digits.
    EXPECT_NEAR(*got, want, 1e-9 * std::max(1.0, std::abs(want)));
}

// Pairs buckets by position, so both sides must leave out the same empty buckets. A size mismatch
// leaves this function at once, before an index could run past the shorter list.
void compare(const json& reference, const std::vector<AggregatedBucket>& got) {
    ASSERT_EQ(got.size(), reference.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const json& r = reference[i];
        const auto& b = got[i];
        const std::int64_t start = r["timestamp"].get<std::int64_t>();
        EXPECT_EQ(b.timestamp, start * S);
        EXPECT_EQ(b.count, r["count"].get<std::int64_t>()) << start;
        EXPECT_EQ(b.goodCount, r["goodCount"].get<std::int64_t>()) << start;
        EXPECT_EQ(b.badCount, r["badCount"].get<std::int64_t>()) << start;
        for (const char* key : {"min", "max", "avg", "first", "last"}) {
            const std::optional<double>& value = key == std::string("min")     ? b.min
                                                 : key == std::string("max")   ? b.max
                                                 : key == std::string("avg")   ? b.avg
                                                 : key == std::string("first") ? b.first
                                                                               : b.last;
            expectNumber(r, key, value, start);
        }
        expectNumber(r, "timeWeightedAvg", b.timeWeightedAvg, start);
        expectNumber(r, "integral", b.integral, start);
        expectNumber(r, "coveredFraction", b.coveredFraction, start);
        // Covered seconds are a plain number in the bucket, not an optional, so a key missing from
        // the reference stands for 0.
        EXPECT_DOUBLE_EQ(b.coveredSeconds, r.value("coveredSeconds", 0.0)) << start;
    }
}

// One day of a fast tag under both spellings, with bursts in one second,
// Bad rows, text and not-a-number, plus a row an hour before the day.
constexpr std::int64_t kDay = 1714521600;

// The fixed seed makes each call return the same rows. Steps average about 60 s and a tenth of
// them carry three rows, so the day holds roughly 1,700 rows, more than the page size of 1000 used
// below.
std::vector<HistoryRecord> dayOfRows() {
    std::mt19937_64 rng(20240501);
    std::vector<HistoryRecord> rows;
    // This row lies half an hour before the queried window starts, so it must not be counted in a
    // bucket.
    rows.push_back({"[line]Flow", 42.0, TagQuality::Good, (kDay - 3600) * S, ""});
    std::int64_t t = kDay;
    while (t < kDay + 86400) {
        const int burst = (rng() % 10 == 0) ? 3 : 1;
        for (int i = 0; i < burst; ++i) {
            const bool canonical = rng() % 4 == 0;
            const TagQuality q = rng() % 7 == 0 ? TagQuality::Bad : TagQuality::Good;
            // A quarter of the rows use the upper-case spelling while the queries ask for the
            // lower-case one, so both must be merged. The extra quarter second checks that times
            // are cut to whole seconds alike on both sides.
            rows.push_back({canonical ? "[LINE]Flow" : "[line]Flow", randomValue(rng), q, t * S + 250000000, ""});
        }
        // The step is at least 1 s, so the loop ends and separate bursts do not share a second.
        t += 1 + static_cast<std::int64_t>(rng() % 120);
    }
    return rows;
}

// The historian's answers on `connection` against Python reading the same
// rows from `referenceDb`.
void expectPythonAnswers(const Historian& historian, const std::string& connection,
                         const std::filesystem::path& referenceDb) {
    // Only the Python side is given this time, 29 days past the end of the window; the historian
    // takes no such argument here.
    const std::int64_t now = kDay + 86400 * 30;
    // The window is 88200 s long. 37 and 500 buckets do not divide it evenly (about 2383.8 s and
    // 176.4 s), so the rounding of the bucket width is compared too.
    for (const int buckets : {1, 37, 500}) {
        SCOPED_TRACE("buckets " + std::to_string(buckets));
        const std::int64_t from = kDay - 1800;
        const std::int64_t to = kDay + 86400;
        const json reference = pythonReference(referenceDb, "[line]Flow", from, to, buckets, 600, now);
        compare(reference["database"], historian.queryAggregated(connection, "[line]Flow", from * S, to * S, buckets,
                                                                 AggregationMode::Avg, defaultTimeWeightedOptions()));
        TimeWeightedOptions tw = defaultTimeWeightedOptions();
        // Must equal the hold of 600 passed to pythonReference above; changing one alone makes the
        // two sides compute different things.
        tw.maxHoldSeconds = 600;
        tw.pageSize = 1000;
        compare(reference["timeWeighted"], historian.queryAggregated(connection, "[line]Flow", from * S, to * S,
                                                                     buckets, AggregationMode::TimeWeightedAvg, tw));
    }
}

TEST(AggregatesReference, DatabaseAndTimeWeightedModesMatchPython) {
    ScratchDir dir;
    auto registry =
        std::make_unique<DatabaseConnectionRegistry>(std::make_unique<SqliteBackend>((dir / "buffer.db").string()), 30000);
    registry->addConnection("plant", std::make_unique<SqliteBackend>((dir / "plant.db").string()));
    Historian historian(std::move(registry), {});
    // Starts the registry alone, not the historian, so no flush thread runs and the rows go in
    // through the registry directly.
    historian.registry()->start();
    ASSERT_TRUE(historian.registry()->store("plant", dayOfRows()));
    expectPythonAnswers(historian, "plant", dir / "plant.db");
}

class ServerAggregatesReference : public ::testing::TestWithParam<kordo::testsupport::ServerKind> {};

// The server computes the bucket statistics itself; they must equal the
// reference over the same rows kept in a SQLite copy.
TEST_P(ServerAggregatesReference, DatabaseAndTimeWeightedModesMatchPython) {
    const auto settings = GetParam().fresh();
    if (!settings) GTEST_SKIP() << GetParam().name << " is not configured on this machine";
    ScratchDir dir;
    // Generated once and stored twice, so the SQLite copy and the server hold the same rows in the
    // same order. Order matters, since it decides first and last within a burst.
    const auto rows = dayOfRows();
    SqliteBackend copy((dir / "copy.db").string());
    ASSERT_TRUE(copy.connect());
    copy.store(rows);
    // Closed before Python opens the file.
    copy.disconnect();
    auto registry =
        std::make_unique<DatabaseConnectionRegistry>(std::make_unique<SqliteBackend>((dir / "buffer.db").string()), 30000);
    registry->addConnection("plant", GetParam().backend(*settings));
    Historian historian(std::move(registry), {});
    historian.registry()->start();
    // Without this check an unreachable server would go unnoticed: its rows would wait in the
    // local buffer and be read from there, and the server's own statistics would not be tested.
    ASSERT_TRUE(historian.connectionStatus().at("plant"));
    ASSERT_TRUE(historian.registry()->store("plant", rows));
    expectPythonAnswers(historian, "plant", dir / "copy.db");
    historian.registry()->stop();
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerAggregatesReference, ::testing::ValuesIn(kordo::testsupport::serverKinds()),
                         kordo::testsupport::serverKindName);

}  // namespace

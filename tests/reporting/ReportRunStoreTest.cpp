/*
 * Exercises a run store that keeps a database row and an artifact file for each recorded run. The
 * tests work in temporary directories holding the database beside a runs folder, record small
 * hand-made runs, then check the rows through list and get and the files directly on disk. Row and
 * file have to agree after a normal record, a refused one, a removal and a retention sweep. The
 * third constructor argument is the retention limit, so tests about other things pass 0 or a limit
 * they stay below.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/LogCapture.h"
#include "reporting/ReportRunStore.h"
#include "reporting/ReportTestSupport.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
namespace fs = std::filesystem;

namespace {

// Start times are plain text. Strings of one fixed UTC layout sort the same as text and as time,
// which is what the ordering checks below rely on.
ReportRun run(const std::string& id, const std::string& report, const std::string& started, const std::string& ext = "pdf") {
    ReportRun r;
    r.id = id;
    r.reportName = report;
    r.startedAt = started;
    r.status = "success";
    r.ext = ext;
    // The store has to replace this path with its own: the first test expects runs/a1.pdf in the
    // returned copy, not this value.
    r.artifactPath = "/ignored";
    return r;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(ReportRunStore, RecordsListsFetchesAndRemoves) {
    kordo::testsupport::TempDir dir("report-runs");
    ReportRunStore store(dir.file("runs.db"), dir.file("runs"), 0);
    ASSERT_TRUE(store.isOpen());
    const auto a = store.record(run("a1", "Shift", "2026-01-01T00:00:01Z"), bytes("%PDF"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->artifactPath, dir.file("runs") + "/a1.pdf");
    EXPECT_EQ(kordo_reporting_test::readText(a->artifactPath), "%PDF");
    // An empty extension falls back to .bin in the file name only; the row keeps it empty, as the
    // listing below shows. Empty content still gives a file, of zero bytes.
    const auto b = store.record(run("b2", "Shift", "2026-01-01T00:00:02Z", ""), {});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->artifactPath, dir.file("runs") + "/b2.bin");
    EXPECT_EQ(fs::file_size(b->artifactPath), 0u);
    const auto listed = store.list("Shift", 50);
    ASSERT_EQ(listed.size(), 2u);
    // Listings run newest first, so b2, started one second after a1, leads.
    EXPECT_EQ(listed[0].id, "b2");
    EXPECT_EQ(listed[0].ext, "");
    // Report names match by exact case.
    EXPECT_TRUE(store.list("shift", 50).empty());
    // A negative limit means no limit.
    EXPECT_EQ(store.list("Shift", -1).size(), 2u);
    EXPECT_FALSE(store.get("zz"));
    EXPECT_FALSE(store.remove("zz"));
    // The artifact is deleted behind the store's back, so this checks that a missing file does not
    // stop remove from dropping the row.
    fs::remove(a->artifactPath);
    EXPECT_TRUE(store.remove("a1"));
    EXPECT_FALSE(store.get("a1"));
}

// Reports of one name in several projects share the name column; the runs
// of one of them are counted against the limit only among themselves.
TEST(ReportRunStore, ListingByReportIdKeepsANamesakesRunsOutOfTheLimit) {
    kordo::testsupport::TempDir dir("report-runs-owners");
    ReportRunStore store(dir.file("runs.db"), dir.file("runs"), 0);
    // Keeps the report name fixed at "Shift" and varies the report id, so only the id can tell the
    // owners apart.
    auto owned = [](const std::string& id, const std::string& reportId, const std::string& started) {
        auto r = run(id, "Shift", started);
        r.reportId = reportId;
        return r;
    };
    ASSERT_TRUE(store.record(owned("own1", "daily", "2026-01-01T00:00:01Z"), bytes("1")));
    ASSERT_TRUE(store.record(owned("own2", "daily", "2026-01-01T00:00:02Z"), bytes("2")));
    // These five start after own1 and own2 but before other, so they sit between the "daily" runs
    // in a newest-first listing.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(store.record(
            owned("plant" + std::to_string(i), "shift", "2026-01-02T00:00:0" + std::to_string(i) + "Z"), bytes("p")));
    ASSERT_TRUE(store.record(owned("other", "daily", "2026-01-03T00:00:00Z"), bytes("o")));
    // The newest run of all has the right report id but another name, so it must stay out of every
    // "Shift" listing below.
    auto renamed = owned("renamed", "daily", "2026-01-04T00:00:00Z");
    renamed.reportName = "Night";
    ASSERT_TRUE(store.record(renamed, bytes("n")));

    const auto ids = [](const std::vector<ReportRun>& runs) {
        std::vector<std::string> out;
        for (const auto& r : runs) out.push_back(r.id);
        return out;
    };
    // The id filter must act before the limit. Cutting to three first would leave other, plant4
    // and plant3, and filtering those would return other alone.
    EXPECT_EQ(ids(store.list("Shift", {"daily"}, 3)), (std::vector<std::string>{"other", "own2", "own1"}));
    EXPECT_EQ(ids(store.list("Shift", {"daily"}, 2)), (std::vector<std::string>{"other", "own2"}));
    // Three "daily" and five "shift" runs make eight; the renamed one is not counted.
    EXPECT_EQ(store.list("Shift", {"daily", "shift"}, -1).size(), 8u);
    // An id without runs adds nothing and does not spoil the match on the other id.
    EXPECT_EQ(ids(store.list("Shift", {"shift", "nothing"}, 1)), (std::vector<std::string>{"plant4"}));
    // An empty id list selects nothing; it does not mean "any report".
    EXPECT_TRUE(store.list("Shift", {}, 50).empty());
    // Name and id must both match: the only "Night" run belongs to "daily".
    EXPECT_TRUE(store.list("Night", {"shift"}, 50).empty());
    EXPECT_EQ(store.list("Shift", 3).size(), 3u) << "the plain list still takes every namesake";
}

TEST(ReportRunStore, RetentionDeletesExactlyTheOldestRunsOfAllReports) {
    kordo::testsupport::TempDir dir("report-retention");
    ReportRunStore store(dir.file("runs.db"), dir.file("runs"), 3);
    // Three runs share one start second: the sweep must not pick a different
    // set of rows than the files it deletes.
    store.record(run("old", "A", "2026-01-01T00:00:00Z"), bytes("1"));
    store.record(run("s1", "B", "2026-01-01T00:00:05Z"), bytes("2"));
    store.record(run("s2", "B", "2026-01-01T00:00:05Z"), bytes("3"));
    // Capturing starts just before the fourth record, the first to exceed the limit of three, so
    // the one expected message belongs to that call.
    kordo::testsupport::LogCapture logs;
    store.record(run("s3", "B", "2026-01-01T00:00:05Z"), bytes("4"));
    EXPECT_EQ(logs.matching("Retention sweep removed 1 run(s).").size(), 1u);
    // The limit spans all reports together: A loses its only run because it is the oldest overall,
    // although B holds three.
    EXPECT_TRUE(store.list("A", 10).empty());
    EXPECT_FALSE(fs::exists(dir.file("runs") + "/old.pdf"));
    std::size_t files = 0;
    // The file stem is the run id, so each file left on disk can be looked up as a row. With three
    // files and three B rows, the two sides match exactly.
    for (const auto& entry : fs::directory_iterator(dir.file("runs"))) {
        ++files;
        const std::string id = entry.path().stem().string();
        EXPECT_TRUE(store.get(id)) << "file without a row: " << id;
    }
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(store.list("B", 10).size(), 3u);
}

TEST(ReportRunStore, ARetentionOfZeroOrLessKeepsEveryRun) {
    // Each pass opens a new directory, so the count of five never includes runs from the pass
    // before.
    for (const std::int32_t retention : {0, -5}) {
        kordo::testsupport::TempDir dir("report-keep-all");
        ReportRunStore store(dir.file("runs.db"), dir.file("runs"), retention);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(store.record(run("r" + std::to_string(i), "A", "2026-01-01T00:00:0" + std::to_string(i) + "Z"),
                                     bytes("x")));
        EXPECT_EQ(store.list("A", -1).size(), 5u) << retention;
        // r0 is the oldest run and would be the first to go if a sweep took place.
        EXPECT_TRUE(fs::exists(dir.file("runs") + "/r0.pdf")) << retention;
    }
}

TEST(ReportRunStore, RefusedRunsLeaveNoFileBehind) {
    kordo::testsupport::TempDir dir("report-refused");
    ReportRunStore store(dir.file("runs.db"), dir.file("runs"), 10);
    // The id becomes part of the file name, so this one would resolve to escape.pdf beside the
    // runs folder; the exists check below looks in that very place.
    EXPECT_FALSE(store.record(run("../escape", "A", "x"), bytes("x")));
    // The extension is part of the path too, so a slash in it is refused even with a good id.
    EXPECT_FALSE(store.record(run("ok", "A", "x", "p/df"), bytes("x")));
    EXPECT_FALSE(fs::exists(dir.file("escape.pdf")));
    ASSERT_TRUE(store.record(run("dup", "A", "x"), bytes("first")));
    // The second insert of the same id fails; its artifact must not replace or
    // outlive anything.
    EXPECT_FALSE(store.record(run("dup", "A", "y", "html"), bytes("second")));
    // The second attempt used another extension, so a leftover file would show up under its own
    // name instead of hiding behind dup.pdf.
    EXPECT_FALSE(fs::exists(dir.file("runs") + "/dup.html"));
    EXPECT_EQ(kordo_reporting_test::readText(dir.file("runs") + "/dup.pdf"), "first");
}

TEST(ReportRunStore, AClosedStoreAnswersEmpty) {
    kordo::testsupport::TempDir dir("report-closed");
    // A directory stands where the database file should be, which makes opening fail without
    // depending on file permissions.
    fs::create_directories(dir / "db-is-a-folder");
    kordo::testsupport::LogCapture logs;
    ReportRunStore store(dir.file("db-is-a-folder"), dir.file("runs"), 10);
    EXPECT_FALSE(store.isOpen());
    EXPECT_FALSE(store.record(run("a", "A", "x"), bytes("x")));
    EXPECT_EQ(logs.matching("record() called with no open database").size(), 1u);
    EXPECT_TRUE(store.list("A", 5).empty());
    EXPECT_FALSE(store.get("a"));
    EXPECT_FALSE(store.remove("a"));
    // Making an id is a static call that needs no open store; the result has 32 characters.
    EXPECT_EQ(ReportRunStore::newRunId().size(), 32u);
}

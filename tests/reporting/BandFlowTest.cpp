/*
 * Tests how report bands are laid out on pages and painted. A JSON definition becomes a Render,
 * whose plan() returns the placements and whose paint() records the drawn texts page by page. Rows
 * come either from the test, through setDataset(), or from a SQLite file through a QueryExecutor
 * that the test passes in; the file is filled and closed first, then opened read-only. Query
 * sources that the layout refers to run before planning, because the number of rows decides how
 * bands and tables are split.
 */
#include <gtest/gtest.h>

#include <map>

#include <SQLiteCpp/Database.h>

#include "support/LogCapture.h"
#include "reporting/BandFlow.h"
#include "reporting/BindingEngine.h"
#include "reporting/BindingValues.h"
#include "reporting/QueryExecutor.h"
#include "reporting/RecordingTarget.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportTestSupport.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using namespace kordo_reporting_test;
using nlohmann::json;

namespace {

// The engine is built from the report and the context, so it has to be declared after both. The
// context lives as long as the Render, so rows set once serve plan() and a later paint() alike.
struct Render {
    ReportData report;
    ReportContext context;
    BindingEngine engine{report, context};
    explicit Render(const std::string& definition) : report(kordo_reporting_test::report(definition.c_str())) {}
    // Without an executor a query source cannot be run, and a band that repeats over one makes
    // planning throw.
    LayoutPlan plan(QueryExecutor* exec = nullptr) { return BandFlow(report, engine, context, "", exec).planLayout(); }
    RecordingTarget paint(QueryExecutor* exec = nullptr) {
        RecordingTarget t;
        BandFlow(report, engine, context, "", exec).render(t);
        return t;
    }
};

// Leaves the page size and margins at their defaults, on which the positions in the first test
// depend.
std::string bands(const std::string& list) { return R"({"layout": {"bands": [)" + list + "]}}"; }

}  // namespace

// The default page gives the bands 720 points, starting at y = 36. Here 300 + 300 + 120 fills that
// exactly and still fits, with the third band at 36 + 600 = 636. The band of 1 point then has to
// start page 2.
TEST(BandFlow, BandsFlowDownAndBreakWhenTheyDoNotFit) {
    Render r(bands(R"({"height": 300}, {"height": 300}, {"height": 120}, {"height": 1})"));
    const auto plan = r.plan();
    ASSERT_EQ(plan.pages.size(), 2u);
    EXPECT_EQ(plan.pages[0].size(), 3u);
    EXPECT_DOUBLE_EQ(plan.pages[0][2].y, 636);
    EXPECT_DOUBLE_EQ(plan.pages[1][0].y, 36);

    Render fits(bands(R"({"height": 720})"));
    EXPECT_EQ(fits.plan().pages.size(), 1u);
    // Half a point too much for even an empty page, so moving the band to the next page cannot
    // help and planning throws. The error carries the band's type and its index, counted from 0.
    Render tooTall(bands(R"({"height": 720.5, "type": "summary"})"));
    try {
        tooTall.plan();
        FAIL();
    } catch (const BandTooLargeError& e) {
        EXPECT_EQ(e.bandType(), "summary");
        EXPECT_EQ(e.bandIndex(), 0u);
    }
    // A layout without bands still gives one page.
    Render empty(bands(""));
    EXPECT_EQ(empty.plan().pages.size(), 1u);
}

// Nine rows at four per page make 4 + 4 + 1, hence three pages, and the summary fits under the
// last row. The header on page 1 already shows the total, which is known only once every row has
// been placed, so painting has to follow a complete plan.
TEST(BandFlow, PageBandsFrameEveryPageAndPageTotalsAreKnownOnEachPage) {
    Render r(R"J({"pageSize": "A4", "orientation": "Landscape", "dataSources": [{"name": "rows", "type": "namedQuery"}],
        "layout": {"bands": [
          {"type": "pageHeader", "height": 40, "shapes": [{"type": "label", "properties": {"text": "Page {page.current} of {page.total}"}}]},
          {"type": "detail", "height": 100, "repeatDataSource": "rows", "shapes": [{"type": "textField", "binding": "{row.n}"}]},
          {"type": "summary", "height": 20, "shapes": [{"type": "textField", "binding": "{row.n}"}]},
          {"type": "pageFooter", "height": 30}]}})J");
    ReportRows rows;
    for (int i = 0; i < 9; ++i) rows.push_back(json{{"n", i}});
    r.context.setDataset("rows", rows);
    const auto t = r.paint();
    // 595 - 36 - 36 - 40 - 30 = 453 of body: four 100-point rows per page.
    ASSERT_EQ(t.pages.size(), 3u);
    EXPECT_DOUBLE_EQ(t.pages[0].width, 842);
    EXPECT_TRUE(t.pages[0].hasText("Page 1 of 3"));
    EXPECT_TRUE(t.pages[2].hasText("Page 3 of 3"));
    // Rows are numbered from 0, so "8" is the ninth and last one.
    EXPECT_TRUE(t.pages[2].hasText("8"));
    // The static band after the rows sees no current row.
    EXPECT_TRUE(t.pages[2].hasText("{row.n}"));
}

// The 12 rows are split into slices of 5, 5 and 2, which start at rows 0, 5 and 10. Three
// placements of the 100-point band still fit on the first page, which is why the last row, "11",
// is looked for there.
TEST(BandFlow, OneOverflowingTableIsSlicedAcrossPlacements) {
    Render r(R"J({"dataSources": [{"name": "d", "type": "namedQuery"}], "layout": {"bands": [
        {"height": 100, "shapes": [{"id": "t1", "type": "table", "height": 100, "width": 300,
          "properties": {"title": "Rows", "dataSource": "d", "fields": "n"}}]}]}})J");
    ReportRows rows;
    for (int i = 0; i < 12; ++i) rows.push_back(json{{"n", i}});
    r.context.setDataset("d", rows);
    const auto plan = r.plan();
    std::vector<std::uint64_t> starts;
    for (const auto& page : plan.pages)
        for (const auto& p : page)
            if (p.tableSlice) starts.push_back(p.tableStartRow);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 5, 10}));
    const auto t = r.paint();
    EXPECT_TRUE(t.pages[0].hasText("11"));
    // A table whose rows have all been placed must not claim that more follow.
    for (const auto& page : t.pages)
        for (const auto& txt : page.texts) EXPECT_EQ(txt.text.find("more rows"), std::string::npos);
}

// Compares the totals printed by the group footers with SQL's own GROUP BY. The 60 rows make three
// lines of 20 rows, each with two shifts of 10. Footers close groups from the inside out: the
// first one, marked "S ", ends a shift and the second, marked "T ", ends a line, in reverse order
// to the headers. All the footers use the same sum(ds.b, kg), so the results differ only by the
// group scope in force.
TEST(BandFlow, GroupFooterSumsEqualSqlGroupByOverTheSameRows) {
    kordo::testsupport::TempDir dir("report-groups");
    {
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE batches (line TEXT, shift TEXT, kg REAL)");
        SQLite::Statement ins(db, "INSERT INTO batches VALUES (?, ?, ?)");
        for (int i = 0; i < 60; ++i) {
            // Row 7, for example, belongs to line L1 and the night shift, with 1.25 * 7 + 0.1 =
            // 8.85 kg.
            ins.bind(1, std::string("L") + std::to_string(i % 3));
            ins.bind(2, i % 2 ? "night" : "day");
            ins.bind(3, 1.25 * i + 0.1);
            ins.exec();
            ins.reset();
        }
    }
    const auto conn = openReadOnlyDatabase(dir.file("h.db"));
    QueryExecutor exec(*conn);
    Render r(R"J({"dataSources": [{"name": "b", "type": "query", "definition": "SELECT line, shift, kg FROM batches ORDER BY line, shift"}],
        "layout": {"bands": [
          {"type": "pageHeader", "height": 20},
          {"type": "group-header", "groupBy": "line", "height": 20, "shapes": [{"type": "textField", "binding": "=concat(\"H \", ds(b, line))"}]},
          {"type": "group-header", "groupBy": "shift", "height": 20},
          {"type": "detail", "height": 14, "repeatDataSource": "b", "shapes": [{"type": "textField", "binding": "{row.kg}"}]},
          {"type": "group-footer", "height": 20, "shapes": [{"type": "textField", "binding": "=concat(\"S \", sum(ds.b, kg))"}]},
          {"type": "group-footer", "height": 20, "shapes": [{"type": "textField", "binding": "=concat(\"T \", sum(ds.b, kg), \" n=\", count(ds.b))"}]},
          {"type": "summary", "height": 20, "shapes": [{"type": "textField", "binding": "=concat(\"ALL \", sum(ds.b, kg))"}]}]}})J");
    const auto t = r.paint(&exec);
    std::vector<std::string> lineTotals, shiftTotals, grand;
    for (const auto& page : t.pages) {
        for (const auto& txt : page.texts) {
            // rfind() with position 0 can match only at the start of the text, so these lines test
            // for a prefix.
            if (txt.text.rfind("T ", 0) == 0) lineTotals.push_back(txt.text);
            if (txt.text.rfind("S ", 0) == 0) shiftTotals.push_back(txt.text);
            if (txt.text.rfind("ALL ", 0) == 0) grand.push_back(txt.text);
        }
    }
    std::vector<std::string> expectLines, expectShifts;
    {
        // The expected numbers also pass through toDisplayString(), so that both sides are
        // formatted alike and can be compared as text.
        SQLite::Database db(dir.file("h.db"));
        SQLite::Statement byLine(db, "SELECT SUM(kg), COUNT(*) FROM batches GROUP BY line ORDER BY line");
        while (byLine.executeStep()) {
            expectLines.push_back("T " + arvane::reporting::toDisplayString(byLine.getColumn(0).getDouble()) +
                                  " n=" + std::to_string(byLine.getColumn(1).getInt()));
        }
        // Sorted by line and then shift, as in the report's query, because the lists are compared
        // in the order in which the footers were painted.
        SQLite::Statement byShift(db, "SELECT SUM(kg) FROM batches GROUP BY line, shift ORDER BY line, shift");
        while (byShift.executeStep())
            expectShifts.push_back("S " + arvane::reporting::toDisplayString(byShift.getColumn(0).getDouble()));
    }
    EXPECT_EQ(lineTotals, expectLines);
    EXPECT_EQ(shiftTotals, expectShifts);
    // The summary stands outside the groups, so it appears once and sums over all rows.
    ASSERT_EQ(grand.size(), 1u);
    // Every detail row was placed once.
    std::size_t detailRows = 0;
    // Detail rows are recognised by their first character: they print a bare number, while the
    // headers, footers and summary begin with a letter.
    for (const auto& page : t.pages)
        for (const auto& txt : page.texts)
            if (!txt.text.empty() && std::isdigit(static_cast<unsigned char>(txt.text[0]))) ++detailRows;
    EXPECT_EQ(detailRows, 60u);
}

// Group A has 70 rows of 14 points, 980 in all, which is more than the 720 points of one page, so
// the group has to be continued. The detail band and the table both use "q", but its rows are read
// from the database only once.
TEST(BandFlow, ContinuationRepeatsOpenHeadersAndQueriesRunOnce) {
    kordo::testsupport::TempDir dir("report-cont");
    {
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE r (g TEXT, v INTEGER)");
        // Values 0 to 69 go to group A and 70 to 79 to group B.
        for (int i = 0; i < 80; ++i) db.exec("INSERT INTO r VALUES ('" + std::string(i < 70 ? "A" : "B") + "', " + std::to_string(i) + ")");
    }
    const auto conn = openReadOnlyDatabase(dir.file("h.db"));
    QueryExecutor exec(*conn);
    Render r(R"J({"dataSources": [{"name": "q", "type": "query", "definition": "SELECT g, v FROM r ORDER BY g, v"}],
        "layout": {"bands": [
          {"type": "group-header", "groupBy": "g", "height": 20, "shapes": [{"type": "label", "properties": {"text": "HEAD"}}]},
          {"type": "detail", "height": 14, "repeatDataSource": "q"},
          {"type": "group-footer", "height": 20},
          {"height": 10, "shapes": [{"type": "table", "properties": {"dataSource": "q"}}]}]}})J");
    kordo::testsupport::LogCapture logs;
    const auto t = r.paint(&exec);
    ASSERT_GE(t.pages.size(), 2u);
    // Group A runs onto page 2, whose first band repeats A's header.
    EXPECT_TRUE(t.pages[1].hasText("HEAD"));
    // One such log line is written for each run of the query, so a count of 1 shows that the
    // second use took the rows already held.
    EXPECT_EQ(logs.matching("Materializing query DS 'q'").size(), 1u);
}

TEST(BandFlow, QuerySourcesNamedOnlyByAnElementAreRunBeforePlanning) {
    kordo::testsupport::TempDir dir("report-prefill");
    {
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE r (v INTEGER)");
        for (int i = 0; i < 12; ++i) db.exec("INSERT INTO r VALUES (" + std::to_string(i) + ")");
    }
    const auto conn = openReadOnlyDatabase(dir.file("h.db"));
    QueryExecutor exec(*conn);
    // No band repeats over "q": only the table names it, yet its rows must be
    // known when the table is planned, or it would be clipped instead of sliced.
    Render r(R"J({"dataSources": [{"name": "q", "type": "query", "definition": "SELECT v FROM r ORDER BY v"},
                                 {"name": "unused", "type": "query", "definition": "SELECT nope FROM nowhere"}],
        "layout": {"bands": [{"height": 100, "shapes": [{"id": "t", "type": "table", "height": 100,
          "properties": {"title": "T", "dataSource": "q"}}]}]}})J");
    const auto plan = r.plan(&exec);
    std::size_t slices = 0;
    for (const auto& page : plan.pages)
        for (const auto& p : page) slices += p.tableSlice ? 1 : 0;
    // At five rows to a slice, 12 rows need three, the same split as for rows set by hand.
    EXPECT_EQ(slices, 3u);
    // This query reads a table that does not exist, so running it would fail; its dataset must
    // stay absent.
    EXPECT_FALSE(r.context.hasDataset("unused"));
}

// A repeating band needs rows, and each layout here fails to supply them in another way: a tag
// source cannot be repeated over, a namedQuery has no rows in the context, and a query has no
// executor to run it.
TEST(BandFlow, LayoutErrorsNameTheBandAndSource) {
    Render r(R"J({"dataSources": [{"name": "t", "type": "tag"}, {"name": "n", "type": "namedQuery"}],
        "layout": {"bands": [{"id": "d1", "repeatDataSource": "t"}]}})J");
    try {
        r.plan();
        FAIL();
    } catch (const ReportRenderError& e) {
        // The message has to name the band, the source and the source's type, so that the mistake
        // can be found in the definition.
        EXPECT_NE(std::string(e.what()).find("band 'd1' repeatDataSource 't' is type 'tag'"), std::string::npos);
    }
    Render n(R"J({"dataSources": [{"name": "n", "type": "namedQuery"}], "layout": {"bands": [{"id": "d2", "repeatDataSource": "n"}]}})J");
    EXPECT_THROW(n.plan(), ReportRenderError);
    Render q(R"J({"dataSources": [{"name": "q", "type": "query", "definition": "SELECT 1"}], "layout": {"bands": [{"id": "d3", "repeatDataSource": "q"}]}})J");
    EXPECT_THROW(q.plan(), ReportRenderError);
}

// A query source runs only when the layout refers to it: a band repeating
// it, an element's dataSource, a {ds.name.field} placeholder or a name in an
// expression. A name that only appears inside other text or another name
// does not run it, so an unused query with bad SQL cannot fail the render.
TEST(BandFlow, QuerySourcesRunOnlyWhenTheLayoutRefersToThem) {
    kordo::testsupport::TempDir dir("report-refs");
    {
        SQLite::Database db(dir.file("h.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE r (v INTEGER)");
        db.exec("INSERT INTO r VALUES (4)");
    }
    const auto conn = openReadOnlyDatabase(dir.file("h.db"));
    QueryExecutor exec(*conn);
    struct Case {
        const char* shape;  // one shape of the only band
        bool runs;
    };
    // The cases that must not run the query are near misses: "sales" as a word in a label, as the
    // start of salesTotal, and as the end of presales and wholesales. Quoted text in an expression
    // counts only when it is the whole name, so "sales" runs the query and "sales figures" does
    // not.
    const Case cases[] = {
        {R"J({"type": "table", "properties": {"dataSource": "sales"}})J", true},
        {R"J({"type": "textField", "binding": "{ds.sales.v}"})J", true},
        {R"J({"type": "textField", "binding": "=sum(ds.sales, v)"})J", true},
        {R"J({"type": "textField", "binding": "=count(\"sales\")"})J", true},
        {R"J({"type": "label", "properties": {"text": "Total {ds.sales.v} kg"}})J", true},
        {R"J({"type": "label", "properties": {"text": "Monthly sales figures"}})J", false},
        {R"J({"type": "textField", "binding": "{ds.salesTotal.v}"})J", false},
        {R"J({"type": "textField", "binding": "=concat(\"sales figures\") + presales"})J", false},
        {R"J({"type": "table", "properties": {"dataSource": "wholesales"}})J", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        // Each case gets a new Render and with it a new context. A shared one would still hold the
        // rows of an earlier case and make a later one look as if its query had run.
        Render r(std::string(R"J({"dataSources": [{"name": "sales", "type": "query", "definition": "SELECT v FROM r"},
            {"name": "unused", "type": "query", "definition": "SELECT broken FROM nowhere"}],
            "layout": {"bands": [{"height": 40, "shapes": [)J") + c.shape + "]}]}}");
        // Planning is enough here, since sources run before it and nothing has to be painted. The
        // broken "unused" query would show itself here if it were run.
        ASSERT_NO_THROW(r.plan(&exec));
        EXPECT_EQ(r.context.hasDataset("sales"), c.runs);
        EXPECT_FALSE(r.context.hasDataset("unused"));
    }
}

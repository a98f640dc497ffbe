/*
 * Exercises the painters that turn report shapes into drawing calls, and the HTML target that can
 * receive such calls. Shapes are given as JSON, loaded through ReportLoader and drawn onto a
 * RecordingTarget, whose pages list the texts, lines, polygons, rects and images in drawing order.
 * The assertions therefore concern geometry and fallback choices instead of pixels. The last test
 * calls HtmlDocument directly and searches the finished markup.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/LogCapture.h"
#include "reporting/BindingEngine.h"
#include "reporting/HtmlDocument.h"
#include "reporting/RecordingTarget.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportLoader.h"
#include "reporting/ShapeRenderers.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using namespace kordo_reporting_test;
using nlohmann::json;

namespace {

// Bundles what a painter needs and opens the page up front, since drawing needs one. Every paint
// call adds to that same page, so a reference kept from the first call also shows what later calls
// drew, and indexes such as texts[1] count across calls. Beginning another page could move the
// pages and invalidate the reference.
struct Painter {
    ReportData report;
    ReportContext context;
    BindingEngine engine{report, context};
    RecordingTarget target;
    Painter() { target.beginPage(612, 792); }
    const RecordedPage& paint(const json& shape, const std::string& assets = "", double yOffset = 0) {
        ShapeRenderers::drawElement(target, ReportLoader::parseShape(shape), engine, context, assets, yOffset);
        return target.pages.back();
    }
};

}  // namespace

TEST(ElementPainters, TextStyleWordsAndBindingsResolveAsDocumented) {
    Painter p;
    p.context.setParameter("year", 2024);
    const auto& page = p.paint({{"type", "label"}, {"y", 5}, {"properties", {{"text", "Total {param.year}"}, {"fontFamily", "Times New Roman"},
                                                                   {"fontWeight", "Bold"}, {"alignH", "Center"}, {"fontSize", "12px"}}}},
                               "", 100);
    ASSERT_EQ(page.texts.size(), 1u);
    const auto& t = page.texts[0];
    EXPECT_EQ(t.text, "Total 2024");
    // Unknown font names fall back to Sans, and "Bold" and "Center" are not recognised with a
    // capital letter, so the defaults remain. Family words do ignore case, as MONOSPACE shows
    // below.
    EXPECT_EQ(t.fontFamily, FontFamily::Sans);
    EXPECT_FALSE(t.bold);
    EXPECT_EQ(t.align, TextAlign::Left);
    EXPECT_DOUBLE_EQ(t.fontSize, 12);
    // The shape's own y of 5 plus the offset of 100 passed to paint.
    EXPECT_DOUBLE_EQ(t.y, 105);
    p.paint({{"type", "textField"}, {"binding", "{param.none}"}, {"properties", {{"text", "ignored"}, {"fontFamily", "MONOSPACE"}}},
             {"bindings", {{"fontSize", "12px"}}}});
    // A binding takes precedence over the text property even when it evaluates to nothing.
    EXPECT_EQ(page.texts[1].text, "");
    EXPECT_EQ(page.texts[1].fontFamily, FontFamily::Mono);
    // As a property "12px" was read as 12, but as a binding it must be a whole number, so the
    // default size of 10 applies.
    EXPECT_DOUBLE_EQ(page.texts[1].fontSize, 10);
    kordo::testsupport::LogCapture logs;
    p.paint({{"type", "TextField"}});
    EXPECT_EQ(logs.matching("unknown shape type 'TextField'").size(), 1u);
}

TEST(ElementPainters, StarPolygonAndLineGeometry) {
    Painter p;
    const auto& page = p.paint({{"type", "star"}, {"x", 10}, {"y", 10}, {"width", 20}, {"height", 20}});
    ASSERT_EQ(page.polygons.size(), 1u);
    const auto& star = page.polygons[0];
    ASSERT_EQ(star.points.size(), 10u);
    EXPECT_NEAR(star.points[0].x, 20, 1e-9);
    // The box is 20 wide around (20, 20) and the outer radius is 9, one less than half the box, so
    // the first point lies at 20 - 9 = 11. The inner points sit at 0.45 * 9 = 4.05 from the
    // centre.
    EXPECT_NEAR(star.points[0].y, 11, 1e-9);
    EXPECT_NEAR(std::hypot(star.points[1].x - 20, star.points[1].y - 20), 4.05, 1e-9);
    p.paint({{"type", "polygon"}, {"width", 100}, {"height", 50}, {"properties", {{"strokeWidth", 0}}}});
    // With no stroke the outline is not inset and touches the edges of its box.
    EXPECT_DOUBLE_EQ(page.polygons[1].points[0].y, 0);
    EXPECT_DOUBLE_EQ(page.polygons[1].points[4].x, 0);
    p.paint({{"type", "line"}, {"width", 10}, {"height", 5}, {"properties", {{"direction", "BLTR"}}}});
    EXPECT_DOUBLE_EQ(page.lines[0].y1, 0);
}

TEST(ElementPainters, ImagesResolveOnlyInsideTheAssetsFolder) {
    kordo::testsupport::TempDir dir("report-assets");
    const auto assets = dir / "assets";
    std::filesystem::create_directories(assets / "logos");
    std::ofstream(assets / "logos" / "a.png") << "x";
    // This file really exists, so the refusals below result from where it lies and not from a
    // failed lookup.
    std::ofstream(dir / "secret.png") << "x";
    // The link's own path is inside the folder while its target is not, so comparing path text
    // would not be enough; links have to be followed first.
    std::filesystem::create_symlink(dir / "secret.png", assets / "link.png");
    EXPECT_EQ(ShapeRenderers::resolveAssetPath(assets.string(), "logos/a.png"), (assets / "logos" / "a.png").string());
    for (const char* outside : {"../secret.png", "/etc/passwd", "logos/../../secret.png", "link.png"})
        EXPECT_FALSE(ShapeRenderers::resolveAssetPath(assets.string(), outside)) << outside;
    EXPECT_FALSE(ShapeRenderers::resolveAssetPath("", "logos/a.png"));

    Painter p;
    const auto& page = p.paint({{"type", "image"}, {"width", 40}, {"height", 20}, {"properties", {{"src", "logos/a.png"}}}}, assets.string());
    ASSERT_EQ(page.images.size(), 1u);
    p.paint({{"type", "image"}, {"width", 40}, {"height", 20}, {"properties", {{"src", "../secret.png"}}}}, assets.string());
    // The refused source adds no image; the placeholder is drawn in its place, so the reader of
    // the report still sees that something belongs there.
    EXPECT_EQ(page.images.size(), 1u);
    EXPECT_EQ(page.lines.size(), 2u) << "the placeholder's two diagonals";
}

TEST(ElementPainters, TablesCutOrSliceTheirRows) {
    Painter p;
    ReportRows rows;
    for (int i = 0; i < 10; ++i) rows.push_back(json{{"b", i}, {"a", "x"}});
    p.context.setDataset("d", rows);
    // Room for 4 rows: 3 drawn and the cut line.
    const auto& page = p.paint({{"type", "table"}, {"height", 15 + 4 * 14 + 1}, {"properties", {{"dataSource", "d"}}}});
    EXPECT_TRUE(page.hasText("+ 7 more rows"));
    EXPECT_TRUE(page.hasText("a"));
    EXPECT_TRUE(page.hasText("2"));
    EXPECT_FALSE(page.hasText("3"));
    RecordingTarget slice;
    slice.beginPage(612, 792);
    // Starting at row 8 in slice mode draws the last two rows. A slice never prints the cut line,
    // as its rows are only part of a longer table.
    ShapeRenderers::drawTable(slice, ReportLoader::parseShape({{"type", "table"}, {"height", 15 + 4 * 14 + 1}, {"properties", {{"dataSource", "d"}}}}),
                              p.engine, p.context, 8, true, 0);
    EXPECT_TRUE(slice.pages[0].hasText("8"));
    EXPECT_TRUE(slice.pages[0].hasText("9"));
    for (const auto& t : slice.pages[0].texts) EXPECT_EQ(t.text.find("more rows"), std::string::npos);
    p.paint({{"type", "table"}, {"properties", {{"dataSource", "none"}}}});
    EXPECT_TRUE(page.hasText("(no rows for 'none')"));
    // After the 15 for the header, 44 leaves 29, enough for two rows of 14. A height too small for
    // any row gives 0 and must not wrap below zero.
    EXPECT_EQ(ShapeRenderers::tableRowCapacity(false, 44), 2u);
    EXPECT_EQ(ShapeRenderers::tableRowCapacity(true, 20), 0u);
}

TEST(ElementPainters, CrossTabsAndChartsSkipWhatTheyCannotPlot) {
    Painter p;
    p.context.setDataset("x", ReportRows{json{{"r", "N"}, {"c", "Jan"}, {"v", 5}}, json{{"r", "S"}, {"c", "Jan"}, {"v", 2}},
                                         json{{"r", "N"}, {"c", "Feb"}, {"v", 1}}, json{{"r", "N"}, {"c", "Jan"}, {"v", 3}}});
    // Names in the field list are trimmed and the blank entry is skipped, leaving r, c and v. Rows
    // sharing a cell are summed: N and Jan occur with 5 and 3, giving 8.
    const auto& page = p.paint({{"type", "crossTab"}, {"width", 300}, {"height", 200}, {"properties", {{"dataSource", "x"}, {"fields", "r, c,,v"}}}});
    EXPECT_TRUE(page.hasText("8"));
    EXPECT_TRUE(page.hasText("Feb"));
    // The text "nan" converts to a number successfully, so the chart has to drop that row itself;
    // the negative value still counts as a bar.
    p.context.setDataset("bars", ReportRows{json{{"value", 5}}, json{{"value", -2}}, json{{"value", "nan"}}, json{{"value", 10}}});
    RecordingTarget bars;
    bars.beginPage(612, 792);
    ShapeRenderers::drawBarChart(bars, ReportLoader::parseShape({{"type", "barChart"}, {"width", 200}, {"height", 100}, {"properties", {{"dataSource", "bars"}}}}),
                                 p.engine, p.context, 0);
    // Three bars (the NaN row is left out), the top label 10, and the frame.
    std::size_t barRects = 0;
    for (const auto& r : bars.pages[0].rects)
        if (r.fill.a == 255) ++barRects;
    EXPECT_EQ(barRects, 3u);
    EXPECT_TRUE(bars.pages[0].hasText("10"));
    EXPECT_TRUE(bars.pages[0].hasText("4"));
}

TEST(HtmlDocument, FragmentsAndEscapes) {
    EXPECT_EQ(formatCssNumber(612), "612");
    EXPECT_EQ(formatCssNumber(595.2755905511812), "595.28");
    // At most two decimals are kept, and 0.125 is an exact tie that goes to the even digit.
    EXPECT_EQ(formatCssNumber(0.125), "0.12");
    // A tiny negative value rounds to zero and must not keep its minus sign.
    EXPECT_EQ(formatCssNumber(-0.004), "0");
    EXPECT_EQ(cssRgba(rgba(255, 0, 0, 128)), "rgba(255,0,0,0.5)");
    EXPECT_EQ(escapeHtml("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
    HtmlDocument html("");
    // Drawn before any page is open, so it is dropped; the missing <svg below proves it.
    html.drawLine(LineParams{0, 0, 1, 1, rgba(0, 0, 0), 1});
    html.beginPage(612, 792);
    // A stroke width of 0 must produce no border rule at all, even though a stroke colour is
    // given.
    html.drawRect(RectParams{0, 0, 10, 10, kTransparent, rgba(0, 0, 0), 0, 0});
    html.drawText(TextParams{1, 2, 3, 4, "<b>", FontFamily::Serif, 9, true, false, rgba(0, 0, 0, 3), TextAlign::Right});
    const auto bytes = html.finalize();
    const std::string doc(bytes.begin(), bytes.end());
    EXPECT_NE(doc.find("<title>Report</title>"), std::string::npos);
    EXPECT_NE(doc.find("&lt;b&gt;"), std::string::npos);
    // Alpha 3 of 255 is about 0.0118, written with two decimals as 0.01.
    EXPECT_NE(doc.find("rgba(0,0,0,0.01)"), std::string::npos);
    EXPECT_EQ(doc.find("<svg"), std::string::npos);
    EXPECT_EQ(doc.find("border:"), std::string::npos);
    // No endPage was called, so finalize has to close the open page before it ends the document.
    EXPECT_NE(doc.find("</div>\n</body>\n</html>\n"), std::string::npos);
    EXPECT_EQ(html.pageCount(), 1u);
}

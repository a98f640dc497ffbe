/*
 * Checks barcode drawing at three depths: the raw Code 128 and Code 39 symbol tables, the messages
 * painted for values that cannot be encoded, and a full round trip through a PDF. The first two
 * need no outside tools, since a RecordingTarget keeps the painted texts for inspection. The round
 * trip draws one symbol per page, rasterises the pages with pdftoppm and reads them back with
 * zbarimg, so it depends on both programs being installed.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "reporting/BindingEngine.h"
#include "reporting/PdfDocument.h"
#include "reporting/RecordingTarget.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportDefinition.h"
#include "reporting/ReportLoader.h"
#include "reporting/ReportTestSupport.h"
#include "reporting/ShapeRenderers.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using namespace kordo_reporting_test;
using nlohmann::json;

namespace {

ReportShape barcode(const std::string& symbology, const std::string& value, double x, double y, double w, double h) {
    return ReportLoader::parseShape(json{{"type", "barcode"}, {"x", x}, {"y", y}, {"width", w}, {"height", h},
                                        {"properties", {{"symbology", symbology}, {"value", value}}}});
}

}  // namespace

TEST(Barcodes, SymbolTables) {
    const auto a = ShapeRenderers::encodeCode128("A");
    // Start, one data character and checksum take 6 bar and space widths each and the stop pattern
    // takes 7, so 3 * 6 + 7 = 25. In modules that is 3 * 11 + 13 = 46, the sum checked next.
    EXPECT_EQ(a.size(), 25u);
    EXPECT_EQ(std::accumulate(a.begin(), a.end(), 0), 46);
    EXPECT_TRUE(ShapeRenderers::encodeCode128("a\tb").empty());
    for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ -.$/+%*")) {
        const auto p = ShapeRenderers::code39Pattern(c);
        ASSERT_TRUE(p) << c;
        // Code 39 makes exactly three of a character's nine elements wide, so a mistyped table
        // entry shows up here.
        EXPECT_EQ(std::count(p->begin(), p->end(), 'W'), 3) << c;
    }
    // The table itself refuses lower case; drawBarcode raises the case first, which is why
    // "lot-42" is read back as "LOT-42" below.
    EXPECT_FALSE(ShapeRenderers::code39Pattern('a'));
}

TEST(Barcodes, MessagesForValuesThatCannotBeEncoded) {
    ReportData r;
    ReportContext c;
    BindingEngine e(r, c);
    RecordingTarget t;
    t.beginPage(612, 792);
    // The asterisk is the start and stop mark of Code 39, so a value made of nothing else leaves
    // no data to encode.
    ShapeRenderers::drawBarcode(t, barcode("code39", "*", 0, 0, 200, 60), e, c, 0);
    ShapeRenderers::drawBarcode(t, barcode("code128", "a\tb", 0, 0, 200, 60), e, c, 0);
    // At 16001 characters the value exceeds the largest QR symbol in every encoding mode.
    ShapeRenderers::drawBarcode(t, barcode("qr", std::string(8000, '9') + "x" + std::string(8000, 'z'), 0, 0, 200, 60), e, c, 0);
    EXPECT_TRUE(t.pages[0].hasText("(no barcode value)"));
    EXPECT_TRUE(t.pages[0].hasText("(unsupported Code 128 characters)"));
    EXPECT_TRUE(t.pages[0].hasText("(QR encode failed)"));
}

TEST(Barcodes, ZbarDecodesEverySymbolOfARenderedPage) {
    for (const char* tool : {"pdftoppm", "zbarimg"})
        if (!toolAvailable(tool)) GTEST_SKIP() << tool << " missing";
    kordo::testsupport::TempDir dir("report-barcodes");
    ReportData r;
    ReportContext c;
    BindingEngine e(r, c);
    PdfDocument pdf;
    pdf.beginPage(612, 792);
    ShapeRenderers::drawBarcode(pdf, barcode("code128", "Batch-2024/17 ok", 40, 40, 360, 90), e, c, 0);
    pdf.endPage();
    pdf.beginPage(612, 792);
    ShapeRenderers::drawBarcode(pdf, barcode("code39", "lot-42", 40, 40, 360, 90), e, c, 0);
    pdf.endPage();
    pdf.beginPage(612, 792);
    // The literal is split before the C because a hex escape takes every hex digit that follows,
    // and \xB0C would not fit in a char.
    ShapeRenderers::drawBarcode(pdf, barcode("qr", "https://plant.example/batch?id=17&t=\xC2\xB0" "C", 40, 40, 200, 200), e, c, 0);
    pdf.endPage();
    writeBytes(dir / "codes.pdf", pdf.finalize());
    const auto raster = runCommand("pdftoppm -r 200 -png " + dir.file("codes.pdf") + " " + dir.file("page"));
    ASSERT_EQ(raster.status, 0) << raster.output;
    const std::pair<const char*, const char*> expected[] = {
        {"page-1.png", "CODE-128:Batch-2024/17 ok"},
        {"page-2.png", "CODE-39:LOT-42"},
        // Raw bytes: zbar would otherwise guess a Japanese code page for the degree sign.
        {"page-3.png", "https://plant.example/batch?id=17&t=\xC2\xB0" "C"},
    };
    for (const auto& [file, symbol] : expected) {
        const bool qr = std::string(file) == "page-3.png";
        // Raw mode drops the symbology prefix, so the expected QR text has none, while the other
        // two pages also prove which symbology was recognised.
        const auto scan = runCommand("zbarimg --quiet " + std::string(qr ? "--raw -Sbinary " : "") + dir.file(file));
        EXPECT_NE(scan.output.find(symbol), std::string::npos) << file << ": " << scan.output;
    }
}

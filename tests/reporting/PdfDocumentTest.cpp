/*
 * Draws into PdfDocument and judges the result from outside: qpdf, pdfinfo and pdftotext read the
 * finished file, and refused calls are checked by their exact error text. Drawing goes between
 * beginPage and endPage, and finalize then returns the bytes. The helpers supply a text box and an
 * image that hardly compresses.
 */
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "reporting/PdfDocument.h"
#include "reporting/ReportTestSupport.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using namespace kordo_reporting_test;

namespace {

TextParams text(const std::string& s, FontFamily family, bool bold, double y) {
    TextParams t;
    t.x = 40;
    t.y = y;
    t.width = 500;
    t.height = 30;
    t.text = s;
    t.fontFamily = family;
    t.bold = bold;
    t.fontSize = 12;
    return t;
}

// A PNG of noise (so it does not compress away), written with Python's stdlib.
void writeNoisePng(const std::string& path, int side) {
    // The script lies beside the image it makes, in the caller's temporary directory.
    const std::string script = path + ".py";
    {
        std::ofstream f(script);
        // Each row is a filter byte 0 and three random bytes per pixel. A chunk is length, type,
        // data and a CRC over type and data; readers refuse the image if that CRC is wrong.
        f << "import os,struct,zlib,sys\n"
             "w=h=int(sys.argv[2])\n"
             "raw=b''.join(b'\\x00'+os.urandom(w*3) for _ in range(h))\n"
             "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
             "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))"
             "+chunk(b'IDAT',zlib.compress(raw))+chunk(b'IEND',b''))\n";
    }
    const auto r = runCommand("/usr/bin/python3 " + script + " " + path + " " + std::to_string(side));
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(r.status, 0) << r.output;
}

}  // namespace

TEST(PdfDocument, OutsideReadersAcceptTheFileAndKeepNonAsciiText) {
    for (const char* tool : {"qpdf", "pdfinfo", "pdftotext"})
        if (!toolAvailable(tool)) GTEST_SKIP() << tool << " missing";
    kordo::testsupport::TempDir dir("report-pdf");
    PdfDocument pdf;
    pdf.beginPage(595, 842);
    pdf.drawText(text("Kesselraum 21,5 \xC2\xB0" "C Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", FontFamily::Sans, true, 40));
    pdf.drawText(text("Plain 42 \xC2\xB0" "C Fran\xC3\xA7ois", FontFamily::Sans, false, 80));
    pdf.drawText(text("Serif Bj\xC3\xB6rk \xE2\x82\xAC 5 \xE2\x98\x83", FontFamily::Serif, false, 120));
    // The shapes are not looked at one by one; they put translucent fills, rounded corners and a
    // missing stroke into the file that qpdf has to accept.
    pdf.drawRect(RectParams{40, 200, 100, 50, rgba(255, 0, 0, 128), rgba(0, 0, 0), 1, 8});
    pdf.drawEllipse(EllipseParams{200, 200, 80, 40, rgba(0, 0, 255), kTransparent, 0});
    pdf.drawPolygon(PolygonParams{{{300, 200}, {350, 250}, {300, 250}}, rgba(0, 128, 0, 3), rgba(0, 0, 0), 1, true});
    pdf.drawLine(LineParams{40, 300, 500, 300, rgba(0, 0, 0), 0.5});
    pdf.endPage();
    // A page on which nothing is drawn still counts, hence 2 pages below.
    pdf.beginPage(612, 792);
    pdf.endPage();
    const auto bytes = pdf.finalize();
    EXPECT_EQ(pdf.pageCount(), 2u);
    writeBytes(dir / "out.pdf", bytes);
    const auto check = runCommand("qpdf --check " + dir.file("out.pdf"));
    EXPECT_EQ(check.status, 0) << check.output;
    const auto info = runCommand("pdfinfo " + dir.file("out.pdf"));
    EXPECT_EQ(pdfInfoValue(info.output, "Pages"), "2") << info.output;
    // The final "-" sends the text to standard output, where runCommand picks it up.
    const auto txt = runCommand("pdftotext -enc UTF-8 " + dir.file("out.pdf") + " -");
    EXPECT_NE(txt.output.find("21,5 \xC2\xB0" "C Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m"), std::string::npos) << txt.output;
    EXPECT_NE(txt.output.find("42 \xC2\xB0" "C Fran\xC3\xA7ois"), std::string::npos) << txt.output;
    // The euro sign is in WinAnsi; the snowman is not and becomes '?'.
    EXPECT_NE(txt.output.find("Bj\xC3\xB6rk \xE2\x82\xAC 5 ?"), std::string::npos) << txt.output;
}

TEST(PdfDocument, DrawCallsOutsideAPageAreRefused) {
    PdfDocument pdf;
    // endPage without an open page does nothing, be it before the first page or a second time
    // after one.
    EXPECT_NO_THROW(pdf.endPage());
    pdf.beginPage(100, 100);
    pdf.endPage();
    pdf.endPage();
    try {
        pdf.drawLine(LineParams{0, 0, 1, 1, rgba(0, 0, 0), 1});
        FAIL();
    } catch (const PdfRenderError& e) {
        EXPECT_STREQ(e.what(), "drawLine called outside beginPage/endPage");
    }
    EXPECT_THROW(pdf.drawText(text("x", FontFamily::Sans, false, 0)), PdfRenderError);
}

TEST(PdfDocument, LibharuErrorsAreRaisedFromTheWrapperNotThroughTheLibrary) {
    {
        // Set up before the document, so that the log line of the failing beginPage is caught.
        kordo::testsupport::LogCapture logs;
        PdfDocument pdf;
        try {
            pdf.beginPage(2, 792);
            FAIL();
        } catch (const PdfRenderError& e) {
            // The same code appears twice in different bases: 4180 in the exception is 0x1054 in
            // the log.
            EXPECT_STREQ(e.what(), "libharu error 4180 (detail 0)");
        }
        EXPECT_EQ(logs.matching("libharu error: code=0x1054 detail=0").size(), 1u);
    }
    PdfDocument pdf;
    pdf.beginPage(200, 200);
    TextParams t = text("visible", FontFamily::Serif, false, 10);
    // A font size of 0 makes drawing visible text fail. The size stays 0 for the empty text below,
    // which shows that the call returns before it sets a font.
    t.fontSize = 0;
    EXPECT_THROW(pdf.drawText(t), PdfRenderError);
    t.text.clear();
    EXPECT_NO_THROW(pdf.drawText(t));  // empty text draws nothing and asks libharu nothing
}

TEST(PdfDocument, ImagesAreCheckedAndEmbeddedOncePerDocument) {
    if (!toolAvailable("qpdf")) GTEST_SKIP() << "qpdf missing";
    kordo::testsupport::TempDir dir("report-pdf-img");
    // The extension is in capitals, so this also shows that it is matched without regard to case.
    const std::string logo = dir.file("logo.PNG");
    writeNoisePng(logo, 260);
    const auto logoSize = std::filesystem::file_size(logo);
    // 260 * 260 * 3 = 202,800 random bytes hardly shrink. A small logo would make the size limit
    // below meaningless.
    ASSERT_GT(logoSize, 150000u);
    PdfDocument pdf;
    for (int i = 0; i < 100; ++i) {
        pdf.beginPage(595, 842);
        pdf.drawImage(ImageParams{20, 20, 120, 60, logo});
        pdf.endPage();
    }
    pdf.beginPage(595, 842);
    try {
        // The file is looked for before its format is judged: a missing .gif is reported as not
        // found, and only the existing one below as unsupported.
        pdf.drawImage(ImageParams{0, 0, 10, 10, dir.file("logo.gif")});
        FAIL();
    } catch (const PdfRenderError& e) {
        EXPECT_STREQ(e.what(), ("Image file not found: " + dir.file("logo.gif")).c_str());
    }
    std::ofstream(dir / "a.gif") << "GIF89a";
    try {
        pdf.drawImage(ImageParams{0, 0, 10, 10, dir.file("a.gif")});
        FAIL();
    } catch (const PdfRenderError& e) {
        EXPECT_STREQ(e.what(), ("Unsupported image format (need .png/.jpg/.jpeg): " + dir.file("a.gif")).c_str());
    }
    // The refused images leave page and document usable: the page is closed and the file written
    // as usual.
    pdf.endPage();
    const auto bytes = pdf.finalize();
    EXPECT_EQ(pdf.embeddedImageCount(), 1u);
    // 101 pages share one copy, so the file must stay below twice the logo; a copy on each page
    // would take about a hundred times its size.
    EXPECT_LT(bytes.size(), logoSize * 2) << "the logo must be stored once, not per page";
    writeBytes(dir / "img.pdf", bytes);
    EXPECT_EQ(runCommand("qpdf --check " + dir.file("img.pdf")).status, 0);
}

TEST(PdfDocument, WinAnsiConversionReplacesWhatTheBase14FontsCannotShow) {
    // One sign per character, not per byte: the three bytes of the snowman give a single '?', and
    // so does the stray FF. The euro sign becomes 0x80.
    EXPECT_EQ(utf8ToWinAnsi("a\xC2\xB0\xE2\x82\xAC\xE2\x98\x83\xFF"), std::string("a\xB0\x80??"));
}

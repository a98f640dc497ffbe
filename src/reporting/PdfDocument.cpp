/*
 * Draws onto PDF pages through libharu, with the shared data in one PdfDocumentState: the
 * document, the current page, and caches for alpha states, font and images. Callers give points
 * from the top left corner, and the drawing methods subtract y from the stored page height because
 * PDF counts from the bottom left. The order of use is beginPage, drawing calls, endPage, and at
 * the end finalize for the bytes; drawing without a page throws. Colour and line settings go in
 * before a path or text object is begun.
 */
#include "reporting/PdfDocument.h"

#include <hpdf.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <string>

#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "core/base/Utf8.h"

namespace arvane::reporting {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFontFile = "Geist-Regular.ttf";
constexpr const char* kStandInFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Status by which HPDF_Page_TextRect tells that part of the text did not fit. onLibharuError and
// drawText both treat it as a normal result.
constexpr HPDF_STATUS kTextLeftOver = 0x1076;

}  // namespace

// Lives on the heap, so its address stays fixed and can serve as the error handler's user data.
// The page, image and alpha handles in it belong to doc and are gone once doc is freed.
struct PdfDocumentState {
    HPDF_Doc doc = nullptr;
    HPDF_Page page = nullptr;
    // Kept as double, so that y is flipped in full precision before the result is narrowed to
    // float.
    double pageHeight = 0;
    std::uint64_t pageCount = 0;
    // One slot for each alpha value, filled on first use, so that many shapes of equal opacity
    // share one state. Fill and stroke have separate slots because a state made here sets just one
    // of the two alphas.
    std::array<HPDF_ExtGState, 256> fillAlphaStates{};
    std::array<HPDF_ExtGState, 256> strokeAlphaStates{};
    // The name libharu gave the loaded font. While it is empty, drawText uses Helvetica for
    // regular sans text.
    std::string fontName;
    fs::path fontPath;
    // Set before the attempt, so a font that fails to load is not tried again for each text.
    bool fontTried = false;
    // Keyed by the path string as given, so two spellings of the same path are loaded as two
    // images.
    std::map<std::string, HPDF_Image> images;
    // Set by the error handler, raised by the next check.
    HPDF_STATUS errorCode = 0;
    HPDF_STATUS errorDetail = 0;
};

namespace {

// Records the first error and ignores those that follow until it is cleared, so the exception
// names the start of a chain of failures.
void onLibharuError(HPDF_STATUS code, HPDF_STATUS detail, void* userData) {
    auto* state = static_cast<PdfDocumentState*>(userData);
    if (code == kTextLeftOver) return;  // text that does not fit its box is dropped, not an error
    spdlog::error("[PdfDocument] libharu error: code=0x{:04X} detail={}", static_cast<unsigned>(code),
                  static_cast<unsigned>(detail));
    if (state != nullptr && state->errorCode == 0) {
        state->errorCode = code;
        state->errorDetail = detail;
    }
}

// Leaves the record in place, so once an error is raised, further checks on the same document
// throw it again.
void check(PdfDocumentState& s) {
    if (s.errorCode != 0) {
        throw PdfRenderError("libharu error " + std::to_string(s.errorCode) + " (detail " +
                             std::to_string(s.errorDetail) + ")");
    }
}

float f(double v) { return static_cast<float>(v); }

// The drawing methods call this before they test for invisible or empty input, so a call outside a
// page fails even when it would have drawn nothing.
void requirePage(const PdfDocumentState& s, const char* op) {
    if (s.page == nullptr) throw PdfRenderError(std::string(op) + " called outside beginPage/endPage");
}

// PDF colours carry no alpha, so opacity goes in through a graphics state and the colour
// separately. Must run before BeginText or the first path operator, since libharu takes a graphics
// state only outside both.
void setFill(PdfDocumentState& s, const Rgba& c) {
    // A reference into the cache, so the assignment below also stores the new state.
    HPDF_ExtGState& gs = s.fillAlphaStates[c.a];
    if (gs == nullptr) {
        gs = HPDF_CreateExtGState(s.doc);
        check(s);
        HPDF_ExtGState_SetAlphaFill(gs, f(c.a / 255.0));
        check(s);
    }
    HPDF_Page_SetExtGState(s.page, gs);
    HPDF_Page_SetRGBFill(s.page, f(c.r / 255.0), f(c.g / 255.0), f(c.b / 255.0));
    check(s);
}

// Works like setFill with its own cache and adds the line width. Its state holds the stroke alpha
// alone, so a fill alpha set just before remains in force.
void setStroke(PdfDocumentState& s, const Rgba& c, double width) {
    HPDF_ExtGState& gs = s.strokeAlphaStates[c.a];
    if (gs == nullptr) {
        gs = HPDF_CreateExtGState(s.doc);
        check(s);
        HPDF_ExtGState_SetAlphaStroke(gs, f(c.a / 255.0));
        check(s);
    }
    HPDF_Page_SetExtGState(s.page, gs);
    HPDF_Page_SetRGBStroke(s.page, f(c.r / 255.0), f(c.g / 255.0), f(c.b / 255.0));
    HPDF_Page_SetLineWidth(s.page, f(width));
    check(s);
}

// Painting uses up the current path, so fill and stroke together need the combined operator; two
// separate calls would leave the second without a path. At least one flag must be true, as two
// false ones end up stroking.
void finishPath(PdfDocumentState& s, bool fill, bool stroke) {
    if (fill && stroke) HPDF_Page_FillStroke(s.page);
    else if (fill) HPDF_Page_Fill(s.page);
    else HPDF_Page_Stroke(s.page);
    check(s);
}

// The family picks the row, and the column is 1 for bold plus 2 for italic: bold italic Mono is
// row 2, column 3, "Courier-BoldOblique". A family other than Serif and Mono takes the Helvetica
// row.
const char* base14Name(FontFamily family, bool bold, bool italic) {
    static const char* const names[3][4] = {
        {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique"},
        {"Times-Roman", "Times-Bold", "Times-Italic", "Times-BoldItalic"},
        {"Courier", "Courier-Bold", "Courier-Oblique", "Courier-BoldOblique"},
    };
    int row = 0;
    if (family == FontFamily::Serif) row = 1;
    else if (family == FontFamily::Mono) row = 2;
    return names[row][(bold ? 1 : 0) + (italic ? 2 : 0)];
}

bool endsWithIgnoreCase(const std::string& path, std::string_view suffix) {
    return path.size() >= suffix.size() && core::equalsIgnoreCase(std::string_view(path).substr(path.size() - suffix.size()), suffix);
}

}  // namespace

// ASCII and U+00A0 to U+00FF keep their code as the byte. Other characters are searched in kHigh,
// where the position gives the byte: the em dash U+2014 sits at index 23 and becomes 0x80 + 23 =
// 0x97.
std::string utf8ToWinAnsi(std::string_view text) {
    // Windows-1252's 0x80-0x9F block; the rest of 0xA0-0xFF is Latin-1.
    static constexpr char32_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                           0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto cp = core::decodeUtf8CodePoint(text, pos);
        if (!cp.valid) {
            out.push_back('?');
            // Moves on by a byte, so malformed input cannot stall the loop.
            ++pos;
            continue;
        }
        const char32_t c = cp.codePoint;
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char mapped = '?';
        for (int i = 0; i < 32; ++i) {
            // Zero marks a byte to which Windows-1252 assigns no character, such as 0x81.
            if (kHigh[i] != 0 && kHigh[i] == c) {
                mapped = static_cast<char>(0x80 + i);
                break;
            }
        }
        out.push_back(mapped);
    }
    return out;
}

// Returns the first candidate that exists; a directory from the environment that lacks the font
// does not end the search. With the error code, a place that cannot be examined counts as missing
// instead of throwing.
fs::path findReportFont() {
    std::error_code ec;
    if (const char* dir = std::getenv("ARVANE_FONTS_DIR"); dir != nullptr && *dir != '\0') {
        const fs::path p = fs::path(dir) / kFontFile;
        if (fs::exists(p, ec)) return p;
    }
    char buf[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        const fs::path exeDir = fs::path(std::string(buf, static_cast<std::size_t>(n))).parent_path();
        // For an executable /opt/app/bin/report these are /opt/app/bin/fonts and then
        // /opt/app/share/arvane/fonts.
        for (const fs::path& p : {exeDir / "fonts" / kFontFile, exeDir.parent_path() / "share" / "arvane" / "fonts" / kFontFile}) {
            if (fs::exists(p, ec)) return p;
        }
    }
    if (fs::exists(kStandInFont, ec)) return kStandInFont;
    return {};
}

PdfDocument::PdfDocument() : state(std::make_unique<PdfDocumentState>()) {
    state->doc = HPDF_New(&onLibharuError, state.get());
    if (state->doc == nullptr) throw PdfRenderError("HPDF_New returned null \xE2\x80\x94 libharu init failed");
    HPDF_SetCompressionMode(state->doc, HPDF_COMP_ALL);
    // drawText requests the embedded font with the "UTF-8" encoding, which libharu knows only
    // after this call.
    HPDF_UseUTFEncodings(state->doc);
    check(*state);
    state->fontPath = findReportFont();
}

// Runs before the state member is destroyed, so the handler's user data is still valid while
// libharu frees the document and what belongs to it.
PdfDocument::~PdfDocument() {
    if (state && state->doc != nullptr) HPDF_Free(state->doc);
}

// The new page becomes current only after its size was accepted, so a failing call leaves the
// current page, the count and the stored height as they were.
void PdfDocument::beginPage(double width, double height) {
    auto& s = *state;
    HPDF_Page page = HPDF_AddPage(s.doc);
    check(s);
    HPDF_Page_SetWidth(page, f(width));
    HPDF_Page_SetHeight(page, f(height));
    check(s);
    s.page = page;
    ++s.pageCount;
    s.pageHeight = height;
    spdlog::debug("[PdfDocument] beginPage #{} {}x{}pt", s.pageCount, width, height);
}

// Only forgets the handle; the page stays in the document and libharu needs no closing call.
void PdfDocument::endPage() { state->page = nullptr; }

void PdfDocument::drawText(const TextParams& p) {
    auto& s = *state;
    requirePage(s, "drawText");
    if (!isVisible(p.color) || p.text.empty()) return;
    // Just one regular face is loaded as embedded font, so bold, italic, serif and mono text goes
    // to the Base14 fonts.
    const bool regularSans = p.fontFamily != FontFamily::Serif && p.fontFamily != FontFamily::Mono && !p.bold && !p.italic;
    if (regularSans && !s.fontTried) {
        // Loaded on first use: a report without plain sans text carries no font program.
        s.fontTried = true;
        if (!s.fontPath.empty()) {
            const char* name = HPDF_LoadTTFontFromFile(s.doc, s.fontPath.c_str(), HPDF_TRUE);
            if (s.errorCode != 0 || name == nullptr) {
                spdlog::warn("[PdfDocument] HPDF_LoadTTFontFromFile failed for '{}' \xE2\x80\x94 falling back to Base14 Helvetica.",
                             s.fontPath.string());
                // Both records have to be cleared: errorCode would make the next check throw, and
                // libharu keeps a status of its own. After that the failure changes only the font.
                s.errorCode = 0;
                HPDF_ResetError(s.doc);
            } else {
                s.fontName = name;
                spdlog::debug("[PdfDocument] Embedded TTF '{}' from '{}'", s.fontName, s.fontPath.string());
            }
        } else {
            spdlog::debug("[PdfDocument] No embedded font found (Geist-Regular.ttf) \xE2\x80\x94 falling back to Base14 Helvetica.");
        }
    }
    HPDF_Font font = nullptr;
    std::string bytes;
    // The embedded font takes the UTF-8 text as it is, whereas a Base14 font needs single bytes,
    // so characters outside WinAnsi come out as '?'.
    if (regularSans && !s.fontName.empty()) {
        font = HPDF_GetFont(s.doc, s.fontName.c_str(), "UTF-8");
        bytes = p.text;
    } else {
        font = HPDF_GetFont(s.doc, base14Name(p.fontFamily, p.bold, p.italic), "WinAnsiEncoding");
        bytes = utf8ToWinAnsi(p.text);
    }
    check(s);
    // Has to stay ahead of BeginText, because the graphics state cannot be set within a text
    // object.
    setFill(s, p.color);
    HPDF_Page_BeginText(s.page);
    HPDF_Page_SetFontAndSize(s.page, font, f(p.fontSize));
    check(s);
    const HPDF_TextAlignment align = p.align == TextAlign::Center  ? HPDF_TALIGN_CENTER
                                     : p.align == TextAlign::Right ? HPDF_TALIGN_RIGHT
                                                                   : HPDF_TALIGN_LEFT;
    // The arguments run left, top, right, bottom. On a page 842 high, a box at y 100 with height
    // 20 reaches from 742 down to 722.
    const HPDF_STATUS st = HPDF_Page_TextRect(s.page, f(p.x), f(s.pageHeight - p.y), f(p.x + p.width),
                                              f(s.pageHeight - p.y - p.height), bytes.c_str(), align, nullptr);
    // The handler skipped this status, so errorCode is untouched and only libharu's own record
    // needs clearing.
    if (st == kTextLeftOver) HPDF_ResetError(s.doc);
    check(s);
    HPDF_Page_EndText(s.page);
    check(s);
}

void PdfDocument::drawImage(const ImageParams& p) {
    auto& s = *state;
    requirePage(s, "drawImage");
    if (p.filePath.empty()) throw PdfRenderError("drawImage called with empty filePath");
    HPDF_Image image = nullptr;
    // A path seen before skips the file tests and the load, so a file changed in the meantime
    // still appears with its first content.
    if (const auto it = s.images.find(p.filePath); it != s.images.end()) {
        image = it->second;
    } else {
        std::error_code ec;
        if (!fs::exists(p.filePath, ec)) throw PdfRenderError("Image file not found: " + p.filePath);
        const bool png = endsWithIgnoreCase(p.filePath, ".png");
        const bool jpeg = endsWithIgnoreCase(p.filePath, ".jpg") || endsWithIgnoreCase(p.filePath, ".jpeg");
        if (p.filePath.size() < 4 || (!png && !jpeg))
            throw PdfRenderError("Unsupported image format (need .png/.jpg/.jpeg): " + p.filePath);
        // Asked before loading, so an oversized file is turned away without being read.
        const auto size = fs::file_size(p.filePath, ec);
        if (ec || size > kMaxImageBytes) throw PdfRenderError("Image file too large or unreadable: " + p.filePath);
        image = png ? HPDF_LoadPngImageFromFile(s.doc, p.filePath.c_str())
                    : HPDF_LoadJpegImageFromFile(s.doc, p.filePath.c_str());
        check(s);
        if (image == nullptr) throw PdfRenderError("Image load returned null: " + p.filePath);
        // Reached only after a successful load, so embeddedImageCount does not count failed ones.
        s.images.emplace(p.filePath, image);
    }
    // PDF places an image by its lower left corner, so the height is subtracted too. The image is
    // stretched to the given width and height.
    HPDF_Page_DrawImage(s.page, image, f(p.x), f(s.pageHeight - p.y - p.height), f(p.width), f(p.height));
    check(s);
}

void PdfDocument::drawRect(const RectParams& p) {
    auto& s = *state;
    requirePage(s, "drawRect");
    const bool fill = isVisible(p.fill);
    const bool stroke = isVisible(p.stroke) && p.strokeWidth > 0;
    if (!fill && !stroke) return;
    if (fill) setFill(s, p.fill);
    if (stroke) setStroke(s, p.stroke, p.strokeWidth);
    // The edges in PDF coordinates: on a page 800 high, y 50 and height 100 give B = 650 and T =
    // 750.
    const double B = s.pageHeight - p.y - p.height, T = B + p.height, L = p.x, R = p.x + p.width;
    if (p.cornerRadius < 0.01) {
        HPDF_Page_Rectangle(s.page, f(L), f(B), f(p.width), f(p.height));
    } else {
        // Limited to half the shorter side so that neighbouring corners cannot overlap: a 100 by
        // 20 box with radius 30 gets r = 10.
        const double r = std::min({p.cornerRadius, p.width / 2, p.height / 2});
        // Distance from an arc's end to its control point at which a cubic curve closely follows a
        // quarter circle; r = 10 gives about 5.52.
        const double k = 0.5522847498 * r;
        HPDF_Page page = s.page;
        // Goes counterclockwise from the left end of the bottom edge, with a line for each side
        // and a curve for each corner, back to where it started.
        HPDF_Page_MoveTo(page, f(L + r), f(B));
        HPDF_Page_LineTo(page, f(R - r), f(B));
        HPDF_Page_CurveTo(page, f(R - r + k), f(B), f(R), f(B + r - k), f(R), f(B + r));
        HPDF_Page_LineTo(page, f(R), f(T - r));
        HPDF_Page_CurveTo(page, f(R), f(T - r + k), f(R - r + k), f(T), f(R - r), f(T));
        HPDF_Page_LineTo(page, f(L + r), f(T));
        HPDF_Page_CurveTo(page, f(L + r - k), f(T), f(L), f(T - r + k), f(L), f(T - r));
        HPDF_Page_LineTo(page, f(L), f(B + r));
        HPDF_Page_CurveTo(page, f(L), f(B + r - k), f(L + r - k), f(B), f(L + r), f(B));
    }
    check(s);
    finishPath(s, fill, stroke);
}

void PdfDocument::drawLine(const LineParams& p) {
    auto& s = *state;
    requirePage(s, "drawLine");
    if (!isVisible(p.stroke) || !(p.strokeWidth > 0)) return;
    setStroke(s, p.stroke, p.strokeWidth);
    HPDF_Page_MoveTo(s.page, f(p.x1), f(s.pageHeight - p.y1));
    HPDF_Page_LineTo(s.page, f(p.x2), f(s.pageHeight - p.y2));
    HPDF_Page_Stroke(s.page);
    check(s);
}

void PdfDocument::drawEllipse(const EllipseParams& p) {
    auto& s = *state;
    requirePage(s, "drawEllipse");
    const bool fill = isVisible(p.fill);
    const bool stroke = isVisible(p.stroke) && p.strokeWidth > 0;
    if (!fill && !stroke) return;
    if (fill) setFill(s, p.fill);
    if (stroke) setStroke(s, p.stroke, p.strokeWidth);
    // libharu wants the centre and two radii: a box at x 10 with width 40 gives centre 30 and
    // radius 20.
    HPDF_Page_Ellipse(s.page, f(p.x + p.width / 2), f(s.pageHeight - p.y - p.height / 2), f(p.width / 2), f(p.height / 2));
    check(s);
    finishPath(s, fill, stroke);
}

void PdfDocument::drawPolygon(const PolygonParams& p) {
    auto& s = *state;
    requirePage(s, "drawPolygon");
    // A single point makes no segment, so it is dropped without an error.
    if (p.points.size() < 2) return;
    const bool fill = isVisible(p.fill);
    const bool stroke = isVisible(p.stroke) && p.strokeWidth > 0;
    if (!fill && !stroke) return;
    if (fill) setFill(s, p.fill);
    if (stroke) setStroke(s, p.stroke, p.strokeWidth);
    HPDF_Page_MoveTo(s.page, f(p.points[0].x), f(s.pageHeight - p.points[0].y));
    for (std::size_t i = 1; i < p.points.size(); ++i)
        HPDF_Page_LineTo(s.page, f(p.points[i].x), f(s.pageHeight - p.points[i].y));
    // Closing adds the segment from the last point to the first for the stroke. A fill closes its
    // area by itself, even for an open polygon.
    if (p.closed) HPDF_Page_ClosePath(s.page);
    check(s);
    finishPath(s, fill, stroke);
}

// Has libharu write the document into its own memory stream, rewinds that stream so reading starts
// at the first byte, and copies it out.
std::vector<std::uint8_t> PdfDocument::finalize() {
    auto& s = *state;
    HPDF_SaveToStream(s.doc);
    check(s);
    HPDF_ResetStream(s.doc);
    HPDF_UINT32 size = HPDF_GetStreamSize(s.doc);
    std::vector<std::uint8_t> bytes(size);
    HPDF_UINT32 read = size;
    if (size > 0) HPDF_ReadFromStream(s.doc, bytes.data(), &read);
    // Reading to the end of the stream reports an end-of-stream status, not a fault.
    if (s.errorCode == 0x1027 /* HPDF_STREAM_EOF */) {
        s.errorCode = 0;
        HPDF_ResetError(s.doc);
    }
    check(s);
    // The read call puts the number of bytes it delivered into read, and the vector is cut to
    // that.
    bytes.resize(read);
    spdlog::debug("[PdfDocument] finalize: {} bytes, {} page(s)", bytes.size(), s.pageCount);
    return bytes;
}

std::uint64_t PdfDocument::pageCount() const noexcept { return state ? state->pageCount : 0; }
std::size_t PdfDocument::embeddedImageCount() const noexcept { return state ? state->images.size() : 0; }

}  // namespace arvane::reporting

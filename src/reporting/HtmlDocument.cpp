/*
 * Builds an HTML document out of drawing calls by appending markup to one string, body_. beginPage
 * opens a sized div and records its width and height, the draw calls place fragments inside it in
 * points from its top left corner, endPage closes it, and finalize wraps the gathered text in a
 * head with the shared styles. Fragments keep the order of the calls, so later ones paint over
 * earlier ones. Drawing with no page open is dropped silently, as are invisible shapes, while an
 * unusable image is skipped with a warning.
 */
#include "reporting/HtmlDocument.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <spdlog/spdlog.h>

namespace arvane::reporting {

// Rounds to two decimals and then strips trailing zeros and a bare point, so 12.5 prints as
// "12.50" and becomes "12.5", and 3 becomes "3".
std::string formatCssNumber(double value) {
    // Holds the longest double in fixed notation: 309 digits before the point plus sign, point,
    // decimals and terminator.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    std::string s = buf;
    // Infinity and NaN print without a point and are left as they are.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    // A small negative value such as -0.001 prints as "-0.00", which the steps above cut to "-0".
    if (s == "-0") s = "0";
    return s;
}

// CSS wants alpha as a fraction, while the colour channels stay whole numbers: an alpha of 128
// gives 128 / 255 = 0.50196 and is written as 0.5.
std::string cssRgba(const Rgba& c) {
    return "rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
           formatCssNumber(c.a / 255.0) + ")";
}

// Escapes both kinds of quote too, so the result fits in element text and in quoted attribute
// values. Each input character is looked at once, so the ampersand of a replacement is not escaped
// again. The bytes of UTF-8 sequences pass through unchanged.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

namespace {

// Turns three bytes into four characters of six bits each and pads a shorter last group with '='.
// The bytes 0x4D 0x61 leave rest at 2 and give "TWE=".
std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts to unsigned char, a byte of 0x80 or above could be sign-extended and
        // overwrite the bits of its neighbours.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Ignores case, so "PHOTO.PNG" matches ".png". The length test comes first because the index
// subtraction below would wrap for a path shorter than the suffix.
bool endsWith(const std::string& path, std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(path[path.size() - suffix.size() + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    }
    return true;
}

}  // namespace

HtmlDocument::HtmlDocument(std::string title) : title_(title.empty() ? std::string("Report") : std::move(title)) {}

// Stops right after the height number, before its unit, inside an open style attribute. The caller
// has to continue with "pt;" and its own properties, then close the quote and the tag.
std::string HtmlDocument::boxPrefix(double x, double y, double w, double h) const {
    return "<div style=\"position:absolute;left:" + formatCssNumber(x) + "pt;top:" + formatCssNumber(y) +
           "pt;width:" + formatCssNumber(w) + "pt;height:" + formatCssNumber(h);
}

// The viewBox repeats the page size in points, so one SVG unit equals one point and callers can
// write page coordinates directly. The caller adds the closing svg tag.
std::string HtmlDocument::pageCanvas() const {
    return "<svg style=\"position:absolute;left:0;top:0;width:" + formatCssNumber(pageWidth_) +
           "pt;height:" + formatCssNumber(pageHeight_) + "pt;overflow:visible;\" viewBox=\"0 0 " +
           formatCssNumber(pageWidth_) + " " + formatCssNumber(pageHeight_) + "\" preserveAspectRatio=\"none\">";
}

// The size is kept for pageCanvas. A page that is still open is not closed here, so endPage has to
// come first or the new div would nest in the old one.
void HtmlDocument::beginPage(double width, double height) {
    ++pageCount_;
    pageOpen_ = true;
    pageWidth_ = width;
    pageHeight_ = height;
    body_ += "<div class=\"arvane-page\" style=\"width:" + formatCssNumber(width) + "pt;height:" +
             formatCssNumber(height) + "pt;\">\n";
    spdlog::debug("[HtmlDocument] beginPage #{} {}x{}pt", pageCount_, width, height);
}

// Does nothing without an open page, so a repeated call adds no stray closing tag.
void HtmlDocument::endPage() {
    if (!pageOpen_) return;
    body_ += "</div>\n";
    pageOpen_ = false;
}

void HtmlDocument::drawText(const TextParams& p) {
    if (!pageOpen_ || p.text.empty() || !isVisible(p.color)) return;
    const char* family = p.fontFamily == FontFamily::Serif  ? "'Times New Roman', Times, serif"
                         : p.fontFamily == FontFamily::Mono ? "'Courier New', Courier, monospace"
                                                            : "Helvetica, Arial, sans-serif";
    const char* align = p.align == TextAlign::Center ? "center" : p.align == TextAlign::Right ? "right" : "left";
    std::string frag = boxPrefix(p.x, p.y, p.width, p.height) + "pt;";
    frag += std::string("font-family:") + family + ";";
    frag += "font-size:" + formatCssNumber(p.fontSize) + "pt;";
    if (p.bold) frag += "font-weight:bold;";
    if (p.italic) frag += "font-style:italic;";
    frag += "color:" + cssRgba(p.color) + ";";
    frag += std::string("text-align:") + align + ";";
    // pre-wrap keeps line breaks and runs of spaces, which HTML would otherwise fold, and still
    // wraps at the box width. Text beyond the box is cut off.
    frag += "overflow:hidden;white-space:pre-wrap;line-height:1.2;\">";
    frag += escapeHtml(p.text) + "</div>\n";
    body_ += frag;
}

void HtmlDocument::drawImage(const ImageParams& p) {
    if (!pageOpen_) return;
    if (p.filePath.empty()) {
        spdlog::warn("[HtmlDocument] drawImage called with empty filePath \xE2\x80\x94 skipping");
        return;
    }
    // The extension alone decides the type; the file's content is not looked at. Null means that
    // no extension matched.
    const char* type = nullptr;
    if (p.filePath.size() > 3) {
        if (endsWith(p.filePath, ".png")) type = "image/png";
        else if (endsWith(p.filePath, ".jpg") || endsWith(p.filePath, ".jpeg")) type = "image/jpeg";
        else if (endsWith(p.filePath, ".gif")) type = "image/gif";
        else if (endsWith(p.filePath, ".svg")) type = "image/svg+xml";
    }
    if (type == nullptr) {
        spdlog::warn("[HtmlDocument] Unsupported image format '{}' \xE2\x80\x94 skipping", p.filePath);
        return;
    }
    std::error_code ec;
    // This overload reports a missing file through ec instead of throwing. The test below also
    // catches a file that exists but cannot be opened.
    const auto size = std::filesystem::file_size(p.filePath, ec);
    std::ifstream in(p.filePath, std::ios::binary);
    if (!in || ec) {
        spdlog::warn("[HtmlDocument] Image file not found '{}' \xE2\x80\x94 skipping", p.filePath);
        return;
    }
    // Tested before reading, since the whole file is held in memory and base64 adds a third: a
    // file of exactly 32 MiB passes and becomes about 43 MiB of markup.
    if (size > kMaxImageBytes) {
        spdlog::warn("[HtmlDocument] Image file too large '{}' \xE2\x80\x94 skipping", p.filePath);
        return;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    body_ += "<img style=\"position:absolute;left:" + formatCssNumber(p.x) + "pt;top:" + formatCssNumber(p.y) +
             "pt;width:" + formatCssNumber(p.width) + "pt;height:" + formatCssNumber(p.height) + "pt;\" src=\"data:" +
             type + ";base64," + base64(bytes) + "\">\n";
}

void HtmlDocument::drawRect(const RectParams& p) {
    const bool fill = isVisible(p.fill);
    const bool stroke = isVisible(p.stroke) && p.strokeWidth > 0;
    if (!pageOpen_ || (!fill && !stroke)) return;
    std::string frag = boxPrefix(p.x, p.y, p.width, p.height) + "pt;";
    if (fill) frag += "background:" + cssRgba(p.fill) + ";";
    if (stroke) frag += "border:" + formatCssNumber(p.strokeWidth) + "pt solid " + cssRgba(p.stroke) + ";";
    if (p.cornerRadius >= 0.01) frag += "border-radius:" + formatCssNumber(p.cornerRadius) + "pt;";
    // border-box keeps the border within the given size; by default a 100pt box with a 2pt border
    // would take up 104pt.
    frag += "box-sizing:border-box;\"></div>\n";
    body_ += frag;
}

// A radius of 50% applies to each axis separately, which turns the box into the ellipse that
// touches its four sides.
void HtmlDocument::drawEllipse(const EllipseParams& p) {
    const bool fill = isVisible(p.fill);
    const bool stroke = isVisible(p.stroke) && p.strokeWidth > 0;
    if (!pageOpen_ || (!fill && !stroke)) return;
    std::string frag = boxPrefix(p.x, p.y, p.width, p.height) + "pt;border-radius:50%;";
    if (fill) frag += "background:" + cssRgba(p.fill) + ";";
    if (stroke) frag += "border:" + formatCssNumber(p.strokeWidth) + "pt solid " + cssRgba(p.stroke) + ";";
    frag += "box-sizing:border-box;\"></div>\n";
    body_ += frag;
}

void HtmlDocument::drawLine(const LineParams& p) {
    // Written as a negated comparison so that a NaN width is turned away as well.
    if (!pageOpen_ || !isVisible(p.stroke) || !(p.strokeWidth > 0)) return;
    body_ += pageCanvas() + "<line x1=\"" + formatCssNumber(p.x1) + "\" y1=\"" + formatCssNumber(p.y1) + "\" x2=\"" +
             formatCssNumber(p.x2) + "\" y2=\"" + formatCssNumber(p.y2) + "\" stroke=\"" + cssRgba(p.stroke) +
             "\" stroke-width=\"" + formatCssNumber(p.strokeWidth) + "\"/></svg>\n";
}

void HtmlDocument::drawPolygon(const PolygonParams& p) {
    if (!pageOpen_ || p.points.size() < 2) return;
    const bool fill = isVisible(p.fill);
    const bool stroke = isVisible(p.stroke) && p.strokeWidth > 0;
    if (!fill && !stroke) return;
    std::string frag = pageCanvas() + (p.closed ? "<polygon points=\"" : "<polyline points=\"");
    for (std::size_t i = 0; i < p.points.size(); ++i) {
        if (i > 0) frag += ' ';
        frag += formatCssNumber(p.points[i].x) + "," + formatCssNumber(p.points[i].y);
    }
    // SVG fills a shape with black when no fill is given, so its absence must be spelled out as
    // none.
    frag += "\" fill=\"" + (fill ? cssRgba(p.fill) : std::string("none"));
    frag += "\" stroke=\"" + (stroke ? cssRgba(p.stroke) : std::string("none"));
    frag += "\" stroke-width=\"" + formatCssNumber(p.strokeWidth) + "\"/></svg>\n";
    body_ += frag;
}

// Leaves body_ in place, so a second call returns the same document. A page still open is closed
// first to keep the markup balanced.
std::vector<std::uint8_t> HtmlDocument::finalize() {
    if (pageOpen_) endPage();
    std::string out;
    out.reserve(body_.size() + 1024);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
    out += "<meta charset=\"utf-8\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += "<title>" + escapeHtml(title_) + "</title>\n";
    out += "<style>\n";
    out += "  html,body{margin:0;padding:0;}\n";
    out += "  body{background:#525659;padding:16pt 0;font-family:Helvetica,Arial,sans-serif;}\n";
    out += "  .arvane-page{position:relative;background:#fff;margin:0 auto 16pt;box-shadow:0 1px 6px rgba(0,0,0,0.45);overflow:hidden;}\n";
    // In print the backdrop, shadow and margins go away, and the page break puts each page box on
    // its own sheet.
    out += "  @media print{body{background:#fff;padding:0;}.arvane-page{box-shadow:none;margin:0;page-break-after:always;}}\n";
    out += "</style>\n</head>\n<body>\n";
    out += body_;
    out += "</body>\n</html>\n";
    spdlog::debug("[HtmlDocument] finalize: {} bytes, {} page(s)", out.size(), pageCount_);
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace arvane::reporting

// Code 39, Code 128 (code set B) and QR symbols, drawn as filled rectangles.
// Linear symbols keep a quiet zone of ten modules on each side and QR
// symbols one of four, so scanners find the symbol's edges.

#include <array>
#include <cmath>

#include <qrcodegen/qrcodegen.hpp>

#include "reporting/BindingEngine.h"
#include "reporting/ReportDefinition.h"
#include "reporting/ShapeRenderers.h"

namespace arvane::reporting::ShapeRenderers {

namespace {

// Measured in modules, not page units: the drawing code adds both margins to the symbol's width
// before scaling, so they shrink and grow with the bars.
constexpr double kLinearQuietModules = 10;
constexpr int kQrQuietModules = 4;

// The pattern lists nine elements, bars and spaces in turn beginning with a bar; N is narrow and W
// is wide.
struct Code39Entry {
    char c;
    const char* pattern;
};
// '*' is the start and stop character. It is kept here so that the drawing loop can look it up
// like the others.
constexpr Code39Entry kCode39[] = {
    {'0', "NNNWWNWNN"}, {'1', "WNNWNNNNW"}, {'2', "NNWWNNNNW"}, {'3', "WNWWNNNNN"}, {'4', "NNNWWNNNW"},
    {'5', "WNNWWNNNN"}, {'6', "NNWWWNNNN"}, {'7', "NNNWNNWNW"}, {'8', "WNNWNNWNN"}, {'9', "NNWWNNWNN"},
    {'A', "WNNNNWNNW"}, {'B', "NNWNNWNNW"}, {'C', "WNWNNWNNN"}, {'D', "NNNNWWNNW"}, {'E', "WNNNWWNNN"},
    {'F', "NNWNWWNNN"}, {'G', "NNNNNWWNW"}, {'H', "WNNNNWWNN"}, {'I', "NNWNNWWNN"}, {'J', "NNNNWWWNN"},
    {'K', "WNNNNNNWW"}, {'L', "NNWNNNNWW"}, {'M', "WNWNNNNWN"}, {'N', "NNNNWNNWW"}, {'O', "WNNNWNNWN"},
    {'P', "NNWNWNNWN"}, {'Q', "NNNNNNWWW"}, {'R', "WNNNNNWWN"}, {'S', "NNWNNNWWN"}, {'T', "NNNNWNWWN"},
    {'U', "WWNNNNNNW"}, {'V', "NWWNNNNNW"}, {'W', "WWWNNNNNN"}, {'X', "NWNNWNNNW"}, {'Y', "WWNNWNNNN"},
    {'Z', "NWWNWNNNN"}, {'-', "NWNNNNWNW"}, {'.', "WWNNNNWNN"}, {' ', "NWWNNNWNN"}, {'$', "NWNWNWNNN"},
    {'/', "NWNWNNNWN"}, {'+', "NWNNNWNWN"}, {'%', "NNNWNWNWN"}, {'*', "NWNNWNWNN"},
};

// The index is the Code 128 symbol value, and the digits are widths in modules, bar first. Value
// 0, "212222", is 11 modules wide. Reordering the entries would change what is encoded.
constexpr std::array<const char*, 107> kCode128 = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213", "221312",
    "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132", "221231", "213212",
    "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211", "212123", "212321", "232121",
    "111323", "131123", "131321", "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331",
    "132131", "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131", "311123",
    "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111", "111224", "111422", "121124",
    "121421", "141122", "141221", "112214", "112412", "122114", "122411", "142112", "142211", "241211", "221114",
    "413111", "241112", "134111", "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112",
    "421211", "212141", "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "233111",
};

// Painted without an outline, since a stroke would widen the bars and narrow the spaces that
// scanners measure.
void bar(IRenderTarget& target, double x, double y, double w, double h, const Rgba& color) {
    RectParams r;
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    r.fill = color;
    r.stroke = kTransparent;
    r.strokeWidth = 0;
    target.drawRect(r);
}

}  // namespace

// Lower-case letters have no entry, so callers must convert them first. The view points at a
// string literal and stays valid.
std::optional<std::string_view> code39Pattern(char c) {
    for (const auto& e : kCode39)
        if (e.c == c) return std::string_view(e.pattern);
    return std::nullopt;
}

// Returns element widths in modules, bar and space in turn beginning with a bar, or an empty list
// if a character lies outside 32 to 126. For "A" the values are 104 (start B), 33, the check value
// 34 and 106 (stop), which gives 25 widths adding up to 46 modules.
std::vector<std::int32_t> encodeCode128(std::string_view text) {
    std::vector<int> values{104};
    long checksum = 104;
    long position = 1;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes of multi-byte UTF-8 characters fall outside this range, so text with accents is
        // refused as a whole.
        if (c < 32 || c > 126) return {};
        values.push_back(c - 32);
        // Each character is weighted by its position, counted from 1. For "AB" the sum is 104 + 33
        // + 2 * 34 = 205, so the check value is 205 % 103 = 102.
        checksum += position++ * (c - 32);
    }
    values.push_back(static_cast<int>(checksum % 103));
    values.push_back(106);
    std::vector<std::int32_t> widths;
    widths.reserve(values.size() * 6 + 1);
    for (int v : values)
        for (const char* p = kCode128[static_cast<std::size_t>(v)]; *p != '\0'; ++p) widths.push_back(*p - '0');
    // The stop symbol has a seventh element, a bar two modules wide that the table leaves out. It
    // makes the count odd, so the symbol ends with a bar.
    widths.push_back(2);
    return widths;
}

// Takes the value from the frame, or else from the first field of its first row. "code128" and
// "qr" have their own branches; other symbology names are drawn as Code 39. Problems with the
// value are shown as a message in the frame.
void drawBarcode(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                 double yOffset) {
    const DataElementFrame frame = readDataElementFrame(shape, engine, context, yOffset);
    double top = frame.y;
    if (!frame.title.empty()) top += drawFrameTitle(target, frame);
    std::string value = frame.value;
    if (value.empty() && frame.rows != nullptr && !frame.rows->empty() && !frame.fields.empty())
        value = cellText(frame.rows->front(), frame.fields.front());
    const std::string symbology = stringProperty(shape.properties, "symbology", "code39");
    const double x = frame.x, y = frame.y, w = frame.width, h = frame.height;
    // Leaves 11 units under the bars for the caption, which starts 1 below them and is 9 high.
    // With y 0, height 60 and no title, the bars run from 3 to 49 and the caption from 50 to 59.
    const double barsBottom = y + h - 11;
    const double barTop = top + 3;
    // In a very low frame the difference can be negative; at least 2 units of bar are kept.
    const double barHeight = std::max(barsBottom - barTop, 2.0);
    const Rgba ink = rgba(0x11, 0x11, 0x11);

    if (symbology == "code128") {
        if (value.empty()) return drawFrameMessage(target, frame, "(no barcode value)");
        const auto widths = encodeCode128(value);
        if (widths.empty()) return drawFrameMessage(target, frame, "(unsupported Code 128 characters)");
        const double available = w - 12;
        double total = 0;
        for (auto v : widths) total += v;
        if (available <= 0 || total <= 0) return drawFrameBorder(target, frame);
        // Stretches the symbol and its quiet zones over the width inside the 6-unit margins. With
        // w 144, 132 is available; the 46 modules of "A" plus 20 quiet ones give a module of 2,
        // and the first bar starts at x + 26.
        const double module = available / (total + 2 * kLinearQuietModules);
        double pen = x + 6 + kLinearQuietModules * module;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            const double extent = module * widths[i];
            // Even positions are bars and odd ones spaces; a space only moves the pen.
            if (i % 2 == 0) bar(target, pen, barTop, extent, barHeight, ink);
            pen += extent;
        }
        drawTextBox(target, value, frame.color, false, TextAlign::Center, x + 6, barsBottom + 1, available, 9, 7.5);
        return drawFrameBorder(target, frame);
    }
    if (symbology == "qr") {
        if (value.empty()) return drawFrameMessage(target, frame, "(no barcode value)");
        std::optional<qrcodegen::QrCode> qr;
        try {
            // encodeText throws when the text is too long for the largest symbol at this error
            // correction level. qr then stays empty and the message below is drawn.
            qr.emplace(qrcodegen::QrCode::encodeText(value.c_str(), qrcodegen::QrCode::Ecc::MEDIUM));
        } catch (const std::exception&) {
        }
        if (!qr || qr->getSize() < 1) return drawFrameMessage(target, frame, "(QR encode failed)");
        const double availableHeight = y + h - top;
        // The symbol must be square, so the shorter side decides and the symbol is centred along
        // the other. No caption is drawn, which leaves the full height below the title.
        const double side = std::min(availableHeight, w);
        if (side <= 0) return drawFrameBorder(target, frame);
        const int size = qr->getSize();
        const double left = x + (w - side) / 2;
        const double upper = top + (availableHeight - side) / 2;
        // The quiet zone counts towards the side. A symbol of 21 modules needs 29, so a side of 87
        // gives a module of 3 and an origin 12 in from the left.
        const double module = side / (size + 2 * kQrQuietModules);
        const double originX = left + kQrQuietModules * module, originY = upper + kQrQuietModules * module;
        for (int r = 0; r < size; ++r) {
            for (int c = 0; c < size; ++c) {
                if (!qr->getModule(c, r)) continue;
                // Runs of dark modules in a row are one rectangle: fewer paths, no hairline seams.
                int run = 1;
                while (c + run < size && qr->getModule(c + run, r)) ++run;
                bar(target, originX + c * module, originY + r * module, module * run, module, rgba(0, 0, 0));
                // Goes to the last module of the run, and the loop's own step then moves past it:
                // a run of 3 at column 4 sets c to 6 and continues at 7.
                c += run - 1;
            }
        }
        return drawFrameBorder(target, frame);
    }
    std::string retained;
    for (char ch : value) {
        const char up = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
        // '*' would read as a stop in the middle of the symbol, so it is dropped, as are
        // characters without a pattern. "ab#1" becomes "AB1", and the caption shows that text,
        // matching what is encoded.
        if (up != '*' && code39Pattern(up)) retained.push_back(up);
    }
    if (retained.empty()) return drawFrameMessage(target, frame, "(no barcode value)");
    const std::string symbol = "*" + retained + "*";
    // Adds up the width in narrow units: a wide element counts 2.5, and each character is followed
    // by a gap of 1. The value "A" is drawn as "*A*", three characters of 13.5 with two gaps, or
    // 42.5 units.
    double units = 0;
    for (char ch : symbol) {
        const std::string_view pattern = code39Pattern(ch).value_or("");
        for (char e : pattern) units += e == 'W' ? 2.5 : 1.0;
        units += 1;
    }
    // The last character has no gap after it.
    units -= 1;
    const double available = w - 12;
    if (available <= 0 || units <= 0) return drawFrameBorder(target, frame);
    // With 42.5 units and 20 for the quiet zones, an available width of 125 gives a unit of 2. The
    // widths used below must match those summed above, or the symbol would not fill its space.
    const double unit = available / (units + 2 * kLinearQuietModules);
    double pen = x + 6 + kLinearQuietModules * unit;
    for (char ch : symbol) {
        const std::string_view pattern = code39Pattern(ch).value_or("NNNNNNNNN");
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const double extent = pattern[i] == 'W' ? 2.5 * unit : unit;
            if (i % 2 == 0) bar(target, pen, barTop, extent, barHeight, ink);
            pen += extent;
        }
        // The gap between characters carries no data, but it separates the closing bar of one from
        // the opening bar of the next.
        pen += unit;
    }
    drawTextBox(target, retained, frame.color, false, TextAlign::Center, x + 6, barsBottom + 1, available, 9, 7.5);
    drawFrameBorder(target, frame);
}

}  // namespace arvane::reporting::ShapeRenderers

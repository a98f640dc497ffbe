// Tables, cross tables and label sheets laid out from the rows of a data set.

#include <algorithm>
#include <cmath>
#include <map>

#include "reporting/BindingEngine.h"
#include "reporting/ReportDefinition.h"
#include "reporting/ShapeRenderers.h"

namespace arvane::reporting::ShapeRenderers {

namespace {

// Strokes one straight segment; grid lines of both tables go through it.
void line(IRenderTarget& target, double x1, double y1, double x2, double y2, const Rgba& c, double w) {
    target.drawLine(LineParams{x1, y1, x2, y2, c, w});
}

void rect(IRenderTarget& target, double x, double y, double w, double h, const Rgba& fill, const Rgba& stroke, double sw) {
    target.drawRect(RectParams{x, y, w, h, fill, stroke, sw, 0});
}

// Fills the TextParams fields named here and leaves any others at their defaults.
void text(IRenderTarget& target, const std::string& s, double x, double y, double w, double h, double size, bool bold,
          bool italic, const Rgba& color, TextAlign align) {
    TextParams t;
    t.x = x;
    t.y = y;
    t.width = w;
    t.height = h;
    t.text = s;
    t.fontSize = size;
    t.bold = bold;
    t.italic = italic;
    t.color = color;
    t.align = align;
    target.drawText(t);
}

// Keeps the colour channels but replaces the alpha with 0x78, 120 of 255, so the separators
// between rows look lighter than the column and header lines.
Rgba faded(const Rgba& c) { return rgba(c.r, c.g, c.b, 0x78); }

// Returns how many rows to draw when capacity rows fit. If all fit, all are drawn; otherwise the
// last slot is kept free for the "+ N more rows" note. With room for 10 and 25 rows, 9 are drawn
// and the note says 16. With no room at all the result is 0, as subtracting 1 from an unsigned
// zero would wrap.
std::uint64_t shownRows(std::uint64_t capacity, std::uint64_t total) {
    if (capacity >= total) return total;
    return capacity == 0 ? 0 : capacity - 1;
}

}  // namespace

// Draws one page of a plain table: optional title band, header band, then rows of 14 units. The
// first page may end in a note about missing rows, while a continuation page starts at startRow,
// uses its full capacity and has no note. Coordinates come from the shape, with yOffset added to
// its vertical position.
void drawTable(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
               std::uint64_t startRow, bool continuation, double yOffset) {
    const double x = shape.x, y = yOffset + shape.y, w = shape.width, h = shape.height;
    const std::string title = textProperty(shape, "title", engine, "");
    const std::string source = textProperty(shape, "dataSource", engine, "");
    std::vector<std::string> fields = splitList(textProperty(shape, "fields", engine, ""));
    const Rgba stroke = colorProperty(shape, "stroke", engine, rgba(0x88, 0x99, 0xAA));
    const double strokeWidth = numberProperty(shape, "strokeWidth", engine, 1.0);
    const Rgba color = colorProperty(shape, "color", engine, rgba(0x22, 0x22, 0x22));
    const Rgba headerFill = colorProperty(shape, "headerFill", engine, rgba(0xEE, 0xF1, 0xF4));

    // A null pointer here means no source was named; total is then 0, which keeps every later use
    // of rows from dereferencing it.
    const ReportRows* rows = source.empty() ? nullptr : &context.dataset(source);
    const std::uint64_t total = rows != nullptr ? rows->size() : 0;
    // Without configured fields, the keys of the first row become the columns, at most 8 of them.
    // Keys that occur only in later rows get no column.
    if (fields.empty() && total > 0 && rows->front().is_object()) {
        for (const auto& [k, v] : rows->front().items()) {
            if (fields.size() == 8) break;
            fields.push_back(k);
        }
    }
    // At least one column must exist, because the column width divides by the number of fields.
    if (fields.empty()) fields.push_back("value");
    const double colW = w / static_cast<double>(fields.size());
    const double titleBand = title.empty() ? 0 : 15;
    const double headerTop = y + titleBand, headerBottom = headerTop + 15;
    // Whole rows that fit under the title and header. A titled shape 200 high gives (200 - 15 -
    // 15) / 14 = 12.1, so 12; with 30 rows, 11 are drawn and the note counts 19. A shape too low
    // for its bands gives a negative value, which must become 0 before the cast, since converting
    // it to an unsigned type is undefined.
    const double rawCapacity = std::trunc((y + h - headerTop - 15) / 14);
    const std::uint64_t capacity = rawCapacity > 0 ? static_cast<std::uint64_t>(rawCapacity) : 0;
    std::uint64_t first = 0, shown = 0;
    bool cut = false;
    if (continuation) {
        // Clamping the start to total keeps total - first from wrapping; a start past the end
        // simply draws no rows.
        first = std::min(startRow, total);
        shown = std::min(capacity, total - first);
    } else {
        shown = shownRows(capacity, total);
        cut = capacity < total;
    }
    // Shared by the column separators and the note, so both end or begin exactly where the last
    // drawn row ends.
    const double bodyHeight = static_cast<double>(shown) * 14;

    if (!title.empty()) text(target, title, x + 3, y + 2, std::max(w - 6, 1.0), 13, 9, true, false, color, TextAlign::Left);
    rect(target, x, headerTop, w, 15, headerFill, kTransparent, 0);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        text(target, fields[i], x + i * colW + 3, headerTop + 2, std::max(colW - 6, 1.0), 12, 8, true, false, color,
             TextAlign::Left);
        // Separators stand only between columns; the outer edges come from the border drawn at the
        // end.
        if (i + 1 < fields.size())
            line(target, x + (i + 1) * colW, headerTop, x + (i + 1) * colW, headerBottom + bodyHeight, stroke, strokeWidth);
    }
    line(target, x, headerBottom, x + w, headerBottom, stroke, strokeWidth);
    for (std::uint64_t r = 0; r < shown; ++r) {
        const auto& row = (*rows)[first + r];
        const double rowTop = headerBottom + static_cast<double>(r) * 14;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            text(target, cellText(row, fields[i]), x + i * colW + 3, rowTop + 1.5, std::max(colW - 6, 1.0), 12, 8, false,
                 false, color, TextAlign::Left);
        }
        // No separator follows the last drawn row. The line is thinner than the main stroke but
        // not below 0.5, so a stroke width of 1 gives 0.6.
        if (r + 1 < shown) line(target, x, rowTop + 14, x + w, rowTop + 14, faded(stroke), std::max(0.6 * strokeWidth, 0.5));
    }
    // The note goes right below the last drawn row, into the slot shownRows kept free, or directly
    // under the header when there are no rows.
    if (!continuation && (total == 0 || cut)) {
        std::string note;
        if (total == 0) note = source.empty() ? "(no data source)" : "(no rows for '" + source + "')";
        else note = "+ " + std::to_string(total - shown) + " more rows";
        text(target, note, x + 3, headerBottom + bodyHeight + 1, std::max(w - 6, 1.0), 12, 7, false, true,
             rgba(0x77, 0x77, 0x77), TextAlign::Left);
    }
    // The border comes last so that the header fill cannot cover it.
    rect(target, x, y, w, h, kTransparent, stroke, strokeWidth);
}

// Pivots the rows: the first field gives the row keys, the second the column keys, and the third
// is summed for each pair. Fields after the third are ignored.
void drawCrossTab(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                  double yOffset) {
    const DataElementFrame f = readDataElementFrame(shape, engine, context, yOffset);
    const double titleBand = f.title.empty() ? 0 : drawFrameTitle(target, f);
    const bool hasRows = f.rows != nullptr && !f.rows->empty();
    // Missing fields are reported only when there are rows; otherwise the empty data text takes
    // precedence.
    if (f.fields.size() < 3) {
        return drawFrameMessage(target, f, hasRows ? "(crossTab needs row,column,value fields)" : emptyDataText(f));
    }
    if (!hasRows) return drawFrameMessage(target, f, emptyDataText(f));
    std::vector<std::string> rowKeys, columnKeys;
    std::map<std::pair<std::string, std::string>, double> cells;
    for (const auto& row : *f.rows) {
        const std::string rk = cellText(row, f.fields[0]), ck = cellText(row, f.fields[1]);
        // The linear search keeps the keys in order of first appearance, which is the order drawn.
        // Its cost grows with rows times distinct keys.
        if (std::find(rowKeys.begin(), rowKeys.end(), rk) == rowKeys.end()) rowKeys.push_back(rk);
        if (std::find(columnKeys.begin(), columnKeys.end(), ck) == columnKeys.end()) columnKeys.push_back(ck);
        const double v = rowNumber(row, f.fields[2]);
        // Values for the same pair add up, so 5 and 7 for one pair show as 12. A value that is not
        // finite is skipped so it cannot spoil the sum, yet its row and column keys stay.
        if (std::isfinite(v)) cells[{rk, ck}] += v;
    }
    const double x = f.x, w = f.width, top = f.y + titleBand;
    // The extra column holds the row keys.
    const double colW = w / static_cast<double>(columnKeys.size() + 1);
    // Body rows are 13 high under a header of 14. An untitled frame 150 high fits 10; with 14 row
    // keys, 9 are drawn and the note counts 5.
    const double rawCapacity = std::trunc((f.y + f.height - top - 14) / 13);
    const std::uint64_t capacity = rawCapacity > 0 ? static_cast<std::uint64_t>(rawCapacity) : 0;
    const std::uint64_t shown = shownRows(capacity, rowKeys.size());
    const double bodyHeight = static_cast<double>(shown) * 13;
    rect(target, x, top, w, 14, rgba(0xEE, 0xF1, 0xF4), kTransparent, 0);
    drawTextLine(target, f.fields[0], f.color, true, TextAlign::Left, x + 3, top + 2, colW - 6, 7.5);
    for (std::size_t c = 0; c < columnKeys.size(); ++c)
        drawTextLine(target, columnKeys[c], f.color, true, TextAlign::Center, x + (c + 1) * colW + 3, top + 2, colW - 6, 7.5);
    line(target, x, top + 14, x + w, top + 14, f.stroke, f.strokeWidth);
    for (std::size_t c = 1; c <= columnKeys.size(); ++c)
        line(target, x + c * colW, top, x + c * colW, top + 14 + bodyHeight, f.stroke, f.strokeWidth);
    for (std::uint64_t r = 0; r < shown; ++r) {
        const double rowTop = top + 14 + static_cast<double>(r) * 13;
        drawTextLine(target, rowKeys[r], f.color, true, TextAlign::Left, x + 3, rowTop + 1, colW - 6, 7);
        for (std::size_t c = 0; c < columnKeys.size(); ++c) {
            const auto it = cells.find({rowKeys[r], columnKeys[c]});
            // A sum of zero is left blank, just like a pair that never occurred. Using find avoids
            // adding empty cells to the map.
            if (it == cells.end() || it->second == 0) continue;
            drawTextLine(target, formatNumber(it->second), f.color, false, TextAlign::Right, x + (c + 1) * colW + 3,
                         rowTop + 1, colW - 6, 7);
        }
        if (r + 1 < shown) line(target, x, rowTop + 13, x + w, rowTop + 13, faded(f.stroke), 0.5);
    }
    // This is the same condition under which shownRows gives up a row, so the note has its slot if
    // at least one row fits.
    if (capacity < rowKeys.size()) {
        drawTextLine(target, "+ " + std::to_string(rowKeys.size() - shown) + " more rows", rgba(0x77, 0x77, 0x77), false,
                     TextAlign::Left, x + 3, top + 14 + bodyHeight + 1, w - 6, 6.5);
    }
    drawFrameBorder(target, f);
}

// Draws one sheet as a grid of equal cells, filled left to right and then downwards, one label per
// data row.
void drawLabels(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                double yOffset) {
    const DataElementFrame f = readDataElementFrame(shape, engine, context, yOffset);
    const double titleBand = f.title.empty() ? 0 : drawFrameTitle(target, f);
    const double top = f.y + titleBand;
    const int columns = clampedIntProperty(shape.properties, "columns", 3, 12);
    const int rowsPerSheet = clampedIntProperty(shape.properties, "rows", 4, 30);
    const std::string labelField = f.fields.empty() ? std::string() : f.fields.front();
    std::vector<std::string> texts;
    const std::size_t cellsTotal = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rowsPerSheet);
    if (f.rows != nullptr && !f.rows->empty()) {
        for (const auto& row : *f.rows) {
            // Rows beyond one sheet are dropped; 3 columns by 4 rows take the first 12.
            if (texts.size() == cellsTotal) break;
            // Without a field, each data row yields the same fixed value, so the row count still
            // decides how many labels are filled.
            texts.push_back(labelField.empty() ? f.value : cellText(row, labelField));
        }
    } else {
        // With no data the whole sheet is filled, using the value, else the title, else the word
        // "Label".
        const std::string fill = !f.value.empty() ? f.value : !f.title.empty() ? f.title : std::string("Label");
        texts.assign(cellsTotal, fill);
    }
    const double cellW = f.width / columns, cellH = (f.height - titleBand) / rowsPerSheet;
    for (int r = 0; r < rowsPerSheet; ++r) {
        for (int c = 0; c < columns; ++c) {
            // Row-major index: with 3 columns, row 2 and column 1 give 7.
            const std::size_t i = static_cast<std::size_t>(r) * columns + c;
            rect(target, f.x + c * cellW, top + r * cellH, cellW, cellH, kTransparent, rgba(0xDD, 0xDD, 0xDD), 0.5);
            // Cells without a text keep their outline, so the grid is complete even when the data
            // runs short.
            if (i < texts.size() && !texts[i].empty()) {
                text(target, texts[i], f.x + c * cellW + 3, top + r * cellH + cellH / 2 - 5, std::max(cellW - 6, 1.0), 10,
                     7.5, false, false, f.color, TextAlign::Center);
            }
        }
    }
    drawFrameBorder(target, f);
}

}  // namespace arvane::reporting::ShapeRenderers

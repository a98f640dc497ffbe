// Bar, pie, radar, time-series and XY charts: small fixed-style graphics
// sized to the element's box. Points whose value is not finite are left out.

#include <algorithm>
#include <cmath>

#include "reporting/BindingEngine.h"
#include "reporting/ReportDefinition.h"
#include "reporting/ShapeRenderers.h"

namespace arvane::reporting::ShapeRenderers {

namespace {

constexpr double kPi = 3.14159265358979323846;

constexpr Rgba kPalette[8] = {rgba(0x4A, 0x9E, 0xFF), rgba(0xFF, 0x8A, 0x3D), rgba(0x3F, 0xC3, 0x80),
                              rgba(0xE8, 0x5D, 0x9A), rgba(0xB5, 0x8A, 0xFF), rgba(0xF2, 0xC0, 0x4D),
                              rgba(0x57, 0xC7, 0xD4), rgba(0xD1, 0x6B, 0x5A)};

std::string labelFieldOf(const DataElementFrame& f) { return f.fields.empty() ? std::string() : f.fields.front(); }
std::string valueFieldOf(const DataElementFrame& f) { return f.fields.empty() ? std::string("value") : f.fields.back(); }

struct PlotArea {
    double left, right, top, bottom;
    bool usable() const { return left < right && top < bottom; }
};

PlotArea plotArea(const DataElementFrame& f) {
    const double titleBand = f.title.empty() ? 0 : 15;
    return {f.x + 26, f.x + f.width - 6, f.y + titleBand + 6, f.y + f.height - 14};
}

void axisFrame(IRenderTarget& target, const DataElementFrame& f, const PlotArea& a, double topValue) {
    target.drawLine(LineParams{a.left, a.top, a.left, a.bottom, f.stroke, f.strokeWidth});
    target.drawLine(LineParams{a.left, a.bottom, a.right, a.bottom, f.stroke, f.strokeWidth});
    drawTextBox(target, formatNumber(topValue), f.color, false, TextAlign::Left, f.x + 1, a.top - 3, 24, 9, 6.5);
}

void fillRect(IRenderTarget& target, double x, double y, double w, double h, const Rgba& fill) {
    target.drawRect(RectParams{x, y, w, h, fill, kTransparent, 0, 0});
}

void textAt(IRenderTarget& target, const std::string& s, double x, double y, double w, double h, double size,
            const Rgba& color, TextAlign align) {
    TextParams t;
    t.x = x, t.y = y, t.width = w, t.height = h, t.text = s, t.fontSize = size, t.color = color, t.align = align;
    target.drawText(t);
}

double maxOrOne(const std::vector<SeriesPoint>& points) {
    double m = 0;
    for (const auto& p : points) m = std::max(m, p.value);
    return m <= 0 ? 1 : m;
}

}  // namespace

std::vector<SeriesPoint> extractSeries(const DataElementFrame& frame) {
    std::vector<SeriesPoint> points;
    if (frame.rows == nullptr) return points;
    const std::string labelField = labelFieldOf(frame), valueField = valueFieldOf(frame);
    std::size_t i = 0;
    for (const auto& row : *frame.rows) {
        ++i;
        const double v = rowNumber(row, valueField);
        if (!std::isfinite(v)) continue;
        points.push_back({labelField.empty() ? std::to_string(i) : cellText(row, labelField), v});
    }
    return points;
}

void drawBarChart(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                  double yOffset) {
    const DataElementFrame f = readDataElementFrame(shape, engine, context, yOffset);
    if (!f.title.empty()) drawFrameTitle(target, f);
    const auto points = extractSeries(f);
    if (points.empty()) return drawFrameMessage(target, f, emptyDataText(f));
    const PlotArea a = plotArea(f);
    if (!a.usable()) return drawFrameBorder(target, f);
    const double max = maxOrOne(points);
    axisFrame(target, f, a, max);
    const double slot = (a.right - a.left) / static_cast<double>(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double barHeight = std::max(points[i].value, 0.0) / max * (a.bottom - a.top);
        fillRect(target, a.left + i * slot + (slot - 0.62 * slot) / 2, a.bottom - barHeight, 0.62 * slot, barHeight,
                 kPalette[i % 8]);
        if (!points[i].label.empty())
            textAt(target, points[i].label, a.left + i * slot, a.bottom + 1, std::max(slot, 1.0), 10, 6, f.color,
                   TextAlign::Center);
    }
    drawFrameBorder(target, f);
}

void drawPieChart(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                  double yOffset) {
    const DataElementFrame f = readDataElementFrame(shape, engine, context, yOffset);
    if (!f.title.empty()) drawFrameTitle(target, f);
    const double titleBand = f.title.empty() ? 0 : 15;
    const auto points = extractSeries(f);
    double total = 0;
    for (const auto& p : points)
        if (p.value > 0) total += p.value;
    if (points.empty() || total <= 0) return drawFrameMessage(target, f, emptyDataText(f));
    const double top = f.y + titleBand + 4, bottom = f.y + f.height - 4;
    const double d = std::min(bottom - top, f.width / 2);
    if (d <= 4) return drawFrameBorder(target, f);
    const double cx = f.x + 4 + d / 2, cy = (top + bottom) / 2, r = d / 2 - 1;
    double start = -90;
    for (std::size_t k = 0; k < points.size(); ++k) {
        if (points[k].value <= 0) continue;
        const double sweep = points[k].value / total * 360.0;
        const int steps = std::max(2, static_cast<int>(sweep / 6));
        PolygonParams slice;
        slice.points.push_back({cx, cy});
        for (int j = 0; j <= steps; ++j) {
            const double angle = (start + j * sweep / steps) * kPi / 180.0;
            slice.points.push_back({cx + r * std::cos(angle), cy + r * std::sin(angle)});
        }
        slice.fill = kPalette[k % 8];
        slice.stroke = rgba(0xFF, 0xFF, 0xFF);
        slice.strokeWidth = 0.75;
        slice.closed = true;
        target.drawPolygon(slice);
        start += sweep;
    }
    const double legendX = f.x + 4 + d + 6;
    double rowY = top;
    for (std::size_t k = 0; k < points.size(); ++k) {
        if (rowY + 11 > bottom) break;
        fillRect(target, legendX, rowY + 1, 8, 8, kPalette[k % 8]);
        drawTextBox(target, points[k].label + " (" + formatNumber(points[k].value) + ")", f.color, false, TextAlign::Left,
                    legendX + 11, rowY, f.x + f.width - (legendX + 11) - 3, 9, 7);
        rowY += 11;
    }
    drawFrameBorder(target, f);
}

void drawRadarChart(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                    double yOffset) {
    const DataElementFrame f = readDataElementFrame(shape, engine, context, yOffset);
    if (!f.title.empty()) drawFrameTitle(target, f);
    const double titleBand = f.title.empty() ? 0 : 15;
    const auto points = extractSeries(f);
    if (points.empty()) return drawFrameMessage(target, f, emptyDataText(f));
    if (points.size() < 3) return drawFrameMessage(target, f, "(radar needs >= 3 points)");
    const double max = maxOrOne(points);
    const double top = f.y + titleBand + 8, bottom = f.y + f.height - 8;
    const double cx = f.x + f.width / 2, cy = (top + bottom) / 2;
    const double R = std::min((bottom - top) / 2, f.width / 2) - 8;
    if (R <= 0) return drawFrameBorder(target, f);
    const std::size_t n = points.size();
    auto angleOf = [&](std::size_t i) { return (static_cast<double>(i) * 360.0 / n - 90.0) * kPi / 180.0; };
    const Rgba grid = rgba(0xCC, 0xD3, 0xDA);
    for (double radius : {R / 2, R}) {
        PolygonParams ring;
        for (std::size_t i = 0; i < n; ++i) ring.points.push_back({cx + radius * std::cos(angleOf(i)), cy + radius * std::sin(angleOf(i))});
        ring.fill = kTransparent;
        ring.stroke = grid;
        ring.strokeWidth = 0.5;
        ring.closed = true;
        target.drawPolygon(ring);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double c = std::cos(angleOf(i)), s = std::sin(angleOf(i));
        target.drawLine(LineParams{cx, cy, cx + R * c, cy + R * s, grid, 0.5});
        drawTextBox(target, points[i].label, f.color, false, TextAlign::Center, cx + (R + 6) * c - 16, cy + (R + 6) * s - 4,
                    32, 8, 6);
    }
    PolygonParams data;
    for (std::size_t i = 0; i < n; ++i) {
        const double radius = std::max(points[i].value, 0.0) * R / max;
        data.points.push_back({cx + radius * std::cos(angleOf(i)), cy + radius * std::sin(angleOf(i))});
    }
    data.fill = rgba(f.accent.r, f.accent.g, f.accent.b, 0x46);
    data.stroke = f.accent;
    data.strokeWidth = 1.2;
    data.closed = true;
    target.drawPolygon(data);
    drawFrameBorder(target, f);
}

void drawLineChart(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                   bool isXY, double yOffset) {
    const DataElementFrame f = readDataElementFrame(shape, engine, context, yOffset);
    if (!f.title.empty()) drawFrameTitle(target, f);
    if (f.rows == nullptr || f.rows->empty()) return drawFrameMessage(target, f, emptyDataText(f));
    const PlotArea a = plotArea(f);
    if (!a.usable()) return drawFrameBorder(target, f);
    const std::string xField = labelFieldOf(f), yField = valueFieldOf(f);
    std::vector<PagePoint> values;
    std::vector<std::size_t> rowOf;
    for (std::size_t i = 0; i < f.rows->size(); ++i) {
        const auto& row = (*f.rows)[i];
        const double xv = isXY && !xField.empty() ? rowNumber(row, xField) : static_cast<double>(i);
        const double yv = rowNumber(row, yField);
        if (!std::isfinite(xv) || !std::isfinite(yv)) continue;
        values.push_back({xv, yv});
        rowOf.push_back(i);
    }
    if (values.empty()) return drawFrameMessage(target, f, emptyDataText(f));
    double xMin = values[0].x, xMax = values[0].x, yMax = values[0].y, yMin = values[0].y;
    for (const auto& v : values) {
        xMin = std::min(xMin, v.x), xMax = std::max(xMax, v.x);
        yMin = std::min(yMin, v.y), yMax = std::max(yMax, v.y);
    }
    yMin = std::min(yMin, 0.0);
    double xRange = xMax - xMin, yRange = yMax - yMin;
    if (xRange <= 0) xRange = 1;
    if (yRange <= 0) yRange = 1;
    axisFrame(target, f, a, yMax);
    PolygonParams path;
    for (const auto& v : values)
        path.points.push_back({a.left + (v.x - xMin) / xRange * (a.right - a.left), a.bottom - (v.y - yMin) / yRange * (a.bottom - a.top)});
    path.fill = kTransparent;
    path.stroke = f.accent;
    path.strokeWidth = 1.4;
    path.closed = false;
    target.drawPolygon(path);
    for (const auto& p : path.points) fillRect(target, p.x - 1.3, p.y - 1.3, 2.6, 2.6, f.accent);
    const double half = (a.right - a.left) / 2;
    const std::string firstLabel = isXY ? formatNumber(xMin) : cellText((*f.rows)[rowOf.front()], xField);
    const std::string lastLabel = isXY ? formatNumber(xMax) : cellText((*f.rows)[rowOf.back()], xField);
    drawTextBox(target, firstLabel, f.color, false, TextAlign::Left, a.left, a.bottom + 1, half, 9, 6);
    drawTextBox(target, lastLabel, f.color, false, TextAlign::Right, a.left + half, a.bottom + 1, half, 9, 6);
    drawFrameBorder(target, f);
}

}  // namespace arvane::reporting::ShapeRenderers

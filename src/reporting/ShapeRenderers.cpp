#include "reporting/ShapeRenderers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "reporting/BindingEngine.h"
#include "reporting/ReportColors.h"
#include "reporting/ReportDefinition.h"

namespace arvane::reporting::ShapeRenderers {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<double> leadingDouble(const std::string& s) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || errno == ERANGE) return std::nullopt;
    return v;
}

std::string styleWord(const ReportShape& shape, BindingEngine& engine, const std::string& name, const std::string& fallback) {
    const std::string expr = bindingExpression(shape, name);
    if (!expr.empty()) {
        std::string v = engine.evaluate(expr, 0);
        if (!v.empty()) return v;
    }
    return stringProperty(shape.properties, name, fallback);
}

void drawTextElement(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, bool isLabel, double yOffset) {
    TextParams t;
    t.x = shape.x;
    t.y = shape.y + yOffset;
    t.width = shape.width;
    t.height = shape.height;
    if (isLabel) t.text = textProperty(shape, "text", engine, "Label");
    else if (!shape.binding.empty()) t.text = engine.evaluate(shape.binding, 0);
    else t.text = textProperty(shape, "text", engine, "");
    t.color = colorProperty(shape, "color", engine, rgba(0, 0, 0));
    t.fontSize = numberProperty(shape, "fontSize", engine, 10);
    t.fontFamily = fontFamilyProperty(shape, engine);
    t.bold = isBoldProperty(shape, engine);
    t.italic = isItalicProperty(shape, engine);
    t.align = alignmentProperty(shape, engine);
    target.drawText(t);
}

PolygonParams readShapePaint(const ReportShape& shape, BindingEngine& engine) {
    PolygonParams p;
    p.fill = colorProperty(shape, "fill", engine, kTransparent);
    p.stroke = colorProperty(shape, "stroke", engine, rgba(0, 0, 0));
    p.strokeWidth = numberProperty(shape, "strokeWidth", engine, 1.0);
    p.closed = true;
    return p;
}

constexpr double kRenderPi = 3.14159265358979323846;

}  // namespace

std::string bindingExpression(const ReportShape& shape, const std::string& name) {
    if (!shape.bindings.is_object()) return {};
    const auto it = shape.bindings.find(name);
    return it != shape.bindings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string stringProperty(const json& properties, const std::string& name, const std::string& fallback) {
    if (!properties.is_object()) return fallback;
    const auto it = properties.find(name);
    return it != properties.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string textProperty(const ReportShape& shape, const std::string& name, BindingEngine& engine,
                         const std::string& fallback) {
    const std::string expr = bindingExpression(shape, name);
    if (!expr.empty()) return engine.evaluate(expr, 0);
    return engine.evaluate(stringProperty(shape.properties, name, fallback), 0);
}

Rgba colorProperty(const ReportShape& shape, const std::string& name, BindingEngine& engine, const Rgba& fallback) {
    const std::string expr = bindingExpression(shape, name);
    if (!expr.empty()) return engine.evaluateColor(expr, fallback);
    const std::string text = stringProperty(shape.properties, name, "");
    return text.empty() ? fallback : parseColor(text, fallback);
}

double numberProperty(const ReportShape& shape, const std::string& name, BindingEngine& engine, double fallback) {
    const std::string expr = bindingExpression(shape, name);
    if (!expr.empty()) return engine.evaluateNumber(expr, fallback);
    if (!shape.properties.is_object()) return fallback;
    const auto it = shape.properties.find(name);
    if (it == shape.properties.end()) return fallback;
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_string()) return leadingDouble(it->get<std::string>()).value_or(fallback);
    return fallback;
}

std::int32_t clampedIntProperty(const json& properties, const std::string& name, std::int32_t fallback,
                                std::int32_t maximum) {
    std::int64_t v = fallback;
    if (properties.is_object()) {
        const auto it = properties.find(name);
        if (it != properties.end() && it->is_number()) {
            const double d = it->get<double>();
            v = std::isfinite(d) ? static_cast<std::int64_t>(std::clamp(std::trunc(d), -1e9, 1e9)) : fallback;
        }
    }
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::max<std::int64_t>(v, 1), maximum));
}

FontFamily fontFamilyProperty(const ReportShape& shape, BindingEngine& engine) {
    const std::string word = core::lowerAscii(styleWord(shape, engine, "fontFamily", "Sans Serif"));
    if (word.find("serif") != std::string::npos && word.find("sans") == std::string::npos) return FontFamily::Serif;
    if (word.find("mono") != std::string::npos || word.find("courier") != std::string::npos ||
        word.find("consolas") != std::string::npos)
        return FontFamily::Mono;
    return FontFamily::Sans;
}
bool isBoldProperty(const ReportShape& shape, BindingEngine& engine) {
    return styleWord(shape, engine, "fontWeight", "normal") == "bold";
}
bool isItalicProperty(const ReportShape& shape, BindingEngine& engine) {
    return styleWord(shape, engine, "fontStyle", "normal") == "italic";
}
TextAlign alignmentProperty(const ReportShape& shape, BindingEngine& engine) {
    const std::string w = styleWord(shape, engine, "alignH", "left");
    if (w == "center") return TextAlign::Center;
    if (w == "right") return TextAlign::Right;
    return TextAlign::Left;
}

std::string formatNumber(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string cellText(const json& row, const std::string& field) {
    if (!row.is_object()) return {};
    const auto it = row.find(field);
    if (it == row.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    if (it->is_number_float()) return formatNumber(it->get<double>());
    return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

double rowNumber(const json& row, const std::string& field) {
    if (!row.is_object()) return 0;
    const auto it = row.find(field);
    if (it == row.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_string()) return leadingDouble(it->get<std::string>()).value_or(0);
    return 0;
}

std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string emptyDataText(const DataElementFrame& frame) {
    return frame.dataSource.empty() ? "(no data source)" : "(no rows for '" + frame.dataSource + "')";
}

DataElementFrame readDataElementFrame(const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                                      double yOffset) {
    DataElementFrame f;
    f.x = shape.x;
    f.y = shape.y + yOffset;
    f.width = shape.width;
    f.height = shape.height;
    f.title = textProperty(shape, "title", engine, "");
    f.dataSource = textProperty(shape, "dataSource", engine, "");
    f.value = textProperty(shape, "value", engine, "");
    f.fields = splitList(textProperty(shape, "fields", engine, ""));
    if (!f.dataSource.empty() && context.hasDataset(f.dataSource)) f.rows = &context.dataset(f.dataSource);
    f.stroke = colorProperty(shape, "stroke", engine, rgba(0x88, 0x99, 0xAA));
    f.strokeWidth = numberProperty(shape, "strokeWidth", engine, 1.0);
    f.color = colorProperty(shape, "color", engine, rgba(0x33, 0x33, 0x33));
    f.accent = colorProperty(shape, "accent", engine, rgba(0x4A, 0x9E, 0xFF));
    return f;
}

void drawTextBox(IRenderTarget& target, const std::string& text, const Rgba& color, bool bold, TextAlign align, double x,
                 double y, double width, double height, double fontSize) {
    if (text.empty()) return;
    TextParams t;
    t.x = x;
    t.y = y;
    t.width = std::max(width, 1.0);
    t.height = std::max(height, 1.0);
    t.text = text;
    t.fontFamily = FontFamily::Sans;
    t.fontSize = fontSize;
    t.bold = bold;
    t.italic = false;
    t.color = color;
    t.align = align;
    target.drawText(t);
}

void drawTextLine(IRenderTarget& target, const std::string& text, const Rgba& color, bool bold, TextAlign align,
                  double x, double y, double width, double fontSize) {
    drawTextBox(target, text, color, bold, align, x, y, width, 11, fontSize);
}

double drawFrameTitle(IRenderTarget& target, const DataElementFrame& frame) {
    drawTextLine(target, frame.title, frame.color, true, TextAlign::Left, frame.x + 4, frame.y + 2, frame.width - 8, 9);
    return 15;
}

void drawFrameBorder(IRenderTarget& target, const DataElementFrame& frame) {
    RectParams r;
    r.x = frame.x;
    r.y = frame.y;
    r.width = frame.width;
    r.height = frame.height;
    r.fill = kTransparent;
    r.stroke = frame.stroke;
    r.strokeWidth = frame.strokeWidth;
    target.drawRect(r);
}

void drawFrameMessage(IRenderTarget& target, const DataElementFrame& frame, const std::string& message) {
    if (!message.empty()) {
        TextParams t;
        t.x = frame.x + 4;
        t.y = frame.y + frame.height / 2 - 5;
        t.width = std::max(frame.width - 8, 1.0);
        t.height = 10;
        t.text = message;
        t.fontSize = 8;
        t.color = rgba(0x77, 0x77, 0x77);
        t.align = TextAlign::Center;
        target.drawText(t);
    }
    drawFrameBorder(target, frame);
}

std::uint64_t tableRowCapacity(bool titled, double height) {
    const double rows = std::trunc((height - (titled ? 15.0 : 0.0) - 15.0) / 14.0);
    return rows > 0 ? static_cast<std::uint64_t>(rows) : 0;
}

std::optional<std::string> resolveAssetPath(const std::string& assetsDir, const std::string& source) {
    if (assetsDir.empty() || source.empty()) return std::nullopt;
    const fs::path rel(source);
    if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(assetsDir, ec);
    if (ec) return std::nullopt;
    const fs::path full = fs::weakly_canonical(base / rel, ec);
    if (ec) return std::nullopt;
    // A link inside the folder must not lead out of it.
    const auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    if (b != base.end()) return std::nullopt;
    return full.string();
}

void drawImagePlaceholder(IRenderTarget& target, double x, double y, double width, double height) {
    RectParams r{x, y, width, height, kTransparent, rgba(0x88, 0x88, 0x88, 0xB4), 1.0, 0.0};
    target.drawRect(r);
    LineParams a{x, y, x + width, y + height, rgba(0xAA, 0xAA, 0xAA, 0xB4), 0.75};
    target.drawLine(a);
    LineParams b{x + width, y, x, y + height, rgba(0xAA, 0xAA, 0xAA, 0xB4), 0.75};
    target.drawLine(b);
}

void drawImage(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, const std::string& assetsDir,
               double yOffset) {
    const double x = shape.x, y = shape.y + yOffset, w = shape.width, h = shape.height;
    const std::string src = textProperty(shape, "src", engine, "");
    if (src.empty()) {
        spdlog::debug("[ShapeRenderers] image '{}' has empty src \xE2\x80\x94 placeholder", shape.id);
        return drawImagePlaceholder(target, x, y, w, h);
    }
    const auto path = resolveAssetPath(assetsDir, src);
    if (!path) {
        spdlog::warn("[ShapeRenderers] image '{}' source '{}' is not inside the assets folder \xE2\x80\x94 placeholder",
                     shape.id, src);
        return drawImagePlaceholder(target, x, y, w, h);
    }
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
        spdlog::warn("[ShapeRenderers] image '{}' file not found: '{}' \xE2\x80\x94 placeholder", shape.id, *path);
        return drawImagePlaceholder(target, x, y, w, h);
    }
    try {
        target.drawImage(ImageParams{x, y, w, h, *path});
    } catch (const std::exception& e) {
        spdlog::warn("[ShapeRenderers] image '{}' load failed: {} \xE2\x80\x94 placeholder", shape.id, e.what());
        drawImagePlaceholder(target, x, y, w, h);
    }
}

void drawRectangle(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, double yOffset) {
    RectParams r;
    r.x = shape.x;
    r.y = shape.y + yOffset;
    r.width = shape.width;
    r.height = shape.height;
    r.fill = colorProperty(shape, "fill", engine, kTransparent);
    r.stroke = colorProperty(shape, "stroke", engine, rgba(0, 0, 0));
    r.strokeWidth = numberProperty(shape, "strokeWidth", engine, 1.0);
    r.cornerRadius = numberProperty(shape, "cornerRadius", engine, 0.0);
    target.drawRect(r);
}

void drawElement(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                 const std::string& assetsDir, double yOffset) {
    const std::string& type = shape.type;
    const double x = shape.x, y = shape.y + yOffset, w = shape.width, h = shape.height;
    if (type == "label") return drawTextElement(target, shape, engine, true, yOffset);
    if (type == "textField" || type == "textfield") return drawTextElement(target, shape, engine, false, yOffset);
    if (type == "image") return drawImage(target, shape, engine, assetsDir, yOffset);
    if (type == "rectangle") return drawRectangle(target, shape, engine, yOffset);
    if (type == "line") {
        LineParams l;
        l.stroke = colorProperty(shape, "stroke", engine, rgba(0, 0, 0));
        l.strokeWidth = numberProperty(shape, "strokeWidth", engine, 1.0);
        if (styleWord(shape, engine, "direction", "tlbr") == "bltr") {
            l.x1 = x, l.y1 = y + h, l.x2 = x + w, l.y2 = y;
        } else {
            l.x1 = x, l.y1 = y, l.x2 = x + w, l.y2 = y + h;
        }
        return target.drawLine(l);
    }
    if (type == "ellipse") {
        EllipseParams e;
        e.x = x, e.y = y, e.width = w, e.height = h;
        e.fill = colorProperty(shape, "fill", engine, kTransparent);
        e.stroke = colorProperty(shape, "stroke", engine, rgba(0, 0, 0));
        e.strokeWidth = numberProperty(shape, "strokeWidth", engine, 1.0);
        return target.drawEllipse(e);
    }
    if (type == "star") {
        PolygonParams p = readShapePaint(shape, engine);
        const double cx = x + w / 2, cy = y + h / 2;
        const double R = std::min(w / 2, h / 2) - p.strokeWidth, r = 0.45 * R;
        for (int i = 0; i < 10; ++i) {
            const double theta = (36.0 * i - 90.0) * kRenderPi / 180.0;
            const double radius = i % 2 == 0 ? R : r;
            p.points.push_back({cx + radius * std::cos(theta), cy + radius * std::sin(theta)});
        }
        return target.drawPolygon(p);
    }
    if (type == "polygon") {
        PolygonParams p = readShapePaint(shape, engine);
        const double sw = p.strokeWidth;
        p.points = {{x + w / 2, y + sw},
                    {x + w - sw, y + 0.38 * h},
                    {x + w - 0.18 * w, y + h - sw},
                    {x + 0.18 * w, y + h - sw},
                    {x + sw, y + 0.38 * h}};
        return target.drawPolygon(p);
    }
    if (type == "table" || type == "simpleTable") return drawTable(target, shape, engine, context, 0, false, yOffset);
    if (type == "crossTab") return drawCrossTab(target, shape, engine, context, yOffset);
    if (type == "labels") return drawLabels(target, shape, engine, context, yOffset);
    if (type == "barcode") return drawBarcode(target, shape, engine, context, yOffset);
    if (type == "barChart") return drawBarChart(target, shape, engine, context, yOffset);
    if (type == "pieChart") return drawPieChart(target, shape, engine, context, yOffset);
    if (type == "radarChart") return drawRadarChart(target, shape, engine, context, yOffset);
    if (type == "timeseriesChart" || type == "xyChart")
        return drawLineChart(target, shape, engine, context, type == "xyChart", yOffset);
    spdlog::warn("[ShapeRenderers] unknown shape type '{}' (id='{}'), drawing as rectangle", type, shape.id);
    drawRectangle(target, shape, engine, yOffset);
}

}  // namespace arvane::reporting::ShapeRenderers

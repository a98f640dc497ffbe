#pragma once
// The element painters: one entry, `drawElement`, that dispatches an element
// of a placed band by its type to the text, image, shape, barcode, table and
// chart painters, and the property readers and row helpers they share. An
// element property resolves binding first, then the element's own property,
// then a fixed default. Painters never fail a render over missing data; they
// draw a short grey note inside the element instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reporting/RenderTarget.h"
#include "reporting/ReportContext.h"

namespace arvane::reporting {

struct ReportShape;
class BindingEngine;

struct DataElementFrame {
    double x = 0, y = 0, width = 0, height = 0;
    std::string title;
    std::string dataSource;
    std::string value;
    std::vector<std::string> fields;
    const ReportRows* rows = nullptr;
    Rgba stroke;
    Rgba color;
    Rgba accent;
    double strokeWidth = 1.0;
};

struct SeriesPoint {
    std::string label;
    double value = 0;
};

namespace ShapeRenderers {

// Image files are read only from below `assetsDir`; an empty folder shows
// every image as a placeholder.
void drawElement(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                 const std::string& assetsDir, double yOffset);
void drawImage(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, const std::string& assetsDir,
               double yOffset);
void drawImagePlaceholder(IRenderTarget& target, double x, double y, double width, double height);
void drawRectangle(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, double yOffset);
// The image file an element's source names below the asset folder, or none
// (absolute paths, "..", and links that lead out of the folder are refused).
std::optional<std::string> resolveAssetPath(const std::string& assetsDir, const std::string& source);

std::string bindingExpression(const ReportShape& shape, const std::string& name);
std::string stringProperty(const nlohmann::json& properties, const std::string& name, const std::string& fallback);
std::string textProperty(const ReportShape& shape, const std::string& name, BindingEngine& engine,
                         const std::string& fallback);
Rgba colorProperty(const ReportShape& shape, const std::string& name, BindingEngine& engine, const Rgba& fallback);
double numberProperty(const ReportShape& shape, const std::string& name, BindingEngine& engine, double fallback);
std::int32_t clampedIntProperty(const nlohmann::json& properties, const std::string& name, std::int32_t fallback,
                                std::int32_t maximum);
FontFamily fontFamilyProperty(const ReportShape& shape, BindingEngine& engine);
bool isBoldProperty(const ReportShape& shape, BindingEngine& engine);
bool isItalicProperty(const ReportShape& shape, BindingEngine& engine);
TextAlign alignmentProperty(const ReportShape& shape, BindingEngine& engine);

std::string cellText(const nlohmann::json& row, const std::string& field);
double rowNumber(const nlohmann::json& row, const std::string& field);
std::string formatNumber(double value);
std::vector<std::string> splitList(std::string_view text);
std::string emptyDataText(const DataElementFrame& frame);

DataElementFrame readDataElementFrame(const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                                      double yOffset);
double drawFrameTitle(IRenderTarget& target, const DataElementFrame& frame);
void drawFrameMessage(IRenderTarget& target, const DataElementFrame& frame, const std::string& message);
void drawFrameBorder(IRenderTarget& target, const DataElementFrame& frame);
void drawTextBox(IRenderTarget& target, const std::string& text, const Rgba& color, bool bold, TextAlign align, double x,
                 double y, double width, double height, double fontSize);
void drawTextLine(IRenderTarget& target, const std::string& text, const Rgba& color, bool bold, TextAlign align,
                  double x, double y, double width, double fontSize);
std::uint64_t tableRowCapacity(bool titled, double height);

// Barcodes.
std::optional<std::string_view> code39Pattern(char c);
std::vector<std::int32_t> encodeCode128(std::string_view text);
void drawBarcode(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                 double yOffset);

// Tables.
void drawTable(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
               std::uint64_t startRow, bool continuation, double yOffset);
void drawCrossTab(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                  double yOffset);
void drawLabels(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                double yOffset);

// Charts.
std::vector<SeriesPoint> extractSeries(const DataElementFrame& frame);
void drawBarChart(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                  double yOffset);
void drawPieChart(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                  double yOffset);
void drawRadarChart(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                    double yOffset);
void drawLineChart(IRenderTarget& target, const ReportShape& shape, BindingEngine& engine, ReportContext& context,
                   bool isXY, double yOffset);

}  // namespace ShapeRenderers

}  // namespace arvane::reporting

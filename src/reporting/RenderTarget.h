#pragma once
// The page painter of the report engine. Geometry is in points (1/72 inch)
// from the top-left corner of the page, y growing downwards; text is UTF-8.
// A colour whose alpha is 2 or less is never painted.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arvane::reporting {

struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;
    bool valid = false;
};

inline constexpr Rgba rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return Rgba{r, g, b, a, true};
}
inline constexpr Rgba kTransparent = rgba(0, 0, 0, 0);
inline constexpr bool isVisible(const Rgba& c) noexcept { return c.a >= 3; }

enum class FontFamily : std::int32_t { Sans = 0, Serif = 1, Mono = 2 };
enum class TextAlign : std::int32_t { Left = 0, Center = 1, Right = 2 };

struct PagePoint {
    double x = 0;
    double y = 0;
};

struct TextParams {
    double x = 0, y = 0, width = 0, height = 0;
    std::string text;
    FontFamily fontFamily = FontFamily::Sans;
    double fontSize = 10;
    bool bold = false;
    bool italic = false;
    Rgba color = rgba(0, 0, 0);
    TextAlign align = TextAlign::Left;
};

struct ImageParams {
    double x = 0, y = 0, width = 0, height = 0;
    std::string filePath;
};

struct RectParams {
    double x = 0, y = 0, width = 0, height = 0;
    Rgba fill;
    Rgba stroke;
    double strokeWidth = 0;
    double cornerRadius = 0;
};

struct LineParams {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    Rgba stroke;
    double strokeWidth = 0;
};

struct EllipseParams {
    double x = 0, y = 0, width = 0, height = 0;
    Rgba fill;
    Rgba stroke;
    double strokeWidth = 0;
};

struct PolygonParams {
    std::vector<PagePoint> points;
    Rgba fill;
    Rgba stroke;
    double strokeWidth = 0;
    bool closed = false;
};

using TextCommand = TextParams;
using ImageCommand = ImageParams;
using RectCommand = RectParams;
using LineCommand = LineParams;
using EllipseCommand = EllipseParams;
using PolygonCommand = PolygonParams;

// Callers keep this order: beginPage, the draw calls of that page, endPage;
// then the concrete target's finalize.
class IRenderTarget {
public:
    virtual ~IRenderTarget() = default;
    virtual void beginPage(double width, double height) = 0;
    virtual void endPage() = 0;
    virtual void drawText(const TextParams& p) = 0;
    virtual void drawImage(const ImageParams& p) = 0;
    virtual void drawRect(const RectParams& p) = 0;
    virtual void drawLine(const LineParams& p) = 0;
    virtual void drawEllipse(const EllipseParams& p) = 0;
    virtual void drawPolygon(const PolygonParams& p) = 0;
};

// "a4" 595x842, "a3" 842x1191, anything else letter 612x792; "landscape"
// swaps. Both names compare lower-cased.
std::pair<double, double> pageSizePoints(std::string_view sizeName, std::string_view orientation);
inline std::pair<double, double> pageSizeInPoints(std::string_view sizeName, std::string_view orientation) {
    return pageSizePoints(sizeName, orientation);
}

}  // namespace arvane::reporting

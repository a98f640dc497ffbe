#pragma once
// The render target that writes one self-contained HTML document: a white box
// per page, absolutely positioned text, boxes and images (embedded as data
// URIs), lines and polygons as inline SVG over the page.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reporting/RenderTarget.h"

namespace arvane::reporting {

std::string formatCssNumber(double value);
std::string cssRgba(const Rgba& c);
std::string escapeHtml(std::string_view text);

class HtmlDocument final : public IRenderTarget {
public:
    static constexpr std::uintmax_t kMaxImageBytes = 32u * 1024u * 1024u;

    explicit HtmlDocument(std::string title);

    void beginPage(double width, double height) override;
    void endPage() override;
    void drawText(const TextParams& p) override;
    void drawImage(const ImageParams& p) override;
    void drawRect(const RectParams& p) override;
    void drawLine(const LineParams& p) override;
    void drawEllipse(const EllipseParams& p) override;
    void drawPolygon(const PolygonParams& p) override;

    std::vector<std::uint8_t> finalize();
    std::uint64_t pageCount() const noexcept { return pageCount_; }

private:
    std::string boxPrefix(double x, double y, double w, double h) const;
    std::string pageCanvas() const;

    std::string title_;
    std::string body_;
    double pageWidth_ = 0;
    double pageHeight_ = 0;
    bool pageOpen_ = false;
    std::uint64_t pageCount_ = 0;
};

}  // namespace arvane::reporting

/*
 * Implements the render target interface by copying the parameters of each call into the page
 * begun last, so a test can ask afterwards what was drawn and where. beginPage has to come first,
 * as the draw calls write to the last page without checking that there is one. Ellipses are not
 * kept.
 */
#pragma once
// A render target that keeps what it was asked to draw, page by page.

#include <string>
#include <vector>

#include "reporting/RenderTarget.h"

namespace kordo_reporting_test {

struct RecordedPage {
    double width = 0, height = 0;
    std::vector<arvane::reporting::TextParams> texts;
    std::vector<arvane::reporting::RectParams> rects;
    std::vector<arvane::reporting::LineParams> lines;
    std::vector<arvane::reporting::PolygonParams> polygons;
    std::vector<arvane::reporting::ImageParams> images;

    bool hasText(const std::string& s) const {
        for (const auto& t : texts)
            if (t.text == s) return true;
        return false;
    }
    // Gives the first match or null. The pointer leads into the vector, so further drawing on the
    // target can make it dangle.
    const arvane::reporting::TextParams* findText(const std::string& s) const {
        for (const auto& t : texts)
            if (t.text == s) return &t;
        return nullptr;
    }
};

class RecordingTarget final : public arvane::reporting::IRenderTarget {
public:
    std::vector<RecordedPage> pages;

    // The braces follow the field order of RecordedPage; a new field there has to be added here at
    // the same place.
    void beginPage(double w, double h) override { pages.push_back({w, h, {}, {}, {}, {}, {}}); }
    // Pages are not closed: a draw call after endPage still lands on the last page.
    void endPage() override {}
    void drawText(const arvane::reporting::TextParams& p) override { pages.back().texts.push_back(p); }
    void drawImage(const arvane::reporting::ImageParams& p) override { pages.back().images.push_back(p); }
    void drawRect(const arvane::reporting::RectParams& p) override { pages.back().rects.push_back(p); }
    void drawLine(const arvane::reporting::LineParams& p) override { pages.back().lines.push_back(p); }
    void drawEllipse(const arvane::reporting::EllipseParams&) override {}
    void drawPolygon(const arvane::reporting::PolygonParams& p) override { pages.back().polygons.push_back(p); }
};

}  // namespace kordo_reporting_test

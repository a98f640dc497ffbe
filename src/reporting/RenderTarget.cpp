/*
 * Looks up a page's width and height in points from its paper name and turns them for landscape.
 */
#include "reporting/RenderTarget.h"

#include "core/base/Ascii.h"

namespace arvane::reporting {

std::pair<double, double> pageSizePoints(std::string_view sizeName, std::string_view orientation) {
    const std::string size = core::lowerAscii(sizeName);
    std::pair<double, double> wh{612.0, 792.0};
    // 210 mm / 25.4 * 72 is 595.3, kept as 595.
    if (size == "a4") wh = {595.0, 842.0};
    else if (size == "a3") wh = {842.0, 1191.0};
    if (core::lowerAscii(orientation) == "landscape") std::swap(wh.first, wh.second);
    return wh;
}

}  // namespace arvane::reporting

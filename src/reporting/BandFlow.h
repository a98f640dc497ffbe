#pragma once
// Turns a report's bands and one render's data into pages. `planLayout`
// decides, without drawing, which band goes on which page at which height,
// with which row and group scope; `paintPlan` then paints page by page, so
// the page total is known on every page.

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "reporting/ReportContext.h"
#include "reporting/ReportGrouping.h"

namespace arvane::reporting {

struct ReportData;
struct ReportBand;
class BindingEngine;
class IRenderTarget;
class QueryExecutor;

class BandTooLargeError : public std::runtime_error {
public:
    BandTooLargeError(std::string bandType, std::size_t bandIndex)
        : std::runtime_error("BandFlow: band exceeds page content area"),
          bandType_(std::move(bandType)),
          bandIndex_(bandIndex) {}
    const std::string& bandType() const noexcept { return bandType_; }
    std::size_t bandIndex() const noexcept { return bandIndex_; }

private:
    std::string bandType_;
    std::size_t bandIndex_;
};

class ReportRenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PlacedBand {
    const ReportBand* band = nullptr;
    double y = 0;
    std::uint64_t rowIndex = 0;
    bool hasRow = false;
    bool hasGroupScope = false;
    std::string scopeSource;
    std::uint64_t rowBegin = 0;
    std::uint64_t rowEnd = 0;
    bool tableSlice = false;
    std::string tableShapeId;
    std::uint64_t tableStartRow = 0;
};

struct LayoutPlan {
    double pageWidth = 0;
    double pageHeight = 0;
    std::vector<std::vector<PlacedBand>> pages;
};

class BandFlow final {
public:
    static constexpr std::uint64_t kNoRow = std::numeric_limits<std::uint64_t>::max();
    // A plan longer than this is refused: a report is read by people.
    static constexpr std::size_t kMaxPages = 10000;

    BandFlow(const ReportData& report, BindingEngine& bindings, ReportContext& context, std::string assetsDir,
             QueryExecutor* executor)
        : report_(report), bindings_(bindings), context_(context), assetsDir_(std::move(assetsDir)), executor_(executor) {}

    void render(IRenderTarget& target);
    LayoutPlan planLayout();
    void paintPlan(IRenderTarget& target, const LayoutPlan& plan);
    const ReportRows* materializeBandSource(const ReportBand& band, std::size_t bandIndex);
    // Every "query" source the layout names anywhere, run once before planning.
    void materializeReferencedSources();

private:
    bool placeBand(const ReportBand& band, std::size_t bandIndex, std::uint64_t rowIndex, bool hasRow,
                   bool hasGroupScope, const std::string& scopeSource, std::uint64_t rowBegin, std::uint64_t rowEnd);
    void startNewPage();
    void appendPageHeader();
    void appendPageFooter();
    void checkHeight(const ReportBand& band, std::size_t bandIndex) const;
    void placeStaticBand(const ReportBand& band, std::size_t bandIndex);
    std::size_t emitGroupCluster(std::size_t detailIndex, const GroupClusterSpan& span);
    void emitGroupNode(const GroupNode& node);

    const ReportData& report_;
    BindingEngine& bindings_;
    ReportContext& context_;
    const std::string assetsDir_;
    QueryExecutor* executor_;

    // Planning state.
    LayoutPlan plan_;
    const ReportBand* pageHeader_ = nullptr;
    const ReportBand* pageFooter_ = nullptr;
    double bodyTop_ = 0, bodyBottom_ = 0, bodyHeight_ = 0, cursorY_ = 0;
    std::size_t currentPage_ = 0;
    // The cluster being emitted.
    const GroupClusterSpan* span_ = nullptr;
    std::size_t detailIndex_ = 0;
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> openGroups_;
};

}  // namespace arvane::reporting

/*
 * Plans a report as pages of placed bands, then draws that plan. Planning loads the row sets the
 * layout refers to, picks the repeating page header and footer, and walks the bands in order with
 * a vertical cursor, opening a page when the next band would cross the bottom of the body. Grouped
 * bands come from a recursion over a tree of row ranges. The plan holds band pointers, row indexes
 * and ranges, and painting looks the rows up again, so the report and its row sets must stay
 * unchanged between the two steps.
 */
#include "reporting/BandFlow.h"

#include <spdlog/spdlog.h>

#include "reporting/BindingEngine.h"
#include "reporting/QueryExecutor.h"
#include "reporting/RenderTarget.h"
#include "reporting/ReportDefinition.h"
#include "reporting/ShapeRenderers.h"

namespace arvane::reporting {

namespace {

bool isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether an expression ("=..." text) names the data source: as a whole
// identifier (ds.name, sum(name, col)) or as a quoted text ("name").
bool expressionNames(std::string_view text, const std::string& name) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            const std::size_t close = text.find(c, i + 1);
            const std::size_t end = close == std::string_view::npos ? text.size() : close;
            if (text.substr(i + 1, end - i - 1) == name) return true;
            i = end + 1;
        } else if (isIdentifierChar(c)) {
            // The whole run is compared, so sum(orders2, total) yields sum, orders2 and total, and
            // a source called orders does not match.
            const std::size_t start = i;
            while (i < text.size() && isIdentifierChar(text[i])) ++i;
            if (text.substr(start, i - start) == name) return true;
        } else {
            ++i;
        }
    }
    return false;
}

// Whether a template text names the data source in a {ds.name.field}
// placeholder, or, for "=..." text, in the expression.
bool textNames(std::string_view text, const std::string& name) {
    if (name.empty()) return false;
    if (!text.empty() && text[0] == '=') return expressionNames(text.substr(1), name);
    std::size_t at = 0;
    while ((at = text.find('{', at)) != std::string_view::npos) {
        const std::size_t close = text.find('}', at + 1);
        if (close == std::string_view::npos) break;
        std::string_view path = text.substr(at + 1, close - at - 1);
        while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
        if (path.substr(0, 3) == "ds.") {
            // For {ds.orders.total} the rest is orders.total, the dot is at 6 and the six
            // characters before it are compared with the name. A placeholder without a second dot
            // does not count.
            const std::string_view rest = path.substr(3);
            const std::size_t dot = rest.find('.');
            if (dot != std::string_view::npos && rest.substr(0, dot) == name) return true;
        }
        at = close + 1;
    }
    return false;
}

// Whether a shape's properties or bindings use the data source: a
// "dataSource" member naming it, or a text that refers to it.
bool valueNames(const nlohmann::json& value, const std::string& name) {
    // Recursion reaches texts at any depth of objects and arrays. A dataSource member is compared
    // as plain text, because a bare name there has neither the = nor the braces that textNames
    // looks for.
    if (value.is_string()) return textNames(value.get_ref<const std::string&>(), name);
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (key == "dataSource" && item.is_string() && item.get_ref<const std::string&>() == name) return true;
            if (valueNames(item, name)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (valueNames(item, name)) return true;
    }
    return false;
}

// Hidden bands are searched too, so a source used only by one of them still counts as mentioned.
bool layoutMentions(const ReportLayout& layout, const std::string& name) {
    for (const auto& band : layout.bands) {
        if (band.repeatDataSource == name) return true;
        for (const auto& shape : band.shapes) {
            if (textNames(shape.binding, name) || valueNames(shape.properties, name) || valueNames(shape.bindings, name))
                return true;
        }
    }
    return false;
}

}  // namespace

void BandFlow::render(IRenderTarget& target) {
    const LayoutPlan plan = planLayout();
    paintPlan(target, plan);
}

// Must run before any band is placed, because placeStaticBand measures tables against row sets
// already in the context and skips a table whose source is not there. Without an executor it does
// nothing, and a repeating band then fails in materializeBandSource unless its rows were supplied.
void BandFlow::materializeReferencedSources() {
    if (executor_ == nullptr) return;
    for (const auto& ds : report_.dataSources) {
        if (ds.type != "query" || ds.name.empty() || context_.hasDataset(ds.name)) continue;
        if (!layoutMentions(report_.layout, ds.name)) continue;
        QueryRequest request;
        request.sql = ds.definition;
        for (const auto& [k, v] : context_.parameters()) request.params.emplace(k, v);
        request.maxRows = kReportRowCap;
        spdlog::info("[BandFlow] Materializing query DS '{}' before planning", ds.name);
        context_.setDataset(ds.name, executor_->execute(request));
    }
}

// Returns the rows a band repeats over, or null when it does not repeat. The pointer refers to the
// row set held by the context, so it must not be used after that set is replaced. Rows already in
// the context are enough for a namedQuery or a render without an executor.
const ReportRows* BandFlow::materializeBandSource(const ReportBand& band, std::size_t bandIndex) {
    if (band.repeatDataSource.empty()) return nullptr;
    const ReportDataSource* ds = findDataSource(report_, band.repeatDataSource);
    if (ds == nullptr) {
        throw ReportRenderError("BandFlow: band '" + band.id + "' (index " + std::to_string(bandIndex) +
                                ") references unknown repeatDataSource '" + band.repeatDataSource + "'");
    }
    if (!isTabularType(ds->type)) {
        throw ReportRenderError("BandFlow: band '" + band.id + "' repeatDataSource '" + band.repeatDataSource +
                                "' is type '" + ds->type +
                                "' \xE2\x80\x94 only query and namedQuery-type data sources support row iteration");
    }
    if (context_.hasDataset(band.repeatDataSource)) return &context_.dataset(band.repeatDataSource);
    if (ds->type == "namedQuery") {
        throw ReportRenderError("BandFlow: band '" + band.id + "' repeatDataSource '" + band.repeatDataSource +
                                "' is a namedQuery with no pre-materialized rowset");
    }
    if (executor_ == nullptr) {
        throw ReportRenderError("BandFlow: band '" + band.id + "' repeatDataSource '" + band.repeatDataSource +
                                "' has no cached rowset and no QueryExecutor available");
    }
    QueryRequest request;
    request.sql = ds->definition;
    for (const auto& [k, v] : context_.parameters()) request.params.emplace(k, v);
    request.maxRows = kReportRowCap;
    spdlog::info("[BandFlow] Materializing query DS '{}' for band '{}'", band.repeatDataSource, band.id);
    context_.setDataset(band.repeatDataSource, executor_->execute(request));
    return &context_.dataset(band.repeatDataSource);
}

void BandFlow::appendPageHeader() {
    if (pageHeader_ == nullptr) return;
    PlacedBand p;
    p.band = pageHeader_;
    p.y = report_.layout.marginTop;
    p.rowIndex = kNoRow;
    plan_.pages[currentPage_].push_back(std::move(p));
}

void BandFlow::appendPageFooter() {
    if (pageFooter_ == nullptr) return;
    PlacedBand p;
    p.band = pageFooter_;
    // With a page height of 792, a bottom margin of 36 and a footer of 20 this gives 736, the same
    // value as bodyBottom_, so body bands end where the footer starts.
    p.y = plan_.pageHeight - report_.layout.marginBottom - pageFooter_->height;
    p.rowIndex = kNoRow;
    plan_.pages[currentPage_].push_back(std::move(p));
}

void BandFlow::startNewPage() {
    // The footer must be added while currentPage_ still refers to the page being left. planLayout
    // adds the one for the last page.
    appendPageFooter();
    if (plan_.pages.size() >= kMaxPages)
        throw ReportRenderError("BandFlow: the report would exceed " + std::to_string(kMaxPages) + " pages");
    plan_.pages.emplace_back();
    currentPage_ = plan_.pages.size() - 1;
    appendPageHeader();
    cursorY_ = bodyTop_;
}

// A band taller than the whole body would not fit on a fresh page either, so planning stops here
// instead of breaking pages in vain. Equal height still fits.
void BandFlow::checkHeight(const ReportBand& band, std::size_t bandIndex) const {
    if (band.height > bodyHeight_) {
        spdlog::warn("[BandFlow] band {} ('{}') height {:.1f} exceeds body height {:.1f}", bandIndex, band.type,
                     band.height, bodyHeight_);
        throw BandTooLargeError(band.type, bandIndex);
    }
}

// Puts one band at the cursor and moves the cursor down by its height. The result tells whether a
// page was opened first, which emitGroupNode needs in order to repeat group headers above the row
// just placed.
bool BandFlow::placeBand(const ReportBand& band, std::size_t bandIndex, std::uint64_t rowIndex, bool hasRow,
                         bool hasGroupScope, const std::string& scopeSource, std::uint64_t rowBegin, std::uint64_t rowEnd) {
    checkHeight(band, bandIndex);
    bool newPage = false;
    if (cursorY_ + band.height > bodyBottom_) {
        startNewPage();
        newPage = true;
    }
    PlacedBand p;
    p.band = &band;
    p.y = cursorY_;
    p.rowIndex = rowIndex;
    p.hasRow = hasRow;
    p.hasGroupScope = hasGroupScope;
    p.scopeSource = scopeSource;
    p.rowBegin = rowBegin;
    p.rowEnd = rowEnd;
    plan_.pages[currentPage_].push_back(std::move(p));
    cursorY_ += band.height;
    return newPage;
}

// If exactly one table in the band has more rows than its height can show, the whole band is
// placed once per slice of that table, and its other shapes appear again with each slice. With no
// such table, or with several, the band is placed once.
void BandFlow::placeStaticBand(const ReportBand& band, std::size_t bandIndex) {
    std::size_t overflowing = 0;
    const ReportShape* first = nullptr;
    std::uint64_t firstRows = 0, firstCapacity = 0;
    for (const auto& shape : band.shapes) {
        if (shape.type != "table" && shape.type != "simpleTable") continue;
        const std::string source = ShapeRenderers::textProperty(shape, "dataSource", bindings_, "");
        if (source.empty() || !context_.hasDataset(source) || context_.dataset(source).empty()) continue;
        const bool titled = !ShapeRenderers::textProperty(shape, "title", bindings_, "").empty();
        const std::uint64_t capacity = ShapeRenderers::tableRowCapacity(titled, shape.height);
        const std::uint64_t rows = context_.dataset(source).size();
        // A capacity of zero must not count: the loop below advances by the capacity and would
        // never end.
        if (capacity > 0 && capacity < rows) {
            if (++overflowing == 1) {
                first = &shape;
                firstRows = rows;
                firstCapacity = capacity;
            }
        }
    }
    if (overflowing >= 2) {
        spdlog::warn("[BandFlow] band '{}' has {} overflowing tables; pagination needs exactly one \xE2\x80\x94 falling "
                     "back to clip + \"+N more\" for this band",
                     band.id, overflowing);
    }
    if (overflowing != 1) {
        placeBand(band, bandIndex, 0, false, false, {}, 0, 0);
        return;
    }
    // For 25 rows and a capacity of 10 the slices start at 0, 10 and 20, which gives three copies
    // of the band. paintPlan finds the table again by its shape id.
    for (std::uint64_t start = 0; start < firstRows; start += firstCapacity) {
        checkHeight(band, bandIndex);
        if (cursorY_ + band.height > bodyBottom_) startNewPage();
        PlacedBand p;
        p.band = &band;
        p.y = cursorY_;
        p.rowIndex = kNoRow;
        p.tableSlice = true;
        p.tableShapeId = first->id;
        p.tableStartRow = start;
        plan_.pages[currentPage_].push_back(std::move(p));
        cursorY_ += band.height;
    }
}

// Resets the planning state first, so it can be called again. The placed bands point into
// report_.layout.bands, which must outlive the returned plan.
LayoutPlan BandFlow::planLayout() {
    materializeReferencedSources();
    const auto& layout = report_.layout;
    const std::string size = report_.pageSize.empty() ? "letter" : report_.pageSize;
    const std::string orientation = report_.orientation.empty() ? "portrait" : report_.orientation;
    const auto [w, h] = pageSizePoints(size, orientation);
    plan_ = LayoutPlan{w, h, {}};
    pageHeader_ = pageFooter_ = nullptr;
    for (const auto& b : layout.bands)
        if (b.visible && b.type == "page-header") {
            pageHeader_ = &b;
            break;
        }
    if (pageHeader_ == nullptr) {
        for (const auto& b : layout.bands)
            if (b.visible && b.type == "header" && b.repeatOnEveryPage) {
                pageHeader_ = &b;
                break;
            }
    }
    for (const auto& b : layout.bands)
        if (b.visible && b.type == "page-footer") {
            pageFooter_ = &b;
            break;
        }
    const double headerHeight = pageHeader_ ? pageHeader_->height : 0;
    const double footerHeight = pageFooter_ ? pageFooter_->height : 0;
    bodyTop_ = layout.marginTop + headerHeight;
    bodyBottom_ = h - layout.marginBottom - footerHeight;
    bodyHeight_ = bodyBottom_ - bodyTop_;
    spdlog::info("[BandFlow] planLayout: page {} {} ({:.1f} x {:.1f} pt), body=[{:.1f},{:.1f}] (h={:.1f}), "
                 "pageHeader={:.1f} pageFooter={:.1f}",
                 size, orientation, w, h, bodyTop_, bodyBottom_, bodyHeight_, headerHeight, footerHeight);
    // The first page is opened by hand because startNewPage would first put a footer on a page
    // that does not exist yet.
    plan_.pages.emplace_back();
    currentPage_ = 0;
    appendPageHeader();
    cursorY_ = bodyTop_;

    const auto& bands = layout.bands;
    // Clusters are found in a pass of their own, since a group header may stand before its detail
    // band. The main loop would then reach it first and place it as a loose band if it were not
    // yet claimed.
    std::vector<std::optional<GroupClusterSpan>> spans(bands.size());
    std::vector<bool> claimed(bands.size(), false);
    for (std::size_t j = 0; j < bands.size(); ++j) {
        if (!bands[j].visible || bands[j].repeatDataSource.empty()) continue;
        spans[j] = ReportGrouping::findClusterSpan(bands, j);
        if (spans[j]) {
            for (auto i : spans[j]->headers) claimed[i] = true;
            for (auto i : spans[j]->footers) claimed[i] = true;
        }
    }
    for (std::size_t j = 0; j < bands.size(); ++j) {
        const ReportBand& band = bands[j];
        if (!band.visible) {
            spdlog::debug("[BandFlow] skipping invisible band '{}'", band.id);
            continue;
        }
        // A page band that was not chosen above, such as a second page-header, is left out of the
        // body as well.
        if (&band == pageHeader_ || &band == pageFooter_ || band.type == "page-header" || band.type == "page-footer" ||
            (band.type == "header" && band.repeatOnEveryPage))
            continue;
        if (claimed[j]) continue;
        if (band.type == "group-header" || band.type == "group-footer") {
            spdlog::warn("[BandFlow] band {} ('{}', type='{}') is a group role with no adjacent detail-band cluster "
                         "\xE2\x80\x94 emitting flat",
                         j, band.id, band.type);
            placeBand(band, j, 0, false, false, {}, 0, 0);
            continue;
        }
        if (!band.repeatDataSource.empty() && spans[j]) {
            j = emitGroupCluster(j, *spans[j]);
            continue;
        }
        if (!band.repeatDataSource.empty()) {
            const ReportRows* rows = materializeBandSource(band, j);
            const std::size_t n = rows ? rows->size() : 0;
            // An empty row set places nothing, not even a blank band.
            for (std::size_t k = 0; k < n; ++k) placeBand(band, j, k, true, false, {}, 0, 0);
            continue;
        }
        placeStaticBand(band, j);
    }
    appendPageFooter();
    return std::move(plan_);
}

// Groups the detail rows by the groupBy field of each header and emits the resulting tree. span_,
// detailIndex_ and openGroups_ carry the cluster through the recursion. span_ points to the
// caller's object, so it is cleared at the end.
std::size_t BandFlow::emitGroupCluster(std::size_t detailIndex, const GroupClusterSpan& span) {
    const auto& bands = report_.layout.bands;
    const ReportBand& detail = bands[detailIndex];
    std::vector<std::string> fields;
    // The order must match span.headers, because a node's level is later used as an index into the
    // headers and the footers.
    for (auto h : span.headers) fields.push_back(bands[h].groupBy);
    const ReportRows* rows = materializeBandSource(detail, detailIndex);
    const ReportRows& set = rows ? *rows : ReportContext::emptyDataset();
    const auto tree = ReportGrouping::buildGroupTree(set, fields);
    spdlog::info("[BandFlow] group cluster at detail band {} ('{}'): {} level(s), {} row(s), {} top-level group(s)",
                 detailIndex, detail.id, fields.size(), set.size(), tree.size());
    span_ = &span;
    detailIndex_ = detailIndex;
    openGroups_.clear();
    for (const auto& node : tree) emitGroupNode(node);
    span_ = nullptr;
    // Counts one footer per level after the detail band: with the detail at 3 and two levels this
    // returns 5, and the loop in planLayout goes on at 6.
    return detailIndex + span.headers.size();
}

// Emits one group as header, then child groups or rows, then footer. Header and footer carry the
// group's full row range, so aggregates in either cover the whole group even where its rows run
// over several pages.
void BandFlow::emitGroupNode(const GroupNode& node) {
    const auto& bands = report_.layout.bands;
    const ReportBand& detail = bands[detailIndex_];
    const std::size_t headerIndex = span_->headers[node.level];
    const std::size_t footerIndex = span_->footers[node.level];
    const ReportBand& header = bands[headerIndex];
    const ReportBand& footer = bands[footerIndex];
    const std::string& source = detail.repeatDataSource;
    if (header.visible) {
        // A header is kept with the first child header or first row after it. With a header of 30,
        // a row of 20, the cursor at 660 and bodyBottom_ at 700, the header alone would end at
        // 690, but both end at 710, so a new page is opened.
        double keep = header.height;
        if (!node.children.empty()) keep += bands[span_->headers[node.children.front().level]].height;
        else if (node.rowEnd > node.rowBegin) keep += detail.height;
        // At the top of the body a break would gain no room and would leave a page without body
        // content, hence the first test.
        if (cursorY_ > bodyTop_ && cursorY_ + keep > bodyBottom_) startNewPage();
        placeBand(header, headerIndex, 0, false, true, source, node.rowBegin, node.rowEnd);
    }
    // Pushed after the header and popped before the footer, so while rows are emitted the list
    // holds this group and its ancestors, outermost first.
    openGroups_.emplace_back(node.level, node.rowBegin, node.rowEnd);
    if (!node.children.empty()) {
        for (const auto& child : node.children) emitGroupNode(child);
    } else {
        for (std::size_t r = node.rowBegin; r < node.rowEnd; ++r) {
            if (!placeBand(detail, detailIndex_, r, true, true, source, node.rowBegin, node.rowEnd)) continue;
            // The row has just opened a page and sits at the top of the body. It is taken off
            // again so that continuation headers can go above it. With bodyTop_ at 72, a row of 20
            // and one header of 30, the cursor goes from 92 back to 72, then to 102, where the row
            // is put back.
            PlacedBand row = std::move(plan_.pages[currentPage_].back());
            plan_.pages[currentPage_].pop_back();
            cursorY_ -= detail.height;
            for (const auto& [level, begin, end] : openGroups_) {
                const std::size_t hi = span_->headers[level];
                const ReportBand& h = bands[hi];
                if (h.visible && h.repeatOnContinuation) placeBand(h, hi, 0, false, true, source, begin, end);
            }
            row.y = cursorY_;
            plan_.pages[currentPage_].push_back(std::move(row));
            cursorY_ += detail.height;
        }
    }
    openGroups_.pop_back();
    if (footer.visible) placeBand(footer, footerIndex, 0, false, true, source, node.rowBegin, node.rowEnd);
}

void BandFlow::paintPlan(IRenderTarget& target, const LayoutPlan& plan) {
    context_.setPageCount(static_cast<std::int64_t>(plan.pages.size()));
    spdlog::info("[BandFlow] paintPlan: emitting {} page(s)", plan.pages.size());
    for (std::size_t n = 0; n < plan.pages.size(); ++n) {
        context_.setPageNumber(static_cast<std::int64_t>(n + 1));
        target.beginPage(plan.pageWidth, plan.pageHeight);
        for (const auto& placed : plan.pages[n]) {
            const ReportBand& band = *placed.band;
            const nlohmann::json* row = nullptr;
            // A band without a row, or with an index beyond the row set, gets a null row, so it
            // cannot pick up the row of the band painted before it.
            if (placed.hasRow && !band.repeatDataSource.empty() && context_.hasDataset(band.repeatDataSource)) {
                const auto& rows = context_.dataset(band.repeatDataSource);
                if (placed.rowIndex < rows.size()) row = &rows[placed.rowIndex];
            }
            context_.setPageState(row, row != nullptr ? placed.rowIndex : 0);
            // The scope lasts for this one band; push and pop test the same flag, which keeps them
            // paired.
            if (placed.hasGroupScope) context_.pushGroupScope(placed.scopeSource, placed.rowBegin, placed.rowEnd);
            for (const auto& shape : band.shapes) {
                if (placed.tableSlice && shape.id == placed.tableShapeId)
                    ShapeRenderers::drawTable(target, shape, bindings_, context_, placed.tableStartRow, true, placed.y);
                else
                    ShapeRenderers::drawElement(target, shape, bindings_, context_, assetsDir_, placed.y);
            }
            if (placed.hasGroupScope) context_.popGroupScope();
        }
        target.endPage();
    }
    // Drops the pointer to the last row, so the context does not keep it after painting.
    context_.setPageState(nullptr, 0);
}

}  // namespace arvane::reporting

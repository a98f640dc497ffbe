#include "historian/IHistorianBackend.h"

#include <limits>
#include <stdexcept>

namespace arvane::historian {

std::optional<HistoryRecord> IHistorianBackend::queryPreceding(const std::string& tagPath, TimePoint before,
                                                               const std::string& connectionFilter) {
    auto rows = queryRange(tagPath, std::numeric_limits<TimePoint>::min(), (secondOf(before) - 1) * kNanosPerSecond,
                           connectionFilter);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.back());
}

HistoryPage IHistorianBackend::queryRangePage(const std::string& tagPath, TimePoint from, TimePoint to,
                                              std::size_t /*limit*/, std::int64_t /*cursorSecond*/,
                                              std::int64_t /*cursorId*/, const std::string& connectionFilter) {
    HistoryPage page;
    page.records = queryRange(tagPath, from, to, connectionFilter);
    return page;
}

std::vector<HistoryRecord> IHistorianBackend::queryAllForConnection(const std::string&, TimePoint, TimePoint) {
    throw std::runtime_error("queryAllForConnection not supported by this backend type");
}

std::optional<std::size_t> IHistorianBackend::explainQuery(const std::string&, const SqlParams&) { return std::nullopt; }

void IHistorianBackend::pruneRangeForConnection(const std::string&, TimePoint) {
    throw std::runtime_error("pruneRangeForConnection not supported by this backend type");
}


}  // namespace arvane::historian

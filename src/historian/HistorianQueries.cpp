// History queries of Historian: both spellings of a path, merged.
#include <spdlog/spdlog.h>

#include "core/tags/TagPath.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"

namespace arvane::historian {
namespace {

// Merges two optional extremes: a missing side gives way to the other, and the result stays empty
// when both are missing. `smaller` picks the minimum, otherwise the maximum.
void takeEither(std::optional<double>& out, const std::optional<double>& a, const std::optional<double>& b,
                bool smaller) {
    if (!a) {
        out = b;
    } else if (!b) {
        out = a;
    } else {
        out = smaller ? std::min(*a, *b) : std::max(*a, *b);
    }
}

}  // namespace

// Returning nothing when the path is already canonical lets the query methods skip the second
// lookup; querying the same spelling twice would return its rows doubled.
std::optional<std::string> alternatePathSpelling(const std::string& tagPath) {
    std::string canonical = core::normaliseTagPath(tagPath);
    if (canonical == tagPath) return std::nullopt;
    return canonical;
}

// Compares every timestamp instead of trusting the row order. Both ends stay empty when no row is
// both Good and numeric; `number` is only scratch space for the conversion test.
GoodNumericSpan goodNumericSpan(const std::vector<HistoryRecord>& rows) {
    GoodNumericSpan span;
    double number = 0;
    for (const HistoryRecord& r : rows) {
        if (r.quality != TagQuality::Good || !numericValue(r.value, number)) continue;
        if (!span.first || r.timestamp < *span.first) span.first = r.timestamp;
        if (!span.last || r.timestamp > *span.last) span.last = r.timestamp;
    }
    return span;
}

// Each spelling is asked for up to maxRows rows, because the earliest maxRows of the merged result
// could all come from one of them.
std::vector<HistoryRecord> Historian::queryRange(const std::string& connection, const std::string& tagPath,
                                                 TimePoint from, TimePoint to, std::size_t maxRows) const {
    if (!registry_) return {};
    std::vector<HistoryRecord> a = registry_->queryRange(connection, tagPath, from, to, maxRows);
    const auto other = alternatePathSpelling(tagPath);
    if (!other) return a;
    std::vector<HistoryRecord> b = registry_->queryRange(connection, *other, from, to, maxRows);
    if (b.empty()) return a;
    if (a.empty()) return b;
    std::vector<HistoryRecord> merged;
    merged.reserve(std::min(a.size() + b.size(), maxRows));
    std::size_t i = 0;
    std::size_t j = 0;
    // A two-way merge that relies on both lists being in ascending time order. On equal times the
    // row of the given spelling goes first: times 1, 3, 5 and 2, 3 with maxRows 4 give 1, 2, 3
    // (given), 3 (canonical).
    while (merged.size() < maxRows && (i < a.size() || j < b.size())) {
        if (j < b.size() && (i == a.size() || b[j].timestamp < a[i].timestamp)) {
            merged.push_back(std::move(b[j++]));
        } else {
            merged.push_back(std::move(a[i++]));
        }
    }
    return merged;
}

// Combines two buckets that start at the same time, one per spelling. Counts, minimum, maximum and
// average follow from the buckets alone, but first and last may need the raw rows, since a bucket
// does not say when those values occurred.
AggregatedBucket Historian::mergeBuckets(const std::string& connection, const std::string& given,
                                         const std::string& canonical, const AggregatedBucket& a,
                                         const AggregatedBucket& b, std::int64_t width, TimePoint to) const {
    AggregatedBucket m;
    m.timestamp = a.timestamp;
    takeEither(m.min, a.min, b.min, true);
    takeEither(m.max, a.max, b.max, false);
    m.count = a.count + b.count;
    m.goodCount = a.goodCount + b.goodCount;
    m.badCount = a.badCount + b.badCount;
    const std::int64_t total = m.count;
    if (!a.avg) {
        m.avg = b.avg;
    } else if (!b.avg || total == 0) {
        m.avg = a.avg;
    } else {
        // Weighted by row count, as a plain mean of the two averages would be wrong for unequal
        // sides: 3 rows averaging 10 and 1 row averaging 20 give 50 / 4 = 12.5.
        m.avg = (static_cast<double>(a.count) * *a.avg + static_cast<double>(b.count) * *b.avg) /
                static_cast<double>(total);
    }
    m.quality = total == 0 ? TagQuality::Bad : TagQuality::Good;
    // With a first value on at most one side there is nothing to order, so the two raw queries are
    // avoided.
    if (!a.first || !b.first) {
        m.first = a.first ? a.first : b.first;
        m.last = a.last ? a.last : b.last;
        return m;
    }
    // `width` is in seconds and timestamps are in nanoseconds. A 60-second bucket is read up to 59
    // s after its start, short of the next bucket, and not beyond the end of the query.
    const TimePoint end = std::min(a.timestamp + (width - 1) * kNanosPerSecond, to);
    const GoodNumericSpan sa = goodNumericSpan(registry_->queryRange(connection, given, a.timestamp, end));
    const GoodNumericSpan sb = goodNumericSpan(registry_->queryRange(connection, canonical, a.timestamp, end));
    // The side whose good numeric row is earlier supplies `first`, and the later one supplies
    // `last`. Ties, and windows without such rows on either side, keep the given spelling's value.
    m.first = (sb.first && (!sa.first || *sb.first < *sa.first)) ? b.first : a.first;
    m.last = (sb.last && (!sa.last || *sa.last < *sb.last)) ? b.last : a.last;
    if (!sa.first || !sb.first) {
        spdlog::debug("[Historian] Bucket merge for '{}': raw window held no good numeric row on one spelling; "
                      "first/last taken from the side that did.",
                      given);
    }
    return m;
}

std::vector<AggregatedBucket> Historian::queryAggregated(const std::string& connection, const std::string& tagPath,
                                                         TimePoint from, TimePoint to, std::int32_t buckets,
                                                         AggregationMode mode,
                                                         const TimeWeightedOptions& options) const {
    if (!registry_) return {};
    const auto other = alternatePathSpelling(tagPath);
    // Time-weighted results depend on how long each value held until the next row, so both
    // spellings go to the registry in one call instead of being merged bucket by bucket.
    if (isTimeWeighted(mode)) {
        std::vector<std::string> paths{tagPath};
        if (other) paths.push_back(*other);
        return registry_->queryTimeWeighted(connection, paths, from, to, buckets, options);
    }
    std::vector<AggregatedBucket> a = registry_->queryAggregated(connection, tagPath, from, to, buckets);
    if (!other) return a;
    std::vector<AggregatedBucket> b = registry_->queryAggregated(connection, *other, from, to, buckets);
    if (b.empty()) return a;
    if (a.empty()) return b;
    // Must use the same range and bucket count as the two queries above, so that the width matches
    // their buckets.
    const std::int64_t width = bucketLayout(from, to, buckets).width;
    std::vector<AggregatedBucket> out;
    std::size_t i = 0;
    std::size_t j = 0;
    // Walks both lists by ascending start time. Buckets found on one side pass through unchanged,
    // and those with equal starts are merged, so one start does not appear once per spelling.
    while (i < a.size() && j < b.size()) {
        if (a[i].timestamp < b[j].timestamp) {
            out.push_back(a[i++]);
        } else if (b[j].timestamp < a[i].timestamp) {
            out.push_back(b[j++]);
        } else {
            out.push_back(mergeBuckets(connection, tagPath, *other, a[i++], b[j++], width, to));
        }
    }
    while (i < a.size()) out.push_back(a[i++]);
    while (j < b.size()) out.push_back(b[j++]);
    return out;
}

}  // namespace arvane::historian

/*
 * Turns history samples into bucket averages weighted by how long each value held. Samples go into
 * an accumulator in time order; each one first closes the stretch of the sample before it,
 * spreading value times seconds over the buckets that stretch crosses, and finish closes the last
 * stretch and builds the result. Rows come either from memory or from a backend, where several
 * paths are read in pages and merged by timestamp. A sample from before the range is fed first, so
 * the opening buckets have a value to hold.
 */
#include "historian/TimeWeighted.h"

#include <algorithm>
#include <chrono>

#include "historian/IHistorianBackend.h"

namespace arvane::historian {
namespace {

std::int64_t wallSecondNow() {
    return secondOf(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// One path's position in its paged read.
struct PageCursor {
    std::string path;
    std::int64_t afterSecond = 0;
    std::int64_t afterId = -1;
    std::vector<HistoryRecord> rows;
    std::size_t position = 0;
    // Starts true so that the first refill asks for a page at all.
    bool more = true;

    bool hasRow() const { return position < rows.size(); }
};

}  // namespace

TimeWeightedAccumulator::TimeWeightedAccumulator(std::int64_t fromSecond, std::int64_t toSecond,
                                                 std::int32_t buckets, std::int64_t nowSecond,
                                                 std::int64_t maxHoldSeconds)
    : fromSecond_(fromSecond),
      toSecond_(toSecond),
      effectiveEnd_(std::min(toSecond, nowSecond)),
      maxHoldSeconds_(maxHoldSeconds) {
    const std::int64_t span = std::max<std::int64_t>(toSecond - fromSecond, 1);
    const std::int64_t b = std::max<std::int32_t>(buckets, 1);
    // Both divisions round up. A span of 10 s in 6 buckets gives a width of 2 and then 5 buckets,
    // fewer than asked for; 100 s in 3 gives a width of 34, and the last bucket, 68 to 102,
    // reaches past the end of the range.
    width_ = std::max<std::int64_t>((b + span - 1) / b, 1);
    bucketCount_ = (span + width_ - 1) / width_;
    slots_.resize(static_cast<std::size_t>(bucketCount_));
}

// Charges the held value to each bucket by the seconds it overlaps. With 60 s buckets from 0, a
// value of 10 held from 50 to 130 adds 10, 60 and 10 covered seconds to the first three. After a
// bad or non-numeric sample nothing is added, so a gap lowers the coverage and does not pull the
// average towards zero.
void TimeWeightedAccumulator::holdUntil(std::int64_t second) {
    if (!hasSample_ || !heldValid_) return;
    std::int64_t end = std::min(second, effectiveEnd_);
    // A limit of 0 or less means a value may hold until the next sample.
    if (maxHoldSeconds_ > 0) end = std::min(end, sampleSecond_ + maxHoldSeconds_);
    const std::int64_t start = std::max(fromSecond_, sampleSecond_);
    if (end <= start) return;
    for (std::int64_t k = (start - fromSecond_) / width_; k < bucketCount_; ++k) {
        const std::int64_t s = fromSecond_ + k * width_;
        if (s >= end) break;
        const std::int64_t overlap = std::min(end, s + width_) - std::max(start, s);
        if (overlap > 0) {
            Slot& slot = slots_[static_cast<std::size_t>(k)];
            slot.weightedSum += static_cast<double>(overlap) * heldValue_;
            slot.coveredSeconds += static_cast<double>(overlap);
        }
    }
}

void TimeWeightedAccumulator::addSample(const HistoryRecord& row) {
    const std::int64_t t = secondOf(row.timestamp);
    if (t >= toSecond_) return;
    // Has to come before the fields below are overwritten, as it still needs the old value and its
    // start. Two samples in the same second leave a stretch of zero length, so the later one is
    // the value that holds.
    holdUntil(t);
    hasSample_ = true;
    sampleSecond_ = t;
    double number = 0;
    const bool numeric = numericValue(row.value, number);
    const bool good = row.quality == TagQuality::Good;
    heldValid_ = good && numeric;
    heldValue_ = heldValid_ ? number : 0.0;
    // A sample from before the range sets the held value but is counted in no bucket. The check
    // also keeps the index below from going negative.
    if (t < fromSecond_) return;
    Slot& slot = slots_[static_cast<std::size_t>((t - fromSecond_) / width_)];
    (good ? slot.goodSamples : slot.badSamples) += 1;
    if (numeric) {
        ++slot.numericSamples;
        if (good) ++slot.goodNumericSamples;
    }
}

std::vector<AggregatedBucket> TimeWeightedAccumulator::finish() {
    holdUntil(effectiveEnd_);
    // Without this, a second call would charge the last stretch again.
    hasSample_ = false;
    std::vector<AggregatedBucket> out;
    for (std::int64_t k = 0; k < bucketCount_; ++k) {
        const Slot& slot = slots_[static_cast<std::size_t>(k)];
        const std::int64_t s = fromSecond_ + k * width_;
        AggregatedBucket b;
        b.timestamp = s * kNanosPerSecond;
        b.count = slot.goodNumericSamples;
        b.goodCount = slot.goodSamples;
        b.badCount = slot.badSamples;
        if (slot.coveredSeconds > 0) {
            b.timeWeightedAvg = slot.weightedSum / slot.coveredSeconds;
            // The sum is in value times seconds: 10 held for 1800 s is 18000, which gives 5 value
            // hours.
            b.integral = slot.weightedSum / 3600.0;
            b.coveredSeconds = slot.coveredSeconds;
            // Measures coverage against the part of the bucket that has already passed: 30 covered
            // seconds in a 60 s bucket that began 30 s ago give 1.0, not 0.5.
            const std::int64_t elapsed = std::min(s + width_, effectiveEnd_) - s;
            if (elapsed > 0) b.coveredFraction = std::min(slot.coveredSeconds / static_cast<double>(elapsed), 1.0);
            b.quality = TagQuality::Good;
        } else if (slot.numericSamples > 0) {
            b.quality = TagQuality::Bad;
        } else {
            // A bucket without coverage and without numeric samples is left out, even if it holds
            // text samples, so the result can have holes and must be read by timestamp.
            continue;
        }
        out.push_back(b);
    }
    return out;
}

std::vector<AggregatedBucket> computeTimeWeighted(IHistorianBackend& backend, const std::vector<std::string>& paths,
                                                  TimePoint from, TimePoint to, std::int32_t buckets,
                                                  const std::string& connectionFilter,
                                                  const TimeWeightedOptions& options) {
    const std::int64_t fromSecond = secondOf(from);
    const std::int64_t toSecond = secondOf(to);
    const std::int64_t nowSecond = wallSecondNow();
    if (paths.empty() || fromSecond >= std::min(toSecond, nowSecond)) return {};
    TimeWeightedAccumulator acc(fromSecond, toSecond, buckets, nowSecond, options.maxHoldSeconds);

    std::optional<HistoryRecord> preceding;
    for (const std::string& path : paths) {
        auto row = backend.queryPreceding(path, from, connectionFilter);
        // On equal timestamps the later path wins. The merge below agrees: it feeds the earlier
        // path first on a tie, so the later path's value is the one that holds.
        if (row && (!preceding || row->timestamp >= preceding->timestamp)) preceding = std::move(row);
    }
    if (preceding) acc.addSample(*preceding);

    const std::size_t pageSize = options.pageSize > 0 ? static_cast<std::size_t>(options.pageSize) : 1;
    std::uint64_t scanned = 0;
    // Loops because a page may come back empty while more rows follow; afterwards the cursor has a
    // row or its path is finished.
    const auto refill = [&](PageCursor& c) {
        while (!c.hasRow() && c.more) {
            HistoryPage page =
                backend.queryRangePage(c.path, from, to, pageSize, c.afterSecond, c.afterId, connectionFilter);
            if (page.failed) {
                throw HistoryReadError("the history database failed while reading '" + c.path +
                                       "'; no number is returned from a partial scan");
            }
            // A backend without paging answers everything at once with an
            // unset cursor; the cursor is then never used again.
            scanned += page.records.size();
            c.rows = std::move(page.records);
            c.position = 0;
            c.more = page.more;
            c.afterSecond = page.lastTimestamp;
            c.afterId = page.lastId;
            // The count runs over all paths together and is checked once a page has arrived: with
            // a limit of 1000 and pages of 400, the third page throws at 1200. A limit of 0 turns
            // the check off.
            if (options.maxScanRows != 0 && scanned > options.maxScanRows) {
                throw HistoryScanLimitError("time-weighted query would scan more than " +
                                            std::to_string(options.maxScanRows) +
                                            " rows; narrow the range or use fewer buckets");
            }
        }
    };

    std::vector<PageCursor> cursors(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        cursors[i].path = paths[i];
        cursors[i].afterSecond = fromSecond;
        refill(cursors[i]);
    }
    while (true) {
        PageCursor* next = nullptr;
        for (PageCursor& c : cursors) {
            // Picks the oldest unread row over all paths. The accumulator needs this order,
            // because it closes a stretch at the time of the next sample it is given.
            if (c.hasRow() && (next == nullptr || c.rows[c.position].timestamp < next->rows[next->position].timestamp)) {
                next = &c;
            }
        }
        if (next == nullptr) break;
        acc.addSample(next->rows[next->position]);
        ++next->position;
        refill(*next);
    }
    return acc.finish();
}

std::vector<AggregatedBucket> computeTimeWeightedFromRows(const std::vector<HistoryRecord>& rows,
                                                          const std::optional<HistoryRecord>& preceding,
                                                          std::int64_t fromSecond, std::int64_t toSecond,
                                                          std::int32_t buckets, std::int64_t nowSecond,
                                                          std::int64_t maxHoldSeconds) {
    // nowSecond comes from the caller here, so the result does not depend on the clock.
    TimeWeightedAccumulator acc(fromSecond, toSecond, buckets, nowSecond, maxHoldSeconds);
    if (preceding) acc.addSample(*preceding);
    for (const HistoryRecord& r : rows) acc.addSample(r);
    return acc.finish();
}

}  // namespace arvane::historian

// The reads, the bucketed statistics and retention of SqliteBackend.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/base/ValueText.h"
#include "historian/HistoryValueCodec.h"
#include "historian/SqliteBackendDetail.h"

namespace arvane::historian {
namespace {

// Answers history reads for one tag, folds rows into time buckets for statistics, lists the known
// tags, and deletes expired rows in bounded batches. The reads share a pattern: take readMutex_,
// return an empty result if there is no reader, build the SQL with an optional connection filter,
// then step through the rows. Ties within a second are broken by row id, because timestamps are
// stored in whole seconds and many rows can share one. Failures are logged, but they reach the
// caller differently: queryPreceding throws, queryRangePage sets a flag, and the others return
// what they have.
constexpr const char* kFilterClause = " AND connection_name = ?";
// One bucket's statistics, fed rows in (second, row id) order.
struct BucketFold {
    // Set by a numeric row of either quality. queryAggregated uses it to decide whether the bucket
    // is reported at all.
    bool anyNumeric = false;
    std::int64_t good = 0;
    std::int64_t bad = 0;
    // Numeric rows of good quality only, so it can be lower than `good`, which also counts good
    // rows without a number.
    std::int64_t count = 0;
    double sum = 0;
    double min = 0;
    double max = 0;
    double first = 0;
    double last = 0;

    // The quality is counted first, before the row can drop out for not being a number. A good 4,
    // a bad 9 and a good non-numeric row give good 2, bad 1 and count 1, with 4 as min, max, first
    // and last.
    void add(std::string_view text, bool goodQuality) {
        (goodQuality ? good : bad) += 1;
        const auto number = storedHistoryNumber(text);
        if (!number) return;
        anyNumeric = true;
        // A bad number keeps the bucket visible but stays out of its statistics.
        if (!goodQuality) return;
        // Seeded from the first number, since starting at the zero defaults would report a min of
        // 0 for a bucket of purely positive values.
        if (count == 0) {
            min = max = first = *number;
        } else {
            min = std::min(min, *number);
            max = std::max(max, *number);
        }
        // Correct only because rows arrive oldest first; another order would mix up first and
        // last.
        last = *number;
        sum += *number;
        ++count;
    }

    // The check on count also guards the division. A bucket holding only bad numbers keeps the
    // default statistics of AggregatedBucket and is marked Bad.
    AggregatedBucket bucket(TimePoint start) const {
        AggregatedBucket b;
        b.timestamp = start;
        b.goodCount = good;
        b.badCount = bad;
        b.count = count;
        if (count > 0) {
            b.min = min;
            b.max = max;
            b.avg = sum / static_cast<double>(count);
            b.first = first;
            b.last = last;
            b.quality = TagQuality::Good;
        } else {
            b.quality = TagQuality::Bad;
        }
        return b;
    }
};

}  // namespace

// Both ends are inclusive in whole seconds. The limit applies to rows read, so undecodable ones
// use it up and the result can be shorter than `maxRows` even when more rows follow.
std::vector<HistoryRecord> SqliteBackend::queryRange(const std::string& tagPath, TimePoint from, TimePoint to,
                                                     const std::string& connectionFilter, std::size_t maxRows) {
    std::vector<HistoryRecord> out;
    std::lock_guard lock(readMutex_);
    if (!reader_ || maxRows == 0) return out;
    try {
        std::string sql =
            "SELECT timestamp, value, quality, connection_name FROM tag_history WHERE tag_path = ? AND timestamp "
            "BETWEEN ? AND ?";
        if (!connectionFilter.empty()) sql += kFilterClause;
        sql += " ORDER BY timestamp ASC, id ASC LIMIT ?";
        RowStatement q(reader_->db, sql);
        // A running index, because the filter shifts what follows it: the limit is parameter 5
        // with a filter and 4 without.
        int i = 1;
        q.bind(i++, tagPath);
        q.bind(i++, static_cast<std::int64_t>(secondOf(from)));
        q.bind(i++, static_cast<std::int64_t>(secondOf(to)));
        if (!connectionFilter.empty()) q.bind(i++, connectionFilter);
        // SQLite takes a negative LIMIT as no limit, so counts too large for the column type turn
        // into -1.
        q.bind(i++, maxRows >= static_cast<std::size_t>(INT64_MAX) ? std::int64_t{-1}
                                                                     : static_cast<std::int64_t>(maxRows));
        // A first stretch of room saves the early doublings of a long read.
        out.reserve(std::min<std::size_t>(maxRows, 4096));
        while (q.step()) {
            // Decodes straight into the new last element to save a move, so a row that fails to
            // decode has to be popped again.
            if (readHistoryRow(q, 0, tagPath, out.emplace_back())) continue;
            out.pop_back();
        }
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryRange() failed: {}", e.what());
    }
    return out;
}

// Both sort keys descend, so among rows of the same second the highest id wins. Only that one row
// is looked at: if it does not decode, the answer is empty and no older row is tried.
std::optional<HistoryRecord> SqliteBackend::queryLatest(const std::string& tagPath,
                                                        const std::string& connectionFilter) {
    std::lock_guard lock(readMutex_);
    if (!reader_) return std::nullopt;
    try {
        std::string sql = "SELECT timestamp, value, quality, connection_name FROM tag_history WHERE tag_path = ?";
        if (!connectionFilter.empty()) sql += kFilterClause;
        sql += " ORDER BY timestamp DESC, id DESC LIMIT 1";
        RowStatement q(reader_->db, sql);
        q.bind(1, tagPath);
        if (!connectionFilter.empty()) q.bind(2, connectionFilter);
        HistoryRecord r;
        if (q.step() && readHistoryRow(q, 0, tagPath, r)) return r;
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryLatest() failed: {}", e.what());
    }
    return std::nullopt;
}

// The comparison is strict, so this complements queryRange: a row in the second of `before`
// belongs to the range starting there.
std::optional<HistoryRecord> SqliteBackend::queryPreceding(const std::string& tagPath, TimePoint before,
                                                           const std::string& connectionFilter) {
    std::lock_guard lock(readMutex_);
    if (!reader_) return std::nullopt;
    try {
        std::string sql =
            "SELECT timestamp, value, quality, connection_name FROM tag_history WHERE tag_path = ? AND timestamp < ?";
        if (!connectionFilter.empty()) sql += kFilterClause;
        sql += " ORDER BY timestamp DESC, id DESC LIMIT 1";
        RowStatement q(reader_->db, sql);
        q.bind(1, tagPath);
        q.bind(2, static_cast<std::int64_t>(secondOf(before)));
        if (!connectionFilter.empty()) q.bind(3, connectionFilter);
        HistoryRecord r;
        if (q.step() && readHistoryRow(q, 0, tagPath, r)) return r;
        return std::nullopt;
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryPreceding() failed: {}", e.what());
        // Thrown because an empty result already has a meaning here, that no usable row precedes
        // the range.
        throw HistoryReadError("the history database failed reading the row before the range");
    }
}

std::vector<std::string> SqliteBackend::getAllPaths(const std::string& connectionFilter) {
    std::vector<std::string> out;
    std::lock_guard lock(readMutex_);
    if (!reader_) return out;
    try {
        std::string sql = "SELECT DISTINCT tag_path FROM tag_history";
        // Needs its own WHERE, as there is no earlier condition for the AND of kFilterClause to
        // join.
        if (!connectionFilter.empty()) sql += " WHERE connection_name = ?";
        sql += " ORDER BY tag_path ASC";
        SQLite::Statement q(reader_->db, sql);
        if (!connectionFilter.empty()) q.bind(1, connectionFilter);
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] getAllPaths() failed: {}", e.what());
    }
    return out;
}

// Continues after the cursor pair (second, id). `from` is not consulted, so for the first page the
// caller's cursor has to mark the start of the range.
HistoryPage SqliteBackend::queryRangePage(const std::string& tagPath, TimePoint /*from*/, TimePoint to,
                                          std::size_t limit, std::int64_t cursorSecond, std::int64_t cursorId,
                                          const std::string& connectionFilter) {
    HistoryPage page;
    // The cursor starts as the one passed in, so a page without rows hands back the same position.
    page.lastTimestamp = cursorSecond;
    page.lastId = cursorId;
    std::lock_guard lock(readMutex_);
    if (!reader_ || limit == 0) return page;
    std::size_t counted = 0;
    try {
        // From cursor (100, 7), rows (100, 8) and (101, 3) match while (100, 7) does not. The
        // lower bound on timestamp is needed next to the OR: without it, an older row such as (99,
        // 12) would pass on its id alone.
        std::string sql =
            "SELECT id, timestamp, value, quality, connection_name FROM tag_history WHERE tag_path = ? AND timestamp "
            ">= ? AND timestamp <= ? AND (timestamp > ? OR id > ?)";
        if (!connectionFilter.empty()) sql += kFilterClause;
        sql += " ORDER BY timestamp ASC, id ASC LIMIT ?";
        RowStatement q(reader_->db, sql);
        int i = 1;
        q.bind(i++, tagPath);
        q.bind(i++, cursorSecond);
        q.bind(i++, static_cast<std::int64_t>(secondOf(to)));
        q.bind(i++, cursorSecond);
        q.bind(i++, cursorId);
        if (!connectionFilter.empty()) q.bind(i++, connectionFilter);
        q.bind(i++, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
        HistoryRecord r;
        while (q.step()) {
            // Counted, and the cursor advanced, before decoding. A page made up of undecodable
            // rows therefore still makes progress instead of being read again.
            ++counted;
            page.lastId = q.integer(0);
            page.lastTimestamp = q.integer(1);
            if (readHistoryRow(q, 1, tagPath, r)) page.records.push_back(std::move(r));
        }
        // A full page is taken to mean more rows. If the range ends exactly at the limit, the next
        // call returns an empty page with `more` false.
        page.more = counted == limit;
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryRangePage() failed: {}", e.what());
        page.more = false;
        // Records read before the error stay in the page, and the cursor matches the last row
        // stepped over.
        page.failed = true;
    }
    return page;
}

std::vector<AggregatedBucket> SqliteBackend::queryAggregated(const std::string& tagPath, TimePoint from, TimePoint to,
                                                             std::int32_t buckets,
                                                             const std::string& connectionFilter) {
    std::vector<AggregatedBucket> out;
    std::lock_guard lock(readMutex_);
    if (!reader_) return out;
    const BucketLayout layout = bucketLayout(from, to, buckets);
    // The rows are streamed in (second, row id) order straight off the index
    // and folded into buckets here: the database would have to sort every row
    // of the range again to group them, which costs more than the reading.
    BucketFold fold;
    // Means no bucket is open yet. Real indexes start at 0, since the query returns no row before
    // fromSecond.
    std::int64_t current = -1;
    const auto emit = [&] {
        // Buckets without a numeric row are not reported, so the result can have gaps and fewer
        // entries than `buckets`.
        if (current >= 0 && fold.anyNumeric) {
            out.push_back(fold.bucket((current * layout.width + layout.fromSecond) * kNanosPerSecond));
        }
        // Reset even when nothing was reported, or the counts of a skipped bucket would leak into
        // the next one.
        fold = BucketFold{};
    };
    try {
        std::string sql = "SELECT timestamp, value, quality FROM tag_history WHERE tag_path = ? AND timestamp BETWEEN ? AND ?";
        if (!connectionFilter.empty()) sql += kFilterClause;
        sql += " ORDER BY timestamp ASC, id ASC";
        SQLite::Statement q(reader_->db, sql);
        q.bind(1, tagPath);
        q.bind(2, layout.fromSecond);
        q.bind(3, layout.toSecond);
        if (!connectionFilter.empty()) q.bind(4, connectionFilter);
        while (q.executeStep()) {
            // With fromSecond 1000 and width 60, a row at 1130 gives index 2, and emit turns that
            // back into the start second 1120.
            const std::int64_t index = (q.getColumn(0).getInt64() - layout.fromSecond) / layout.width;
            if (index != current) {
                emit();
                current = index;
            }
            // The view points into SQLite's own row memory, which holds only until the next step;
            // the fold keeps numbers, not the text. A quality code of 0 counts as good, anything
            // else as bad.
            const SQLite::Column text = q.getColumn(1);
            fold.add(std::string_view(text.getText(), static_cast<std::size_t>(text.getBytes())),
                     q.getColumn(2).getInt() == 0);
        }
        // A bucket is otherwise closed by the first row of the next one, so the last needs this
        // call. An error skips it, leaving a half-read bucket unreported.
        emit();
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryAggregated() failed: {}", e.what());
    }
    return out;
}

// Each batch takes writeMutex_ afresh, so other writers can get in between. The full scan matters:
// without it the loop would end as soon as the lowest ids held nothing expired.
void SqliteBackend::pruneExpired(TimePoint cutoff) {
    while (pruneExpiredBatch(cutoff, 5000, true) > 0) {
    }
}

// Deletes at most `maxRows` rows over both tables. It tries the lowest ids first, then, if
// allowed, expired rows anywhere, and spends what is left of the budget on dead letters.
std::uint64_t SqliteBackend::pruneExpiredBatch(TimePoint cutoff, std::uint64_t maxRows, bool fullScan) {
    std::lock_guard lock(writeMutex_);
    if (!writer_ || maxRows == 0) return 0;
    const std::int64_t c = secondOf(cutoff);
    const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(maxRows, INT64_MAX));
    SQLite::Database& db = writer_->db;
    try {
        std::uint64_t deleted = 0;
        // Finds the highest id among the first `limit` rows. With ids 4, 9, 10 and 12 and a limit
        // of 3 that is 10, so the delete below touches three rows at most. On an empty table MAX
        // yields a NULL row, hence the isNull check.
        SQLite::Statement window(db, "SELECT MAX(id) FROM (SELECT id FROM tag_history ORDER BY id LIMIT ?)");
        window.bind(1, limit);
        if (window.executeStep() && !window.getColumn(0).isNull() && window.getColumn(0).getInt64() > 0) {
            SQLite::Statement del(db, "DELETE FROM tag_history WHERE id <= ? AND timestamp < ?");
            del.bind(1, window.getColumn(0).getInt64());
            del.bind(2, c);
            deleted = static_cast<std::uint64_t>(del.exec());
        }
        // Rows written late with old timestamps can have high ids beyond the window; this step
        // finds them by time alone.
        if (deleted == 0 && fullScan) {
            SQLite::Statement any(db, "SELECT 1 FROM tag_history WHERE timestamp < ? LIMIT 1");
            any.bind(1, c);
            if (any.executeStep()) {
                SQLite::Statement del(
                    db, "DELETE FROM tag_history WHERE id IN (SELECT id FROM tag_history WHERE timestamp < ? LIMIT ?)");
                del.bind(1, c);
                del.bind(2, limit);
                deleted = static_cast<std::uint64_t>(del.exec());
            }
        }
        // The budget is used up. Returning here also keeps the subtraction below from reaching
        // zero or wrapping.
        if (deleted >= maxRows) return deleted;
        if (db.tableExists("dead_letter")) {
            SQLite::Statement del(
                db, "DELETE FROM dead_letter WHERE id IN (SELECT id FROM dead_letter WHERE failed_at < ? LIMIT ?)");
            del.bind(1, c);
            // With a `maxRows` of 5000 and 1200 history rows deleted, up to 3800 dead letters may
            // go.
            del.bind(2, static_cast<std::int64_t>(maxRows - deleted));
            deleted += static_cast<std::uint64_t>(del.exec());
        }
        return deleted;
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] pruneExpiredBatch() failed: {}", e.what());
        // Zero also ends the loop in pruneExpired, so a database that keeps failing does not make
        // it spin.
        return 0;
    }
}

}  // namespace arvane::historian

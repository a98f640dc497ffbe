// The reads, the bucketed statistics and retention of SqliteBackend.
#include <spdlog/spdlog.h>

#include "core/base/ValueText.h"
#include "historian/HistoryValueCodec.h"
#include "historian/SqliteBackendDetail.h"

namespace arvane::historian {
namespace {

constexpr const char* kFilterClause = " AND connection_name = ?";
// First and last of a bucket are chosen by (second, row id): the key packs
// the offset into the range and the row id as fixed-width digits, followed
// by the stored value text, so the smallest and the greatest key carry them.
constexpr int kPackedKeyWidth = 32;

std::optional<double> numberFromPacked(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    const std::string packed = column.getString();
    if (packed.size() <= kPackedKeyWidth) return std::nullopt;
    const std::string_view text = std::string_view(packed).substr(kPackedKeyWidth);
    // A float's text is read as a double, as the SQL statistics beside it read it.
    if (text.substr(0, 2) == "f:") return core::parseDoubleText(text.substr(2));
    const auto value = decodeHistoryValue(text);
    double number = 0;
    if (!value || !numericValue(*value, number)) return std::nullopt;
    return number;
}

}  // namespace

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
        SQLite::Statement q(reader_->db, sql);
        int i = 1;
        q.bind(i++, tagPath);
        q.bind(i++, static_cast<std::int64_t>(secondOf(from)));
        q.bind(i++, static_cast<std::int64_t>(secondOf(to)));
        if (!connectionFilter.empty()) q.bind(i++, connectionFilter);
        q.bind(i++, maxRows >= static_cast<std::size_t>(INT64_MAX) ? std::int64_t{-1}
                                                                     : static_cast<std::int64_t>(maxRows));
        HistoryRecord r;
        while (q.executeStep()) {
            if (readHistoryRow(q, 0, tagPath, r)) out.push_back(std::move(r));
        }
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryRange() failed: {}", e.what());
    }
    return out;
}

std::optional<HistoryRecord> SqliteBackend::queryLatest(const std::string& tagPath,
                                                        const std::string& connectionFilter) {
    std::lock_guard lock(readMutex_);
    if (!reader_) return std::nullopt;
    try {
        std::string sql = "SELECT timestamp, value, quality, connection_name FROM tag_history WHERE tag_path = ?";
        if (!connectionFilter.empty()) sql += kFilterClause;
        sql += " ORDER BY timestamp DESC, id DESC LIMIT 1";
        SQLite::Statement q(reader_->db, sql);
        q.bind(1, tagPath);
        if (!connectionFilter.empty()) q.bind(2, connectionFilter);
        HistoryRecord r;
        if (q.executeStep() && readHistoryRow(q, 0, tagPath, r)) return r;
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryLatest() failed: {}", e.what());
    }
    return std::nullopt;
}

std::optional<HistoryRecord> SqliteBackend::queryPreceding(const std::string& tagPath, TimePoint before,
                                                           const std::string& connectionFilter) {
    std::lock_guard lock(readMutex_);
    if (!reader_) return std::nullopt;
    try {
        std::string sql =
            "SELECT timestamp, value, quality, connection_name FROM tag_history WHERE tag_path = ? AND timestamp < ?";
        if (!connectionFilter.empty()) sql += kFilterClause;
        sql += " ORDER BY timestamp DESC, id DESC LIMIT 1";
        SQLite::Statement q(reader_->db, sql);
        q.bind(1, tagPath);
        q.bind(2, static_cast<std::int64_t>(secondOf(before)));
        if (!connectionFilter.empty()) q.bind(3, connectionFilter);
        HistoryRecord r;
        if (q.executeStep() && readHistoryRow(q, 0, tagPath, r)) return r;
        return std::nullopt;
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryPreceding() failed: {}", e.what());
        throw HistoryReadError("the history database failed reading the row before the range");
    }
}

std::vector<std::string> SqliteBackend::getAllPaths(const std::string& connectionFilter) {
    std::vector<std::string> out;
    std::lock_guard lock(readMutex_);
    if (!reader_) return out;
    try {
        std::string sql = "SELECT DISTINCT tag_path FROM tag_history";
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

HistoryPage SqliteBackend::queryRangePage(const std::string& tagPath, TimePoint /*from*/, TimePoint to,
                                          std::size_t limit, std::int64_t cursorSecond, std::int64_t cursorId,
                                          const std::string& connectionFilter) {
    HistoryPage page;
    page.lastTimestamp = cursorSecond;
    page.lastId = cursorId;
    std::lock_guard lock(readMutex_);
    if (!reader_ || limit == 0) return page;
    std::size_t counted = 0;
    try {
        std::string sql =
            "SELECT id, timestamp, value, quality, connection_name FROM tag_history WHERE tag_path = ? AND timestamp "
            ">= ? AND timestamp <= ? AND (timestamp > ? OR id > ?)";
        if (!connectionFilter.empty()) sql += kFilterClause;
        sql += " ORDER BY timestamp ASC, id ASC LIMIT ?";
        SQLite::Statement q(reader_->db, sql);
        int i = 1;
        q.bind(i++, tagPath);
        q.bind(i++, cursorSecond);
        q.bind(i++, static_cast<std::int64_t>(secondOf(to)));
        q.bind(i++, cursorSecond);
        q.bind(i++, cursorId);
        if (!connectionFilter.empty()) q.bind(i++, connectionFilter);
        q.bind(i++, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
        HistoryRecord r;
        while (q.executeStep()) {
            ++counted;
            page.lastId = q.getColumn(0).getInt64();
            page.lastTimestamp = q.getColumn(1).getInt64();
            if (readHistoryRow(q, 1, tagPath, r)) page.records.push_back(std::move(r));
        }
        page.more = counted == limit;
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryRangePage() failed: {}", e.what());
        page.more = false;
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
    try {
        const std::string v = buildValueDecodeSql(SqlDialect::Sqlite, "value");
        const std::string g = "CASE WHEN quality = 0 THEN (" + v + ") ELSE NULL END";
        const std::string packed =
            "CASE WHEN (" + g + ") IS NOT NULL THEN printf('%012d%020d', timestamp - ?, id) || value END";
        std::string sql = "SELECT (timestamp - ?) / ? AS bucket_idx, MIN(" + g + ") AS min_val, MAX(" + g +
                          ") AS max_val, AVG(" + g + ") AS avg_val, COUNT(" + g + ") AS cnt_good, COUNT(" + v +
                          ") AS cnt_any, SUM(CASE WHEN quality = 0 THEN 1 ELSE 0 END) AS good_count, SUM(CASE WHEN "
                          "quality != 0 THEN 1 ELSE 0 END) AS bad_count, MIN(" + packed + ") AS first_packed, MAX(" +
                          packed + ") AS last_packed FROM tag_history WHERE tag_path = ? AND timestamp BETWEEN ? AND ?";
        if (!connectionFilter.empty()) sql += kFilterClause;
        sql += " GROUP BY bucket_idx ORDER BY bucket_idx ASC";
        SQLite::Statement q(reader_->db, sql);
        int i = 1;
        q.bind(i++, layout.fromSecond);
        q.bind(i++, layout.width);
        q.bind(i++, layout.fromSecond);
        q.bind(i++, layout.fromSecond);
        q.bind(i++, tagPath);
        q.bind(i++, layout.fromSecond);
        q.bind(i++, layout.toSecond);
        if (!connectionFilter.empty()) q.bind(i++, connectionFilter);
        while (q.executeStep()) {
            if (q.getColumn(5).getInt64() < 1) continue;
            AggregatedBucket b;
            b.timestamp = (q.getColumn(0).getInt64() * layout.width + layout.fromSecond) * kNanosPerSecond;
            b.goodCount = q.getColumn(6).getInt64();
            b.badCount = q.getColumn(7).getInt64();
            const std::int64_t good = q.getColumn(4).getInt64();
            if (good > 0) {
                b.count = good;
                b.min = q.getColumn(1).getDouble();
                b.max = q.getColumn(2).getDouble();
                b.avg = q.getColumn(3).getDouble();
                b.first = numberFromPacked(q.getColumn(8));
                b.last = numberFromPacked(q.getColumn(9));
                b.quality = TagQuality::Good;
            } else {
                b.quality = TagQuality::Bad;
            }
            out.push_back(b);
        }
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryAggregated() failed: {}", e.what());
    }
    return out;
}

void SqliteBackend::pruneExpired(TimePoint cutoff) {
    while (pruneExpiredBatch(cutoff, 5000, true) > 0) {
    }
}

std::uint64_t SqliteBackend::pruneExpiredBatch(TimePoint cutoff, std::uint64_t maxRows, bool fullScan) {
    std::lock_guard lock(writeMutex_);
    if (!writer_ || maxRows == 0) return 0;
    const std::int64_t c = secondOf(cutoff);
    const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(maxRows, INT64_MAX));
    SQLite::Database& db = writer_->db;
    try {
        std::uint64_t deleted = 0;
        SQLite::Statement window(db, "SELECT MAX(id) FROM (SELECT id FROM tag_history ORDER BY id LIMIT ?)");
        window.bind(1, limit);
        if (window.executeStep() && !window.getColumn(0).isNull() && window.getColumn(0).getInt64() > 0) {
            SQLite::Statement del(db, "DELETE FROM tag_history WHERE id <= ? AND timestamp < ?");
            del.bind(1, window.getColumn(0).getInt64());
            del.bind(2, c);
            deleted = static_cast<std::uint64_t>(del.exec());
        }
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
        if (deleted >= maxRows) return deleted;
        if (db.tableExists("dead_letter")) {
            SQLite::Statement del(
                db, "DELETE FROM dead_letter WHERE id IN (SELECT id FROM dead_letter WHERE failed_at < ? LIMIT ?)");
            del.bind(1, c);
            del.bind(2, static_cast<std::int64_t>(maxRows - deleted));
            deleted += static_cast<std::uint64_t>(del.exec());
        }
        return deleted;
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] pruneExpiredBatch() failed: {}", e.what());
        return 0;
    }
}

}  // namespace arvane::historian

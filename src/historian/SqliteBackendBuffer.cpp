// The store-and-forward buffer operations of SqliteBackend.
#include <chrono>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "historian/HistoryValueCodec.h"
#include "historian/SqliteBackendDetail.h"

namespace arvane::historian {
namespace {

// Pages buffered rows out of tag_history, deletes them once the caller is done with them, and
// moves rows that could not be delivered into dead_letter together with their error and attempt
// count. Row ids tie the steps together: a page reports the first and last id it covered, and
// those ids are what the prune and the dead-letter move take as bounds. Connections share the one
// table, so the statements on it filter by connection name as well. Reads hold readMutex_ and
// deletes or moves hold writeMutex_, with no method here taking both. Two further methods read and
// prune one connection's rows by time instead of by id.
constexpr const char* kCreateDeadLetter =
    "CREATE TABLE IF NOT EXISTS dead_letter ( id INTEGER PRIMARY KEY AUTOINCREMENT, original_id INTEGER NOT NULL, "
    "connection_name TEXT NOT NULL, tag_path TEXT NOT NULL, timestamp INTEGER NOT NULL, value TEXT NOT NULL, quality "
    "INTEGER NOT NULL, error TEXT NOT NULL, failed_at INTEGER NOT NULL, attempts INTEGER NOT NULL)";

// Whole seconds since the epoch, the unit of failed_at. pruneExpiredBatch compares that column
// with its cutoff, so a dead letter ages from the moment it was moved, not from its sample time.
std::int64_t wallSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Pages by key instead of by offset: passing the previous page's lastRowId as `afterRowId`
// continues right after it, even if earlier rows were pruned in between. A closed backend gives
// the same empty page as a drained buffer.
BufferPage SqliteBackend::readBufferPage(const std::string& connectionName, std::int64_t afterRowId,
                                         std::size_t limit) {
    BufferPage page;
    std::lock_guard lock(readMutex_);
    if (!reader_) return page;
    try {
        SQLite::Statement q(reader_->db,
                            "SELECT id, tag_path, timestamp, value, quality FROM tag_history WHERE connection_name = ? "
                            "AND id > ? ORDER BY id ASC LIMIT ?");
        q.bind(1, connectionName);
        q.bind(2, afterRowId);
        // Clamped before the cast because a larger size_t would turn negative, and SQLite reads a
        // negative LIMIT as no limit.
        q.bind(3, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
        while (q.executeStep()) {
            const std::int64_t id = q.getColumn(0).getInt64();
            // The id bounds and rowsRead are updated before decoding, so a row that cannot be
            // decoded still moves the page forward. With ids 11, 12 and 13 where 12 does not
            // decode, the page covers 11 to 13 with rowsRead 3, while rowIds holds 11 and 13.
            // Judging the end of the buffer by records.empty() would stop too early on a page of
            // undecodable rows.
            if (page.rowsRead == 0) page.firstRowId = id;
            page.lastRowId = id;
            ++page.rowsRead;
            auto value = decodeHistoryValue(q.getColumn(3).getString());
            if (!value) continue;
            HistoryRecord r;
            r.tagPath = q.getColumn(1).getString();
            // The table keeps whole seconds and records carry nanoseconds, so a stored 1700
            // becomes 1700 * kNanosPerSecond.
            r.timestamp = q.getColumn(2).getInt64() * kNanosPerSecond;
            r.value = std::move(*value);
            r.quality = static_cast<TagQuality>(q.getColumn(4).getInt());
            r.connectionName = connectionName;
            page.records.push_back(std::move(r));
            // Pushed together with the record, so rowIds[i] is the row id of records[i].
            page.rowIds.push_back(id);
        }
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] readBufferPage('{}') failed: {}", connectionName, e.what());
        // Rethrown after logging so that a failed read cannot pass for an empty buffer.
        throw std::runtime_error(std::string("readBufferPage failed: ") + e.what());
    }
    return page;
}

// The bound is inclusive. Given a page's lastRowId, it also removes the undecodable rows that page
// skipped, along with older rows of the connection still in the table.
void SqliteBackend::pruneBufferThroughRowid(const std::string& connectionName, std::int64_t lastRowId) {
    std::lock_guard lock(writeMutex_);
    if (!writer_) return;
    try {
        SQLite::Statement del(writer_->db, "DELETE FROM tag_history WHERE connection_name = ? AND id <= ?");
        del.bind(1, connectionName);
        del.bind(2, lastRowId);
        del.exec();
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] pruneBufferThroughRowid('{}') failed: {}", connectionName, e.what());
        throw std::runtime_error(std::string("pruneBufferThroughRowid failed: ") + e.what());
    }
}

// Moves an inclusive id range. Ids of several connections can interleave: for ids 5 and 7 of one
// connection and 6 of another, moving 5 to 7 for the first leaves 6 where it is.
void SqliteBackend::deadLetterBufferRows(const std::string& connectionName, std::int64_t firstRowId,
                                         std::int64_t lastRowId, const std::string& error, std::int32_t attempts) {
    std::lock_guard lock(writeMutex_);
    if (!writer_) return;
    SQLite::Database& db = writer_->db;
    try {
        // The copy and the delete must succeed together, or rows would be lost or held twice.
        // Leaving the try block by an exception destroys the transaction uncommitted, which rolls
        // it back.
        SQLite::Transaction tx(db);
        // Has to run before the insert is prepared, since SQLite resolves table names while
        // preparing.
        db.exec(kCreateDeadLetter);
        // Copies the value text as stored, without decoding, so undecodable rows move too. The
        // ORDER BY makes the new ids follow the old order, which readDeadLetters sorts by.
        SQLite::Statement move(
            db,
            "INSERT INTO dead_letter (original_id, connection_name, tag_path, timestamp, value, quality, error, "
            "failed_at, attempts) SELECT id, connection_name, tag_path, timestamp, value, quality, ?, ?, ? FROM "
            "tag_history WHERE connection_name = ? AND id >= ? AND id <= ? ORDER BY id");
        move.bind(1, error);
        move.bind(2, wallSecondsNow());
        move.bind(3, attempts);
        move.bind(4, connectionName);
        move.bind(5, firstRowId);
        move.bind(6, lastRowId);
        move.exec();
        // The condition must stay the same as in the insert above; a wider one would delete rows
        // that were not copied.
        SQLite::Statement del(db, "DELETE FROM tag_history WHERE connection_name = ? AND id >= ? AND id <= ?");
        del.bind(1, connectionName);
        del.bind(2, firstRowId);
        del.bind(3, lastRowId);
        del.exec();
        tx.commit();
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] deadLetterBufferRows('{}') failed: {}", connectionName, e.what());
        throw std::runtime_error(std::string("deadLetterBufferRows failed: ") + e.what());
    }
}

std::vector<DeadLetterEntry> SqliteBackend::readDeadLetters(const std::string& connectionName) {
    std::vector<DeadLetterEntry> out;
    std::lock_guard lock(readMutex_);
    if (!reader_) return out;
    try {
        // The table is created on demand by deadLetterBufferRows, so it may not exist yet, and
        // this read-only connection could not create it. Without the check the select would throw.
        if (!reader_->db.tableExists("dead_letter")) return out;
        SQLite::Statement q(reader_->db,
                            "SELECT tag_path, timestamp, value, quality, error, failed_at, attempts FROM dead_letter "
                            "WHERE connection_name = ? ORDER BY id");
        q.bind(1, connectionName);
        while (q.executeStep()) {
            DeadLetterEntry e;
            e.record.tagPath = q.getColumn(0).getString();
            e.record.timestamp = q.getColumn(1).getInt64() * kNanosPerSecond;
            // An undecodable value is replaced by false instead of dropping the entry, so its
            // error and attempt count still reach the caller.
            e.record.value = decodeHistoryValue(q.getColumn(2).getString()).value_or(TagValue{false});
            e.record.quality = static_cast<TagQuality>(q.getColumn(3).getInt());
            e.record.connectionName = connectionName;
            e.error = q.getColumn(4).getString();
            e.failedAt = q.getColumn(5).getInt64();
            e.attempts = q.getColumn(6).getInt();
            out.push_back(std::move(e));
        }
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] readDeadLetters('{}') failed: {}", connectionName, e.what());
    }
    return out;
}

// Reads by time, both ends inclusive at whole-second precision, grouped by tag and oldest first
// within a tag. Undecodable rows are left out, and a database error ends the read with the rows
// gathered so far.
std::vector<HistoryRecord> SqliteBackend::queryAllForConnection(const std::string& connectionName, TimePoint from,
                                                                TimePoint to) {
    std::vector<HistoryRecord> out;
    std::lock_guard lock(readMutex_);
    if (!reader_) return out;
    try {
        SQLite::Statement q(reader_->db,
                            "SELECT tag_path, timestamp, value, quality FROM tag_history WHERE connection_name = ? AND "
                            "timestamp BETWEEN ? AND ? ORDER BY tag_path ASC, timestamp ASC");
        q.bind(1, connectionName);
        q.bind(2, static_cast<std::int64_t>(secondOf(from)));
        q.bind(3, static_cast<std::int64_t>(secondOf(to)));
        while (q.executeStep()) {
            auto value = decodeHistoryValue(q.getColumn(2).getString());
            if (!value) continue;
            HistoryRecord r;
            r.tagPath = q.getColumn(0).getString();
            r.timestamp = q.getColumn(1).getInt64() * kNanosPerSecond;
            r.value = std::move(*value);
            r.quality = static_cast<TagQuality>(q.getColumn(3).getInt());
            r.connectionName = connectionName;
            out.push_back(std::move(r));
        }
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] queryAllForConnection('{}') failed: {}", connectionName, e.what());
    }
    return out;
}

// There is no lower bound: rows older than the `from` of an earlier queryAllForConnection go as
// well, as do rows that read skipped as undecodable. The upper end is inclusive, as it is there.
void SqliteBackend::pruneRangeForConnection(const std::string& connectionName, TimePoint upTo) {
    std::lock_guard lock(writeMutex_);
    if (!writer_) return;
    try {
        SQLite::Statement del(writer_->db, "DELETE FROM tag_history WHERE connection_name = ? AND timestamp <= ?");
        del.bind(1, connectionName);
        del.bind(2, static_cast<std::int64_t>(secondOf(upTo)));
        del.exec();
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] pruneRangeForConnection('{}') failed: {}", connectionName, e.what());
    }
}

}  // namespace arvane::historian

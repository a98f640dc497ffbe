/*
 * Keeps tag history in one MariaDB table and also runs callers' ad-hoc statements over the same
 * session. Each public operation that touches the session takes the mutex first and then calls
 * private helpers that assume it is held. Values travel encoded: writes put them through
 * encodeHistoryValue, reads through decodeHistoryValue, and times are stored as whole seconds and
 * scaled back to nanoseconds. Connecting also migrates, so the table exists before connect()
 * reports success. Ad-hoc statements pass a keyword check, then run in a transaction whose
 * statement time limit follows the calling thread's deadline.
 */
#include "historian/MariaDbBackend.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/ValueText.h"
#include "historian/HistoryValueCodec.h"
#include "historian/ServerAggregate.h"
#include "historian/StatementDeadline.h"

namespace arvane::historian {
namespace {

// Upper bound on the rows of one INSERT. Each row binds four values, so a full batch carries 2000
// placeholders, well below the 65535 a prepared statement can hold.
constexpr std::size_t kInsertBatchRows = 500;
// The one error code on which connectLocked() may retry without TLS; any other failure to open
// ends the attempt.
constexpr unsigned kTlsConnectError = 2026;

// The NOPAD binary collation makes trailing spaces count, so "a" and "a " are two tags. The
// (tag_path, timestamp) index matches the reads, which fix one path and then range over or sort by
// time. IF NOT EXISTS lets migrate() run this again after a half-finished attempt.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS tag_history (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, tag_path VARCHAR(512) "
    "CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL, timestamp BIGINT NOT NULL, value TEXT CHARACTER SET utf8mb4 "
    "COLLATE utf8mb4_bin NOT NULL, quality INT NOT NULL, INDEX idx_tag_history_path_time (tag_path, timestamp))";

// Entries must stay in ascending version order, because migrate() skips whatever is not above the
// version reached so far. The description is used only in log lines, and the SQL is not part of
// the entry: migrate() runs kCreateTable for each pending one.
struct Migration {
    int version;
    const char* description;
};
constexpr Migration kMigrations[] = {{1, "initial tag_history table"}};

std::int64_t seconds(TimePoint t) { return secondOf(t); }

// A NULL cell and text that does not parse both read as 0, so a caller that must tell NULL from
// zero has to test the cell itself, as pruneExpiredBatch() does.
std::int64_t intText(const std::optional<std::string>& cell) {
    return cell ? core::parseInt64Text(*cell).value_or(0) : 0;
}

// Looks only at the first keyword after leading comments. What follows it, such as the body of a
// WITH, is left to the read-only transaction of runReadOnly().
void requireQueryKeyword(const std::string& sql) {
    const std::string k = stripLeadingSqlComments(sql);
    if (k != "SELECT" && k != "WITH") throw std::runtime_error("runQuery is restricted to SELECT/WITH statements");
}

void requireNonQueryKeyword(const std::string& sql) {
    const std::string k = stripLeadingSqlComments(sql);
    if (k != "INSERT" && k != "UPDATE" && k != "DELETE") {
        throw std::runtime_error("runNonQuery is restricted to INSERT/UPDATE/DELETE; got '" + k + "'");
    }
}

// The unsigned test must come before the integer one, because is_number_integer() is also true for
// unsigned JSON numbers. Callers convert while building the arguments of runReadOnly() or
// runWrite(), so a refused object or array throws before a transaction is opened.
std::vector<MariaDbValue> bindValues(const std::vector<nlohmann::json>& values) {
    std::vector<MariaDbValue> out;
    for (const auto& v : values) {
        if (v.is_null()) out.emplace_back(std::monostate{});
        else if (v.is_boolean()) out.emplace_back(v.get<bool>());
        else if (v.is_number_unsigned()) out.emplace_back(static_cast<std::int64_t>(v.get<std::uint64_t>()));
        else if (v.is_number_integer()) out.emplace_back(v.get<std::int64_t>());
        else if (v.is_number_float()) out.emplace_back(v.get<double>());
        else out.emplace_back(v.get<std::string>());  // objects and arrays are refused by the JSON library
    }
    return out;
}

// The server's answer to a statement that outran max_statement_time.
constexpr unsigned kStatementTimeout = 1969;

// While it lives, the session's statements end at the thread's statement
// deadline; afterwards the connection's usual limit is back.
class StatementTimeLimit {
public:
    // Does nothing when the thread has no deadline. The session must outlive this object, and the
    // caller must hold the backend's mutex, since the setting affects whatever the session runs
    // next.
    StatementTimeLimit(MariaDbSession& session, std::int32_t usualSeconds) : session_(session), usual_(usualSeconds) {
        const std::optional<long long> budget = statementMillisecondsLeft();
        if (!budget) return;
        // A limit of 0 means "no limit" to the server, so a budget that is already used up is
        // raised to one millisecond.
        const long long ms = std::max<long long>(*budget, 1);
        // Adding 1000 and dropping the first digit keeps the leading zeros of the milliseconds:
        // 2050 ms gives 1050, then "050", and so a limit of 2.050 seconds rather than 2.50.
        const std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        session_.run("SET SESSION max_statement_time = " + std::to_string(ms / 1000) + "." + fraction);
        set_ = true;
    }
    // Runs during unwinding as well, when the limited statement has failed. A MariaDbError
    // escaping from here would end the process, so it is only logged.
    ~StatementTimeLimit() {
        if (!set_) return;
        try {
            session_.run("SET SESSION max_statement_time = " + std::to_string(usual_));
        } catch (const MariaDbError& e) {
            spdlog::warn("[MariaDbBackend] could not restore the statement time-out: {}", e.what());
        }
    }
    StatementTimeLimit(const StatementTimeLimit&) = delete;
    StatementTimeLimit& operator=(const StatementTimeLimit&) = delete;

private:
    MariaDbSession& session_;
    std::int32_t usual_;
    // Set only after the SET succeeded, so the destructor does not restore a limit that was not
    // changed.
    bool set_ = false;
};

// Returns normally when the error is something else, or when the time-out came from the
// connection's usual limit with no deadline on the thread; the caller then reports an ordinary
// failure. Call it after the rollback, because it may throw.
void throwIfStoppedAtDeadline(const MariaDbError& e, const char* what) {
    if (e.code() != kStatementTimeout || !currentStatementDeadline()) return;
    spdlog::warn("[MariaDbBackend] {} stopped at its caller's deadline.", what);
    throw StatementDeadlineExceeded();
}

}  // namespace

MariaDbBackend::MariaDbBackend(MariaDbSettings settings)
    : settings_(std::move(settings)), session_(std::make_unique<MariaDbSession>()) {}

// Taking the mutex through disconnect() lets an operation already running on another thread finish
// before the session goes away. No new call may start once destruction has begun.
MariaDbBackend::~MariaDbBackend() { disconnect(); }

bool MariaDbBackend::connect() {
    std::lock_guard lock(mutex_);
    return connectLocked();
}

// The caller holds mutex_, which is not recursive; that is why connect() and reconnect() share
// this body instead of one calling the other. Every failure is logged and turned into false, and
// any session opened on the way is closed again.
bool MariaDbBackend::connectLocked() {
    const auto& s = settings_;
    if (s.tls == DbTlsMode::Invalid) {
        spdlog::error("[Historian] MariaDB connection to {}:{} refused: its tls setting is not one of off, prefer, "
                      "require, verify-full. Fix the connection in Wendloria.",
                      s.host, s.port);
        return false;
    }
    warnIfUnverifiedRemote("MariaDbBackend", s);
    try {
        try {
            session_->open(s, s.tls != DbTlsMode::Off);
        } catch (const MariaDbError& e) {
            // Only "prefer" may fall back to clear text; a connection that
            // requires TLS never does.
            if (s.tls != DbTlsMode::Prefer || e.code() != kTlsConnectError) throw;
            spdlog::warn("[MariaDbBackend] TLS to {}:{} failed to negotiate ({}); tls is 'prefer', retrying without "
                         "TLS. Set tls to 'require' to refuse this.",
                         s.host, s.port, e.what());
            session_->open(s, false);
        }
        // A successful open is not taken as proof of encryption: for the two modes that demand it,
        // an empty cipher name ends the connection. "prefer" is not checked, as clear text is
        // allowed there.
        if ((s.tls == DbTlsMode::Require || s.tls == DbTlsMode::VerifyFull) && session_->cipher().empty()) {
            spdlog::error("[Historian] MariaDB {}:{}: tls is '{}' but the session is not encrypted; disconnecting.",
                          s.host, s.port, tlsModeName(s.tls));
            session_->close();
            return false;
        }
        // Inside the try block on purpose: a schema that cannot be brought up to date counts as a
        // failed connect and closes the session.
        migrate();
    } catch (const std::exception& e) {
        spdlog::error("[MariaDbBackend] Failed to connect: {}", e.what());
        session_->close();
        return false;
    }
    spdlog::info("[MariaDbBackend] Connected to {}:{}/{} (tls={})", s.host, s.port, s.database, tlsModeName(s.tls));
    return true;
}

void MariaDbBackend::disconnect() {
    std::lock_guard lock(mutex_);
    session_->close();
}

bool MariaDbBackend::isConnected() const {
    std::lock_guard lock(mutex_);
    return session_->isOpen();
}

bool MariaDbBackend::reconnect() {
    std::lock_guard lock(mutex_);
    session_->close();
    return connectLocked();
}

void MariaDbBackend::migrate() {
    session_->run("CREATE TABLE IF NOT EXISTS schema_version (version INT NOT NULL)");
    // MAX over an empty table is NULL, and COALESCE turns that into version 0, so a new database
    // gets every migration.
    const auto current = session_->run("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    const int from = current.rows.empty() ? 0 : static_cast<int>(intText(current.rows[0][0]));
    int at = from;
    for (const Migration& m : kMigrations) {
        if (m.version <= at) continue;
        try {
            // CREATE TABLE commits implicitly in MariaDB and cannot be rolled back, so it runs
            // before the transaction that records the version. If recording fails, the next
            // connect finds the old version and repeats both steps, which IF NOT EXISTS permits.
            session_->run(kCreateTable);
            session_->begin();
            session_->run("INSERT INTO schema_version (version) VALUES (?)", {std::int64_t{m.version}});
            session_->commit();
        } catch (const std::exception& e) {
            session_->rollback();
            spdlog::error("[MariaDbBackend] Migration v{} ('{}') failed: {}. Database remains at v{}. Aborting further "
                          "migrations.",
                          m.version, m.description, e.what(), at);
            // Rethrown so that connectLocked() fails. Versions recorded by earlier passes of the
            // loop are already committed and stay.
            throw;
        }
        spdlog::info("[MariaDbBackend] Migration v{} applied: {}", m.version, m.description);
        at = m.version;
    }
    if (at != from) spdlog::info("[MariaDbBackend] Schema upgraded from v{} to v{}", from, at);
}

// All batches share one transaction, so a failure in the last one also undoes those before it and
// the caller may offer the whole span again. With 1200 records the loop sends 500, 500 and 200
// rows.
void MariaDbBackend::store(std::span<const HistoryRecord> records) {
    std::lock_guard lock(mutex_);
    if (records.empty() || !session_->held()) return;
    try {
        session_->begin();
        for (std::size_t start = 0; start < records.size(); start += kInsertBatchRows) {
            const std::size_t end = std::min(records.size(), start + kInsertBatchRows);
            std::string sql = "INSERT INTO tag_history (tag_path, timestamp, value, quality) VALUES ";
            sql.reserve(sql.size() + (end - start) * 12);
            std::vector<MariaDbValue> params;
            params.reserve((end - start) * 4);
            for (std::size_t i = start; i < end; ++i) {
                const auto& r = records[i];
                if (i != start) sql += ',';
                sql += "(?,?,?,?)";
                params.emplace_back(r.tagPath);
                params.emplace_back(seconds(r.timestamp));
                // The value column is NOT NULL, so a value that has no encoding is written as "s:"
                // and its row still keeps its time and quality.
                params.emplace_back(encodeHistoryValue(r.value).value_or("s:"));
                params.emplace_back(std::int64_t{static_cast<int>(r.quality)});
            }
            // Every full batch has the same text: prepared once per connection.
            session_->runKept(sql, params);
        }
        session_->commit();
    } catch (const std::exception& e) {
        spdlog::error("[MariaDbBackend] store() failed: {}", e.what());
        session_->rollback();
        throw std::runtime_error(std::string("MariaDbBackend store failed: ") + e.what());
    }
}

// The statement must select timestamp, value and quality in that order, and the caller holds
// mutex_. Rows whose value is NULL or does not decode are dropped, so fewer records than rows may
// come back. A database error is logged and gives an empty list, which the caller cannot tell from
// "no rows".
std::vector<HistoryRecord> MariaDbBackend::readRows(const std::string& sql, const std::vector<MariaDbValue>& params,
                                                    const std::string& tagPath, const char* what) {
    std::vector<HistoryRecord> out;
    try {
        const auto result = session_->run(sql, params);
        out.reserve(result.rows.size());
        for (const auto& row : result.rows) {
            if (!row[1]) continue;
            auto value = decodeHistoryValue(*row[1]);
            if (!value) continue;
            out.push_back(HistoryRecord{tagPath, std::move(*value), static_cast<TagQuality>(intText(row[2])),
                                        intText(row[0]) * kNanosPerSecond, ""});
        }
    } catch (const MariaDbError& e) {
        spdlog::error("[MariaDbBackend] {}() failed: {}", what, e.what());
    }
    return out;
}

std::vector<HistoryRecord> MariaDbBackend::queryRange(const std::string& tagPath, TimePoint from, TimePoint to,
                                                      const std::string&, std::size_t maxRows) {
    std::lock_guard lock(mutex_);
    if (!session_->held() || maxRows == 0) return {};
    std::string sql =
        "SELECT timestamp, value, quality FROM tag_history WHERE tag_path = ? AND timestamp BETWEEN ? AND ? ORDER BY "
        "timestamp ASC, id ASC";
    std::vector<MariaDbValue> params{tagPath, seconds(from), seconds(to)};
    if (maxRows != kNoRowLimit) {
        sql += " LIMIT ?";
        // The limit is bound as a signed 64-bit number, so a larger size_t is capped instead of
        // turning negative.
        params.emplace_back(static_cast<std::int64_t>(std::min<std::size_t>(maxRows, INT64_MAX)));
    }
    return readRows(sql, params, tagPath, "queryRange");
}

// LIMIT 1 applies before decoding: if the newest row's value does not decode, the answer is
// nothing, not the next older row.
std::optional<HistoryRecord> MariaDbBackend::queryLatest(const std::string& tagPath, const std::string&) {
    std::lock_guard lock(mutex_);
    if (!session_->held()) return std::nullopt;
    auto rows = readRows("SELECT timestamp, value, quality FROM tag_history WHERE tag_path = ? ORDER BY timestamp "
                         "DESC, id DESC LIMIT 1",
                         {tagPath}, tagPath, "queryLatest");
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Does not go through readRows(), because that swallows database errors and here a failure must
// not look like "no earlier row". The comparison is strict on whole seconds: for a `before` within
// second 10, a row stored at second 10 is not returned.
std::optional<HistoryRecord> MariaDbBackend::queryPreceding(const std::string& tagPath, TimePoint before,
                                                            const std::string&) {
    std::lock_guard lock(mutex_);
    if (!session_->held()) return std::nullopt;
    try {
        const auto result = session_->run("SELECT timestamp, value, quality FROM tag_history WHERE tag_path = ? AND "
                                          "timestamp < ? ORDER BY timestamp DESC, id DESC LIMIT 1",
                                          {tagPath, seconds(before)});
        if (result.rows.empty() || !result.rows[0][1]) return std::nullopt;
        auto value = decodeHistoryValue(*result.rows[0][1]);
        if (!value) return std::nullopt;
        return HistoryRecord{tagPath, std::move(*value), static_cast<TagQuality>(intText(result.rows[0][2])),
                             intText(result.rows[0][0]) * kNanosPerSecond, ""};
    } catch (const MariaDbError& e) {
        spdlog::error("[MariaDbBackend] queryPreceding() failed: {}", e.what());
        throw HistoryReadError("the history database failed reading the row before the range");
    }
}

// The range start is not read here; the cursor is the only lower bound, so the caller must place
// the first cursor just before the first wanted row.
HistoryPage MariaDbBackend::queryRangePage(const std::string& tagPath, TimePoint, TimePoint to, std::size_t limit,
                                           std::int64_t cursorSecond, std::int64_t cursorId, const std::string&) {
    HistoryPage page;
    page.lastTimestamp = cursorSecond;
    page.lastId = cursorId;
    std::lock_guard lock(mutex_);
    if (!session_->held() || limit == 0) return page;
    try {
        // With cursor (100, 7), row (100, 8) qualifies through its id, (100, 7) does not, and
        // (101, 3) qualifies through its later second although its id is lower. The plain
        // timestamp >= bound adds no rows; it gives the index a range to start from.
        const auto result = session_->run(
            "SELECT id, timestamp, value, quality FROM tag_history WHERE tag_path = ? AND timestamp >= ? AND "
            "timestamp <= ? AND (timestamp > ? OR id > ?) ORDER BY timestamp ASC, id ASC LIMIT ?",
            {tagPath, cursorSecond, seconds(to), cursorSecond, cursorId,
             static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))});
        for (const auto& row : result.rows) {
            // The cursor moves before the value is decoded. Otherwise a page made up of
            // undecodable rows would leave it in place, and the caller would fetch the same page
            // again and again.
            page.lastId = intText(row[0]);
            page.lastTimestamp = intText(row[1]);
            auto value = row[2] ? decodeHistoryValue(*row[2]) : std::nullopt;
            if (!value) continue;
            page.records.push_back(HistoryRecord{tagPath, std::move(*value), static_cast<TagQuality>(intText(row[3])),
                                                 page.lastTimestamp * kNanosPerSecond, ""});
        }
        // Counts rows read, not records kept, so skipped rows do not end the paging early. When
        // the rows run out exactly at a page's end, one further, empty page follows: four rows at
        // limit 2 give pages of 2, 2 and 0.
        page.more = result.rows.size() == limit;
    } catch (const MariaDbError& e) {
        spdlog::error("[MariaDbBackend] queryRangePage() failed: {}", e.what());
        // Puts the incoming cursor back and drops partial records, so the same page can be
        // requested again without gaps or duplicates.
        page.records.clear();
        page.lastTimestamp = cursorSecond;
        page.lastId = cursorId;
        page.more = false;
        page.failed = true;
    }
    return page;
}

std::vector<std::string> MariaDbBackend::getAllPaths(const std::string&) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    if (!session_->isOpen()) return out;
    try {
        // The binary collation also decides the order, so upper-case ASCII letters sort before
        // lower-case ones.
        for (const auto& row : session_->run("SELECT DISTINCT tag_path FROM tag_history ORDER BY tag_path ASC").rows) {
            out.push_back(row[0].value_or(""));
        }
    } catch (const MariaDbError& e) {
        spdlog::error("[MariaDbBackend] getAllPaths() failed: {}", e.what());
    }
    return out;
}

// Deletes everything older in a single statement and holds the mutex throughout, so other
// operations wait for it; pruneExpiredBatch() is the bounded form. Rows at exactly the cutoff
// second stay, and a failure is only logged.
void MariaDbBackend::pruneExpired(TimePoint cutoff) {
    std::lock_guard lock(mutex_);
    if (!session_->held()) return;
    try {
        session_->begin();
        session_->run("DELETE FROM tag_history WHERE timestamp < ?", {seconds(cutoff)});
        session_->commit();
    } catch (const MariaDbError& e) {
        session_->rollback();
        spdlog::error("[MariaDbBackend] pruneExpired() failed: {}", e.what());
    }
}

std::uint64_t MariaDbBackend::pruneExpiredBatch(TimePoint cutoff, std::uint64_t maxRows, bool fullScan) {
    std::lock_guard lock(mutex_);
    if (!session_->held() || maxRows == 0) return 0;
    const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(maxRows, INT64_MAX));
    std::uint64_t count = 0;
    try {
        session_->begin();
        // Finds the highest id among the maxRows lowest ones. With ids 4, 9, 10, 12 and maxRows 3
        // it is 10, so the DELETE looks at three rows at most, however many of them are old
        // enough. On an empty table MAX gives NULL, which the next check catches.
        const auto window =
            session_->run("SELECT MAX(id) FROM (SELECT id FROM tag_history ORDER BY id LIMIT ?) w", {limit});
        if (!window.rows.empty() && window.rows[0][0] && intText(window.rows[0][0]) > 0) {
            count = session_->run("DELETE FROM tag_history WHERE id <= ? AND timestamp < ?",
                                  {intText(window.rows[0][0]), seconds(cutoff)})
                        .affected;
        }
        // Row ids follow insertion, not time, so old rows can lie above the window when they were
        // stored late. This search is not confined to the window, hence only on request and only
        // when the window gave nothing.
        if (fullScan && count == 0) {
            const auto ids = session_->run("SELECT id FROM tag_history WHERE timestamp < ? LIMIT ?",
                                           {seconds(cutoff), limit});
            if (!ids.rows.empty()) {
                std::string list;
                for (const auto& row : ids.rows) {
                    if (!list.empty()) list += ',';
                    // The list holds only numbers printed here, no caller text. It grows with
                    // maxRows, and so does the length of the statement.
                    list += std::to_string(intText(row[0]));
                }
                count = session_->run("DELETE FROM tag_history WHERE id IN (" + list + ")").affected;
            }
        }
        session_->commit();
    } catch (const MariaDbError& e) {
        session_->rollback();
        spdlog::error("[MariaDbBackend] pruneExpiredBatch() failed: {}", e.what());
        // Not `count`: when the commit fails, the rows counted so far have been rolled back.
        return 0;
    }
    return count;
}

std::vector<AggregatedBucket> MariaDbBackend::queryAggregated(const std::string& tagPath, TimePoint from, TimePoint to,
                                                              std::int32_t buckets, const std::string&) {
    std::vector<AggregatedBucket> out;
    std::lock_guard lock(mutex_);
    if (!session_->held()) return out;
    const BucketLayout layout = bucketLayout(from, to, buckets);
    static const std::string sql = buildServerAggregateSql(SqlDialect::MariaDb);
    // serverAggregateBindOrder() refers to these by position, so their order must match its
    // indexes. It names one index per placeholder, which lets a value used several times in the
    // SQL be bound several times: an order of 0, 2, 0 would bind fromSecond, tagPath, fromSecond.
    const MariaDbValue values[] = {layout.fromSecond, layout.width, tagPath, layout.toSecond};
    std::vector<MariaDbValue> params;
    for (const int i : serverAggregateBindOrder()) params.push_back(values[i]);
    try {
        for (const auto& row : session_->run(sql, params).rows) {
            if (auto b = bucketFromRow(row, layout)) out.push_back(*b);
        }
    } catch (const MariaDbError& e) {
        spdlog::error("[MariaDbBackend] queryAggregated() failed: {}", e.what());
    }
    return out;
}

// The caller holds mutex_ and has checked the keyword. The inner block ends the time limit before
// the commit, so the usual limit is back by then; on an error, unwinding restores it before the
// rollback. The rows are already in memory when the transaction ends.
MariaDbRows MariaDbBackend::runReadOnly(const std::string& sql, const std::vector<MariaDbValue>& params,
                                        const char* what) {
    try {
        MariaDbRows rows;
        {
            const StatementTimeLimit limit(*session_, settings_.statementTimeoutSec);
            session_->run("START TRANSACTION READ ONLY");
            rows = session_->run(sql, params);
        }
        session_->commit();
        return rows;
    } catch (const MariaDbError& e) {
        session_->rollback();
        throwIfStoppedAtDeadline(e, what);
        spdlog::error("[MariaDbBackend] {} failed: {}", what, e.what());
        throw std::runtime_error(std::string("runQuery failed: ") + e.what());
    }
}

// Same order of steps as runReadOnly(), but in a writing transaction: a statement stopped at the
// deadline is rolled back and changes nothing.
std::int32_t MariaDbBackend::runWrite(const std::string& sql, const std::vector<MariaDbValue>& params,
                                      const char* what) {
    try {
        MariaDbRows result;
        {
            const StatementTimeLimit limit(*session_, settings_.statementTimeoutSec);
            session_->begin();
            result = session_->run(sql, params);
        }
        session_->commit();
        // The row count is capped to fit the return type: 3000000000 affected rows are reported as
        // 2147483647.
        return static_cast<std::int32_t>(std::min<std::uint64_t>(result.affected, INT32_MAX));
    } catch (const MariaDbError& e) {
        session_->rollback();
        throwIfStoppedAtDeadline(e, what);
        spdlog::error("[MariaDbBackend] {} failed: {}", what, e.what());
        throw std::runtime_error(std::string("runNonQuery failed: ") + e.what());
    }
}

std::vector<TextRow> MariaDbBackend::runQuery(const std::string& sql) {
    std::lock_guard lock(mutex_);
    if (!session_->isOpen()) throw std::runtime_error("MariaDbBackend: not connected");
    requireQueryKeyword(sql);
    const MariaDbRows result = runReadOnly(sql, {}, "runQuery()");
    checkStatementRows(result.rows.size());
    std::vector<TextRow> out;
    for (const auto& row : result.rows) {
        TextRow r;
        // NULL becomes an empty string here and cannot be told from one; the overload with
        // parameters keeps them apart. Columns that share a name share one map entry, so the last
        // one wins and joins need aliases.
        for (std::size_t c = 0; c < row.size(); ++c) r[result.names[c]] = row[c].value_or("");
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<std::size_t> MariaDbBackend::explainQuery(const std::string& sql, const SqlParams& params) {
    std::lock_guard lock(mutex_);
    if (!session_->isOpen()) throw std::runtime_error("MariaDbBackend: not connected");
    requireQueryKeyword(sql);
    const BoundSql bound = bindNamedParameters(sql, params, false);
    // One default-constructed value for each placeholder gives the statement the number of
    // bindings it needs, while the caller's values stay out of it.
    const std::vector<MariaDbValue> nulls(bound.values.size());
    const MariaDbRows result = runReadOnly("EXPLAIN " + bound.text, nulls, "explainQuery()");
    checkStatementRows(result.rows.size());
    return result.rows.size();
}

std::vector<JsonRow> MariaDbBackend::runQuery(const std::string& sql, const SqlParams& params) {
    std::lock_guard lock(mutex_);
    if (!session_->isOpen()) throw std::runtime_error("MariaDbBackend: not connected");
    requireQueryKeyword(sql);
    const BoundSql bound = bindNamedParameters(sql, params, false);
    const MariaDbRows result = runReadOnly(bound.text, bindValues(bound.values), "runQuery(params)");
    checkStatementRows(result.rows.size());
    enum class Kind { Integer, Real, Text };
    std::vector<Kind> kinds;
    for (const auto& t : result.typeNames) {
        // Any type name containing "INT" is an integer. "BIGINT UNSIGNED" is let into this branch
        // too but also ends up as Integer; DECIMAL, FLOAT and DOUBLE become Real, and the rest,
        // such as DATETIME, stays text.
        if (t == "BIGINT UNSIGNED" || t.find("INT") == std::string::npos) {
            const bool real = t.find("DECIMAL") != std::string::npos || t.find("FLOAT") != std::string::npos ||
                              t.find("DOUBLE") != std::string::npos;
            kinds.push_back(real ? Kind::Real : (t == "BIGINT UNSIGNED" ? Kind::Integer : Kind::Text));
        } else {
            kinds.push_back(Kind::Integer);
        }
    }
    std::vector<JsonRow> out;
    for (const auto& row : result.rows) {
        JsonRow r;
        for (std::size_t c = 0; c < row.size(); ++c) {
            nlohmann::json cell;
            // A NULL cell skips this block and leaves the JSON value at its default, null. A
            // number the parser refuses is passed on as its text instead of being lost.
            if (row[c]) {
                const std::string& text = *row[c];
                if (kinds[c] == Kind::Integer) {
                    if (auto v = core::parseInt64Text(text)) cell = *v; else cell = text;
                } else if (kinds[c] == Kind::Real) {
                    if (auto v = core::parseDoubleText(text)) cell = *v; else cell = text;
                } else {
                    cell = text;
                }
            }
            r[result.names[c]] = std::move(cell);
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::int32_t MariaDbBackend::runNonQuery(const std::string& sql) {
    std::lock_guard lock(mutex_);
    if (!session_->isOpen()) throw std::runtime_error("MariaDbBackend: not connected");
    requireNonQueryKeyword(sql);
    return runWrite(sql, {}, "runNonQuery()");
}

std::int32_t MariaDbBackend::runNonQuery(const std::string& sql, const SqlParams& params) {
    std::lock_guard lock(mutex_);
    if (!session_->isOpen()) throw std::runtime_error("MariaDbBackend: not connected");
    requireNonQueryKeyword(sql);
    // The keyword was checked on the caller's text, before the names are replaced, so a refused
    // statement never reaches the binding step.
    const BoundSql bound = bindNamedParameters(sql, params, false);
    return runWrite(bound.text, bindValues(bound.values), "runNonQuery(params)");
}

}  // namespace arvane::historian

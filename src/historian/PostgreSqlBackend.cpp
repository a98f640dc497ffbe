/*
 * Keeps tag history in one PostgreSQL table through libpq and runs callers' own SQL on the same
 * connection. Connecting also brings the schema up to date, so a connection that connect() accepts
 * has its table. The entry points that use the connection take mutex_ and then call helpers that
 * expect it held; statements go through exec() with text parameters, and only store() streams its
 * rows as COPY data. Times are stored as whole seconds and multiplied back on reading. A failed
 * read is logged and gives an empty result in some queries, while others throw or set a flag, so
 * callers must know which one they use.
 */
#include "historian/PostgreSqlBackend.h"

#include <libpq-fe.h>

#include <optional>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/ValueText.h"
#include "historian/HistoryValueCodec.h"
#include "historian/ServerAggregate.h"
#include "historian/StatementDeadline.h"

namespace arvane::historian {
namespace {


// The timestamp column holds whole seconds, so several rows of one tag may share it; the growing
// id then tells their order. The value column holds the text made by encodeHistoryValue().
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS tag_history (id BIGSERIAL PRIMARY KEY, tag_path VARCHAR(512) NOT NULL, timestamp "
    "BIGINT NOT NULL, value TEXT NOT NULL, quality INT NOT NULL)";
// Serves the reads that fix tag_path and then range over or sort by timestamp. Pruning by id uses
// the primary key instead.
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_tag_history_path_time ON tag_history (tag_path, timestamp)";

// Carries only the number and a text for the log; the SQL itself stands in migrate(). Entries must
// be in ascending order, because migrate() skips a version that is not above the last one applied.
struct Migration {
    int version;
    const char* description;
};
constexpr Migration kMigrations[] = {{1, "initial tag_history table"}};

// Fractions of a second do not reach the database, neither in stored rows nor in the bounds of a
// query.
std::string secondsText(TimePoint t) { return std::to_string(secondOf(t)); }

// A field of COPY's text format: backslash, tab, newline and carriage return
// escaped, everything else as it is.
void appendCopyText(std::string& out, std::string_view text) {
    // Without the escapes, a tab inside a tag path would start the next column and a newline the
    // next row. Going byte by byte is fine for UTF-8, whose multi-byte characters never contain
    // these ASCII codes.
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

// Gives the text form a parameter is sent in. Strings go without JSON quotes, while arrays and
// objects go as JSON text. Callers turn JSON null into an SQL NULL beforehand; here it would
// become the word "null".
std::string jsonParamText(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_unsigned()) return std::to_string(static_cast<std::int64_t>(v.get<std::uint64_t>()));
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    // The exact number, not a rounded six-digit text.
    if (v.is_number_float()) return core::shortestNumberText(v.get<double>());
    return v.dump();
}

// libpq's messages span lines; a log line stays one line.
std::string trimmed(std::string text) {
    // Line breaks turn into spaces first, so the break that libpq puts at the end of a message is
    // then removed with the trailing spaces.
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

// PQclear() accepts null, so a Result may be empty. PQresultStatus() reports a null result as a
// fatal error, which is why the status checks in this class need no null test of their own.
void PostgreSqlBackend::ResultDeleter::operator()(pg_result* r) const noexcept { PQclear(r); }

PostgreSqlBackend::PostgreSqlBackend(PostgreSqlSettings settings) : settings_(std::move(settings)) {}

PostgreSqlBackend::~PostgreSqlBackend() { disconnect(); }

// Keyword and value pairs need no quoting, so a password with spaces or quotes passes as it is.
// connect_timeout is in seconds, but tcp_user_timeout and statement_timeout are in milliseconds: a
// setting of 30 becomes 30000. With the keepalive numbers, an idle dead peer is noticed after
// about 10 + 3 * 5 = 25 seconds.
std::vector<std::pair<std::string, std::string>> PostgreSqlBackend::connectionParameters() const {
    const auto& s = settings_;
    std::vector<std::pair<std::string, std::string>> p = {
        {"host", s.host},
        {"port", std::to_string(s.port)},
        {"dbname", s.database},
        {"user", s.username},
        {"password", s.password},
        {"connect_timeout", std::to_string(s.connectTimeoutSec)},
        // A dead peer is noticed by the kernel instead of hanging a statement.
        {"keepalives", "1"},
        {"keepalives_idle", "10"},
        {"keepalives_interval", "5"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", std::to_string(s.statementTimeoutSec * 1000)},
        {"options", "-c statement_timeout=" + std::to_string(s.statementTimeoutSec * 1000)},
        {"application_name", "kordo-historian"},
    };
    // A mode without its own case ends in verify-full, the strictest. Invalid does not get this
    // far while connecting, as connectLocked() refuses it first.
    switch (s.tls) {
        case DbTlsMode::Off: p.emplace_back("sslmode", "disable"); break;
        case DbTlsMode::Prefer: p.emplace_back("sslmode", "prefer"); break;
        case DbTlsMode::Require: p.emplace_back("sslmode", "require"); break;
        default: p.emplace_back("sslmode", "verify-full"); break;
    }
    if (s.tls != DbTlsMode::Off) {
        if (!s.tlsCaPath.empty()) {
            p.emplace_back("sslrootcert", s.tlsCaPath);
        } else if (s.tls == DbTlsMode::VerifyFull && PQlibVersion() >= 160000) {
            p.emplace_back("sslrootcert", "system");
        }
    }
    return p;
}

bool PostgreSqlBackend::connect() {
    std::lock_guard lock(mutex_);
    return connectLocked();
}

// Needs mutex_ held. An existing connection is dropped first, and each failure path leaves conn_
// null, so the backend is either connected with its schema in place or not connected at all.
bool PostgreSqlBackend::connectLocked() {
    disconnectLocked();
    if (settings_.tls == DbTlsMode::Invalid) {
        spdlog::error("[Historian] PostgreSQL connection to {}:{} refused: its tls setting is not one of off, prefer, "
                      "require, verify-full. Fix the connection in Wendloria.",
                      settings_.host, settings_.port);
        return false;
    }
    warnIfUnverifiedRemote("PostgreSqlBackend", settings_);
    const auto params = connectionParameters();
    // These arrays only point into params, which therefore has to live until PQconnectdbParams()
    // returns. The null pair added after the loop marks their end for libpq.
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    // A failed attempt still returns an object that holds the error text and must be freed. The
    // message is therefore read first and disconnectLocked() called after it.
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        spdlog::error("[PostgreSqlBackend] Failed to connect: {}", conn_ ? trimmed(PQerrorMessage(conn_)) : "out of memory");
        disconnectLocked();
        return false;
    }
    // Server notices ("already exists, skipping") go to the debug log, not
    // to standard error.
    PQsetNoticeProcessor(
        conn_, [](void*, const char* message) { spdlog::debug("[PostgreSqlBackend] {}", trimmed(message)); },
        nullptr);
    // A connection without its table could serve no query, so a failed migration closes it and
    // counts as a failed connect.
    try {
        migrate();
    } catch (const std::exception& e) {
        spdlog::error("[PostgreSqlBackend] createSchema failed: {}", e.what());
        disconnectLocked();
        return false;
    }
    spdlog::info("[PostgreSqlBackend] Connected to {}:{}/{} (tls={}, in use={})", settings_.host, settings_.port,
                 settings_.database, tlsModeName(settings_.tls), PQsslInUse(conn_) ? "yes" : "no");
    return true;
}

void PostgreSqlBackend::disconnect() {
    std::lock_guard lock(mutex_);
    disconnectLocked();
}

// Needs mutex_ held. Setting the pointer to null makes a second call harmless, which the
// destructor relies on after an explicit disconnect().
void PostgreSqlBackend::disconnectLocked() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
}

bool PostgreSqlBackend::isConnected() const {
    std::lock_guard lock(mutex_);
    return connectedLocked();
}

// PQstatus() reports what the client last knew and sends nothing. A link that broke while idle
// still counts as connected until a statement fails on it.
bool PostgreSqlBackend::connectedLocked() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

// PQreset() connects again with the parameters of the existing connection object and keeps its
// notice processor; migrate() does not run again. After a failed reset conn_ is null, so the next
// call takes the full connectLocked() path, schema check included.
bool PostgreSqlBackend::reconnect() {
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr) return connectLocked();
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) {
        spdlog::error("[PostgreSqlBackend] Reconnect failed: {}", trimmed(PQerrorMessage(conn_)));
        disconnectLocked();
        return false;
    }
    spdlog::info("[PostgreSqlBackend] Reconnected to {}:{}/{}", settings_.host, settings_.port, settings_.database);
    return true;
}

// libpq keeps only the message of the latest operation. Read it before sending another statement,
// since even a ROLLBACK replaces it.
std::string PostgreSqlBackend::lastError() const { return conn_ ? trimmed(PQerrorMessage(conn_)) : "not connected"; }

// Sends one statement and returns its result unchecked; the caller tests the status. An empty
// optional becomes SQL NULL. No parameter types are given, so the server infers them, and the
// history queries cast with ::bigint where a number is meant. Results come back as text.
PostgreSqlBackend::Result PostgreSqlBackend::exec(const std::string& sql, const Params& params) const {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    return Result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0));
}

// Brings the schema from the highest recorded version to the last entry of kMigrations. On a new
// database the maximum is NULL, so from is 0, version 1 is applied and recorded, and at becomes 1.
// On the next connect from is 1 and the loop skips that entry. Throws on the first failure.
void PostgreSqlBackend::migrate() {
    const auto run = [this](const std::string& sql) {
        Result r = exec(sql, {});
        const auto status = PQresultStatus(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(lastError());
    };
    run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    Result current = exec("SELECT COALESCE(MAX(version), 0) FROM schema_version", {});
    if (PQresultStatus(current.get()) != PGRES_TUPLES_OK) throw std::runtime_error(lastError());
    const int from = PQntuples(current.get()) == 0 || PQgetisnull(current.get(), 0, 0)
                         ? 0
                         : std::stoi(PQgetvalue(current.get(), 0, 0));
    int at = from;
    for (const Migration& m : kMigrations) {
        if (m.version <= at) continue;
        try {
            // PostgreSQL can roll back table changes, so the tables and the version row are
            // committed together. A failure halfway leaves neither, and the next connect tries the
            // same version again.
            run("BEGIN");
            run(kCreateTable);
            run(kCreateIndex);
            Result ins = exec("INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(m.version)});
            if (PQresultStatus(ins.get()) != PGRES_COMMAND_OK) throw std::runtime_error(lastError());
            run("COMMIT");
        } catch (const std::exception& e) {
            // The outcome is ignored because the first error is the one to report; its text is
            // already copied into the exception.
            exec("ROLLBACK", {});
            spdlog::error("[PostgreSqlBackend] Migration v{} ('{}') failed: {}. Database remains at v{}. Aborting "
                          "further migrations.",
                          m.version, m.description, e.what(), at);
            throw;
        }
        spdlog::info("[PostgreSqlBackend] Migration v{} applied: {}", m.version, m.description);
        at = m.version;
    }
    if (at != from) spdlog::info("[PostgreSqlBackend] Schema upgraded from v{} to v{}", from, at);
}

// Writes all records in one transaction or throws. An empty span or a null connection returns
// without an error.
void PostgreSqlBackend::store(std::span<const HistoryRecord> records) {
    std::lock_guard lock(mutex_);
    if (records.empty() || conn_ == nullptr) return;
    {
        Result begin = exec("BEGIN", {});
        if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) {
            const std::string error = lastError();
            spdlog::error("[PostgreSqlBackend] store() BEGIN failed: {}", error);
            throw std::runtime_error("PostgreSqlBackend store BEGIN failed: " + error);
        }
    }
    // The rows travel as COPY data, the server's own bulk path: no SQL text
    // is built from them, and one refused row fails the whole COPY, so the
    // call stays all or nothing.
    std::string error;
    {
        Result copy = exec("COPY tag_history (tag_path, timestamp, value, quality) FROM STDIN", {});
        if (PQresultStatus(copy.get()) != PGRES_COPY_IN) error = lastError();
    }
    if (error.empty()) {
        std::string data;
        data.reserve(records.size() * 64);
        for (const auto& r : records) {
            appendCopyText(data, r.tagPath);
            data += '\t';
            data += secondsText(r.timestamp);
            data += '\t';
            // A value that has no encoding is written as "s:", so the row keeps its time and
            // quality and the column is never NULL.
            appendCopyText(data, encodeHistoryValue(r.value).value_or("s:"));
            data += '\t';
            data += std::to_string(static_cast<int>(r.quality));
            data += '\n';
        }
        // A null message to PQputCopyEnd() ends the data normally. Success here only means that
        // the data was handed over; the server's verdict on the rows comes with the results read
        // next.
        if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(conn_, nullptr) != 1) {
            error = lastError();
        }
        // The COPY's outcome, then the end of its results.
        while (Result r{PQgetResult(conn_)}) {
            if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && error.empty()) error = lastError();
        }
        if (!error.empty()) spdlog::error("[PostgreSqlBackend] store() COPY failed: {}", error);
    }
    // The choice rests on error and not on the server's answer: COMMIT in an already failed
    // transaction rolls back, yet still reports PGRES_COMMAND_OK.
    Result end = exec(error.empty() ? "COMMIT" : "ROLLBACK", {});
    if (error.empty() && PQresultStatus(end.get()) != PGRES_COMMAND_OK) error = lastError();
    if (!error.empty()) throw std::runtime_error("PostgreSqlBackend store failed: " + error);
}

// Shared by queryRange() and queryLatest(). Their SQL must select timestamp, value and quality in
// this order, since columns are read by position; the tag path is filled in from the argument. A
// failure is logged under the name in what and gives an empty list.
std::vector<HistoryRecord> PostgreSqlBackend::readRows(const std::string& sql, const Params& params,
                                                       const std::string& tagPath, const char* what) {
    std::vector<HistoryRecord> out;
    Result r = exec(sql, params);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        spdlog::error("[PostgreSqlBackend] {}() failed: {}", what, lastError());
        return out;
    }
    const int rows = PQntuples(r.get());
    out.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        auto value = decodeHistoryValue(PQgetvalue(r.get(), i, 1));
        // A value that cannot be decoded drops its row, so a query may return fewer records than
        // its LIMIT let through.
        if (!value) continue;
        HistoryRecord rec;
        rec.tagPath = tagPath;
        rec.timestamp = std::stoll(PQgetvalue(r.get(), i, 0)) * kNanosPerSecond;
        rec.value = std::move(*value);
        rec.quality = static_cast<TagQuality>(std::stoi(PQgetvalue(r.get(), i, 2)));
        out.push_back(std::move(rec));
    }
    return out;
}

// Both ends are included, in whole seconds. Rows of the same second come in the order of their
// ids.
std::vector<HistoryRecord> PostgreSqlBackend::queryRange(const std::string& tagPath, TimePoint from, TimePoint to,
                                                         const std::string& /*connectionFilter*/,
                                                         std::size_t maxRows) {
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr || maxRows == 0) return {};
    std::string sql =
        "SELECT timestamp, value, quality FROM tag_history WHERE tag_path = $1 AND timestamp BETWEEN $2::bigint AND "
        "$3::bigint ORDER BY timestamp ASC, id ASC";
    Params params{tagPath, secondsText(from), secondsText(to)};
    // The LIMIT text and its parameter are added together, because the number of values must match
    // the placeholders. The cap is needed since size_t can exceed what a bigint holds.
    if (maxRows != kNoRowLimit) {
        sql += " LIMIT $4::bigint";
        params.emplace_back(std::to_string(std::min<std::size_t>(maxRows, INT64_MAX)));
    }
    return readRows(sql, params, tagPath, "queryRange");
}

// Among rows of the same newest second, the highest id wins, which is the one inserted last.
std::optional<HistoryRecord> PostgreSqlBackend::queryLatest(const std::string& tagPath, const std::string&) {
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr) return std::nullopt;
    auto rows = readRows("SELECT timestamp, value, quality FROM tag_history WHERE tag_path = $1 ORDER BY timestamp "
                         "DESC, id DESC LIMIT 1",
                         {tagPath}, tagPath, "queryLatest");
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// The bound is strict: for second 100, a row at 99 is found and one at 100 is not. Unlike
// queryLatest(), a failed read throws, so that the caller does not take it for a tag without
// earlier data.
std::optional<HistoryRecord> PostgreSqlBackend::queryPreceding(const std::string& tagPath, TimePoint before,
                                                               const std::string&) {
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr) return std::nullopt;
    Result r = exec("SELECT timestamp, value, quality FROM tag_history WHERE tag_path = $1 AND timestamp < $2::bigint "
                    "ORDER BY timestamp DESC, id DESC LIMIT 1",
                    {tagPath, secondsText(before)});
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        spdlog::error("[PostgreSqlBackend] queryPreceding() failed: {}", lastError());
        throw HistoryReadError("the history database failed reading the row before the range");
    }
    if (PQntuples(r.get()) == 0) return std::nullopt;
    auto value = decodeHistoryValue(PQgetvalue(r.get(), 0, 1));
    if (!value) return std::nullopt;
    return HistoryRecord{tagPath, std::move(*value), static_cast<TagQuality>(std::stoi(PQgetvalue(r.get(), 0, 2))),
                         std::stoll(PQgetvalue(r.get(), 0, 0)) * kNanosPerSecond, ""};
}

// Reads one page after the cursor, a pair of second and id. With cursor (100, 7) the row (100, 7)
// is left out, while (100, 8) and (101, 3) follow. The range's start is not used; the first call
// has to place the cursor at it, with an id below those of the rows wanted.
HistoryPage PostgreSqlBackend::queryRangePage(const std::string& tagPath, TimePoint, TimePoint to, std::size_t limit,
                                              std::int64_t cursorSecond, std::int64_t cursorId, const std::string&) {
    HistoryPage page;
    // Set before any early return, so an empty or failed page hands back the cursor it was given
    // and the caller can ask again from the same place.
    page.lastTimestamp = cursorSecond;
    page.lastId = cursorId;
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr || limit == 0) return page;
    Result r = exec("SELECT id, timestamp, value, quality FROM tag_history WHERE tag_path = $1 AND timestamp >= "
                    "$2::bigint AND timestamp <= $3::bigint AND (timestamp > $2::bigint OR id > $4::bigint) ORDER BY "
                    "timestamp ASC, id ASC LIMIT $5::bigint",
                    {tagPath, std::to_string(cursorSecond), secondsText(to), std::to_string(cursorId),
                     std::to_string(std::min<std::size_t>(limit, INT64_MAX))});
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        spdlog::error("[PostgreSqlBackend] queryRangePage() failed: {}", lastError());
        page.failed = true;
        return page;
    }
    const int rows = PQntuples(r.get());
    for (int i = 0; i < rows; ++i) {
        // The cursor moves before the value is decoded. A row that cannot be decoded is thus
        // passed once and not met again on the next page.
        page.lastId = std::stoll(PQgetvalue(r.get(), i, 0));
        page.lastTimestamp = std::stoll(PQgetvalue(r.get(), i, 1));
        auto value = decodeHistoryValue(PQgetvalue(r.get(), i, 2));
        if (!value) continue;
        page.records.push_back(HistoryRecord{tagPath, std::move(*value),
                                             static_cast<TagQuality>(std::stoi(PQgetvalue(r.get(), i, 3))),
                                             page.lastTimestamp * kNanosPerSecond, ""});
    }
    // Counts the rows read, not the records kept: with a limit of 100 and two undecodable rows,
    // the page has 98 records and more is still true. If the data ends exactly at the limit, the
    // next page is simply empty.
    page.more = static_cast<std::size_t>(rows) == limit;
    return page;
}

std::vector<std::string> PostgreSqlBackend::getAllPaths(const std::string&) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    if (!connectedLocked()) return out;
    Result r = exec("SELECT DISTINCT tag_path FROM tag_history ORDER BY tag_path ASC", {});
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        spdlog::error("[PostgreSqlBackend] getAllPaths() failed: {}", lastError());
        return out;
    }
    for (int i = 0; i < PQntuples(r.get()); ++i) out.emplace_back(PQgetvalue(r.get(), i, 0));
    return out;
}

// Deletes everything older than the cutoff in a single statement; rows in the cutoff's own second
// stay. A failure is only logged. pruneExpiredBatch() does the same work in limited steps.
void PostgreSqlBackend::pruneExpired(TimePoint cutoff) {
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr) return;
    Result r = exec("DELETE FROM tag_history WHERE timestamp < $1::bigint", {secondsText(cutoff)});
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        spdlog::error("[PostgreSqlBackend] pruneExpired() failed: {}", lastError());
    }
}

// Deletes at most maxRows expired rows and returns how many went. It looks first at the lowest
// ids, which are normally the oldest rows: with maxRows 1000 and ids from 5001 without gaps, the
// window ends at 6000, and only expired rows up to that id are deleted. This avoids searching the
// whole table by time, for which there is no index of its own.
std::uint64_t PostgreSqlBackend::pruneExpiredBatch(TimePoint cutoff, std::uint64_t maxRows, bool fullScan) {
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr || maxRows == 0) return 0;
    const std::string cut = secondsText(cutoff);
    const std::string limit = std::to_string(std::min<std::uint64_t>(maxRows, INT64_MAX));
    // A failed delete is logged and counts as 0, so the caller of this method cannot tell it from
    // a batch that found nothing.
    const auto deleted = [this](const Result& r) -> std::uint64_t {
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            spdlog::error("[PostgreSqlBackend] pruneExpiredBatch() failed: {}", lastError());
            return 0;
        }
        return std::strtoull(PQcmdTuples(r.get()), nullptr, 10);
    };
    std::uint64_t count = 0;
    Result window = exec("SELECT MAX(id) FROM (SELECT id FROM tag_history ORDER BY id LIMIT $1::bigint) w", {limit});
    if (PQresultStatus(window.get()) != PGRES_TUPLES_OK) {
        spdlog::error("[PostgreSqlBackend] pruneExpiredBatch() failed: {}", lastError());
        return 0;
    }
    // MAX over an empty table still returns one row, holding NULL, so counting rows alone would
    // not be enough.
    if (PQntuples(window.get()) > 0 && !PQgetisnull(window.get(), 0, 0)) {
        const std::string maxId = PQgetvalue(window.get(), 0, 0);
        if (std::stoll(maxId) > 0) {
            count = deleted(exec("DELETE FROM tag_history WHERE id <= $1::bigint AND timestamp < $2::bigint",
                                 {maxId, cut}));
        }
    }
    // Catches expired rows that sit behind newer ones in id order, such as old data imported late.
    // It searches by timestamp across the table, so it runs only on request and only if the window
    // yielded nothing.
    if (fullScan && count == 0) {
        count = deleted(exec("DELETE FROM tag_history WHERE id IN (SELECT id FROM tag_history WHERE timestamp < "
                             "$1::bigint LIMIT $2::bigint)",
                             {cut, limit}));
    }
    return count;
}

std::vector<AggregatedBucket> PostgreSqlBackend::queryAggregated(const std::string& tagPath, TimePoint from,
                                                                 TimePoint to, std::int32_t buckets,
                                                                 const std::string&) {
    std::vector<AggregatedBucket> out;
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr) return out;
    const BucketLayout layout = bucketLayout(from, to, buckets);
    // Built on first use and then shared by all instances, as the text depends on the dialect
    // alone. The values below must keep the order of its placeholders: start second, bucket width,
    // tag path, end second.
    static const std::string sql = buildServerAggregateSql(SqlDialect::PostgreSql);
    Result r = exec(sql, {std::to_string(layout.fromSecond), std::to_string(layout.width), tagPath,
                          std::to_string(layout.toSecond)});
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        spdlog::error("[PostgreSqlBackend] queryAggregated() failed: {}", lastError());
        return out;
    }
    const int rows = PQntuples(r.get());
    const int cols = PQnfields(r.get());
    // One set of cells is reused for all rows; each pass assigns every column, so no value is
    // carried over from the row before.
    std::vector<std::optional<std::string>> cells(static_cast<std::size_t>(cols));
    for (int i = 0; i < rows; ++i) {
        for (int c = 0; c < cols; ++c) {
            cells[static_cast<std::size_t>(c)] =
                PQgetisnull(r.get(), i, c) ? std::nullopt : std::optional<std::string>(PQgetvalue(r.get(), i, c));
        }
        if (auto b = bucketFromRow(cells, layout)) out.push_back(*b);
    }
    return out;
}

// Runs a caller's statement and returns its result only on success; otherwise it throws, after
// ending any transaction it opened. Needs mutex_ held. readOnly selects the kind of transaction,
// the expected status and the error prefix.
PostgreSqlBackend::Result PostgreSqlBackend::runChecked(const std::string& sql, const Params& params, bool readOnly,
                                                        const char* what) {
    if (!connectedLocked()) throw std::runtime_error("PostgreSqlBackend: not connected");
    const char* prefix = readOnly ? "runQuery failed: " : "runNonQuery failed: ";
    const auto fail = [&](const std::string& error) {
        spdlog::error("[PostgreSqlBackend] {} failed: {}", what, error);
        throw std::runtime_error(prefix + error);
    };
    // The caller's deadline becomes the server's time-out for this statement
    // alone: SET LOCAL ends with the transaction around it.
    const std::optional<long long> budget = statementMillisecondsLeft();
    // A read always gets a transaction, so that the server itself refuses writes in it. A write
    // needs one only to give SET LOCAL its scope; without a deadline it runs alone and commits by
    // itself.
    const bool transaction = readOnly || budget.has_value();
    if (transaction) {
        Result begin = exec(readOnly ? "BEGIN READ ONLY" : "BEGIN", {});
        if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) fail(lastError());
    }
    if (budget) {
        // SET takes no parameters, so the limit goes into the text; it is a number and cannot
        // carry SQL.
        Result limit = exec("SET LOCAL statement_timeout = " + std::to_string(*budget), {});
        if (PQresultStatus(limit.get()) != PGRES_COMMAND_OK) {
            const std::string error = lastError();
            exec("ROLLBACK", {});
            fail(error);
        }
    }
    Result r = exec(sql, params);
    const auto want = readOnly ? PGRES_TUPLES_OK : PGRES_COMMAND_OK;
    bool ok = PQresultStatus(r.get()) == want;
    // Message and SQLSTATE are taken before the transaction ends, because ROLLBACK replaces the
    // connection's message. The state points into r, which lives until the end of the method.
    std::string error = ok ? std::string() : lastError();
    const char* state = ok ? nullptr : PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    // Only a statement that was given a budget can count as stopped by its deadline. The same code
    // without one is reported as an ordinary failure.
    const bool cancelled = budget && state != nullptr && std::string_view(state) == "57014";
    if (transaction) {
        Result end = exec(ok ? "COMMIT" : "ROLLBACK", {});
        if (ok && PQresultStatus(end.get()) != PGRES_COMMAND_OK) {
            ok = false;
            error = lastError();
        }
    }
    // Thrown after the ROLLBACK above, so the connection is out of the transaction before the next
    // caller uses it. The separate type lets callers tell a deadline from a failed statement.
    if (cancelled) {
        spdlog::warn("[PostgreSqlBackend] {} stopped at its caller's deadline.", what);
        throw StatementDeadlineExceeded();
    }
    if (!ok) fail(error);
    return r;
}

namespace {

std::string keywordOf(const std::string& sql) { return stripLeadingSqlComments(sql); }

// The first word does not prove a read, as WITH can also lead an INSERT or DELETE in PostgreSQL.
// The read-only transaction in runChecked() is what refuses those; this check gives an early and
// clear error.
void requireQueryKeyword(const std::string& sql) {
    const std::string k = keywordOf(sql);
    if (k != "SELECT" && k != "WITH") throw std::runtime_error("runQuery is restricted to SELECT/WITH statements");
}

void requireNonQueryKeyword(const std::string& sql) {
    const std::string k = keywordOf(sql);
    if (k != "INSERT" && k != "UPDATE" && k != "DELETE") {
        throw std::runtime_error("runNonQuery is restricted to INSERT/UPDATE/DELETE; got '" + k + "'");
    }
}

// The count arrives as text and is empty for commands that have none. That case, and text that
// does not parse, give 0.
std::int32_t affected(pg_result* r) {
    const char* text = PQcmdTuples(r);
    if (text == nullptr || *text == '\0') return 0;
    return core::parseInt32Text(text).value_or(0);
}

}  // namespace

// Returns each cell as text under its column name. NULL becomes an empty string here, so a caller
// that must tell the two apart needs the overload with parameters. Two columns of the same name
// share one entry, and the later one stays.
std::vector<TextRow> PostgreSqlBackend::runQuery(const std::string& sql) {
    std::lock_guard lock(mutex_);
    if (!connectedLocked()) throw std::runtime_error("PostgreSqlBackend: not connected");
    requireQueryKeyword(sql);
    Result r = runChecked(sql, {}, true, "runQuery()");
    checkStatementRows(static_cast<std::size_t>(PQntuples(r.get())));
    std::vector<TextRow> out;
    const int cols = PQnfields(r.get());
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        TextRow row;
        for (int c = 0; c < cols; ++c) row[PQfname(r.get(), c)] = PQgetisnull(r.get(), i, c) ? "" : PQgetvalue(r.get(), i, c);
        out.push_back(std::move(row));
    }
    return out;
}

// Has the server plan the query without running it, which also checks its syntax, names and types.
// The number returned is the count of lines in the plan, not of rows the query would give.
std::optional<std::size_t> PostgreSqlBackend::explainQuery(const std::string& sql, const SqlParams& params) {
    std::lock_guard lock(mutex_);
    if (!connectedLocked()) throw std::runtime_error("PostgreSqlBackend: not connected");
    requireQueryKeyword(sql);
    // Parameters stay unbound: the server infers their types and plans for any value.
    const BoundSql bound = bindNamedParameters(sql, params, true);
    // One NULL per placeholder, since the number of values has to match the statement. The params
    // argument serves only to resolve the names.
    const Params texts(bound.values.size(), std::nullopt);
    Result r = runChecked("EXPLAIN " + bound.text, texts, true, "explainQuery()");
    const auto rows = static_cast<std::size_t>(PQntuples(r.get()));
    checkStatementRows(rows);
    return rows;
}

// Like the overload without parameters, but with named values and typed cells. The names are
// rewritten to numbered placeholders, and the values come back in that order, so texts must be
// filled in the same order.
std::vector<JsonRow> PostgreSqlBackend::runQuery(const std::string& sql, const SqlParams& params) {
    std::lock_guard lock(mutex_);
    if (!connectedLocked()) throw std::runtime_error("PostgreSqlBackend: not connected");
    requireQueryKeyword(sql);
    const BoundSql bound = bindNamedParameters(sql, params, true);
    Params texts;
    for (const auto& v : bound.values) texts.push_back(v.is_null() ? std::nullopt : std::optional(jsonParamText(v)));
    Result r = runChecked(bound.text, texts, true, "runQuery(params)");
    checkStatementRows(static_cast<std::size_t>(PQntuples(r.get())));
    std::vector<JsonRow> out;
    const int cols = PQnfields(r.get());
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        JsonRow row;
        for (int c = 0; c < cols; ++c) {
            // Starts as JSON null and stays so for SQL NULL.
            nlohmann::json cell;
            if (!PQgetisnull(r.get(), i, c)) {
                const std::string text = PQgetvalue(r.get(), i, c);
                // The column's type number decides, not the look of the text: "42" from a text
                // column stays a string. Where a number does not parse, the text is kept, so no
                // cell is lost.
                switch (PQftype(r.get(), c)) {
                    case 16: cell = text == "t" || text == "1" || text == "true"; break;
                    case 20:
                    case 21:
                    case 23:
                        if (auto v = core::parseInt64Text(text)) cell = *v; else cell = text;
                        break;
                    case 700:
                    case 701:
                    case 1700:
                        if (auto v = core::parseDoubleText(text)) cell = *v; else cell = text;
                        break;
                    default: cell = text;
                }
            }
            row[PQfname(r.get(), c)] = std::move(cell);
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::int32_t PostgreSqlBackend::runNonQuery(const std::string& sql) {
    std::lock_guard lock(mutex_);
    if (!connectedLocked()) throw std::runtime_error("PostgreSqlBackend: not connected");
    requireNonQueryKeyword(sql);
    // The Result is a temporary that lives until the end of this statement, so the raw pointer
    // stays valid while affected() reads it.
    return affected(runChecked(sql, {}, false, "runNonQuery()").get());
}

// Values are converted as in the query overload, with JSON null sent as SQL NULL. The keyword is
// checked on the caller's text, before the names are replaced.
std::int32_t PostgreSqlBackend::runNonQuery(const std::string& sql, const SqlParams& params) {
    std::lock_guard lock(mutex_);
    if (!connectedLocked()) throw std::runtime_error("PostgreSqlBackend: not connected");
    requireNonQueryKeyword(sql);
    const BoundSql bound = bindNamedParameters(sql, params, true);
    Params texts;
    for (const auto& v : bound.values) texts.push_back(v.is_null() ? std::nullopt : std::optional(jsonParamText(v)));
    return affected(runChecked(bound.text, texts, false, "runNonQuery(params)").get());
}

}  // namespace arvane::historian

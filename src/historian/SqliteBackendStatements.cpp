// The ad-hoc statements of SqliteBackend. Queries run on a read-only
// connection of their own, so the database itself refuses a query that would
// write and a long query never holds up history reads.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "historian/SqliteBackendDetail.h"
#include "historian/StatementDeadline.h"

namespace arvane::historian {
namespace {

// Every this many virtual-machine steps SQLite asks whether to go on; the
// clock read costs far less than the steps between two asks.
constexpr int kProgressSteps = 1000;

// While it lives, a statement on the connection ends (SQLITE_INTERRUPT) once
// the thread's statement deadline has passed.
class DeadlineHandler {
public:
    // The second look at the deadline is there for its throw: a deadline already past ends the
    // call here, before a statement starts and before a callback is installed, so nothing has to
    // be undone. A thread without a deadline gets no callback.
    explicit DeadlineHandler(SQLite::Database& db) : db_(db.getHandle()), deadline_(currentStatementDeadline()) {
        statementMillisecondsLeft();
        if (deadline_) sqlite3_progress_handler(db_, kProgressSteps, &DeadlineHandler::stop, this);
    }
    ~DeadlineHandler() {
        // The callback holds a pointer to this object, so it has to go before the object does. The
        // writer connection outlives the call, and a later statement on it would otherwise call
        // into a destroyed handler.
        if (deadline_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    }
    // SQLite keeps this object's address, so a copy's destructor would take the callback away from
    // the original.
    DeadlineHandler(const DeadlineHandler&) = delete;
    DeadlineHandler& operator=(const DeadlineHandler&) = delete;

    void throwIfPastDeadline() const {
        // Tells the callback's own interrupt from an ordinary SQL error. The catch blocks below
        // ask this first, so a time-out reaches the caller with its own exception type instead of
        // as a failed statement.
        if (stopped_) throw StatementDeadlineExceeded();
    }

private:
    static int stop(void* self) {
        auto* handler = static_cast<DeadlineHandler*>(self);
        // Returning 0 lets the statement go on, anything else interrupts it. deadline_ has a value
        // here because the callback is installed only when it does.
        if (StatementClock::now() < *handler->deadline_) return 0;
        handler->stopped_ = true;
        return 1;
    }

    sqlite3* db_;
    std::optional<StatementClock::time_point> deadline_;
    bool stopped_ = false;
};

// A read-only connection of its own for one caller-written query, so a long
// one never holds the connection that history reads share; it waits for a
// lock no longer than the caller's deadline allows.
struct BoundedConnection {
    explicit BoundedConnection(const std::string& path)
        : db(path, SQLite::OPEN_READONLY, busyTimeoutMs()), handler(db) {}

    static int busyTimeoutMs() {
        // Runs before the connection opens and throws if the deadline has passed. The progress
        // callback does not run while SQLite sleeps on a lock, so the wait needs this bound of its
        // own: with 200 ms left it is at most 200 ms.
        const auto left = statementMillisecondsLeft();
        return left ? static_cast<int>(std::min<long long>(*left, kBusyTimeoutMs)) : kBusyTimeoutMs;
    }
    void throwIfPastDeadline() const { handler.throwIfPastDeadline(); }

    // db has to stay above handler: the callback needs an open connection to be installed on, and
    // handler, destroyed first, removes it before the connection closes.
    SQLite::Database db;
    DeadlineHandler handler;
};

// The comparison is exact, so it relies on stripLeadingSqlComments giving the first keyword in
// upper case. WITH can also lead into an INSERT; that passes here and is then refused by the
// read-only connection.
bool isQueryKeyword(const std::string& k) { return k == "SELECT" || k == "WITH"; }
bool isChangeKeyword(const std::string& k) { return k == "INSERT" || k == "UPDATE" || k == "DELETE"; }

// index counts from 1, as SQLite numbers its parameters. Booleans become 1 or 0 because SQLite has
// no boolean type. An array or object lands in the default case, where get throws a JSON type
// error that the callers' SQLite::Exception handlers let through.
void bindJson(SQLite::Statement& statement, int index, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: statement.bind(index); break;
        case nlohmann::json::value_t::boolean: statement.bind(index, value.get<bool>() ? 1 : 0); break;
        case nlohmann::json::value_t::number_integer: statement.bind(index, value.get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned:
            statement.bind(index, static_cast<std::int64_t>(value.get<std::uint64_t>()));
            break;
        case nlohmann::json::value_t::number_float: statement.bind(index, value.get<double>()); break;
        default: statement.bind(index, value.get<std::string>()); break;
    }
}

// Goes by the cell and not by the column, since SQLite types each value on its own and one column
// can hold both numbers and text. Blobs fall through to the last line and come out as strings,
// like text.
nlohmann::json cellJson(const SQLite::Column& column) {
    if (column.isNull()) return nullptr;
    if (column.isInteger()) return column.getInt64();
    if (column.isFloat()) return column.getDouble();
    return column.getString();
}

}  // namespace

// A closed database answers with no rows before the keyword is looked at, so the caller cannot
// tell it from an empty result; explainQuery and runNonQuery throw instead.
std::vector<TextRow> SqliteBackend::runQuery(const std::string& sql) {
    std::vector<TextRow> rows;
    if (!connected_.load()) return rows;
    const std::string keyword = stripLeadingSqlComments(sql);
    if (!isQueryKeyword(keyword)) {
        spdlog::warn("[SqliteBackend] runQuery rejected non-SELECT statement (first keyword: '{}').", keyword);
        throw std::runtime_error("runQuery is restricted to SELECT/WITH statements; got '" + keyword + "'");
    }
    BoundedConnection reader(path_);
    try {
        SQLite::Statement q(reader.db, sql);
        while (q.executeStep()) {
            // Counts the row about to be built: with a limit of 100, the 101st throws before it is
            // stored. That exception is no SQLite::Exception, so the catch below lets it pass
            // unchanged.
            checkStatementRows(rows.size() + 1);
            TextRow row;
            // Cells are keyed by column name, so of two result columns with the same name the
            // later one wins. A NULL becomes empty text here, while the overload with parameters
            // keeps it as null.
            for (int c = 0; c < q.getColumnCount(); ++c) row[q.getColumnName(c)] = q.getColumn(c).getString();
            rows.push_back(std::move(row));
        }
    } catch (const SQLite::Exception& e) {
        reader.throwIfPastDeadline();
        spdlog::error("[SqliteBackend] runQuery() failed: {}", e.what());
        throw std::runtime_error(std::string("runQuery failed: ") + e.what());
    }
    return rows;
}

std::vector<JsonRow> SqliteBackend::runQuery(const std::string& sql, const SqlParams& params) {
    std::vector<JsonRow> rows;
    if (!connected_.load()) return rows;
    if (!isQueryKeyword(stripLeadingSqlComments(sql))) {
        spdlog::warn("[SqliteBackend] runQuery(params) rejected non-SELECT statement.");
        throw std::runtime_error("runQuery is restricted to SELECT/WITH statements");
    }
    const BoundSql bound = bindNamedParameters(sql, params, false);
    BoundedConnection reader(path_);
    try {
        SQLite::Statement q(reader.db, bound.text);
        // The values are bound by position, so bound.values must follow the order of the
        // placeholders in bound.text; value 0 goes to parameter 1.
        for (std::size_t i = 0; i < bound.values.size(); ++i) bindJson(q, static_cast<int>(i + 1), bound.values[i]);
        while (q.executeStep()) {
            checkStatementRows(rows.size() + 1);
            JsonRow row;
            for (int c = 0; c < q.getColumnCount(); ++c) row[q.getColumnName(c)] = cellJson(q.getColumn(c));
            rows.push_back(std::move(row));
        }
    } catch (const SQLite::Exception& e) {
        reader.throwIfPastDeadline();
        spdlog::error("[SqliteBackend] runQuery(params) failed: {}", e.what());
        throw std::runtime_error(std::string("runQuery failed: ") + e.what());
    }
    return rows;
}

// Has SQLite compile the query and describe its plan without running it, so a syntax error or an
// unknown table shows up as an exception. The result counts the lines of the plan, not the rows
// the query would give, and the thread's row limit applies to those lines.
std::optional<std::size_t> SqliteBackend::explainQuery(const std::string& sql, const SqlParams&) {
    if (!connected_.load()) throw std::runtime_error("SqliteBackend: database not open");
    if (!isQueryKeyword(stripLeadingSqlComments(sql)))
        throw std::runtime_error("runQuery is restricted to SELECT/WITH statements");
    // SQLite takes :name itself; left unbound, the plan holds for any value.
    BoundedConnection reader(path_);
    std::size_t rows = 0;
    try {
        SQLite::Statement q(reader.db, "EXPLAIN QUERY PLAN " + sql);
        while (q.executeStep()) checkStatementRows(++rows);
    } catch (const SQLite::Exception& e) {
        reader.throwIfPastDeadline();
        throw std::runtime_error(std::string("runQuery failed: ") + e.what());
    }
    return rows;
}

std::int32_t SqliteBackend::runNonQuery(const std::string& sql) {
    std::lock_guard lock(writeMutex_);
    if (!writer_) throw std::runtime_error("SqliteBackend: database not open");
    const std::string keyword = stripLeadingSqlComments(sql);
    // A change that starts with WITH is refused too, since the first keyword decides.
    if (!isChangeKeyword(keyword)) {
        spdlog::warn("[SqliteBackend] runNonQuery rejected statement (first keyword: '{}').", keyword);
        throw std::runtime_error("runNonQuery is restricted to INSERT/UPDATE/DELETE; got '" + keyword + "'");
    }
    // Made after the wait for the mutex, so a deadline that ran out in the queue throws before the
    // statement starts. It stands outside the try block so that the catch can ask it why the
    // statement ended.
    const DeadlineHandler handler(writer_->db);
    try {
        SQLite::Statement q(writer_->db, sql);
        return q.exec();
    } catch (const SQLite::Exception& e) {
        handler.throwIfPastDeadline();
        spdlog::error("[SqliteBackend] runNonQuery() failed: {}", e.what());
        throw std::runtime_error(std::string("runNonQuery failed: ") + e.what());
    }
}

std::int32_t SqliteBackend::runNonQuery(const std::string& sql, const SqlParams& params) {
    std::lock_guard lock(writeMutex_);
    if (!writer_) throw std::runtime_error("SqliteBackend: database not open");
    const std::string keyword = stripLeadingSqlComments(sql);
    if (!isChangeKeyword(keyword)) {
        spdlog::warn("[SqliteBackend] runNonQuery(params) rejected statement (first keyword: '{}').", keyword);
        throw std::runtime_error("runNonQuery is restricted to INSERT/UPDATE/DELETE; got '" + keyword + "'");
    }
    const BoundSql bound = bindNamedParameters(sql, params, false);
    const DeadlineHandler handler(writer_->db);
    try {
        SQLite::Statement q(writer_->db, bound.text);
        for (std::size_t i = 0; i < bound.values.size(); ++i) bindJson(q, static_cast<int>(i + 1), bound.values[i]);
        return q.exec();
    } catch (const SQLite::Exception& e) {
        handler.throwIfPastDeadline();
        spdlog::error("[SqliteBackend] runNonQuery(params) failed: {}", e.what());
        throw std::runtime_error(std::string("runNonQuery failed: ") + e.what());
    }
}

}  // namespace arvane::historian

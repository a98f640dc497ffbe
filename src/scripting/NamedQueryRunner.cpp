/*
 * Converts a stored query's parameters to their declared types and runs one reading statement on a
 * SQLite file, giving each row as a JSON object keyed by column name. The map that
 * buildParameterValues makes goes into runReadOnlyQuery, where bindNamedParameters turns it and
 * the SQL into a text with a list of values, bound by position. The connection, the statement and
 * the deadline watch live for one call; only the deadline comes from outside, from the calling
 * thread. A request that cannot be accepted ends in InvalidQueryError, a failure of the database
 * in std::runtime_error.
 */
#include "scripting/NamedQueryRunner.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/base/Ascii.h"
#include "historian/StatementDeadline.h"

namespace arvane::scripting {

namespace {

using json = nlohmann::json;

// Being noreturn, it lets each type branch of convertParameter end in a refusal without a return
// value. The message shows the type as the definition spells it, not lower-cased.
[[noreturn]] void refuseParameter(const std::string& name, const std::string& type) {
    throw InvalidQueryError("parameter '" + name + "' is not a valid " + type);
}

// Null passes through before the type is looked at, so it is accepted even under an unknown type.
// Each type branch returns or refuses, so a value never falls into the next one's rules.
json convertParameter(const std::string& name, const std::string& type, const json& value) {
    if (value.is_null()) return nullptr;
    const std::string kind = core::lowerAscii(type);
    if (kind == "string" || kind == "text") {
        if (value.is_string()) return value;
        // The JSON spelling becomes the text: 5 gives "5" and true gives "true".
        if (value.is_number() || value.is_boolean()) return value.dump();
        refuseParameter(name, type);
    }
    if (kind == "int" || kind == "integer" || kind == "long") {
        if (value.is_number_integer()) return value.get<std::int64_t>();
        if (value.is_number_float()) {
            const double d = value.get<double>();
            // Only whole numbers pass: 3.0 gives 3, while 3.5 drops to the refusal. The bound
            // stays below 2^63 (about 9.22e18), so the cast cannot overflow; NaN and the
            // infinities fail the tests too.
            if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
        }
        if (value.is_string()) {
            const std::string text = value.get<std::string>();
            char* end = nullptr;
            // strtoll reports overflow through errno and never clears it, so a stale value would
            // refuse a good number.
            errno = 0;
            const long long n = std::strtoll(text.c_str(), &end, 10);
            // The number must reach the end of the text: "42" passes, "42x" does not. Empty text
            // needs its own test, because there the end pointer equals the start and would look
            // like a full match.
            if (!text.empty() && end == text.c_str() + text.size() && errno == 0) return static_cast<std::int64_t>(n);
        }
        refuseParameter(name, type);
    }
    if (kind == "float" || kind == "double" || kind == "number" || kind == "real") {
        if (value.is_number()) return value.get<double>();
        if (value.is_string()) {
            const std::string text = value.get<std::string>();
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            // The finite test refuses "nan" and "inf", which strtod reads, and also "1e400", which
            // overflows to infinity.
            if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(d)) return d;
        }
        refuseParameter(name, type);
    }
    if (kind == "bool" || kind == "boolean") {
        if (value.is_boolean()) return value;
        // Any integer but 0 counts as true, whereas text must be one of the four spellings below,
        // in any case; a float is refused.
        if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
        if (value.is_string()) {
            const std::string text = core::lowerAscii(value.get<std::string>());
            if (text == "true" || text == "1") return true;
            if (text == "false" || text == "0") return false;
        }
        refuseParameter(name, type);
    }
    throw InvalidQueryError("parameter '" + name + "' has the unsupported type '" + type + "'");
}

// Packs three bytes into 24 bits and writes them as four 6-bit characters. Bytes past the end
// count as zero and their places become '=': the single byte 0x4D gives 0x4D0000, indexes 19 and
// 16, and so "TQ==". Size 0 gives an empty string without reading the data.
std::string base64(const unsigned char* data, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[n & 63] : '=';
    }
    return out;
}

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Ends the statement (SQLITE_INTERRUPT) once the deadline has passed.
struct DeadlineWatch {
    std::optional<historian::StatementClock::time_point> deadline;
    bool stopped = false;

    // SQLite calls this while a statement runs, and a non-zero return interrupts it. The deadline
    // is read unchecked, so the handler may be installed only when there is one.
    static int stop(void* self) {
        auto* watch = static_cast<DeadlineWatch*>(self);
        if (historian::StatementClock::now() < *watch->deadline) return 0;
        watch->stopped = true;
        return 1;
    }
};

// The message belongs to the connection; the exception copies it before unwinding closes the
// database.
[[noreturn]] void databaseError(sqlite3* db) { throw std::runtime_error(sqlite3_errmsg(db)); }

// Checks what follows the first statement: the rest of "SELECT 1; ;" passes, that of "SELECT 1;
// SELECT 2" does not. A trailing SQL comment counts as further text.
bool onlyWhiteSpaceOrSemicolons(const char* text) {
    for (; *text != '\0'; ++text) {
        if (!std::isspace(static_cast<unsigned char>(*text)) && *text != ';') return false;
    }
    return true;
}

// Positions count from 1. Integers are tested before numbers in general, since is_number holds for
// both and a double would lose digits beyond 2^53.
void bindValue(sqlite3* db, sqlite3_stmt* statement, int index, const json& value) {
    int rc = SQLITE_OK;
    if (value.is_null()) rc = sqlite3_bind_null(statement, index);
    else if (value.is_boolean()) rc = sqlite3_bind_int(statement, index, value.get<bool>() ? 1 : 0);
    else if (value.is_number_integer()) rc = sqlite3_bind_int64(statement, index, value.get<std::int64_t>());
    else if (value.is_number()) rc = sqlite3_bind_double(statement, index, value.get<double>());
    else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the JSON value need not outlive the
        // call.
        rc = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    } else {
        throw InvalidQueryError("a parameter value must be a scalar");
    }
    if (rc != SQLITE_OK) databaseError(db);
}

json columnValue(sqlite3_stmt* statement, int column) {
    // SQLite types each value, not the column, so one column may give a number in one row and text
    // in the next. Text and blobs are copied out here because the next step invalidates their
    // pointers.
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT: return sqlite3_column_double(statement, column);
        case SQLITE_TEXT:
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        case SQLITE_BLOB: {
            const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
            return base64(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        }
        default: return nullptr;
    }
}

}  // namespace

// Entries without a string name are skipped, a missing type means "string", and supplied names the
// definition does not list are ignored. If a name is listed twice, the later entry wins.
historian::SqlParams buildParameterValues(const json& definition, const json& supplied) {
    historian::SqlParams out;
    const auto list = definition.find("parameters");
    if (list == definition.end() || !list->is_array()) return out;
    for (const auto& entry : *list) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        const std::string name = entry["name"].get<std::string>();
        const std::string type = entry.value("type", std::string("string"));
        // A supplied null counts as given: it stays null and does not bring in the default.
        const bool given = supplied.is_object() && supplied.contains(name);
        if (!given && !entry.contains("defaultValue")) {
            throw InvalidQueryError("missing value for parameter '" + name + "'");
        }
        out[name] = convertParameter(name, type, given ? supplied[name] : entry["defaultValue"]);
    }
    return out;
}

std::vector<json> runReadOnlyQuery(const std::filesystem::path& database, const std::string& sql,
                                   const historian::SqlParams& params, std::size_t rowCap) {
    if (sql.find_first_not_of(" \t\r\n;") == std::string::npos) throw InvalidQueryError("the query has no SQL");
    const historian::BoundSql bound = historian::bindNamedParameters(sql, params, false);

    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before the result is checked, because a failed open usually still hands back a
    // connection that must be closed.
    const std::unique_ptr<sqlite3, CloseDatabase> db(raw);
    if (opened != SQLITE_OK) {
        throw std::runtime_error("cannot open the history database: " +
                                 std::string(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
    }
    // The caller's deadline bounds the wait for a lock and the statement.
    const auto deadline = historian::currentStatementDeadline();
    const auto left = historian::statementMillisecondsLeft();
    // With 1200 ms left a lock is waited for at most 1200 ms; with more than 5000 left, or no
    // deadline, 5000.
    sqlite3_busy_timeout(db.get(), left ? static_cast<int>(std::min<long long>(*left, 5000)) : 5000);
    DeadlineWatch watch{deadline};
    // Called about every 1000 virtual machine instructions, so even a query that finds no row for
    // a long time is stopped. The handler keeps a pointer to watch, which must stay in place while
    // the statement runs.
    if (deadline) sqlite3_progress_handler(db.get(), 1000, &DeadlineWatch::stop, &watch);

    sqlite3_stmt* prepared = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db.get(), bound.text.c_str(), static_cast<int>(bound.text.size()), &prepared, &tail) !=
        SQLITE_OK) {
        databaseError(db.get());
    }
    // Declared after the connection, so it is finalized before the connection closes.
    const std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(prepared);
    // SQL made up only of comments passes the first test, prepares without error and gives a null
    // statement.
    if (!statement) throw InvalidQueryError("the query has no SQL");
    if (tail != nullptr && !onlyWhiteSpaceOrSemicolons(tail)) {
        throw InvalidQueryError("a named query runs a single statement");
    }
    // The engine's own verdict, not the first keyword: a WITH that hides a
    // write, or a pragma with side effects, is refused here.
    if (sqlite3_stmt_readonly(statement.get()) == 0 || sqlite3_column_count(statement.get()) == 0) {
        throw InvalidQueryError("a named query on the default database may only read");
    }
    for (std::size_t i = 0; i < bound.values.size(); ++i) {
        bindValue(db.get(), statement.get(), static_cast<int>(i + 1), bound.values[i]);
    }

    std::vector<json> rows;
    const int columns = sqlite3_column_count(statement.get());
    // The cap is checked before each step, so no surplus row is computed and a cap of 0 runs
    // nothing. The caller is not told when rows were cut off.
    while (rows.size() < rowCap) {
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) break;
        // Tested before the general error, or a passed deadline would surface as SQLite's
        // "interrupted" message.
        if (watch.stopped) throw historian::StatementDeadlineExceeded();
        if (rc != SQLITE_ROW) databaseError(db.get());
        json row = json::object();
        // Columns of the same name share one key and the last one wins: SELECT 1 AS a, 2 AS a
        // gives a = 2.
        for (int c = 0; c < columns; ++c) row[sqlite3_column_name(statement.get(), c)] = columnValue(statement.get(), c);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace arvane::scripting

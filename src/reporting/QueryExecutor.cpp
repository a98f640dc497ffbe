/*
 * Runs one SELECT on a SQLite connection and gives its rows out singly through a cursor or all
 * together as JSON objects. open is the way in: it checks the text, requires a value for each
 * :name parameter, adds a row limit, prepares the statement, asks SQLite whether it is read-only,
 * binds the values and hands the statement to a QueryCursor, which owns it from then on. execute
 * reads such a cursor to its end. The text scans step over quoted runs, so words and signs inside
 * them do not count.
 */
#include "reporting/QueryExecutor.h"

#include <sqlite3.h>

#include <cctype>
#include <unordered_set>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <spdlog/spdlog.h>

namespace arvane::reporting {

namespace {

// The cast matters because isalpha is undefined for negative values, which a plain char above 0x7F
// can have.
bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Index just past a literal or quoted identifier opening at i, or npos when
// it does not close.
std::size_t skipQuoted(std::string_view s, std::size_t i) {
    const char q = s[i];
    std::size_t j = i + 1;
    while (j < s.size()) {
        if (s[j] == q) {
            // A doubled single quote is a quote within the literal, so 'it''s' is one run. Doubled
            // double quotes need no such case: the first ends one run and the second opens the
            // next in the caller's loop, which covers the same characters.
            if (q == '\'' && j + 1 < s.size() && s[j + 1] == '\'') {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return std::string_view::npos;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Lets a unique_ptr finalize the statement when open throws between preparing it and handing it to
// the cursor.
struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};

// Missing bytes of the last group count as zero and their characters are replaced by '=', so the
// single byte 0x4D gives "TQ==". With n at 0 the data pointer is not touched.
std::string base64(const unsigned char* data, std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        const unsigned b0 = data[i], b1 = i + 1 < n ? data[i + 1] : 0, b2 = i + 2 < n ? data[i + 2] : 0;
        const unsigned v = (b0 << 16) | (b1 << 8) | b2;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

}  // namespace

// Copies everything except comments. The line break that ends a "--" comment is kept, so the next
// line stays separate from the text before it.
std::string stripSqlComments(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        // Quoted text is copied whole, which keeps a "--" inside a literal from being taken for a
        // comment. A quote that does not close is copied up to the end.
        if (c == '\'' || c == '"') {
            const std::size_t end = skipQuoted(s, i);
            const std::size_t stop = end == std::string_view::npos ? s.size() : end;
            out.append(s.substr(i, stop - i));
            i = stop;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const auto end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// Compares whole words without regard to case, so LIMIT is found in "limit 5" but not in
// "rate_limit". Comments are not recognised here, which is why callers pass text that went through
// stripSqlComments.
bool containsSqlKeyword(std::string_view s, std::string_view keyword) {
    const std::string want = upper(keyword);
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            i = skipQuoted(s, i);
            // An unclosed quote takes up the rest of the text, so the scan ends without a match.
            if (i == std::string_view::npos) return false;
        } else if (isWordStart(c)) {
            const std::size_t start = i;
            while (i < s.size() && isWordChar(s[i])) ++i;
            if (upper(s.substr(start, i - start)) == want) return true;
        } else {
            ++i;
        }
    }
    return false;
}

// Text made up of white space alone gives an empty string, which checkStatement relies on to
// detect an empty query.
std::string trimSql(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// Throws InvalidQueryError at the first rule broken and returns nothing otherwise. The text must
// begin with SELECT once comments and outer white space are gone, so a query starting with WITH is
// refused.
void QueryExecutor::checkStatement(std::string_view sql) {
    const std::string stripped = stripSqlComments(sql);
    const std::string trimmed = trimSql(stripped);
    if (trimmed.empty()) throw InvalidQueryError("QueryExecutor: empty SQL");
    if (trimmed.size() < 6 || upper(std::string_view(trimmed).substr(0, 6)) != "SELECT")
        throw InvalidQueryError("QueryExecutor: only SELECT statements are allowed");
    // Without this test a longer word such as "SELECTED" would pass on its first six letters.
    if (trimmed.size() > 6 && isWordChar(trimmed[6])) throw InvalidQueryError("QueryExecutor: malformed SELECT keyword");
    std::size_t i = 0;
    const std::string_view s = stripped;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            i = skipQuoted(s, i);
            if (i == std::string_view::npos) break;
        } else if (c == ';') {
            // One semicolon at the end is fine. Comments are already stripped, so a remark behind
            // it does not count as a second statement.
            if (!trimSql(s.substr(i + 1)).empty())
                throw InvalidQueryError("QueryExecutor: statement chaining (;) not allowed");
            break;
        } else {
            ++i;
        }
    }
    // The match is by word and not by syntax: a call of the replace() function is refused too,
    // while a column named updated_at or a quoted 'DELETE' passes.
    for (const char* kw : {"PRAGMA", "ATTACH", "DETACH", "INSERT", "UPDATE", "DELETE", "DROP", "CREATE", "ALTER", "REPLACE"}) {
        if (containsSqlKeyword(stripped, kw)) throw InvalidQueryError(std::string("QueryExecutor: blocked keyword '") + kw + "'");
    }
    if (containsSqlKeyword(stripped, "VACUUM")) throw InvalidQueryError("QueryExecutor: blocked keyword 'VACUUM'");
}

// Collects names in the :name form without the colon, in order of first appearance and without
// repeats: ":from AND :to OR :from" gives from, to. A colon within a literal or comment is
// ignored.
std::vector<std::string> QueryExecutor::parameterNames(std::string_view sql) {
    const std::string stripped = stripSqlComments(sql);
    const std::string_view s = stripped;
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            i = skipQuoted(s, i);
            if (i == std::string_view::npos) break;
        } else if (c == ':' && i + 1 < s.size() && isWordStart(s[i + 1])) {
            // Steps over the colon first, so the name starts at its first letter.
            const std::size_t start = ++i;
            while (i < s.size() && isWordChar(s[i])) ++i;
            std::string name(s.substr(start, i - start));
            if (seen.insert(name).second) names.push_back(std::move(name));
        } else {
            ++i;
        }
    }
    return names;
}

// Puts the clause ahead of a final semicolon: with maxRows 5, "SELECT a FROM t;" becomes "SELECT a
// FROM t LIMIT 5;".
std::string QueryExecutor::applyRowLimit(std::string_view sql, std::uint64_t maxRows) {
    // A LIMIT word outside quotes and comments, even in a subquery, leaves the text as it is. The
    // cursor counts rows itself, so maxRows holds in that case too.
    if (containsSqlKeyword(stripSqlComments(sql), "LIMIT")) return std::string(sql);
    std::string text = trimSql(sql);
    bool semicolon = false;
    if (!text.empty() && text.back() == ';') {
        text.pop_back();
        text = trimSql(text);
        semicolon = true;
    }
    // A trailing line comment would swallow the clause; a line break ends it.
    const auto lastLine = text.rfind('\n');
    // Only the last line matters, since earlier line comments have already ended. If stripping
    // makes that line shorter it holds a comment, so "SELECT a FROM t -- all" gets its LIMIT on a
    // new line.
    if (stripSqlComments(text.substr(lastLine == std::string::npos ? 0 : lastLine)).size() !=
        text.size() - (lastLine == std::string::npos ? 0 : lastLine))
        text += "\n";
    else
        text += " ";
    text += "LIMIT " + std::to_string(maxRows);
    if (semicolon) text += ";";
    return text;
}

// Maps the JSON type to a SQLite type, with booleans stored as 1 or 0. Arrays and objects have no
// counterpart and throw. The caller keeps ownership of the statement.
void QueryExecutor::bindParameter(sqlite3_stmt* stmt, const std::string& name, const nlohmann::json& value) {
    const int index = sqlite3_bind_parameter_index(stmt, (":" + name).c_str());
    // SQLite counts parameters from 1 and answers 0 for a name the statement does not have, so
    // there is nothing to bind.
    if (index == 0) return;
    int rc = SQLITE_OK;
    switch (value.type()) {
        case nlohmann::json::value_t::null: rc = sqlite3_bind_null(stmt, index); break;
        case nlohmann::json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            // SQLITE_TRANSIENT makes SQLite copy the text, so the JSON value need not outlive this
            // call. The explicit length spares a search for a terminator.
            rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case nlohmann::json::value_t::boolean: rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0); break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_float: rc = sqlite3_bind_double(stmt, index, value.get<double>()); break;
        default: throw InvalidQueryError("QueryExecutor: unsupported parameter type for ':" + name + "'");
    }
    if (rc != SQLITE_OK) throw SQLite::Exception(sqlite3_db_handle(stmt), rc);
}

QueryCursor::QueryCursor(sqlite3_stmt* stmt, std::uint64_t maxRows) noexcept
    : stmt_(stmt), columns_(sqlite3_column_count(stmt)), maxRows_(maxRows) {}

// The source is left with a null statement, so its destructor has nothing to finalize and its next
// returns false.
QueryCursor::QueryCursor(QueryCursor&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      columns_(other.columns_),
      maxRows_(other.maxRows_),
      rows_(other.rows_) {}

QueryCursor& QueryCursor::operator=(QueryCursor&& other) noexcept {
    if (this != &other) {
        // The statement held so far has to go before the new one takes its place, or it would
        // leak. The self-assignment test keeps it from finalizing the one it is about to keep.
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        columns_ = other.columns_;
        maxRows_ = other.maxRows_;
        rows_ = other.rows_;
    }
    return *this;
}

QueryCursor::~QueryCursor() { sqlite3_finalize(stmt_); }

// SQLite may return null for a name, and building a string from null is not allowed, so callers
// get an empty string instead.
const char* QueryCursor::columnName(int column) const noexcept {
    const char* name = sqlite3_column_name(stmt_, column);
    return name != nullptr ? name : "";
}

bool QueryCursor::next() {
    // The count is tested before stepping, so no row beyond maxRows is fetched, and a maxRows of 0
    // gives no rows at all.
    if (stmt_ == nullptr || rows_ >= maxRows_) return false;
    const int step = sqlite3_step(stmt_);
    if (step == SQLITE_DONE) return false;
    if (step != SQLITE_ROW) throw SQLite::Exception(sqlite3_db_handle(stmt_), step);
    ++rows_;
    return true;
}

// Ask for the type before reading the value, because a getter that converts the value can make
// SQLite's answer meaningless. execute follows this order.
QueryCellType QueryCursor::type(int column) const noexcept {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return QueryCellType::integer;
        case SQLITE_FLOAT: return QueryCellType::real;
        case SQLITE_TEXT: return QueryCellType::text;
        case SQLITE_BLOB: return QueryCellType::blob;
        default: return QueryCellType::null;
    }
}

std::int64_t QueryCursor::integer(int column) const noexcept {
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

double QueryCursor::real(int column) const noexcept { return sqlite3_column_double(stmt_, column); }

// The view points into memory owned by SQLite and ends with the next step or the cursor, so copy
// the text to keep it. The length is asked for after the text, so that it counts the bytes of the
// UTF-8 form.
std::string_view QueryCursor::text(int column) const noexcept {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (t == nullptr) return {};
    return {t, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

// An empty blob comes back as a null pointer with length 0, which base64 turns into an empty
// string.
std::string QueryCursor::blobText(int column) const {
    const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
    return base64(b, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// The parameter values are checked before the statement is prepared, and values the SQL does not
// mention are ignored. The cursor's statement belongs to the connection in db_, so the connection
// has to stay open as long as the cursor is in use.
QueryCursor QueryExecutor::open(const QueryRequest& request) const {
    checkStatement(request.sql);
    const auto names = parameterNames(request.sql);
    for (const auto& n : names) {
        if (request.params.find(n) == request.params.end())
            throw InvalidQueryError("QueryExecutor: missing value for parameter ':" + n + "'");
    }
    const std::string text = applyRowLimit(request.sql, request.maxRows);
    spdlog::debug("[QueryExecutor] Executing: {}", text);
    sqlite3* handle = db_->getHandle();
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(handle, text.c_str(), static_cast<int>(text.size()), &raw, nullptr);
    // Takes ownership at once, so each throw below finalizes the statement.
    std::unique_ptr<sqlite3_stmt, StmtDeleter> stmt(raw);
    if (rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
    // SQLite reports success with a null statement when the text holds nothing to run.
    if (!stmt) throw InvalidQueryError("QueryExecutor: empty SQL");
    // The text checks above are a first fence; SQLite's own verdict decides.
    if (sqlite3_stmt_readonly(stmt.get()) == 0) throw InvalidQueryError("QueryExecutor: statement is not read-only");
    for (const auto& n : names) bindParameter(stmt.get(), n, request.params.at(n));
    // release hands the statement over; the cursor's destructor finalizes it from here on.
    return QueryCursor(stmt.release(), request.maxRows);
}

// Holds the whole result in memory, up to maxRows rows; for large results read the cursor from
// open row by row.
std::vector<nlohmann::json> QueryExecutor::execute(const QueryRequest& request) const {
    QueryCursor cursor = open(request);
    std::vector<nlohmann::json> rows;
    const int columns = cursor.columnCount();
    while (cursor.next()) {
        nlohmann::json row = nlohmann::json::object();
        for (int c = 0; c < columns; ++c) {
            // Cells are keyed by column name, so of two columns with the same name the later one
            // stays. Use aliases in the SQL to keep both.
            nlohmann::json& cell = row[cursor.columnName(c)];
            switch (cursor.type(c)) {
                case QueryCellType::integer: cell = cursor.integer(c); break;
                case QueryCellType::real: cell = cursor.real(c); break;
                case QueryCellType::text: cell = std::string(cursor.text(c)); break;
                case QueryCellType::blob: cell = cursor.blobText(c); break;
                case QueryCellType::null: cell = nullptr; break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// A read-only connection does not create a missing file, so opening one throws. The timeout is how
// long SQLite waits on a lock held by another connection before it reports busy.
std::unique_ptr<SQLite::Database> openReadOnlyDatabase(const std::string& path, int busyTimeoutMs) {
    return std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY, busyTimeoutMs);
}

}  // namespace arvane::reporting

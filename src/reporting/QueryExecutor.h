#pragma once
// Runs one read-only SELECT with :name parameters on an SQLite database and
// returns its rows as JSON objects. The guard between user-written SQL and
// the historian's local database: one statement, SELECT only, no statement
// that SQLite itself does not call read-only, every :name bound, and at most
// `maxRows` rows (a LIMIT clause and a cap while stepping).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
}

struct sqlite3_stmt;

namespace arvane::reporting {

class InvalidQueryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct QueryRequest {
    std::string sql;
    std::unordered_map<std::string, nlohmann::json> params;
    std::uint64_t maxRows = 50000;
};

inline constexpr std::uint64_t kReportRowCap = 50000;

enum class QueryCellType { null, integer, real, text, blob };

// One checked, bound statement stepped a row at a time, so a caller that only
// writes rows out (the exporters) never holds the whole result. Cell views
// stay valid until the next call to next().
class QueryCursor final {
public:
    QueryCursor(QueryCursor&&) noexcept;
    QueryCursor& operator=(QueryCursor&&) noexcept;
    ~QueryCursor();

    int columnCount() const noexcept { return columns_; }
    // Never null: a column without a name is "".
    const char* columnName(int column) const noexcept;
    // False at the end of the result or once `maxRows` rows were read.
    bool next();

    QueryCellType type(int column) const noexcept;
    std::int64_t integer(int column) const noexcept;
    double real(int column) const noexcept;
    std::string_view text(int column) const noexcept;
    // A blob cell as base64 text, the form the JSON rows carry it in.
    std::string blobText(int column) const;

private:
    friend class QueryExecutor;
    QueryCursor(sqlite3_stmt* stmt, std::uint64_t maxRows) noexcept;

    sqlite3_stmt* stmt_ = nullptr;
    int columns_ = 0;
    std::uint64_t maxRows_ = 0;
    std::uint64_t rows_ = 0;
};

class QueryExecutor final {
public:
    explicit QueryExecutor(SQLite::Database& db) : db_(&db) {}

    std::vector<nlohmann::json> execute(const QueryRequest& request) const;
    // The same checks and binding as execute(), the rows left to the caller.
    QueryCursor open(const QueryRequest& request) const;

    static void checkStatement(std::string_view sql);
    static std::vector<std::string> parameterNames(std::string_view sql);
    static std::string applyRowLimit(std::string_view sql, std::uint64_t maxRows);
    static void bindParameter(sqlite3_stmt* stmt, const std::string& name, const nlohmann::json& value);

private:
    SQLite::Database* db_;
};

std::string stripSqlComments(std::string_view sql);
bool containsSqlKeyword(std::string_view sql, std::string_view keyword);
std::string trimSql(std::string_view sql);

// A new read-only connection (no create, no write) with the given busy timeout.
std::unique_ptr<SQLite::Database> openReadOnlyDatabase(const std::string& path, int busyTimeoutMs = 0);

}  // namespace arvane::reporting

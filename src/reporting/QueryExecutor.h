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

class QueryExecutor final {
public:
    explicit QueryExecutor(SQLite::Database& db) : db_(&db) {}

    std::vector<nlohmann::json> execute(const QueryRequest& request) const;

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

// The ad-hoc statements of SqliteBackend. Queries run on the read-only
// connection, so the database itself refuses a query that would write.
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "historian/SqliteBackendDetail.h"

namespace arvane::historian {
namespace {

bool isQueryKeyword(const std::string& k) { return k == "SELECT" || k == "WITH"; }
bool isChangeKeyword(const std::string& k) { return k == "INSERT" || k == "UPDATE" || k == "DELETE"; }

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

nlohmann::json cellJson(const SQLite::Column& column) {
    if (column.isNull()) return nullptr;
    if (column.isInteger()) return column.getInt64();
    if (column.isFloat()) return column.getDouble();
    return column.getString();
}

}  // namespace

std::vector<TextRow> SqliteBackend::runQuery(const std::string& sql) {
    std::vector<TextRow> rows;
    std::lock_guard lock(readMutex_);
    if (!reader_) return rows;
    const std::string keyword = stripLeadingSqlComments(sql);
    if (!isQueryKeyword(keyword)) {
        spdlog::warn("[SqliteBackend] runQuery rejected non-SELECT statement (first keyword: '{}').", keyword);
        throw std::runtime_error("runQuery is restricted to SELECT/WITH statements; got '" + keyword + "'");
    }
    try {
        SQLite::Statement q(reader_->db, sql);
        while (q.executeStep()) {
            TextRow row;
            for (int c = 0; c < q.getColumnCount(); ++c) row[q.getColumnName(c)] = q.getColumn(c).getString();
            rows.push_back(std::move(row));
        }
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] runQuery() failed: {}", e.what());
        throw std::runtime_error(std::string("runQuery failed: ") + e.what());
    }
    return rows;
}

std::vector<JsonRow> SqliteBackend::runQuery(const std::string& sql, const SqlParams& params) {
    std::vector<JsonRow> rows;
    std::lock_guard lock(readMutex_);
    if (!reader_) return rows;
    if (!isQueryKeyword(stripLeadingSqlComments(sql))) {
        spdlog::warn("[SqliteBackend] runQuery(params) rejected non-SELECT statement.");
        throw std::runtime_error("runQuery is restricted to SELECT/WITH statements");
    }
    const BoundSql bound = bindNamedParameters(sql, params, false);
    try {
        SQLite::Statement q(reader_->db, bound.text);
        for (std::size_t i = 0; i < bound.values.size(); ++i) bindJson(q, static_cast<int>(i + 1), bound.values[i]);
        while (q.executeStep()) {
            JsonRow row;
            for (int c = 0; c < q.getColumnCount(); ++c) row[q.getColumnName(c)] = cellJson(q.getColumn(c));
            rows.push_back(std::move(row));
        }
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] runQuery(params) failed: {}", e.what());
        throw std::runtime_error(std::string("runQuery failed: ") + e.what());
    }
    return rows;
}

std::int32_t SqliteBackend::runNonQuery(const std::string& sql) {
    std::lock_guard lock(writeMutex_);
    if (!writer_) throw std::runtime_error("SqliteBackend: database not open");
    const std::string keyword = stripLeadingSqlComments(sql);
    if (!isChangeKeyword(keyword)) {
        spdlog::warn("[SqliteBackend] runNonQuery rejected statement (first keyword: '{}').", keyword);
        throw std::runtime_error("runNonQuery is restricted to INSERT/UPDATE/DELETE; got '" + keyword + "'");
    }
    try {
        SQLite::Statement q(writer_->db, sql);
        return q.exec();
    } catch (const SQLite::Exception& e) {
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
    try {
        SQLite::Statement q(writer_->db, bound.text);
        for (std::size_t i = 0; i < bound.values.size(); ++i) bindJson(q, static_cast<int>(i + 1), bound.values[i]);
        return q.exec();
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] runNonQuery(params) failed: {}", e.what());
        throw std::runtime_error(std::string("runNonQuery failed: ") + e.what());
    }
}

}  // namespace arvane::historian

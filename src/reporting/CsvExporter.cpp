#include "reporting/CsvExporter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/base/ValueText.h"
#include "reporting/QueryExecutor.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportDefinition.h"

namespace arvane::reporting {

const std::vector<nlohmann::json>* namedQueryExportRows(const ReportDataSource& source, const ReportContext* context,
                                                        const char* tag) {
    if (context != nullptr && context->hasDataset(source.name)) return &context->dataset(source.name);
    spdlog::warn("[{}] Named query '{}' has no cached rowset in context", tag, source.name);
    return nullptr;
}

std::optional<QueryCursor> openExportQuery(const ReportDataSource& source, QueryExecutor* executor,
                                           const ReportContext* context, const char* tag, const char* formatName) {
    if (executor == nullptr) {
        spdlog::warn("[{}] No QueryExecutor \xE2\x80\x94 cannot materialize '{}'", tag, source.name);
        return std::nullopt;
    }
    QueryRequest request;
    request.sql = source.definition;
    if (context != nullptr)
        for (const auto& [k, v] : context->parameters()) request.params.emplace(k, v);
    request.maxRows = kReportRowCap;
    spdlog::info("[{}] Materializing query DS '{}' for {} export", tag, source.name, formatName);
    return executor->open(request);
}

ExportColumns exportColumnsOf(const QueryCursor& cursor) {
    std::vector<std::pair<std::string, int>> named;
    for (int c = 0; c < cursor.columnCount(); ++c) named.emplace_back(cursor.columnName(c), c);
    // A JSON row keeps one member per name, the last column written to it.
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ExportColumns columns;
    for (auto& [name, index] : named) {
        if (!columns.names.empty() && columns.names.back() == name) {
            columns.index.back() = index;
            continue;
        }
        columns.names.push_back(std::move(name));
        columns.index.push_back(index);
    }
    return columns;
}

void appendInteger(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void appendReal(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += core::shortestNumberText(value);
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

std::string exportCellText(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return {};
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return core::shortestNumberText(value.get<double>());
        case nlohmann::json::value_t::string: return value.get<std::string>();
        default: return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

namespace CsvExporter {

namespace {

// The leading characters a spreadsheet takes as the start of a formula: the
// operators and also TAB and CR, which some programs skip before reading one.
bool looksLikeFormula(std::string_view text) {
    if (text.empty()) return false;
    switch (text[0]) {
        case '=':
        case '+':
        case '-':
        case '@':
        case '\t':
        case '\r': return true;
        default: return false;
    }
}

// Appends one field; text that a spreadsheet would run as a formula is kept
// as text when `guard` is set (text cells and headers).
void appendField(std::string& out, std::string_view text, bool guard) {
    const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quote) out += '"';
    if (guard && looksLikeFormula(text)) out += '\'';
    if (!quote) {
        out.append(text);
        return;
    }
    std::size_t from = 0;
    for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', from)) {
        out.append(text.substr(from, at + 1 - from));
        out += '"';
        from = at + 1;
    }
    out.append(text.substr(from));
    out += '"';
}

void appendJsonCell(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return;
        case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: appendInteger(out, value.get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: {
            char buf[24];
            const auto res = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
            out.append(buf, res.ptr);
            return;
        }
        case nlohmann::json::value_t::number_float: appendReal(out, value.get<double>()); return;
        case nlohmann::json::value_t::string: appendField(out, value.get_ref<const std::string&>(), true); return;
        default: appendField(out, exportCellText(value), false);
    }
}

}  // namespace

std::string quoteCsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += "\"\"";
        else out.push_back(c);
    }
    out += '"';
    return out;
}

std::vector<std::string> collectCsvColumns(const std::vector<nlohmann::json>& rows) {
    std::vector<std::string> columns;
    std::unordered_set<std::string> seen;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        for (const auto& [k, v] : row.items())
            if (seen.insert(k).second) columns.push_back(k);
    }
    return columns;
}

namespace {

void writeHeader(std::string& out, const std::vector<std::string>& columns) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += ',';
        appendField(out, columns[i], true);
    }
    out += "\r\n";
}

}  // namespace

void writeCsvTable(std::string& out, const std::vector<std::string>& columns, const std::vector<nlohmann::json>& rows) {
    writeHeader(out, columns);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out += ',';
            if (!row.is_object()) continue;
            const auto it = row.find(columns[i]);
            if (it != row.end()) appendJsonCell(out, *it);
        }
        out += "\r\n";
    }
}

std::uint64_t writeCsvQuery(std::string& out, QueryCursor& cursor) {
    std::uint64_t rows = 0;
    ExportColumns columns;
    std::string blob;
    while (cursor.next()) {
        // The header follows the rows: a result without rows has no columns to name.
        if (rows++ == 0) {
            columns = exportColumnsOf(cursor);
            writeHeader(out, columns.names);
        }
        for (std::size_t i = 0; i < columns.index.size(); ++i) {
            if (i > 0) out += ',';
            const int c = columns.index[i];
            switch (cursor.type(c)) {
                case QueryCellType::null: break;
                case QueryCellType::integer: appendInteger(out, cursor.integer(c)); break;
                case QueryCellType::real: appendReal(out, cursor.real(c)); break;
                case QueryCellType::text: appendField(out, cursor.text(c), true); break;
                case QueryCellType::blob: appendField(out, cursor.blobText(c), true); break;
            }
        }
        out += "\r\n";
    }
    if (rows == 0) writeHeader(out, {});
    return rows;
}

ExportResult exportReport(const ReportData& report, QueryExecutor* executor, const ReportContext* context) {
    ExportResult result;
    std::vector<const ReportDataSource*> selected;
    for (const auto& ds : report.dataSources)
        if (isTabularType(ds.type)) selected.push_back(&ds);
    std::string out;
    if (selected.empty()) {
        out = "# report '" + report.name + "' has no query (tabular) data sources\r\n";
    }
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const ReportDataSource& ds = *selected[i];
        if (i > 0) out += "\r\n";
        if (selected.size() > 1) out += "# data source: " + ds.name + "\r\n";
        if (ds.type != "namedQuery") {
            auto cursor = openExportQuery(ds, executor, context, "CsvExporter", "CSV");
            if (!cursor) {
                out += "# (no historian connection \xE2\x80\x94 data source not materialized)\r\n";
                continue;
            }
            result.rowCount += writeCsvQuery(out, *cursor);
            ++result.dataSetCount;
            continue;
        }
        const auto* rows = namedQueryExportRows(ds, context, "CsvExporter");
        if (rows == nullptr) {
            out += "# (named query data source '" + ds.name + "' not materialized)\r\n";
            continue;
        }
        writeCsvTable(out, collectCsvColumns(*rows), *rows);
        result.rowCount += rows->size();
        ++result.dataSetCount;
    }
    result.bytes.assign(out.begin(), out.end());
    return result;
}

}  // namespace CsvExporter

}  // namespace arvane::reporting

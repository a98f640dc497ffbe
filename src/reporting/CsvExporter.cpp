#include "reporting/CsvExporter.h"

#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/base/ValueText.h"
#include "reporting/QueryExecutor.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportDefinition.h"

namespace arvane::reporting {

const std::vector<nlohmann::json>* materializeExportSource(const ReportDataSource& source, QueryExecutor* executor,
                                                           const ReportContext* context,
                                                           std::vector<nlohmann::json>& storage, const char* tag,
                                                           const char* formatName) {
    if (source.type == "namedQuery") {
        if (context != nullptr && context->hasDataset(source.name)) return &context->dataset(source.name);
        spdlog::warn("[{}] Named query '{}' has no cached rowset in context", tag, source.name);
        return nullptr;
    }
    // A query source's rows are its own: a data set of the same name in the
    // context belongs to another source (a named query, a script).
    if (executor == nullptr) {
        spdlog::warn("[{}] No QueryExecutor \xE2\x80\x94 cannot materialize '{}'", tag, source.name);
        return nullptr;
    }
    QueryRequest request;
    request.sql = source.definition;
    if (context != nullptr)
        for (const auto& [k, v] : context->parameters()) request.params.emplace(k, v);
    request.maxRows = kReportRowCap;
    spdlog::info("[{}] Materializing query DS '{}' for {} export", tag, source.name, formatName);
    storage = executor->execute(request);
    return &storage;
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

// Text that a spreadsheet would run as a formula is kept as text.
std::string guardedText(std::string text) {
    if (looksLikeFormula(text)) text.insert(text.begin(), '\'');
    return text;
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

void writeCsvTable(std::string& out, const std::vector<std::string>& columns, const std::vector<nlohmann::json>& rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += ',';
        out += quoteCsvField(guardedText(columns[i]));
    }
    out += "\r\n";
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out += ',';
            if (!row.is_object()) continue;
            const auto it = row.find(columns[i]);
            if (it == row.end()) continue;
            std::string text = exportCellText(*it);
            if (it->is_string()) text = guardedText(std::move(text));
            out += quoteCsvField(text);
        }
        out += "\r\n";
    }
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
        std::vector<nlohmann::json> storage;
        const auto* rows = materializeExportSource(ds, executor, context, storage, "CsvExporter", "CSV");
        if (rows == nullptr) {
            if (ds.type == "namedQuery") out += "# (named query data source '" + ds.name + "' not materialized)\r\n";
            else out += "# (no historian connection \xE2\x80\x94 data source not materialized)\r\n";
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

#pragma once
// Writes the tabular data sources of a report ("query" and "namedQuery", in
// definition order) as one CSV file: CR LF lines, a header per table, comment
// lines between tables. Numbers are written so they read back exactly, and a
// text cell that a spreadsheet would take for a formula is prefixed with '.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace arvane::reporting {

struct ReportData;
struct ReportDataSource;
class ReportContext;
class QueryExecutor;

struct ExportResult {
    std::vector<std::uint8_t> bytes;
    std::uint64_t rowCount = 0;
    std::uint64_t dataSetCount = 0;
};

// How a tabular source gets its rows, shared by both exporters: "namedQuery"
// rows come from the context, "query" rows from the executor (not stored).
// Null when the source cannot be materialised; the exporter logs with `tag`.
const std::vector<nlohmann::json>* materializeExportSource(const ReportDataSource& source, QueryExecutor* executor,
                                                           const ReportContext* context,
                                                           std::vector<nlohmann::json>& storage, const char* tag,
                                                           const char* formatName);

// The text of a cell value: null empty, numbers in their shortest exact form.
std::string exportCellText(const nlohmann::json& value);

namespace CsvExporter {

ExportResult exportReport(const ReportData& report, QueryExecutor* executor, const ReportContext* context);
std::string quoteCsvField(std::string_view text);
std::vector<std::string> collectCsvColumns(const std::vector<nlohmann::json>& rows);
void writeCsvTable(std::string& out, const std::vector<std::string>& columns, const std::vector<nlohmann::json>& rows);

}  // namespace CsvExporter

}  // namespace arvane::reporting

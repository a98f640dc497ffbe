#pragma once
// Writes the tabular data sources of a report ("query" and "namedQuery", in
// definition order) as one CSV file: CR LF lines, a header per table, comment
// lines between tables. Numbers are written so they read back exactly, and a
// text cell that a spreadsheet would take for a formula is prefixed with '.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reporting/QueryExecutor.h"

namespace arvane::reporting {

struct ReportData;
struct ReportDataSource;
class ReportContext;

struct ExportResult {
    std::vector<std::uint8_t> bytes;
    std::uint64_t rowCount = 0;
    std::uint64_t dataSetCount = 0;
};

// A named-query source's rows as the render keeps them in the context, shared
// by both exporters; null (logged with `tag`) when it has none. Query sources
// are read as they are written out, through openExportQuery().
const std::vector<nlohmann::json>* namedQueryExportRows(const ReportDataSource& source, const ReportContext* context,
                                                        const char* tag);

// The text of a cell value: null empty, numbers in their shortest exact form.
std::string exportCellText(const nlohmann::json& value);
// The same texts appended without a temporary string.
void appendInteger(std::string& out, std::int64_t value);
void appendReal(std::string& out, double value);

// A query source opened for export, or empty (logged with `tag`) when there is
// no executor to run it on. The rows are read as they are written out.
std::optional<QueryCursor> openExportQuery(const ReportDataSource& source, QueryExecutor* executor,
                                           const ReportContext* context, const char* tag, const char* formatName);

// The columns a query's rows export as, the same as collectCsvColumns() gives
// for its JSON rows: names in byte order, each taken from the last result
// column of that name.
struct ExportColumns {
    std::vector<std::string> names;
    std::vector<int> index;
};
ExportColumns exportColumnsOf(const QueryCursor& cursor);

namespace CsvExporter {

ExportResult exportReport(const ReportData& report, QueryExecutor* executor, const ReportContext* context);
std::string quoteCsvField(std::string_view text);
std::vector<std::string> collectCsvColumns(const std::vector<nlohmann::json>& rows);
void writeCsvTable(std::string& out, const std::vector<std::string>& columns, const std::vector<nlohmann::json>& rows);
// Writes the header and every row the cursor still gives; returns the row count.
std::uint64_t writeCsvQuery(std::string& out, QueryCursor& cursor);

}  // namespace CsvExporter

}  // namespace arvane::reporting

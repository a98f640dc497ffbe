#pragma once
// Writes the tabular data sources of a report as an XLSX workbook: one
// worksheet per source, a bold header row, inline strings, numbers in their
// shortest exact form, stored in a ZIP package written here. Sheet names are
// unique without regard to case, as spreadsheet programs require.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "reporting/CsvExporter.h"

namespace arvane::reporting {

struct XlsxSheet {
    std::string name;
    std::string xml;
};

namespace XlsxExporter {

ExportResult exportReport(const ReportData& report, QueryExecutor* executor, const ReportContext* context);
std::vector<std::uint8_t> writeStoredZip(const std::vector<XlsxSheet>& sheets);

// Exposed for tests.
std::string uniqueSheetName(std::string_view dataSourceName, std::size_t index, std::unordered_set<std::string>& used);
std::string columnLetters(std::size_t n);
std::string xmlEscape(std::string_view text);
std::string cellXml(const std::string& ref, const nlohmann::json& value, bool bold);

}  // namespace XlsxExporter

}  // namespace arvane::reporting

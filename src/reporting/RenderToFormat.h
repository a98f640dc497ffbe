#pragma once
// The one entry from the report runtime into the rendering engine: a loaded
// report whose context the caller has filled becomes PDF, HTML, CSV or XLSX
// bytes with their page count, row count, content type and extension.

#include <cstdint>
#include <string>
#include <vector>

namespace arvane::reporting {

struct ReportData;
class ReportContext;
class QueryExecutor;

struct RenderedReport {
    std::vector<std::uint8_t> bytes;
    std::uint64_t pageCount = 0;
    std::uint64_t rowCount = 0;
    std::string contentType;
    std::string extension;
};

// "csv", "excel" and "html" select those outputs, byte for byte; any other
// text gives a PDF. Catches nothing.
RenderedReport renderToFormat(const ReportData& report, ReportContext& context, QueryExecutor* executor,
                              const std::string& assetsDir, const std::string& format);

}  // namespace arvane::reporting

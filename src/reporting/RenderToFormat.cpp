/*
 * Picks the output by the format text and gathers bytes, counts and type in one RenderedReport.
 * CSV and XLSX go straight to their exporter and return early, with no binding engine or band
 * layout. HTML and PDF share one path: a BindingEngine over report and context, a BandFlow that
 * paints into the document, then finalize for the bytes.
 */
#include "reporting/RenderToFormat.h"

#include "reporting/BandFlow.h"
#include "reporting/BindingEngine.h"
#include "reporting/CsvExporter.h"
#include "reporting/HtmlDocument.h"
#include "reporting/PdfDocument.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportDefinition.h"
#include "reporting/XlsxExporter.h"

namespace arvane::reporting {

RenderedReport renderToFormat(const ReportData& report, ReportContext& context, QueryExecutor* executor,
                              const std::string& assetsDir, const std::string& format) {
    RenderedReport result;
    if (format == "csv" || format == "excel") {
        ExportResult exported = format == "csv" ? CsvExporter::exportReport(report, executor, &context)
                                                : XlsxExporter::exportReport(report, executor, &context);
        result.bytes = std::move(exported.bytes);
        result.rowCount = exported.rowCount;
        result.contentType = format == "csv" ? "text/csv; charset=utf-8"
                                             : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
        result.extension = format == "csv" ? "csv" : "xlsx";
        return result;
    }
    BindingEngine engine(report, context);
    if (format == "html") {
        HtmlDocument document(report.name);
        BandFlow(report, engine, context, assetsDir, executor).render(document);
        result.bytes = document.finalize();
        result.pageCount = document.pageCount();
        result.contentType = "text/html; charset=utf-8";
        result.extension = "html";
    } else {
        PdfDocument document;
        BandFlow(report, engine, context, assetsDir, executor).render(document);
        result.bytes = document.finalize();
        result.pageCount = document.pageCount();
        result.contentType = "application/pdf";
        result.extension = "pdf";
    }
    // Counted after rendering, from the datasets the context holds by then. Sources with 10 and 5
    // rows give 15; a source without a dataset adds nothing, and a name listed twice is counted
    // twice.
    for (const auto& ds : report.dataSources)
        if (context.hasDataset(ds.name)) result.rowCount += context.dataset(ds.name).size();
    return result;
}

}  // namespace arvane::reporting

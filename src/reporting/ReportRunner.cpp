#include "reporting/ReportRunner.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include <SQLiteCpp/Database.h>
#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "historian/Historian.h"
#include "reporting/BandFlow.h"
#include "reporting/PdfDocument.h"
#include "reporting/QueryExecutor.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportDataPreparation.h"
#include "reporting/ReportLoader.h"
#include "reporting/TagHistorySource.h"

namespace arvane::reporting {

using nlohmann::json;

namespace {

struct RunFailure {
    int status;
    std::string message;
};

// The entry of `object`'s array `member` whose `key` is `value`; a pointer
// into `object`, never into a copy.
const json* findNamed(const json& object, const char* member, const char* key, const std::string& value) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(member);
    if (it == object.end()) return nullptr;
    const json& list = *it;
    if (!list.is_array()) return nullptr;
    for (const auto& entry : list)
        if (entry.is_object() && entry.value(key, json()).is_string() && entry[key].get<std::string>() == value)
            return &entry;
    return nullptr;
}

std::string utcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string safeFileStem(const std::string& name) {
    std::string out;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out.push_back(ok ? c : '_');
        if (out.size() == 64) break;
    }
    return out.empty() ? std::string("report") : out;
}

bool isSafeFolderName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> normaliseReportFormat(const std::string& requested, const std::string& reportFormat) {
    std::string f = core::lowerAscii(requested.empty() ? reportFormat : requested);
    if (f.empty()) f = "pdf";
    if (f == "xlsx") f = "excel";
    if (f == "pdf" || f == "html" || f == "csv" || f == "excel") return f;
    return std::nullopt;
}

ReportRunOutcome ReportRunner::run(const ReportRunRequest& request) const {
    ReportRunOutcome outcome;
    const auto started = std::chrono::steady_clock::now();
    ReportRun record;
    record.id = ReportRunStore::newRunId();
    record.reportId = request.reportId;
    record.trigger = request.trigger;
    record.user = request.user;
    record.startedAt = utcNow();
    json recordedParams = json::object();
    bool recordable = false;
    try {
        static const json kNoDocument = json::object();
        const json& document = request.document ? *request.document : kNoDocument;
        const json* project = findNamed(document, "projects", "name", request.project);
        if (project == nullptr) throw RunFailure{404, "Project '" + request.project + "' not found"};
        const auto module = project->find("reporting");
        const json* definition =
            module == project->end() ? nullptr : findNamed(*module, "reports", "id", request.reportId);
        if (definition == nullptr) throw RunFailure{404, "Report '" + request.reportId + "' not found"};
        ReportData report = ReportLoader::parseReport(*definition);
        if (!request.pageSize.empty()) report.pageSize = request.pageSize;
        if (!request.orientation.empty()) report.orientation = request.orientation;
        outcome.reportName = report.name;
        record.reportName = report.name;
        recordable = true;
        const auto format = normaliseReportFormat(request.format, report.format);
        if (!format) throw RunFailure{400, "Unsupported format '" + request.format + "' (use pdf, html, csv or excel)"};
        record.ext = *format == "excel" ? "xlsx" : *format;

        ReportContext context;
        for (const auto& p : report.parameters) {
            const json supplied = request.parameters.is_object() && request.parameters.contains(p.name)
                                      ? request.parameters[p.name]
                                      : json();
            try {
                context.setParameter(p.name, coerceParameterValue(p.name, p.type, p.defaultValue, supplied));
            } catch (const InvalidParameterError& e) {
                throw RunFailure{400, e.what()};
            }
            const std::string type = core::lowerAscii(p.type);
            recordedParams[p.name] = (type == "password" || type == "secret") ? json("<redacted>") : context.findValue(p.name);
        }
        for (const auto& ds : report.dataSources) {
            if (ds.type == "query" && !ds.connectionName.empty() && ds.connectionName != "historian")
                throw RunFailure{400, "Data source '" + ds.name + "' names connection '" + ds.connectionName +
                                          "'; query sources run on the historian connection only"};
        }
        readTagSources(report, context, services_.tagManager);
        const ReportSourceServices sources{services_.tagManager, services_.historian, services_.historianDbPath};
        for (const auto& ds : report.dataSources) {
            if (ds.type == "tagHistory") {
                if (services_.historian == nullptr) throw RunFailure{503, "The historian is not available"};
                try {
                    ReportDataSources::loadTagHistorySource(ds, *services_.historian, context, request.timeZone);
                } catch (const std::exception& e) {
                    throw RunFailure{400, e.what()};
                }
            } else if (ds.type == "namedQuery") {
                const json* query = findNamed(*project, "namedQueries", "name", ds.definition);
                if (query == nullptr) throw RunFailure{400, "Named query '" + ds.definition + "' not found"};
                context.setDataset(ds.name, runNamedQuerySource(ds.name, *query, context, sources));
            } else if (ds.type == "script") {
                throw RunFailure{501, "Script data sources are not available on this gateway"};
            }
        }
        std::unique_ptr<SQLite::Database> db;
        std::error_code ec;
        if (!services_.historianDbPath.empty() && std::filesystem::exists(services_.historianDbPath, ec))
            db = openReadOnlyDatabase(services_.historianDbPath, 2000);
        std::optional<QueryExecutor> executor;
        if (db) executor.emplace(*db);
        const std::string assets = services_.assetsRoot.empty() || !isSafeFolderName(request.project)
                                       ? std::string()
                                       : (std::filesystem::path(services_.assetsRoot) / request.project).string();
        outcome.rendered = renderToFormat(report, context, executor ? &*executor : nullptr, assets, *format);
        outcome.fileName = safeFileStem(report.name.empty() ? report.id : report.name) + "." + outcome.rendered.extension;
        record.status = "success";
    } catch (const RunFailure& f) {
        outcome.status = f.status;
        outcome.error = f.message;
    } catch (const SourceFetchError& e) {
        outcome.status = e.status();
        outcome.error = e.what();
    } catch (const InvalidQueryError& e) {
        outcome.status = 400;
        outcome.error = e.what();
    } catch (const BandTooLargeError& e) {
        outcome.status = 422;
        outcome.error = e.what();
    } catch (const ReportRenderError& e) {
        outcome.status = 422;
        outcome.error = e.what();
    } catch (const ReportLoadError& e) {
        outcome.status = 422;
        outcome.error = e.what();
    } catch (const std::exception& e) {
        spdlog::error("[ReportRunner] Report '{}' of project '{}' failed: {}", request.reportId, request.project, e.what());
        outcome.status = 500;
        outcome.error = std::string("Report rendering failed: ") + e.what();
    }
    if (outcome.status != 200) {
        record.status = "failure";
        record.error = outcome.error;
        outcome.rendered = RenderedReport{};
    }
    record.params = recordedParams.dump(-1, ' ', false, json::error_handler_t::replace);
    record.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // A request for a report that does not exist is no run of any report.
    if (recordable && !request.recordNow) outcome.unrecorded = record;
    else if (recordable && services_.runStore != nullptr)
        outcome.run = services_.runStore->record(record, outcome.rendered.bytes);
    return outcome;
}

}  // namespace arvane::reporting

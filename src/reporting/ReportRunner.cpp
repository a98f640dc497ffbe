/*
 * Turns one request into a rendered report and, where it applies, a stored run. Control passes
 * through a single long method: it finds the definition in the document, settles format and
 * parameters, fills one shared context from the data sources, renders, then builds the record.
 * Refusals travel as exceptions, which handlers at the end turn into a status and a text, so
 * successes and failures share the same closing steps. The same road serves on-demand and
 * scheduled runs; the trigger text decides whether an unreadable history or script source ends the
 * run or is logged and skipped.
 */
#include "reporting/ReportRunner.h"

#include <chrono>
#include <ctime>
#include <atomic>
#include <filesystem>
#include <future>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "core/base/StorageFull.h"
#include "historian/Historian.h"
#include "reporting/BandFlow.h"
#include "reporting/PdfDocument.h"
#include "reporting/QueryExecutor.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportDataPreparation.h"
#include "reporting/ReportLoader.h"
#include "reporting/TagHistorySource.h"
#include "security/SecretRedaction.h"

namespace arvane::reporting {

using nlohmann::json;

namespace {

// Deliberately not derived from std::exception: handlers for that type let it pass, so a refusal
// keeps its own status until the handler in run() that names it. Deriving it would let broader
// handlers on the way swallow it.
struct RunFailure {
    RunStatus status;
    std::string message;
};

// The reader of a run that names none: it may read nothing.
class NoTagReads final : public IReportTagReader {
public:
    std::optional<core::TagSample> read(const std::string&) const override { return std::nullopt; }
    bool mayReadHistory(const std::string&) const override { return false; }
};

// The entry of `object`'s array `member` whose `key` is `value`; a pointer
// into `object`, never into a copy.
const json* findNamed(const json& object, const char* member, const char* key, const std::string& value) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(member);
    if (it == object.end()) return nullptr;
    const json& list = *it;
    if (!list.is_array()) return nullptr;
    // With duplicate names the first entry wins. The string test has to come before entry[key],
    // because operator[] on a const json object is undefined for an absent key.
    for (const auto& entry : list)
        if (entry.is_object() && entry.value(key, json()).is_string() && entry[key].get<std::string>() == value)
            return &entry;
    return nullptr;
}

std::string utcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the local struct, whereas gmtime shares one static buffer between the threads
    // that may be running reports at the same time.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Works byte by byte, so "Pump #3" becomes "Pump__3" and a letter that takes two bytes in UTF-8
// becomes two underscores. The result has at most 64 characters, without the extension.
std::string safeFileStem(const std::string& name) {
    std::string out;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out.push_back(ok ? c : '_');
        if (out.size() == 64) break;
    }
    return out.empty() ? std::string("report") : out;
}

// The name is to be joined to a root as exactly one path component. An empty name or "." would
// give the root itself, ".." its parent, and a separator could lead to some other folder.
bool isSafeFolderName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// The rows of one script source, from the project script it names.
ReportRows runScriptSource(const ReportRunnerServices& services_, const ReportDataSource& source, const json& project,
                           const ReportData& report, const ReportContext& context, const ReportRunRequest& request) {
    const std::string what = "Script data source '" + source.name + "'";
    const bool scheduled = request.trigger == "scheduled";
    // Each refusal below leaves as a RunFailure. In a scheduled run the caller drops that
    // exception without logging, so the warning written before each throw is the only trace of a
    // skipped source; a new failure path needs its own.
    if (!services_.scripts) {
        if (scheduled)
            spdlog::warn(
                "[SchedulerService] script source '{}' skipped for report '{}' \xE2\x80\x94 no script engine wired.",
                source.name, report.name);
        throw RunFailure{RunStatus::Unsupported, what + " requires the script engine"};
    }
    // An unknown script, a body that is absent or not a string, and an empty body all leave this
    // empty and end in the same refusal.
    std::string body;
    if (const json* script = findNamed(project, "projectScripts", "name", source.definition))
        if (const auto b = script->find("body"); b != script->end() && b->is_string()) body = b->get<std::string>();
    if (body.empty()) {
        if (scheduled)
            spdlog::warn("[SchedulerService] script source '{}' references unknown script '{}' \xE2\x80\x94 skipped.",
                         source.name, source.definition);
        throw RunFailure{RunStatus::Invalid, what + " references unknown script '" + source.definition + "'"};
    }
    json parameters = json::object();
    // The report's declarations decide the keys, so the script gets one for each declared
    // parameter, null where the context has no value.
    for (const auto& p : report.parameters) parameters[p.name] = context.hasParameter(p.name) ? context.findValue(p.name) : json();

    struct Answer {
        std::string rows;
        bool ok = false;
        std::string error;
    };
    // Shared with the callback, so that an answer after the wait is over
    // still finds it; only the first answer counts.
    struct Slot {
        std::promise<Answer> promise;
        std::atomic<bool> filled{false};
    };
    auto slot = std::make_shared<Slot>();
    auto answered = slot->promise.get_future();
    // The replace handler matters because dump() otherwise throws on text that is not valid UTF-8.
    // A scheduled run passes an empty user and role whatever the request holds. An evaluator that
    // answers before returning also works, since the future is then ready at once.
    services_.scripts(body, parameters.dump(-1, ' ', false, json::error_handler_t::replace),
                      scheduled ? std::string() : request.user, scheduled ? std::string() : request.role,
                      [slot](std::string rows, bool ok, std::string error) {
                          // exchange() returns the earlier value, so one caller alone gets past it
                          // even when two answers race. A second set_value() would throw
                          // std::future_error into the evaluator's thread.
                          if (slot->filled.exchange(true)) return;
                          slot->promise.set_value(Answer{std::move(rows), ok, std::move(error)});
                      });
    // The timeout counts from the return of the call above. Giving up does not block: a future
    // taken from a promise, unlike one from std::async, does not wait when destroyed.
    if (answered.wait_for(services_.scriptTimeout) != std::future_status::ready) {
        if (scheduled)
            spdlog::warn("[SchedulerService] script source '{}' timed out \xE2\x80\x94 skipped.", source.name);
        throw RunFailure{RunStatus::Failed, what + " timed out"};
    }
    const Answer answer = answered.get();
    if (!answer.ok) {
        if (scheduled)
            spdlog::warn("[SchedulerService] script source '{}' failed: {} \xE2\x80\x94 skipped.", source.name,
                         security::redactSecrets(answer.error));
        throw RunFailure{RunStatus::Failed, what + " failed: " + answer.error};
    }
    // With exceptions switched off, malformed text gives a discarded value, which is no array, so
    // broken JSON and a non-list answer share the refusal below.
    const json parsed = json::parse(answer.rows, nullptr, false);
    if (!parsed.is_array()) {
        if (scheduled)
            spdlog::warn("[SchedulerService] script source '{}' did not return a list \xE2\x80\x94 skipped.",
                         source.name);
        throw RunFailure{RunStatus::Failed, what + " must return a list of rows"};
    }
    ReportRows rows;
    // Entries that are not objects are dropped without an error: [{"a":1}, 5, null] gives one row.
    // An empty list is a success with no rows.
    for (const auto& row : parsed)
        if (row.is_object()) rows.push_back(row);
    if (!scheduled)
        spdlog::info("[ReportRenderController] script DS '{}' \xE2\x86\x92 {} rows", source.name, rows.size());
    return rows;
}

}  // namespace

// A requested format wins outright and never falls back to the report's own: "docx" asked of a
// "pdf" report gives none. "XLSX" becomes "excel", and two empty texts give "pdf".
std::optional<std::string> normaliseReportFormat(const std::string& requested, const std::string& reportFormat) {
    std::string f = core::lowerAscii(requested.empty() ? reportFormat : requested);
    if (f.empty()) f = "pdf";
    if (f == "xlsx") f = "excel";
    if (f == "pdf" || f == "html" || f == "csv" || f == "excel") return f;
    return std::nullopt;
}

// Rethrows in order to sort by type, so the pointer must not be null. The first matching handler
// wins; std::exception has to stay below the specific types, as SQLite::Exception for one derives
// from it and would lose its own reply.
RenderFailure describeRenderFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const InvalidQueryError& e) {
        return {RunStatus::Invalid, std::string("Invalid query: ") + e.what(), std::string("Query rejected: ") + e.what(), false, e.what()};
    } catch (const BandTooLargeError& e) {
        return {RunStatus::TooLarge, std::string("Report content exceeds single-page capacity: ") + e.what(),
                std::string("Band too large: ") + e.what(), false, e.what()};
    } catch (const ReportRenderError& e) {
        const std::string text = e.what();
        // The status hangs on the wording of the exception: a text containing "unknown" or
        // "missing" in lower case counts as not found, anything else as failed. Rewording such a
        // message, even capitalising the word, changes the answer callers get.
        const bool absent = text.find("unknown") != std::string::npos || text.find("missing") != std::string::npos;
        return {absent ? RunStatus::NotFound : RunStatus::Failed, text, "Render error: " + text, false, text};
    } catch (const PdfRenderError& e) {
        // From here down the reply is a fixed text, and the exception's own words go only to the
        // log line and the run record.
        return {RunStatus::Failed, "Renderer failed", std::string("PDF renderer crashed: ") + e.what(), true, e.what()};
    } catch (const SQLite::Exception& e) {
        return {RunStatus::Failed, "Database error during render", std::string("SQLite error: ") + e.what(), true, e.what()};
    } catch (const std::exception& e) {
        return {RunStatus::Failed, "Internal server error", std::string("Unexpected: ") + e.what(), true, e.what()};
    } catch (...) {
        return {RunStatus::Failed, "Internal server error", "Unexpected: a non-standard exception", true, "unknown failure"};
    }
}

ReportRunOutcome ReportRunner::run(const ReportRunRequest& request) const {
    ReportRunOutcome outcome;
    // Durations come from the steady clock, so setting the system time during a run cannot distort
    // them; only startedAt uses wall time.
    const auto started = std::chrono::steady_clock::now();
    ReportRun record;
    record.id = ReportRunStore::newRunId();
    record.reportId = request.reportId;
    record.trigger = request.trigger;
    record.user = request.user;
    record.startedAt = utcNow();
    // A scheduled run records the values it typed; an on-demand run records
    // what the caller sent.
    const bool scheduled = request.trigger == "scheduled";
    // These three live outside the try block because the closing steps read them after a failure
    // too, holding whatever had been filled by then.
    json typedParams = json::object();
    std::string summary;
    bool recordable = false;
    try {
        static const json kNoDocument = json::object();
        // Both branches are const lvalues, so this binds without copying. The project and
        // definition pointers found below point into this document, which the request's shared
        // pointer keeps alive.
        const json& document = request.document ? *request.document : kNoDocument;
        static const json kNoProject = json::object();
        const json* project = findNamed(document, "projects", "name", request.project);
        // The document's own reports keep their named queries and scripts in
        // the project of their name, when there is one.
        const json* owner = request.documentSection ? &document : project;
        if (request.documentSection && project == nullptr) project = &kNoProject;
        // Must precede the lookup below: outside the document's own section, owner is this same
        // pointer.
        if (project == nullptr) throw RunFailure{RunStatus::NotFound, "Project not found: " + request.project};
        const auto module = owner->find("reporting");
        const json* definition = nullptr;
        if (module != owner->end()) {
            definition = request.reportName.empty() ? findNamed(*module, "reports", "id", request.reportId)
                                                    : findNamed(*module, "reports", "name", request.reportName);
        }
        if (definition == nullptr)
            throw RunFailure{RunStatus::NotFound, "Report not found: " + (request.reportName.empty() ? request.reportId : request.reportName)};
        ReportData report;
        try {
            report = ReportLoader::parseReport(*definition);
        } catch (const ReportLoadError& e) {
            throw RunFailure{RunStatus::Invalid, std::string("Report definition malformed: ") + e.what()};
        }
        // Overrides change the parsed copy only, never the shared document.
        if (!request.pageSize.empty()) report.pageSize = request.pageSize;
        if (!request.orientation.empty()) report.orientation = request.orientation;
        outcome.reportName = report.name;
        // Replaces the id taken from the request, which may be empty when the report was found by
        // name.
        record.reportId = report.id;
        record.reportName = report.name;
        // Earlier refusals (unknown project or report, malformed definition) leave this false, so
        // they are neither stored nor handed back as unrecorded.
        recordable = true;
        const auto format = normaliseReportFormat(request.format, report.format);
        if (!format)
            throw RunFailure{RunStatus::Unsupported, "Output format '" + core::lowerAscii(request.format.empty() ? report.format : request.format) +
                                      "' is not supported \xE2\x80\x94 use pdf, html, csv, or excel"};
        // Provisional: a run that fails keeps the format word, such as "excel", while a rendered
        // one gets the real extension further down.
        record.ext = *format;
        for (const auto& ds : report.dataSources) {
            // Checked for the whole report before any source is read, so a bad connection costs no
            // fetching. An empty connection name passes as the historian.
            if (ds.type == "query" && !ds.connectionName.empty() && ds.connectionName != "historian")
                throw RunFailure{RunStatus::Unsupported, "Data source '" + ds.name + "' uses unsupported connection '" + ds.connectionName +
                                          "' \xE2\x80\x94 only 'historian' is supported"};
        }

        ReportContext context;
        summary = parameterSummary(report.parameters, request.parameters);
        for (const auto& p : report.parameters) {
            // Only declared parameters are looked at. The contains() test guards operator[] on the
            // const object, and a parameter not sent goes on as null beside its default.
            const json supplied = request.parameters.is_object() && request.parameters.contains(p.name)
                                      ? request.parameters[p.name]
                                      : json();
            try {
                context.setParameter(p.name, typeReportParameter(p.name, p.type, p.defaultValue, supplied));
            } catch (const InvalidParameterError& e) {
                outcome.auditParams = summary;
                throw RunFailure{RunStatus::Invalid, e.what()};
            }
            const std::string type = core::lowerAscii(p.type);
            // Only the recorded copy is masked; the context keeps the real value for queries and
            // scripts. The type is lower-cased first so that "Password" is masked too.
            typedParams[p.name] = (type == "password" || type == "secret") ? json("<redacted>") : context.findValue(p.name);
        }
        static const NoTagReads kNoTagReads;
        const IReportTagReader& tags = request.tags ? *request.tags : static_cast<const IReportTagReader&>(kNoTagReads);
        // Tags come first, then history, named queries and scripts, each kind receiving the
        // context the earlier ones have filled. Sources of type "query" get no dataset here;
        // rendering is handed the executor instead.
        readTagSources(report, context, &tags);
        // Sources are filled kind by kind; the first that fails decides. A
        // scheduled run goes on without a history source it cannot read.
        for (const auto& ds : report.dataSources) {
            if (ds.type != "tagHistory") continue;
            const std::string what = "tagHistory data source '" + ds.name + "'";
            if (services_.historian == nullptr) {
                if (!scheduled) throw RunFailure{RunStatus::Unsupported, what + " requires a historian backend"};
                spdlog::warn("[SchedulerService] tagHistory source '{}' skipped for report '{}' \xE2\x80\x94 no historian wired.",
                             ds.name, report.name);
                continue;
            }
            const auto parsed = ReportDataSources::parseTagHistory(ds.definition);
            if (!parsed.ok) {
                if (!scheduled) throw RunFailure{RunStatus::Invalid, what + " has an invalid definition: " + parsed.error};
                spdlog::warn("[SchedulerService] tagHistory source '{}' has an invalid definition \xE2\x80\x94 skipped: {}",
                             ds.name, parsed.error);
                continue;
            }
            try {
                ReportDataSources::loadTagHistorySource(ds, *services_.historian, context, tags, request.timeZone);
                if (!scheduled)
                    spdlog::info("[ReportRenderController] tagHistory '{}' \xE2\x86\x92 {} rows", ds.name,
                                 context.dataset(ds.name).size());
            } catch (const std::exception& e) {
                if (!scheduled) {
                    spdlog::error("[ReportRenderController] tagHistory '{}' query failed: {}", ds.name, e.what());
                    throw RunFailure{RunStatus::Failed, what + " query failed: " + e.what()};
                }
                spdlog::warn("[SchedulerService] tagHistory source '{}' query failed: {} \xE2\x80\x94 skipped.", ds.name,
                             e.what());
            }
        }
        const ReportSourceServices sources{services_.tagManager, services_.historian, services_.historianDbPath};
        for (const auto& ds : report.dataSources) {
            if (ds.type != "namedQuery") continue;
            const json* query = findNamed(*project, "namedQueries", "name", ds.definition);
            // Unlike history and script sources, a missing named query ends a scheduled run as
            // well.
            if (query == nullptr) throw RunFailure{RunStatus::Invalid, "Named query '" + ds.definition + "' not found"};
            context.setDataset(ds.name, runNamedQuerySource(ds.name, *query, context, sources));
        }
        for (const auto& ds : report.dataSources) {
            if (ds.type != "script") continue;
            // Only RunFailure is forgiven. Any other exception, for example one thrown by the
            // evaluator itself, ends a scheduled run too.
            try {
                context.setDataset(ds.name, runScriptSource(services_, ds, *project, report, context, request));
            } catch (const RunFailure&) {
                // A scheduled run goes on without the source; the source said why.
                if (!scheduled) throw;
            }
        }

        // Apart from the bad-parameter case above, this is the only place the audit text is set,
        // so an outcome refused by a data source carries none.
        outcome.auditParams = summary;
        try {
            // Declared before the executor built on it, so that it is destroyed after it.
            std::unique_ptr<SQLite::Database> db;
            std::error_code ec;
            // The error_code overload reports trouble as false instead of throwing, so a path that
            // cannot be examined counts as absent and rendering goes on with a null executor.
            if (!services_.historianDbPath.empty() && std::filesystem::exists(services_.historianDbPath, ec))
                db = openReadOnlyDatabase(services_.historianDbPath, 2000);
            std::optional<QueryExecutor> executor;
            if (db) executor.emplace(*db);
            // Root "assets" and project "plant1" give "assets/plant1"; a project named "a/b" gives
            // an empty text.
            const std::string assets = services_.assetsRoot.empty() || !isSafeFolderName(request.project)
                                           ? std::string()
                                           : (std::filesystem::path(services_.assetsRoot) / request.project).string();
            outcome.rendered = renderToFormat(report, context, executor ? &*executor : nullptr, assets, *format);
        } catch (...) {
            // current_exception() is null outside a handler, so this call must stay here. Failing
            // to open the database also lands here and so counts as a render-stage failure.
            const RenderFailure failure = describeRenderFailure(std::current_exception());
            outcome.renderStage = true;
            outcome.failureLog = failure.log;
            outcome.failureIsError = failure.isError;
            record.error = failure.text;
            throw RunFailure{failure.status, failure.reply};
        }
        // A report named "Daily Report" with extension "pdf" becomes "Daily_Report.pdf"; without a
        // name its id is used.
        outcome.fileName = safeFileStem(report.name.empty() ? report.id : report.name) + "." + outcome.rendered.extension;
        record.ext = outcome.rendered.extension;
        record.status = "success";
    } catch (const RunFailure& f) {
        outcome.status = f.status;
        outcome.error = f.message;
    } catch (const SourceFetchError& e) {
        outcome.status = e.status();
        outcome.error = e.what();
    } catch (const std::exception& e) {
        // The caller gets a fixed text while the record keeps the exception's own.
        spdlog::error("[ReportRunner] Report '{}' of project '{}' failed: {}", request.reportId, request.project, e.what());
        outcome.status = RunStatus::Failed;
        outcome.error = "Internal server error";
        record.error = e.what();
    }
    if (outcome.status != RunStatus::Rendered) {
        record.status = "failure";
        // A text set earlier is kept, as it is more exact than the reply sent to the caller.
        if (record.error.empty()) record.error = outcome.error;
        // Drops any output, so that a failed run is recorded with empty bytes.
        outcome.rendered = RenderedReport{};
    }
    // After a bad parameter the typed object holds only those converted before it: if the second
    // of three fails, just the first appears.
    record.params = scheduled ? typedParams.dump(-1, ' ', false, json::error_handler_t::replace)
                              : (summary.empty() ? std::string("{}") : summary);
    record.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // A request for a report that does not exist is no run of any report; a
    // caller's own refusal (a bad parameter, a source that cannot be read)
    // is answered but not recorded when it comes on demand.
    const bool counts = outcome.status == RunStatus::Rendered || outcome.renderStage;
    // Deferral comes before the test of what counts, so the caller also receives refusals, such as
    // an unsupported format, that would not be stored here.
    if (recordable && !request.recordNow) outcome.unrecorded = record;
    else if (recordable && counts && services_.runStore != nullptr) {
        outcome.run = services_.runStore->record(record, outcome.rendered.bytes);
        // A render whose run cannot be kept is not answered as done.
        if (!outcome.run && core::lastStoreWriteFailedForSpace()) {
            // Only a full disk changes the status, and it replaces that of a failed render as
            // well. After any other store failure the status stands and the missing run is the
            // only sign.
            outcome.status = RunStatus::StorageFull;
            outcome.error = core::kStorageFullReason;
        }
    }
    return outcome;
}

}  // namespace arvane::reporting

/*
 * Answers the REST routes that render a report on demand and that list, download and delete its
 * stored runs. Each handler checks names and input on the request's thread, resolves the report's
 * name to ids in the configuration document, and then submits a job to its controller's own
 * bounded workers, which do the slow work and send the reply. Jobs capture copies and raw pointers
 * to the runner, store and audit logger, so the destructors stop the workers first. The reply
 * callback is shared between handler and job, so that a job the workers do not accept can still be
 * answered with 503. Renders, refused ones included, and successful deletions leave audit rows.
 */
#include "api/reports/ReportControllers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/BoundedWorkers.h"
#include "api/RequestAuth.h"
#include "core/config/ConfigService.h"
#include "reporting/ReportRunStore.h"
#include "reporting/ReportRunner.h"
#include "security/AuditLogger.h"
#include "services/Caller.h"
#include "services/ReportTagReads.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// A run's status as its route answers it.
int httpStatusOf(reporting::RunStatus status) {
    // There is no default branch, so a compiler that checks enum switches can point out a status
    // added later. The return after the switch covers a value outside the enumeration.
    switch (status) {
        case reporting::RunStatus::Rendered: return 200;
        case reporting::RunStatus::Invalid: return 400;
        case reporting::RunStatus::NotFound: return 404;
        case reporting::RunStatus::TooLarge: return 413;
        case reporting::RunStatus::Unsupported: return 501;
        case reporting::RunStatus::Failed: return 500;
        case reporting::RunStatus::StorageFull: return 507;
    }
    return 500;
}

// The length is counted in bytes, not characters, and an empty name fails as well.
bool nameWithinBound(const std::string& s) { return !s.empty() && s.size() <= ReportRenderController::kMaxNameLength; }

// Invalid UTF-8 in a value is replaced instead of making dump() throw, which matters because the
// run list is serialized inside a worker job.
web::HttpResponsePtr compactJson(int status, const json& value) {
    auto reply = web::HttpResponse::newResponse(status);
    reply->setContentType("application/json");
    reply->setBody(value.dump(-1, ' ', false, json::error_handler_t::replace));
    return reply;
}

// The error member is present only for runs that recorded one, so clients must treat it as
// optional. The artifact's path on disk is not part of the answer.
json runJson(const reporting::ReportRun& r) {
    json entry{{"id", r.id},
               {"trigger", r.trigger},
               {"user", r.user},
               {"startedAt", r.startedAt},
               {"durationMs", r.durationMs},
               {"status", r.status}};
    if (!r.error.empty()) entry["error"] = r.error;
    return entry;
}

// The scheduler runs the reports of the document's own "reporting" section
// under this project name, and records their runs so.
constexpr std::string_view kDocumentSectionProject = "default";

// A report found by the report's name, as the paths name it.
struct FoundReport {
    // Lets notFound choose between "Project not found" and "Report not found".
    bool projectFound = false;
    std::optional<std::string> id;  // the project's definition's id; none when no such report
    // The ids of every definition whose runs the path names: the project's,
    // and under "default" that of the document's own section.
    std::vector<std::string> runOwners;
};

// The id of the report of that name in an owner's "reporting" section.
std::optional<std::string> reportIdIn(const json& owner, const std::string& reportName) {
    // On a value that is not an object, find() returns end(), so such an owner simply has no
    // reports.
    const auto module = owner.find("reporting");
    if (module == owner.end() || !module->is_object()) return std::nullopt;
    const auto reports = module->find("reports");
    if (reports == module->end() || !reports->is_array()) return std::nullopt;
    // Comparing as JSON values means a missing or non-string name is just unequal, where reading
    // it as a string could throw. The first report of that name wins. One without an id gives an
    // empty string, which still counts as found; an id of another type throws.
    for (const auto& r : *reports)
        if (r.is_object() && r.value("name", json()) == json(reportName)) return r.value("id", std::string());
    return std::nullopt;
}

// Rendering uses ProjectOnly; the list, download and delete routes use WithDocumentSection, so
// they also reach runs recorded for the document's own section.
enum class RunScope { ProjectOnly, WithDocumentSection };

// Walks the projects for the first one of that name and looks the report up in it. Suppose project
// "default" has a report "Daily" with id a1 and the document's own section has a "Daily" with id
// b2: with the wider scope, id is a1 and runOwners is {a1, b2}. If only the section has it, id is
// none and runOwners is {b2}, so the run routes must test runOwners and not id.
FoundReport findReport(const core::ConfigService* config, const std::string& project, const std::string& reportName,
                       RunScope scope = RunScope::ProjectOnly) {
    FoundReport found;
    if (config == nullptr) return found;
    const auto document = config->document();
    if (!document || !document->is_object()) return found;
    if (const auto projects = document->find("projects"); projects != document->end() && projects->is_array()) {
        for (const auto& p : *projects) {
            if (!p.is_object() || p.value("name", json()) != json(project)) continue;
            found.projectFound = true;
            found.id = reportIdIn(p, reportName);
            if (found.id) found.runOwners.push_back(*found.id);
            // Later projects of the same name are not searched, even when this one lacks the
            // report.
            break;
        }
    }
    if (scope == RunScope::WithDocumentSection && project == kDocumentSectionProject &&
        document->contains("reporting")) {
        // The section stands for a project even when no project entry is called "default", so a
        // wrong report name there answers "Report not found".
        found.projectFound = true;
        if (const auto own = reportIdIn(*document, reportName)) found.runOwners.push_back(*own);
    }
    return found;
}

// Both the name and the id must match. The id tells apart reports of one name in different
// projects; the name means that a run recorded under a report's earlier name is not reachable
// through its new one.
bool ranFor(const reporting::ReportRun& run, const std::vector<std::string>& owners, const std::string& reportName) {
    return run.reportName == reportName && std::find(owners.begin(), owners.end(), run.reportId) != owners.end();
}

web::HttpResponsePtr notFound(const FoundReport& found, const std::string& project, const std::string& report) {
    return jsonErrorReply(404, found.projectFound ? "Report not found: " + report : "Project not found: " + project);
}

// The comparison is case-sensitive, and both spellings for a spreadsheet are accepted. Anything
// else is served as plain bytes.
const char* contentTypeOfExt(const std::string& ext) {
    if (ext == "pdf") return "application/pdf";
    if (ext == "html") return "text/html";
    if (ext == "csv") return "text/csv";
    if (ext == "xlsx" || ext == "excel") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    return "application/octet-stream";
}

// Every byte that is not an ASCII letter, digit, "-" or "_" becomes "_", so
// the name is safe inside a quoted Content-Disposition and on any disk.
std::string sanitizeFileStem(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        // std::isalnum is undefined for negative values, hence the cast. The 0x80 bound keeps out
        // letters that a locale might add above ASCII. Each byte is replaced singly, so "Süd 1" in
        // UTF-8 becomes "S__d_1".
        const auto u = static_cast<unsigned char>(c);
        out += (std::isalnum(u) != 0 && u < 0x80) || c == '-' || c == '_' ? c : '_';
    }
    return out.empty() ? std::string("report") : out;
}

std::string utcFileStamp() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r writes into the local tm, whereas plain gmtime shares a static one that concurrent
    // worker jobs could overwrite.
    gmtime_r(&t, &tm);
    char buf[32];
    // The stamp takes 16 characters plus the terminator for a four-digit year, well inside the
    // buffer. It contains no colons, which some file systems refuse in names.
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// The audit detail of one render, fixed in its order and separators.
std::string renderDetail(const std::string& project, const std::string& report,
                         std::chrono::steady_clock::time_point started, std::uint64_t rows, std::uint64_t pages,
                         int status, std::size_t bytes, const std::string& params) {
    // For a queued render the start is taken when the handler begins, so the duration includes
    // time spent waiting for a worker. The steady clock keeps it correct when the system time is
    // adjusted.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::string detail = "project=" + project + " report=" + report + " duration_ms=" + std::to_string(ms) +
                         " rows_returned=" + std::to_string(rows) + " page_count=" + std::to_string(pages) +
                         " status=" + std::to_string(status) + " bytes_out=" + std::to_string(bytes);
    // The params member is left out entirely when there is nothing to report, so it can only
    // appear last.
    if (!params.empty()) detail += " params=" + params;
    return detail;
}

// Supplies a name and role for the audit row of a caller who did not verify; no render runs under
// it.
security::auth::TokenClaims anonymousRenderCaller() {
    security::auth::TokenClaims caller;
    caller.username = "anonymous";
    caller.role = "anonymous";
    return caller;
}

web::HttpResponsePtr renderCapabilityRefusal() { return jsonErrorReply(403, "Capability 'reports.render' required"); }

void auditRefusedRender(security::AuditLogger* audit, const security::auth::TokenClaims& caller,
                        const std::string& project, const std::string& report,
                        std::chrono::steady_clock::time_point started, int status, const std::string& address) {
    if (audit == nullptr) return;
    // Names are cut to the bound here because refusals also cover names that failed it. Rows,
    // pages and bytes are zero, as nothing was rendered.
    constexpr std::size_t kMax = ReportRenderController::kMaxNameLength;
    audit->log(caller.username, caller.role, "REPORT_RENDER",
               renderDetail(project.substr(0, kMax), report.substr(0, kMax), started, 0, 0, status, 0, ""), "failure",
               address);
}

}  // namespace

// Adds an audit row to refusals made before renderReport is entered. For other handlers, other
// argument counts and OPTIONS requests the given refusal passes through untouched. An unverified
// caller's refusal must not be null, because its status is read for the row.
web::HttpResponsePtr ReportRenderController::callerRefusal(std::string_view handler,
                                                           const std::vector<std::string>& args,
                                                           const web::HttpRequest& request,
                                                           const VerifiedRequestCaller& verified,
                                                           web::HttpResponsePtr refusal) {
    if (handler != "renderReport" || args.size() != 2 || request.method() == web::HttpMethod::Options) return refusal;
    // As the handler refuses: a caller who does not verify in the standard
    // words, one without the capability in the report's; both leave a row.
    const auto started = std::chrono::steady_clock::now();
    // A verified caller is recorded under their own name. Such a caller can be here only for want
    // of the capability, so the given reply is replaced by the report's own 403.
    const security::auth::TokenClaims caller = verified.verified() ? verified.caller.identity : anonymousRenderCaller();
    web::HttpResponsePtr reply = verified.verified() ? renderCapabilityRefusal() : std::move(refusal);
    // The two arguments are the project and the report in path order, which the size test above
    // makes present.
    auditRefusedRender(&deps_.audit, caller, args[0], args[1], started, reply->status(), request.peerAddress());
    return reply;
}

ReportRenderController::ReportRenderController(ReportControllerDeps deps)
    : deps_(deps), workers_(std::make_unique<system_endpoints::BoundedWorkers>(2, 8)) {}

// The destructor body runs before any member is destroyed, so the workers are told to stop while
// deps_ and the pool still exist.
ReportRenderController::~ReportRenderController() { workers_->stop(); }

// The key is the handler name the route refers to. callerRefusal compares against the same text,
// so the two must change together.
void ReportRenderController::bind(ControllerHandlers& handlers) {
    handlers["renderReport"] = web::RouteHandler::member(this, &ReportRenderController::renderReport);
}

// Validates in order of cost: name lengths, body size, JSON shape, then the configuration lookup.
// Only a request that passes all of these takes a place among the workers. The job then renders,
// audits and replies.
void ReportRenderController::renderReport(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                          std::string project, std::string reportName) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    const auto started = std::chrono::steady_clock::now();
    const std::string address = req->peerAddress();
    // Taken as a plain pointer so that the job can capture it without capturing this.
    security::AuditLogger* audit = &deps_.audit;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    // Every refusal from here on leaves an audit event.
    const auto refuse = [&](const web::HttpResponsePtr& reply, int status) {
        auditRefusedRender(audit, caller, project, reportName, started, status, address);
        cb(reply);
    };
    if (!nameWithinBound(project) || !nameWithinBound(reportName))
        return refuse(jsonErrorReply(400, "Project or report name too long"), 400);
    // Tested before the body is parsed, so the parser never sees more than kMaxBodyBytes.
    if (req->body().size() > kMaxBodyBytes) return refuse(jsonErrorReply(413, "Request body too large"), 413);

    reporting::ReportRunRequest request;
    // The body is optional. Without one, or without a given member, the request keeps its default
    // format, page size, orientation and parameters.
    if (!req->body().empty()) {
        const auto body = req->jsonObject();
        if (!body) return refuse(jsonErrorReply(400, "Invalid JSON body: " + req->jsonError()), 400);
        if (!body->is_object()) return refuse(jsonErrorReply(400, "Request body must be a JSON object"), 400);
        // Only type and length are checked here. Whether the format exists is not decided in this
        // handler; a run that ends as Unsupported answers 501.
        if (const auto f = body->find("format"); f != body->end()) {
            if (!f->is_string() || f->get_ref<const std::string&>().size() > 16)
                return refuse(jsonErrorReply(400, "'format' must be a short text"), 400);
            request.format = f->get<std::string>();
        }
        // Each member name is paired with the field it fills, so both get the same check. The 32
        // bytes apply to each value separately.
        for (const auto& [member, target] :
             {std::pair{"pageSize", &request.pageSize}, std::pair{"orientation", &request.orientation}}) {
            const auto v = body->find(member);
            if (v == body->end()) continue;
            if (!v->is_string() || v->get_ref<const std::string&>().size() > 32)
                return refuse(jsonErrorReply(400, std::string("'") + member + "' must be a short text"), 400);
            *target = v->get<std::string>();
        }
        if (const auto p = body->find("parameters"); p != body->end()) {
            if (!p->is_object()) return refuse(jsonErrorReply(400, "'parameters' must be a JSON object"), 400);
            if (p->size() > kMaxParameters) return refuse(jsonErrorReply(400, "Too many parameters"), 400);
            for (const auto& [k, v] : p->items()) {
                // Strings within the limit, numbers, booleans and null pass; arrays and objects do
                // not. So {"line":"A3","shift":2} is accepted and {"line":["A3"]} is refused. The
                // key is shortened in the message because it may be the part that is too long.
                if (k.size() > kMaxNameLength || v.is_structured() ||
                    (v.is_string() && v.get_ref<const std::string&>().size() > kMaxParameterText))
                    return refuse(jsonErrorReply(400, "Parameter '" + k.substr(0, kMaxNameLength) +
                                                          "' is too long or not a plain value"),
                                  400);
            }
            // Copied only after each entry has passed, so the request never holds a partly checked
            // set.
            request.parameters = *p;
        }
    }
    FoundReport found;
    std::shared_ptr<const json> document;
    // A document with members of the wrong type can throw during the lookup. The catch turns that
    // into an audited 500.
    try {
        found = findReport(&deps_.configService, project, reportName);
        document = deps_.configService.document();
    } catch (const std::exception& e) {
        spdlog::error("[ReportRenderController] Config read failed: {}", e.what());
        return refuse(jsonErrorReply(500, "Configuration read failed"), 500);
    }
    // The lookup used the default ProjectOnly scope, so a report that exists only in the
    // document's own section cannot be rendered through this route.
    if (!found.id) return refuse(notFound(found, project, reportName), 404);
    // The shared pointer keeps this document alive for the whole render, even if the configuration
    // is replaced meanwhile.
    request.document = std::move(document);
    request.project = project;
    request.reportId = *found.id;
    request.reportName = reportName;
    request.user = caller.username;
    request.role = caller.role;
    // The reader is built with the signed-in caller's identity and address, so the report's tag
    // reads are made on behalf of that user.
    request.tags = services::reportTagReader(
        deps_.tagService, services::Caller::signedInAs(caller, services::CallerSource::Rest, address));
    request.trigger = "on-demand";
    // Moving the callback straight into the job would leave nothing to answer with when submit()
    // declines it. With a shared pointer both sides can reach it, and just one of them calls it.
    auto callback = std::make_shared<web::ResponseCallback>(std::move(cb));
    reporting::ReportRunner* runner = &deps_.runner;
    // Copied because the job may run after the request, and the claims it refers to, are gone.
    const std::string role = caller.role;
    const bool queued = workers_->submit(
        [runner, audit, request = std::move(request), project, reportName, role, address, started, callback] {
            const auto outcome = runner->run(request);
            // The runner decides both the text and its severity; an empty text means there is
            // nothing to log.
            if (!outcome.failureLog.empty()) {
                spdlog::log(outcome.failureIsError ? spdlog::level::err : spdlog::level::warn,
                            "[ReportRenderController] {}", outcome.failureLog);
            }
            const std::string& params = outcome.auditParams;
            const bool ok = outcome.status == reporting::RunStatus::Rendered;
            // The row is written before the reply on both outcomes. Row, page and byte figures are
            // taken from the result only when it was rendered, and are zero otherwise.
            if (audit != nullptr)
                audit->log(request.user, role, "REPORT_RENDER",
                           renderDetail(project, reportName, started, ok ? outcome.rendered.rowCount : 0,
                                        ok ? outcome.rendered.pageCount : 0, httpStatusOf(outcome.status),
                                        ok ? outcome.rendered.bytes.size() : 0, params),
                           ok ? "success" : "failure", address);
            if (!ok) {
                auto reply = jsonErrorReply(httpStatusOf(outcome.status), outcome.error);
                // A failed render can still have a stored run, and the header lets the client find
                // it in the run list.
                if (outcome.run) reply->setHeader("X-Report-Run-Id", outcome.run->id);
                return (*callback)(reply);
            }
            spdlog::info("[ReportRenderController] Rendered '{}/{}' format={} user='{}' bytes={} pages={}", project,
                         reportName, outcome.rendered.extension == "xlsx" ? "excel" : outcome.rendered.extension,
                         request.user, outcome.rendered.bytes.size(), outcome.rendered.pageCount);
            auto reply = web::HttpResponse::newResponse(200);
            reply->setContentType(outcome.rendered.contentType);
            // The stem is cleaned, so a report "Daily report" rendered as PDF is offered as
            // Daily_report_, the UTC stamp and .pdf. The stamp keeps repeated downloads apart.
            reply->setHeader("Content-Disposition", "attachment; filename=\"" + sanitizeFileStem(reportName) + "_" +
                                                        utcFileStamp() + "." + outcome.rendered.extension + "\"");
            reply->setHeader("X-Report-Pages", std::to_string(outcome.rendered.pageCount));
            reply->setHeader("X-Report-Rows", std::to_string(outcome.rendered.rowCount));
            if (outcome.run) reply->setHeader("X-Report-Run-Id", outcome.run->id);
            // The bytes are copied, not moved, because outcome is const.
            reply->setBody(std::string(outcome.rendered.bytes.begin(), outcome.rendered.bytes.end()));
            (*callback)(reply);
        });
    // The job was not accepted, so audit and reply happen here. The user name comes from caller,
    // because request has already been moved into the lambda.
    if (!queued) {
        if (audit != nullptr)
            audit->log(caller.username, role, "REPORT_RENDER",
                       renderDetail(project, reportName, started, 0, 0, 503, 0, ""), "failure", address);
        (*callback)(jsonErrorReply(503, "Too many reports are rendering; try again shortly"));
    }
}

ReportRunController::ReportRunController(ReportControllerDeps deps)
    : deps_(deps), workers_(std::make_unique<system_endpoints::BoundedWorkers>(2, 16)) {}

// Stops the jobs before the store and logger references in deps_ go away, as the jobs hold plain
// pointers to them.
ReportRunController::~ReportRunController() { workers_->stop(); }

void ReportRunController::bind(ControllerHandlers& handlers) {
    handlers["listRuns"] = web::RouteHandler::member(this, &ReportRunController::listRuns);
    handlers["downloadRun"] = web::RouteHandler::member(this, &ReportRunController::downloadRun);
    handlers["deleteRun"] = web::RouteHandler::member(this, &ReportRunController::deleteRun);
}

// Answers the runs recorded for the named report as a JSON array, with the store queried on a
// worker. The store gets the name, the owner ids and kListLimit as an upper bound.
void ReportRunController::listRuns(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                   std::string reportName) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    if (!nameWithinBound(project) || !nameWithinBound(reportName))
        return cb(jsonErrorReply(400, "Project or report name too long"));
    auto found = findReport(&deps_.configService, project, reportName, RunScope::WithDocumentSection);
    // Tests runOwners because a report of the document's own section has no id in the project.
    // With no owner there is nothing whose runs could be listed.
    if (found.runOwners.empty()) return cb(notFound(found, project, reportName));
    auto callback = std::make_shared<web::ResponseCallback>(std::move(cb));
    reporting::ReportRunStore* store = &deps_.runStore;
    const bool queued = workers_->submit([store, reportName, owners = std::move(found.runOwners), callback] {
        // Created explicitly as an array so that a report without runs answers [] and not null.
        json runs = json::array();
        // A report of the same name in another project has another id.
        for (const auto& run : store->list(reportName, owners, kListLimit)) runs.push_back(runJson(run));
        (*callback)(compactJson(200, runs));
    });
    if (!queued) (*callback)(jsonErrorReply(503, "Busy; try again shortly"));
}

// Finds the run by its id, confirms that it belongs to the report in the path, and sends its
// stored file as an attachment. File access happens on a worker.
void ReportRunController::downloadRun(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                      std::string reportName, std::string runId) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    // A malformed run id is turned away before it reaches the store, and its text is not repeated
    // in the reply.
    if (!reporting::ReportRunStore::isValidRunId(runId)) return cb(jsonErrorReply(404, "Run not found"));
    if (!nameWithinBound(project) || !nameWithinBound(reportName))
        return cb(jsonErrorReply(404, "Run not found: " + runId));
    auto found = findReport(&deps_.configService, project, reportName, RunScope::WithDocumentSection);
    // An unknown project, an unknown report and an unknown run give the same 404 text, so the
    // reply does not show which part was wrong.
    if (found.runOwners.empty()) return cb(jsonErrorReply(404, "Run not found: " + runId));
    auto callback = std::make_shared<web::ResponseCallback>(std::move(cb));
    reporting::ReportRunStore* store = &deps_.runStore;
    const bool queued = workers_->submit([store, reportName, owners = std::move(found.runOwners), runId, callback] {
        const auto run = store->get(runId);
        // Only a run of the report the path names, in the project it names.
        if (!run || !ranFor(*run, owners, reportName))
            return (*callback)(jsonErrorReply(404, "Run not found: " + runId));
        std::ifstream in(run->artifactPath, std::ios::binary);
        // A run can outlive its file, or have none at all. The path goes to the log only; the
        // client gets a plain 404.
        if (run->artifactPath.empty() || !in) {
            spdlog::error("[ReportRunController] Artifact missing on disk for run '{}': '{}'", runId,
                          run->artifactPath);
            return (*callback)(jsonErrorReply(404, "Artifact file missing"));
        }
        // The file is read whole into memory, so each running download holds its full size. The
        // extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto reply = web::HttpResponse::newResponse(200);
        reply->setContentType(contentTypeOfExt(run->ext));
        // A run r7 of "Daily report" with extension "pdf" is offered as "Daily_report_r7.pdf". A
        // run without an extension gets "bin".
        const std::string name = (run->reportName.empty() ? std::string() : sanitizeFileStem(run->reportName) + "_") +
                                 run->id + "." + sanitizeFileStem(run->ext.empty() ? std::string("bin") : run->ext);
        reply->setHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
        reply->setBody(std::move(bytes));
        (*callback)(reply);
    });
    if (!queued) (*callback)(jsonErrorReply(503, "Busy; try again shortly"));
}

// Removes one stored run after the same ownership test as a download. Unlike the list and download
// handlers it needs the caller's identity, for the audit row.
void ReportRunController::deleteRun(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                    std::string reportName, std::string runId) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (!reporting::ReportRunStore::isValidRunId(runId)) return cb(jsonErrorReply(404, "Run not found"));
    if (!nameWithinBound(project) || !nameWithinBound(reportName))
        return cb(jsonErrorReply(404, "Run not found: " + runId));
    auto found = findReport(&deps_.configService, project, reportName, RunScope::WithDocumentSection);
    if (found.runOwners.empty()) return cb(jsonErrorReply(404, "Run not found: " + runId));
    auto callback = std::make_shared<web::ResponseCallback>(std::move(cb));
    reporting::ReportRunStore* store = &deps_.runStore;
    security::AuditLogger* audit = &deps_.audit;
    // Read now because the job does not keep the request.
    const std::string address = req->peerAddress();
    // The capture copies the claims although caller is a reference here, so the job does not
    // depend on the request's lifetime.
    const bool queued = workers_->submit(
        [store, audit, caller, reportName, owners = std::move(found.runOwners), runId, address, callback] {
            const auto run = store->get(runId);
            // The store removes by run id alone, so this test is what ties the deletion to the
            // report in the path. It must come before remove().
            const bool ours = run && ranFor(*run, owners, reportName);
            // When the run is not this report's, remove() is not called. A false from remove(),
            // for instance when another request deleted the run in between, gives the same 404 and
            // no audit row.
            if (!ours || !store->remove(runId)) return (*callback)(jsonErrorReply(404, "Run not found: " + runId));
            if (audit != nullptr)
                audit->log(caller.username, caller.role, "REPORT_RUN_DELETE", "run=" + runId, "success", address);
            (*callback)(web::HttpResponse::newResponse(200));
        });
    // A declined job has touched nothing in the store, so the client can simply repeat the
    // request.
    if (!queued) (*callback)(jsonErrorReply(503, "Busy; try again shortly"));
}

namespace {}  // namespace

}  // namespace arvane::api

#include "api/reports/ReportControllers.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/ControllerFactories.h"
#include "api/KordoServices.h"
#include "api/RequestAuth.h"
#include "api/system/BoundedWorkers.h"
#include "core/config/ConfigService.h"
#include "reporting/ReportRunStore.h"
#include "reporting/ReportRunner.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"

namespace arvane::api {

using nlohmann::json;

namespace {

bool nameWithinBound(const std::string& s) { return !s.empty() && s.size() <= ReportRenderController::kMaxNameLength; }

json runJson(const reporting::ReportRun& r) {
    json params = json::parse(r.params, nullptr, false);
    if (params.is_discarded()) params = json::object();
    return json{{"id", r.id},          {"reportId", r.reportId},     {"reportName", r.reportName},
                {"trigger", r.trigger}, {"user", r.user},             {"params", params},
                {"startedAt", r.startedAt}, {"durationMs", r.durationMs}, {"status", r.status},
                {"error", r.error},    {"ext", r.ext}};
}

// The report's display name, which its runs are listed under; none when the
// project or report does not exist.
std::optional<std::string> reportName(const core::ConfigService* config, const std::string& project,
                                      const std::string& reportId) {
    if (config == nullptr) return std::nullopt;
    const auto document = config->document();
    if (!document) return std::nullopt;
    for (const auto& p : document->value("projects", json::array())) {
        if (!p.is_object() || p.value("name", json()) != json(project)) continue;
        const json module = p.value("reporting", json::object());
        if (!module.is_object()) return std::nullopt;
        for (const auto& r : module.value("reports", json::array()))
            if (r.is_object() && r.value("id", json()) == json(reportId)) return r.value("name", std::string());
    }
    return std::nullopt;
}

const char* contentTypeOfExt(const std::string& ext) {
    if (ext == "pdf") return "application/pdf";
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "csv") return "text/csv; charset=utf-8";
    if (ext == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    return "application/octet-stream";
}

}  // namespace

ReportRenderController::ReportRenderController(ReportControllerDeps deps)
    : deps_(deps), workers_(std::make_unique<system_endpoints::BoundedWorkers>(2, 8)) {}

ReportRenderController::~ReportRenderController() { workers_->stop(); }

void ReportRenderController::bind(ControllerHandlers& handlers) {
    handlers["renderReport"] = web::RouteHandler::member(this, &ReportRenderController::renderReport);
}

void ReportRenderController::renderReport(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                          std::string project, std::string reportId) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    security::auth::TokenClaims caller;
    if (auto refusal = requireCapability(deps_.auth, req, security::auth::Capability::ReportView, &caller)) return cb(*refusal);
    if (deps_.runner == nullptr || deps_.configService == nullptr)
        return cb(jsonErrorReply(503, "Report rendering is not available on this gateway"));
    if (!nameWithinBound(project) || !nameWithinBound(reportId)) return cb(jsonErrorReply(400, "Project or report name too long"));
    if (req->body().size() > kMaxBodyBytes) return cb(jsonErrorReply(413, "Request body too large"));

    reporting::ReportRunRequest request;
    if (!req->body().empty()) {
        const auto body = req->jsonObject();
        if (!body || !body->is_object()) return cb(jsonErrorReply(400, "Request body must be a JSON object"));
        if (const auto f = body->find("format"); f != body->end()) {
            if (!f->is_string() || f->get_ref<const std::string&>().size() > 16)
                return cb(jsonErrorReply(400, "'format' must be a short text"));
            request.format = f->get<std::string>();
        }
        if (const auto p = body->find("parameters"); p != body->end()) {
            if (!p->is_object()) return cb(jsonErrorReply(400, "'parameters' must be an object"));
            if (p->size() > kMaxParameters) return cb(jsonErrorReply(400, "Too many parameters"));
            for (const auto& [k, v] : p->items()) {
                if (k.size() > kMaxNameLength || v.is_structured() ||
                    (v.is_string() && v.get_ref<const std::string&>().size() > kMaxParameterText))
                    return cb(jsonErrorReply(400, "Parameter '" + k.substr(0, kMaxNameLength) + "' is too long or not a plain value"));
            }
            request.parameters = *p;
        }
    }
    if (!reporting::normaliseReportFormat(request.format, "pdf"))
        return cb(jsonErrorReply(400, "Unsupported format (use pdf, html, csv or excel)"));
    request.document = deps_.configService->document();
    request.project = std::move(project);
    request.reportId = std::move(reportId);
    request.user = caller.username;
    request.trigger = "on-demand";
    auto callback = std::make_shared<web::ResponseCallback>(std::move(cb));
    reporting::ReportRunner* runner = deps_.runner;
    security::AuditLogger* audit = deps_.audit;
    const std::string role = caller.role;
    const std::string address = req->peerAddress();
    const bool queued = workers_->submit([runner, audit, request = std::move(request), role, address, callback] {
        const auto outcome = runner->run(request);
        const std::string target = request.project + "/" + request.reportId;
        if (audit != nullptr)
            audit->log(request.user, role, "REPORT_RENDER", target, outcome.status == 200 ? "success" : "failure", address);
        if (outcome.status != 200) {
            auto reply = jsonErrorReply(outcome.status, outcome.error);
            if (outcome.run) reply->setHeader("X-Report-Run-Id", outcome.run->id);
            return (*callback)(reply);
        }
        auto reply = web::HttpResponse::newResponse(200);
        reply->setContentType(outcome.rendered.contentType);
        reply->setHeader("Content-Disposition", "attachment; filename=\"" + outcome.fileName + "\"");
        reply->setHeader("X-Report-Pages", std::to_string(outcome.rendered.pageCount));
        reply->setHeader("X-Report-Rows", std::to_string(outcome.rendered.rowCount));
        if (outcome.run) reply->setHeader("X-Report-Run-Id", outcome.run->id);
        reply->setBody(std::string(outcome.rendered.bytes.begin(), outcome.rendered.bytes.end()));
        (*callback)(reply);
    });
    if (!queued) (*callback)(jsonErrorReply(503, "Too many reports are rendering; try again shortly"));
}

ReportRunController::ReportRunController(ReportControllerDeps deps)
    : deps_(deps), workers_(std::make_unique<system_endpoints::BoundedWorkers>(2, 16)) {}

ReportRunController::~ReportRunController() { workers_->stop(); }

void ReportRunController::bind(ControllerHandlers& handlers) {
    handlers["listRuns"] = web::RouteHandler::member(this, &ReportRunController::listRuns);
    handlers["downloadRun"] = web::RouteHandler::member(this, &ReportRunController::downloadRun);
    handlers["deleteRun"] = web::RouteHandler::member(this, &ReportRunController::deleteRun);
}

void ReportRunController::listRuns(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                   std::string reportId) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    if (auto refusal = requireCapability(deps_.auth, req, security::auth::Capability::ReportView)) return cb(*refusal);
    if (deps_.runStore == nullptr) return cb(jsonErrorReply(503, "Report runs are not available on this gateway"));
    if (!nameWithinBound(project) || !nameWithinBound(reportId)) return cb(jsonErrorReply(400, "Project or report name too long"));
    const auto name = reportName(deps_.configService, project, reportId);
    if (!name) return cb(jsonErrorReply(404, "Report not found"));
    auto callback = std::make_shared<web::ResponseCallback>(std::move(cb));
    reporting::ReportRunStore* store = deps_.runStore;
    const bool queued = workers_->submit([store, name = *name, reportId, callback] {
        json runs = json::array();
        for (const auto& run : store->list(name, kListLimit))
            if (run.reportId == reportId) runs.push_back(runJson(run));
        (*callback)(web::HttpResponse::newJsonResponse(json{{"runs", runs}}));
    });
    if (!queued) (*callback)(jsonErrorReply(503, "Busy; try again shortly"));
}

void ReportRunController::downloadRun(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                      std::string reportId, std::string runId) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    if (auto refusal = requireCapability(deps_.auth, req, security::auth::Capability::ReportView)) return cb(*refusal);
    if (deps_.runStore == nullptr) return cb(jsonErrorReply(503, "Report runs are not available on this gateway"));
    if (!nameWithinBound(project) || !nameWithinBound(reportId) || !reporting::ReportRunStore::isValidRunId(runId))
        return cb(jsonErrorReply(404, "Run not found"));
    auto callback = std::make_shared<web::ResponseCallback>(std::move(cb));
    reporting::ReportRunStore* store = deps_.runStore;
    const bool queued = workers_->submit([store, reportId, runId, callback] {
        const auto run = store->get(runId);
        if (!run || run->reportId != reportId || run->status != "success") return (*callback)(jsonErrorReply(404, "Run not found"));
        std::ifstream in(run->artifactPath, std::ios::binary);
        if (!in) return (*callback)(jsonErrorReply(410, "The run's document is gone"));
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto reply = web::HttpResponse::newResponse(200);
        reply->setContentType(contentTypeOfExt(run->ext));
        reply->setHeader("Content-Disposition", "attachment; filename=\"" + run->id + "." + (run->ext.empty() ? "bin" : run->ext) + "\"");
        reply->setBody(std::move(bytes));
        (*callback)(reply);
    });
    if (!queued) (*callback)(jsonErrorReply(503, "Busy; try again shortly"));
}

void ReportRunController::deleteRun(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                    std::string reportId, std::string runId) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    security::auth::TokenClaims caller;
    if (auto refusal = requireCapability(deps_.auth, req, security::auth::Capability::ReportManage, &caller)) return cb(*refusal);
    if (deps_.runStore == nullptr) return cb(jsonErrorReply(503, "Report runs are not available on this gateway"));
    if (!nameWithinBound(project) || !nameWithinBound(reportId) || !reporting::ReportRunStore::isValidRunId(runId))
        return cb(jsonErrorReply(404, "Run not found"));
    auto callback = std::make_shared<web::ResponseCallback>(std::move(cb));
    reporting::ReportRunStore* store = deps_.runStore;
    security::AuditLogger* audit = deps_.audit;
    const std::string address = req->peerAddress();
    const bool queued = workers_->submit([store, audit, caller, reportId, runId, address, callback] {
        const auto run = store->get(runId);
        const bool removed = run && run->reportId == reportId && store->remove(runId);
        if (audit != nullptr)
            audit->log(caller.username, caller.role, "REPORT_RUN_DELETE", runId, removed ? "success" : "failure", address);
        if (!removed) return (*callback)(jsonErrorReply(404, "Run not found"));
        (*callback)(web::HttpResponse::newJsonResponse(json{{"deleted", runId}}));
    });
    if (!queued) (*callback)(jsonErrorReply(503, "Busy; try again shortly"));
}

namespace {

ReportControllerDeps depsOf(const KordoServices& services) {
    ReportControllerDeps deps;
    deps.auth = services.authManager;
    deps.audit = services.auditLogger;
    deps.configService = services.configService;
    deps.runner = services.reportRunner;
    deps.runStore = services.reportRunStore;
    return deps;
}

}  // namespace

std::unique_ptr<Controller> makeReportRenderController(const KordoServices& services, const ControllerConfig&) {
    return std::make_unique<ReportRenderController>(depsOf(services));
}

std::unique_ptr<Controller> makeReportRunController(const KordoServices& services, const ControllerConfig&) {
    return std::make_unique<ReportRunController>(depsOf(services));
}

}  // namespace arvane::api

/*
 * Serves the notes and saved charts that a project keeps for its trend views, over a store placed
 * in the directory of the configuration file. Handlers that change something run through
 * saveWorkers_, while the two lists are bound directly. Each handler checks that it can proceed,
 * calls the store and turns the store's result into a reply; changes are also written to the audit
 * log once the store has accepted them. The require functions send the error reply themselves, so
 * a handler must simply return when they give false.
 */
#include "api/trends/TrendExplorerController.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ProjectDocument.h"
#include "api/RequestAuth.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "settings/ProjectRules.h"
#include "stores/TrendExplorerStore.h"

namespace arvane::api {

using nlohmann::json;

namespace {

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

web::HttpResponsePtr errorReply(int status, const std::string& text) { return jsonErrorReply(status, text); }

// Must only be called with a failed result: any kind not listed, whatever it means, is answered
// with 500.
web::HttpResponsePtr storeErrorReply(const stores::TrendStoreResult& r) {
    switch (r.kind) {
        case stores::TrendStoreErrorKind::InvalidProject:
        case stores::TrendStoreErrorKind::InvalidArgument: return errorReply(400, r.message);
        case stores::TrendStoreErrorKind::NotFound: return errorReply(404, r.message);
        case stores::TrendStoreErrorKind::Forbidden: return errorReply(403, r.message);
        case stores::TrendStoreErrorKind::LimitReached: return errorReply(409, r.message);
        default: return errorReply(500, r.message);
    }
}

json noteToJson(const stores::TrendNote& n) {
    return json{{"id", n.id},         {"ts", n.ts},           {"text", n.text},
                {"author", n.author}, {"created", n.created}, {"tagPaths", n.tagPaths}};
}

json chartToJson(const stores::TrendChart& c) {
    return json{
        {"name", c.name}, {"config", c.config}, {"owner", c.owner}, {"author", c.author}, {"updated", c.updated}};
}

// Wall-clock time, since the values are unix milliseconds that are stored and compared across
// restarts.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// strtoll over the whole text; none for text that is not a 64-bit integer.
bool parseBound(const std::string& text, std::optional<std::int64_t>& bound) {
    // Empty text is valid and leaves the bound unset, so that side of the range stays open.
    if (text.empty()) return true;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Refuses text without digits ("abc"), text with a tail ("12x", where end stops at the x) and
    // numbers beyond 64 bits, which strtoll would otherwise clamp.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
    bound = value;
    return true;
}

std::shared_ptr<stores::TrendExplorerStore> storeBeside(const std::string& configPath) {
    const std::filesystem::path path(configPath);
    // A bare file name such as "project.json" has no parent path, so there is no store. The
    // controller is still built, and its handlers answer 503 through requireReader.
    if (!path.has_parent_path()) return nullptr;
    return std::make_shared<stores::TrendExplorerStore>(path.parent_path());
}

// The body as one strict JSON value; null when it is not an object.
json bodyObject(const web::HttpRequestPtr& req) {
    // The third argument turns exceptions off and the fourth refuses comments. Malformed text
    // gives a discarded value, which is not an object and so ends as null as well.
    json parsed = json::parse(req->body(), nullptr, false, false);
    return parsed.is_object() ? parsed : json();
}

}  // namespace

TrendExplorerController::TrendExplorerController(Deps deps)
    : authManager_(&deps.auth),
      auditLogger_(&deps.audit),
      document_(std::make_unique<ProjectDocument>(&deps.config)),
      store_(storeBeside(deps.configPath)),
      saveWorkers_(deps.workers, 16, "TrendExplorer") {}

TrendExplorerController::~TrendExplorerController() = default;

void TrendExplorerController::bind(ControllerHandlers& handlers) {
    // Every change rewrites the store's file, with its sync, before it answers.
    const auto saved = [this](web::RouteHandler handler) {
        // Wraps the handler so that it goes through the workers; the text is the reply when too
        // many changes are already waiting.
        return saveWorkers_.run(std::move(handler),
                                "Too many trend note and chart changes are waiting; try again shortly");
    };
    handlers["listNotes"] = web::RouteHandler::member(this, &TrendExplorerController::listNotes);
    handlers["addNote"] = saved(web::RouteHandler::member(this, &TrendExplorerController::addNote));
    handlers["deleteNote"] = saved(web::RouteHandler::member(this, &TrendExplorerController::deleteNote));
    handlers["listCharts"] = web::RouteHandler::member(this, &TrendExplorerController::listCharts);
    handlers["saveChart"] = saved(web::RouteHandler::member(this, &TrendExplorerController::saveChart));
    handlers["deleteChart"] = saved(web::RouteHandler::member(this, &TrendExplorerController::deleteChart));
}

// On false the reply has already been sent through cb, and calling cb again would answer twice. cb
// is taken by reference so that the caller can still use it after true.
bool TrendExplorerController::requireReader(web::ResponseCallback& cb) const {
    if (!store_) {
        cb(errorReply(503, "Trend Explorer store not configured"));
        return false;
    }
    return true;
}

// Adds the project's existence to the reader check. The store is tested first, so without one the
// answer is 503 even for an unknown project. The lists use only requireReader and leave an unknown
// project to the store.
bool TrendExplorerController::requireWriter(web::ResponseCallback& cb, const std::string& project) const {
    if (!requireReader(cb)) return false;
    const auto document = document_->read();
    if (settings::findProjectIndex(*document, project) < 0) {
        cb(errorReply(404, "Project not found: " + project));
        return false;
    }
    return true;
}

// The result is passed to the store as a flag beside the user name when a note or chart is deleted
// or a chart is saved; the decision on ownership is left to the store.
bool TrendExplorerController::isDeveloper(const security::auth::TokenClaims& caller) const {
    return authManager_->hasCapability(caller, security::auth::Capability::DesignerAccess);
}

// Call this only after the store has reported success, since the row is written with the fixed
// result "success". Refused changes return before reaching it.
void TrendExplorerController::auditSuccess(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req,
                                           const std::string& action, const std::string& target) const {
    auditLogger_->log(caller.username, caller.role, action, target, "success", req->peerAddress());
}

void TrendExplorerController::listNotes(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                        std::string project) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        if (!requireReader(cb)) return;
        std::optional<std::int64_t> from;
        std::optional<std::int64_t> to;
        // Both bounds are parsed before the store is asked, so one bad bound refuses the request
        // and no partly filtered list is sent.
        if (!parseBound(req->getParameter("from"), from) || !parseBound(req->getParameter("to"), to))
            return cb(errorReply(400, "from/to must be integer unix milliseconds"));
        std::vector<stores::TrendNote> notes;
        if (auto r = store_->listNotes(project, from, to, notes); !r.ok()) return cb(storeErrorReply(r));
        json list = json::array();
        for (const auto& n : notes) list.push_back(noteToJson(n));
        cb(web::HttpResponse::newJsonResponse(json{{"notes", list}}));
    } catch (const std::exception& e) {
        // The exception's text goes to the log only; the client gets a fixed message.
        spdlog::error("[TrendExplorer] listNotes: {}", e.what());
        cb(errorReply(500, "Internal error"));
    }
}

void TrendExplorerController::addNote(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const security::auth::TokenClaims& caller = admittedIdentity(*req);
        if (!requireWriter(cb, project)) return;
        const json body = bodyObject(req);
        if (body.is_null()) return cb(errorReply(400, "Body must be a JSON object"));
        // Any JSON number passes, fractions included, and it reaches the store as a double. A
        // double holds whole milliseconds exactly up to 2^53, far beyond present unix times.
        const auto ts = body.find("ts");
        if (ts == body.end() || !ts->is_number()) return cb(errorReply(400, "ts must be a number (unix ms)"));
        const auto text = body.find("text");
        if (text == body.end() || !text->is_string()) return cb(errorReply(400, "text must be a string"));
        std::vector<std::string> tagPaths;
        // A missing or null list means no tags. One element that is not a string refuses the whole
        // request before the store is touched.
        if (const auto paths = body.find("tagPaths"); paths != body.end() && !paths->is_null()) {
            if (!paths->is_array()) return cb(errorReply(400, "tagPaths must be an array of strings"));
            for (const auto& p : *paths) {
                if (!p.is_string()) return cb(errorReply(400, "tagPaths must be an array of strings"));
                tagPaths.push_back(p.get<std::string>());
            }
        }
        stores::TrendNote note;
        // The author is the admitted caller and the creation time is the server's, so neither can
        // be set from the body. The store fills `note`, and the reply is built from that.
        if (auto r = store_->addNote(project, text->get<std::string>(), tagPaths, caller.username, ts->get<double>(),
                                     nowMs(), note);
            !r.ok())
            return cb(storeErrorReply(r));
        auditSuccess(caller, req, "TREND_NOTE_ADD", project);
        cb(web::HttpResponse::newJsonResponse(noteToJson(note)));
    } catch (const std::exception& e) {
        spdlog::error("[TrendExplorer] addNote: {}", e.what());
        cb(errorReply(500, "Internal error"));
    }
}

void TrendExplorerController::deleteNote(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                         std::string project, std::string id) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const security::auth::TokenClaims& caller = admittedIdentity(*req);
        if (!requireWriter(cb, project)) return;
        // A refusal to delete someone else's note comes back as a store result and is mapped by
        // storeErrorReply, for example Forbidden to 403.
        if (auto r = store_->deleteNote(project, id, caller.username, isDeveloper(caller)); !r.ok())
            return cb(storeErrorReply(r));
        // The audit target joins both parts, so note "n1" of project "Plant" is logged as
        // "Plant/n1".
        auditSuccess(caller, req, "TREND_NOTE_DELETE", project + "/" + id);
        cb(web::HttpResponse::newJsonResponse(json{{"deleted", id}}));
    } catch (const std::exception& e) {
        spdlog::error("[TrendExplorer] deleteNote: {}", e.what());
        cb(errorReply(500, "Internal error"));
    }
}

void TrendExplorerController::listCharts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                         std::string project) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        // Needs the store but not a known project, unlike the handlers that change charts.
        if (!requireReader(cb)) return;
        std::vector<stores::TrendChart> charts;
        if (auto r = store_->listCharts(project, charts); !r.ok()) return cb(storeErrorReply(r));
        json list = json::array();
        for (const auto& c : charts) list.push_back(chartToJson(c));
        cb(web::HttpResponse::newJsonResponse(json{{"charts", list}}));
    } catch (const std::exception& e) {
        spdlog::error("[TrendExplorer] listCharts: {}", e.what());
        cb(errorReply(500, "Internal error"));
    }
}

void TrendExplorerController::saveChart(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                        std::string name) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const security::auth::TokenClaims& caller = admittedIdentity(*req);
        if (!requireWriter(cb, project)) return;
        const json body = bodyObject(req);
        // The order matters: body is const, and operator[] on a const JSON object must not be used
        // with a missing key, so contains has to come first.
        if (body.is_null() || !body.contains("config") || !body["config"].is_object())
            return cb(errorReply(400, "Body must be {\"config\": object}"));
        stores::TrendChart chart;
        // The name comes from the route and not from the body. `chart` is filled by the store and
        // is what the client gets back.
        if (auto r =
                store_->saveChart(project, name, body["config"], caller.username, isDeveloper(caller), nowMs(), chart);
            !r.ok())
            return cb(storeErrorReply(r));
        auditSuccess(caller, req, "TREND_CHART_SAVE", project + "/" + name);
        cb(web::HttpResponse::newJsonResponse(chartToJson(chart)));
    } catch (const std::exception& e) {
        spdlog::error("[TrendExplorer] saveChart: {}", e.what());
        cb(errorReply(500, "Internal error"));
    }
}

void TrendExplorerController::deleteChart(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                          std::string project, std::string name) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const security::auth::TokenClaims& caller = admittedIdentity(*req);
        if (!requireWriter(cb, project)) return;
        // Goes the same way as deleteNote, with the chart's name as the key in place of an id.
        if (auto r = store_->deleteChart(project, name, caller.username, isDeveloper(caller)); !r.ok())
            return cb(storeErrorReply(r));
        auditSuccess(caller, req, "TREND_CHART_DELETE", project + "/" + name);
        cb(web::HttpResponse::newJsonResponse(json{{"deleted", name}}));
    } catch (const std::exception& e) {
        spdlog::error("[TrendExplorer] deleteChart: {}", e.what());
        cb(errorReply(500, "Internal error"));
    }
}

}  // namespace arvane::api

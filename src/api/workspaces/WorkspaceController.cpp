/*
 * Serves the workspace list and the two changes to it, with the file on disk as the source of
 * truth. A change is checked in full, written or removed under changeMutex_, and then
 * applySelection reads the selection back from disk, hands it to the gate and notifies the
 * browsers. Log line, audit entry and reply follow once the lock is released. Listing reads the
 * gate's current set instead of resolving the files again.
 */
#include "api/workspaces/WorkspaceController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ClientNotices.h"
#include "api/RequestAuth.h"
#include "api/workspaces/WorkspaceGate.h"
#include "api/workspaces/Workspaces.h"
#include "security/AuditLogger.h"

namespace arvane::api {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

// "/srv/plant/project.json" gives "/srv/plant", while a bare "project.json" has no parent and
// gives an empty path. The handlers take the empty path to mean that nothing can be saved.
fs::path dataDirectoryOf(const std::string& configPath) {
    const fs::path path(configPath);
    return path.has_parent_path() ? path.parent_path() : fs::path();
}

// The set is ordered, so the text is alphabetical: {twilio, reporting} gives "reporting, twilio".
// `none` replaces an empty text so that a log entry still says something.
std::string joined(const WithheldSet& ids, const std::string& none) {
    if (ids.empty()) return none;
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
    return out;
}

}  // namespace

WorkspaceController::WorkspaceController(Deps deps)
    : auditLogger_(&deps.audit),
      notices_(deps.notices),
      gate_(deps.gate),
      dataDirectory_(dataDirectoryOf(deps.configPath)),
      saveWorkers_(deps.workers, 16, "WorkspaceController") {}

// Listing is bound directly, while both changes go through saveWorkers_. The handlers hold `this`,
// so the controller must outlive them.
void WorkspaceController::bind(ControllerHandlers& handlers) {
    handlers["listWorkspaces"] = web::RouteHandler::member(this, &WorkspaceController::listWorkspaces);
    // A change writes the selection file, with its sync, before the reply.
    const auto saved = [this](web::RouteHandler handler) {
        return saveWorkers_.run(std::move(handler), "Too many workspace changes are waiting; try again shortly");
    };
    handlers["setWorkspaces"] = saved(web::RouteHandler::member(this, &WorkspaceController::setWorkspaces));
    handlers["clearOverride"] = saved(web::RouteHandler::member(this, &WorkspaceController::clearOverride));
}

// Both callers hold changeMutex_ and have just changed the file. Resolving from disk, not from the
// caller's set, lets one path serve both: after a clear the marker folder decides again.
void WorkspaceController::applySelection() const {
    if (dataDirectory_.empty()) return;
    std::vector<std::string> warnings;
    WithheldSet withheld = resolveWorkspaceSelection(dataDirectory_, warnings);
    for (const auto& w : warnings) spdlog::warn("[WorkspaceController] {}", w);
    gate_.setWithheldWorkspaces(std::move(withheld));
    if (notices_ != nullptr) {
        try {
            // The gate already enforces the new selection by now. An exception from the notice is
            // only logged, so a change that was saved is not reported as failed.
            notices_->workspacesChanged();
        } catch (const std::exception& e) {
            spdlog::warn("[WorkspaceController] Browsers were not told of the change: {}", e.what());
        }
    }
}

void WorkspaceController::listWorkspaces(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    json list = json::array();
    for (const auto& status : workspaceStates(gate_.withheldWorkspaces())) {
        const WorkspaceEntry* entry = findWorkspace(status.id);
        list.push_back({{"id", status.id},
                        {"name", status.name},
                        {"installed", status.installed},
                        {"available", status.installed},
                        {"core", entry != nullptr && entry->core}});
    }
    // overrideActive reports that the override file exists, not that its content was usable.
    // Without a data directory the path is empty and the answer is false.
    cb(web::HttpResponse::newJsonResponse(
        json{{"workspaces", list}, {"overrideActive", installStateExists(installStatePath(dataDirectory_))}}));
}

void WorkspaceController::setWorkspaces(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (dataDirectory_.empty())
        return cb(jsonErrorReply(
            503, "This Kordo has no data directory configured, so workspace selection cannot be persisted."));
    const auto body = req->jsonBody();
    if (!body || !body->is_object() || !body->contains("workspaces") || !(*body)["workspaces"].is_object())
        return cb(jsonErrorReply(400, "Body must be {\"workspaces\": {\"<id>\": true|false, ...}}"));
    // The body replaces the whole selection, since ids left out count as installed. If reporting
    // is withheld and {"twilio": false} arrives, the set becomes {twilio} and reporting is
    // installed again. Nothing is written until the loop ends, so one bad entry rejects the entire
    // request.
    WithheldSet withheld;
    for (const auto& [id, flag] : (*body)["workspaces"].items()) {
        const WorkspaceEntry* entry = findWorkspace(id);
        if (entry == nullptr) return cb(jsonErrorReply(400, "Unknown workspace '" + id + "'"));
        if (!flag.is_boolean()) return cb(jsonErrorReply(400, "Workspace '" + id + "' must be true or false"));
        // A true flag needs no record, and it is accepted for core workspaces too; only false
        // reaches the core check.
        if (flag.get<bool>()) continue;
        if (entry->core)
            return cb(jsonErrorReply(
                400, "'" + id + "' is core and cannot be withheld - the script engine is on the tag write path."));
        withheld.insert(entry->id);
    }
    {
        // Write and publication share one lock. Otherwise two changes could write in one order and
        // publish in the other, leaving the gate at odds with the file.
        std::lock_guard lock(changeMutex_);
        std::string error;
        // removeWhenEmpty is false, so withholding nothing still leaves a file. That file
        // overrides a marker folder that withholds something.
        if (!writeInstallStateFile(installStatePath(dataDirectory_), withheld, false, &error)) {
            spdlog::error("[WorkspaceController] could not persist workspace selection: {}", error);
            return cb(jsonErrorReply(500, "Could not save workspace selection: " + error));
        }
        applySelection();
    }
    spdlog::warn("[WorkspaceController] workspace selection changed by '{}' - withholding: {}", caller.username,
                 joined(withheld, "(nothing)"));
    auditLogger_->log(caller.username, caller.role, "WORKSPACE_SELECTION_CHANGED",
                      joined(withheld, "(nothing withheld)"), "success", req->peerAddress());
    cb(web::HttpResponse::newJsonResponse(json{{"saved", true}}));
}

void WorkspaceController::clearOverride(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (dataDirectory_.empty()) return cb(jsonErrorReply(503, "No data directory configured."));
    {
        std::lock_guard lock(changeMutex_);
        std::string error;
        // Here the empty set with removeWhenEmpty true deletes the file. A file that is already
        // gone counts as success, so clearing twice is harmless.
        if (!writeInstallStateFile(installStatePath(dataDirectory_), {}, true, &error))
            return cb(jsonErrorReply(500, "Could not clear the override: " + error));
        applySelection();
    }
    spdlog::info(
        "[WorkspaceController] workspace override cleared by '{}' - the installer's own selection applies "
        "again.",
        caller.username);
    auditLogger_->log(caller.username, caller.role, "WORKSPACE_OVERRIDE_CLEARED", "", "success", req->peerAddress());
    cb(web::HttpResponse::newJsonResponse(json{{"cleared", true}}));
}

}  // namespace arvane::api

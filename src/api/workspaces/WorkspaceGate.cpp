/*
 * Keeps the withheld set behind a shared mutex and turns requests for withheld workspaces away
 * with a 501. Startup resolves the selection and publishes it here; later calls to
 * setWithheldWorkspaces replace the whole set. Wrapped handlers consult the gate on each request,
 * so a new selection takes effect without binding them again.
 */
#include "api/workspaces/WorkspaceGate.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

void WorkspaceGate::setWithheldWorkspaces(WithheldSet withheld) {
    std::unique_lock lock(mutex_);
    withheld_ = std::move(withheld);
}

WithheldSet WorkspaceGate::withheldWorkspaces() const {
    std::shared_lock lock(mutex_);
    return withheld_;
}

// Unknown ids and core workspaces count as installed whatever the set holds. The catalogue is
// constant, so the lock covers only the set.
bool WorkspaceGate::isWorkspaceInstalled(std::string_view id) const {
    const WorkspaceEntry* entry = findWorkspace(id);
    if (entry == nullptr || entry->core) return true;
    std::shared_lock lock(mutex_);
    return withheld_.count(entry->id) == 0;
}

std::optional<web::HttpResponsePtr> WorkspaceGate::refuse(std::string_view id) const {
    if (isWorkspaceInstalled(id)) return std::nullopt;
    spdlog::warn("[WorkspaceGate] Refused a request of workspace '{}': it is not installed on this Kordo", id);
    auto reply = web::HttpResponse::newResponse(501);
    reply->setContentType("application/json; charset=utf-8");
    // Unknown ids never get this far, so `id` is one of the catalogue's plain names and needs no
    // JSON escaping.
    reply->setBody(R"({"error":"WORKSPACE_NOT_INSTALLED","workspace":")" + std::string(id) + "\"}");
    return reply;
}

std::optional<web::HttpResponsePtr> WorkspaceGate::refuseModule(std::string_view module) const {
    const WorkspaceEntry* entry = findWorkspaceByModule(module);
    return entry == nullptr ? std::nullopt : refuse(entry->id);
}

void publishStartupWorkspaces(WorkspaceGate& gate, const std::string& configPath) {
    const std::filesystem::path path(configPath);
    const std::filesystem::path dataDirectory = path.has_parent_path() ? path.parent_path() : std::filesystem::path();
    std::vector<std::string> warnings;
    // A path without a folder, such as "project.json", skips the lookup and publishes the empty
    // set.
    WithheldSet withheld = dataDirectory.empty() ? WithheldSet{} : resolveWorkspaceSelection(dataDirectory, warnings);
    for (const auto& w : warnings) spdlog::warn("[WorkspaceGate] {}", w);
    if (!withheld.empty()) {
        std::string ids;
        for (const auto& id : withheld) ids += (ids.empty() ? "" : ", ") + id;
        spdlog::info("[WorkspaceGate] workspaces NOT installed on this Kordo: {}", ids);
    }
    gate.setWithheldWorkspaces(std::move(withheld));
}

void gateHandlers(ControllerHandlers& handlers, const WorkspaceGate* gate, std::string_view module) {
    if (gate == nullptr) return;
    for (auto& [name, handler] : handlers) {
        // Read before the move below empties the handler; the wrapper must report the same
        // argument count.
        const std::size_t args = handler.argCount();
        handler = web::RouteHandler(
            [gate, module = std::string(module), inner = std::move(handler)](
                const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::vector<std::string>&& params) {
                if (req->method() != web::HttpMethod::Options)
                    if (auto refusal = gate->refuseModule(module)) return cb(*refusal);
                inner(req, std::move(cb), std::move(params));
            },
            args);
    }
}

}  // namespace arvane::api

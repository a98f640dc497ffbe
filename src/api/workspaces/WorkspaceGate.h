#pragma once

#include <optional>
#include <shared_mutex>
#include <string_view>

#include "api/Controller.h"
#include "api/workspaces/Workspaces.h"
#include "web/HttpTypes.h"

namespace arvane::api {

// The withheld workspaces in force for this gateway, consulted by the
// endpoints of optional modules from any web thread. Until a selection is
// published every workspace counts as installed.
class WorkspaceGate final {
public:
    void setWithheldWorkspaces(WithheldSet withheld);
    WithheldSet withheldWorkspaces() const;
    bool isWorkspaceInstalled(std::string_view id) const;
    // 501 {"error":"WORKSPACE_NOT_INSTALLED","workspace":id} for a withheld
    // workspace; none otherwise.
    std::optional<web::HttpResponsePtr> refuse(std::string_view id) const;
    // The same for the workspace that carries `module`; none for a module no
    // workspace carries.
    std::optional<web::HttpResponsePtr> refuseModule(std::string_view module) const;

private:
    mutable std::shared_mutex mutex_;
    WithheldSet withheld_;
};

// The start-up publication: resolves the selection beside the project
// configuration file, logs what it found, and hands it to the gate.
void publishStartupWorkspaces(WorkspaceGate& gate, const std::string& configPath);

// Puts the gate of `module`'s workspace in front of every handler of a
// controller: while that workspace is withheld they answer its refusal.
// OPTIONS passes, and a null gate leaves the handlers as they are.
void gateHandlers(ControllerHandlers& handlers, const WorkspaceGate* gate, std::string_view module);

}  // namespace arvane::api

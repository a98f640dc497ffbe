// The routes of WorkspaceController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/workspaces/WorkspaceController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kWorkspaceRoutes[] = {
    {"listWorkspaces", "GET OPTIONS", "/api/workspaces", kSignedIn},
    {"setWorkspaces", "PUT OPTIONS", "/api/workspaces", kConfig},
    {"clearOverride", "DELETE OPTIONS", "/api/workspaces/override", kConfig},
};

}  // namespace

extern const ControllerRow kWorkspaceControllerRow{"WorkspaceController", kWorkspaceRoutes};

}  // namespace arvane::api

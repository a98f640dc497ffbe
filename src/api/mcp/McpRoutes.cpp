// The routes of VyraAdminController, McpController, UserToolController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/mcp/McpController.h"
#include "api/mcp/UserToolController.h"
#include "api/mcp/VyraAdminController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// The first string of a row has to match a key that the controller's bind() fills, so renaming a
// handler means changing both places. OPTIONS stands beside the method because the handlers answer
// it themselves, with a plain 200.
constexpr RouteSpec kVyraAdminRoutes[] = {
    {"getSettings", "GET OPTIONS", "/api/ai/mcp/settings", kAiAdmin},
    {"putSettings", "PUT OPTIONS", "/api/ai/mcp/settings", kAiAdmin},
    {"listKeys", "GET OPTIONS", "/api/ai/mcp/keys", kAiAdmin},
    {"createKey", "POST OPTIONS", "/api/ai/mcp/keys", kAiAdmin},
    {"patchKey", "PATCH OPTIONS", "/api/ai/mcp/keys/{1}", kAiAdmin},
    {"revokeKey", "DELETE OPTIONS", "/api/ai/mcp/keys/{1}", kAiAdmin},
    {"listTools", "GET OPTIONS", "/api/ai/tools", kAiAdmin},
};
// The route rule asks nothing of the caller, because POST and DELETE do their own admission in the
// controller, ending with the API key.
constexpr RouteSpec kMcpRoutes[] = {
    {"post", "POST", "/api/mcp", kPublic},
    {"get", "GET", "/api/mcp", kPublic},
    {"remove", "DELETE", "/api/mcp", kPublic},
};
// The wider rule on putOne and delOne is not the last word: both handlers ask for DesignerAccess
// again, and for AiAdmin when a propose tool is involved.
constexpr RouteSpec kUserToolRoutes[] = {
    {"list", "GET OPTIONS", "/api/ai/tools/user", kDesigner},
    {"getOne", "GET OPTIONS", "/api/ai/tools/user/{1}", kDesigner},
    {"putOne", "PUT OPTIONS", "/api/ai/tools/user/{1}", kDesignerOrAiAdmin},
    {"delOne", "DELETE OPTIONS", "/api/ai/tools/user/{1}", kDesignerOrAiAdmin},
    {"test", "POST OPTIONS", "/api/ai/tools/{1}/test", kDesigner},
};

}  // namespace

extern const ControllerRow kVyraAdminControllerRow{"VyraAdminController", kVyraAdminRoutes};
extern const ControllerRow kMcpControllerRow{"McpController", kMcpRoutes};
extern const ControllerRow kUserToolControllerRow{"UserToolController", kUserToolRoutes};

}  // namespace arvane::api

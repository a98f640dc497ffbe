// The routes of ScriptingApiController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/scripting/ScriptingApiController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kScriptingApiRoutes[] = {
    {"describeApi", "GET OPTIONS", "/api/scripting/api", kSignedIn},
};

}  // namespace

extern const ControllerRow kScriptingApiControllerRow{"ScriptingApiController", kScriptingApiRoutes};

}  // namespace arvane::api

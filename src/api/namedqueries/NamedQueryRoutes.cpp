// The routes of NamedQueryController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/namedqueries/NamedQueryController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kNamedQueryRoutes[] = {
    {"listQueries", "GET OPTIONS", "/api/projects/{1}/named-queries", kDesigner},
    {"executeQuery", "POST OPTIONS", "/api/projects/{1}/named-queries/{2}/execute", kNamedQueryRun},
};

}  // namespace

extern const ControllerRow kNamedQueryControllerRow{"NamedQueryController", kNamedQueryRoutes};

}  // namespace arvane::api

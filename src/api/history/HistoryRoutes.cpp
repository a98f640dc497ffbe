// The routes of HistorianController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/history/HistorianController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// The first text of a row names the handler, the last its access rule, which can differ on one
// path: reading the connections takes kDesigner, adding one kConfig. Keep fixed paths above {1}
// patterns they also fit, as .../status does.
constexpr RouteSpec kHistorianRoutes[] = {
    {"getHistory", "GET OPTIONS", "/api/history", kHistoryOrAnonymous},
    {"getConnections", "GET OPTIONS", "/api/config/historian/connections", kDesigner},
    {"postConnection", "POST OPTIONS", "/api/config/historian/connections", kConfig},
    {"getConnectionStatus", "GET OPTIONS", "/api/config/historian/connections/status", kConfig},
    {"getConnectionSchema", "GET OPTIONS", "/api/config/historian/connections/{1}/schema", kHistory},
    {"deleteConnection", "DELETE OPTIONS", "/api/config/historian/connections/{1}", kConfig},
    {"putConnection", "PUT OPTIONS", "/api/config/historian/connections/{1}", kConfig},
};

}  // namespace

// A namespace-scope const is private to its file unless declared extern.
extern const ControllerRow kHistorianControllerRow{"HistorianController", kHistorianRoutes};

}  // namespace arvane::api

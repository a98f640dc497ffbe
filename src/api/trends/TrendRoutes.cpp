// The routes of TrendExplorerController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/trends/TrendExplorerController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kTrendExplorerRoutes[] = {
    {"listNotes", "GET OPTIONS", "/api/projects/{1}/trend-explorer/notes", kHistory},
    {"addNote", "POST OPTIONS", "/api/projects/{1}/trend-explorer/notes", kHistory},
    {"deleteNote", "DELETE OPTIONS", "/api/projects/{1}/trend-explorer/notes/{2}", kHistory},
    {"listCharts", "GET OPTIONS", "/api/projects/{1}/trend-explorer/charts", kHistory},
    {"saveChart", "PUT OPTIONS", "/api/projects/{1}/trend-explorer/charts/{2}", kHistory},
    {"deleteChart", "DELETE OPTIONS", "/api/projects/{1}/trend-explorer/charts/{2}", kHistory},
};

}  // namespace

extern const ControllerRow kTrendExplorerControllerRow{"TrendExplorerController", kTrendExplorerRoutes};

}  // namespace arvane::api

// The routes of ReportRunController, ReportListController, ReportRenderController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/reports/ReportControllers.h"
#include "api/reports/ReportListController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// The placeholders follow the order of the handler's string arguments:
// /api/reports/plant/daily/runs gives project "plant" and reportName "daily". Reading runs takes
// kReportView, deleting one takes kReportManage.
constexpr RouteSpec kReportRunRoutes[] = {
    {"listRuns", "GET OPTIONS", "/api/reports/{1}/{2}/runs", kReportView},
    {"downloadRun", "GET OPTIONS", "/api/reports/{1}/{2}/runs/{3}/download", kReportView},
    {"deleteRun", "DELETE OPTIONS", "/api/reports/{1}/{2}/runs/{3}", kReportManage},
};
// The first column must equal the key that ReportListController::bind sets, or the route finds no
// handler.
constexpr RouteSpec kReportListRoutes[] = {
    {"listReports", "GET OPTIONS", "/api/reports/{1}", kReportView},
};
constexpr RouteSpec kReportRenderRoutes[] = {
    {"renderReport", "POST OPTIONS", "/api/reports/{1}/{2}/render", kReportView},
};

}  // namespace

// The route tables above are local to this file, so other code reaches them only through these
// three rows.
extern const ControllerRow kReportRunControllerRow{"ReportRunController", kReportRunRoutes, "reporting"};
extern const ControllerRow kReportListControllerRow{"ReportListController", kReportListRoutes, "reporting"};
extern const ControllerRow kReportRenderControllerRow{"ReportRenderController", kReportRenderRoutes, "reporting"};

}  // namespace arvane::api

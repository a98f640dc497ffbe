// The routes of SystemController, DownloadController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/controllers/DownloadController.h"
#include "api/controllers/SystemController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// Each first string must equal a key that SystemController::bind fills in. OPTIONS is listed
// beside GET since getHealth, getHealthReady and getStatus answer it in their own code.
constexpr RouteSpec kSystemRoutes[] = {
    {"getHealth", "GET OPTIONS", "/health", kPublic},
    {"getHealthReady", "GET OPTIONS", "/health/ready", kPublic},
    {"getStatus", "GET OPTIONS", "/api/status", kPublic},
    {"getLogs", "GET OPTIONS", "/api/logs", kConfig},
    {"postLogLevel", "POST OPTIONS", "/api/logs/level", kConfig},
    {"getAuditLog", "GET OPTIONS", "/api/audit/log", kConfig},
    {"getEsignChainVerify", "GET OPTIONS", "/api/audit/esign/verify", kAuditLog},
    {"postShutdown", "POST OPTIONS", "/api/system/shutdown", kConfig},
};
// {1} and {2} become the kind and os arguments of downloadInstaller, so /api/downloads/zorv/linux
// asks for kind zorv on linux.
constexpr RouteSpec kDownloadRoutes[] = {
    {"getDownloadsInfo", "GET OPTIONS", "/api/downloads/info", kPublic},
    {"downloadInstaller", "GET OPTIONS", "/api/downloads/{1}/{2}", kPublic},
};

}  // namespace

// extern matches the header's declaration; without either, a const at namespace scope would be
// local to this file.
extern const ControllerRow kSystemControllerRow{"SystemController", kSystemRoutes};
extern const ControllerRow kDownloadControllerRow{"DownloadController", kDownloadRoutes};

}  // namespace arvane::api

// The routes of OpcUaServerController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/opcua_server/OpcUaServerController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kOpcUaServerRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/opcua-server", kConfig},
    {"putConfig", "PUT OPTIONS", "/api/config/opcua-server", kConfig},
    {"getStatus", "GET OPTIONS", "/api/opcua-server/status", kDeviceStatus},
    {"listClientCertificates", "GET OPTIONS", "/api/opcua-server/client-certificates", kDeviceStatus},
    {"acceptClientCertificate", "POST OPTIONS", "/api/opcua-server/client-certificates/{1}/accept", kConfig},
    {"rejectClientCertificate", "POST OPTIONS", "/api/opcua-server/client-certificates/{1}/reject", kConfig},
};

}  // namespace

extern const ControllerRow kOpcUaServerControllerRow{"OpcUaServerController", kOpcUaServerRoutes};

}  // namespace arvane::api

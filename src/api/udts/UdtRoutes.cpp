// The routes of UdtController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/udts/UdtController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// The literal paths must stay above the {1} patterns. With "/api/udts/{1}" first, a GET of
// "/api/udts/instances" would be taken as a request for a definition called "instances". In this
// table the GET routes ask for kRuntime and the changing ones for kDesigner.
constexpr RouteSpec kUdtRoutes[] = {
    {"getDefinitions", "GET OPTIONS", "/api/udts", kRuntime},
    {"createDefinition", "POST OPTIONS", "/api/udts", kDesigner},
    {"getInstances", "GET OPTIONS", "/api/udts/instances", kRuntime},
    {"createInstance", "POST OPTIONS", "/api/udts/instances", kDesigner},
    {"deleteInstance", "DELETE OPTIONS", "/api/udts/instances", kDesigner},
    {"updateOverrides", "PUT OPTIONS", "/api/udts/instances/overrides", kDesigner},
    {"renameInstance", "POST OPTIONS", "/api/udts/instances/rename", kDesigner},
    {"previewPromotion", "GET OPTIONS", "/api/udts/from-folder/preview", kRuntime},
    {"promoteFolder", "POST OPTIONS", "/api/udts/from-folder", kDesigner},
    {"getDefinition", "GET OPTIONS", "/api/udts/{1}", kRuntime},
    {"updateDefinition", "PUT OPTIONS", "/api/udts/{1}", kDesigner},
    {"deleteDefinition", "DELETE OPTIONS", "/api/udts/{1}", kDesigner},
    {"getInstancesByType", "GET OPTIONS", "/api/udts/{1}/instances", kRuntime},
};

}  // namespace

// A const at namespace scope has internal linkage by default; extern makes this row visible to
// other translation units.
extern const ControllerRow kUdtControllerRow{"UdtController", kUdtRoutes};

}  // namespace arvane::api

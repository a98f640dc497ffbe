// The routes of TransformController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/transforms/TransformController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kTransformRoutes[] = {
    {"preview", "POST OPTIONS", "/api/transforms/preview", kDesigner},
};

}  // namespace

extern const ControllerRow kTransformControllerRow{"TransformController", kTransformRoutes};

}  // namespace arvane::api

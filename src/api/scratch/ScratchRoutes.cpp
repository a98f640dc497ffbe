// The routes of ScratchController, in declaration order, beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/scratch/ScratchController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kScratchRoutes[] = {
    {"ping", "GET OPTIONS", "/api/scratch/ping", kPublic},
};

}  // namespace

extern const ControllerRow kScratchControllerRow{"ScratchController", kScratchRoutes};

}  // namespace arvane::api

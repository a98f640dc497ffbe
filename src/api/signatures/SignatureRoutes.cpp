// The routes of ESignatureController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/signatures/ESignatureController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kESignatureRoutes[] = {
    {"signAndExecute", "POST OPTIONS", "/api/audit/sign-and-execute", kTagWrite},
};

}  // namespace

extern const ControllerRow kESignatureControllerRow{"ESignatureController", kESignatureRoutes};

}  // namespace arvane::api

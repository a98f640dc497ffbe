// The routes of TagGroupController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/taggroups/TagGroupController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kTagGroupRoutes[] = {
    {"getTagGroups", "GET OPTIONS", "/api/config/tag-groups", kDesigner},
    {"putTagGroups", "PUT OPTIONS", "/api/config/tag-groups", kConfig},
    {"resolveTagGroup", "GET OPTIONS", "/api/config/tag-groups/resolve", kDesigner},
    {"assignTagGroups", "POST OPTIONS", "/api/config/tag-groups/assign", kDesigner},
};

}  // namespace

extern const ControllerRow kTagGroupControllerRow{"TagGroupController", kTagGroupRoutes};

}  // namespace arvane::api

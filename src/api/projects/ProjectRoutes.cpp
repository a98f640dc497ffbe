// The routes of ProjectAssetsController, ProjectTemplateController, ProjectController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/projects/ProjectAssetsController.h"
#include "api/projects/ProjectController.h"
#include "api/projects/ProjectTemplateController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// Each row gives the handler name, the accepted verbs, the path pattern and the access rule.
// Reading assets is kPublic while storing or deleting them takes kDesigner, and only putAsset sets
// the two further fields.
constexpr RouteSpec kProjectAssetsRoutes[] = {
    {"listAssets", "GET OPTIONS", "/api/projects/{1}/assets", kPublic},
    {"getAsset", "GET OPTIONS", "/api/projects/{1}/assets/{2}", kPublic},
    {"putAsset", "PUT POST OPTIONS", "/api/projects/{1}/assets/{2}", kDesigner, false, kUpload},
    {"deleteAsset", "DELETE OPTIONS", "/api/projects/{1}/assets/{2}", kDesigner},
};
// Reading takes kDesigner, while creating and deleting take kConfig. No row accepts PUT, and
// screen templates have read routes only.
constexpr RouteSpec kProjectTemplateRoutes[] = {
    {"listTemplates", "GET OPTIONS", "/api/project-templates", kDesigner},
    {"createTemplate", "POST OPTIONS", "/api/project-templates", kConfig},
    {"getTemplate", "GET OPTIONS", "/api/project-templates/{1}", kDesigner},
    {"deleteTemplate", "DELETE OPTIONS", "/api/project-templates/{1}", kConfig},
    {"getTemplateThumbnail", "GET OPTIONS", "/api/project-templates/{1}/thumbnail", kDesigner},
    {"listScreenTemplates", "GET OPTIONS", "/api/screen-templates", kDesigner},
    {"getScreenTemplate", "GET OPTIONS", "/api/screen-templates/{1}", kDesigner},
    {"listPaletteTemplates", "GET OPTIONS", "/api/palette-templates", kDesigner},
    {"createPaletteTemplate", "POST OPTIONS", "/api/palette-templates", kConfig},
    {"getPaletteTemplate", "GET OPTIONS", "/api/palette-templates/{1}", kDesigner},
    {"deletePaletteTemplate", "DELETE OPTIONS", "/api/palette-templates/{1}", kConfig},
    {"getPaletteThumbnail", "GET OPTIONS", "/api/palette-templates/{1}/thumbnail", kDesigner},
};
// The numbered placeholders line up with the string parameters that follow `cb` in the
// ProjectController method of the same name, so the two must change together. For example,
// /api/projects/plant/screens/main/components/valve/events/click/0/run corresponds to project
// "plant", screen "main", component "valve", event "click" and index "0", which is still text.
// Saving or deleting a whole project takes kConfig, but its scripts and stylesheet take only
// kDesigner. The POST on /scripts has no script name in its path, unlike the PUT.
constexpr RouteSpec kProjectRoutes[] = {
    {"getProjects", "GET OPTIONS", "/api/projects", kPublic},
    {"getProject", "GET OPTIONS", "/api/projects/{1}", kPublic},
    {"saveProject", "POST OPTIONS", "/api/projects/{1}", kConfig},
    {"deleteProject", "DELETE OPTIONS", "/api/projects/{1}", kConfig},
    {"listProjectScripts", "GET OPTIONS", "/api/projects/{1}/scripts", kDesigner},
    {"upsertProjectScript", "POST OPTIONS", "/api/projects/{1}/scripts", kDesigner},
    {"getProjectScript", "GET OPTIONS", "/api/projects/{1}/scripts/{2}", kDesigner},
    {"updateProjectScript", "PUT OPTIONS", "/api/projects/{1}/scripts/{2}", kDesigner},
    {"deleteProjectScript", "DELETE OPTIONS", "/api/projects/{1}/scripts/{2}", kDesigner},
    {"runComponentEventScript", "POST OPTIONS", "/api/projects/{1}/screens/{2}/components/{3}/events/{4}/{5}/run",
     kRuntime},
    {"runComponentMessageHandlerScript", "POST OPTIONS",
     "/api/projects/{1}/screens/{2}/components/{3}/message-handlers/{4}/actions/{5}/run", kRuntime},
    {"runNamedScript", "POST OPTIONS", "/api/scripts/{1}/run", kRuntimeOrAnonymous},
    {"getProjectStylesheet", "GET OPTIONS", "/api/projects/{1}/stylesheet", kPublic},
    {"putProjectStylesheet", "PUT OPTIONS", "/api/projects/{1}/stylesheet", kDesigner},
};

}  // namespace

// A const at namespace scope has internal linkage by default, so `extern` is what lets other
// source files link to these rows. The route tables themselves stay private to this source file
// and are reached through the rows.
extern const ControllerRow kProjectAssetsControllerRow{"ProjectAssetsController", kProjectAssetsRoutes};
extern const ControllerRow kProjectTemplateControllerRow{"ProjectTemplateController", kProjectTemplateRoutes};
// Must keep the name and type declared in ProjectController.h, which is how the owner of the
// controller refers to this table.
extern const ControllerRow kProjectControllerRow{"ProjectController", kProjectRoutes};

}  // namespace arvane::api

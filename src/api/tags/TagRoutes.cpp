// The routes of TagController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/routes/RouteAccessRules.h"
#include "api/tags/TagController.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// The bracketed patterns need a "[" right after "/api/tags/", so a path such as "/api/tags/rename"
// cannot match them. The group captures the whole tag path, which becomes the handler's path
// argument. Reading, writing and deleting share that pattern and differ by method.
constexpr RouteSpec kTagRoutes[] = {
    {"getTags", "GET OPTIONS", "/api/tags", kRuntime},
    {"createTag", "POST OPTIONS", "/api/tags", kDesigner},
    {"renameTag", "POST OPTIONS", "/api/tags/rename", kDesigner},
    {"browseTags", "GET OPTIONS", "/api/tags/browse", kRuntimeOrAnonymous},
    {"searchTags", "GET OPTIONS", "/api/tags/search", kRuntimeOrAnonymous},
    {"validateTags", "POST OPTIONS", "/api/tags/validate", kRuntime},
    {"getTagMembers", "GET OPTIONS", "/api/tags/members", kRuntime},
    {"getTag", "GET OPTIONS", "/api/tags/(\\[.+)", kRuntimeOrAnonymous, kRegex},
    {"writeTag", "POST OPTIONS", "/api/tags/(\\[.+)", kTagWriteByTarget, kRegex},
    {"deleteTag", "DELETE OPTIONS", "/api/tags/(\\[.+)", kDesigner, kRegex},
    {"getProviders", "GET OPTIONS", "/api/providers", kRuntime},
};

}  // namespace

// A const object at namespace scope is local to its file by default; extern makes it visible to
// the linker.
extern const ControllerRow kTagControllerRow{"TagController", kTagRoutes};

}  // namespace arvane::api

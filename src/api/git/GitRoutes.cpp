// The routes of GitController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/git/GitController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// Binds HTTP methods and path patterns to GitController's handlers by name and gives each an
// access rule. Reading diffs and file contents takes kDesigner, while the other rows take
// kSourceControlOrDesign. The branches path appears twice, and its GET row is the one that also
// accepts OPTIONS.
constexpr RouteSpec kGitRoutes[] = {
    {"getStatus", "GET OPTIONS", "/api/git/status", kSourceControlOrDesign},
    {"getLog", "GET OPTIONS", "/api/git/log", kSourceControlOrDesign},
    {"getDiff", "GET OPTIONS", "/api/git/diff", kDesigner},
    {"getFile", "GET OPTIONS", "/api/git/file", kDesigner},
    {"postCommit", "POST OPTIONS", "/api/git/commit", kSourceControlOrDesign},
    {"getBranches", "GET OPTIONS", "/api/git/branches", kSourceControlOrDesign},
    {"postBranch", "POST", "/api/git/branches", kSourceControlOrDesign},
    {"postRestore", "POST OPTIONS", "/api/git/restore", kSourceControlOrDesign},
    {"postRevert", "POST OPTIONS", "/api/git/revert", kSourceControlOrDesign},
    {"postCheckout", "POST OPTIONS", "/api/git/checkout", kSourceControlOrDesign},
};

}  // namespace

// A const at namespace scope is private to its source file unless it is declared extern, so the
// keyword keeps the row linkable from elsewhere.
extern const ControllerRow kGitControllerRow{"GitController", kGitRoutes};

}  // namespace arvane::api

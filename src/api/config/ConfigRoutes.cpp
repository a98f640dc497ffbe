// The routes of ConfigController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/config/ConfigController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// Maps each configuration URL and HTTP method to a handler name and the access rule a caller must
// meet. A handler for a pattern with a captured part takes it as a string after the callback, as
// deleteConfigProvider and patchConfigScript do. Verbs on one path are separate rows so their
// rules can differ: posting a tag takes kConfigOrDesigner, deleting one kConfig, patching one
// kDesigner. The tag rows use a regex whose capture must start with a bracket and may cross
// slashes, so tags/[A]B/C yields "[A]B/C" while tags/export cannot match it. The client row alone
// is kPublic.
constexpr RouteSpec kConfigRoutes[] = {
    {"getKordoConfig", "GET OPTIONS", "/api/config/kordo", kConfig},
    {"postKordoConfig", "POST OPTIONS", "/api/config/kordo", kConfig},
    {"getTagAccess", "GET OPTIONS", "/api/config/tag-access", kConfig},
    {"putTagAccess", "PUT OPTIONS", "/api/config/tag-access", kConfig},
    {"getPasswordPolicy", "GET OPTIONS", "/api/config/password-policy", kUsers},
    {"putPasswordPolicy", "PUT OPTIONS", "/api/config/password-policy", kUsers},
    {"getLockoutPolicy", "GET OPTIONS", "/api/config/lockout-policy", kUsers},
    {"putLockoutPolicy", "PUT OPTIONS", "/api/config/lockout-policy", kUsers},
    {"getBackupPolicy", "GET OPTIONS", "/api/config/backup-policy", kConfig},
    {"putBackupPolicy", "PUT OPTIONS", "/api/config/backup-policy", kConfig},
    {"getAllowedOrigins", "GET OPTIONS", "/api/config/allowed-origins", kConfig},
    {"putAllowedOrigins", "PUT OPTIONS", "/api/config/allowed-origins", kConfig},
    {"getClientConfig", "GET OPTIONS", "/api/config/client", kPublic},
    {"getConfigDevices", "GET OPTIONS", "/api/config/devices", kConfig},
    {"postConfigDevice", "POST OPTIONS", "/api/config/devices", kConfig},
    {"deleteConfigDevice", "DELETE OPTIONS", "/api/config/devices/{1}", kConfig},
    {"patchConfigDevice", "PATCH OPTIONS", "/api/config/devices/{1}", kConfig},
    {"getDeviceSettings", "GET OPTIONS", "/api/config/device-settings", kConfig},
    {"postDeviceSettings", "POST OPTIONS", "/api/config/device-settings", kConfig},
    {"postConfigProvider", "POST OPTIONS", "/api/config/providers", kConfig},
    {"deleteConfigProvider", "DELETE OPTIONS", "/api/config/providers/{1}", kConfig},
    {"getConfigTags", "GET OPTIONS", "/api/config/tags", kConfig},
    {"postConfigTag", "POST OPTIONS", "/api/config/tags", kConfigOrDesigner},
    {"getConfigTagsExport", "GET OPTIONS", "/api/config/tags/export", kDesigner},
    {"postConfigTagsImport", "POST OPTIONS", "/api/config/tags/import", kDesigner},
    {"deleteConfigTag", "DELETE OPTIONS", "/api/config/tags/(\\[.+)", kConfig, kRegex},
    {"getConfigTag", "GET OPTIONS", "/api/config/tags/(\\[.+)", kDesigner, kRegex},
    {"patchConfigTag", "PATCH OPTIONS", "/api/config/tags/(\\[.+)", kDesigner, kRegex},
    {"getConfigScripts", "GET OPTIONS", "/api/config/scripts", kConfig},
    {"patchConfigScript", "PATCH OPTIONS", "/api/config/scripts/{1}", kConfig},
    {"getConfigUsers", "GET OPTIONS", "/api/config/users", kUsers},
    {"postConfigUser", "POST OPTIONS", "/api/config/users", kUsers},
    {"deleteConfigUser", "DELETE OPTIONS", "/api/config/users/{1}", kUsers},
    {"patchConfigUser", "PATCH OPTIONS", "/api/config/users/{1}", kUsers},
    {"postRevokeUserTokens", "POST OPTIONS", "/api/config/users/{1}/revoke", kUsers},
    {"deleteUserMfa", "DELETE OPTIONS", "/api/config/users/{1}/mfa", kUsers},
    {"getConfigRoles", "GET OPTIONS", "/api/config/roles", kUsers},
    {"postConfigRole", "POST OPTIONS", "/api/config/roles", kUsers},
    {"putConfigRole", "PUT OPTIONS", "/api/config/roles/{1}", kUsers},
    {"deleteConfigRole", "DELETE OPTIONS", "/api/config/roles/{1}", kUsers},
    {"getOpcUaConfig", "GET OPTIONS", "/api/config/opcua", kConfig},
    {"postOpcUaConfig", "POST OPTIONS", "/api/config/opcua", kConfig},
    {"getBackup", "GET OPTIONS", "/api/config/backup", kConfig},
    {"postBackup", "POST OPTIONS", "/api/config/backup", kConfig},
    {"postRestore", "POST OPTIONS", "/api/config/restore", kConfig},
    {"getSsoConfig", "GET OPTIONS", "/api/config/sso", kConfig},
    {"putSsoConfig", "PUT OPTIONS", "/api/config/sso", kConfig},
};

}  // namespace

// A const object at namespace scope has internal linkage by default, so extern is what lets
// another translation unit name this row; without it the definition would be invisible outside
// this one. The route table itself stays in the unnamed namespace and is reached through the row
// alone. It is constexpr with static storage, so it is ready before any dynamic initialisation and
// lasts for the whole run. A new route belongs in the table, with its position chosen against the
// patterns above it; the row then needs no change.
extern const ControllerRow kConfigControllerRow{"ConfigController", kConfigRoutes};

}  // namespace arvane::api

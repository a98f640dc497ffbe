// Where the ConfigController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getKordoConfig, postKordoConfig, getTagAccess, putTagAccess, getPasswordPolicy, putPasswordPolicy, getLockoutPolicy, putLockoutPolicy, getBackupPolicy, putBackupPolicy, getAllowedOrigins, putAllowedOrigins, getClientConfig, getConfigDevices, postConfigDevice, deleteConfigDevice, patchConfigDevice, getDeviceSettings, postDeviceSettings, postConfigProvider, deleteConfigProvider, getConfigTags, postConfigTag, getConfigTagsExport, postConfigTagsImport, deleteConfigTag, getConfigTag, patchConfigTag, getConfigScripts, patchConfigScript, getConfigUsers, postConfigUser, deleteConfigUser, patchConfigUser, postRevokeUserTokens, deleteUserMfa, getConfigRoles, postConfigRole, putConfigRole, deleteConfigRole, getOpcUaConfig, postOpcUaConfig, getBackup, postBackup, postRestore, getSsoConfig, putSsoConfig) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindConfigController(ControllerHandlers& /*handlers*/) {}

void wireConfigController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes

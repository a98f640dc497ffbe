#pragma once
// The access rules the route rows name (api/<area>/<Area>Routes.cpp). Each is
// the least a caller must hold before the route may read a body; where the
// body or the target picks a finer one, the handler checks that too.

#include "api/ControllerRegistry.h"

namespace arvane::api::routes::access {

inline constexpr bool kRegex = true;
inline constexpr bool kUpload = true;

using C = security::auth::Capability;
inline constexpr RouteAccess kPublic{RouteAccess::Kind::Public, 0};
inline constexpr RouteAccess kSignedIn{RouteAccess::Kind::SignedIn, 0};
inline constexpr RouteAccess kConfig = needsAnyOf({C::KordoConfig});
inline constexpr RouteAccess kUsers = needsAnyOf({C::UserManagement});
inline constexpr RouteAccess kAuditLog = needsAnyOf({C::AuditLogAccess});
inline constexpr RouteAccess kDesigner = needsAnyOf({C::DesignerAccess});
inline constexpr RouteAccess kDeviceStatus = needsAnyOf({C::DeviceStatusRead});
inline constexpr RouteAccess kTagWrite = needsAnyOf({C::TagWrite});
inline constexpr RouteAccess kHistory = needsAnyOf({C::HistoryRead});
inline constexpr RouteAccess kRuntime = needsAnyOf({C::RuntimeAccess});
inline constexpr RouteAccess kReportView = needsAnyOf({C::ReportView});
inline constexpr RouteAccess kReportManage = needsAnyOf({C::ReportManage});
inline constexpr RouteAccess kSourceControl = needsAnyOf({C::SourceControl});
inline constexpr RouteAccess kAiAdmin = needsAnyOf({C::AiAdmin});
inline constexpr RouteAccess kAiUse = needsAnyOf({C::AiUse});
inline constexpr RouteAccess kAiApprove = needsAnyOf({C::AiApprove});
// Routes whose body or target picks the capability: the header stage asks
// for the least of them, the handler for the one the request needs.
inline constexpr RouteAccess kConfigOrDesigner = needsAnyOf({C::KordoConfig, C::DesignerAccess});
inline constexpr RouteAccess kDesignerOrAiAdmin = needsAnyOf({C::DesignerAccess, C::AiAdmin});
inline constexpr RouteAccess kSourceControlOrDesign =
    needsAnyOf({C::SourceControl, C::DesignerAccess, C::KordoConfig});
inline constexpr RouteAccess kRuntimeOrTagWrite = needsAnyOf({C::RuntimeAccess, C::TagWrite});
// Without a token, the target and the anonymous-access settings decide
// (public-readable tags and their alarms and history, open browse, anonymous
// acknowledgement, public-writable tags); a token must hold the capability.
constexpr RouteAccess orAnonymousByTarget(RouteAccess access) {
    return {RouteAccess::Kind::ByTarget, access.capabilities};
}
inline constexpr RouteAccess kRuntimeOrAnonymous = orAnonymousByTarget(kRuntime);
inline constexpr RouteAccess kHistoryOrAnonymous = orAnonymousByTarget(kHistory);
// Selects need one of the first two, updates TagWrite; without a token, the
// project's anonymous runtime setting decides.
inline constexpr RouteAccess kNamedQueryRun =
    orAnonymousByTarget(needsAnyOf({C::RuntimeAccess, C::HistoryRead, C::TagWrite}));
inline constexpr RouteAccess kTagWriteOrAnonymous = orAnonymousByTarget(kTagWrite);
// A value, admin-only or member write.
inline constexpr RouteAccess kTagWriteByTarget =
    orAnonymousByTarget(needsAnyOf({C::TagWrite, C::AdminTagWrite, C::DesignerAccess, C::KordoConfig}));

}  // namespace arvane::api::routes::access

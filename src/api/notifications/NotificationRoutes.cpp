// The routes of NotificationController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/notifications/NotificationController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kNotificationRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/notifications", kDesigner},
    {"putConfig", "PUT OPTIONS", "/api/config/notifications", kConfig},
};

}  // namespace

extern const ControllerRow kNotificationControllerRow{"NotificationController", kNotificationRoutes,
                                                      "alarmNotification"};

}  // namespace arvane::api

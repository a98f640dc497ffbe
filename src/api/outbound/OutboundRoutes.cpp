// The routes of OutboundHttpController, SmtpConfigController, SmsConfigController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/outbound/OutboundHttpController.h"
#include "api/outbound/SmsConfigController.h"
#include "api/outbound/SmtpConfigController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// Lists the HTTP routes of the three settings controllers and ties each table to its controller's
// name in an exported row. The handler names in the tables are the same strings that the
// controllers' bind methods use as keys, so a rename has to reach both. OPTIONS shares an entry
// with GET or PUT, which is why the handlers answer it themselves.
constexpr RouteSpec kOutboundHttpRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/outbound-http", kConfig},
    {"putConfig", "PUT OPTIONS", "/api/config/outbound-http", kConfig},
};
constexpr RouteSpec kSmtpConfigRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/smtp", kConfig},
    {"putConfig", "PUT OPTIONS", "/api/config/smtp", kConfig},
};
constexpr RouteSpec kSmsConfigRoutes[] = {
    {"getConfig", "GET OPTIONS", "/api/config/sms", kConfig},
    {"putConfig", "PUT OPTIONS", "/api/config/sms", kConfig},
};

}  // namespace

extern const ControllerRow kOutboundHttpControllerRow{"OutboundHttpController", kOutboundHttpRoutes};
extern const ControllerRow kSmtpConfigControllerRow{"SmtpConfigController", kSmtpConfigRoutes};
extern const ControllerRow kSmsConfigControllerRow{"SmsConfigController", kSmsConfigRoutes, "alarmNotification"};

}  // namespace arvane::api

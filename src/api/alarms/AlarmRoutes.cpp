// The routes of AlarmController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/alarms/AlarmController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

constexpr RouteSpec kAlarmRoutes[] = {
    {"getActive", "GET OPTIONS", "/api/alarms/active", kRuntimeOrAnonymous},
    {"getJournal", "GET OPTIONS", "/api/alarms/journal", kRuntimeOrAnonymous},
    {"ackAlarm", "POST OPTIONS", "/api/alarms/{1}/ack", kTagWriteOrAnonymous},
    {"getShelved", "GET OPTIONS", "/api/alarms/shelved", kRuntimeOrAnonymous},
    {"getShelveLog", "GET OPTIONS", "/api/alarms/shelve-log", kRuntime},
    {"shelveAlarm", "POST OPTIONS", "/api/alarms/{1}/shelve", kTagWrite},
    {"unshelveAlarm", "POST OPTIONS", "/api/alarms/{1}/unshelve", kTagWrite},
};

}  // namespace

extern const ControllerRow kAlarmControllerRow{"AlarmController", kAlarmRoutes, "alarms"};

}  // namespace arvane::api

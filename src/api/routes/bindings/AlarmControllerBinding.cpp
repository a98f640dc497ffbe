// Where the AlarmController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (getActive, getJournal, ackAlarm, getShelved, getShelveLog, shelveAlarm, unshelveAlarm) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindAlarmController(ControllerHandlers& /*handlers*/) {}

void wireAlarmController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes

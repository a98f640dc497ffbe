// Where the TrendExplorerController's handlers meet its routes. Until the controller
// exists every one of its routes answers the standard 503 unavailable reply;
// its task binds the handlers here (listNotes, addNote, deleteNote, listCharts, saveChart, deleteChart) and fills `wire`.

#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindTrendExplorerController(ControllerHandlers& /*handlers*/) {}

void wireTrendExplorerController(const core::KordoServices& /*services*/, const ControllerConfig& /*config*/) {}

}  // namespace arvane::api::routes

#pragma once
// Until each controller is provided by the owner of its objects: the
// providers of every row, each making its controller from one services
// record, and the activation of a server from such a record.

#include "api/ControllerProviders.h"
#include "api/KordoServices.h"

namespace arvane::api {

class RestServer;

// Every row's provider over a copy of `record`, as it stands.
ControllerProviders providersFromRecord(const KordoServices& record);

// Every row's provider over a copy of `record`, with the server's own parts
// (status board, start-up gate, HTTPS state and configuration hooks) filled
// in from `server`.
ControllerProviders providersFromRecord(const KordoServices& record, RestServer& server);

// Activates `server` with every row provided from `record`.
void activateFromRecord(RestServer& server, const KordoServices& record);

}  // namespace arvane::api

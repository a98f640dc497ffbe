#include "app/bootstrap/SecurityWiring.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "api/history/HistorianController.h"
#include "api/security/SecurityLiveState.h"
#include "websocket/WebSocketServer.h"

namespace arvane::core {

void installSecurityLiveHooks(websocket::WebSocketServer* ws, const KordoServices& services,
                              const api::ControllerConfig& config) {
    api::SecurityLiveHooks hooks;
    if (ws != nullptr) {
        // The subscription policy rebuilds the tag-access policy first.
        hooks.applyAnonymousPolicy = [ws](const nlohmann::json& document) { ws->applySubscriptionPolicy(document); };
        hooks.dropAnonymousAndReload = [ws] {
            ws->dropDisallowedAnonymousSubscriptions();
            ws->broadcastReloadClient();
        };
        hooks.closePlainHttpSockets = [ws] { return ws->closePlainHttpSockets(); };
    }
    if (services.historian != nullptr) {
        std::shared_ptr<api::Controller> made = api::makeHistorianController(services, config);
        auto historian = std::static_pointer_cast<api::HistorianController>(made);
        hooks.applyHistorianConnection = [historian](const std::string& name, const nlohmann::json& entry) {
            return historian->applyConnection(name, entry);
        };
    }
    api::setSecurityLiveHooks(std::move(hooks));
}

void clearSecurityLiveHooks() { api::setSecurityLiveHooks({}); }

}  // namespace arvane::core

/*
 * Connects the live security state to the running services through a set of callbacks.
 * installSecurityLiveHooks fills the hooks of the services it is given, leaves the others empty
 * and hands the set over in one call, while clearSecurityLiveHooks replaces it with an empty set.
 * The hooks hold plain pointers, so they must be cleared before a service they point to is
 * destroyed.
 */
#include "app/bootstrap/SecurityWiring.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "api/history/HistorianController.h"
#include "opcua_server/OpcUaServerConfig.h"
#include "opcua_server/OpcUaServerEngine.h"
#include "settings/OpcUaServerSettings.h"
#include "settings/SecurityLiveState.h"
#include "websocket/WebSocketServer.h"

namespace arvane::app {

namespace {

class EngineControl final : public settings::IOpcUaServerControl {
public:
    // The engine is not owned and not checked for null; installSecurityLiveHooks creates this
    // adapter only for an existing engine.
    explicit EngineControl(opcua_server::OpcUaServerEngine* engine) : engine_(engine) {}
    void stop() override { engine_->stop(); }
    bool start(const settings::OpcUaServerSettings& settings) override { return engine_->start(settings); }

private:
    opcua_server::OpcUaServerEngine* engine_;
};

}  // namespace

void installSecurityLiveHooks(settings::SecurityLiveState& live, websocket::WebSocketServer* ws,
                              const HardenedHistory* history, opcua_server::OpcUaServerEngine* opcUaServer) {
    settings::SecurityLiveHooks hooks;
    if (opcUaServer != nullptr) hooks.opcuaServer = std::make_shared<EngineControl>(opcUaServer);
    if (ws != nullptr) {
        // The subscription policy rebuilds the tag-access policy first.
        hooks.applyAnonymousPolicy = [ws](const nlohmann::json& document) { ws->applySubscriptionPolicy(document); };
        hooks.dropAnonymousAndReload = [ws] {
            ws->dropDisallowedAnonymousSubscriptions();
            ws->broadcastReloadClient();
        };
        hooks.closePlainHttpSockets = [ws] { return ws->closePlainHttpSockets(); };
    }
    // The addresses of the historian and the secret store are captured, and the folder is copied.
    // The HardenedHistory struct may therefore go after this call, but the two objects it refers
    // to may not.
    if (history != nullptr)
        hooks.applyHistorianConnection = [historian = &history->historian, secrets = &history->secrets,
                                          dataDir = history->dataDir](const std::string& name,
                                                                      const nlohmann::json& entry) {
            return api::HistorianController::applyConnection(*historian, *secrets, dataDir, name, entry);
        };
    live.setHooks(std::move(hooks));
}

void clearSecurityLiveHooks(settings::SecurityLiveState& live) { live.setHooks({}); }

}  // namespace arvane::app

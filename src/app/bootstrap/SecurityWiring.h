#pragma once

namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::settings {
class SecurityLiveState;
}

namespace arvane::api {
struct ControllerConfig;
}
namespace arvane::opcua_server {
class OpcUaServerEngine;
}

namespace arvane::api {
struct KordoServices;
}

namespace arvane::app {

// Gives the security profile's live state the running services it switches:
// the WebSocket server's anonymous policy and plain-HTTP sockets, the
// historian's connections, and the OPC UA server it restarts hardened.
void installSecurityLiveHooks(settings::SecurityLiveState& live, websocket::WebSocketServer* webSocket,
                              const api::KordoServices& services, const api::ControllerConfig& config,
                              opcua_server::OpcUaServerEngine* opcUaServer = nullptr);
void clearSecurityLiveHooks(settings::SecurityLiveState& live);

}  // namespace arvane::app

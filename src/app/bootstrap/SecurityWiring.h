#pragma once

namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::api {
struct ControllerConfig;
class SecurityLiveState;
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
void installSecurityLiveHooks(api::SecurityLiveState& live, websocket::WebSocketServer* webSocket,
                              const api::KordoServices& services, const api::ControllerConfig& config,
                              opcua_server::OpcUaServerEngine* opcUaServer = nullptr);
void clearSecurityLiveHooks(api::SecurityLiveState& live);

}  // namespace arvane::app
